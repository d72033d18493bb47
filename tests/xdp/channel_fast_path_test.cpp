// The XDP fast path on a real kernel: two network namespaces joined by a veth
// pair (198.18.0.0/15, the benchmarking range), the program attached to the
// server's end, a pass-through program on the far end (veth delivers XDP_TX
// frames only to a peer that has one), and real UDP sockets on both sides.
#include "turn/xdp/channel_fast_path.h"

#include "xdp/netns.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace turn::xdp {
namespace {

using namespace netns_test;

// The server side holds .1 and .4, the far side .2 and .3. Listening and relay addresses differ,
// so the sender of a received datagram shows which of the two it was sent as.
const IP listenIP = IP::V4(198, 18, 0, 1);
const IP relayIP = IP::V4(198, 18, 0, 4);
const IP clientIP = IP::V4(198, 18, 0, 2);
const IP peerIP = IP::V4(198, 18, 0, 3);
// A second link, for routes that leave by another interface (XDP_REDIRECT).
const IP otherRelayIP = IP::V4(198, 18, 1, 1);
const IP otherPeerIP = IP::V4(198, 18, 1, 3);
// The lowest number AddChannel accepts; 0x3fff is refused in a test below.
constexpr uint16_t channel = 0x4000;

// Gives each test its own topology, sockets and attached fast path. A socket stays in the network
// namespace it was created in, so after SetUp a test can send from either side without switching.
class ChannelFastPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot build the testbed skips the test and shows the reason, rather than
    // failing it.
    if (auto why = PrepareTestbed(topo_, pass_); !why.empty()) GTEST_SKIP() << why;
    {
      // The braces end the stay in the far namespace before the server's is entered below.
      InNetns in(topo_->far());
      ASSERT_TRUE(in.entered());
      client_.emplace(clientIP);
      otherClient_.emplace(clientIP);
      peer_.emplace(peerIP);
      otherPeer_.emplace(peerIP);
      farPeer_.emplace(otherPeerIP);
    }
    InNetns in(topo_->server());
    ASSERT_TRUE(in.entered());
    listen_.emplace(listenIP);
    relay_.emplace(relayIP);
    otherRelay_.emplace(otherRelayIP);
    // Ports are chosen at bind time, so tests ask addr() for them; port 0 means that binding
    // failed.
    for (const auto* s : {&*client_, &*otherClient_, &*peer_, &*otherPeer_, &*farPeer_, &*listen_, &*relay_,
                          &*otherRelay_}) {
      ASSERT_NE(s->addr().port, 0) << "a socket did not bind";
    }
    // Opened while in the server's namespace, because interface names are looked up per namespace.
    // Both links are given so that redirects between them work, and the limit of 64 is what the
    // full-table test runs into.
    auto fp = ChannelFastPath::Open(
        FastPathOptions{.Interfaces = {topo_->serverIf(), topo_->serverIf2()}, .MaxChannels = 64});
    ASSERT_TRUE(fp.has_value()) << fp.error().Text();
    fastPath_ = std::move(*fp);
  }

  void TearDown() override {
    // TearDown also runs after a skipped or broken-off SetUp, when there is no fast path to close.
    // Otherwise it is closed in the namespace that holds its interfaces.
    if (fastPath_) {
      InNetns in(topo_->server());
      fastPath_.reset();
    }
  }

  // The usual binding: what the client sends to the listening address on this channel goes to the
  // peer from the relay address, and the peer's datagrams take the reverse path.
  void bind() {
    ASSERT_EQ(fastPath_->AddChannel(client_->addr(), listen_->addr(), relay_->addr(), peer_->addr(), channel),
              common::Error());
  }

  ChannelCounters counters() {
    auto c = fastPath_->Counters(client_->addr(), listen_->addr(), channel);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // After a failed lookup the caller goes on with zeros; the failure is already recorded.
    return c.value_or(ChannelCounters{});
  }

  // `to` gets exactly `want`, from `from`.
  static void expectReceived(const Socket& to, const Bytes& want, const Addr& from, const std::string& what) {
    // No value means that no datagram came. An empty datagram is a value with empty data, which
    // the zero-length cases depend on.
    auto got = to.Receive();
    ASSERT_TRUE(got.has_value()) << what << ": nothing arrived";
    EXPECT_EQ(got->data, want) << what;
    EXPECT_EQ(got->from, from) << what << ": from " << got->from.String();
  }

  // Declared first and so destroyed last, after the sockets and the fast path that use its
  // namespaces.
  std::optional<Topology> topo_;
  PassProgram pass_;
  std::optional<Socket> client_, otherClient_, peer_, otherPeer_, farPeer_;  // far namespace
  std::optional<Socket> listen_, relay_, otherRelay_;                          // server namespace
  std::unique_ptr<ChannelFastPath> fastPath_;
};

