// Refresh, CreatePermission, Send indication, ChannelBind and ChannelData.
#include "turn/allocation/errors.h"
#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each constant joins a method and a class, so comparing it with an answer's Type checks both at
// once: a success for another method fails as surely as an error response.
constexpr auto kRefreshOK = stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse);
constexpr auto kPermissionOK = stun::NewType(stun::MethodCreatePermission, stun::ClassSuccessResponse);
constexpr auto kPermissionErr = stun::NewType(stun::MethodCreatePermission, stun::ClassErrorResponse);
constexpr auto kBindOK = stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse);
constexpr auto kBindErr = stun::NewType(stun::MethodChannelBind, stun::ClassErrorResponse);

// Keeps the order of the attributes and any repeats, so comparing the result with a literal list
// also proves that the answer carries nothing else.
std::vector<stun::AttrType> TypesOf(const stun::Message& m) {
  std::vector<stun::AttrType> types;
  for (const auto& a : m.Attributes) types.push_back(a.Type);
  return types;
}

// A missing or unreadable LIFETIME fails the test here without ending it. The cast drops fractions
// of a second.
std::chrono::seconds LifetimeOf(const stun::Message& m) {
  proto::Lifetime l;
  EXPECT_FALSE(l.GetFrom(m));
  return std::chrono::duration_cast<std::chrono::seconds>(l.Duration);
}

// An indication from the client carries no credentials here: it has no USERNAME, NONCE or
// MESSAGE-INTEGRITY, so what lets its data through is the allocation and its permissions.
stun::Message SendIndication(const common::Addr& peer, std::span<const uint8_t> data) {
  stun::Message m;
  EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                       proto::PeerAddress(peer.ip, peer.port), proto::Data(data)));
  return m;
}

// Number and Data must be set before Encode, which builds Raw from them. The tests use the result
// both as the client's input and as the exact bytes expected back.
std::vector<uint8_t> Frame(uint16_t number, std::span<const uint8_t> data) {
  proto::ChannelData c;
  c.Number = number;
  c.Data = data;
  c.Encode();
  return c.Raw;
}

// --- Refresh -----------------------------------------------------------------

class RefreshTest : public HandlerTest {};

// Deleting an allocation that does not exist counts as done, so a client that repeats a delete
// whose answer was lost gets a success again.
TEST_F(RefreshTest, ZeroLifetimeWithoutAllocationStillSucceeds) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around Handle means that
  // the request was handled without one.
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kRefreshOK);
  EXPECT_EQ(LifetimeOf(answer), 0s);
  EXPECT_EQ(TypesOf(answer), (std::vector{stun::AttrLifetime, stun::AttrMessageIntegrity}));
  // Check returns an error too: false means that the answer's MESSAGE-INTEGRITY verifies under the
  // user's key.
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
}

// Without a LIFETIME the request asks for the default, not for a delete, so it needs an allocation
// to extend. The failure goes to the caller of the handler and the client hears nothing.
TEST_F(RefreshTest, NonzeroLifetimeWithoutAllocationIsNotAnswered) {
  const common::Error err = Handle(Authed(stun::MethodRefresh));
  // The key at the end of the text is the client's address followed by the listening address, the
  // pair under which the allocation was looked up.
  EXPECT_EQ(err.Text(), "failed to handle Refresh-request from 127.0.0.1:40000: no allocation found for "
                        "127.0.0.1:40000:0.0.0.0:3478");
  ExpectNoAnswer();
}

TEST_F(RefreshTest, LifetimeRequestedIsGrantedOrDefaulted) {
  Allocate();
  // No LIFETIME gives 600 s. 5000 s is not granted as asked and also comes back as 600 s, while
  // 120 s is granted unchanged.
  struct Case {
    std::optional<std::chrono::seconds> requested;
    std::chrono::seconds granted;
  } cases[] = {{std::nullopt, 600s}, {5000s, 600s}, {120s, 120s}};
  for (auto& c : cases) {
    std::optional<proto::Lifetime> l;
    if (c.requested) l.emplace(*c.requested);
    // The attribute is passed by pointer so that one call serves both kinds of case; null stands
    // for a request without LIFETIME. The optional outlives the call that reads it.
    ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, l ? &*l : nullptr)));
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kRefreshOK);
    EXPECT_EQ(LifetimeOf(answer), c.granted);
  }
  // The three refreshes changed only the lifetime; the allocation is still the client's.
  EXPECT_NE(ClientAllocation(), nullptr);
}

