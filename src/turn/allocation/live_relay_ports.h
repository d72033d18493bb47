// The ports on which a server's relay sockets are open right now.
#pragma once

#include "common/addr.h"
#include "common/ip_prefix.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace turn::allocation {

// Counts, per port, the relay sockets of a server that are open. The peer
// policy lets a peer at one of the server's own IPs through only at such a
// port: both sides of a call relayed by this server reach each other, no
// other service of the server's host does.
//
// One set serves the whole server: allocations of different sockets,
// listeners and io threads relay to each other's ports. So it is lock-free:
// Add and Remove (once per relay socket) are one atomic add each, Contains
// (per relayed packet) one atomic load. Relaxed order suffices: a datagram
// that races with the opening or closing of a relay socket may go either way,
// as it could a moment earlier or later.
//
// Keyed by address family and port: an IPv4 relay's port opens that port of
// the server's own IPv4 addresses only, an IPv6 relay's that of its own IPv6
// addresses only.
//
// 2 x 65536 counters of 2 bytes (256 KiB); make it with std::make_shared.
class LiveRelayPorts {
 public:
  LiveRelayPorts() = default;
  LiveRelayPorts(const LiveRelayPorts&) = delete;
  LiveRelayPorts& operator=(const LiveRelayPorts&) = delete;

  // A relay socket at `relay` has opened, or closed. Every Add is matched by
  // one Remove of the same address.
  void Add(const common::Addr& relay) {
    if (auto* count = counter(relay)) count->fetch_add(1, std::memory_order_relaxed);
  }
  void Remove(const common::Addr& relay) {
    if (auto* count = counter(relay)) count->fetch_sub(1, std::memory_order_relaxed);
  }

  // Whether a relay socket is open at `port` in the family of `ip`.
  bool Contains(const common::IPKey& ip, uint16_t port) const {
    return (ip.v4 ? ipv4_ : ipv6_)[port].load(std::memory_order_relaxed) != 0;
  }

 private:
  // A port is bound once per local address, so a count stays far below the
  // counter's range.
  std::atomic<uint16_t>* counter(const common::Addr& relay) {
    const auto key = common::IPKey::Of(relay.ip);
    if (!key) return nullptr;
    return key->v4 ? &ipv4_[relay.port] : &ipv6_[relay.port];
  }

  std::array<std::atomic<uint16_t>, 65536> ipv4_{};
  std::array<std::atomic<uint16_t>, 65536> ipv6_{};
};

}  // namespace turn::allocation
