// What allocations count into the metrics: the gauges of allocations,
// permissions and channel bindings come back to zero whichever way an entry
// goes (expiry, removal, the allocation's close, a manager's close), and the
// relay loop counts what it relays to the client and what it drops.
#include "common/ip_prefix.h"
#include "fixture.h"
#include "support/metrics_scrape.h"

#include <gtest/gtest.h>

namespace turn::allocation::testing {
namespace {

using testsupport::Changes;
using testsupport::Scrape;

constexpr auto kTLSAllocations = R"(turn_allocations{family="ipv4",transport="tls"})";

class MetricsCountingTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerConfig config;
    config.PermissionTimeout = 10min;
    config.Metrics = counts;
    auto policy = std::make_shared<PeerPolicy>();
    const auto denied = *common::IPPrefix::Parse("192.0.2.66/32");
    policy->Deny(std::span(&denied, 1));
    config.PeerPolicy = policy;
    transport = metrics::Transport::kTLS;
    manager = NewManagerWith(config);
  }

  double Value(const std::string& series) { return Scrape(*counts).Value(series); }

  std::shared_ptr<metrics::Metrics> counts = std::make_shared<metrics::Metrics>();
  const common::Addr peer = UDP("198.51.100.7:6000");
  const common::Addr otherPeer = UDP("198.51.100.8:6000");
};

TEST_F(MetricsCountingTest, GaugesTakeEachEntryOffExactlyOnce) {
  auto a = Create(Tuple(5000));
  auto relay = RelaySocketOf(a);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(Value(kTLSAllocations), 1);
  EXPECT_EQ(Value(R"(turn_allocations_created_total{family="ipv4",transport="tls"})"), 1);

  // A repeated permission or binding refreshes the installed one: no second count.
  a->AddPermission(NewPermission(peer, log));
  a->AddPermission(NewPermission(UDP("198.51.100.7:1"), log));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, otherPeer, log), 10min));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, otherPeer, log), 10min));
  EXPECT_EQ(Value("turn_permissions"), 2);  // peer, and otherPeer through its binding
  EXPECT_EQ(Value("turn_channel_bindings"), 1);

  // Removal, and removal of what is not there.
  a->RemovePermission(peer);
  a->RemovePermission(peer);
  EXPECT_TRUE(a->RemoveChannelBind(0x4000));
  EXPECT_FALSE(a->RemoveChannelBind(0x4000));
  EXPECT_EQ(Value("turn_permissions"), 1);
  EXPECT_EQ(Value("turn_channel_bindings"), 0);

  // Expiry of a permission and of a binding.
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4001, peer, log), 50s));
  EXPECT_EQ(Value("turn_channel_bindings"), 1);
  clock->Advance(50s);
  EXPECT_EQ(Value("turn_channel_bindings"), 0);

  // Closing takes off what is still installed; the relay loop then ends and
  // deletes the allocation again, and the stopped timers never fire.
  a->AddPermission(NewPermission(peer, log));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4002, UDP("198.51.100.9:1"), log), 10min));
  EXPECT_EQ(Value("turn_permissions"), 3);
  manager->DeleteAllocation(Tuple(5000));
  EXPECT_EQ(Value(kTLSAllocations), 0);
  EXPECT_EQ(Value("turn_permissions"), 0);
  EXPECT_EQ(Value("turn_channel_bindings"), 0);

  // Regression guard: a handler that still holds the closed allocation may
  // add or remove entries after the close; none of them may be counted, or
  // the gauges would drift for good.
  a->AddPermission(NewPermission(UDP("198.51.100.10:1"), log));
  a->RemovePermission(otherPeer);
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4003, UDP("198.51.100.11:1"), log), 10min));
  EXPECT_TRUE(a->RemoveChannelBind(0x4002));
  ASSERT_TRUE(Eventually([&] { return relay->readFailures.load() > 0; }));
  EXPECT_EQ(Value(kTLSAllocations), 0);
  EXPECT_EQ(Value("turn_permissions"), 0);
  EXPECT_EQ(Value("turn_channel_bindings"), 0);

  // A manager's close takes off every allocation once, also when the relay
  // loops delete them afterwards.
  auto b = Create(Tuple(5001));
  auto c = Create(Tuple(5002));
  b->AddPermission(NewPermission(peer, log));
  c->AddPermission(NewPermission(peer, log));
  EXPECT_EQ(Value(kTLSAllocations), 2);
  ASSERT_FALSE(manager->Close());
  EXPECT_TRUE(Eventually([&] { return manager->GetAllocation(Tuple(5001)) == nullptr; }));
  EXPECT_TRUE(Eventually([&] { return manager->GetAllocation(Tuple(5002)) == nullptr; }));
  EXPECT_EQ(Value(kTLSAllocations), 0);
  EXPECT_EQ(Value(R"(turn_allocations_created_total{family="ipv4",transport="tls"})"), 3);
  EXPECT_EQ(Value("turn_permissions"), 0);
}

