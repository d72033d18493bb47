/*
 * Drives the server's handling of STUN Allocate requests and checks three things: the answer sent,
 * the error returned, and what is left in the allocation manager and quota. A test builds a
 * request with Plain or Authed, passes it to Handle, then collects the reply with TakeAnswer
 * before sending the next one. The builders draw on shared fixture state, chiefly client, nonce
 * and key. A nonce is bound to the client's address, so a test that changes client must renew
 * nonce before it signs another request. An Error is false when nothing failed, so EXPECT_FALSE
 * around Handle, GetFrom or Check expects success.
 */
#include "turn/allocation/errors.h"
#include "turn/allocation/quota.h"
#include "turn/server/alternates.h"
#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;

// Adds the two Allocate response types to the shared handler fixture. A STUN type combines method
// and class, so one comparison with answer.Type rules out both a wrong method and a wrong class.
class AllocateTest : public HandlerTest {
 protected:
  static constexpr auto kSuccess = stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse);
  static constexpr auto kError = stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse);
};

TEST_F(AllocateTest, WithoutCredentialsGetsAChallenge) {
  auto req = Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                   proto::RequestedTransport(proto::ProtoUDP));
  // A challenge is a normal step of the credential exchange, so Handle reports no error although
  // the client receives a 401.
  EXPECT_FALSE(Handle(req));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kError);
  EXPECT_EQ(ErrorCodeOf(answer), 401);
  EXPECT_EQ(ClientAllocation(), nullptr);
}

TEST_F(AllocateTest, SuccessAnswerCarriesRelayLifetimeMappedAddressAndIntegrity) {
  auto req = Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
  ASSERT_FALSE(Handle(req));
  auto answer = TakeAnswer();
  ASSERT_EQ(answer.Type, kSuccess);
  EXPECT_EQ(answer.TransactionID, req.TransactionID);
  std::vector<stun::AttrType> types;
  for (const auto& a : answer.Attributes) types.push_back(a.Type);
  // Comparing vectors fixes the order as well as the set of attributes. MESSAGE-INTEGRITY has to
  // come last because its HMAC covers the message up to that attribute; anything added after it
  // would be unsigned.
  EXPECT_EQ(types, (std::vector<stun::AttrType>{stun::AttrXORRelayedAddress, stun::AttrLifetime,
                                                stun::AttrXORMappedAddress, stun::AttrMessageIntegrity}));

  auto a = ClientAllocation();
  ASSERT_NE(a, nullptr);
  proto::RelayedAddress relayed;
  ASSERT_FALSE(relayed.GetFrom(answer));
  // The address told to the client must be the one the stored allocation relays on, otherwise
  // peers would send to a port nobody serves.
  EXPECT_EQ(relayed.IP, a->RelayAddr().ip);
  EXPECT_EQ(relayed.Port, a->RelayAddr().port);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(answer));
  EXPECT_EQ(mapped.IP, client.ip);
  EXPECT_EQ(mapped.Port, client.port);
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
  // A key from a different password must fail, which shows that the check above passes because of
  // the signature and not because Check accepts whatever it is given.
  EXPECT_TRUE(stun::MessageIntegrity(TestKey(kUser, kRealm, "other")).Check(answer));
}

// Below the ceiling (an hour unless configured) as asked, at or above it the
// default.
TEST_F(AllocateTest, LifetimeFollowsTheRequest) {
  // An empty requested value means the request has no LIFETIME, and rows without a third value use
  // the default ceiling. The same request can end differently under another ceiling: 5000s gives
  // 600s under one hour but 5000s under 2h, and 700s gives 600s once the ceiling is itself 700s.
  struct Case {
    std::optional<std::chrono::seconds> requested;
    std::chrono::seconds granted;
    std::chrono::seconds ceiling = kMaxAllocationLifetime;
  } cases[] = {{std::nullopt, 600s}, {3599s, 3599s}, {3600s, 600s}, {5000s, 600s}, {30s, 30s},
               {5000s, 5000s, 2h},   {7200s, 600s, 2h},  {700s, 600s, 700s}};
  for (auto& c : cases) {
    // -1 labels the row that asks for no lifetime, since no other row has a negative value.
    SCOPED_TRACE(c.requested ? c.requested->count() : -1);
    maxAllocationLifetime = c.ceiling;
    // Allocations from earlier rows are still alive, so each row needs a five-tuple of its own; on
    // a reused one the answer would be 437 instead of a success.
    client.port++;
    nonce = NonceFor(client);
    // The optional lives outside the if so that the pointer taken from it below is still valid
    // while the request is being built.
    std::optional<proto::Lifetime> lifetime;
    if (c.requested) lifetime.emplace(*c.requested);
    const proto::Lifetime* l = lifetime ? &*lifetime : nullptr;
    ASSERT_FALSE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), l)));
    auto answer = TakeAnswer();
    ASSERT_EQ(answer.Type, kSuccess);
    proto::Lifetime got;
    ASSERT_FALSE(got.GetFrom(answer));
    EXPECT_EQ(got.Duration, c.granted);
  }
}

