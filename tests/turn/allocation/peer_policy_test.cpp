#include "turn/allocation/peer_policy.h"

#include "turn/allocation/live_relay_ports.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace turn::allocation::testing {
namespace {

common::IP ip(std::string_view text) { return *common::IP::Parse(text); }

std::vector<common::IPPrefix> prefixes(std::string_view list) { return *common::ParseIPPrefixList(list); }

// A peer transport address and whether `Allows` lets it through with the
// live relay ports and without them.
struct AddrCase {
  const char* addr;
  bool withLive, withoutLive;
};

void ExpectAddrCases(const PeerPolicy& p, const LiveRelayPorts& live, std::span<const AddrCase> cases) {
  for (const auto& c : cases) {
    auto addr = common::Addr::Parse(common::Network::kUDP, c.addr);
    ASSERT_TRUE(addr) << c.addr;
    EXPECT_EQ(p.Allows(*addr, &live), c.withLive) << c.addr;
    EXPECT_EQ(p.Allows(*addr), c.withoutLive) << c.addr << " without live relay ports";
  }
}

// Each default-denied range at its edges, mapped forms, and public addresses,
// against three policies: the default list alone; with 127.0.0.0/8 and
// 10.0.0.0/8 opened; and with 10.0.0.0/8 opened but 10.1.0.0/16 and
// 8.8.4.0/24 explicitly denied.
TEST(PeerPolicyTest, RangesAndPrecedence) {
  const PeerPolicy plain = PeerPolicy::WithDefaultDenyList();

  PeerPolicy opened = PeerPolicy::WithDefaultDenyList();
  opened.Allow(prefixes("127.0.0.0/8,10.0.0.0/8"));

  PeerPolicy denyWins = PeerPolicy::WithDefaultDenyList();
  denyWins.Allow(prefixes("10.0.0.0/8"));
  denyWins.Deny(prefixes("10.1.0.0/16,8.8.4.0/24"));

  struct Case {
    const char* ip;
    bool plain, opened, denyWins;
  };
  const Case cases[] = {
      {"0.0.0.0", false, false, false},
      {"0.255.255.255", false, false, false},
      {"1.0.0.0", true, true, true},
      {"9.255.255.255", true, true, true},
      {"10.0.0.0", false, true, true},
      {"10.1.2.3", false, true, false},
      {"10.255.255.255", false, true, true},
      {"11.0.0.0", true, true, true},
      {"100.63.255.255", true, true, true},
      {"100.64.0.0", false, false, false},
      {"100.127.255.255", false, false, false},
      {"100.128.0.0", true, true, true},
      {"126.255.255.255", true, true, true},
      {"127.0.0.1", false, true, false},
      {"127.255.255.255", false, true, false},
      {"128.0.0.0", true, true, true},
      {"169.253.255.255", true, true, true},
      {"169.254.169.254", false, false, false},
      {"169.255.0.0", true, true, true},
      {"172.15.255.255", true, true, true},
      {"172.16.0.0", false, false, false},
      {"172.31.255.255", false, false, false},
      {"172.32.0.0", true, true, true},
      {"191.255.255.255", true, true, true},
      {"192.0.0.0", false, false, false},
      {"192.0.0.255", false, false, false},
      {"192.0.1.0", true, true, true},
      {"192.167.255.255", true, true, true},
      {"192.168.0.0", false, false, false},
      {"192.168.255.255", false, false, false},
      {"192.169.0.0", true, true, true},
      {"198.17.255.255", true, true, true},
      {"198.18.0.0", false, false, false},
      {"198.19.255.255", false, false, false},
      {"198.20.0.0", true, true, true},
      {"223.255.255.255", true, true, true},
      {"224.0.0.0", false, false, false},
      {"239.255.255.255", false, false, false},
      {"240.0.0.0", false, false, false},
      {"255.255.255.255", false, false, false},
      {"8.8.8.8", true, true, true},
      {"8.8.4.4", true, true, false},
      {"203.0.113.7", true, true, true},
      // IPv4-mapped forms are judged as the IPv4 address they map.
      {"::ffff:0.0.0.0", false, false, false},
      {"::ffff:127.0.0.1", false, true, false},
      {"::ffff:10.1.2.3", false, true, false},
      {"::ffff:169.254.169.254", false, false, false},
      {"::ffff:8.8.8.8", true, true, true},
      {"::", false, false, false},
      {"::1", false, false, false},
      {"64:ff9b::a00:1", false, false, false},
      {"64:ff9b::808:808", false, false, false},  // NAT64 is denied whole
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, true, true},
      {"fc00::", false, false, false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false, false},
      {"fe00::", true, true, true},
      {"fe80::1", false, false, false},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false, false},
      {"fec0::", true, true, true},
      {"ff00::", false, false, false},
      {"ff02::1", false, false, false},
      {"2001:4860:4860::8888", true, true, true},
  };
  for (const auto& c : cases) {
    const common::IP peer = ip(c.ip);
    const common::Addr addr = common::Addr::UDP(peer, 40000);
    EXPECT_EQ(plain.AllowsIP(peer), c.plain) << c.ip << " with the default list";
    EXPECT_EQ(plain.Allows(addr), c.plain) << c.ip << " with the default list";
    EXPECT_EQ(opened.AllowsIP(peer), c.opened) << c.ip << " with 127/8 and 10/8 allowed";
    EXPECT_EQ(opened.Allows(addr), c.opened) << c.ip << " with 127/8 and 10/8 allowed";
    EXPECT_EQ(denyWins.AllowsIP(peer), c.denyWins) << c.ip << " with explicit denies";
    EXPECT_EQ(denyWins.Allows(addr), c.denyWins) << c.ip << " with explicit denies";
  }
}

