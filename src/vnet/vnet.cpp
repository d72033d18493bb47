/*
 * Implements a virtual host's UDP side: binding connections to local addresses, resolving names
 * and moving chunks between connections and the router. Opening goes from address resolution
 * through the interface check and port choice to udpConns_. Outgoing chunks come in through write,
 * which delivers loopback traffic itself and pushes the rest to the router; incoming ones arrive
 * at onInboundChunk and are matched by destination address. mutex_ guards the router link and
 * makes opening a connection one step, while udpConns_ has its own lock. Methods with a leading
 * underscore take no lock, so their callers must hold what is needed.
 */
#include "vnet/vnet.h"

#include "common/random.h"
#include "vnet/errors.h"
#include "vnet/router.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

namespace vnet {

using common::Addr;
using common::Error;
using common::IP;
using common::OpError;
using net::AddrIP;
using net::Interface;
using net::InterfaceAddr;
using net::IPNet;

namespace {

std::atomic<uint64_t> macAddrCounter{0xbeefed910200ull};

bool IsUDPNetwork(std::string_view network) { return network == "udp" || network == "udp4"; }

}  // namespace

std::vector<uint8_t> nextMACAddress() {
  uint64_t v = macAddrCounter.fetch_add(1);
  std::vector<uint8_t> mac(6);
  // Filled from the last byte back, so the counter's low byte ends the address: the first call
  // ends in 02:00, the second in 02:01. The atomic increment gives concurrent callers different
  // addresses.
  for (int i = 5; i >= 0; --i) {
    mac[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return mac;
}

std::vector<std::shared_ptr<Interface>> newLo0AndEth0(std::vector<uint8_t> eth0MAC) {
  auto lo0 = std::make_shared<Interface>(
      net::InterfaceBase{1, 16384, "lo0", {}, net::kFlagUp | net::kFlagLoopback | net::kFlagMulticast});
  lo0->AddAddr(IPNet{IP::V4(127, 0, 0, 1), IPNet::CIDRMask(8, 32)});
  auto eth0 = std::make_shared<Interface>(
      net::InterfaceBase{2, 1500, "eth0", std::move(eth0MAC), net::kFlagUp | net::kFlagMulticast});
  return {lo0, eth0};
}

vNet::vNet(std::vector<IP> staticIPs)
    : interfaces_(newLo0AndEth0(nextMACAddress())), staticIPs_(std::move(staticIPs)) {}

common::Result<std::shared_ptr<Interface>> vNet::_getInterface(std::string_view name) const {
  if (interfaces_.empty()) return common::Fail(errNoInterface);
  for (const auto& ifc : interfaces_) {
    if (ifc->Name() == name) return ifc;
  }
  return common::Fail(Error::Newf("interface {} not found", name));
}

common::Result<std::shared_ptr<Interface>> vNet::getInterface(std::string_view name) {
  std::shared_lock lock(mutex_);
  return _getInterface(name);
}

common::Error vNet::setRouter(std::shared_ptr<Router> r) {
  std::unique_lock lock(mutex_);
  router_ = r;
  return {};
}

bool vNet::hasIPAddr(const IP& ip) const {
  bool any4 = ip.IsUnspecified() && ip.IsV4();
  bool any6 = ip.IsUnspecified() && !ip.IsV4();
  for (const auto& ifc : interfaces_) {
    bool found = ifc->AnyAddr([&](const InterfaceAddr& a) {
      const IP& have = AddrIP(a);
      if (any4) return have.IsV4();
      if (any6) return !have.IsV4();
      return have == ip;
    });
    if (found) return true;
  }
  return false;
}

std::vector<IP> vNet::getAllIPAddrs(bool ipv6) const {
  std::vector<IP> out;
  if (ipv6) return out;
  for (const auto& ifc : interfaces_) {
    ifc->AnyAddr([&](const InterfaceAddr& a) {
      if (AddrIP(a).IsV4()) out.push_back(AddrIP(a));
      // Returning false keeps the walk going, so the callback sees each address and not just the
      // first.
      return false;
    });
  }
  return out;
}

// Checks that a port is free without reserving it; an empty Error means free. For an unspecified
// IPv4 address the port must be free on each interface address. For an unspecified IPv6 one
// getAllIPAddrs yields no candidates, so the bind fails.
common::Error vNet::allocateLocalAddr(const IP& ip, int port) {
  std::vector<IP> candidates;
  if (ip.IsUnspecified()) {
    candidates = getAllIPAddrs(!ip.IsV4());
  } else if (hasIPAddr(ip)) {
    candidates.push_back(ip);
  }
  if (candidates.empty()) return Error::Newf("bind failed for {}", ip);
  for (const auto& c : candidates) {
    Addr addr = Addr::UDP(c, static_cast<uint16_t>(port));
    if (udpConns_.find(addr)) return OpError("bind", "udp", addr.String(), errBindAddressAlreadyInUse);
  }
  return {};
}

common::Result<int> vNet::assignPort(const IP& ip, int start, int end) {
  if (end < start) return common::Fail(errEndPortLessThanStart);
  int n = end - start + 1;
  // Starts at a random port and wraps around, trying each port in the range once. With 5000 to
  // 5999, n is 1000, and an offset of 998 tries 5998, 5999, 5000 and so on up to 5997.
  const int offset = static_cast<int>(common::RandomBelow(static_cast<uint64_t>(n)));
  for (int i = 0; i < n; ++i) {
    int port = start + (offset + i) % n;
    if (!allocateLocalAddr(ip, port)) return port;
  }
  return common::Fail(errPortSpaceExhausted);
}

common::Result<std::shared_ptr<UDPConn>> vNet::_dialUDP(std::string_view network, std::optional<Addr> local,
                                                        const std::optional<Addr>& remote) {
  if (!IsUDPNetwork(network)) return common::Fail(Error::Newf("unexpected network: {}", network));
  Addr loc = local.value_or(Addr::UDP(IP::V4Unspecified(), 0));
  if (loc.ip.empty()) loc.ip = IP::V4Unspecified();
  auto listenErr = [&](Error inner) { return OpError("listen", network, loc.String(), std::move(inner)); };
  if (!hasIPAddr(loc.ip)) return common::Fail(listenErr(errCantAssignRequestedAddr));
  if (loc.port != 0) {
    // For an unspecified IP, find returns the first connection on the port whatever its IP, so one
    // existing user is enough to refuse the bind.
    if (udpConns_.find(loc)) return common::Fail(listenErr(errBindAddressAlreadyInUse));
  } else {
    auto port = assignPort(loc.ip, kEphemeralPortFirst, kEphemeralPortLast);
    if (!port) return common::Fail(listenErr(port.error()));
    loc.port = static_cast<uint16_t>(*port);
  }
  auto conn = newUDPConn(loc, remote, shared_from_this());
  if (!conn) return common::Fail(conn.error());
  // The port found free above is only taken here, which is why the callers hold mutex_ exclusively
  // from the check to the insert.
  if (auto err = udpConns_.insert(*conn)) return common::Fail(err);
  return conn;
}

common::Result<std::shared_ptr<UDPConn>> vNet::dialUDP(std::string_view network, const std::optional<Addr>& local,
                                                       const std::optional<Addr>& remote) {
  std::unique_lock lock(mutex_);
  return _dialUDP(network, local, remote);
}

common::Result<Addr> vNet::_resolveUDPAddr(std::string_view network, std::string_view address) {
  if (!IsUDPNetwork(network)) return common::Fail(Error::Newf("unknown network {}", network));
  auto parts = common::SplitHostPort(address);
  if (!parts) return common::Fail(parts.error());
  auto [host, port_text] = *parts;
  IP ip;
  if (auto literal = IP::Parse(host)) {
    ip = *literal;
  } else {
    std::string name(host);
    // Lower-cased first, so that "LOCALHOST" is caught below and the resolver is asked for one
    // spelling.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name == "localhost") {
      ip = IP::V4(127, 0, 0, 1);
    } else {
      auto router = router_.lock();
      if (!router) return common::Fail(errNoRouterLinked);
      auto found = router->getResolver()->lookUp(name);
      if (!found) return common::Fail(found.error());
      ip = *found;
    }
  }
  // Out-of-range ports are refused rather than cut to 16 bits.
  const auto port = common::ParsePort(port_text);
  if (!port) return common::Fail(errInvalidPortNumber);
  return Addr::UDP(ip, *port);
}

common::Result<Addr> vNet::resolveUDPAddr(std::string_view network, std::string_view address) {
  std::shared_lock lock(mutex_);
  return _resolveUDPAddr(network, address);
}

common::Result<std::shared_ptr<UDPConn>> vNet::listenPacket(std::string_view network, std::string_view address) {
  std::unique_lock lock(mutex_);
  // Calls the unlocked variants because std::shared_mutex is not recursive: resolveUDPAddr or
  // dialUDP would lock mutex_ a second time on this thread.
  auto local = _resolveUDPAddr(network, address);
  if (!local) return common::Fail(local.error());
  return _dialUDP(network, *local, std::nullopt);
}

std::optional<IP> vNet::determineSourceIP(const IP& locIP, const IP& dstIP) {
  if (!locIP.empty() && !locIP.IsUnspecified()) return locIP;
  if (dstIP.IsLoopback()) return IP::V4(127, 0, 0, 1);
  auto eth0 = _getInterface("eth0");
  if (!eth0) return std::nullopt;
  // With no local IP the destination decides the family; with an unspecified one, the local IP's
  // own family does. The result is the first eth0 address of that family, or nullopt while eth0
  // has none.
  bool want4 = locIP.empty() ? dstIP.IsV4() : locIP.IsV4();
  std::optional<IP> out;
  (*eth0)->AnyAddr([&](const InterfaceAddr& a) {
    const auto* net = std::get_if<IPNet>(&a);
    if (!net || net->ip.IsV4() != want4) return false;
    out = net->ip;
    return true;
  });
  return out;
}

common::Error vNet::write(std::shared_ptr<Chunk> c) {
  if (c->Network() == "udp" && c->getDestinationIP().IsLoopback()) {
    if (!dynamic_cast<chunkUDP*>(c.get())) return errUnexpectedTypeSwitchFailure;
    // Loopback stays in the stack; no listener means the datagram is lost.
    if (auto conn = udpConns_.find(c->DestinationAddr())) conn->onInboundChunk(std::move(c));
    return {};
  }
  // The lock covers only the copy of the router pointer. Holding it during push would deadlock if
  // the chunk came back to onInboundChunk on the same thread. A router that has been destroyed
  // counts as none linked, since router_ does not keep it alive.
  std::shared_ptr<Router> router;
  {
    std::shared_lock lock(mutex_);
    router = router_.lock();
  }
  if (!router) return errNoRouterLinked;
  router->push(std::move(c));
  return {};
}

void vNet::onInboundChunk(std::shared_ptr<Chunk> c) {
  std::unique_lock lock(mutex_);
  if (c->Network() != "udp") return;
  if (auto conn = udpConns_.find(c->DestinationAddr())) conn->onInboundChunk(std::move(c));
}

// Takes no mutex_, as udpConns_ locks itself, so a connection may close while its caller holds the
// stack's lock. An error from remove is dropped.
void vNet::onClosed(const Addr& addr) {
  if (addr.net == common::Network::kUDP) udpConns_.remove(addr);
}

}  // namespace vnet
