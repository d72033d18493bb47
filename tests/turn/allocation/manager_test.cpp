#include "fixture.h"
#include "turn/allocation/errors.h"

#include <gtest/gtest.h>

namespace turn::allocation::testing {
namespace {

TEST(NewManagerTest, ReportsTheFirstMissingField) {
  auto generator = Generator([](std::string_view, uint16_t) -> common::Result<RelayPacketConn> { return {}; });
  auto logger = std::make_shared<CapturingLogger>();
  struct Case {
    ManagerConfig config;
    common::Error want;
  };
  const Case cases[] = {
      {ManagerConfig{}, errRelayAddressGeneratorMustBeSet},
      {ManagerConfig{.LeveledLogger = nullptr, .RelayAddressGenerator = generator}, errLeveledLoggerMustBeSet},
  };
  for (const auto& c : cases) {
    auto m = NewManager(c.config);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.want) << m.error().Text();
  }
  EXPECT_TRUE(NewManager(ManagerConfig{.LeveledLogger = logger, .RelayAddressGenerator = generator}).has_value());
}

using ManagerTest = ManagerFixture;

TEST_F(ManagerTest, CreateRefusesBadArgumentsWithoutOpeningASocket) {
  struct Case {
    const char* name;
    FiveTuple tuple;
    bool withSocket;
    std::chrono::nanoseconds lifetime;
    common::Error want;
  };
  const FiveTuple good = Tuple();
  const Case cases[] = {
      {"no source", FiveTuple{kProtocolUnspecified, {}, good.DstAddr}, true, 10s, errNilFiveTupleSrcAddr},
      {"no destination", FiveTuple{kProtocolUnspecified, good.SrcAddr, {}}, true, 10s, errNilFiveTupleDstAddr},
      {"no listening socket", good, false, 10s, errNilTurnSocket},
      {"lifetime 0", good, true, 0s, errLifetimeZero},
  };
  for (const auto& c : cases) {
    auto a = manager->CreateAllocation(c.tuple, c.withSocket ? turnSocket : nullptr, RelayPort::kAny, c.lifetime);
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_EQ(a.error(), c.want) << c.name;
  }
  EXPECT_EQ(RelaySocketCount(), 0u);
  EXPECT_EQ(manager->GetAllocation(good), nullptr);
}

TEST_F(ManagerTest, CreateOpensARelaySocketAndRegistersTheAllocation) {
  auto a = Create(Tuple());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(manager->GetAllocation(Tuple()), a);
  EXPECT_EQ(a->RelayAddr(), common::Addr::UDP(publicIP, 50000));
  EXPECT_EQ(a->TurnSocket, turnSocket);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].network, "udp4");
  EXPECT_EQ(requests[0].port, 0);
  EXPECT_TRUE(log->Has("listening on relay addr: 203.0.113.1:50000"));

  // Another client port is another five-tuple.
  EXPECT_EQ(manager->GetAllocation(Tuple(5001)), nullptr);
  auto b = Create(Tuple(5001));
  EXPECT_NE(a, b);
}

TEST_F(ManagerTest, DuplicateFiveTupleIsRefusedAndLeavesTheFirstAlone) {
  auto first = Create(Tuple());
  auto second = manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 10min);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(errDupeFiveTuple));
  EXPECT_EQ(second.error().Text(),
            "allocation attempt created with duplicate FiveTuple {0 192.0.2.10:5000 0.0.0.0:3478}");
  EXPECT_EQ(RelaySocketCount(), 1u);
  EXPECT_EQ(manager->GetAllocation(Tuple()), first);
  EXPECT_EQ(RelaySocketOf(first)->closes, 0);
}

