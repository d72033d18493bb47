/*
 * Opens UDP relay sockets through Net on a configured local host and pairs each with the public IP
 * of its address family. The port is read back from the bound socket, so only the IP differs
 * between what is bound and what is reported. Stream relays are refused.
 */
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
  // Every network name other than "udp6" uses the IPv4 settings.
  const bool v6 = network == "udp6";
  const common::IP& publicIP = v6 ? RelayAddress6 : RelayAddress;
  if (!publicIP.valid()) {
    return common::Fail(common::Error::Newf("no {} relays here: no public address for them", v6 ? "IPv6" : "IPv4"));
  }
  // Joined unchanged: an IPv6 host must already carry its brackets.
  auto conn = Net->ListenPacket(network, fmt::format("{}:{}", v6 ? Address6 : Address, requestedPort));
  if (!conn) return common::Fail(conn.error());

  common::Addr relayAddr = (*conn)->LocalAddr();
  if (relayAddr.net != common::Network::kUDP) {
    (void)(*conn)->Close();
    return common::Fail(common::Error::Newf("relay socket's local address {} is not a UDP address", relayAddr));
  }
  // Only the IP is replaced. If port 0 was requested and the socket got 50000, the client is told
  // the public IP with 50000.
  relayAddr.ip = publicIP;
  // The socket itself reports the public address from now on, so relay log
  // lines show what clients were told.
  if (auto* setter = dynamic_cast<common::LocalAddrSetter*>(conn->get())) setter->SetLocalAddr(relayAddr);
  // The public address is returned beside the socket, so callers get it even when the socket does
  // not implement LocalAddrSetter.
  return allocation::RelayPacketConn{std::move(*conn), relayAddr};
}

// Uses the same validity test as AllocatePacketConn, so a family not listed here is also refused
// there.
allocation::RelayFamilies RelayAddressGeneratorStatic::Families() const {
  return {.ipv4 = RelayAddress.valid(), .ipv6 = RelayAddress6.valid()};
}

common::Error RelayAddressGeneratorStatic::Validate() {
  if (!RelayAddress.valid() && !RelayAddress6.valid()) return errRelayAddressMissing;
  if (RelayAddress.valid() && Address.empty()) return errListenAddressMissing;
  // Address6 has a default, so this fails only when it was explicitly emptied.
  if (RelayAddress6.valid() && Address6.empty()) return errListenAddressMissing;
  if (RelayAddress6.valid() && RelayAddress6.IsV4()) return errRelayAddress6NotIPv6;
  if (!Net) return errRelayNetMissing;
  return {};
}

}  // namespace turn
