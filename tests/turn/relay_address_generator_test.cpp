#include "common/runtime.h"
#include "turn/errors.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/manager.h"
#include "turn/relay_address_generator_port_range.h"
#include "turn/relay_address_generator_static.h"
#include "support/capturing_logger.h"
#include "support/fake_packet_conn.h"
#include "support/loopback_udp.h"
#include "vnet/net.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace turn {
namespace {

TEST(RelayAddressGeneratorStaticTest, ValidateChecksTheFieldsInOrder) {
  const auto net = vnet::NewNet();
  struct Case {
    const char* name;
    common::IP relayAddress;
    std::string address;
    std::shared_ptr<common::PacketNetwork> net;
    common::Error want;
    common::IP relayAddress6{};
    std::string address6 = "[::]";
    allocation::RelayFamilies families{};
  };
  const common::IP v6 = *common::IP::Parse("2001:db8::1");
  const Case cases[] = {
      {"nothing set", {}, "", nullptr, errRelayAddressMissing},
      {"no relay address", {}, "0.0.0.0", net, errRelayAddressMissing},
      {"no listening address", common::IP::V4(203, 0, 113, 1), "", net, errListenAddressMissing},
      // The library never opens host sockets on its own: no network, no relays.
      {"no network", common::IP::V4(203, 0, 113, 1), "0.0.0.0", nullptr, errRelayNetMissing},
      {"complete", common::IP::V4(203, 0, 113, 1), "0.0.0.0", net, {}},
      // IPv6 relays beside IPv4 ones, or alone.
      {"dual-stack", common::IP::V4(203, 0, 113, 1), "0.0.0.0", net, {}, v6, "[::]", {.ipv4 = true, .ipv6 = true}},
      {"IPv6 alone", {}, "", net, {}, v6, "[::]", {.ipv4 = false, .ipv6 = true}},
      {"IPv6 without its listening address", {}, "", net, errListenAddressMissing, v6, ""},
      {"IPv4 as the IPv6 relay address", {}, "", net, errRelayAddress6NotIPv6, common::IP::V4(203, 0, 113, 1)},
      {"IPv4-mapped as the IPv6 relay address", {}, "", net, errRelayAddress6NotIPv6,
       *common::IP::Parse("::ffff:203.0.113.1")},
  };
  for (const auto& c : cases) {
    RelayAddressGeneratorStatic g;
    g.RelayAddress = c.relayAddress;
    g.Address = c.address;
    g.RelayAddress6 = c.relayAddress6;
    g.Address6 = c.address6;
    g.Net = c.net;
    EXPECT_EQ(g.Validate(), c.want) << c.name;
    EXPECT_EQ(g.Net, c.net) << c.name;
    if (!c.want) {
      EXPECT_EQ(g.Families().ipv4, c.families.ipv4) << c.name;
      EXPECT_EQ(g.Families().ipv6, c.families.ipv6) << c.name;
    }
  }

  RelayAddressGeneratorStatic unvalidated;
  auto relay = unvalidated.AllocatePacketConn("udp4", 0);
  ASSERT_FALSE(relay.has_value());
  EXPECT_EQ(relay.error(), errRelayNetMissing);
}

class StaticGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gen.RelayAddress = common::IP::V4(203, 0, 113, 1);
    gen.Address = "127.0.0.1";
    gen.Net = vnet::NewNet();
    ASSERT_FALSE(gen.Validate());
  }

  RelayAddressGeneratorStatic gen;
};

TEST_F(StaticGeneratorTest, RelayAddressIsThePublicIPWithTheSocketsPort) {
  auto relay = gen.AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  EXPECT_EQ(relay->relayAddr.net, common::Network::kUDP);
  EXPECT_EQ(relay->relayAddr.ip, gen.RelayAddress);
  EXPECT_NE(relay->relayAddr.port, 0);
  // The socket reports the public address too.
  EXPECT_EQ(relay->conn->LocalAddr(), relay->relayAddr);

  // It is bound where it was asked to be: a datagram to 127.0.0.1 at that
  // port arrives.
  auto sender = gen.Net->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sender.has_value());
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*sender)->WriteTo(hello, common::Addr::UDP(common::IP::V4(127, 0, 0, 1), relay->relayAddr.port)).err);
  uint8_t buf[16];
  auto got = common::RunSync(relay->conn->ReadFrom(buf));
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.n, 2u);
  (void)(*sender)->Close();
  EXPECT_FALSE(relay->conn->Close());
}

