#include "fixture.h"
#include "stun/message.h"
#include "turn/allocation/errors.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>

namespace turn::allocation::testing {
namespace {

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

class AllocationTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerConfig config;
    config.PermissionTimeout = permissionTimeout;
    manager = NewManagerWith(config);
    alloc = Create(Tuple());
    relay = RelaySocketOf(alloc);
  }

  // Waits for the n-th datagram sent to the client.
  Datagram NthWrite(size_t n) {
    EXPECT_TRUE(Eventually([&] { return turnSocket->WriteCount() > n; }));
    auto w = turnSocket->Writes();
    return n < w.size() ? w[n] : Datagram{};
  }

  common::Timer::Duration permissionTimeout = 10min;
  std::shared_ptr<Allocation> alloc;
  std::shared_ptr<FakePacketConn> relay;
  const common::Addr peer = UDP("198.51.100.7:6000");
};

TEST_F(AllocationTest, PermissionCoversEveryPortOfThePeerIP) {
  alloc->AddPermission(NewPermission(peer, log));
  EXPECT_NE(alloc->GetPermission(UDP("198.51.100.7:1")), nullptr);
  EXPECT_NE(alloc->GetPermission(UDP("[::ffff:198.51.100.7]:9")), nullptr);
  EXPECT_NE(alloc->GetPermission(common::Addr::TCP(peer.ip, 1)), nullptr);
  EXPECT_EQ(alloc->GetPermission(UDP("198.51.100.8:6000")), nullptr);

  alloc->RemovePermission(UDP("198.51.100.7:7"));
  EXPECT_EQ(alloc->GetPermission(peer), nullptr);
}

TEST_F(AllocationTest, RepeatedPermissionRefreshesTheInstalledOne) {
  alloc->AddPermission(NewPermission(peer, log));
  auto installed = alloc->GetPermission(peer);
  alloc->AddPermission(NewPermission(UDP("198.51.100.7:1234"), log));
  EXPECT_EQ(alloc->GetPermission(peer), installed);
  EXPECT_EQ(installed->Addr, peer);
  EXPECT_FALSE(log->Has("Failed to reset permission timer"));
}

TEST_F(AllocationTest, ChannelBindInstallsBindingAndPermission) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  auto byNumber = alloc->GetChannelByNumber(0x4000);
  ASSERT_NE(byNumber, nullptr);
  EXPECT_EQ(alloc->GetChannelByAddr(UDP("[::ffff:198.51.100.7]:6000")), byNumber);
  EXPECT_EQ(alloc->GetChannelByAddr(UDP("198.51.100.7:6001")), nullptr);
  EXPECT_EQ(alloc->GetChannelByAddr(common::Addr::TCP(peer.ip, peer.port)), nullptr);
  EXPECT_NE(alloc->GetPermission(peer), nullptr);

  // Same number and peer: the installed binding is refreshed.
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  EXPECT_EQ(alloc->GetChannelByNumber(0x4000), byNumber);
  EXPECT_FALSE(log->Has("Failed to reset"));
}

TEST_F(AllocationTest, ChannelBindConflictsChangeNothing) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4001, UDP("198.51.100.9:7000"), log), 10min));
  struct Case {
    const char* name;
    uint16_t number;
    common::Addr peer;
  };
  const Case cases[] = {
      {"number bound to another peer", 0x4000, UDP("198.51.100.8:6000")},
      {"peer bound to another number", 0x4002, peer},
      {"number and peer bound apart", 0x4000, UDP("198.51.100.9:7000")},
  };
  for (const auto& c : cases) {
    auto err = alloc->AddChannelBind(NewChannelBind(c.number, c.peer, log), 10min);
    EXPECT_EQ(err, errSameChannelDifferentPeer) << c.name;
  }
  EXPECT_EQ(alloc->GetChannelByNumber(0x4000)->Peer, peer);
  EXPECT_EQ(alloc->GetChannelByNumber(0x4002), nullptr);
  EXPECT_EQ(alloc->GetPermission(UDP("198.51.100.8:1")), nullptr);
}