// The sockets on the server side relay nothing themselves, so a datagram that reaches the peer was
// forwarded by the XDP program.
TEST_F(ChannelFastPathTest, ClientToPeerLeavesWithoutTheFraming) {
  bind();
  struct Case {
    size_t length;
    bool padded;
  };
  // Lengths cover each remainder modulo 4, with and without padding. The length field, not the
  // datagram's size, must decide where the data ends: 5 bytes arrive as 5, not as the padded 8.
  // The largest fills a 1500-byte packet: 20 for IP, 8 for UDP, 4 of framing and 1468 of data.
  const Case cases[] = {{0, true}, {1, true}, {1, false}, {2, true}, {3, true},     {3, false},
                        {4, true}, {5, true}, {7, false}, {8, true}, {1001, true}, {1468, true}};
  uint64_t bytes = 0;
  for (const auto& c : cases) {
    const Bytes data = pattern(c.length, static_cast<uint8_t>(c.length));
    client_->SendTo(frame(channel, data, c.padded), listen_->addr());
    expectReceived(*peer_, data, relay_->addr(), fmt::format("{} bytes, padded {}", c.length, c.padded));
    // Counters hold data bytes alone, without the 4-byte header or padding.
    bytes += c.length;
  }
  const auto n = counters();
  EXPECT_EQ(n.ToPeerPackets, std::size(cases));
  EXPECT_EQ(n.ToPeerBytes, bytes);
  EXPECT_EQ(n.ToClientPackets, 0u);
}

TEST_F(ChannelFastPathTest, PeerToClientArrivesFramedAndPadded) {
  bind();
  // Padding of 0 to 3 bytes is needed across these: 5 bytes of data become 4 of header, 5 of data
  // and 3 of padding, 12 in all.
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 1001, 1468};
  uint64_t bytes = 0;
  for (size_t length : lengths) {
    const Bytes data = pattern(length, static_cast<uint8_t>(length + 1));
    peer_->SendTo(data, relay_->addr());
    expectReceived(*client_, frame(channel, data), listen_->addr(), fmt::format("{} bytes", length));
    bytes += length;
  }
  const auto n = counters();
  EXPECT_EQ(n.ToClientPackets, std::size(lengths));
  EXPECT_EQ(n.ToClientBytes, bytes);
  EXPECT_EQ(n.ToPeerPackets, 0u);
}