TEST_F(RefreshTest, ZeroLifetimeEndsTheAllocation) {
  Allocate();
  // Holding this pointer keeps the object alive after the manager has dropped it, so that its
  // relay socket can still be examined below.
  auto a = ClientAllocation();
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))));
  EXPECT_EQ(LifetimeOf(TakeAnswer()), 0s);
  EXPECT_EQ(ClientAllocation(), nullptr);
  // Its relay socket is closed: writing to it fails.
  const std::vector<uint8_t> data{1};
  EXPECT_TRUE(a->RelaySocket()->WriteTo(data, client).err);

  // A later CreatePermission gets no answer at all.
  LoopbackUdpSocket peer;
  // The credentials are valid and the address is well formed, so the missing allocation is the one
  // reason left for the failure.
  EXPECT_TRUE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, 1))));
  ExpectNoAnswer();
}

// --- CreatePermission and Send ---------------------------------------------

class PermissionTest : public HandlerTest {};

// The request has no credentials, which would normally earn a challenge. Getting
// errNoAllocationFound instead shows that the allocation is looked up before authentication.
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
  // The success response lists no addresses: its type alone tells the client that both were
  // accepted.
  EXPECT_EQ(TypesOf(answer), std::vector{stun::AttrMessageIntegrity});
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
  auto a = ClientAllocation();
  // A permission covers every port of the IP.
  EXPECT_NE(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 9)), nullptr);
  EXPECT_NE(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 2), 2000)), nullptr);
  // An address that the request did not name stays without a permission, although it is a
  // neighbour of the two that were.
  EXPECT_EQ(a->GetPermission(common::Addr::UDP(common::IP::V4(192, 0, 2, 3), 2000)), nullptr);
}

// RFC 5766 section 9.2: all or nothing. Each refusal is an error response
// with ERROR-CODE only, and no permission is installed, not even for the
// valid addresses before the failing one.
TEST_F(PermissionTest, RefusalsInstallNothing) {
  Allocate();
  const proto::PeerAddress good(common::IP::V4(192, 0, 2, 7), 1);
  // The second byte is the address family, for which STUN defines 1 (IPv4) and 2 (IPv6). The value
  // has the full 8 bytes of an IPv4 address, so it is the family that is refused and not the
  // length.
  const std::vector<uint8_t> badFamily{0, 3, 0, 0, 1, 2, 3, 4};
  // An IPv4 value of 6 bytes and an IPv6 one of 12: cut short, not padded
  // with zeros.
  const std::vector<uint8_t> shortV4{0, 1, 0x21, 0x12, 0xe1, 0x12};
  const std::vector<uint8_t> shortV6{0, 2, 0x21, 0x12, 1, 2, 3, 4, 5, 6, 7, 8};
  const stun::RawAttribute malformed(stun::AttrXORPeerAddress, badFamily);
  const stun::RawAttribute truncatedV4(stun::AttrXORPeerAddress, shortV4);
  const stun::RawAttribute truncatedV6(stun::AttrXORPeerAddress, shortV6);
  // This address is well formed. It is refused because the fixture's relay sockets are IPv4, which
  // gives it a code of its own, 443 instead of 400.
  const proto::PeerAddress v6(*common::IP::Parse("2001:db8::1"), 1);
  // An empty cause means that the case checks only that some error came back. The bad address
  // comes after the good one, so a handler that installed addresses while still reading them would
  // leave a permission behind.
  struct Case {
    std::string name;
    stun::Message req;
    int code;
    common::Error cause;
  } cases[] = {
      {"no XOR-PEER-ADDRESS", Authed(stun::MethodCreatePermission), 400, errNoPeerAddress},
      {"malformed second address", Authed(stun::MethodCreatePermission, good, malformed), 400, {}},
      {"truncated IPv4 address", Authed(stun::MethodCreatePermission, good, truncatedV4), 400,
       stun::ErrUnexpectedEOF},
      {"truncated IPv6 address", Authed(stun::MethodCreatePermission, good, truncatedV6), 400,
       stun::ErrUnexpectedEOF},
      {"IPv6 peer on an IPv4 relay", Authed(stun::MethodCreatePermission, good, v6), 443, errPeerFamilyMismatch},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Error err = Handle(c.req);
    EXPECT_TRUE(err);
    if (c.cause) {
      EXPECT_TRUE(err.Is(c.cause)) << err.Text();
    }
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kPermissionErr);
    // The client matches answers to requests by transaction ID, so an error response has to repeat
    // it as well.
    EXPECT_EQ(answer.TransactionID, c.req.TransactionID);
    EXPECT_EQ(ErrorCodeOf(answer), c.code);
    EXPECT_EQ(TypesOf(answer), std::vector{stun::AttrErrorCode});
    // Checked within each case, while the count is still known to start at zero, so a permission
    // left behind is reported under the case that caused it.
    EXPECT_EQ(ClientAllocation()->PermissionCount(), 0u);
  }
}