TEST_F(AllocationTest, ExpiredBindingFreesItsNumber) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 100s));
  clock->Advance(100s - 1ns);
  ASSERT_NE(alloc->GetChannelByNumber(0x4000), nullptr);
  clock->Advance(1ns);
  ASSERT_EQ(alloc->GetChannelByNumber(0x4000), nullptr);
  EXPECT_FALSE(log->Has("Failed to remove ChannelBind"));
  EXPECT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, UDP("198.51.100.8:6000"), log), 10min));
  // ... and its peer: the binding is gone from the peer's index too.
  EXPECT_EQ(alloc->GetChannelByAddr(peer), nullptr);
  EXPECT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4001, peer, log), 10min));
  EXPECT_FALSE(alloc->RemoveChannelBind(0x4005));
  EXPECT_TRUE(alloc->RemoveChannelBind(0x4000));
  EXPECT_EQ(alloc->GetChannelByAddr(UDP("198.51.100.8:6000")), nullptr);
  EXPECT_EQ(alloc->GetChannelByAddr(peer)->Number, 0x4001);
}

// At most kMaxPermissions peer IPs; a refresh or a binding to a permitted IP
// still works at the cap, a new IP does not (and binds nothing).
TEST_F(AllocationTest, PermissionsAreCapped) {
  for (uint32_t i = 0; i < kMaxPermissions; ++i) {
    const auto ip = common::IP::V4(198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    ASSERT_FALSE(alloc->AddPermission(NewPermission(common::Addr::UDP(ip, 1), log))) << i;
  }
  EXPECT_EQ(alloc->AddPermission(NewPermission(peer, log)), errTooManyPermissions);
  EXPECT_EQ(alloc->GetPermission(peer), nullptr);
  EXPECT_FALSE(alloc->AddPermission(NewPermission(UDP("198.18.0.0:2"), log)));
  EXPECT_EQ(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min), errTooManyPermissions);
  EXPECT_EQ(alloc->GetChannelByNumber(0x4000), nullptr);
  EXPECT_EQ(alloc->GetChannelByAddr(peer), nullptr);
  EXPECT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, UDP("198.18.0.1:7"), log), 10min));
  EXPECT_EQ(alloc->PermissionCount(), kMaxPermissions);
}

TEST_F(AllocationTest, SecondCloseDoesNothingAndStoppedTimersStayStopped) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 300s));
  alloc->AddPermission(NewPermission(UDP("198.51.100.8:1"), log));
  EXPECT_FALSE(alloc->Close());
  EXPECT_FALSE(alloc->Close());
  EXPECT_EQ(relay->closes, 1);

  // Re-arming stopped timers only reports it; they never fire.
  alloc->Refresh(100s);
  EXPECT_TRUE(log->Has("Error Failed to reset allocation timer for {0 192.0.2.10:5000 0.0.0.0:3478}"));
  alloc->AddPermission(NewPermission(peer, log));
  EXPECT_TRUE(log->Has("Error Failed to reset permission timer for 198.51.100.7:6000 {0 192.0.2.10:5000"));
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 100s));
  // The peer prints as the hex of its text "198.51.100.7:6000".
  EXPECT_TRUE(log->Has("Error Failed to reset ChannelBind timer for 16384 3139382e35312e3130302e373a36303030 {0"));

  // Long after every lifetime given, the stopped timers would have fired
  // had the re-arms revived them.
  clock->Advance(1h);
  EXPECT_NE(alloc->GetChannelByNumber(0x4000), nullptr);
  EXPECT_NE(alloc->GetPermission(peer), nullptr);
}

class ShortPermissionTest : public AllocationTest {
 protected:
  void SetUp() override {
    permissionTimeout = 100s;
    AllocationTest::SetUp();
  }
};

TEST_F(ShortPermissionTest, PermissionExpires) {
  alloc->AddPermission(NewPermission(peer, log));
  clock->Advance(60s);
  alloc->AddPermission(NewPermission(peer, log));  // refreshed: 100 s from now
  clock->Advance(99s);
  EXPECT_NE(alloc->GetPermission(peer), nullptr);
  clock->Advance(1s);
  EXPECT_EQ(alloc->GetPermission(peer), nullptr);
}

// A bound peer's data goes out as ChannelData also after its permission has
// expired: the binding outlives the permission.
TEST_F(ShortPermissionTest, BoundPeerIsRelayedAsChannelDataAfterItsPermissionExpired) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4001, peer, log), 10min));
  clock->Advance(100s);
  ASSERT_EQ(alloc->GetPermission(peer), nullptr);

  relay->Inject(Payload(5), peer);
  auto w = NthWrite(0);
  EXPECT_EQ(w.addr, Tuple().SrcAddr);
  proto::ChannelData frame;
  ASSERT_FALSE(frame.Decode(w.bytes));
  EXPECT_EQ(uint16_t(frame.Number), 0x4001);
  EXPECT_EQ(std::vector<uint8_t>(frame.Data.begin(), frame.Data.end()), Payload(5));
  EXPECT_EQ(w.bytes.size(), 12u);  // header, 5 bytes, padding to 4
}

