// The per-packet paths (ChannelData in and out to the peer, Send indication
// in and out to the peer) allocate nothing once the read loop's buffers have
// grown, with metrics and a rate off and on; nor does the challenge that answers a
// flood of unauthenticated requests.
#include "common/ip_prefix.h"
#include "common/runtime.h"
#include "support/alloc_counter.h"
#include "turn/allocation/peer_policy.h"
#include "turn/server/fixture.h"

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

// Counts allocations of request handling; nothing else runs meanwhile.
class CountingTest : public HandlerTest {
 protected:
  // Allocations made while handling `bytes` `rounds` times, after a warm-up.
  size_t AllocationsPerRounds(const std::vector<uint8_t>& bytes, int rounds) {
    Request r = NewRequest(bytes);
    r.Log = quiet;
    // Handled on the manager's io thread, as the server does (from here each
    // call would be posted there). Handling is synchronous: only that thread
    // counts, so that the io thread of a relay loop starting meanwhile does not.
    return asio::post(common::IoContext(0), asio::use_future([&] {
             for (int i = 0; i < 3; ++i) EXPECT_FALSE(HandleRequest(r));
             testsupport::StartCountingAllocationsOnThisThread();
             for (int i = 0; i < rounds; ++i) (void)HandleRequest(r);
             testsupport::StopCountingAllocations();
             return testsupport::CountedAllocations();
           })).get();
  }

  void SetUp() override { SKIP_WITHOUT_ALLOCATION_COUNTING(); }

  // Production levels: debug lines are off.
  struct QuietLogger : logging::LeveledLogger {
    bool Enabled(logging::LogLevel level) const override { return level <= logging::LogLevel::kError; }
    void Log(logging::LogLevel, std::string_view, const std::source_location&) override {}
  };
  std::shared_ptr<logging::LeveledLogger> quiet = std::make_shared<QuietLogger>();
};

// With an allocation and a channel to a peer.
class HotPathTest : public CountingTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ALLOCATION_COUNTING();
    if (GetParam()) {
      counts = std::make_shared<metrics::Metrics>();
      // And a rate that the rounds exceed (100 x 100 bytes at one instant),
      // so that the budget's check and its drops are on the path too.
      maxBytesPerSecond = 5000;
    }
    // With the program's kind of policy, so that its per-packet check is
    // on the path (loopback opened for the test's peer).
    auto policy = std::make_shared<allocation::PeerPolicy>(allocation::PeerPolicy::WithDefaultDenyList());
    const auto loopback = *common::IPPrefix::Parse("127.0.0.0/8");
    policy->Allow(std::span(&loopback, 1));
    policy->DenyListeningAddress(conn->LocalAddr());
    UseManager(policy);
    Allocate();
    ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                               proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
    conn->ClearWrites();
  }

  LoopbackUdpSocket peer;
};

TEST_P(HotPathTest, ChannelDataAllocatesNothing) {
  proto::ChannelData c;
  const std::vector<uint8_t> data(100, 0xAB);
  c.Number = 0x4000;
  c.Data = data;
  c.Encode();
  EXPECT_EQ(AllocationsPerRounds(c.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

TEST_P(HotPathTest, SendIndicationAllocatesNothing) {
  const std::vector<uint8_t> data(100, 0xCD);
  stun::Message m;
  ASSERT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                       proto::PeerAddress(peer.Addr().ip, peer.Addr().port), proto::Data(data)));
  EXPECT_EQ(AllocationsPerRounds(m.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

// A socket that takes every write and keeps nothing.
class DiscardConn : public FakePacketConn {
 public:
  DiscardConn() : FakePacketConn(common::Addr::UDP(common::IP::V4(0, 0, 0, 0), 3478)) {}
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr&) override {
    ++written;
    return {data.size(), {}};
  }
  int written = 0;
};

TEST_F(CountingTest, ChallengeAllocatesNothing) {
  auto discard = std::make_shared<DiscardConn>();
  conn = discard;
  const auto req = Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP));
  EXPECT_EQ(AllocationsPerRounds(req.Raw, 100), 0u);
  EXPECT_EQ(discard->written, 103);
}

TEST_F(CountingTest, NonceCheckAllocatesNothing) {
  const NonceHolder holder = HolderOf();
  const NonceText issued = nonces.Issue(holder);
  testsupport::StartCountingAllocationsOnThisThread();
  int fresh = 0;
  for (int i = 0; i < 100; ++i) {
    fresh += nonces.Check(nonces.Issue(holder).view(), holder) == NonceIssuer::Verdict::kFresh;
  }
  fresh += nonces.Check(issued.view(), holder) == NonceIssuer::Verdict::kFresh;
  testsupport::StopCountingAllocations();
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);
  EXPECT_EQ(fresh, 101);
}

INSTANTIATE_TEST_SUITE_P(Metrics, HotPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

}  // namespace
}  // namespace turn::server::testing
