// The network facade: the one object through which sockets are opened, over
// the host's IP stack or over a virtual network of stacks and routers.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "net/interface.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnet {

class Chunk;
class Router;
class vNet;

// What a virtual router deals with: a facade or a child router.
class NIC {
 public:
  virtual ~NIC() = default;
  virtual common::Result<std::shared_ptr<net::Interface>> getInterface(std::string_view name) = 0;
  virtual std::vector<common::IP> getStaticIPs() = 0;
  virtual void onInboundChunk(std::shared_ptr<Chunk> c) = 0;
  virtual common::Error setRouter(std::shared_ptr<Router> r) = 0;
};

// Selects virtual mode: the stack's static IPs (IP literals; others are
// skipped) that its router assigns to eth0.
struct NetConfig {
  std::vector<std::string> StaticIPs{};
  std::string StaticIP{};
};

// The facade. Its mode is fixed at creation: NewNet() runs over the host,
// NewNet(config) over a virtual stack of its own.
//
// It is the common::PacketNetwork through which the server opens relay
// sockets. Sockets opened through it implement common::LocalAddrSetter: the
// relay address generator casts the socket and calls SetLocalAddr so that
// LocalAddr reports the public IP with the relay port.
class Net : public NIC, public common::PacketNetwork, public std::enable_shared_from_this<Net> {
 public:
  struct Private {};
  Net(Private, std::shared_ptr<vNet> v, std::vector<std::shared_ptr<net::Interface>> ifs);
  ~Net() override;

  // Opens a datagram socket. `network` is "udp4" (IPv4 only), "udp" (either
  // family) or, over the host, "udp6"; `address` is "host:port", port 0
  // letting the network choose (over the virtual stack a port from 5000 to
  // 5999). Over the host the host's error comes back unchanged.
  common::Result<std::shared_ptr<common::PacketConn>> ListenPacket(std::string_view network,
                                                                   std::string_view address) override;
  // ListenPacket with the UDP socket type.
  common::Result<std::shared_ptr<common::UDPPacketConn>> ListenUDP(std::string_view network,
                                                                   std::string_view address);

  // A socket connected to `address` ("host:port"; only "udp", "udp4").
  common::Result<std::shared_ptr<common::UDPPacketConn>> Dial(std::string_view network, std::string_view address);
  // A socket connected to `remote`, bound to `local` when given.
  common::Result<std::shared_ptr<common::UDPPacketConn>> DialUDP(std::string_view network,
                                                                 const std::optional<common::Addr>& local,
                                                                 const common::Addr& remote);
  // Reads "host:port": an IP literal, "localhost" or, over the virtual
  // network, a name that the routers' resolvers know.
  common::Result<common::Addr> ResolveUDPAddr(std::string_view network, std::string_view address);

  // The host's interfaces (taken once, at creation) or lo0 and eth0.
  std::vector<std::shared_ptr<net::Interface>> Interfaces() const;
  common::Result<std::shared_ptr<net::Interface>> InterfaceByName(std::string_view name) const;
  bool IsVirtual() const { return v_ != nullptr; }

  // The network-interface-card role towards a virtual router. Over the host:
  // getInterface and setRouter fail with errVNetDisabled, onInboundChunk drops
  // the chunk and getStaticIPs is empty.
  common::Result<std::shared_ptr<net::Interface>> getInterface(std::string_view name) override;
  std::vector<common::IP> getStaticIPs() override;
  void onInboundChunk(std::shared_ptr<Chunk> c) override;
  common::Error setRouter(std::shared_ptr<Router> r) override;

 private:
  std::shared_ptr<vNet> v_;
  std::vector<std::shared_ptr<net::Interface>> ifs_;
};

// A facade over the host's IP stack.
std::shared_ptr<Net> NewNet();

// A facade over a new virtual stack with lo0 (127.0.0.1/8) and an eth0 that
// gets its addresses from the router the facade is added to.
std::shared_ptr<Net> NewNet(const NetConfig& config);

}  // namespace vnet
