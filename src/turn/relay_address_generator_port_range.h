// Relay addresses as the static generator makes them, with relay sockets
// bound only to ports of a range, so that a firewall in front of the server
// needs to open that range and nothing else.
#pragma once

#include "common/error.h"
#include "turn/relay_address_generator_static.h"

#include <cstdint>
#include <string_view>

namespace turn {

// Most ports one AllocatePacketConn tries before giving up. Each try is one
// socket and bind; the bound keeps a full range from costing the read loop
// more than a few milliseconds per refused Allocate. The walk visits ports
// in an order that differs from call to call, so while a few percent of the
// range is free a free port is found within the bound with near certainty.
inline constexpr int kMaxRelayPortAttempts = 1024;

// The fields of the static generator, plus the range [MinPort, MaxPort].
//
// AllocatePacketConn with requested port 0 starts at a random port of the
// range and walks it with a random step (coprime with the range's size, so
// no port is tried twice) until a socket binds, for at most
// kMaxRelayPortAttempts tries; when none binds it fails with
// errRelayPortRangeExhausted, which the Allocate handler answers with 508 as
// it does any failure to open a relay socket. A requested port other than 0
// is opened as is when it lies in the range and refused otherwise.
//
// AllocateEvenPacketConn (EVEN-PORT) walks the even ports of the range the
// same way, for at most maxBinds tries (kMaxEvenPortBinds from the manager),
// and keeps the socket it binds; none free is errNoEvenPort, wrapped as "no
// free even relay port in MIN-MAX after N tries: <last bind error>".
class RelayAddressGeneratorPortRange : public RelayAddressGeneratorStatic {
 public:
  uint16_t MinPort = 0;
  uint16_t MaxPort = 0;

  common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network,
                                                                 uint16_t requestedPort) override;
  common::Result<allocation::RelayPacketConn> AllocateEvenPacketConn(std::string_view network, int maxBinds) override;
  // The static generator's checks, then 1 <= MinPort <= MaxPort.
  common::Error Validate() override;

 private:
  // Binds one of the `count` ports first, first + stride, ..., trying at
  // most `attempts` of them; the last bind error when none binds.
  common::Result<allocation::RelayPacketConn> bindOneOf(std::string_view network, uint16_t first, uint32_t count,
                                                        uint32_t stride, uint32_t attempts);
};

}  // namespace turn
