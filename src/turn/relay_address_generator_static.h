// Relay addresses for a server behind a fixed public IP: relay sockets listen
// on a local address, and clients are told the public IP with the port the
// socket actually got.
#pragma once

#include "common/error.h"
#include "common/ip.h"
#include "common/packet_conn.h"
#include "turn/allocation/relay_address_generator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace turn {

class RelayAddressGeneratorStatic : public allocation::RelayAddressGenerator {
 public:
  // The public IP reported to clients; absent (empty) fails Validate.
  common::IP RelayAddress;
  // The host part of the local listening address, e.g. "0.0.0.0"; an IPv6
  // host must carry its brackets ("[::]").
  std::string Address;
  // Through which relay sockets are opened: the program hands in its
  // network facade, over the host or a virtual network. Required: the
  // library opens no sockets of its own accord.
  std::shared_ptr<common::PacketNetwork> Net;

  common::Result<allocation::RelayConn> AllocateConn(std::string_view network, uint16_t requestedPort) override;
  common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network,
                                                                 uint16_t requestedPort) override;
  common::Error Validate() override;
};

}  // namespace turn
