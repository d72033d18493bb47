#include "vnet/net.h"

#include "vnet/errors.h"
#include "vnet/host_interfaces.h"
#include "vnet/host_udp_conn.h"

namespace vnet {

using common::Addr;
using common::Error;

Net::Net(Private, std::shared_ptr<vNet> v, std::vector<std::shared_ptr<Interface>> ifs)
    : v_(std::move(v)), ifs_(std::move(ifs)) {}

Net::~Net() = default;

std::shared_ptr<Net> NewNet() { return std::make_shared<Net>(Net::Private{}, nullptr, HostInterfaces()); }

common::Result<std::shared_ptr<UDPPacketConn>> Net::ListenUDP(std::string_view network, std::string_view address) {
  auto conn = HostUDPConn::Listen(network, address);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<UDPPacketConn>(std::move(*conn));
}

common::Result<std::shared_ptr<common::PacketConn>> Net::ListenPacket(std::string_view network,
                                                                      std::string_view address) {
  auto conn = ListenUDP(network, address);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<common::PacketConn>(std::move(*conn));
}

common::Result<Addr> Net::ResolveUDPAddr(std::string_view network, std::string_view address) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return common::Fail(Error::Newf("unknown network {}", network));
  }
  auto parts = common::SplitHostPort(address);
  if (!parts) return common::Fail(parts.error());
  auto [host, port] = *parts;
  std::string text;
  if (host == "localhost") {
    text = network == "udp6" ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port);
    address = text;
  }
  auto addr = Addr::Parse(common::Network::kUDP, address);
  if (!addr) return common::Fail(addr.error());
  return *addr;
}

common::Result<std::shared_ptr<UDPPacketConn>> Net::Dial(std::string_view network, std::string_view address) {
  auto remote = ResolveUDPAddr(network, address);
  if (!remote) return common::Fail(remote.error());
  return DialUDP(network, std::nullopt, *remote);
}

common::Result<std::shared_ptr<UDPPacketConn>> Net::DialUDP(std::string_view network,
                                                            const std::optional<Addr>& local, const Addr& remote) {
  auto conn = HostUDPConn::Dial(network, local, remote);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<UDPPacketConn>(std::move(*conn));
}

std::vector<std::shared_ptr<Interface>> Net::Interfaces() const { return ifs_; }

common::Result<std::shared_ptr<Interface>> Net::InterfaceByName(std::string_view name) const {
  for (const auto& ifc : ifs_) {
    if (ifc->Name() == name) return ifc;
  }
  return common::Fail(Error::Newf("interface {} not found", name));
}

common::Result<std::shared_ptr<Interface>> Net::getInterface(std::string_view) { return common::Fail(errVNetDisabled); }

std::vector<common::IP> Net::getStaticIPs() { return {}; }

void Net::onInboundChunk(std::shared_ptr<Chunk>) {}

common::Error Net::setRouter(std::shared_ptr<Router>) { return errVNetDisabled; }

}  // namespace vnet
