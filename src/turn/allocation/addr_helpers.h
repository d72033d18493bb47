// Address helpers shared by the handlers and the channel-binding lookup.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/ip.h"

#include <cstdint>

namespace turn::allocation {

struct IPPort {
  common::IP ip;
  uint16_t port = 0;
};

// The IP and port of a UDP or TCP address; any other kind of address is an
// error.
common::Result<IPPort> AddrIPPort(const common::Addr& addr);

// True only when both are UDP addresses with equal IPs (IPv4 equals its
// IPv4-mapped form) and equal ports. TCP addresses never compare equal.
bool AddrEqual(const common::Addr& a, const common::Addr& b);

}  // namespace turn::allocation