// The server listens on 0.0.0.0:3478 (interface address 192.0.2.10, public
// IP 203.0.113.5, and an IPv6 one) and on 198.51.100.1:5349; loopback is
// opened as local trials do. An IPv4 relay socket is open at port 50000, an
// IPv6 one at 50004. The
// listening ports are denied on every address of the server; the other ports
// of its own IPs only where a relay socket is open (none without the live
// set); loopback follows the ranges alone.
TEST(PeerPolicyTest, OwnAddressesReachOnlyLiveRelayPorts) {
  PeerPolicy p = PeerPolicy::WithDefaultDenyList();
  p.Allow(prefixes("127.0.0.0/8"));
  const common::IP own[] = {ip("192.0.2.10"), ip("203.0.113.5"), ip("2001:db8::5")};
  p.DenyListeningAddress(common::Addr::UDP(ip("0.0.0.0"), 3478), own);
  p.DenyListeningAddress(common::Addr::TCP(ip("198.51.100.1"), 5349));
  LiveRelayPorts live;
  live.Add(common::Addr::UDP(ip("203.0.113.5"), 50000));
  live.Add(common::Addr::UDP(ip("2001:db8::5"), 50004));

  const AddrCase cases[] = {
      {"203.0.113.5:3478", false, false},
      {"[::ffff:203.0.113.5]:3478", false, false},
      {"203.0.113.5:50000", true, false},  // another allocation's relay address
      {"[::ffff:203.0.113.5]:50000", true, false},
      {"192.0.2.10:50000", true, false},  // the relay socket receives on every interface
      {"203.0.113.5:50002", false, false},  // no relay socket there
      {"203.0.113.5:53", false, false},  // a DNS of the server's own host
      {"192.0.2.10:3478", false, false},
      {"192.0.2.10:3479", false, false},
      {"[2001:db8::5]:50000", false, false},  // an IPv4 relay's port, not an IPv6 one
      {"[2001:db8::5]:50004", true, false},  // another allocation's IPv6 relay
      {"[2001:db8::5]:3478", false, false},
      {"203.0.113.5:50004", false, false},  // an IPv6 relay's port only on IPv6
      {"198.51.100.1:5349", false, false},  // a TCP listener's port is denied for UDP too
      {"198.51.100.1:3478", false, false},  // a listening IP is ours: 0.0.0.0:3478 receives there too
      {"198.51.100.1:5350", false, false},
      {"198.51.100.1:50000", true, false},
      {"203.0.113.5:5349", false, false},
      {"127.0.0.1:3478", false, false},  // opened range, but the server itself
      {"127.0.0.2:3478", false, false},
      {"[::ffff:127.0.0.1]:3478", false, false},
      {"127.0.0.1:5349", false, false},
      {"127.0.0.1:53", true, true},  // loopback: the ranges decide
      {"127.0.0.1:50002", true, true},
      {"8.8.8.8:3478", true, true},  // other hosts at any port are fine
      {"8.8.8.8:53", true, true},
  };
  ExpectAddrCases(p, live, cases);
  // A permission names only an IP: the public IP must stay permissible so
  // that two allocations of this server can relay to each other.
  EXPECT_TRUE(p.AllowsIP(ip("203.0.113.5")));
}