// An IPv6 relay ("udp6") only with an IPv6 public address: bound on
// Address6, reporting RelayAddress6.
TEST_F(StaticGeneratorTest, Ipv6RelayWithItsOwnAddresses) {
  if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  EXPECT_FALSE(gen.AllocatePacketConn("udp6", 0).has_value()) << "no IPv6 public address";
  gen.RelayAddress6 = *common::IP::Parse("2001:db8::1");
  gen.Address6 = "[::1]";
  ASSERT_FALSE(gen.Validate());
  auto relay = gen.AllocatePacketConn("udp6", 0);
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  EXPECT_EQ(relay->relayAddr.ip, gen.RelayAddress6);
  EXPECT_EQ(relay->conn->LocalAddr(), relay->relayAddr);
  auto sender = gen.Net->ListenPacket("udp6", "[::1]:0");
  ASSERT_TRUE(sender.has_value());
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*sender)->WriteTo(hello, common::Addr::UDP(*common::IP::Parse("::1"), relay->relayAddr.port)).err);
  uint8_t buf[16];
  auto got = common::RunSync(relay->conn->ReadFrom(buf));
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.n, 2u);
  (void)(*sender)->Close();
  EXPECT_FALSE(relay->conn->Close());
  // IPv4 relays go on as before.
  auto v4 = gen.AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->relayAddr.ip, gen.RelayAddress);
  EXPECT_FALSE(v4->conn->Close());
}

TEST_F(StaticGeneratorTest, SameFixedPortTwiceFails) {
  auto first = gen.AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(first.has_value());
  auto second = gen.AllocatePacketConn("udp4", first->relayAddr.port);
  ASSERT_FALSE(second.has_value());
  // The facade's own address-in-use error comes back.
  auto direct = gen.Net->ListenPacket("udp4", fmt::format("127.0.0.1:{}", first->relayAddr.port));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(second.error().Text(), direct.error().Text());
  (void)first->conn->Close();
}

TEST_F(StaticGeneratorTest, BadListeningAddressFailsOnlyWhenASocketIsOpened) {
  gen.Address = "not-an-ip";
  EXPECT_FALSE(gen.Validate());
  EXPECT_FALSE(gen.AllocatePacketConn("udp4", 0).has_value());
}

TEST_F(StaticGeneratorTest, StreamRelaysAreNotSupported) {
  auto conn = gen.AllocateConn("tcp", 0);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "TODO");
}

TEST(RelayAddressGeneratorPortRangeTest, ValidateAddsTheRangeToTheStaticChecks) {
  const auto net = vnet::NewNet();
  struct Case {
    const char* name;
    common::IP relayAddress;
    uint16_t min, max;
    common::Error want;
  };
  const Case cases[] = {
      {"static checks first", {}, 0, 0, errRelayAddressMissing},
      {"no range", common::IP::V4(203, 0, 113, 1), 0, 0, errRelayPortRangeInvalid},
      {"port 0 in range", common::IP::V4(203, 0, 113, 1), 0, 10, errRelayPortRangeInvalid},
      {"min above max", common::IP::V4(203, 0, 113, 1), 50001, 50000, errRelayPortRangeInvalid},
      {"one port", common::IP::V4(203, 0, 113, 1), 50000, 50000, {}},
      {"whole space", common::IP::V4(203, 0, 113, 1), 1, 65535, {}},
  };
  for (const auto& c : cases) {
    RelayAddressGeneratorPortRange g;
    g.RelayAddress = c.relayAddress;
    g.Address = "0.0.0.0";
    g.Net = net;
    g.MinPort = c.min;
    g.MaxPort = c.max;
    EXPECT_EQ(g.Validate(), c.want) << c.name;
  }
}

class PortRangeGeneratorTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kSize = 4;

  void SetUp() override {
    gen.RelayAddress = common::IP::V4(203, 0, 113, 1);
    gen.Address = "127.0.0.1";
    gen.Net = vnet::NewNet();
    // A run of kSize ports that are free right now, high enough to stay
    // clear of the ports the system hands out on its own.
    std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 50 && gen.MinPort == 0; ++attempt) {
      const auto base = static_cast<uint16_t>(20000 + rng() % 12000);
      std::vector<std::shared_ptr<common::PacketConn>> held;
      for (uint16_t p = base; p < base + kSize; ++p) {
        auto c = gen.Net->ListenPacket("udp4", fmt::format("127.0.0.1:{}", p));
        if (!c) break;
        held.push_back(*c);
      }
      for (auto& c : held) (void)c->Close();
      if (held.size() == kSize) gen.MinPort = base;
    }
    ASSERT_NE(gen.MinPort, 0) << "no free run of ports";
    gen.MaxPort = static_cast<uint16_t>(gen.MinPort + kSize - 1);
    ASSERT_FALSE(gen.Validate());
  }

  RelayAddressGeneratorPortRange gen;
};