TEST_F(ManagerTest, GeneratorFailureIsReturnedUnchanged) {
  allocateError = common::Error::New("listen udp4 0.0.0.0:0: bind: address already in use");
  for (RelayPort port : {RelayPort::kAny, RelayPort::kEven}) {
    auto a = manager->CreateAllocation(Tuple(), turnSocket, port, 10min);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), allocateError);
    EXPECT_EQ(manager->GetAllocation(Tuple()), nullptr);
  }
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(ManagerTest, DeleteClosesAndRemoves) {
  auto a = Create(Tuple());
  auto relay = RelaySocketOf(a);
  manager->DeleteAllocation(Tuple());
  EXPECT_EQ(manager->GetAllocation(Tuple()), nullptr);
  EXPECT_EQ(relay->closes, 1);
  // The relay loop ends on the closed socket; its own delete finds nothing.
  EXPECT_TRUE(Eventually([&] { return relay->readFailures == 1; }));
  EXPECT_EQ(relay->closes, 1);

  const auto before = log->Lines().size();
  manager->DeleteAllocation(Tuple(7777));
  EXPECT_EQ(log->Lines().size(), before);
}

TEST_F(ManagerTest, DeleteLogsACloseFailure) {
  auto a = Create(Tuple());
  RelaySocketOf(a)->closeError = common::Error::New("boom");
  manager->DeleteAllocation(Tuple());
  EXPECT_EQ(manager->GetAllocation(Tuple()), nullptr);
  EXPECT_TRUE(log->Has("Error Failed to close allocation: boom"));
}

TEST_F(ManagerTest, ExpiredLifetimeDeletesTheAllocation) {
  auto a = Create(Tuple(), 100s);
  auto relay = RelaySocketOf(a);
  clock->Advance(40s);
  EXPECT_EQ(a->RemainingLifetime(), 60s);
  clock->Advance(60s - 1ns);
  EXPECT_EQ(manager->GetAllocation(Tuple()), a);
  clock->Advance(1ns);
  EXPECT_EQ(manager->GetAllocation(Tuple()), nullptr);
  EXPECT_EQ(a->RemainingLifetime(), 0s);
  EXPECT_TRUE(Eventually([&] { return relay->readFailures == 1; }));
  EXPECT_EQ(relay->closes, 1);
}

TEST_F(ManagerTest, RefreshKeepsTheAllocationAlive) {
  auto a = Create(Tuple(5000), 100s);
  clock->Advance(50s);
  a->Refresh(1h);
  EXPECT_EQ(a->RemainingLifetime(), 1h);
  clock->Advance(1h - 1s);
  EXPECT_EQ(manager->GetAllocation(Tuple(5000)), a);
  EXPECT_EQ(a->RemainingLifetime(), 1s);
  clock->Advance(1s);
  EXPECT_EQ(manager->GetAllocation(Tuple(5000)), nullptr);
}

TEST_F(ManagerTest, ClosedRelaySocketEndsTheLoopAndRemovesTheAllocation) {
  auto a = Create(Tuple());
  auto relay = RelaySocketOf(a);
  relay->FailReads();
  EXPECT_TRUE(Eventually([&] { return manager->GetAllocation(Tuple()) == nullptr; }));
  EXPECT_TRUE(Eventually([&] { return relay->closes == 1; }));
}

// Regression: the relay loop of a deleted allocation ends some time after its
// socket closes; by then a new allocation of the same five-tuple may exist,
// and the old loop must not delete it.
TEST_F(ManagerTest, StaleRelayLoopDoesNotDeleteANewerAllocation) {
  auto old = Create(Tuple());
  auto oldRelay = RelaySocketOf(old);
  oldRelay->holdReadsOnClose = true;
  manager->DeleteAllocation(Tuple());
  auto fresh = Create(Tuple());
  oldRelay->FailReads();
  ASSERT_TRUE(Eventually([&] { return oldRelay->readFailures == 1; }));
  // Real time: what is awaited is the old loop's wrong deletion, if any, not a deadline.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager->GetAllocation(Tuple()), fresh);
  EXPECT_EQ(RelaySocketOf(fresh)->closes, 0);
}

TEST_F(ManagerTest, CloseClosesEveryAllocation) {
  auto a = Create(Tuple(5000));
  auto b = Create(Tuple(5001));
  EXPECT_FALSE(manager->Close());
  EXPECT_EQ(RelaySocketOf(a)->closes, 1);
  EXPECT_EQ(RelaySocketOf(b)->closes, 1);
  // The relay loops then remove the entries.
  EXPECT_TRUE(Eventually([&] {
    return manager->GetAllocation(Tuple(5000)) == nullptr && manager->GetAllocation(Tuple(5001)) == nullptr;
  }));
  EXPECT_EQ(RelaySocketOf(a)->closes, 1);
}