// Each allocation holds at most kMaxPermissions peer IPs; refreshing one it
// holds is always possible.
TEST_F(PermissionTest, PermissionsBeyondTheCapGet508) {
  Allocate();
  auto a = ClientAllocation();
  // Fills the allocation directly, without a request per peer, and leaves exactly one place free.
  // The index is spread over the last two octets: i = 300 gives 198.51.1.44.
  for (uint32_t i = 0; a->PermissionCount() < allocation::kMaxPermissions - 1; ++i) {
    ASSERT_FALSE(a->AddPermission(allocation::NewPermission(
        common::Addr::UDP(common::IP::V4(198, 51, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)), 1), log)));
  }
  // This is the IP of the first round of the loop, i = 0. The port differs from the one used
  // there, which does not matter because permissions go by IP.
  const proto::PeerAddress held(common::IP::V4(198, 51, 0, 0), 9);
  const proto::PeerAddress new1(common::IP::V4(203, 0, 113, 1), 9);
  const proto::PeerAddress new2(common::IP::V4(203, 0, 113, 2), 9);

  // Two new IPs compete for one free place. The first would fit, but the request is refused as a
  // whole: the count stays one below the cap and new1 gets no permission.
  ASSERT_TRUE(Handle(Authed(stun::MethodCreatePermission, held, new1, new2)).Is(allocation::errTooManyPermissions));
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 508);
  EXPECT_EQ(a->PermissionCount(), allocation::kMaxPermissions - 1);
  EXPECT_EQ(a->GetPermission(common::Addr::UDP(new1.IP, 1)), nullptr);

  // One new IP, named twice, and one held: fits exactly.
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission, held, new1, new1)));
  EXPECT_EQ(TakeAnswer().Type, kPermissionOK);
  EXPECT_EQ(a->PermissionCount(), allocation::kMaxPermissions);

  // Full: a ChannelBind to a new IP gets 508 and binds nothing; one to a
  // permitted IP still works.
  EXPECT_TRUE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000), new2))
                  .Is(allocation::errTooManyPermissions));
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 508);
  // A binding needs a permission for its peer, so the full permission table must stop the request
  // before the channel is stored.
  EXPECT_EQ(a->GetChannelByNumber(0x4000), nullptr);
  // The same channel number is free for new1, whose IP already has a permission, so nothing has to
  // be added to the full table.
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000), new1)));
  EXPECT_EQ(TakeAnswer().Type, kBindOK);
}

