#include "turn/server/auth.h"

#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/nonce.h"
#include "turn/server/shared_secret_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;

using Verdict = NonceIssuer::Verdict;

// A client's address over UDP to a listening socket bound to the wildcard.
const NonceHolder kHolder{metrics::Transport::kUDP, common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 40000),
                          common::Addr::UDP(common::IP::V4Unspecified(), 3478)};

NonceHolder Changed(NonceHolder h, const std::function<void(NonceHolder&)>& change) {
  change(h);
  return h;
}

// A nonce is its masked issue time and a MAC: whatever does not carry this
// issuer's MAC over its time is unknown, whatever does is fresh for exactly
// an hour.
TEST(NonceIssuerTest, FreshForItsWholeHourAndOnlyWithItsMAC) {
  auto clock = std::make_shared<common::ManualClock>();
  NonceIssuer issuer(NonceIssuer::Key{7}, clock);
  const std::string n(issuer.Issue(kHolder).view());
  ASSERT_EQ(n.size(), kNonceLength);
  for (char c : n) ASSERT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << n;

  NonceIssuer otherKey(NonceIssuer::Key{8}, clock);
  const std::string foreign(otherKey.Issue(kHolder).view());
  EXPECT_NE(foreign, n);

  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  std::string upper = n;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    std::string nonce;
  } unknown[] = {
      {"forged MAC", flip(n, kNonceLength - 1)},
      {"time changed under its MAC", flip(n, 15)},
      {"another key's nonce", foreign},
      {"cut short", n.substr(0, kNonceLength - 1)},
      {"one character more", n + "0"},
      {"upper case", upper},
      {"not hex", std::string(kNonceLength, 'z')},
      {"empty", ""},
      {"a 32-digit hex nonce", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : unknown) EXPECT_EQ(issuer.Check(c.nonce, kHolder), Verdict::kUnknown) << c.name;

  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kFresh);
  clock->Advance(3599s);
  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kFresh);
  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kFresh) << "using a nonce does not consume it";
  clock->Advance(999ms);
  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kFresh);
  clock->Advance(1ms);  // 3600 s after issue
  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kStale);
  EXPECT_EQ(issuer.Check(flip(n, kNonceLength - 1), kHolder), Verdict::kUnknown) << "a stale time needs its MAC too";

  // A clock that went back (the same key behind a clock an hour earlier):
  // a nonce issued now lies in its future.
  NonceIssuer behind(NonceIssuer::Key{7}, std::make_shared<common::ManualClock>());
  EXPECT_EQ(behind.Check(issuer.Issue(kHolder).view(), kHolder), Verdict::kUnknown);
  EXPECT_EQ(behind.Check(n, kHolder), Verdict::kFresh);
}