TEST_F(ChannelFastPathTest, WhatItDoesNotRelayReachesTheStackUntouched) {
  bind();
  // A Binding request: type, length 0, magic cookie, transaction ID.
  Bytes stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  // Fills up the 20-byte STUN header: the 12 bytes after the cookie are the transaction ID, whose
  // value does not matter here.
  stun.resize(20, 0x5a);
  struct Case {
    std::string name;
    const Socket* from;
    Addr to;
    Bytes data;
    const Socket* receiver;
  };
  // Each case breaks one condition for relaying and must turn up at the server's own socket. The
  // third from last is refused for its unbound port alone. The next one is a single byte too long:
  // 1469 of data and 4 of framing with 28 of IP and UDP headers make 1501, over 1500. The
  // 3000-byte ones leave the sender in several IP fragments.
  const Case cases[] = {
      {"STUN message", &*client_, listen_->addr(), stun, &*listen_},
      {"unbound channel number", &*client_, listen_->addr(), frame(0x4001, pattern(10, 1)), &*listen_},
      {"bound number from another client port", &*otherClient_, listen_->addr(), frame(channel, pattern(10, 2)),
       &*listen_},
      {"length past the datagram", &*client_, listen_->addr(), frame(channel, pattern(4, 3), false, 10), &*listen_},
      {"fragmented ChannelData", &*client_, listen_->addr(), frame(channel, pattern(3000, 4)), &*listen_},
      {"unbound peer port", &*otherPeer_, relay_->addr(), pattern(10, 5), &*relay_},
      {"over the MTU once framed", &*peer_, relay_->addr(), pattern(1469, 6), &*relay_},
      {"fragmented peer datagram", &*peer_, relay_->addr(), pattern(3000, 7), &*relay_},
  };
  for (const auto& c : cases) {
    c.from->SendTo(c.data, c.to);
    // Comparing data and sender shows that the program changed neither payload nor source address
    // before passing the packet on.
    expectReceived(*c.receiver, c.data, c.from->addr(), c.name);
  }
  // A bound channel's datagram with IP options (three NOPs and the end).
  client_->SetIPOptions({1, 1, 1, 0});
  // Four bytes of options make the IP header 24 bytes long instead of 20, so the UDP header is not
  // where it usually starts.
  client_->SendTo(frame(channel, pattern(6, 8)), listen_->addr());
  expectReceived(*listen_, frame(channel, pattern(6, 8)), client_->addr(), "IP options");
  // Cleared so that nothing sent from this socket later carries them.
  client_->SetIPOptions({});
  // A peer on the server's own address: the route is local, the stack's.
  const Addr localPeer = Addr::UDP(listenIP, 9);
  ASSERT_EQ(fastPath_->AddChannel(otherClient_->addr(), listen_->addr(), relay_->addr(), localPeer, 0x4002),
            common::Error());
  otherClient_->SendTo(frame(0x4002, pattern(7, 9)), listen_->addr());
  expectReceived(*listen_, frame(0x4002, pattern(7, 9)), otherClient_->addr(), "peer on a local address");
  // The binding was accepted, so a zero here means that the packet was passed on because of its
  // route, not for want of a channel.
  EXPECT_EQ(fastPath_->Counters(otherClient_->addr(), listen_->addr(), 0x4002)->ToPeerPackets, 0u);
  const auto n = counters();
  EXPECT_EQ(n.ToPeerPackets + n.ToClientPackets, 0u);
}

// Client and peer on different links: each direction leaves by the other
// interface than it came in on.
TEST_F(ChannelFastPathTest, RouteByAnotherInterfaceIsRedirected) {
  // The client is on the first link, while the relay address and the peer are on the second.
  ASSERT_EQ(fastPath_->AddChannel(client_->addr(), listen_->addr(), otherRelay_->addr(), farPeer_->addr(), channel),
            common::Error());
  const Bytes toPeer = pattern(9, 1);
  const Bytes toClient = pattern(10, 2);
  client_->SendTo(frame(channel, toPeer), listen_->addr());
  expectReceived(*farPeer_, toPeer, otherRelay_->addr(), "to the peer");
  farPeer_->SendTo(toClient, otherRelay_->addr());
  expectReceived(*client_, frame(channel, toClient), listen_->addr(), "to the client");
  // One packet each way is counted on the same channel, although the two arrive on different
  // interfaces.
  const auto n = counters();
  EXPECT_EQ(n.ToPeerPackets, 1u);
  EXPECT_EQ(n.ToClientPackets, 1u);
}

// The kernel resolves next hops for XDP only where the interface forwards:
// without it the fast path stands aside rather than guessing.
TEST_F(ChannelFastPathTest, WithoutForwardingEverythingReachesTheStack) {
  bind();
  // Switched off after the program is attached and the channel bound, so the change must be
  // noticed while packets flow. Both directions enter by this interface.
  ASSERT_EQ(run("ip netns exec " + topo_->server() + " sysctl -qw net.ipv4.conf." + topo_->serverIf() +
                ".forwarding=0"),
            0);
  client_->SendTo(frame(channel, pattern(5, 1)), listen_->addr());
  expectReceived(*listen_, frame(channel, pattern(5, 1)), client_->addr(), "ChannelData");
  peer_->SendTo(pattern(5, 2), relay_->addr());
  expectReceived(*relay_, pattern(5, 2), peer_->addr(), "peer datagram");
  const auto n = counters();
  EXPECT_EQ(n.ToPeerPackets + n.ToClientPackets, 0u);
}

