#include "turn/relay_address_generator_static.h"

#include "turn/errors.h"

#include <fmt/format.h>

namespace turn {

namespace {

const common::Error errStreamRelayUnsupported = common::Error::New("TODO");

}  // namespace

common::Result<allocation::RelayConn> RelayAddressGeneratorStatic::AllocateConn(std::string_view, uint16_t) {
  return common::Fail(errStreamRelayUnsupported);
}

common::Result<allocation::RelayPacketConn> RelayAddressGeneratorStatic::AllocatePacketConn(std::string_view network,
                                                                                            uint16_t requestedPort) {
  if (!Net) return common::Fail(errRelayNetMissing);
  // Joined unchanged: an IPv6 host must already carry its brackets.
  auto conn = Net->ListenPacket(network, fmt::format("{}:{}", Address, requestedPort));
  if (!conn) return common::Fail(conn.error());

  common::Addr relayAddr = (*conn)->LocalAddr();
  if (relayAddr.net != common::Network::kUDP) {
    (void)(*conn)->Close();
    return common::Fail(common::Error::Newf("relay socket's local address {} is not a UDP address", relayAddr));
  }
  relayAddr.ip = RelayAddress;
  // The socket itself reports the public address from now on, so relay log
  // lines show what clients were told.
  if (auto* setter = dynamic_cast<common::LocalAddrSetter*>(conn->get())) setter->SetLocalAddr(relayAddr);
  return allocation::RelayPacketConn{std::move(*conn), relayAddr};
}

common::Error RelayAddressGeneratorStatic::Validate() {
  if (!RelayAddress.valid()) return errRelayAddressMissing;
  if (Address.empty()) return errListenAddressMissing;
  if (!Net) return errRelayNetMissing;
  return {};
}

}  // namespace turn
