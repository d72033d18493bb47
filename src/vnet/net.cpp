/*
 * Offers one facade over two networks: when v_ is set, calls go to the virtual network, and when
 * it is null, to host sockets and the host interfaces read at creation. Sockets of both kinds
 * leave as common::UDPPacketConn, so callers need not know which they got. ListenPacket builds on
 * ListenUDP, and Dial on ResolveUDPAddr and DialUDP, so the choice between the networks is made in
 * those.
 */
#include "vnet/net.h"

#include "net/host_interfaces.h"
#include "net/host_udp_conn.h"
#include "vnet/errors.h"
#include "vnet/router.h"
#include "vnet/vnet.h"

namespace vnet {

using common::Addr;
using common::Error;
using net::HostInterfaces;
using net::HostUDPConn;
using net::Interface;

Net::Net(Private, std::shared_ptr<vNet> v, std::vector<std::shared_ptr<Interface>> ifs)
    : v_(std::move(v)), ifs_(std::move(ifs)) {}

Net::~Net() = default;

// The null virtual network is what selects the host in the methods below.
std::shared_ptr<Net> NewNet() { return std::make_shared<Net>(Net::Private{}, nullptr, HostInterfaces()); }

// The single StaticIP goes after the entries of StaticIPs. Text that does not parse as an IP is
// skipped without an error.
std::shared_ptr<Net> NewNet(const NetConfig& config) {
  std::vector<common::IP> staticIPs;
  for (const auto& text : config.StaticIPs) {
    if (auto ip = common::IP::Parse(text)) staticIPs.push_back(*ip);
  }
  if (!config.StaticIP.empty()) {
    if (auto ip = common::IP::Parse(config.StaticIP)) staticIPs.push_back(*ip);
  }
  // The interface list stays empty because Interfaces and InterfaceByName ask v_ instead.
  return std::make_shared<Net>(Net::Private{}, std::make_shared<vNet>(std::move(staticIPs)),
                               std::vector<std::shared_ptr<Interface>>{});
}

common::Result<std::shared_ptr<common::UDPPacketConn>> Net::ListenUDP(std::string_view network,
                                                                      std::string_view address) {
  if (v_) {
    auto conn = v_->listenPacket(network, address);
    if (!conn) return common::Fail(conn.error());
    return std::shared_ptr<common::UDPPacketConn>(std::move(*conn));
  }
  auto conn = HostUDPConn::Listen(network, address);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<common::UDPPacketConn>(std::move(*conn));
}

common::Result<std::shared_ptr<common::PacketConn>> Net::ListenPacket(std::string_view network,
                                                                      std::string_view address) {
  auto conn = ListenUDP(network, address);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<common::PacketConn>(std::move(*conn));
}

common::Result<Addr> Net::ResolveUDPAddr(std::string_view network, std::string_view address) {
  if (v_) return v_->resolveUDPAddr(network, address);
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return common::Fail(Error::Newf("unknown network {}", network));
  }
  auto parts = common::SplitHostPort(address);
  if (!parts) return common::Fail(parts.error());
  auto [host, port] = *parts;
  // Declared outside the branch because address becomes a view into it and is still read by the
  // parse below.
  std::string text;
  if (host == "localhost") {
    text = network == "udp6" ? fmt::format("[::1]:{}", port) : fmt::format("127.0.0.1:{}", port);
    address = text;
  }
  auto addr = Addr::Parse(common::Network::kUDP, address);
  if (!addr) return common::Fail(addr.error());
  return *addr;
}

common::Result<std::shared_ptr<common::UDPPacketConn>> Net::Dial(std::string_view network, std::string_view address) {
  auto remote = ResolveUDPAddr(network, address);
  if (!remote) return common::Fail(remote.error());
  // No local address is given, so its choice is left to the network that dials.
  return DialUDP(network, std::nullopt, *remote);
}

common::Result<std::shared_ptr<common::UDPPacketConn>> Net::DialUDP(std::string_view network,
                                                                    const std::optional<Addr>& local,
                                                                    const Addr& remote) {
  if (v_) {
    auto conn = v_->dialUDP(network, local, remote);
    if (!conn) return common::Fail(conn.error());
    return std::shared_ptr<common::UDPPacketConn>(std::move(*conn));
  }
  auto conn = HostUDPConn::Dial(network, local, remote);
  if (!conn) return common::Fail(conn.error());
  return std::shared_ptr<common::UDPPacketConn>(std::move(*conn));
}

std::vector<std::shared_ptr<Interface>> Net::Interfaces() const { return v_ ? v_->getInterfaces() : ifs_; }

common::Result<std::shared_ptr<Interface>> Net::InterfaceByName(std::string_view name) const {
  if (v_) return v_->getInterface(name);
  for (const auto& ifc : ifs_) {
    if (ifc->Name() == name) return ifc;
  }
  return common::Fail(Error::Newf("interface {} not found", name));
}

// Unlike InterfaceByName, this does not fall back to the host's interfaces.
common::Result<std::shared_ptr<Interface>> Net::getInterface(std::string_view name) {
  if (v_) return v_->getInterface(name);
  return common::Fail(errVNetDisabled);
}

std::vector<common::IP> Net::getStaticIPs() { return v_ ? v_->getStaticIPs() : std::vector<common::IP>{}; }

// On a host facade, or for a null chunk, this does nothing and the caller is not told.
void Net::onInboundChunk(std::shared_ptr<Chunk> c) {
  if (v_ && c) v_->onInboundChunk(std::move(c));
}

// Only a virtual facade can be attached to a router; over the host the router is left unused.
common::Error Net::setRouter(std::shared_ptr<Router> r) {
  if (v_) return v_->setRouter(std::move(r));
  return errVNetDisabled;
}

}  // namespace vnet