TEST_F(PermissionTest, SendIndicationReachesOnlyPermittedPeers) {
  Allocate();
  LoopbackUdpSocket peer;
  const std::vector<uint8_t> data{'h', 'e', 'l', 'l', 'o'};

  const common::Error refused = Handle(SendIndication(peer.Addr(), data));
  EXPECT_TRUE(refused.Is(errNoPermission));
  // The text is matched only up to the colon because the peer's port is not fixed by the test.
  EXPECT_THAT(refused.Text(), HasSubstr("unable to handle send-indication, no permission added: 127.0.0.1:"));
  EXPECT_FALSE(peer.Recv(100ms).has_value());  // real time: a real socket that must stay silent

  // Permission for the IP with another port; the data goes to the port the
  // indication names.
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, 1))));
  // Taking the answer here also empties the captured writes, so that the checks below see only
  // what the indication and the peer cause.
  EXPECT_EQ(TakeAnswer().Type, kPermissionOK);
  ASSERT_FALSE(Handle(SendIndication(peer.Addr(), data)));
  auto got = peer.RecvFrom();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, data);
  // The peer sees the datagram coming from the allocation's relay port, not from the listening
  // socket. That is the address it has to answer to.
  EXPECT_EQ(got->second, ClientAllocation()->RelayAddr().port);
  ExpectNoAnswer();

  // And the peer's answer comes back to the client as a Data indication.
  const std::vector<uint8_t> reply{'w', 'o', 'r', 'l', 'd'};
  peer.SendTo(ClientAllocation()->RelayAddr(), reply);
  // The relay loop reads the peer's datagram on its own, outside any call to Handle, so the test
  // has to wait for the write to appear.
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  auto indication = TakeAnswer();
  // No channel is bound to this peer, so its data is wrapped in a STUN Data indication and not in
  // a ChannelData frame.
  EXPECT_EQ(indication.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  proto::Data d;
  ASSERT_FALSE(d.GetFrom(indication));
  EXPECT_TRUE(std::ranges::equal(d.Value, reply));
}

TEST_F(PermissionTest, MalformedSendIndicationsAreDropped) {
  Allocate();
  const std::vector<uint8_t> data{1, 2, 3};
  // An indication has no response, not even an error one. Each drop below can therefore be seen
  // only in the returned error, and the last line checks that nothing was written for any of them.
  auto noData = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication),
                      proto::PeerAddress(common::IP::V4(127, 0, 0, 1), 9));
  EXPECT_THAT(Handle(noData).Text(), HasSubstr("attribute not found"));
  auto noPeer = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), proto::Data(data));
  EXPECT_THAT(Handle(noPeer).Text(), HasSubstr("attribute not found"));
  // A truncated address is dropped as malformed, never read as the partly
  // zero 0.0.0.0:0 (for which there is a permission here).
  ClientAllocation()->AddPermission(allocation::NewPermission(common::Addr::UDP(common::IP::V4(0, 0, 0, 0), 1), log));
  // Ports and addresses are XORed with the magic cookie, which begins 0x2112. The port 0x2112
  // becomes 0 and so do the two address bytes present. If the missing two were filled with zeros,
  // the permission above would let the data through.
  const std::vector<uint8_t> shortV4{0, 1, 0x21, 0x12, 0x21, 0x12};
  auto truncated = Plain(stun::NewType(stun::MethodSend, stun::ClassIndication),
                         stun::RawAttribute(stun::AttrXORPeerAddress, shortV4), proto::Data(data));
  EXPECT_TRUE(Handle(truncated).Is(stun::ErrUnexpectedEOF));
  // Another client port means another allocation key, under which nothing is found. The indication
  // itself is well formed, so this is the lookup failing and not the parsing.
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
  // No CreatePermission comes first: the binding installs the permission for the peer's IP itself,
  // and the data below relies on that.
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
  peer.SendTo(ClientAllocation()->RelayAddr(), reply);
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  // The frame is read from the captured writes directly, since TakeAnswer decodes STUN messages
  // and this is ChannelData. The writes must then be cleared by hand, or the TakeAnswer further
  // down would find two datagrams.
  auto frame = conn->Writes().front();
  conn->ClearWrites();
  EXPECT_EQ(frame.addr, client);
  // Comparing whole frames covers the channel number and the length field as well as the payload.
  EXPECT_EQ(frame.bytes, Frame(0x4000, reply));

  // Repeating the same binding succeeds (a refresh).
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  EXPECT_EQ(TakeAnswer().Type, kBindOK);
}