TEST_F(AllocationTest, PermittedPeerIsRelayedAsDataIndicationFromAnyPort) {
  alloc->AddPermission(NewPermission(peer, log));
  const common::Addr otherPort = UDP("198.51.100.7:6111");
  relay->Inject(Payload(100), otherPort);

  auto w = NthWrite(0);
  EXPECT_EQ(w.addr, Tuple().SrcAddr);
  stun::Message m;
  ASSERT_FALSE(m.Write(w.bytes));
  EXPECT_EQ(m.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  proto::PeerAddress from;
  ASSERT_FALSE(from.GetFrom(m));
  EXPECT_EQ(from.IP, otherPort.ip);
  EXPECT_EQ(from.Port, otherPort.port);
  proto::Data data;
  ASSERT_FALSE(data.GetFrom(m));
  EXPECT_EQ(std::vector<uint8_t>(data.Value.begin(), data.Value.end()), Payload(100));
  EXPECT_EQ(m.Attributes.size(), 2u);  // no MESSAGE-INTEGRITY, no FINGERPRINT

  // Each indication has a fresh transaction ID.
  relay->Inject(Payload(3), otherPort);
  stun::Message second;
  ASSERT_FALSE(second.Write(NthWrite(1).bytes));
  EXPECT_NE(second.TransactionID, m.TransactionID);
}

// With a peer policy, what a denied peer sends is dropped although it has a
// permission and a binding: here the server's own public IP at its listening
// port and at a port without a relay socket (a service of the server's own
// host). The same IP at another allocation's relay port gets through.
class PolicyAllocationTest : public AllocationTest {
 protected:
  void SetUp() override {
    auto policy = std::make_shared<PeerPolicy>(PeerPolicy::WithDefaultDenyList());
    const common::IP own[] = {publicIP};
    policy->DenyListeningAddress(UDP("0.0.0.0:3478"), own);
    ManagerConfig config;
    config.PeerPolicy = policy;
    manager = NewManagerWith(config);
    alloc = Create(Tuple());
    relay = RelaySocketOf(alloc);
  }
};

TEST_F(PolicyAllocationTest, DatagramsFromDeniedPeersAreDropped) {
  const common::Addr listening = common::Addr::UDP(publicIP, 3478);
  const common::Addr service = common::Addr::UDP(publicIP, 53);
  auto other = Create(Tuple(5001));
  ASSERT_NE(other, nullptr);
  const common::Addr otherRelay = other->RelayAddr();
  alloc->AddPermission(NewPermission(listening, log));
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, listening, log), 10min));
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4001, service, log), 10min));
  EXPECT_FALSE(alloc->PeerAllowed(listening));
  EXPECT_FALSE(alloc->PeerAllowed(service));
  EXPECT_TRUE(alloc->PeerIPAllowed(listening.ip));

  relay->Inject(Payload(4), listening);
  relay->Inject(Payload(4), service);
  relay->Inject(Payload(4), UDP("10.0.0.1:5000"));
  relay->Inject(Payload(5), otherRelay);
  stun::Message m;
  ASSERT_FALSE(m.Write(NthWrite(0).bytes));
  proto::PeerAddress from;
  ASSERT_FALSE(from.GetFrom(m));
  EXPECT_EQ(from.Port, otherRelay.port);
  EXPECT_EQ(turnSocket->WriteCount(), 1u);
}

TEST_F(AllocationTest, UnpermittedPeerIsDropped) {
  const common::Addr stranger = UDP("198.51.100.99:6000");
  relay->Inject(Payload(10), stranger);
  ASSERT_TRUE(Eventually([&] { return log->Has("No Permission or Channel exists"); }));
  EXPECT_TRUE(log->Has("Info No Permission or Channel exists for 198.51.100.99:6000 on allocation 203.0.113.1:50000"));
  EXPECT_EQ(turnSocket->WriteCount(), 0u);
}