TEST_F(ManagerTest, CloseReturnsTheFirstFailure) {
  auto a = Create(Tuple());
  auto relay = RelaySocketOf(a);
  relay->holdReadsOnClose = true;
  relay->closeError = common::Error::New("close failed");
  EXPECT_EQ(manager->Close(), relay->closeError);
  relay->FailReads();
}

// EVEN-PORT through a generator that binds once per call (the default
// search): odd sockets are closed, the even one is the relay socket itself,
// never closed and opened again.
TEST_F(ManagerTest, EvenPortKeepsTheFirstEvenSocketAndClosesTheOddOnes) {
  nextPort = 50001;  // 50001, 50002
  auto a = manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kEven, 10min);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ((*a)->RelayAddr().port, 50002);
  ASSERT_EQ(relaySockets.size(), 2u);
  EXPECT_EQ(relaySockets[0]->closes, 1);
  EXPECT_EQ(relaySockets[1]->closes, 0);
  EXPECT_EQ((*a)->RelaySocket(), relaySockets[1]);
  for (const auto& r : requests) EXPECT_EQ(r.port, 0);
}

// The default search gives up after kMaxEvenPortBinds sockets (a network that
// assigns ports in order could hand out odd ones only), on a socket that is
// not UDP, and on an odd socket that fails to close; every socket it opened
// is closed, and nothing is allocated.
TEST_F(ManagerTest, EvenPortSearchFailuresCloseEverySocket) {
  const auto closeErr = common::Error::New("close failed");
  struct Case {
    const char* name;
    common::Addr relayAddr;
    common::Error closeError;
    common::Error want;
    int binds;
  };
  const Case cases[] = {
      {"odd ports only", UDP("203.0.113.1:5001"), {}, errNoEvenPort, kMaxEvenPortBinds},
      {"not UDP", common::Addr::TCP(common::IP::V4(203, 0, 113, 1), 50000), {}, common::errNotUDPAddress, 1},
      {"odd socket fails to close", UDP("203.0.113.1:5001"), closeErr, closeErr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FakePacketConn>> opened;
    auto m = NewManager(ManagerConfig{
        log, Generator([&](std::string_view, uint16_t) -> common::Result<RelayPacketConn> {
          auto conn = std::make_shared<FakePacketConn>(UDP("0.0.0.0:5001"));
          conn->closeError = c.closeError;
          opened.push_back(conn);
          return RelayPacketConn{conn, c.relayAddr};
        })});
    auto a = (*m)->CreateAllocation(Tuple(), turnSocket, RelayPort::kEven, 10min);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().Is(c.want)) << a.error().Text();
    EXPECT_EQ(opened.size(), static_cast<size_t>(c.binds));
    for (const auto& s : opened) EXPECT_EQ(s->closes, 1);
    EXPECT_EQ((*m)->GetAllocation(Tuple()), nullptr);
  }
}

// One set of live relay ports serves several managers: a relay port is live
// from its allocation's creation to its deletion, and only live ports of the
// server's own IP are peers an allocation (of any manager) may relay to.
TEST_F(ManagerTest, RelayPortsAreLiveWhileTheirAllocationsAre) {
  auto policy = std::make_shared<PeerPolicy>();
  const common::IP own[] = {publicIP};
  policy->DenyListeningAddress(UDP("0.0.0.0:3478"), own);
  ManagerConfig config;
  config.PeerPolicy = policy;
  config.LiveRelayPorts = std::make_shared<LiveRelayPorts>();
  auto first = NewManagerWith(config);
  auto second = NewManagerWith(config);
  auto a = first->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 10min);
  auto b = second->CreateAllocation(Tuple(5001), turnSocket, RelayPort::kAny, 10min);
  ASSERT_TRUE(a && b);
  const common::Addr aRelay = (*a)->RelayAddr(), bRelay = (*b)->RelayAddr();
  EXPECT_TRUE((*b)->PeerAllowed(aRelay));
  EXPECT_TRUE((*a)->PeerAllowed(bRelay));
  EXPECT_FALSE((*a)->PeerAllowed(common::Addr::UDP(publicIP, 50002)));  // no relay socket there
  EXPECT_TRUE((*a)->PeerAllowed(UDP("198.51.100.7:50002")));            // another host

  first->DeleteAllocation(Tuple());
  EXPECT_FALSE((*b)->PeerAllowed(aRelay));
  EXPECT_TRUE((*b)->PeerAllowed(bRelay));
  (void)second->Close();
  EXPECT_FALSE(config.LiveRelayPorts->Contains(*common::IPKey::Of(publicIP), bRelay.port));
}