// Each allocation holds at most kMaxChannelBindings bindings: a new one
// beyond gets 508 and binds nothing; refreshing one it holds still works.
// Regression: the channel numbers alone bounded an allocation at 16,384
// bindings (about 13.6 MB).
TEST_F(ChannelTest, BindingsBeyondTheCapGet508) {
  Allocate();
  auto a = ClientAllocation();
  // One peer IP at many ports: one permission, so only the binding cap counts.
  const common::IP peerIP = common::IP::V4(198, 51, 100, 7);
  // Number 0x4000 + i belongs to port 1000 + i, so 0x4002 is bound to port 1002. The loop stops
  // one short of the cap, and the last place is taken through the handler.
  for (uint16_t i = 0; i < allocation::kMaxChannelBindings - 1; ++i) {
    const common::Addr peer = common::Addr::UDP(peerIP, static_cast<uint16_t>(1000 + i));
    ASSERT_FALSE(a->AddChannelBind(allocation::NewChannelBind(static_cast<uint16_t>(0x4000 + i), peer, log), 10min));
  }
  const auto bind = [&](uint16_t number, uint16_t port) {
    return Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(number), proto::PeerAddress(peerIP, port)));
  };
  const auto last = static_cast<uint16_t>(0x4000 + allocation::kMaxChannelBindings - 1);
  ASSERT_FALSE(bind(last, static_cast<uint16_t>(1000 + allocation::kMaxChannelBindings - 1)));
  EXPECT_EQ(TakeAnswer().Type, kBindOK);

  const auto beyond = static_cast<uint16_t>(last + 1);
  // The peer's IP is already permitted and neither the number nor port 9 is in use, so the cap on
  // bindings is what refuses this.
  EXPECT_TRUE(bind(beyond, 9).Is(allocation::errTooManyChannelBindings));
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 508);
  EXPECT_EQ(a->GetChannelByNumber(beyond), nullptr);
  // A binding can be found by number and by peer address; the refusal must leave neither entry
  // behind.
  EXPECT_EQ(a->GetChannelByAddr(common::Addr::UDP(peerIP, 9)), nullptr);

  for (uint16_t number : {uint16_t{0x4000}, last}) {
    // The port is worked out from the number to give the pair already bound: 0x4000 goes with
    // 1000. Any other port would be a conflict, not a refresh.
    ASSERT_FALSE(bind(number, static_cast<uint16_t>(1000 + number - 0x4000)));
    EXPECT_EQ(TakeAnswer().Type, kBindOK);
  }
  EXPECT_EQ(a->PermissionCount(), 1u);
}

