// Which peers an allocation may relay to and from.
#pragma once

#include "common/addr.h"
#include "common/ip.h"
#include "common/ip_prefix.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace turn::allocation {

class LiveRelayPorts;

// Decides, for a peer, whether relaying to and from it is allowed. A peer IP
// is allowed unless it lies in an explicitly denied range, or it lies in a
// default-denied range and in no allowed range (explicit deny > allow >
// default deny). A peer transport address is, in addition, denied when it is
// one of the server's own listening addresses, and at one of the server's own
// IPs (loopback aside) it is allowed only at a port where a relay socket of
// the server is open.
//
// IPv4-mapped IPv6 addresses are judged as the IPv4 address they map. An
// absent or malformed IP is always denied.
//
// A policy is built once and then only read: it takes no lock, and the checks
// allocate nothing and cost one comparison per configured range (Allows adds
// one per listening port and one per own IP, and one atomic load at an own
// IP), so they may run for every relayed packet. Build it fully before
// sharing it between threads.
class PeerPolicy {
 public:
  // Allows every peer (the library's behaviour without a policy).
  PeerPolicy() = default;

  // Denies the ranges of DefaultDeniedRanges(): addresses of this host, of
  // private and shared networks, link-local (cloud metadata services),
  // multicast, broadcast and reserved space.
  static PeerPolicy WithDefaultDenyList();

  // The ranges WithDefaultDenyList denies, as text.
  static std::span<const std::string_view> DefaultDeniedRanges();

  // Opens ranges of the default deny list. An allowed range never overrides
  // an explicitly denied one, nor the listening addresses.
  void Allow(std::span<const common::IPPrefix> ranges);
  // Adds ranges that are never relayed to, whatever Allow opened.
  void Deny(std::span<const common::IPPrefix> ranges);

  // Records a transport address this server listens on, and the server's
  // own IPs, so that a relay cannot be pointed back at the server itself. A
  // peer is then denied when its port is one of the listening ports and its
  // IP is one of the server's own: a listening IP, one of `ownIPs`, an
  // unspecified or a loopback address (the last two reach the local host
  // whatever the listening IP). Give as ownIPs the host's interface
  // addresses and the public (relay) IP: a wildcard listening IP (0.0.0.0,
  // ::) receives on all of them, and the public IP may reach a listening
  // socket through a NAT. Own IPs and listening ports are combined freely (an
  // own IP at any listening port is denied), which errs on the safe side.
  //
  // At the other ports of a listening IP or of ownIPs (loopback and
  // unspecified ones excepted: the ranges govern those), Allows lets a peer
  // through only where one of the server's relay sockets is open, so that
  // relaying between two allocations of this server works and nothing else
  // on its host (a DNS, NTP or SNMP service, another server) is reachable.
  // The network kind of `listening` is ignored: relayed traffic is UDP.
  void DenyListeningAddress(const common::Addr& listening, std::span<const common::IP> ownIPs = {});

  // For a request that names only an IP (CreatePermission): the ranges.
  bool AllowsIP(const common::IP& ip) const;
  // For a transport address (ChannelBind, Send, ChannelData, datagrams
  // arriving at a relay socket): the ranges, the listening addresses and, at
  // an own IP, the ports of `liveRelayPorts` (the server's open relay
  // sockets; null: none, so no port of an own IP is allowed).
  bool Allows(const common::Addr& peer, const LiveRelayPorts* liveRelayPorts = nullptr) const;

 private:
  bool allowsKey(const common::IPKey& k) const;
  bool isOwnIP(const common::IPKey& k) const;
  bool isListeningPort(uint16_t port) const;
  static bool anyContains(const std::vector<common::IPPrefix>& ranges, const common::IPKey& k);

  std::vector<common::IPPrefix> defaultDenied_;
  std::vector<common::IPPrefix> allowed_;
  std::vector<common::IPPrefix> denied_;
  std::vector<uint16_t> listeningPorts_;
  std::vector<common::IPKey> ownIPs_;  // loopback and unspecified ones are implied
};

}  // namespace turn::allocation