// A nonce authenticates only the client it was issued to: the client's IP
// and port, the transport and the listener's address and port are all under
// its MAC, so the same text from anywhere else is one this issuer never
// issued.
TEST(NonceIssuerTest, ValidOnlyForTheHolderItWasIssuedTo) {
  auto clock = std::make_shared<common::ManualClock>();
  NonceIssuer issuer(NonceIssuer::Key{7}, clock);
  const std::string n(issuer.Issue(kHolder).view());
  const struct {
    std::string name;
    NonceHolder holder;
  } others[] = {
      {"another port of the client", Changed(kHolder, [](NonceHolder& h) { h.client.port = 40001; })},
      {"another client IP", Changed(kHolder, [](NonceHolder& h) { h.client.ip = common::IP::V4(192, 0, 2, 2); })},
      {"an IPv6 client", Changed(kHolder, [](NonceHolder& h) { h.client.ip = *common::IP::Parse("2001:db8::1"); })},
      {"another listening port", Changed(kHolder, [](NonceHolder& h) { h.listener.port = 3479; })},
      {"another listening IP", Changed(kHolder, [](NonceHolder& h) { h.listener.ip = common::IP::V4(192, 0, 2, 10); })},
      {"the IPv6 wildcard", Changed(kHolder, [](NonceHolder& h) { h.listener.ip = common::IP::V6Unspecified(); })},
      {"over TCP", Changed(kHolder, [](NonceHolder& h) { h.transport = metrics::Transport::kTCP; })},
      {"over TLS", Changed(kHolder, [](NonceHolder& h) { h.transport = metrics::Transport::kTLS; })},
  };
  for (const auto& o : others) {
    EXPECT_EQ(issuer.Check(n, o.holder), Verdict::kUnknown) << o.name;
    const std::string own(issuer.Issue(o.holder).view());
    EXPECT_NE(own, n) << o.name;
    EXPECT_EQ(issuer.Check(own, o.holder), Verdict::kFresh) << o.name;
    EXPECT_EQ(issuer.Check(own, kHolder), Verdict::kUnknown) << o.name;
  }

  // The IPv4-mapped form of the same addresses is the same holder.
  const NonceHolder mapped = Changed(kHolder, [](NonceHolder& h) {
    h.client.ip = *common::IP::Parse("::ffff:192.0.2.1");
    h.listener.ip = *common::IP::Parse("::ffff:0.0.0.0");
  });
  EXPECT_EQ(issuer.Check(n, mapped), Verdict::kFresh);

  clock->Advance(kNonceLifetime);
  EXPECT_EQ(issuer.Check(n, kHolder), Verdict::kStale);
  EXPECT_EQ(issuer.Check(n, others[0].holder), Verdict::kUnknown) << "stale or not, another holder's is unknown";
}

// Two servers draw their own keys: nonces issued at the same instant differ,
// and neither accepts the other's.
TEST(NonceIssuerTest, EachServerDrawsItsOwnKey) {
  auto clock = std::make_shared<common::ManualClock>();
  auto a = NonceIssuer::New(clock);
  auto b = NonceIssuer::New(clock);
  ASSERT_TRUE(a && b);
  const std::string na((*a)->Issue(kHolder).view()), nb((*b)->Issue(kHolder).view());
  EXPECT_NE(na, nb);
  EXPECT_EQ((*a)->Check(na, kHolder), Verdict::kFresh);
  EXPECT_EQ((*a)->Check(nb, kHolder), Verdict::kUnknown);
  EXPECT_EQ((*b)->Check(na, kHolder), Verdict::kUnknown);
  EXPECT_NE(na.substr(0, 16), nb.substr(0, 16)) << "the issue time is masked with a per-key mask";
}