// Every socket lands in the range; a port taken by someone else is skipped;
// once all are taken the generator reports the exhausted range (which the
// Allocate handler answers with 508), and a port freed is found again.
TEST_F(PortRangeGeneratorTest, FillsTheRangeThenReportsItExhausted) {
  auto outsider = gen.Net->ListenPacket("udp4", fmt::format("127.0.0.1:{}", gen.MinPort + 1));
  ASSERT_TRUE(outsider.has_value());
  std::vector<allocation::RelayPacketConn> relays;
  std::set<uint16_t> ports;
  for (int i = 0; i < kSize - 1; ++i) {
    auto relay = gen.AllocatePacketConn("udp4", 0);
    ASSERT_TRUE(relay.has_value()) << relay.error().Text();
    EXPECT_GE(relay->relayAddr.port, gen.MinPort);
    EXPECT_LE(relay->relayAddr.port, gen.MaxPort);
    EXPECT_NE(relay->relayAddr.port, gen.MinPort + 1);
    EXPECT_EQ(relay->relayAddr.ip, gen.RelayAddress);
    ports.insert(relay->relayAddr.port);
    relays.push_back(std::move(*relay));
  }
  EXPECT_EQ(ports.size(), size_t{kSize} - 1);

  auto full = gen.AllocatePacketConn("udp4", 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(errRelayPortRangeExhausted)) << full.error().Text();
  EXPECT_NE(full.error().Text().find(fmt::format("{}-{}", gen.MinPort, gen.MaxPort)), std::string::npos);

  const uint16_t freed = relays.front().relayAddr.port;
  ASSERT_FALSE(relays.front().conn->Close());
  auto again = gen.AllocatePacketConn("udp4", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->relayAddr.port, freed);
  (void)again->conn->Close();
  for (size_t i = 1; i < relays.size(); ++i) (void)relays[i].conn->Close();
  (void)(*outsider)->Close();
}

// EVEN-PORT on a real range: the socket found is even, in the range, and
// kept open (a datagram reaches it).
TEST_F(PortRangeGeneratorTest, EvenPortSocketIsInTheRangeAndKept) {
  auto relay = gen.AllocateEvenPacketConn("udp4", allocation::kMaxEvenPortBinds);
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  EXPECT_EQ(relay->relayAddr.port % 2, 0);
  EXPECT_GE(relay->relayAddr.port, gen.MinPort);
  EXPECT_LE(relay->relayAddr.port, gen.MaxPort);
  auto sender = gen.Net->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sender.has_value());
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*sender)->WriteTo(hello, common::Addr::UDP(common::IP::V4(127, 0, 0, 1), relay->relayAddr.port)).err);
  uint8_t buf[16];
  EXPECT_FALSE(common::RunSync(relay->conn->ReadFrom(buf)).err);
  (void)relay->conn->Close();
  (void)(*sender)->Close();
  EXPECT_FALSE(gen.AllocatePacketConn("udp4", static_cast<uint16_t>(gen.MaxPort + 1)).has_value());
}

// A network where only the ports in `free` bind (each once); it counts the
// binds and records the ports tried.
class PortTableNet final : public common::PacketNetwork {
 public:
  explicit PortTableNet(std::set<uint16_t> free) : free_(std::move(free)) {}

  common::Result<std::shared_ptr<common::PacketConn>> ListenPacket(std::string_view,
                                                                  std::string_view address) override {
    const auto port = static_cast<uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
    tried.push_back(port);
    if (free_.erase(port) == 0) return common::Fail(common::Error::Newf("bind {}: address already in use", address));
    return std::make_shared<testsupport::FakePacketConn>(common::Addr::UDP(common::IP::V4Unspecified(), port));
  }

  std::vector<uint16_t> tried;

 private:
  std::set<uint16_t> free_;
};

