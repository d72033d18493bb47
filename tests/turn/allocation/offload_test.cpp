// Channel bindings handed to a ChannelOffload: added once a new binding is
// installed, only where the offload may relay it, and taken back (with what
// it relayed counted as the allocation's) whichever way the binding ends.
#include "fixture.h"
#include "support/metrics_scrape.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace turn::allocation::testing {
namespace {

using testsupport::Scrape;

// Records the routes it holds; each has relayed `relayed` so far.
class FakeOffload final : public ChannelOffload {
 public:
  common::Error Add(const OffloadRoute& route) override {
    std::lock_guard lock(mu);
    if (refuse) return common::Error::New("refused");
    ++adds;
    held[route.number] = route;
    return {};
  }
  OffloadCounts Remove(const OffloadRoute& route) override {
    std::lock_guard lock(mu);
    ++removes;
    if (held.erase(route.number) == 0) return {};
    return relayed;
  }
  OffloadCounts Read(const OffloadRoute& route) override {
    std::lock_guard lock(mu);
    ++reads;
    return held.contains(route.number) ? relayed : OffloadCounts{};
  }

  std::mutex mu;
  bool refuse = false;
  int adds = 0;
  int removes = 0;
  int reads = 0;
  OffloadCounts relayed{.toPeerDatagrams = 3, .toPeerBytes = 300, .toClientDatagrams = 2, .toClientBytes = 20};
  std::map<uint16_t, OffloadRoute> held;
};

class OffloadTest : public ManagerFixture {
 protected:
  void SetUp() override { manager = NewManagerWith(configWith(0)); }

  ManagerConfig configWith(uint64_t maxBytesPerSecond) {
    ManagerConfig config;
    config.Metrics = counts;
    config.ChannelOffload = offload;
    config.MaxBytesPerSecond = maxBytesPerSecond;
    return config;
  }

  double relayed(const std::string& what, const std::string& direction) {
    return Scrape(*counts).Value(
        fmt::format(R"(turn_relayed_{}_total{{direction="{}",family="ipv4",transport="udp"}})", what, direction));
  }

  std::shared_ptr<FakeOffload> offload = std::make_shared<FakeOffload>();
  std::shared_ptr<metrics::Metrics> counts = std::make_shared<metrics::Metrics>();
  const common::Addr peer = UDP("198.51.100.7:6000");
};

TEST_F(OffloadTest, EachBindingIsHandedOverOnceAndTakenBackWithItsCounts) {
  auto a = Create(Tuple(5000));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));  // a refresh
  ASSERT_EQ(offload->adds, 1);
  const OffloadRoute& route = offload->held.at(0x4000);
  EXPECT_EQ(route.client, Tuple(5000).SrcAddr);
  EXPECT_EQ(route.listening, UDP("0.0.0.0:3478"));
  EXPECT_EQ(route.relay, a->RelaySocket()->LocalAddr());
  EXPECT_EQ(route.peer, peer);

  // Unbound: taken back and counted, in the allocation and the metrics.
  EXPECT_TRUE(a->RemoveChannelBind(0x4000));
  EXPECT_TRUE(offload->held.empty());
  EXPECT_EQ(a->ToPeer().datagrams, 3u);
  EXPECT_EQ(a->ToPeer().bytes, 300u);
  EXPECT_EQ(a->ToClient().datagrams, 2u);
  EXPECT_EQ(a->ToClient().bytes, 20u);
  EXPECT_EQ(relayed("bytes", "client_to_peer"), 300);
  EXPECT_EQ(relayed("datagrams", "peer_to_client"), 2);

  // Expired.
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4001, peer, log), 50s));
  clock->Advance(50s);
  EXPECT_TRUE(offload->held.empty());
  EXPECT_EQ(a->ToPeer().datagrams, 6u);

  // The allocation closed: the session line counts what the offload relayed.
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4002, UDP("198.51.100.9:1"), log), 10min));
  manager->DeleteAllocation(Tuple(5000));
  EXPECT_TRUE(offload->held.empty());
  EXPECT_TRUE(log->Has("client_to_peer_bytes=900 client_to_peer_datagrams=9"));
  const int removes = offload->removes;
  clock->Advance(20min);  // the stopped timers give nothing back twice
  EXPECT_EQ(offload->removes, removes);
}

