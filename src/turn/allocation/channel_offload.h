// Channel bindings relayed outside the allocation's relay loop: an optional
// component (the XDP fast path, turn/xdp) to which an allocation hands the
// route of a bound channel, so that its ChannelData datagrams never reach
// user space. The allocation stays the source of truth: it adds a route only
// after the binding is installed (peer policy, quotas and ownership checked)
// and removes it with the binding, its relay or the allocation, folding what
// was relayed there into its own counts.
#pragma once

#include "common/addr.h"
#include "common/error.h"

#include <cstdint>

namespace turn::allocation {

// One bound channel, as the datagrams carry it on the wire. Addresses are
// the sockets' local ones: `listening` and `relay` may be unspecified
// (0.0.0.0) when the sockets are bound to every address; the offload then
// decides which address it would write, or refuses the route.
struct OffloadRoute {
  common::Addr client;     // the client's transport address
  common::Addr listening;  // the server address the client sends to
  common::Addr relay;      // the relay socket's local address
  common::Addr peer;       // the bound peer
  uint16_t number = 0;     // the channel number
};

// What the offload relayed for one route since it was added: datagrams and
// application data bytes each way, as the relay loop counts them.
struct OffloadCounts {
  uint64_t toPeerDatagrams = 0;
  uint64_t toPeerBytes = 0;
  uint64_t toClientDatagrams = 0;
  uint64_t toClientBytes = 0;

  friend bool operator==(const OffloadCounts&, const OffloadCounts&) = default;
};

// Called on the allocation's owner thread, rarely (at bind and unbind), never
// per datagram; an implementation shared by the managers of several io
// threads is thread-safe.
class ChannelOffload {
 public:
  virtual ~ChannelOffload() = default;

  // Takes the route over. An error (a route it cannot relay: not IPv4, an
  // address it cannot know, a full table) leaves the channel in user space,
  // which relays it as without the offload.
  virtual common::Error Add(const OffloadRoute& route) = 0;

  // Gives the route back and returns what it relayed; a route it does not
  // hold counts nothing.
  virtual OffloadCounts Remove(const OffloadRoute& route) = 0;

  // What it relayed for the route so far, keeping it; a route it does not
  // hold counts nothing. Read every ManagerConfig::OffloadReadInterval, so
  // that the metrics follow a long-lived binding.
  virtual OffloadCounts Read(const OffloadRoute& route) = 0;
};

}  // namespace turn::allocation