// The error answers, in the order the conditions are tested. Each carries
// ERROR-CODE without reason and no MESSAGE-INTEGRITY.
TEST_F(AllocateTest, ErrorAnswers) {
  std::vector<uint8_t> flag{};
  std::vector<uint8_t> token8(8, 'x');
  // 0x80 sets the top bit of the EVEN-PORT value, the R flag, which asks the server to reserve the
  // next port as well.
  std::vector<uint8_t> evenByte{0x80};
  const stun::RawAttribute dontFragment(proto::AttrDontFragment, flag);
  const stun::RawAttribute token(proto::AttrReservationToken, token8);
  const stun::RawAttribute evenPort(proto::AttrEvenPort, evenByte);
  const proto::RequestedTransport udp(proto::ProtoUDP);
  const proto::RequestedTransport tcp(proto::Protocol(6));
  // The first byte is UDP's protocol number, so the protocol itself would be accepted. What fails
  // is the length: two bytes where the attribute takes four, one for the protocol and three
  // reserved.
  std::vector<uint8_t> shortTransport{17, 0};
  const stun::RawAttribute malformedTransport(proto::AttrRequestedTransport, shortTransport);
  // 0x03 is neither of the two defined families, 0x01 for IPv4 and 0x02 for IPv6. It tests a
  // well-formed attribute with an unknown value, unlike the one-byte value further down, which is
  // malformed.
  const proto::RequestedAddressFamily askV4(proto::AddressFamily::kIPv4), askV6(proto::AddressFamily::kIPv6),
      askUnknown(proto::AddressFamily(0x03));
  const proto::AdditionalAddressFamily alsoV4(proto::AddressFamily::kIPv4), alsoV6(proto::AddressFamily::kIPv6),
      alsoUnknown(proto::AddressFamily(0x03));
  std::vector<uint8_t> shortFamily{0x01};
  const stun::RawAttribute malformedFamily(proto::AttrRequestedAddressFamily, shortFamily);

  // The code is what the client sees, while the cause is looked for only in the error returned to
  // the caller. A request with two faults shows which check runs first: TCP together with
  // DONT-FRAGMENT gives 442, not 420.
  struct Case {
    std::string name;
    stun::Message req;
    int code;
    std::string cause;
  } cases[] = {
      {"no REQUESTED-TRANSPORT", Authed(stun::MethodAllocate), 400, "attribute not found"},
      {"malformed REQUESTED-TRANSPORT", Authed(stun::MethodAllocate, malformedTransport), 400,
       "attribute size is invalid"},
      {"TCP", Authed(stun::MethodAllocate, tcp), 442, "RequestedTransport must be UDP"},
      {"TCP before DONT-FRAGMENT", Authed(stun::MethodAllocate, tcp, dontFragment), 442,
       "RequestedTransport must be UDP"},
      {"DONT-FRAGMENT", Authed(stun::MethodAllocate, udp, dontFragment), 420, "no support for DONT-FRAGMENT"},
      {"EVEN-PORT with RESERVATION-TOKEN", Authed(stun::MethodAllocate, udp, evenPort, token), 400,
       "Request must not contain RESERVATION-TOKEN and EVEN-PORT"},
      {"lifetime 0", Authed(stun::MethodAllocate, udp, proto::Lifetime(0s)), 508,
       "allocations must not be created with a lifetime of 0"},
      // Address families on a server that relays IPv4 only (RFC 6156 section
      // 4.2, RFC 8656 section 7.2).
      {"IPv6 relay asked of an IPv4 relay", Authed(stun::MethodAllocate, udp, askV6), 440,
       "address family not relayed by this server"},
      {"unknown family", Authed(stun::MethodAllocate, udp, askUnknown), 440,
       "address family not relayed by this server"},
      {"malformed REQUESTED-ADDRESS-FAMILY", Authed(stun::MethodAllocate, udp, malformedFamily), 400,
       "malformed address family attribute"},
      {"ADDITIONAL-ADDRESS-FAMILY IPv4", Authed(stun::MethodAllocate, udp, alsoV4), 400,
       "ADDITIONAL-ADDRESS-FAMILY must be IPv6"},
      {"ADDITIONAL-ADDRESS-FAMILY unknown", Authed(stun::MethodAllocate, udp, alsoUnknown), 440,
       "address family not relayed by this server"},
      {"both family attributes", Authed(stun::MethodAllocate, udp, askV4, alsoV6), 400,
       "REQUESTED-ADDRESS-FAMILY and ADDITIONAL-ADDRESS-FAMILY"},
      {"RESERVATION-TOKEN with REQUESTED-ADDRESS-FAMILY", Authed(stun::MethodAllocate, udp, token, askV4), 400,
       "RESERVATION-TOKEN and an address family attribute"},
      {"RESERVATION-TOKEN with ADDITIONAL-ADDRESS-FAMILY", Authed(stun::MethodAllocate, udp, token, alsoV6), 400,
       "RESERVATION-TOKEN and an address family attribute"},
      {"EVEN-PORT with R and ADDITIONAL-ADDRESS-FAMILY", Authed(stun::MethodAllocate, udp, evenPort, alsoV6), 400,
       "EVEN-PORT with R set and ADDITIONAL-ADDRESS-FAMILY"},
  };
  // The requests were all signed in advance for one client and one nonce. That works because no
  // refusal leaves an allocation behind; if one did, the following rows would get 437 instead of
  // their own code.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Error err = Handle(c.req);
    EXPECT_THAT(err.Text(), HasSubstr(c.cause));
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kError);
    EXPECT_EQ(answer.TransactionID, c.req.TransactionID);
    stun::ErrorCodeAttribute ec;
    ASSERT_FALSE(ec.GetFrom(answer));
    EXPECT_EQ(static_cast<int>(ec.Code), c.code);
    EXPECT_EQ(ec.Reason, "");
    EXPECT_FALSE(answer.Contains(stun::AttrMessageIntegrity));
    // 420 is the one code here that needs a second attribute, UNKNOWN-ATTRIBUTES, to tell the
    // client what to leave out when it retries. The other answers consist of ERROR-CODE alone.
    if (c.code == 420) {
      stun::UnknownAttributes unknown;
      ASSERT_FALSE(unknown.GetFrom(answer));
      EXPECT_EQ(unknown.Types, std::vector<stun::AttrType>{proto::AttrDontFragment});
    } else {
      EXPECT_EQ(answer.Attributes.size(), 1u);
    }
    EXPECT_EQ(ClientAllocation(), nullptr);
  }
}

