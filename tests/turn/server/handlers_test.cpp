// Refresh, CreatePermission, Send indication, ChannelBind and ChannelData.
#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kRefreshOK = stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse);
constexpr auto kPermissionOK = stun::NewType(stun::MethodCreatePermission, stun::ClassSuccessResponse);
constexpr auto kPermissionErr = stun::NewType(stun::MethodCreatePermission, stun::ClassErrorResponse);
constexpr auto kBindOK = stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse);
constexpr auto kBindErr = stun::NewType(stun::MethodChannelBind, stun::ClassErrorResponse);

std::vector<stun::AttrType> TypesOf(const stun::Message& m) {
  std::vector<stun::AttrType> types;
  for (const auto& a : m.Attributes) types.push_back(a.Type);
  return types;
}

std::chrono::seconds LifetimeOf(const stun::Message& m) {
  proto::Lifetime l;
  EXPECT_FALSE(l.GetFrom(m));
  return std::chrono::duration_cast<std::chrono::seconds>(l.Duration);
}

stun::Message SendIndication(const common::Addr& peer, std::span<const uint8_t> data) {
  stun::Message m;
  EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                       proto::PeerAddress(peer.ip, peer.port), proto::Data(data)));
  return m;
}

std::vector<uint8_t> Frame(uint16_t number, std::span<const uint8_t> data) {
  proto::ChannelData c;
  c.Number = number;
  c.Data = data;
  c.Encode();
  return c.Raw;
}

// --- Refresh -----------------------------------------------------------------

class RefreshTest : public HandlerTest {};

TEST_F(RefreshTest, ZeroLifetimeWithoutAllocationStillSucceeds) {
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kRefreshOK);
  EXPECT_EQ(LifetimeOf(answer), 0s);
  EXPECT_EQ(TypesOf(answer), (std::vector{stun::AttrLifetime, stun::AttrMessageIntegrity}));
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
}

TEST_F(RefreshTest, NonzeroLifetimeWithoutAllocationIsNotAnswered) {
  const common::Error err = Handle(Authed(stun::MethodRefresh));
  EXPECT_EQ(err.Text(), "failed to handle Refresh-request from 127.0.0.1:40000: no allocation found for "
                        "127.0.0.1:40000:0.0.0.0:3478");
  ExpectNoAnswer();
}

TEST_F(RefreshTest, LifetimeRequestedIsGrantedOrDefaulted) {
  Allocate();
  struct Case {
    std::optional<std::chrono::seconds> requested;
    std::chrono::seconds granted;
  } cases[] = {{std::nullopt, 600s}, {5000s, 600s}, {120s, 120s}};
  for (auto& c : cases) {
    std::optional<proto::Lifetime> l;
    if (c.requested) l.emplace(*c.requested);
    ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, l ? &*l : nullptr)));
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kRefreshOK);
    EXPECT_EQ(LifetimeOf(answer), c.granted);
  }
  EXPECT_NE(ClientAllocation(), nullptr);
}

TEST_F(RefreshTest, ZeroLifetimeEndsTheAllocation) {
  Allocate();
  auto a = ClientAllocation();
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))));
  EXPECT_EQ(LifetimeOf(TakeAnswer()), 0s);
  EXPECT_EQ(ClientAllocation(), nullptr);
  // Its relay socket is closed: writing to it fails.
  const std::vector<uint8_t> data{1};
  EXPECT_TRUE(a->RelaySocket->WriteTo(data, client).err);

  // A later CreatePermission gets no answer at all.
  LoopbackUdpSocket peer;
  EXPECT_TRUE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, 1))));
  ExpectNoAnswer();
}

// --- CreatePermission and Send ---------------------------------------------

class PermissionTest : public HandlerTest {};

TEST_F(PermissionTest, WithoutAllocationNoAnswerNotEvenAChallenge) {
  auto req = Plain(stun::NewType(stun::MethodCreatePermission, stun::ClassRequest),
                   proto::PeerAddress(common::IP::V4(127, 0, 0, 1), 5000));
  EXPECT_TRUE(Handle(req).Is(errNoAllocationFound));
  ExpectNoAnswer();
}

