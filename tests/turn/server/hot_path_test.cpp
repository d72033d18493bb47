// The per-packet paths (ChannelData in and out to the peer, Send indication
// in and out to the peer) allocate nothing once the read loop's buffers have
// grown.
#include "support/alloc_counter.h"
#include "turn/server/fixture.h"

#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

class HotPathTest : public HandlerTest {
 protected:
  // Allocations made while handling `bytes` `rounds` times, after a warm-up.
  size_t AllocationsPerRounds(const std::vector<uint8_t>& bytes, int rounds) {
    Request r = NewRequest(bytes);
    r.Log = quiet;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(HandleRequest(r));
    testsupport::StartCountingAllocations();
    for (int i = 0; i < rounds; ++i) (void)HandleRequest(r);
    testsupport::StopCountingAllocations();
    return testsupport::CountedAllocations();
  }

  void SetUp() override {
    SKIP_WITHOUT_ALLOCATION_COUNTING();
    Allocate();
    ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                               proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
    conn->ClearWrites();
  }

  // Production levels: debug lines are off.
  struct QuietLogger : logging::LeveledLogger {
    bool Enabled(logging::LogLevel level) const override { return level <= logging::LogLevel::kError; }
    void Log(logging::LogLevel, std::string_view, const std::source_location&) override {}
  };
  std::shared_ptr<logging::LeveledLogger> quiet = std::make_shared<QuietLogger>();
  LoopbackUdpSocket peer;
};

TEST_F(HotPathTest, ChannelDataAllocatesNothing) {
  proto::ChannelData c;
  const std::vector<uint8_t> data(100, 0xAB);
  c.Number = 0x4000;
  c.Data = data;
  c.Encode();
  EXPECT_EQ(AllocationsPerRounds(c.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

TEST_F(HotPathTest, SendIndicationAllocatesNothing) {
  const std::vector<uint8_t> data(100, 0xCD);
  stun::Message m;
  ASSERT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                       proto::PeerAddress(peer.Addr().ip, peer.Addr().port), proto::Data(data)));
  EXPECT_EQ(AllocationsPerRounds(m.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

}  // namespace
}  // namespace turn::server::testing