// The same rules on IPv6, as a dual-stack trial on loopback runs them: the
// server listens on [::]:3478 and 0.0.0.0:3478, its public IPv6 address is
// 2001:db8::5 (an IPv6 relay socket open at 50004), and only ::1 is opened.
// Mapped and NAT64 forms of IPv4 loopback stay denied: opening ::1 opens
// nothing of 127.0.0.0/8.
TEST(PeerPolicyTest, OwnAddressesAndLoopbackOnIPv6) {
  PeerPolicy p = PeerPolicy::WithDefaultDenyList();
  p.Allow(prefixes("::1/128"));
  const common::IP own[] = {ip("2001:db8::5"), ip("fe80::1")};
  p.DenyListeningAddress(common::Addr::UDP(ip("::"), 3478), own);
  p.DenyListeningAddress(common::Addr::UDP(ip("0.0.0.0"), 3478), own);
  LiveRelayPorts live;
  live.Add(common::Addr::UDP(ip("2001:db8::5"), 50004));

  const AddrCase cases[] = {
      {"[::1]:3478", false, false},  // opened range, but the server itself
      {"[::1]:53", true, true},      // loopback: the ranges decide
      {"[::1]:50004", true, true},
      {"[::]:3478", false, false},
      {"[::]:53", false, false},  // unspecified stays denied
      {"127.0.0.1:53", false, false},
      {"[::ffff:127.0.0.1]:53", false, false},
      {"[64:ff9b::7f00:1]:53", false, false},
      {"[2001:db8::5]:3478", false, false},
      {"[2001:db8::5]:50004", true, false},  // another allocation's IPv6 relay
      {"[2001:db8::5]:50006", false, false},
      {"[2001:db8::5]:53", false, false},
      {"[fe80::1]:50004", false, false},  // link-local: denied whatever the port
      {"[2001:db8::6]:3478", true, true},  // another host at any port
      {"[2001:4860:4860::8888]:53", true, true},
  };
  ExpectAddrCases(p, live, cases);
  EXPECT_TRUE(p.AllowsIP(ip("2001:db8::5")));
  EXPECT_FALSE(p.AllowsIP(ip("::ffff:127.0.0.1")));
}

// A port stays live while any relay socket counted at it is open, in its own
// family only; an IPv4-mapped relay counts as IPv4.
TEST(LiveRelayPortsTest, CountsOpenRelaySocketsPerFamilyAndPort) {
  LiveRelayPorts live;
  const auto v4 = *common::IPKey::Of(ip("203.0.113.5"));
  const auto v6 = *common::IPKey::Of(ip("2001:db8::5"));
  live.Add(common::Addr::UDP(ip("203.0.113.5"), 50000));
  live.Add(common::Addr::UDP(ip("::ffff:198.51.100.1"), 50000));
  live.Add(common::Addr::UDP(ip("2001:db8::5"), 50002));
  EXPECT_TRUE(live.Contains(v4, 50000));
  EXPECT_FALSE(live.Contains(v6, 50000));
  EXPECT_FALSE(live.Contains(v4, 50002));
  EXPECT_TRUE(live.Contains(v6, 50002));
  live.Remove(common::Addr::UDP(ip("2001:db8::5"), 50002));
  EXPECT_FALSE(live.Contains(v6, 50002));
  live.Remove(common::Addr::UDP(ip("203.0.113.5"), 50000));
  EXPECT_TRUE(live.Contains(v4, 50000));
  live.Remove(common::Addr::UDP(ip("198.51.100.1"), 50000));
  EXPECT_FALSE(live.Contains(v4, 50000));
  live.Add(common::Addr::UDP(ip("203.0.113.5"), 65535));
  EXPECT_TRUE(live.Contains(v4, 65535));
}

TEST(PeerPolicyTest, EmptyPolicyAllowsAllButTheServerItself) {
  PeerPolicy p;
  EXPECT_TRUE(p.AllowsIP(ip("127.0.0.1")));
  EXPECT_TRUE(p.Allows(common::Addr::UDP(ip("10.0.0.1"), 3478)));
  EXPECT_FALSE(p.AllowsIP(common::IP())) << "an absent IP is never a peer";
  EXPECT_FALSE(p.Allows(common::Addr::UDP(common::IP::FromBytes(std::vector<uint8_t>{1, 2, 3}), 1)));

  // An explicit listening IP: its port is denied there and on the addresses
  // that always reach the local host (0.0.0.0 is delivered to it).
  p.DenyListeningAddress(common::Addr::UDP(ip("10.0.0.1"), 3478));
  EXPECT_FALSE(p.Allows(common::Addr::UDP(ip("10.0.0.1"), 3478)));
  EXPECT_FALSE(p.Allows(common::Addr::UDP(ip("0.0.0.0"), 3478)));
  EXPECT_FALSE(p.Allows(common::Addr::UDP(ip("::"), 3478)));
  EXPECT_TRUE(p.Allows(common::Addr::UDP(ip("10.0.0.2"), 3478)));
  // And the listening IP is the server's own: no relay socket, no port.
  EXPECT_FALSE(p.Allows(common::Addr::UDP(ip("10.0.0.1"), 5000)));
  EXPECT_TRUE(p.Allows(common::Addr::UDP(ip("0.0.0.0"), 5000)));
}

}  // namespace
}  // namespace turn::allocation::testing