TEST(NonceTest, RandSeqGivesLetters) {
  EXPECT_EQ(*randSeq(0), "");
  const std::string s = *randSeq(8);
  ASSERT_EQ(s.size(), 8u);
  for (char c : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << s;
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 50; ++i) {
    seen.insert(*randSeq(8));
    const std::string more = *randSeq(40);
    letters.insert(more.begin(), more.end());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(letters.size(), 52u) << "2000 draws reach every letter";
}

class AuthTest : public HandlerTest {
 protected:
  // Authenticates `m` as a Refresh of the client, on the request that
  // `adjust` may change (its source, listener or transport).
  AuthResult Authenticate(stun::Message m, const std::function<void(Request&)>& adjust = {}) {
    stun::Message decoded;
    EXPECT_FALSE(decoded.Write(m.Raw));
    Request r = NewRequest({});
    if (adjust) adjust(r);
    return authenticateRequest(r, decoded, stun::MethodRefresh);
  }

  // Checks a challenge or 400 answer to `req`: its transaction ID, the
  // calling method with the error class, and ERROR-CODE without reason.
  void ExpectErrorAnswer(const stun::Message& answer, const stun::Message& req, int code) {
    EXPECT_EQ(answer.TransactionID, req.TransactionID);
    EXPECT_EQ(answer.Type, stun::NewType(stun::MethodRefresh, stun::ClassErrorResponse));
    stun::ErrorCodeAttribute ec;
    ASSERT_FALSE(ec.GetFrom(answer));
    EXPECT_EQ(static_cast<int>(ec.Code), code);
    EXPECT_EQ(ec.Reason, "");
    EXPECT_FALSE(answer.Contains(stun::AttrMessageIntegrity));
    EXPECT_FALSE(answer.Contains(stun::AttrFingerprint));
  }

  // Checks a 401/438 challenge and returns its nonce, which must be one of
  // ours for `holder` (the client by default).
  std::string ExpectChallenge(const stun::Message& req, int code, std::optional<NonceHolder> holder = std::nullopt) {
    auto answer = TakeAnswer();
    ExpectErrorAnswer(answer, req, code);
    EXPECT_EQ(answer.Attributes.size(), 3u);
    stun::Nonce n;
    stun::Realm realm;
    EXPECT_FALSE(n.GetFrom(answer));
    EXPECT_FALSE(realm.GetFrom(answer));
    EXPECT_EQ(realm.Value, kRealm);
    EXPECT_EQ(nonces.Check(n.Value, holder.value_or(HolderOf())), NonceIssuer::Verdict::kFresh)
        << "the challenge's nonce is one of ours, for the client that asked";
    return n.Value;
  }
};

TEST_F(AuthTest, AcceptsValidCredentialsAndReturnsTheKey) {
  auto res = Authenticate(Authed(stun::MethodRefresh));
  EXPECT_TRUE(res.ok);
  EXPECT_FALSE(res.err);
  EXPECT_TRUE(std::ranges::equal(res.key.Key(), key));
  ExpectNoAnswer();
}

TEST_F(AuthTest, WithoutIntegrityGetsA401ChallengeEvenWithCredentials) {
  auto req = Plain(stun::NewType(stun::MethodRefresh, stun::ClassRequest), stun::Username(kUser),
                   stun::Realm(kRealm), stun::Nonce(nonce));
  clock->Advance(1s);  // the new nonce carries the time it was issued
  auto res = Authenticate(req);
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.err);
  EXPECT_NE(ExpectChallenge(req, 401), nonce);
}

// A nonce the server never issued, or one whose MAC was forged, gets a 438
// challenge whose new nonce then authenticates.
TEST_F(AuthTest, UnknownOrForgedNonceGetsA438ChallengeWithANewNonce) {
  std::string forged = nonce;
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  for (const std::string& bad : {std::string("0123456789abcdef0123456789abcdef"), forged}) {
    nonce = bad;
    auto req = Authed(stun::MethodRefresh);
    auto res = Authenticate(req);
    EXPECT_FALSE(res.ok) << bad;
    EXPECT_FALSE(res.err);
    nonce = ExpectChallenge(req, 438);
    EXPECT_NE(nonce, bad);
    EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok);
  }
}

TEST_F(AuthTest, NonceAcceptedAt3599SecondsStaleAt3600) {
  clock->Advance(3599s);
  EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok);
  ExpectNoAnswer();

  clock->Advance(1s);
  auto req = Authed(stun::MethodRefresh);
  auto res = Authenticate(req);
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.err);
  nonce = ExpectChallenge(req, 438);
  EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok) << "the new nonce has an hour of its own";
}