TEST_F(PermissionTest, InstallsEveryPeerAddress) {
  Allocate();
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(common::IP::V4(192, 0, 2, 1), 1000),
                             proto::PeerAddress(common::IP::V4(192, 0, 2, 2), 2000))));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kPermissionOK);
  EXPECT_EQ(TypesOf(answer), std::vector{stun::AttrMessageIntegrity});
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
  auto a = ClientAllocation();
  // A permission covers every port of the IP.
  EXPECT_NE(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 9)), nullptr);
  EXPECT_NE(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 2), 2000)), nullptr);
  EXPECT_EQ(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 3), 2000)), nullptr);
}

TEST_F(PermissionTest, NothingInstalledGetsAnErrorClassAnswerWithIntegrityOnly) {
  Allocate();
  // No XOR-PEER-ADDRESS at all.
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission)));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kPermissionErr);
  EXPECT_EQ(TypesOf(answer), std::vector{stun::AttrMessageIntegrity});

  // A malformed second address: the first stays installed, the answer is
  // of the error class all the same.
  std::vector<uint8_t> bad{0, 3, 0, 0, 1, 2, 3, 4};
  const stun::RawAttribute malformed(stun::AttrXORPeerAddress, bad);
  ASSERT_FALSE(
      Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(common::IP::V4(192, 0, 2, 7), 1), malformed)));
  EXPECT_EQ(TakeAnswer().Type, kPermissionErr);
  EXPECT_NE(ClientAllocation()->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 7), 1)), nullptr);
}

TEST_F(PermissionTest, SendIndicationReachesOnlyPermittedPeers) {
  Allocate();
  LoopbackUdpSocket peer;
  const std::vector<uint8_t> data{'h', 'e', 'l', 'l', 'o'};

  const common::Error refused = Handle(SendIndication(peer.Addr(), data));
  EXPECT_TRUE(refused.Is(errNoPermission));
  EXPECT_THAT(refused.Text(), HasSubstr("unable to handle send-indication, no permission added: 127.0.0.1:"));
  EXPECT_FALSE(peer.Recv(100ms).has_value());

  // Permission for the IP with another port; the data goes to the port the
  // indication names.
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, 1))));
  EXPECT_EQ(TakeAnswer().Type, kPermissionOK);
  ASSERT_FALSE(Handle(SendIndication(peer.Addr(), data)));
  auto got = peer.RecvFrom();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, data);
  EXPECT_EQ(got->second, ClientAllocation()->RelayAddr.port);
  ExpectNoAnswer();

  // And the peer's answer comes back to the client as a Data indication.
  const std::vector<uint8_t> reply{'w', 'o', 'r', 'l', 'd'};
  peer.SendTo(ClientAllocation()->RelayAddr, reply);
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  auto indication = TakeAnswer();
  EXPECT_EQ(indication.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  proto::Data d;
  ASSERT_FALSE(d.GetFrom(indication));
  EXPECT_TRUE(std::ranges::equal(d.Value, reply));
}

TEST_F(PermissionTest, MalformedSendIndicationsAreDropped) {
  Allocate();
  const std::vector<uint8_t> data{1, 2, 3};
  auto noData = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication),
                      proto::PeerAddress(common::IP::V4(127, 0, 0, 1), 9));
  EXPECT_THAT(Handle(noData).Text(), HasSubstr("attribute not found"));
  auto noPeer = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), proto::Data(data));
  EXPECT_THAT(Handle(noPeer).Text(), HasSubstr("attribute not found"));
  client.port++;
  EXPECT_TRUE(Handle(SendIndication(common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 9), data))
                  .Is(errNoAllocationFound));
  ExpectNoAnswer();
}

// --- ChannelBind and ChannelData --------------------------------------------

class ChannelTest : public HandlerTest {};