// RFC 5766 section 6.2: an Allocate that repeats the transaction of the
// request that made the allocation is a retransmission (its answer was lost)
// and gets that answer again, with the lifetime left; any other Allocate on
// the five-tuple gets 437. Regression: retransmissions used to get 437, so a
// client whose answer was lost failed while its allocation sat unused.
TEST_F(AllocateTest, RetransmissionGetsTheAnswerAgainAnythingElse437) {
  // EVEN-PORT makes the first answer include a reservation token, so the comparison below also
  // proves that the repeated answer returns the same token and not a newly drawn one.
  std::vector<uint8_t> even{0x80};
  const stun::RawAttribute evenPort(proto::AttrEvenPort, even);
  auto req = Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), evenPort, proto::Lifetime(300s));
  ASSERT_FALSE(Handle(req));
  auto first = TakeAnswer();
  ASSERT_EQ(first.Type, kSuccess);
  auto a = ClientAllocation();

  // Sending the identical message again keeps its transaction ID, which is how the server
  // recognises the repeat.
  ASSERT_FALSE(Handle(req));
  auto again = TakeAnswer();
  ASSERT_EQ(again.Type, kSuccess);
  EXPECT_EQ(again.TransactionID, req.TransactionID);
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(again));
  ASSERT_EQ(again.Attributes.size(), first.Attributes.size());
  for (size_t i = 0; i < first.Attributes.size(); ++i) {
    const auto& want = first.Attributes[i];
    const auto& got = again.Attributes[i];
    EXPECT_EQ(got.Type, want.Type);
    // Relayed and mapped address and token as before; the lifetime is what
    // is left of it; the digest covers that.
    if (want.Type != stun::AttrLifetime && want.Type != stun::AttrMessageIntegrity) {
      EXPECT_TRUE(std::ranges::equal(got.Value, want.Value)) << stun::AttrTypeString(want.Type);
    }
  }
  proto::Lifetime left;
  ASSERT_FALSE(left.GetFrom(again));
  // The range leaves room for up to a second to pass between the two answers. A value above 300s
  // would mean that the repeat had extended the allocation.
  EXPECT_GE(left.Duration, 299s);
  EXPECT_LE(left.Duration, 300s);
  // The same pointer means that the allocation was neither replaced nor made a second time.
  EXPECT_EQ(ClientAllocation(), a);

  // The same transaction ID signed by another user is no retransmission.
  users.emplace("mallory", TestKey("mallory", kRealm, "pw"));
  stun::Message other;
  // Passing req as the first setter carries over its transaction ID. MESSAGE-INTEGRITY is set last
  // so that it covers the user name, realm and nonce before it.
  ASSERT_FALSE(other.Build(req, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           proto::RequestedTransport(proto::ProtoUDP), stun::Username("mallory"),
                           stun::Realm(kRealm), stun::Nonce(nonce), stun::MessageIntegrity(users["mallory"])));
  // Nor is a new transaction of the client.
  for (const auto& m : {other, Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP))}) {
    const common::Error err = Handle(m);
    EXPECT_TRUE(err.Is(errRelayAlreadyAllocatedForFiveTuple)) << err.Text();
    EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 437);
    EXPECT_EQ(ClientAllocation(), a);
  }

  // Another port of the same client is another five-tuple.
  client.port++;
  nonce = NonceFor(client);
  Allocate();
}