TEST_F(ChannelFastPathTest, RemovedChannelGoesBackToTheStack) {
  bind();
  // Different lengths, 5 and 6, so that swapped byte counters would show.
  const Bytes toPeer = pattern(5, 9);
  const Bytes toClient = pattern(6, 10);
  client_->SendTo(frame(channel, toPeer), listen_->addr());
  expectReceived(*peer_, toPeer, relay_->addr(), "relayed to the peer");
  peer_->SendTo(toClient, relay_->addr());
  expectReceived(*client_, frame(channel, toClient), listen_->addr(), "relayed to the client");

  // Removal hands back the final counts, the last chance to get them: the channel is unknown
  // afterwards.
  auto last = fastPath_->RemoveChannel(client_->addr(), listen_->addr(), channel);
  ASSERT_TRUE(last.has_value()) << last.error().Text();
  EXPECT_EQ(last->ToPeerPackets, 1u);
  EXPECT_EQ(last->ToPeerBytes, toPeer.size());
  EXPECT_EQ(last->ToClientPackets, 1u);
  EXPECT_EQ(last->ToClientBytes, toClient.size());
  EXPECT_EQ(fastPath_->ChannelCount(), 0u);

  // Both directions are tried again, since a leftover entry for either one would keep relaying
  // after removal.
  client_->SendTo(frame(channel, toPeer), listen_->addr());
  expectReceived(*listen_, frame(channel, toPeer), client_->addr(), "ChannelData after removal");
  peer_->SendTo(toClient, relay_->addr());
  expectReceived(*relay_, toClient, peer_->addr(), "peer datagram after removal");

  auto again = fastPath_->RemoveChannel(client_->addr(), listen_->addr(), channel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrUnknownChannel);
}

TEST_F(ChannelFastPathTest, ChannelTableKeepsOneEntryPerChannelAndPeer) {
  const Addr client = client_->addr(), listen = listen_->addr(), relay = relay_->addr(), peer = peer_->addr();
  const Addr v6 = Addr::UDP(*IP::Parse("2001:db8::1"), 3478);
  // The client and the peer address are each checked for IPv4, and the channel number must lie
  // above 0x3fff and below 0x8000. A refused call leaves no entry behind.
  EXPECT_EQ(fastPath_->AddChannel(v6, listen, relay, peer, channel), ErrNotIPv4);
  EXPECT_EQ(fastPath_->AddChannel(client, listen, relay, v6, channel), ErrNotIPv4);
  EXPECT_EQ(fastPath_->AddChannel(client, listen, relay, peer, 0x3fff), ErrInvalidChannel);
  EXPECT_EQ(fastPath_->AddChannel(client, listen, relay, peer, 0x8000), ErrInvalidChannel);
  EXPECT_EQ(fastPath_->ChannelCount(), 0u);

  // A refresh of the same binding keeps its counters.
  bind();
  client_->SendTo(frame(channel, pattern(3, 1)), listen_->addr());
  expectReceived(*peer_, pattern(3, 1), relay, "before the refresh");
  bind();
  EXPECT_EQ(fastPath_->ChannelCount(), 1u);
  EXPECT_EQ(counters().ToPeerPackets, 1u);

  // The same peer bound on another number replaces the old channel.
  ASSERT_EQ(fastPath_->AddChannel(client, listen, relay, peer, channel + 1), common::Error());
  EXPECT_EQ(fastPath_->ChannelCount(), 1u);
  EXPECT_EQ(fastPath_->Counters(client, listen, channel).error(), ErrUnknownChannel);
  // The peer's data must now be framed with 0x4001, so the reverse direction follows the new
  // number as well.
  peer_->SendTo(pattern(2, 2), relay);
  expectReceived(*client_, frame(channel + 1, pattern(2, 2)), listen, "after rebinding the peer");
}