// The client's nonce used from another address, over another transport or
// at another listener gets 438 like a stale one, with a nonce for where the
// request came from, which then authenticates there. Regression: any nonce
// served any client, so one fetched from an attacker's own address signed
// requests from forged source addresses.
TEST_F(AuthTest, NonceServesOnlyTheClientItWasIssuedTo) {
  const std::string clientNonce = nonce;
  const struct {
    std::string name;
    std::function<void(Request&)> adjust;
  } elsewhere[] = {
      {"another port", [](Request& r) { r.SrcAddr.port++; }},
      {"another IP", [](Request& r) { r.SrcAddr.ip = common::IP::V4(127, 0, 0, 2); }},
      {"another listening port", [](Request& r) { r.LocalAddr = common::Addr::UDP(common::IP::V4Unspecified(), 3479); }},
      {"another listening IP", [](Request& r) { r.LocalAddr = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 3478); }},
      {"over TCP", [](Request& r) { r.ClientTransport = metrics::Transport::kTCP; }},
      {"over TLS", [](Request& r) { r.ClientTransport = metrics::Transport::kTLS; }},
  };
  for (const auto& e : elsewhere) {
    SCOPED_TRACE(e.name);
    Request there = NewRequest({});
    e.adjust(there);
    const NonceHolder holder{there.ClientTransport, there.SrcAddr,
                             there.LocalAddr.empty() ? conn->LocalAddr() : there.LocalAddr};
    nonce = clientNonce;
    auto req = Authed(stun::MethodRefresh);
    auto res = Authenticate(req, e.adjust);
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(res.err);
    const common::Addr home = client;
    client = there.SrcAddr;  // where the challenge goes
    nonce = ExpectChallenge(req, 438, holder);
    client = home;
    EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh), e.adjust).ok) << "the new nonce serves where it was sent";
    EXPECT_FALSE(Authenticate(Authed(stun::MethodRefresh)).ok) << "and only there";
    TakeAnswer();
  }

  // From where it was issued, in whichever form the socket reports it.
  nonce = clientNonce;
  EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok);
  EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh), [&](Request& r) {
                r.SrcAddr.ip = *client.ip.To16();
                r.LocalAddr = conn->LocalAddr();
              }).ok);
  ExpectNoAnswer();
}

// Every refusal after the nonce check is a 400 carrying only ERROR-CODE,
// and the cause reaches the caller.
TEST_F(AuthTest, RefusalsAnsweredWith400) {
  const auto type = stun::NewType(stun::MethodRefresh, stun::ClassRequest);
  const auto wrongKey = TestKey(kUser, kRealm, "wrong");
  struct Case {
    std::string name;
    stun::Message req;
    std::string cause;
  } cases[] = {
      {"no nonce",
       Plain(type, stun::Username(kUser), stun::Realm(kRealm), stun::MessageIntegrity(key)),
       "attribute not found"},
      {"no realm",
       Plain(type, stun::Username(kUser), stun::Nonce(nonce), stun::MessageIntegrity(key)),
       "attribute not found"},
      {"no username",
       Plain(type, stun::Realm(kRealm), stun::Nonce(nonce), stun::MessageIntegrity(key)),
       "attribute not found"},
      {"unknown user",
       Plain(type, stun::Username("bob"), stun::Realm(kRealm), stun::Nonce(nonce), stun::MessageIntegrity(key)),
       "no user exists for bob"},
      // Quoted escaped: a user name cannot start a forged log line.
      {"user name with a line break",
       Plain(type, stun::Username("bob\nError turn forged"), stun::Realm(kRealm), stun::Nonce(nonce),
             stun::MessageIntegrity(key)),
       "no user exists for bob\\nError turn forged"},
      {"wrong password",
       Plain(type, stun::Username(kUser), stun::Realm(kRealm), stun::Nonce(nonce),
             stun::MessageIntegrity(wrongKey)),
       "integrity check failed"},
      // The request's realm only reaches the key lookup; the user's key was
      // derived with the server's realm.
      {"other realm",
       Plain(type, stun::Username(kUser), stun::Realm("elsewhere"), stun::Nonce(nonce),
             stun::MessageIntegrity(TestKey(kUser, "elsewhere", kPassword))),
       "integrity check failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Authenticate(c.req);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err.Text(), c.cause);
    auto answer = TakeAnswer();
    ExpectErrorAnswer(answer, c.req, 400);
    EXPECT_EQ(answer.Attributes.size(), 1u);
  }
}

TEST_F(AuthTest, ServerWithoutKeyLookupKnowsNoUser) {
  auth = nullptr;
  auto res = Authenticate(Authed(stun::MethodRefresh));
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.err.Is(errNoSuchUser));
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 400);
}