TEST_F(ChannelTest, BoundChannelCarriesDataBothWays) {
  Allocate();
  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kBindOK);
  EXPECT_EQ(TypesOf(answer), std::vector{stun::AttrMessageIntegrity});
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));

  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  ASSERT_FALSE(Handle(Frame(0x4000, data)));
  auto got = peer.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
  ExpectNoAnswer();

  const std::vector<uint8_t> reply{9, 8, 7};
  peer.SendTo(ClientAllocation()->RelayAddr, reply);
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  auto frame = conn->Writes().front();
  conn->ClearWrites();
  EXPECT_EQ(frame.addr, client);
  EXPECT_EQ(frame.bytes, Frame(0x4000, reply));

  // Repeating the same binding succeeds (a refresh).
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  EXPECT_EQ(TakeAnswer().Type, kBindOK);
}

TEST_F(ChannelTest, RefusedBindingsGet400) {
  Allocate();
  const proto::PeerAddress p1(common::IP::V4(192, 0, 2, 1), 1000);
  const proto::PeerAddress p2(common::IP::V4(192, 0, 2, 2), 2000);
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4001), p1)));
  ASSERT_EQ(TakeAnswer().Type, kBindOK);

  std::vector<uint8_t> two{0x40, 0x02};
  const stun::RawAttribute shortNumber(stun::AttrChannelNumber, two);
  struct Case {
    std::string name;
    stun::Message req;
    std::string cause;
  } cases[] = {
      {"number bound to another peer", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4001), p2),
       "you cannot use the same channel number with different peer"},
      {"peer bound to another number", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4002), p1),
       "you cannot use the same channel number with different peer"},
      {"no CHANNEL-NUMBER", Authed(stun::MethodChannelBind, p2), "attribute not found"},
      {"malformed CHANNEL-NUMBER", Authed(stun::MethodChannelBind, shortNumber, p2), "attribute size is invalid"},
      {"no XOR-PEER-ADDRESS", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4003)),
       "attribute not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Handle(c.req).Text(), HasSubstr(c.cause));
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kBindErr);
    EXPECT_EQ(answer.TransactionID, c.req.TransactionID);
    EXPECT_EQ(ErrorCodeOf(answer), 400);
    EXPECT_EQ(answer.Attributes.size(), 1u);
  }
}

TEST_F(ChannelTest, NumberOutsideTheRangeIsBoundButNeverRoutedAsChannelData) {
  Allocate();
  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x3FFF),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  EXPECT_EQ(TakeAnswer().Type, kBindOK);

  // A frame on that number is taken for STUN, fails to decode and goes
  // nowhere, although the binding exists.
  const std::vector<uint8_t> data{1, 2, 3, 4};
  EXPECT_THAT(Handle(Frame(0x3FFF, data)).Text(), StartsWith("failed to create stun message from packet: "));
  EXPECT_FALSE(peer.Recv(100ms).has_value());
  ExpectNoAnswer();
}

TEST_F(ChannelTest, WithoutAllocationNoAnswer) {
  auto req = Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                    proto::PeerAddress(common::IP::V4(192, 0, 2, 1), 1000));
  EXPECT_TRUE(Handle(req).Is(errNoAllocationFound));
  ExpectNoAnswer();
}

TEST_F(ChannelTest, ChannelDataOnAnUnboundNumberIsDropped) {
  Allocate();
  const std::vector<uint8_t> data{1};
  const common::Error err = Handle(Frame(0x4001, data));
  EXPECT_EQ(err.Text(), "unable to handle ChannelData from 127.0.0.1:40000: no channel bind found for 4001");
  EXPECT_TRUE(err.Is(errNoSuchChannelBind));
  ExpectNoAnswer();
}

TEST_F(ChannelTest, ExpiredBindingNoLongerCarriesData) {
  // A server whose bindings last 1 s.
  Allocate();
  channelBindTimeout = 1s;
  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  ASSERT_EQ(TakeAnswer().Type, kBindOK);
  ASSERT_TRUE(Eventually([&] { return ClientAllocation()->GetChannelByNumber(0x4000) == nullptr; }, 10s));
  const std::vector<uint8_t> data{1};
  EXPECT_TRUE(Handle(Frame(0x4000, data)).Is(errNoSuchChannelBind));
}

}  // namespace
}  // namespace turn::server::testing
