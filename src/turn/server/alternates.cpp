#include "turn/server/alternates.h"

namespace turn::server {

Alternates::Alternates(std::span<const common::Addr> servers) {
  for (const common::Addr& a : servers) (a.ip.IsV4() ? v4_ : v6_).servers.push_back(a);
}

const common::Addr* Alternates::Next(const common::IP& client) const {
  const Family& f = client.IsV4() ? v4_ : v6_;
  if (f.servers.empty()) return nullptr;
  const uint64_t n = f.turn.fetch_add(1, std::memory_order_relaxed);
  return &f.servers[n % f.servers.size()];
}

}  // namespace turn::server
