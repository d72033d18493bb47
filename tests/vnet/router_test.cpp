/*
 * Tests the virtual network's router from its configuration through attachment to delivery. The
 * queue tests push hand-made chunks straight into a router, while the forwarding test sends
 * through sockets of two attached nets. Routers made by the fixture share one recording logger by
 * default, which lets a test check the exact lines a drop leaves behind. Where traffic is
 * forwarded, nets and filters are added first and the router is started afterwards.
 */
#include "vnet/chunk.h"
#include "vnet/net.h"
#include "vnet/router.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

#include <regex>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using testing::Bytes;
using testing::ReadWithin;
using testing::UDP;

// Builds a UDP chunk with a fixed payload for tests that call push directly; no socket is
// involved, so the tag is set here.
std::shared_ptr<Chunk> ChunkOf(std::string_view src, std::string_view dst) {
  auto c = std::make_shared<chunkUDP>(UDP(src), UDP(dst), Bytes("data"));
  c->setTag(nextTag());
  return c;
}

struct RouterTest : ::testing::Test {
  std::shared_ptr<testing::RecordingFactory> factory = std::make_shared<testing::RecordingFactory>();

  // Meant for configurations that must be valid, since the result is dereferenced; tests of
  // configuration errors call NewRouter themselves.
  std::shared_ptr<Router> Make(RouterConfig config) {
    if (!config.LoggerFactory) config.LoggerFactory = factory;
    auto r = NewRouter(config);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *r;
  }
};

TEST_F(RouterTest, NamesComeFromTheCounter) {
  auto a = Make({.CIDR = "10.0.0.0/24"});
  auto b = Make({.CIDR = "10.0.0.0/24"});
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a->Name(), ma, std::regex("router(\\d+)")));
  ASSERT_TRUE(std::regex_match(b->Name(), mb, std::regex("router(\\d+)")));
  // Only the step between the two is checked, because the starting number depends on routers made
  // earlier: if a is router4, b must be router5.
  EXPECT_EQ(std::stoi(mb[1]), std::stoi(ma[1]) + 1);
  EXPECT_EQ(Make({.Name = "wan", .CIDR = "10.0.0.0/24"})->Name(), "wan");
}

TEST_F(RouterTest, ConfigurationErrors) {
  // The first string lacks a prefix length. The second configuration has a valid subnet, so its
  // error must come from the static address.
  EXPECT_EQ(NewRouter({.CIDR = "10.0.0.0"}).error().Text(), "invalid CIDR address: 10.0.0.0");
  EXPECT_EQ(NewRouter({.CIDR = "10.0.0.0/24", .StaticIPs = {"1.2.3.x"}}).error().Text(), "invalid static IP: 1.2.3.x");
}

TEST_F(RouterTest, StoppedRouterDropsWithOnlyTheDebugLine) {
  auto r = Make({.Name = "r", .CIDR = "10.0.0.0/24"});
  // The router has not been started, so the chunk is discarded without being queued and no warning
  // joins the debug line.
  r->push(ChunkOf("10.0.0.1:1", "10.0.0.2:2"));
  EXPECT_EQ(r->queuedChunks(), 0u);
  auto lines = factory->log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Debug [r] route udp chunk ")) << lines[0];
  // Stopping a router that never ran is an error, as is starting it twice. An empty error converts
  // to false, so ASSERT_FALSE around Start or Stop means the call succeeded.
  EXPECT_EQ(r->Stop(), errRouterAlreadyStopped);
  ASSERT_FALSE(r->Start());
  EXPECT_EQ(r->Start(), errRouterAlreadyStarted);
  ASSERT_FALSE(r->Stop());
}

TEST_F(RouterTest, QueueLimit) {
  // A long delay keeps the chunks queued.
  auto r = Make({.Name = "r", .CIDR = "10.0.0.0/24", .QueueSize = 2, .MinDelay = 1h});
  ASSERT_FALSE(r->Start());
  // The first two chunks fill the queue; the third finds it full, is dropped and causes the
  // warning.
  for (int i = 0; i < 3; ++i) r->push(ChunkOf("10.0.0.1:1", "10.0.0.2:2"));
  EXPECT_EQ(r->queuedChunks(), 2u);
  EXPECT_TRUE(factory->log->HasLine("Warn [r] queue was full. dropped a chunk"));
  r->Stop();

  // A QueueSize of 0 means no limit, so all 2000 chunks stay queued.
  auto unlimited = Make({.Name = "u", .CIDR = "10.0.0.0/24", .QueueSize = 0, .MinDelay = 1h});
  ASSERT_FALSE(unlimited->Start());
  for (int i = 0; i < 2000; ++i) unlimited->push(ChunkOf("10.0.0.1:1", "10.0.0.2:2"));
  EXPECT_EQ(unlimited->queuedChunks(), 2000u);
  unlimited->Stop();
}

TEST_F(RouterTest, AttachingNeedsAnAddressOnEth0) {
  auto parent = Make({.CIDR = "1.2.3.0/24"});
  auto child = Make({.CIDR = "10.0.0.0/24"});
  // The child was never added to the parent, so its eth0 holds no address. The refused call must
  // also leave no translator behind.
  EXPECT_EQ(child->setRouter(parent).Text(), "no IP address is assigned for eth0");
  EXPECT_EQ(child->getNAT(), nullptr);
  EXPECT_EQ(child->getInterface("eth9").error().Text(), "interface eth9 not found");
}