TEST_F(AllocateTest, EvenPortGetsAnEvenRelayPortAndAReservationToken) {
  // The two values are EVEN-PORT with the R flag set and with it clear; the expectations below are
  // the same for both.
  for (uint8_t flag : {uint8_t{0x80}, uint8_t{0x00}}) {
    client.port++;
    nonce = NonceFor(client);
    std::vector<uint8_t> value{flag};
    const stun::RawAttribute evenPort(proto::AttrEvenPort, value);
    ASSERT_FALSE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), evenPort)));
    auto answer = TakeAnswer();
    ASSERT_EQ(answer.Type, kSuccess);
    proto::RelayedAddress relayed;
    ASSERT_FALSE(relayed.GetFrom(answer));
    EXPECT_EQ(relayed.Port % 2, 0) << relayed.Port;
    proto::ReservationToken token;
    ASSERT_FALSE(token.GetFrom(answer));
    ASSERT_EQ(token.Token.size(), 8u);
    for (uint8_t c : token.Token) EXPECT_TRUE(std::isalpha(c));
    // Indexes 0 to 2 hold the relayed address, the lifetime and the mapped address. The token
    // follows at 3, ahead of the signature at 4, so the signature covers it.
    EXPECT_EQ(answer.Attributes[3].Type, proto::AttrReservationToken);
    EXPECT_EQ(answer.Attributes[4].Type, stun::AttrMessageIntegrity);
  }
}

