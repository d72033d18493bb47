/*
 * Keeps connections in one list per local port and decides which bound addresses may share it.
 * insert turns conflicts away, and find and remove rely on the result: a list holds either a
 * single connection on the unspecified IP or connections on distinct specific IPs. Each method
 * takes mutex_ for its whole run, so a single call is atomic but a find followed by an insert is
 * not.
 */
#include "vnet/udp_conn_map.h"

#include <algorithm>

namespace vnet {

common::Error udpConnMap::insert(std::shared_ptr<UDPConn> conn) {
  std::lock_guard lock(mutex_);
  const auto& loc = conn->boundAddr();
  auto it = portMap_.find(loc.port);
  if (it == portMap_.end()) {
    portMap_[loc.port].push_back(std::move(conn));
    return {};
  }
  // The port already has a list here, so an unspecified bind would overlap it.
  if (loc.ip.IsUnspecified()) return errAddressAlreadyInUse;
  for (const auto& c : it->second) {
    const auto& ip = c->boundAddr().ip;
    if (ip.IsUnspecified() || ip == loc.ip) return errAddressAlreadyInUse;
  }
  it->second.push_back(std::move(conn));
  return {};
}

std::shared_ptr<UDPConn> udpConnMap::find(const common::Addr& addr) {
  std::lock_guard lock(mutex_);
  auto it = portMap_.find(addr.port);
  if (it == portMap_.end()) return nullptr;
  if (addr.ip.IsUnspecified()) {
    if (it->second.empty()) {
      portMap_.erase(it);
      return nullptr;
    }
    return it->second.front();
  }
  for (const auto& c : it->second) {
    const auto& ip = c->boundAddr().ip;
    if (ip.IsUnspecified() || ip == addr.ip) return c;
  }
  return nullptr;
}

common::Error udpConnMap::remove(const common::Addr& addr) {
  std::lock_guard lock(mutex_);
  auto it = portMap_.find(addr.port);
  if (it == portMap_.end()) return errNoSuchUDPConn;
  if (addr.ip.IsUnspecified()) {
    portMap_.erase(it);
    return {};
  }
  auto& list = it->second;
  for (const auto& c : list) {
    if (c->boundAddr().ip.IsUnspecified()) return errCannotRemoveUnspecifiedIP;
  }
  // When nothing is bound to this IP the list stays as it is and the call still succeeds.
  std::erase_if(list, [&](const auto& c) { return c->boundAddr().ip == addr.ip; });
  if (list.empty()) portMap_.erase(it);
  return {};
}

int udpConnMap::size() {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [port, list] : portMap_) n += static_cast<int>(list.size());
  return n;
}

}  // namespace vnet
