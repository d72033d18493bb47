#include "common/runtime.h"
#include "turn/errors.h"
#include "turn/relay_address_generator_static.h"
#include "vnet/net.h"

#include <gtest/gtest.h>

#include <memory>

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
  };
  const Case cases[] = {
      {"nothing set", {}, "", nullptr, errRelayAddressMissing},
      {"no relay address", {}, "0.0.0.0", net, errRelayAddressMissing},
      {"no listening address", common::IP::V4(203, 0, 113, 1), "", net, errListenAddressMissing},
      // The library never opens host sockets on its own: no network, no relays.
      {"no network", common::IP::V4(203, 0, 113, 1), "0.0.0.0", nullptr, errRelayNetMissing},
      {"complete", common::IP::V4(203, 0, 113, 1), "0.0.0.0", net, {}},
  };
  for (const auto& c : cases) {
    RelayAddressGeneratorStatic g;
    g.RelayAddress = c.relayAddress;
    g.Address = c.address;
    g.Net = c.net;
    EXPECT_EQ(g.Validate(), c.want) << c.name;
    EXPECT_EQ(g.Net, c.net) << c.name;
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

}  // namespace
}  // namespace turn