TEST_F(RouterTest, DefaultTranslatorType) {
  auto parent = Make({.CIDR = "1.2.3.0/24"});
  auto child = Make({.CIDR = "10.0.0.0/24"});
  // AddRouter both assigns the child's outside address and sets up its translator; with no NATType
  // in the configuration, the defaults checked below apply.
  ASSERT_FALSE(parent->AddRouter(child));
  auto nat = child->getNAT();
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(nat->natType().Mode, NATModeNAPT);
  EXPECT_EQ(nat->natType().MappingBehavior, EndpointIndependent);
  EXPECT_EQ(nat->natType().FilteringBehavior, AddressAndPortDependent);
  EXPECT_FALSE(nat->natType().Hairpining);
  EXPECT_FALSE(nat->natType().PortPreservation);
  EXPECT_EQ(nat->natType().MappingLifeTime, 30s);
  // The child's outside address came from the parent's subnet.
  auto eth0 = *child->getInterface("eth0");
  // The child asked for no static address and is the first to be attached, so it gets host 1 of
  // the parent's /24.
  EXPECT_EQ(std::get<net::IPNet>(eth0->Addrs()->at(0)).String(), "1.2.3.1/24");
}

TEST_F(RouterTest, StaticAddressesMustLieInTheSubnet) {
  auto wan = Make({.CIDR = "1.2.3.0/24"});
  EXPECT_EQ(wan->AddNet(NewNet(NetConfig{.StaticIP = "5.5.5.5"})).Text(), "static IP is beyond subnet: 5.5.5.5");
  ASSERT_FALSE(wan->AddNet(NewNet(NetConfig{.StaticIP = "1.2.3.7"})));
  EXPECT_EQ(wan->AddNet(NewNet(NetConfig{.StaticIP = "1.2.3.7"})).Text(), "IP address 1.2.3.7 is already in use");
  // A Net made without a configuration uses the host's network and cannot be attached to a router.
  EXPECT_EQ(wan->AddNet(NewNet()).Text(), "vnet is not enabled");
}

TEST_F(RouterTest, ResolverFallsBackOnTheParent) {
  auto parent = Make({.CIDR = "1.2.3.0/24"});
  auto child = Make({.CIDR = "10.0.0.0/24"});
  ASSERT_FALSE(parent->AddHost("up.example", "1.2.3.50"));
  ASSERT_FALSE(child->AddHost("down.example", "10.0.0.50"));
  ASSERT_FALSE(parent->AddRouter(child));
  // Lookups climb from child to parent and never descend: the child finds both names, the parent
  // only its own.
  EXPECT_EQ(*child->getResolver()->lookUp("up.example"), IP::V4(1, 2, 3, 50));
  EXPECT_EQ(*child->getResolver()->lookUp("down.example"), IP::V4(10, 0, 0, 50));
  EXPECT_FALSE(parent->getResolver()->lookUp("down.example").has_value());
  EXPECT_EQ(child->getResolver()->lookUp("none.example").error().Text(),
            "lookup none.example on vnet resolver: host not found");
  EXPECT_EQ(parent->AddHost("", "1.2.3.4").Text(), "host name must not be empty");
}

TEST_F(RouterTest, ForwardsAfterTheDelayAndHonoursFilters) {
  auto wan = Make({.CIDR = "1.2.3.0/24", .MinDelay = 40ms, .MaxJitter = 10ms});
  auto a = NewNet(NetConfig{.StaticIP = "1.2.3.10"});
  auto b = NewNet(NetConfig{.StaticIP = "1.2.3.11"});
  ASSERT_FALSE(wan->AddNet(a));
  ASSERT_FALSE(wan->AddNet(b));
  // A filter returns true to let a chunk pass and false to drop it.
  wan->AddChunkFilter([](const Chunk& c) {
    auto data = c.UserData();
    return std::string(data.begin(), data.end()) != "blocked";
  });
  ASSERT_FALSE(wan->Start());

  auto ca = *a->ListenPacket("udp4", "0.0.0.0:0");
  auto cb = *b->ListenPacket("udp4", "1.2.3.11:4000");
  auto sent = common::Clock::now();
  // Both datagrams go to the same socket, and the read below expects the second, so the first must
  // have been filtered out.
  ASSERT_FALSE(ca->WriteTo(Bytes("blocked"), UDP("1.2.3.11:4000")).err);
  ASSERT_FALSE(ca->WriteTo(Bytes("hello"), UDP("1.2.3.11:4000")).err);
  std::vector<uint8_t> buf(100);
  auto r = ReadWithin(cb, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Only the lower bound is checked: jitter and scheduling can add to the 40ms but not shorten it.
  EXPECT_GE(common::Clock::now() - sent, 40ms);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hello");
  // The sender is bound to the wildcard address, yet the receiver must see the static address of
  // its net.
  EXPECT_EQ(r.addr, UDP(fmt::format("1.2.3.10:{}", ca->LocalAddr().port)));
  ASSERT_FALSE(wan->Stop());
}

}  // namespace
}  // namespace vnet