// A dual allocation (RFC 8656): one relay per family, the IPv4 one first,
// each with a lifetime of its own. A relay that runs out or is deleted ends
// alone while the other goes on; the last one ends the allocation.
TEST_F(ManagerTest, DualAllocationRelaysLiveAndEndOneByOne) {
  using proto::AddressFamily;
  auto created = manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 100s, {}, {}, AddressFamily::kIPv4,
                                           AddressFamily::kIPv6);
  ASSERT_TRUE(created.has_value());
  auto a = *created;
  ASSERT_EQ(a->RelayAddrs().size(), 2u);
  EXPECT_EQ(a->RelayAddrs()[0].ip, publicIP);
  EXPECT_EQ(a->RelayAddrs()[1].ip, publicIP6);
  ASSERT_EQ(RelaySocketCount(), 2u);
  auto relay4 = relaySockets[0], relay6 = relaySockets[1];

  // Only the IPv6 relay is renewed: the IPv4 one runs out alone.
  EXPECT_TRUE(a->RefreshRelay(AddressFamily::kIPv6, 1h));
  EXPECT_EQ(a->RemainingLifetime(), 1h);
  clock->Advance(100s);
  EXPECT_EQ(manager->GetAllocation(Tuple()), a);
  EXPECT_FALSE(a->HasRelay(AddressFamily::kIPv4));
  EXPECT_TRUE(a->HasRelay(AddressFamily::kIPv6));
  EXPECT_FALSE(a->RefreshRelay(AddressFamily::kIPv4, 1h));
  EXPECT_EQ(relay4->closes, 1);
  // A relay closed on purpose ends its loop without taking the allocation.
  EXPECT_TRUE(Eventually([&] { return relay4->readFailures == 1; }));
  EXPECT_EQ(manager->GetAllocation(Tuple()), a);
  clock->Advance(1h - 100s);
  EXPECT_EQ(manager->GetAllocation(Tuple()), nullptr);
  EXPECT_EQ(relay6->closes, 1);

  // Deleted by family: the first deletion takes one relay, the last the
  // allocation; a family without an open relay is not found.
  created = manager->CreateAllocation(Tuple(5001), turnSocket, RelayPort::kAny, 100s, {}, {}, AddressFamily::kIPv4,
                                      AddressFamily::kIPv6);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(manager->DeleteRelay(Tuple(5001), AddressFamily::kIPv6));
  EXPECT_FALSE(manager->DeleteRelay(Tuple(5001), AddressFamily::kIPv6));
  EXPECT_EQ((*created)->RelayAddrs(), std::vector<common::Addr>{(*created)->RelayAddr()});
  EXPECT_TRUE(manager->DeleteRelay(Tuple(5001), AddressFamily::kIPv4));
  EXPECT_EQ(manager->GetAllocation(Tuple(5001)), nullptr);
  EXPECT_FALSE(manager->DeleteRelay(Tuple(5001), AddressFamily::kIPv4));
}

// The second relay of a dual allocation is a bonus: when it cannot be
// opened the allocation is made with the first alone.
TEST_F(ManagerTest, DualAllocationGoesOnWithoutASecondRelayThatFails) {
  allocateError = common::Error::New("no IPv6 port free");
  failNetwork = "udp6";
  auto a = manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 100s, {}, {}, proto::AddressFamily::kIPv4,
                                     proto::AddressFamily::kIPv6);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE((*a)->HasRelay(proto::AddressFamily::kIPv4));
  EXPECT_FALSE((*a)->HasRelay(proto::AddressFamily::kIPv6));
  EXPECT_EQ((*a)->RelayAddrs().size(), 1u);
}

}  // namespace
}  // namespace turn::allocation::testing