// A generator whose sockets all land on odd ports, counting them: no even
// port is found within kMaxEvenPortBinds sockets, and the Allocate gets 508
// with nothing made and every socket closed.
TEST_F(AllocateTest, EvenPortGets508OnceTheBindBoundIsSpent) {
  class OddPorts final : public allocation::RelayAddressGenerator {
   public:
    common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view, uint16_t) override {
      // The size is read before the new socket is added, so the ports run 50001, 50003, 50005 and
      // so on. An odd start with a step of two never yields an even port.
      const auto port = static_cast<uint16_t>(50001 + 2 * opened.size());
      const auto addr = common::Addr::UDP(common::IP::V4(203, 0, 113, 1), port);
      opened.push_back(std::make_shared<FakePacketConn>(addr));
      return allocation::RelayPacketConn{opened.back(), addr};
    }
    // The interface requires this method, but a UDP Allocate has no use for it. Failing makes an
    // unexpected call show up as a wrong error.
    common::Result<allocation::RelayConn> AllocateConn(std::string_view, uint16_t) override {
      return common::Fail(common::Error::New("unused"));
    }
    common::Error Validate() override { return {}; }

    // Holding shared pointers keeps the sockets alive after the handler drops them, so the test
    // can still count them and read how often each was closed.
    std::vector<std::shared_ptr<FakePacketConn>> opened;
  };
  auto generator = std::make_shared<OddPorts>();
  // The first limit is per user, where 0 sets none, and the second is for the whole server. With a
  // single slot in total, the final check on Total shows that the failed attempt gave its slot
  // back.
  auto quota = std::make_shared<allocation::AllocationQuota>(0, 1);
  UseManager(nullptr, quota, generator);

  std::vector<uint8_t> even{0x80};
  const stun::RawAttribute evenPort(proto::AttrEvenPort, even);
  EXPECT_TRUE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), evenPort))
                  .Is(allocation::errNoEvenPort));
  auto answer = TakeAnswer();
  EXPECT_EQ(answer.Type, kError);
  EXPECT_EQ(ErrorCodeOf(answer), 508);
  EXPECT_FALSE(answer.Contains(proto::AttrReservationToken));
  EXPECT_EQ(generator->opened.size(), size_t{allocation::kMaxEvenPortBinds});
  // Exactly one close per socket rules out both a leaked socket and one closed twice.
  for (const auto& s : generator->opened) EXPECT_EQ(s->closes, 1);
  EXPECT_EQ(ClientAllocation(), nullptr);
  EXPECT_EQ(quota->Total(), 0u);
}

TEST_F(AllocateTest, ReservationTokenWithoutEvenPortIsNotActedOn) {
  // Eight bytes is the proper token length, so the token is ignored for want of EVEN-PORT and not
  // because it is malformed.
  std::vector<uint8_t> value(8, 'x');
  const stun::RawAttribute token(proto::AttrReservationToken, value);
  ASSERT_FALSE(Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), token)));
  auto answer = TakeAnswer();
  ASSERT_EQ(answer.Type, kSuccess);
  EXPECT_FALSE(answer.Contains(proto::AttrReservationToken));

  // A malformed token beside EVEN-PORT is served as EVEN-PORT alone.
  client.port++;
  nonce = NonceFor(client);
  // With eight bytes this pair would be refused with 400, as in ErrorAnswers. At seven bytes the
  // token counts as absent, so no conflict arises.
  std::vector<uint8_t> seven(7, 'x'), even{0x80};
  const stun::RawAttribute shortToken(proto::AttrReservationToken, seven);
  const stun::RawAttribute evenPort(proto::AttrEvenPort, even);
  ASSERT_FALSE(
      Handle(Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), shortToken, evenPort)));
  answer = TakeAnswer();
  ASSERT_EQ(answer.Type, kSuccess);
  EXPECT_TRUE(answer.Contains(proto::AttrReservationToken));
}

// A server that takes no new allocation sends an authenticated Allocate to an
// alternate of the client's family, in turn, in a signed 300 that names it in
// the plain (not XORed) MAPPED-ADDRESS encoding.
TEST_F(AllocateTest, DrainingServerSendsToAlternatesOfTheClientsFamilyInTurn) {
  // The IPv6 server stands between the two IPv4 ones, so the rotation has to skip it for an IPv4
  // client instead of stepping through the list blindly.
  const std::vector<common::Addr> servers{
      common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 3478),
      *common::Addr::Parse(common::Network::kUDP, "[2001:db8::7]:3479"),
      common::Addr::UDP(common::IP::V4(192, 0, 2, 2), 3480),
  };
  const Alternates fleet(servers);
  // The fixture holds a plain pointer, so fleet must outlive each Handle call; as a local of the
  // test body it does.
  alternates = &fleet;
  auto quota = std::make_shared<allocation::AllocationQuota>(0, 0);
  UseManager(nullptr, quota);
  quota->Drain();

  // Expects one redirect whose ALTERNATE-SERVER value is exactly these bytes. Each call also moves
  // the rotation on, so the order of the calls is part of the test. A failed ASSERT in here leaves
  // the lambda only, and the test carries on.
  const auto redirected = [&](std::vector<uint8_t> want) {
    auto req = Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
    const common::Error err = Handle(req);
    EXPECT_TRUE(err.Is(allocation::errDraining)) << err.Text();
    auto answer = TakeAnswer();
    EXPECT_EQ(answer.Type, kError);
    EXPECT_EQ(answer.TransactionID, req.TransactionID);
    EXPECT_EQ(ErrorCodeOf(answer), 300);
    std::vector<stun::AttrType> types;
    for (const auto& a : answer.Attributes) types.push_back(a.Type);
    EXPECT_EQ(types, (std::vector<stun::AttrType>{stun::AttrErrorCode, stun::AttrAlternateServer,
                                                  stun::AttrMessageIntegrity}));
    auto value = answer.Get(stun::AttrAlternateServer);
    ASSERT_TRUE(value);
    EXPECT_EQ(std::vector<uint8_t>(value->begin(), value->end()), want);
    EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer));
    EXPECT_EQ(ClientAllocation(), nullptr);
  };
  // The value is a zero byte, the family (1 for IPv4), the port in network order and the address.
  // 0x0d96 is 13 * 256 + 150 = 3478, the first server's port, and 0x0d98 is 3480.
  const std::vector<uint8_t> first{0x00, 0x01, 0x0d, 0x96, 192, 0, 2, 1};
  const std::vector<uint8_t> second{0x00, 0x01, 0x0d, 0x98, 192, 0, 2, 2};
  redirected(first);
  redirected(second);
  // There are two IPv4 alternates, so the third redirect wraps round to the first.
  redirected(first);

  client = *common::Addr::Parse(common::Network::kUDP, "[2001:db8::99]:40000");
  nonce = NonceFor();
  // Family 2 is followed by port 0x0d97 = 3479 and the 16 bytes of 2001:db8::7. Sixteen address
  // bytes make the value 20 bytes long instead of 8.
  redirected({0x00, 0x02, 0x0d, 0x97, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07});
  EXPECT_EQ(quota->Total(), 0u);
}