TEST_F(MetricsCountingTest, RelayLoopCountsWhatReachesTheClientAndWhatItDrops) {
  auto a = Create(Tuple());
  auto relay = RelaySocketOf(a);
  a->AddPermission(NewPermission(peer, log));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, otherPeer, log), 10min));
  const auto before = Scrape(*counts);

  relay->Inject(std::vector<uint8_t>(5, 1), otherPeer);  // ChannelData
  relay->Inject(std::vector<uint8_t>(100, 2), peer);     // Data indication
  relay->Inject(std::vector<uint8_t>(10, 3), UDP("198.51.100.99:1"));
  relay->Inject(std::vector<uint8_t>(kRelayBufferSize + 1, 4), peer);
  relay->Inject(std::vector<uint8_t>(10, 3), UDP("192.0.2.66:1"));  // denied by the policy
  ASSERT_TRUE(Eventually([&] { return turnSocket->WriteCount() == 2 && log->Has("No Permission or Channel"); }));

  // A full send queue is a drop; any other failed write is only logged.
  turnSocket->SetWriteError(common::Error::Wrap("sendto: Resource temporarily unavailable", common::errSendQueueFull));
  relay->Inject(std::vector<uint8_t>(8, 5), peer);
  ASSERT_TRUE(Eventually([&] { return log->Has("Resource temporarily unavailable"); }));
  turnSocket->SetWriteError(common::Error::New("network unreachable"));
  relay->Inject(std::vector<uint8_t>(8, 6), otherPeer);
  ASSERT_TRUE(Eventually([&] { return log->Has("network unreachable"); }));

  // Bytes are the application data, without ChannelData or STUN headers.
  EXPECT_EQ(Changes(before, Scrape(*counts)),
            (std::map<std::string, double>{
                {R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv4",transport="tls"})", 2},
                {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv4",transport="tls"})", 105},
                {R"(turn_dropped_datagrams_total{reason="no_permission"})", 1},
                {R"(turn_dropped_datagrams_total{reason="oversized"})", 1},
                {R"(turn_dropped_datagrams_total{reason="denied_peer"})", 1},
                {R"(turn_dropped_datagrams_total{reason="queue_full"})", 1},
            }));
}

// An allocation with an IPv6 relay counts under family ipv6: opened,
// relayed to the client, closed; nothing moves under ipv4.
TEST_F(MetricsCountingTest, AnIpv6RelayCountsUnderItsFamily) {
  family = proto::AddressFamily::kIPv6;
  const common::Addr peer6 = UDP("[2001:db8:1::7]:6000");
  const auto before = Scrape(*counts);
  auto a = Create(Tuple(5000));
  auto relay = RelaySocketOf(a);
  ASSERT_NE(relay, nullptr);
  ASSERT_EQ(a->RelayAddr().ip, publicIP6);
  a->AddPermission(NewPermission(peer6, log));
  relay->Inject(std::vector<uint8_t>(7, 1), peer6);
  ASSERT_TRUE(Eventually([&] { return turnSocket->WriteCount() == 1; }));
  EXPECT_EQ(Changes(before, Scrape(*counts)),
            (std::map<std::string, double>{
                {R"(turn_allocations{family="ipv6",transport="tls"})", 1},
                {R"(turn_allocations_created_total{family="ipv6",transport="tls"})", 1},
                {"turn_permissions", 1},
                {R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv6",transport="tls"})", 1},
                {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv6",transport="tls"})", 7},
            }));

  ASSERT_FALSE(a->Close(EndReason::kDeleted));
  EXPECT_EQ(Value(R"(turn_allocations{family="ipv6",transport="tls"})"), 0);
  EXPECT_EQ(Value(kTLSAllocations), 0);
}

// A dual allocation counts once under each family; a relay that ends alone
// takes off its own count, the allocation's end the other.
TEST_F(MetricsCountingTest, ADualAllocationCountsUnderBothFamilies) {
  additional = proto::AddressFamily::kIPv6;
  constexpr auto kIPv6Allocations = R"(turn_allocations{family="ipv6",transport="tls"})";
  auto a = Create(Tuple(5000));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Value(kTLSAllocations), 1);
  EXPECT_EQ(Value(kIPv6Allocations), 1);
  EXPECT_TRUE(manager->DeleteRelay(Tuple(5000), proto::AddressFamily::kIPv6));
  EXPECT_EQ(Value(kTLSAllocations), 1);
  EXPECT_EQ(Value(kIPv6Allocations), 0);
  manager->DeleteAllocation(Tuple(5000));
  EXPECT_EQ(Value(kTLSAllocations), 0);
  EXPECT_EQ(Value(kIPv6Allocations), 0);
}

}  // namespace
}  // namespace turn::allocation::testing