TEST_F(ChannelFastPathTest, FullTableRefusesMore) {
  const Addr listen = listen_->addr(), relay = relay_->addr();
  // Fills the table to its MaxChannels of 64. One channel number serves for them all because the
  // client address is part of the key; peer ports differ because a peer bound again would replace
  // its old entry instead of adding one.
  for (uint16_t i = 0; i < 64; i++) {
    ASSERT_EQ(fastPath_->AddChannel(Addr::UDP(clientIP, 1000 + i), listen, relay, Addr::UDP(peerIP, 1000 + i),
                                    channel),
              common::Error());
  }
  EXPECT_EQ(fastPath_->AddChannel(client_->addr(), listen, relay, peer_->addr(), channel), ErrTableFull);
  // Removing one channel makes room for exactly the one refused above.
  ASSERT_TRUE(fastPath_->RemoveChannel(Addr::UDP(clientIP, 1000), listen, channel).has_value());
  EXPECT_EQ(fastPath_->AddChannel(client_->addr(), listen, relay, peer_->addr(), channel), common::Error());
}

TEST_F(ChannelFastPathTest, OpenAndCloseOwnTheAttachment) {
  // Held for the whole test, as the Open calls and ip commands below must see the server's
  // interfaces.
  InNetns in(topo_->server());
  const auto attached = fastPath_->Interfaces();
  ASSERT_EQ(attached.size(), 2u);
  for (const auto& a : attached) {
    EXPECT_TRUE(a.Native) << a.Name << ": veth has native XDP";
    EXPECT_TRUE(a.Forwarding) << a.Name;
  }

  // Loopback has no driver XDP: generic mode (the namespace's own lo).
  {
    auto generic = ChannelFastPath::Open(FastPathOptions{.Interfaces = {"lo"}});
    // This instance ends with the block.
    ASSERT_TRUE(generic.has_value()) << generic.error().Text();
    EXPECT_FALSE((*generic)->Interfaces().at(0).Native);
  }

  auto missing = ChannelFastPath::Open(FastPathOptions{.Interfaces = {"nosuchif0"}});
  ASSERT_FALSE(missing.has_value());
  // The error must name the interface, so that a wrong entry among several can be found.
  EXPECT_NE(missing.error().Text().find("nosuchif0"), std::string::npos) << missing.error().Text();
  EXPECT_EQ(ChannelFastPath::Open(FastPathOptions{}).error(), ErrNoInterfaces);

  // The interface has a program already: an error that says so, nothing left.
  auto second = ChannelFastPath::Open(FastPathOptions{.Interfaces = {topo_->serverIf()}});
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("attaching to " + topo_->serverIf()), std::string::npos)
      << second.error().Text();

  std::string link;
  ASSERT_EQ(run("ip link show dev " + topo_->serverIf(), &link), 0);
  // ip prints prog/xdp for an interface with a program. Seeing it here shows that the failed
  // second Open did not remove the first one's program.
  EXPECT_NE(link.find("prog/xdp"), std::string::npos) << link;
  bind();
  // Close detaches the program even with a channel still bound. TearDown destroys the object
  // later, so destruction after an explicit Close has to work too.
  fastPath_->Close();
  ASSERT_EQ(run("ip link show dev " + topo_->serverIf(), &link), 0);
  EXPECT_EQ(link.find("prog/xdp"), std::string::npos) << link;
  EXPECT_EQ(fastPath_->AddChannel(client_->addr(), listen_->addr(), relay_->addr(), peer_->addr(), channel),
            ErrClosed);
  // With the program gone, the frame of a channel that was bound goes to the listening socket like
  // any other datagram.
  client_->SendTo(frame(channel, pattern(3, 3)), listen_->addr());
  expectReceived(*listen_, frame(channel, pattern(3, 3)), client_->addr(), "after Close");
}

}  // namespace
}  // namespace turn::xdp
