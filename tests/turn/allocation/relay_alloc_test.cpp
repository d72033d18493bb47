// The relay loop's per-datagram path (peer datagram in, ChannelData or Data
// indication out to the client) allocates nothing once it has warmed up, also
// while it counts into metrics.
#include "common/ip_prefix.h"
#include "support/alloc_counter.h"
#include "fixture.h"
#include "net/host_udp_conn.h"
#include "support/host_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>


namespace turn::allocation::testing {
namespace {

// A listening socket that only counts what is sent to clients.
class CountingConn : public common::PacketConn {
 public:
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    co_return common::ReadFromResult{0, {}, common::errUseOfClosedNetworkConn};
  }
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr&) override {
    writes.fetch_add(1);
    return {data.size(), {}};
  }
  common::Error Close() override { return {}; }
  common::Addr LocalAddr() const override { return common::Addr::UDP(common::IP::V4Unspecified(), 3478); }
  common::Error SetDeadline(common::Deadline) override { return {}; }
  common::Error SetReadDeadline(common::Deadline) override { return {}; }
  common::Error SetWriteDeadline(common::Deadline) override { return {}; }

  std::atomic<size_t> writes{0};
};

// Production levels: debug lines are off.
struct QuietLogger : logging::LeveledLogger {
  bool Enabled(logging::LogLevel level) const override { return level <= logging::LogLevel::kError; }
  void Log(logging::LogLevel, std::string_view, const std::source_location&) override {}
};

// Waits without allocating.
bool WaitForWrites(const CountingConn& c, size_t n) {
  for (int i = 0; i < 1000 && c.writes.load() < n; ++i) std::this_thread::sleep_for(5ms);
  return c.writes.load() >= n;
}

TEST(RelayAllocationsTest, RelayingAllocatesNothingInSteadyState) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  auto log = std::make_shared<QuietLogger>();
  auto client = std::make_shared<CountingConn>();
  // The policy's per-datagram check is on the path (loopback opened for
  // the test's peers).
  auto policy = std::make_shared<PeerPolicy>(PeerPolicy::WithDefaultDenyList());
  const auto loopback = *common::IPPrefix::Parse("127.0.0.0/8");
  policy->Allow(std::span(&loopback, 1));
  policy->DenyListeningAddress(UDP("0.0.0.0:3478"));
  auto m = testsupport::NewLoopbackRelayManager(log, policy, {}, {}, std::make_shared<metrics::Metrics>());
  ASSERT_NE(m, nullptr);
  const FiveTuple tuple{kProtocolUnspecified, UDP("127.0.0.1:5000"), UDP("0.0.0.0:3478")};
  auto a = m->CreateAllocation(tuple, client, RelayPort::kAny, 1min);
  ASSERT_TRUE(a.has_value());
  const common::Addr relayAddr = (*a)->RelayAddr();

  auto bound = net::HostUDPConn::Listen("udp4", "127.0.0.1:0");
  auto permitted = net::HostUDPConn::Listen("udp4", "127.0.0.1:0");
  ASSERT_TRUE(bound && permitted);
  ASSERT_FALSE((*a)->AddChannelBind(NewChannelBind(0x4000, (*bound)->LocalAddr(), log), 1min));
  (*a)->AddPermission(NewPermission(common::Addr::UDP(common::IP::V4(127, 0, 0, 2), 1), log));
  auto other = net::HostUDPConn::Listen("udp4", "127.0.0.2:0");
  ASSERT_TRUE(other.has_value()) << other.error().Text();

  std::vector<uint8_t> payload(1000, 7);
  // Small bursts, each relayed before the next, so that no datagram is lost
  // to a full receive buffer.
  auto bursts = [&](int count) {
    for (int b = 0; b < count; ++b) {
      const size_t before = client->writes.load();
      for (int i = 0; i < 10; ++i) {
        (void)(*bound)->WriteTo(payload, relayAddr);
        (void)(*other)->WriteTo(payload, relayAddr);
      }
      if (!WaitForWrites(*client, before + 20)) return false;
    }
    return true;
  };

  ASSERT_TRUE(bursts(2));
  testsupport::StartCountingAllocations();
  const bool all = bursts(10);
  testsupport::StopCountingAllocations();
  EXPECT_TRUE(all) << client->writes.load();
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);

  (void)m->Close();
  for (auto& s : {*bound, *permitted, *other}) (void)s->Close();
}

}  // namespace
}  // namespace turn::allocation::testing
