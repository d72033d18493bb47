#include "turn/allocation/peer_policy.h"

#include "turn/allocation/live_relay_ports.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace turn::allocation {

namespace {

// Relaying into these reaches the server's own host or networks that sit
// behind it rather than on the Internet (RFC 6890 special-purpose ranges).
constexpr std::array<std::string_view, 17> kDefaultDenied = {
    "0.0.0.0/8",       // "this network"; Linux delivers 0.0.0.0 to the local host
    "10.0.0.0/8",      // private (RFC 1918)
    "100.64.0.0/10",   // shared address space of carrier-grade NAT (RFC 6598)
    "127.0.0.0/8",     // loopback
    "169.254.0.0/16",  // link-local, home of cloud metadata services
    "172.16.0.0/12",   // private (RFC 1918)
    "192.0.0.0/24",    // IETF protocol assignments
    "192.168.0.0/16",  // private (RFC 1918)
    "198.18.0.0/15",   // benchmarking
    "224.0.0.0/4",     // multicast
    "240.0.0.0/4",     // reserved, and the limited broadcast 255.255.255.255
    "::/128",          // unspecified
    "::1/128",         // loopback
    "64:ff9b::/96",    // NAT64: embeds IPv4 addresses, private ones included (RFC 6052)
    "fc00::/7",        // unique local
    "fe80::/10",       // link-local
    "ff00::/8",        // multicast
};

bool isLocalHost(const common::IPKey& k) {
  if (k.v4) return k.lo == 0 || (k.lo >> 24) == 127;
  return k.hi == 0 && (k.lo == 0 || k.lo == 1);
}

}  // namespace

PeerPolicy PeerPolicy::WithDefaultDenyList() {
  PeerPolicy p;
  p.defaultDenied_.reserve(kDefaultDenied.size());
  for (std::string_view text : kDefaultDenied) {
    auto prefix = common::IPPrefix::Parse(text);
    if (!prefix) {
      std::fprintf(stderr, "BUG: default peer range: %s\n", prefix.error().Text().c_str());
      std::abort();
    }
    p.defaultDenied_.push_back(*prefix);
  }
  return p;
}

std::span<const std::string_view> PeerPolicy::DefaultDeniedRanges() { return kDefaultDenied; }

void PeerPolicy::Allow(std::span<const common::IPPrefix> ranges) {
  allowed_.insert(allowed_.end(), ranges.begin(), ranges.end());
}

void PeerPolicy::Deny(std::span<const common::IPPrefix> ranges) {
  denied_.insert(denied_.end(), ranges.begin(), ranges.end());
}

void PeerPolicy::DenyListeningAddress(const common::Addr& listening, std::span<const common::IP> ownIPs) {
  if (std::find(listeningPorts_.begin(), listeningPorts_.end(), listening.port) == listeningPorts_.end()) {
    listeningPorts_.push_back(listening.port);
  }
  const auto add = [&](const common::IP& ip) {
    auto key = common::IPKey::Of(ip);
    if (!key || isLocalHost(*key)) return;  // a wildcard adds nothing; loopback is implied
    if (std::find(ownIPs_.begin(), ownIPs_.end(), *key) == ownIPs_.end()) ownIPs_.push_back(*key);
  };
  add(listening.ip);
  for (const auto& ip : ownIPs) add(ip);
}

bool PeerPolicy::anyContains(const std::vector<common::IPPrefix>& ranges, const common::IPKey& k) {
  for (const auto& r : ranges) {
    if (r.Contains(k)) return true;
  }
  return false;
}

bool PeerPolicy::allowsKey(const common::IPKey& k) const {
  // Most peers are public addresses outside the default list: test that first.
  if (anyContains(defaultDenied_, k) && !anyContains(allowed_, k)) return false;
  return !anyContains(denied_, k);
}

bool PeerPolicy::AllowsIP(const common::IP& ip) const {
  const auto key = common::IPKey::Of(ip);
  return key && allowsKey(*key);
}

bool PeerPolicy::isOwnIP(const common::IPKey& k) const {
  return std::find(ownIPs_.begin(), ownIPs_.end(), k) != ownIPs_.end();
}

bool PeerPolicy::isListeningPort(uint16_t port) const {
  return std::find(listeningPorts_.begin(), listeningPorts_.end(), port) != listeningPorts_.end();
}

bool PeerPolicy::Allows(const common::Addr& peer, const LiveRelayPorts* liveRelayPorts) const {
  const auto key = common::IPKey::Of(peer.ip);
  if (!key || !allowsKey(*key)) return false;
  // The server's own host: only the relay sockets of its allocations, which
  // the other side of a call relayed by this server talks to.
  if (isOwnIP(*key)) {
    return !isListeningPort(peer.port) && liveRelayPorts && liveRelayPorts->Contains(*key, peer.port);
  }
  return !isListeningPort(peer.port) || !isLocalHost(*key);
}

}  // namespace turn::allocation
