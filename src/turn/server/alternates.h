// The servers that an Allocate is sent on to (300 Try Alternate, RFC 5389
// section 11) when this server takes no new allocation.
#pragma once

#include "common/addr.h"
#include "common/ip.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace turn::server {

// The alternates of one client transport, split by address family: a client
// is sent to an alternate of its own family, which it can reach the way it
// reached this server. Each family's list is taken in turn, so that the
// clients one server turns away spread over the others.
//
// The lists are fixed at construction; the turn counters are relaxed atomics
// shared by every io thread's read loops, since a redirect may happen on any
// of them. Nothing is ordered by them: two threads picking at once may get
// the same alternate, which costs only a little evenness.
class Alternates {
 public:
  explicit Alternates(std::span<const common::Addr> servers);

  Alternates(const Alternates&) = delete;
  Alternates& operator=(const Alternates&) = delete;

  // The next alternate of `client`'s family (an IPv4-mapped IPv6 address is
  // IPv4), or null when there is none.
  const common::Addr* Next(const common::IP& client) const;

  bool empty() const { return v4_.servers.empty() && v6_.servers.empty(); }

 private:
  struct Family {
    std::vector<common::Addr> servers;
    mutable std::atomic<uint64_t> turn{0};
  };
  Family v4_;
  Family v6_;
};

}  // namespace turn::server
