// The virtual host stack behind a facade in virtual mode: lo0 and eth0, the
// connection map, port assignment, loopback delivery, name resolution and
// the hand-over of everything else to the attached router.
#pragma once

#include "net/interface.h"
#include "vnet/net.h"
#include "vnet/udp_conn.h"
#include "vnet/udp_conn_map.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace vnet {

inline const common::Error errNoRouterLinked = common::Error::New("no router linked");
inline const common::Error errInvalidPortNumber = common::Error::New("invalid port number");
inline const common::Error errUnexpectedTypeSwitchFailure = common::Error::New("unexpected type-switch failure");
inline const common::Error errEndPortLessThanStart = common::Error::New("end port is less than the start");
inline const common::Error errPortSpaceExhausted = common::Error::New("port space exhausted");
inline const common::Error errCantAssignRequestedAddr = common::Error::New("bind: can't assign requested address");
inline const common::Error errBindAddressAlreadyInUse = common::Error::New("bind: address already in use");

// The ports from which a port is picked when a connection asks for port 0.
inline constexpr int kEphemeralPortFirst = 5000;
inline constexpr int kEphemeralPortLast = 5999;

// The next hardware address: a process-wide counter whose first value is
// be:ef:ed:91:02:00.
std::vector<uint8_t> nextMACAddress();

// The interfaces of a virtual stack or router: lo0 (index 1, MTU 16384,
// 127.0.0.1/8) and eth0 (index 2, MTU 1500, no address until a router
// assigns one) with the hardware address `eth0MAC`.
std::vector<std::shared_ptr<net::Interface>> newLo0AndEth0(std::vector<uint8_t> eth0MAC);

class vNet final : public connObserver, public std::enable_shared_from_this<vNet> {
 public:
  vNet(std::vector<common::IP> staticIPs);

  // Opens an unconnected connection at `address` ("host:port") for "udp" or
  // "udp4". Holds the exclusive lock throughout.
  common::Result<std::shared_ptr<UDPConn>> listenPacket(std::string_view network, std::string_view address);
  // Opens a connection bound to `local` (unspecified IP and port 0 when
  // absent) and connected to `remote` when given.
  common::Result<std::shared_ptr<UDPConn>> dialUDP(std::string_view network, const std::optional<common::Addr>& local,
                                                   const std::optional<common::Addr>& remote);
  common::Result<common::Addr> resolveUDPAddr(std::string_view network, std::string_view address);

  common::Result<std::shared_ptr<net::Interface>> getInterface(std::string_view name);
  std::vector<std::shared_ptr<net::Interface>> getInterfaces() const { return interfaces_; }
  const std::vector<common::IP>& getStaticIPs() const { return staticIPs_; }
  common::Error setRouter(std::shared_ptr<Router> r);
  void onInboundChunk(std::shared_ptr<Chunk> c);

  // connObserver
  std::optional<common::IP> determineSourceIP(const common::IP& locIP, const common::IP& dstIP) override;
  void onClosed(const common::Addr& addr) override;
  common::Error write(std::shared_ptr<Chunk> c) override;

  bool hasIPAddr(const common::IP& ip) const;
  std::vector<common::IP> getAllIPAddrs(bool ipv6) const;
  common::Error allocateLocalAddr(const common::IP& ip, int port);
  common::Result<int> assignPort(const common::IP& ip, int start, int end);

  udpConnMap& udpConns() { return udpConns_; }

 private:
  common::Result<std::shared_ptr<net::Interface>> _getInterface(std::string_view name) const;
  common::Result<std::shared_ptr<UDPConn>> _dialUDP(std::string_view network, std::optional<common::Addr> local,
                                                    const std::optional<common::Addr>& remote);
  common::Result<common::Addr> _resolveUDPAddr(std::string_view network, std::string_view address);

  const std::vector<std::shared_ptr<net::Interface>> interfaces_;  // lo0, eth0
  const std::vector<common::IP> staticIPs_;
  std::weak_ptr<Router> router_;  // the router keeps its stacks, not the other way round
  udpConnMap udpConns_;
  mutable std::shared_mutex mutex_;
};

}  // namespace vnet