// Which refusals become a redirect: only the server's own (drain, total
// quota) for an authenticated new Allocate with an alternate of its family.
TEST_F(AllocateTest, OnlyServerWideRefusalsOfAuthenticatedNewAllocatesAreRedirected) {
  const std::vector<common::Addr> v4Only{common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 3478)};
  const Alternates fleet(v4Only);
  alternates = &fleet;
  users.emplace("mallory", TestKey("mallory", kRealm, "pw"));
  // One allocation per user and two in total. The client takes the first slot below and mallory
  // takes the second in a later row, which brings the server to its total.
  auto quota = std::make_shared<allocation::AllocationQuota>(1, 2);
  UseManager(nullptr, quota);
  const common::Addr base = client;

  // The client's allocation, made while there was room.
  auto first = Authed(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
  ASSERT_FALSE(Handle(first));
  ASSERT_EQ(TakeAnswer().Type, kSuccess);

  // Setup and request are functions so that they run when their row is reached. A request built
  // along with the table would be signed with the nonce of the wrong address. Code 0 stands for a
  // success answer, and an empty cause means that the error is not checked.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<stun::Message()> request;
    int code;
    common::Error cause;
  };
  // Starts from base each time because an earlier row may have switched client to an IPv6 address.
  const auto fromPort = [&](uint16_t port) {
    client = base;
    client.port = port;
    nonce = NonceFor();
  };
  const auto newAllocate = [&](std::string_view user) {
    // The inner lambda runs long after newAllocate has returned, so it copies the view; capturing
    // the parameter by reference would leave it dangling.
    return [this, user] { return AuthedAs(user, stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP)); };
  };
  // The rows build on each other and must stay in this order. The second fills the server, and the
  // drain begun in the fourth lasts to the end. Mallory is by then over her own limit of one too,
  // yet the total quota, and later the drain, is the cause reported, and that is what permits a
  // redirect.
  const std::vector<Case> cases{
      {"the user's own quota stays 486", [&] { fromPort(40001); }, newAllocate(kUser), 486,
       allocation::errUserQuotaReached},
      {"the total quota redirects",
       [&] {
         fromPort(40002);
         // Takes the second and last slot from port 40002. Its answer is collected here so that
         // the loop reads the reply to the refused request from port 40003.
         ASSERT_FALSE(Handle(newAllocate("mallory")()));
         ASSERT_EQ(TakeAnswer().Type, kSuccess);
         fromPort(40003);
       },
       newAllocate("mallory"), 300, allocation::errTotalQuotaReached},
      {"no alternate of an IPv6 client's family: 486",
       [&] {
         client = *common::Addr::Parse(common::Network::kUDP, "[2001:db8::99]:40000");
         nonce = NonceFor();
       },
       newAllocate("mallory"), 486, allocation::errTotalQuotaReached},
      {"unauthenticated: challenged", [&] { fromPort(40004); quota->Drain(); },
       [] {
         // Carries no credentials while the server is draining. The expected 401 shows that
         // authentication comes before the redirect, so the alternates are not revealed to a
         // client that has not proved who it is.
         return Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                      proto::RequestedTransport(proto::ProtoUDP));
       },
       401, {}},
      {"draining redirects", [&] { fromPort(40004); }, newAllocate("mallory"), 300, allocation::errDraining},
      {"a retransmission of a live allocation's Allocate still succeeds", [&] { client = base; nonce = NonceFor(); },
       [&] { return first; }, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before c.request(), which signs with the client and nonce that the setup leaves
    // behind.
    c.setup();
    const common::Error err = Handle(c.request());
    auto answer = TakeAnswer();
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(answer.Type, kSuccess);
      continue;
    }
    EXPECT_EQ(ErrorCodeOf(answer), c.code);
    // Checked in both directions: a 300 must name an alternate, and a 401 or 486 must not.
    EXPECT_EQ(answer.Contains(stun::AttrAlternateServer), c.code == 300);
    if (c.cause) {
      EXPECT_TRUE(err.Is(c.cause)) << err.Text();
    }
  }
  // The two are the client's first allocation and mallory's from port 40002. Neither the refusals
  // nor the retransmission changed the count.
  EXPECT_EQ(quota->Total(), 2u);
}

