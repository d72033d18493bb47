/*
 * Turns the two peer range texts and the server's own addresses into one relay policy.
 * ParsePeerRanges yields the prefixes, HostIPs gathers the interface addresses, and NewPeerPolicy
 * combines them.
 */
#include "peer_policy_flags.h"

#include "net/host_interfaces.h"

namespace app {

common::Result<PeerRanges> ParsePeerRanges(std::string_view allow, std::string_view deny) {
  PeerRanges out;
  auto a = common::ParseIPPrefixList(allow);
  if (!a) return common::Fail(common::Error::Wrapf(a.error(), "-allow-peers: {}", a.error()));
  auto d = common::ParseIPPrefixList(deny);
  if (!d) return common::Fail(common::Error::Wrapf(d.error(), "-deny-peers: {}", d.error()));
  out.allow = std::move(*a);
  out.deny = std::move(*d);
  return out;
}

std::shared_ptr<const turn::allocation::PeerPolicy> NewPeerPolicy(const PeerRanges& ranges,
                                                                  std::span<const common::Addr> listening,
                                                                  std::span<const common::IP> ownIPs) {
  // Stays mutable while the rules go in; callers get a pointer to const, so the policy is complete
  // before it is shared.
  auto policy = std::make_shared<turn::allocation::PeerPolicy>(turn::allocation::PeerPolicy::WithDefaultDenyList());
  policy->Allow(ranges.allow);
  policy->Deny(ranges.deny);
  for (const auto& addr : listening) policy->DenyListeningAddress(addr, ownIPs);
  return policy;
}

std::vector<common::IP> HostIPs() {
  std::vector<common::IP> ips;
  for (const auto& iface : net::HostInterfaces()) {
    // The callback answers false so that the walk goes on to the next address.
    iface->AnyAddr([&](const net::InterfaceAddr& a) {
      ips.push_back(net::AddrIP(a));
      return false;
    });
  }
  return ips;
}

}  // namespace app
