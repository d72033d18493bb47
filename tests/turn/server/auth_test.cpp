#include "turn/server/auth.h"

#include "turn/server/errors.h"
#include "turn/server/fixture.h"
#include "turn/server/nonce.h"
#include "turn/server/shared_secret_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;

TEST(NonceTableTest, ValidForItsWholeHourThenStaleAndRemoved) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  NonceTable table([&] { return now; });
  ASSERT_TRUE(table.PutIfAbsent("n1"));
  EXPECT_FALSE(table.PutIfAbsent("n1")) << "put-if-absent must refuse a nonce already held";

  now += 3599s;
  EXPECT_TRUE(table.Validate("n1"));
  EXPECT_TRUE(table.Validate("n1")) << "using a nonce does not consume or renew it";
  now += 1s;  // 3600 s after issue
  EXPECT_FALSE(table.Validate("n1"));
  EXPECT_FALSE(table.Contains("n1"));
  EXPECT_FALSE(table.Validate("never issued"));
}

// Regression: entries nobody presents again used to stay forever, so a
// stream of unauthenticated requests grew the table without bound.
TEST(NonceTableTest, SweepsEntriesAnHourOldWithoutTheirBeingPresented) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  NonceTable table([&] { return now; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(table.PutIfAbsent(fmt::format("old{}", i)));
  now += 1800s;
  ASSERT_TRUE(table.PutIfAbsent("middle"));
  now += 1799s;  // the old ones are 3599 s old: still valid
  ASSERT_TRUE(table.PutIfAbsent("late"));
  EXPECT_EQ(table.Size(), 1002u);
  EXPECT_TRUE(table.Validate("old999"));

  now += 1s;  // the old ones reach 3600 s
  ASSERT_TRUE(table.PutIfAbsent("new"));
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_TRUE(table.Validate("middle"));
  EXPECT_TRUE(table.Validate("late"));
  EXPECT_FALSE(table.Contains("old0"));
}

// A stale nonce that was presented (and removed) and then issued again must
// not be swept by the old issue's queue entry.
TEST(NonceTableTest, ReissuedNonceKeepsItsNewHour) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  NonceTable table([&] { return now; });
  ASSERT_TRUE(table.PutIfAbsent("n"));
  now += 3600s;
  ASSERT_FALSE(table.Validate("n"));
  ASSERT_TRUE(table.PutIfAbsent("n"));
  now += 10s;
  ASSERT_TRUE(table.PutIfAbsent("other"));  // sweeps
  EXPECT_TRUE(table.Validate("n"));
}

TEST(NonceTest, NoncesAreHexDigestsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto n = buildNonce();
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(n->size(), 32u);
    for (char c : *n) ASSERT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << *n;
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 100u) << "nonces issued in the same second must differ";
}

TEST(NonceTest, RandSeqGivesLetters) {
  EXPECT_EQ(randSeq(0), "");
  const std::string s = randSeq(8);
  ASSERT_EQ(s.size(), 8u);
  for (char c : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << s;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(randSeq(8));
  EXPECT_GT(seen.size(), 45u);
}

class AuthTest : public HandlerTest {
 protected:
  AuthResult Authenticate(stun::Message m) {
    stun::Message decoded;
    EXPECT_FALSE(decoded.Write(m.Raw));
    return authenticateRequest(NewRequest({}), decoded, stun::MethodRefresh);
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

  // Checks a 401/438 challenge and returns its nonce.
  std::string ExpectChallenge(const stun::Message& req, int code) {
    auto answer = TakeAnswer();
    ExpectErrorAnswer(answer, req, code);
    EXPECT_EQ(answer.Attributes.size(), 3u);
    stun::Nonce n;
    stun::Realm realm;
    EXPECT_FALSE(n.GetFrom(answer));
    EXPECT_FALSE(realm.GetFrom(answer));
    EXPECT_EQ(realm.Value, kRealm);
    EXPECT_TRUE(nonces.Contains(n.Value)) << "the challenge's nonce is recorded";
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
  auto res = Authenticate(req);
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.err);
  EXPECT_NE(ExpectChallenge(req, 401), nonce);
}

TEST_F(AuthTest, UnknownNonceGetsA438ChallengeWithANewNonce) {
  nonce = "0123456789abcdef0123456789abcdef";
  auto req = Authed(stun::MethodRefresh);
  auto res = Authenticate(req);
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.err);
  EXPECT_NE(ExpectChallenge(req, 438), nonce);
}

TEST_F(AuthTest, NonceAcceptedAt3599SecondsStaleAt3600) {
  now += 3599s;
  EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok);
  ExpectNoAnswer();

  now += 1s;
  auto req = Authed(stun::MethodRefresh);
  auto res = Authenticate(req);
  EXPECT_FALSE(res.ok);
  EXPECT_FALSE(res.err);
  ExpectChallenge(req, 438);
  EXPECT_FALSE(nonces.Contains(nonce)) << "the stale nonce's entry is gone";
}

TEST_F(AuthTest, SameNonceServesAnyClientUntilItExpires) {
  for (uint16_t port : {40000, 40001, 40002}) {
    client.port = port;
    EXPECT_TRUE(Authenticate(Authed(stun::MethodRefresh)).ok) << port;
  }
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
  auto wallClock = std::make_shared<std::atomic<int64_t>>(kExpiry - 1);
  auto secrets = std::make_shared<SharedSecretAuth>(
      [wallClock] { return std::chrono::sys_seconds(std::chrono::seconds(wallClock->load())); });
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

  // Expired: refused like an unknown user.
  wallClock->store(kExpiry);
  res = Authenticate(signedWith(user, oldKey));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "no user exists for 1700000000:alice");
  EXPECT_EQ(ErrorCodeOf(TakeAnswer()), 400);

  // Through a whole Allocate: the success response verifies under the old
  // secret's key the client used, not under the first secret's.
  wallClock->store(kExpiry - 1);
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
  // A challenge that cannot be sent: the sending error; the nonce stays.
  auto res = Authenticate(Plain(stun::NewType(stun::MethodRefresh, stun::ClassRequest)));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "socket refuses");
  EXPECT_EQ(nonces.Size(), 2u);

  // A 400 that cannot be sent: both errors, sending error first.
  res = Authenticate(Plain(stun::NewType(stun::MethodRefresh, stun::ClassRequest), stun::MessageIntegrity(key)));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.err.Text(), "failed to send error message socket refuses attribute not found");
}

}  // namespace
}  // namespace turn::server::testing