// What a client may ask of the families on a server that relays IPv4 only:
// IPv4 by name or by default; a dual allocation gets its IPv4 relay and an
// ADDRESS-ERROR-CODE for IPv6 (440), in a retransmitted answer too; a
// Refresh may name IPv4, not IPv6 (443).
TEST_F(AllocateTest, FamiliesOnAnIPv4Relay) {
  const proto::RequestedAddressFamily askV4(proto::AddressFamily::kIPv4), askV6(proto::AddressFamily::kIPv6);
  const proto::AdditionalAddressFamily alsoV6(proto::AddressFamily::kIPv6);
  const proto::RequestedTransport udp(proto::ProtoUDP);
  const common::Addr base = client;

  // Uses a neighbouring port so that the base five-tuple stays free for the dual request below.
  client.port = base.port + 1;
  nonce = NonceFor();
  ASSERT_FALSE(Handle(Authed(stun::MethodAllocate, udp, askV4)));
  auto named = TakeAnswer();
  ASSERT_EQ(named.Type, kSuccess);
  EXPECT_FALSE(named.Contains(proto::AttrAddressErrorCode));

  client = base;
  nonce = NonceFor();
  // Built once and sent twice: the same transaction ID makes the second round a retransmission,
  // whose answer must again report the missing IPv6 relay.
  const stun::Message dual = Authed(stun::MethodAllocate, udp, alsoV6);
  for (const char* round : {"first", "retransmitted"}) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(Handle(dual));
    auto answer = TakeAnswer();
    ASSERT_EQ(answer.Type, kSuccess);
    proto::RelayedAddress relayed;
    ASSERT_FALSE(relayed.GetFrom(answer));
    EXPECT_TRUE(relayed.IP.IsV4());
    proto::AddressErrorCode missing;
    ASSERT_FALSE(missing.GetFrom(answer));
    EXPECT_EQ(missing.Family, proto::AddressFamily::kIPv6);
    EXPECT_EQ(static_cast<int>(missing.Code), 440);
    EXPECT_FALSE(stun::MessageIntegrity(key).Check(answer)) << "signed after ADDRESS-ERROR-CODE";
  }

  const auto kRefreshOK = stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse);
  // client and nonce still belong to base, so this Refresh reaches the allocation made by the dual
  // request.
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, askV4)));
  EXPECT_EQ(TakeAnswer().Type, kRefreshOK);
  // A lifetime of 0 asks for deletion, so the family has to be checked before the lifetime is
  // applied; otherwise a request naming IPv6 would remove the IPv4 allocation.
  const common::Error err = Handle(Authed(stun::MethodRefresh, askV6, proto::Lifetime(0s)));
  EXPECT_TRUE(err.Is(errRefreshFamilyNotAllocated)) << err.Text();
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 443);
  EXPECT_NE(ClientAllocation(), nullptr) << "a refused Refresh deletes nothing";
}

}  // namespace
}  // namespace turn::server::testing
