// The rate of an allocation's relayed data through the handlers (client to
// peer) and the relay loop (peer to client): a flood both ways over a
// simulated interval delivers the rate plus one second's burst each way,
// each direction on a budget of its own, and the rest is counted as
// rate_limited; without a rate everything goes through.
#include "support/metrics_scrape.h"
#include "turn/server/fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace turn::server::testing {
namespace {

using testsupport::Scrape;

constexpr uint16_t kChannel = 0x4000;
constexpr size_t kSize = 500;
constexpr auto kStep = 100ms;

const std::string kRateLimited = R"(turn_dropped_datagrams_total{reason="rate_limited"})";
std::string Relayed(std::string_view what, std::string_view direction) {
  return fmt::format(R"(turn_relayed_{}_total{{direction="{}",family="ipv4",transport="udp"}})", what, direction);
}

class RateLimitTest : public HandlerTest {
 protected:
  // An allocation under `rate` bytes per second (0: none) with a channel
  // bound to the peer.
  void Start(uint64_t rate) {
    counts = std::make_shared<metrics::Metrics>();
    maxBytesPerSecond = rate;
    UseManager(nullptr);
    Allocate();
    ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(kChannel),
                               proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
    ASSERT_EQ(TakeAnswer().Type, stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse));
    relay = ClientAllocation()->RelayAddr();

    proto::ChannelData c;
    c.Number = kChannel;
    c.Data = payload;
    c.Encode();
    frame = c.Raw;
  }

  double Value(const std::string& series) const { return Scrape(*counts).Value(series); }

  // `steps` rounds, kStep of the clock apart, each of `perStep` datagrams
  // of kSize bytes from the client and as many from the peer. A round ends
  // when the relay loop has relayed or dropped every datagram of the peer.
  void Flood(int steps, int perStep) {
    for (int s = 0; s < steps; ++s) {
      // The client's frames are handled at once; what they drop is theirs.
      const double before = Value(kRateLimited);
      for (int i = 0; i < perStep; ++i) (void)Handle(frame);
      clientDrops += Value(kRateLimited) - before;
      sent += perStep;

      for (int i = 0; i < perStep; ++i) ASSERT_TRUE(peer.SendTo(relay, payload));
      ASSERT_TRUE(Eventually([&] {
        return static_cast<double>(conn->WriteCount()) + Value(kRateLimited) - clientDrops == sent;
      })) << "round " << s << ": the relay loop did not handle the peer's datagrams";
      clock->Advance(kStep);
    }
  }

  LoopbackUdpSocket peer;
  common::Addr relay;
  const std::vector<uint8_t> payload = std::vector<uint8_t>(kSize, 0x5A);
  std::vector<uint8_t> frame;
  double sent = 0;  // each way
  double clientDrops = 0;
};

TEST_F(RateLimitTest, FloodBothWaysGetsTheRateEachWay) {
  constexpr uint64_t kRate = 10'000;
  Start(kRate);
  // 41 rounds: 4 s of the clock at four times the rate, each way.
  Flood(41, 8);

  // Each way gets its own full rate at the same time: a budget shared by
  // both would give each about half of this.
  const double allowed = kRate * (4 + 1);  // one second's burst on top
  for (std::string_view direction : {"client_to_peer", "peer_to_client"}) {
    SCOPED_TRACE(direction);
    const double bytes = Value(Relayed("bytes", direction));
    EXPECT_LE(bytes, allowed);
    EXPECT_GE(bytes, allowed * 0.9);
  }
  // What was not relayed was dropped as rate_limited, each datagram once.
  const double relayed =
      Value(Relayed("datagrams", "client_to_peer")) + Value(Relayed("datagrams", "peer_to_client"));
  EXPECT_EQ(Value(kRateLimited), 2 * sent - relayed);
  EXPECT_EQ(static_cast<double>(conn->WriteCount()), Value(Relayed("datagrams", "peer_to_client")));
  // The allocation's own account agrees.
  auto a = ClientAllocation();
  EXPECT_EQ(static_cast<double>(a->ToPeer().bytes), Value(Relayed("bytes", "client_to_peer")));
}

TEST_F(RateLimitTest, NoRateRelaysEverything) {
  Start(0);
  Flood(5, 40);  // 40 kB per 100 ms each way
  EXPECT_EQ(Value(Relayed("datagrams", "client_to_peer")), sent);
  EXPECT_EQ(Value(Relayed("datagrams", "peer_to_client")), sent);
  EXPECT_EQ(Value(kRateLimited), 0);
}

}  // namespace
}  // namespace turn::server::testing