TEST_F(ChannelTest, RefusedBindingsGet400) {
  Allocate();
  const proto::PeerAddress p1(common::IP::V4(192, 0, 2, 1), 1000);
  const proto::PeerAddress p2(common::IP::V4(192, 0, 2, 2), 2000);
  // This binding is the ground for the two conflict cases below: one reuses its number for p2, the
  // other its peer for 0x4002.
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4001), p1)));
  ASSERT_EQ(TakeAnswer().Type, kBindOK);

  // A CHANNEL-NUMBER value is 4 bytes, the number and two reserved ones. These two bytes hold a
  // number that could be bound, but the attribute is refused for its size.
  std::vector<uint8_t> two{0x40, 0x02};
  const stun::RawAttribute shortNumber(stun::AttrChannelNumber, two);
  const std::vector<uint8_t> shortV4{0, 1, 0x21, 0x12, 0xe1, 0x12};
  const stun::RawAttribute truncatedPeer(stun::AttrXORPeerAddress, shortV4);
  // The cause is a part of the error's text, which tells apart refusals that look alike to the
  // client: each gets the same 400.
  struct Case {
    std::string name;
    stun::Message req;
    std::string cause;
  } cases[] = {
      // RFC 5766 section 11.2: only 0x4000-0x7FFF may be bound.
      {"number 0x3FFF", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x3FFF), p2),
       "channel number 0x3fff outside 0x4000-0x7FFF"},
      {"number 0x8000", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x8000), p2), "outside"},
      {"number 0", Authed(stun::MethodChannelBind, proto::ChannelNumber(0), p2), "outside"},
      {"number 0xFFFF", Authed(stun::MethodChannelBind, proto::ChannelNumber(0xFFFF), p2), "outside"},
      {"truncated XOR-PEER-ADDRESS", Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4003), truncatedPeer),
       "unexpected EOF"},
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
    // With ErrorCodeOf having found ERROR-CODE, one attribute means that there is no other.
    EXPECT_EQ(answer.Attributes.size(), 1u);
  }
  auto a = ClientAllocation();
  // 0x4001 is left out because it is properly bound to p1. The others were each named by a refused
  // request and must still be free.
  for (uint16_t n : {0x3FFF, 0x4002, 0x4003, 0x8000, 0, 0xFFFF}) EXPECT_EQ(a->GetChannelByNumber(n), nullptr) << n;
  EXPECT_EQ(a->GetChannelByAddr(common::Addr::UDP(p2.IP, p2.Port)), nullptr);
  // The refused bindings must not leave a permission for p2 either, so the checks have to come
  // before anything is installed.
  EXPECT_EQ(a->GetPermission(common::Addr::UDP(p2.IP, p2.Port)), nullptr);
}

TEST_F(ChannelTest, BothEndsOfTheRangeBind) {
  Allocate();
  for (uint16_t n : {0x4000, 0x7FFF}) {
    // The number doubles as the port, which makes two different peers on one IP. With the same
    // port, the second bind would be refused because a peer can have only one channel.
    const proto::PeerAddress peer(common::IP::V4(192, 0, 2, 1), n);
    ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(n), peer)));
    EXPECT_EQ(TakeAnswer().Type, kBindOK);
  }
  // An IPv6 peer on this IPv4 relay could never be reached: 443.
  EXPECT_TRUE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4001),
                            proto::PeerAddress(*common::IP::Parse("2001:db8::1"), 1)))
                  .Is(errPeerFamilyMismatch));
  // The number is in range and unused, so the peer's family is the only ground for refusal, with
  // the same 443 as for CreatePermission.
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 443);
  EXPECT_EQ(ClientAllocation()->GetChannelByNumber(0x4001), nullptr);
}

// The nonce and the signature are those of a proper request, and still neither a success nor an
// error response is sent.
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
  // The channel number is printed in hex without a prefix: 4001 here is 0x4001.
  EXPECT_EQ(err.Text(), "unable to handle ChannelData from 127.0.0.1:40000: no channel bind found for 4001");
  EXPECT_TRUE(err.Is(errNoSuchChannelBind));
  ExpectNoAnswer();
}

TEST_F(ChannelTest, ExpiredBindingNoLongerCarriesData) {
  // A server whose bindings last 1 s.
  Allocate();
  // The timeout is part of the server state given to each request, so it has to be set before the
  // ChannelBind that takes it.
  channelBindTimeout = 1s;
  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                             proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  ASSERT_EQ(TakeAnswer().Type, kBindOK);
  // The binding ends when the clock reaches its full second, not after it. The manager's timers
  // run on this clock, so the test does not sleep.
  clock->Advance(1s);
  // Only the binding has run out. The allocation lasts longer and is still found, so the frame
  // below fails for want of a channel.
  ASSERT_EQ(ClientAllocation()->GetChannelByNumber(0x4000), nullptr);
  const std::vector<uint8_t> data{1};
  EXPECT_TRUE(Handle(Frame(0x4000, data)).Is(errNoSuchChannelBind));
}

}  // namespace
}  // namespace turn::server::testing