// The even-port search walks only the even ports of the range, each at most
// once, and binds at most maxBinds sockets: a full range costs that many
// binds and no more, and a lone free even port is found whenever the range
// holds no more even ports than the bound. Regression: the search used to
// probe up to 128 times through AllocatePacketConn, each probe trying up to
// 1024 ports (about 6,700 binds per refused Allocate on a nearly full range).
TEST(PortRangeEvenPortTest, WalksEvenPortsWithinTheBound) {
  struct Case {
    const char* name;
    uint16_t min, max;
    std::set<uint16_t> free;
    std::optional<uint16_t> want;  // none: errNoEvenPort
    size_t binds;                  // exactly; 0 when `want` is found (at most that many ports)
  };
  const Case cases[] = {
      {"full range", 40000, 49999, {}, std::nullopt, allocation::kMaxEvenPortBinds},
      {"only odd ports free", 40000, 49999, {40001, 40003, 45001}, std::nullopt, allocation::kMaxEvenPortBinds},
      {"one free even port among 64", 40000, 40127, {40090, 40091}, 40090, 0},
      {"one free even port, odd ends", 40001, 40127, {40126}, 40126, 0},
      {"one even port in the range", 40001, 40003, {40001, 40002, 40003}, 40002, 0},
      {"no even port in the range", 40001, 40001, {40001}, std::nullopt, 0},
      {"up to the last port", 65530, 65535, {65534}, 65534, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<PortTableNet>(c.free);
    RelayAddressGeneratorPortRange g;
    g.RelayAddress = common::IP::V4(203, 0, 113, 1);
    g.Address = "0.0.0.0";
    g.Net = net;
    g.MinPort = c.min;
    g.MaxPort = c.max;
    ASSERT_FALSE(g.Validate());
    auto relay = g.AllocateEvenPacketConn("udp4", allocation::kMaxEvenPortBinds);
    for (uint16_t port : net->tried) {
      EXPECT_EQ(port % 2, 0) << port;
      EXPECT_GE(port, c.min);
      EXPECT_LE(port, c.max);
    }
    EXPECT_EQ(std::set<uint16_t>(net->tried.begin(), net->tried.end()).size(), net->tried.size())
        << "a port tried twice";
    if (c.want) {
      ASSERT_TRUE(relay.has_value()) << relay.error().Text();
      EXPECT_EQ(relay->relayAddr, common::Addr::UDP(g.RelayAddress, *c.want));
      EXPECT_EQ(relay->conn->LocalAddr().port, *c.want);
      EXPECT_LE(net->tried.size(), size_t{allocation::kMaxEvenPortBinds});
    } else {
      ASSERT_FALSE(relay.has_value());
      EXPECT_TRUE(relay.error().Is(allocation::errNoEvenPort)) << relay.error().Text();
      EXPECT_EQ(net->tried.size(), c.binds);
    }
  }
}

// Through the manager, a full range refuses the allocation after the bound
// (the Allocate handler answers 508) and leaves nothing open.
TEST(PortRangeEvenPortTest, ManagerRefusesAFullRangeAfterTheBound) {
  auto net = std::make_shared<PortTableNet>(std::set<uint16_t>{});
  auto g = std::make_shared<RelayAddressGeneratorPortRange>();
  g->RelayAddress = common::IP::V4(203, 0, 113, 1);
  g->Address = "0.0.0.0";
  g->Net = net;
  g->MinPort = 10000;
  g->MaxPort = 60000;
  ASSERT_FALSE(g->Validate());
  auto m = allocation::NewManager(allocation::ManagerConfig{
      .LeveledLogger = std::make_shared<testsupport::CapturingLogger>(),
      .RelayAddressGenerator = g,
  });
  ASSERT_TRUE(m.has_value());
  const allocation::FiveTuple tuple{allocation::kProtocolUnspecified,
                                    common::Addr::UDP(common::IP::V4(192, 0, 2, 10), 5000),
                                    common::Addr::UDP(common::IP::V4Unspecified(), 3478)};
  auto client = std::make_shared<testsupport::FakePacketConn>(tuple.DstAddr);
  auto a = (*m)->CreateAllocation(tuple, client, allocation::RelayPort::kEven, std::chrono::minutes(1));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(allocation::errNoEvenPort)) << a.error().Text();
  EXPECT_EQ(net->tried.size(), size_t{allocation::kMaxEvenPortBinds});
  EXPECT_EQ((*m)->GetAllocation(tuple), nullptr);
  (void)(*m)->Close();
}

}  // namespace
}  // namespace turn