TEST_F(OffloadTest, TheIPv4RelayClosingAloneTakesItsBindingsBack) {
  auto a = manager->CreateAllocation(Tuple(5000), turnSocket, RelayPort::kAny, 10min,
                                     AllocationOrigin{.Transport = transport}, {}, proto::AddressFamily::kIPv4,
                                     proto::AddressFamily::kIPv6);
  ASSERT_TRUE(a.has_value());
  ASSERT_FALSE((*a)->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  ASSERT_EQ(offload->held.size(), 1u);
  ASSERT_TRUE(manager->DeleteRelay(Tuple(5000), proto::AddressFamily::kIPv4));
  EXPECT_TRUE(offload->held.empty());
  EXPECT_EQ((*a)->ToPeer().bytes, 300u);
}

TEST_F(OffloadTest, ChannelsTheOffloadCannotRelayStayHere) {
  struct Case {
    std::string name;
    metrics::Transport transport = metrics::Transport::kUDP;
    uint64_t maxBytesPerSecond = 0;
    common::Addr peer;
    bool refuse = false;
  };
  const std::vector<Case> cases = {
      {.name = "client over TCP", .transport = metrics::Transport::kTCP, .peer = peer},
      {.name = "allocation with a byte rate", .maxBytesPerSecond = 100000, .peer = peer},
      {.name = "IPv6 peer", .peer = UDP("[2001:db8::7]:6000")},
      {.name = "offload refuses", .peer = peer, .refuse = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)manager->Close();
    offload = std::make_shared<FakeOffload>();
    offload->refuse = c.refuse;
    manager = NewManagerWith(configWith(c.maxBytesPerSecond));
    transport = c.transport;
    auto a = Create(Tuple(5000));
    ASSERT_NE(a, nullptr);
    ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, c.peer, log), 10min));
    EXPECT_EQ(offload->adds, 0);
    EXPECT_TRUE(a->RemoveChannelBind(0x4000));
    EXPECT_EQ(offload->removes, 0);
    EXPECT_EQ(a->ToPeer().datagrams, 0u);
  }
}

// The offload's counts of a binding still bound are read every
// kOffloadReadInterval: the allocation and the metrics follow the kernel's
// traffic while the channel lives, and its end adds only what came since.
TEST_F(OffloadTest, CountsOfABindingStillBoundAreReadPeriodically) {
  auto a = Create(Tuple(5000));
  ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  {
    std::lock_guard lock(offload->mu);
    offload->relayed = {.toPeerDatagrams = 1, .toPeerBytes = 100, .toClientDatagrams = 1, .toClientBytes = 10};
  }
  // The read runs on the allocation's io thread; a call that runs there
  // too (PermissionCount) comes after it, so the counts are read after it.
  auto readOnce = [&](int n) {
    clock->Advance(kOffloadReadInterval);
    const bool read = Eventually([&] {
      std::lock_guard lock(offload->mu);
      return offload->reads == n;
    });
    (void)a->PermissionCount();
    return read;
  };
  ASSERT_TRUE(readOnce(1));
  EXPECT_EQ(a->ToPeer().bytes, 100u);
  EXPECT_EQ(relayed("bytes", "client_to_peer"), 100);
  EXPECT_EQ(a->ToClient().datagrams, 1u);

  {
    std::lock_guard lock(offload->mu);
    offload->relayed = {.toPeerDatagrams = 4, .toPeerBytes = 400, .toClientDatagrams = 2, .toClientBytes = 20};
  }
  ASSERT_TRUE(readOnce(2));
  EXPECT_EQ(a->ToPeer().bytes, 400u);
  EXPECT_EQ(relayed("datagrams", "client_to_peer"), 4);

  // The end of the binding adds what came after the last read only.
  {
    std::lock_guard lock(offload->mu);
    offload->relayed.toPeerBytes = 450;
  }
  EXPECT_TRUE(a->RemoveChannelBind(0x4000));
  EXPECT_EQ(a->ToPeer().bytes, 450u);
  EXPECT_EQ(relayed("bytes", "client_to_peer"), 450);
  EXPECT_EQ(a->ToPeer().datagrams, 4u);
  EXPECT_EQ(relayed("bytes", "peer_to_client"), 20);
}

}  // namespace
}  // namespace turn::allocation::testing
