// Relay addresses for a server behind a fixed public IP: relay sockets listen
// on a local address, and clients are told the public IP with the port the
// socket actually got. IPv4 relays, IPv6 relays or both, as the public IPs
// given say.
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
  // The public IPv4 address reported to clients for IPv4 relays ("udp4");
  // absent (empty): no IPv4 relays.
  common::IP RelayAddress;
  // The host part of the local address of IPv4 relay sockets, e.g.
  // "0.0.0.0".
  std::string Address;
  // The public IPv6 address reported for IPv6 relays ("udp6"); absent: no
  // IPv6 relays. With neither public address Validate fails.
  common::IP RelayAddress6;
  // The host part of the local address of IPv6 relay sockets, with its
  // brackets.
  std::string Address6 = "[::]";
  // Through which relay sockets are opened: the program hands in its
  // network facade, over the host or a virtual network. Required: the
  // library opens no sockets of its own accord.
  std::shared_ptr<common::PacketNetwork> Net;

  common::Result<allocation::RelayConn> AllocateConn(std::string_view network, uint16_t requestedPort) override;
  common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network,
                                                                 uint16_t requestedPort) override;
  allocation::RelayFamilies Families() const override;
  common::Error Validate() override;
};

}  // namespace turn