// Regression: a datagram longer than the relay buffer used to reach the
// client cut to 1500 bytes, as if it were whole.
TEST_F(AllocationTest, DatagramIsRelayedWholeOrNotAtAll) {
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
  relay->Inject(Payload(1500), peer);
  relay->Inject(Payload(1501), peer);
  relay->Inject(Payload(7), peer);

  proto::ChannelData frame;
  auto first = NthWrite(0);
  ASSERT_FALSE(frame.Decode(first.bytes));
  EXPECT_EQ(std::vector<uint8_t>(frame.Data.begin(), frame.Data.end()), Payload(1500));
  auto next = NthWrite(1);
  ASSERT_FALSE(frame.Decode(next.bytes));
  EXPECT_EQ(frame.Data.size(), 7u);  // the 1501-byte datagram was dropped, the loop went on
  EXPECT_EQ(turnSocket->WriteCount(), 2u);
  EXPECT_TRUE(log->Has("Debug relay socket 0.0.0.0:50000 dropped a datagram from 198.51.100.7:6000: longer than 1500 bytes"));
  EXPECT_EQ(manager->GetAllocation(Tuple()), alloc);
}

TEST_F(AllocationTest, FailedWriteToClientIsLoggedAndTheLoopGoesOn) {
  turnSocket->SetWriteError(common::Error::New("send buffer full"));
  alloc->AddPermission(NewPermission(peer, log));
  ASSERT_FALSE(alloc->AddChannelBind(NewChannelBind(0x4000, UDP("198.51.100.8:1"), log), 10min));
  relay->Inject(Payload(4), peer);
  relay->Inject(Payload(4), UDP("198.51.100.8:1"));
  EXPECT_TRUE(Eventually([&] {
    return log->Has("Error Failed to send DataIndication from allocation 198.51.100.7:6000 send buffer full") &&
           log->Has("Error Failed to send ChannelData from allocation 198.51.100.8:1 send buffer full");
  }));
  turnSocket->SetWriteError({});
  relay->Inject(Payload(4), peer);
  NthWrite(0);
}

// Regression: a client that stopped reading over TCP made one error line per
// datagram relayed to it (327,389 lines in 5 s). The relay loops' lines go
// through limiters shared by the manager's allocations: a flood through two
// allocations makes five lines, and the next line a window later follows
// one that counts every line left out. Datagrams from peers without
// permission are limited the same way.
TEST_F(ManagerFixture, RelayLoopLinesAreRateLimitedPerManager) {
  const common::Addr peer = UDP("198.51.100.7:6000");
  std::vector<std::shared_ptr<FakePacketConn>> relays;
  for (uint16_t port : {5000, 5001}) {
    auto a = Create(Tuple(port));
    ASSERT_FALSE(a->AddChannelBind(NewChannelBind(0x4000, peer, log), 10min));
    relays.push_back(RelaySocketOf(a));
    ASSERT_TRUE(Eventually([&] { return relays.back()->reads.load() >= 1; })) << "the relay loop reads";
  }
  turnSocket->SetWriteError(common::Error::Wrap("sendto: queue full", common::errSendQueueFull));

  auto count = [&](std::string_view prefix) {
    const auto lines = log->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // Each relay socket has read everything injected so far once its next
  // read is pending.
  auto relayAll = [&](size_t datagrams, const common::Addr& from) {
    for (auto& relay : relays) {
      const int before = relay->reads.load();
      for (size_t i = 0; i < datagrams; ++i) relay->Inject(Payload(8), from);
      EXPECT_TRUE(Eventually([&] { return relay->reads.load() >= before + static_cast<int>(datagrams); }));
    }
  };
  constexpr size_t kFlood = 100;
  relayAll(kFlood, peer);
  EXPECT_EQ(count("Error Failed to send ChannelData from allocation"), 5);

  clock->Advance(1s);
  relays[0]->Inject(Payload(8), peer);
  ASSERT_TRUE(Eventually([&] { return count("Error Failed to send ChannelData from allocation") == 6; }));
  EXPECT_EQ(count(fmt::format("Error Failed to send from allocation: suppressed {} similar messages", 2 * kFlood - 5)),
            1);

  relayAll(kFlood, UDP("198.51.100.99:1"));
  EXPECT_EQ(count("Info No Permission or Channel exists for 198.51.100.99:1"), 5);
}

}  // namespace
}  // namespace turn::allocation::testing