// Credentials from shared secrets, as while a secret is being rotated: the
// key lookup offers one key per secret, a request is accepted when any of
// them verifies, and the answer is signed with that one. Passwords computed
// independently: printf %s USER | openssl dgst -sha1 -hmac SECRET -binary | base64
TEST_F(AuthTest, CandidateKeysTriedAndTheOneThatVerifiedSigns) {
  constexpr int64_t kExpiry = 1700000000;
  const std::string user = "1700000000:alice";
  const auto newKey = TestKey(user, kRealm, "Oko4dt8u/EbTRjRUJWQDFm/zTCc=");  // "north-wind"
  const auto oldKey = TestKey(user, kRealm, "NxP/F5ItkmM8mlwX6/Iat/fdNco=");  // "old-secret"
  const auto otherKey = TestKey(user, kRealm, "not-from-any-secret");
  clock->SetWall(common::TimeSource::WallTime(std::chrono::seconds(kExpiry - 1)));
  auto secrets = std::make_shared<SharedSecretAuth>(clock);
  const std::string_view both[] = {"north-wind", "old-secret"};
  ASSERT_FALSE(secrets->SetSecrets(both));
  authKeys = NewSharedSecretAuthKeysHandler(secrets, std::string(kRealm));

  const auto type = stun::NewType(stun::MethodRefresh, stun::ClassRequest);
  auto signedWith = [&](const std::string& name, const std::vector<uint8_t>& k) {
    return Plain(type, stun::Username(name), stun::Realm(kRealm), stun::Nonce(nonce), stun::MessageIntegrity(k));
  };
  for (const auto* k : {&newKey, &oldKey}) {
    auto res = Authenticate(signedWith(user, *k));
    EXPECT_TRUE(res.ok);
    EXPECT_TRUE(std::ranges::equal(res.key.Key(), *k)) << "answers are signed with the key that verified";
  }
  // The static user of the key lookup is still served beside them.
  auto res = Authenticate(Authed(stun::MethodRefresh));
  EXPECT_TRUE(res.ok);
  EXPECT_TRUE(std::ranges::equal(res.key.Key(), key));
  ExpectNoAnswer();

  res = Authenticate(signedWith(user, otherKey));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "integrity check failed");
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 400);

  // Expired: told apart from an unknown user in the error the read loop
  // logs, answered exactly as one on the wire.
  clock->SetWall(common::TimeSource::WallTime(std::chrono::seconds(kExpiry)));
  const auto expiredRequest = signedWith(user, oldKey);
  res = Authenticate(expiredRequest);
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.err.Is(errCredentialsExpired));
  EXPECT_EQ(res.err.Text(), "credentials expired for 1700000000:alice");
  const auto expiredAnswer = TakeAnswer();
  auto unknownRequest = signedWith("x:alice", oldKey);
  unknownRequest.TransactionID = expiredRequest.TransactionID;
  unknownRequest.WriteTransactionID();
  res = Authenticate(unknownRequest);
  EXPECT_TRUE(res.err.Is(errNoSuchUser));
  EXPECT_EQ(TakeAnswer().Raw, expiredAnswer.Raw);

  // Through a whole Allocate: the success response verifies under the old
  // secret's key the client used, not under the first secret's.
  clock->SetWall(common::TimeSource::WallTime(std::chrono::seconds(kExpiry - 1)));
  ASSERT_FALSE(Handle(Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                            proto::RequestedTransport(proto::ProtoUDP), stun::Username(user), stun::Realm(kRealm),
                            stun::Nonce(nonce), stun::MessageIntegrity(oldKey))));
  auto answer = TakeAnswer();
  ASSERT_EQ(answer.Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));
  EXPECT_FALSE(stun::MessageIntegrity(oldKey).Check(answer));
  EXPECT_TRUE(stun::MessageIntegrity(newKey).Check(answer));
}

TEST_F(AuthTest, FailedSendsAreReported) {
  conn->SetWriteError(common::Error::New("socket refuses"));
  // A challenge that cannot be sent: the sending error.
  auto res = Authenticate(Plain(stun::NewType(stun::MethodRefresh, stun::ClassRequest)));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "socket refuses");

  // A 400 that cannot be sent: both errors, sending error first.
  res = Authenticate(Plain(stun::NewType(stun::MethodRefresh, stun::ClassRequest), stun::MessageIntegrity(key)));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "failed to send error message socket refuses attribute not found");
}

}  // namespace
}  // namespace turn::server::testing
