#include "turn/server/shared_secret_auth.h"

#include "stun/integrity.h"
#include "stun/stun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace turn::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Vectors made independently with the openssl command:
//   pw=$(printf %s "$USER" | openssl dgst -sha1 -hmac "$SECRET" -binary | base64)
//   printf %s "$USER:example.org:$pw" | openssl dgst -md5
constexpr std::string_view kRealm = "example.org";
constexpr std::string_view kNewSecret = "north-wind";
constexpr std::string_view kOldSecret = "old-secret";
// north-wind, "1700000000:alice": pw Oko4dt8u/EbTRjRUJWQDFm/zTCc=
constexpr std::string_view kAliceNewKey = "72de66bbf35ce09d74a8826041313f09";
// old-secret, "1700000000:alice": pw NxP/F5ItkmM8mlwX6/Iat/fdNco=
constexpr std::string_view kAliceOldKey = "d003b0d5246d3c8351f88d75ef804813";
// north-wind, "1700000000" (no NAME): pw cVe3L6GK/DCmTQvTcoiurB547Vo=
constexpr std::string_view kBareNewKey = "3fca65af2957f821f9797801190e307c";
// north-wind, "9223372036854775807:bob" (the largest expiry)
constexpr std::string_view kMaxExpiryKey = "c968716fc9a6a373e9fa5a99a4c50086";
// 70 times 'k' (longer than the HMAC block, so hashed first), "1700000000:bob":
// pw OEemv22Aehm1H0bONY2o5ImpZH8=
constexpr std::string_view kLongSecretKey = "ac244f6730bb4d6330b0f15d91d6d74b";

constexpr int64_t kExpiry = 1700000000;

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

common::TimeSource::WallTime wallAt(int64_t unixSeconds) {
  return common::TimeSource::WallTime(std::chrono::seconds(unixSeconds));
}

// A SharedSecretAuth on a clock the test sets.
struct Fixture {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(wallAt(kExpiry - 100));
  std::shared_ptr<SharedSecretAuth> auth = std::make_shared<SharedSecretAuth>(clock);

  // Whether the name is refused for its expiry (not as unknown).
  bool expired(std::string_view username) const {
    std::array<LongTermKey, kMaxSharedSecrets> out;
    return auth->CandidateKeys(username, kRealm, out).expired;
  }

  std::vector<std::string> keys(std::string_view username) const {
    std::array<LongTermKey, kMaxSharedSecrets> out;
    const size_t n = auth->CandidateKeys(username, kRealm, out).count;
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) texts.push_back(hex(out[i]));
    return texts;
  }
};

// A path of this process's own (test binaries of several builds may run at
// the same time).
std::string tempPath(std::string_view name) { return fmt::format("{}turn-{}-{}", ::testing::TempDir(), ::getpid(), name); }

std::string writeFile(std::string_view name, std::string_view content) {
  const std::string path = tempPath(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

TEST(SharedSecretAuthTest, KeysMatchIndependentVectors) {
  Fixture f;
  const std::string_view one[] = {kNewSecret};
  ASSERT_FALSE(f.auth->SetSecrets(one));
  EXPECT_EQ(f.keys("1700000000:alice"), std::vector<std::string>{std::string(kAliceNewKey)});
  EXPECT_EQ(f.keys("1700000000"), std::vector<std::string>{std::string(kBareNewKey)});
  EXPECT_EQ(f.keys("9223372036854775807:bob"), std::vector<std::string>{std::string(kMaxExpiryKey)});

  const std::string longSecret(70, 'k');
  const std::string_view longOne[] = {longSecret};
  ASSERT_FALSE(f.auth->SetSecrets(longOne));
  EXPECT_EQ(f.keys("1700000000:bob"), std::vector<std::string>{std::string(kLongSecretKey)});

  // The AuthHandler derives with the server's realm, whatever the request's.
  ASSERT_FALSE(f.auth->SetSecrets(one));
  const AuthHandler handler = NewSharedSecretAuthHandler(f.auth, std::string(kRealm));
  auto key = handler("1700000000:alice", "another.realm", common::Addr{});
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), kAliceNewKey);
  EXPECT_FALSE(handler("1700000000:", "example.org", common::Addr{}));
}

TEST(SharedSecretAuthTest, ValidUntilTheSecondBeforeItsExpiry) {
  Fixture f;
  const std::string_view one[] = {kNewSecret};
  ASSERT_FALSE(f.auth->SetSecrets(one));
  f.clock->SetWall(wallAt(kExpiry - 1));
  EXPECT_EQ(f.keys("1700000000:alice").size(), 1u);
  EXPECT_FALSE(f.expired("1700000000:alice"));
  f.clock->SetWall(wallAt(kExpiry));
  EXPECT_TRUE(f.keys("1700000000:alice").empty()) << "expired at its expiry second";
  EXPECT_TRUE(f.expired("1700000000:alice"));
  f.clock->SetWall(wallAt(kExpiry + 1));
  EXPECT_TRUE(f.keys("1700000000:alice").empty());
  EXPECT_TRUE(f.keys("0").empty());
  EXPECT_TRUE(f.expired("0"));
}

TEST(SharedSecretAuthTest, MalformedUserNamesAreUnknownUsersNotExpired) {
  Fixture f;
  const std::string_view one[] = {kNewSecret};
  ASSERT_FALSE(f.auth->SetSecrets(one));
  const char* const malformed[] = {
      "",
      "alice",
      ":alice",
      ":",
      "1700000000:",  // empty NAME
      "+1700000000",
      "-1700000000",
      " 1700000000",
      "1700000000 ",
      "1700000000 :alice",
      "17000000O0",
      "1700000000abc:alice",
      "0x1700000000",
      "1.7e9:alice",
      "9223372036854775808:alice",  // one past the largest 64-bit expiry
      "99999999999999999999999999:alice",
  };
  for (const char* name : malformed) {
    EXPECT_TRUE(f.keys(name).empty()) << '"' << name << '"';
    EXPECT_FALSE(f.expired(name)) << '"' << name << '"';
  }
  // Accepted shapes: leading zeros are still decimal, NAME may hold colons.
  EXPECT_EQ(f.keys("01700000000:alice").size(), 1u);
  EXPECT_EQ(f.keys("1700000000:alice:desk").size(), 1u);
}

// Rotation: the backend mints with the new secret while credentials minted
// with the old one are still in use. The server cannot tell which secret a
// client's password came from, so it tries each candidate key against the
// request's MESSAGE-INTEGRITY.
TEST(SharedSecretAuthTest, RotationAcceptsCredentialsOfEitherSecret) {
  Fixture f;
  const std::string path = writeFile("rotation.secrets",
                                     "# current first, then the one being retired\n"
                                     "\n"
                                     "  north-wind  \r\n"
                                     "\told-secret\n"
                                     "north-wind\n"  // duplicates are dropped
                                     "   # indented comment\n");
  ASSERT_FALSE(f.auth->LoadFile(path));
  EXPECT_EQ(f.auth->SecretCount(), 2u);
  EXPECT_EQ(f.keys("1700000000:alice"),
            (std::vector<std::string>{std::string(kAliceNewKey), std::string(kAliceOldKey)}));

  std::array<LongTermKey, kMaxSharedSecrets> candidates;
  const size_t n = f.auth->CandidateKeys("1700000000:alice", kRealm, candidates).count;
  ASSERT_EQ(n, 2u);
  // A request signed by a client that holds an old-secret password.
  const std::string oldKeyHex(kAliceOldKey);
  LongTermKey oldKey{};
  for (size_t i = 0; i < oldKey.size(); ++i) oldKey[i] = static_cast<uint8_t>(std::stoi(oldKeyHex.substr(2 * i, 2), nullptr, 16));
  stun::Message m;
  ASSERT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                       stun::Username("1700000000:alice"), stun::Realm(kRealm), stun::Nonce("nonce"),
                       stun::MessageIntegrity(std::span<const uint8_t>(oldKey))));
  stun::Message decoded;
  ASSERT_FALSE(decoded.Write(m.Raw));
  int verified = -1;
  for (size_t i = 0; i < n && verified < 0; ++i) {
    if (!stun::MessageIntegrity(std::span<const uint8_t>(candidates[i])).Check(decoded)) verified = static_cast<int>(i);
  }
  EXPECT_EQ(verified, 1);
}

TEST(SharedSecretAuthTest, ReloadReplacesTheSetOrKeepsItAndNamesTheFile) {
  Fixture f;
  const std::string path = writeFile("reload.secrets", "north-wind\n");
  ASSERT_FALSE(f.auth->LoadFile(path));
  EXPECT_EQ(f.keys("1700000000:alice"), std::vector<std::string>{std::string(kAliceNewKey)});

  writeFile("reload.secrets", "old-secret\n");
  ASSERT_FALSE(f.auth->LoadFile(path));
  EXPECT_EQ(f.keys("1700000000:alice"), std::vector<std::string>{std::string(kAliceOldKey)});

  std::string tooMany;
  for (int i = 0; i <= static_cast<int>(kMaxSharedSecrets); ++i) tooMany += fmt::format("secret-{}\n", i);
  // Regression: a FIFO blocked the reload (and with it the program's main
  // thread) until a writer came.
  const std::string fifo = tempPath("fifo.secrets");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case failing[] = {
      {tempPath("missing.secrets"),
       fmt::format("failed to read auth secret file \"{}\": No such file or directory", tempPath("missing.secrets"))},
      {::testing::TempDir(), fmt::format("failed to read auth secret file \"{}\": Is a directory", ::testing::TempDir())},
      {writeFile("empty.secrets", "# only a comment\n\n   \n"), ""},
      {writeFile("many.secrets", tooMany), ""},
      {writeFile("huge.secrets", std::string(kMaxSharedSecretFileSize + 1, 'x')), ""},
      {fifo, fmt::format("failed to read auth secret file \"{}\": not a regular file", fifo)},
  };
  const std::string expected[] = {
      failing[0].error,
      failing[1].error,
      fmt::format("auth secret file \"{}\" holds no secret", failing[2].path),
      fmt::format("auth secret file \"{}\" holds more than 8 secrets", failing[3].path),
      fmt::format("auth secret file \"{}\" is larger than 65536 bytes", failing[4].path),
      failing[5].error,
  };
  for (size_t i = 0; i < std::size(failing); ++i) {
    const common::Error err = f.auth->LoadFile(failing[i].path);
    ASSERT_TRUE(err) << failing[i].path;
    EXPECT_EQ(err.Text(), expected[i]);
    EXPECT_THAT(err.Text(), Not(HasSubstr("secret-"))) << "an error must never show a secret";
    EXPECT_THAT(err.Text(), Not(HasSubstr(kOldSecret)));
    EXPECT_EQ(f.keys("1700000000:alice"), std::vector<std::string>{std::string(kAliceOldKey)})
        << "a failed reload keeps the previous set";
  }

  std::remove(fifo.c_str());

  const std::string_view none[] = {""};
  EXPECT_EQ(f.auth->SetSecrets(none).Text(), "a shared secret is empty");
  EXPECT_EQ(f.auth->SetSecrets({}).Text(), "no shared secret given");
  EXPECT_EQ(f.auth->SecretCount(), 1u);
}

// The user quota's name: NAME of a well-formed "EXPIRY:NAME", else the
// whole user name (a malformed one never verifies through the secrets, but
// a custom key lookup may hand any name over).
TEST(SharedSecretAuthTest, QuotaNameIsTheNamePart) {
  const struct {
    std::string_view username, quotaName;
  } cases[] = {
      {"1700000000:alice", "alice"},
      {"1:alice", "alice"},
      {"1700000000:alice:work", "alice:work"},
      {"1700000000", "1700000000"},
      {"1700000000:", "1700000000:"},
      {":alice", ":alice"},
      {"alice", "alice"},
      {"alice:bob", "alice:bob"},
      {"-1700000000:alice", "-1700000000:alice"},
      {"99999999999999999999999999:alice", "99999999999999999999999999:alice"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeLimitedQuotaName(c.username), c.quotaName) << c.username;
}

TEST(SharedSecretAuthTest, NoSecretMeansNoUser) {
  Fixture f;
  EXPECT_TRUE(f.keys("1700000000:alice").empty());
  EXPECT_FALSE(NewSharedSecretAuthHandler(f.auth, std::string(kRealm))("1700000000:alice", kRealm, common::Addr{}));
}

// Readers authenticate while another thread reloads: each lookup sees one
// whole set, the old or the new one (run under TSan for the data race check).
TEST(SharedSecretAuthTest, LookupsDuringReloadsSeeWholeSets) {
  Fixture f;
  const std::string_view a[] = {kNewSecret};
  const std::string_view b[] = {kOldSecret, kNewSecret};
  ASSERT_FALSE(f.auth->SetSecrets(a));
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto keys = f.keys("1700000000:alice");
        const bool oldSet = keys == std::vector<std::string>{std::string(kAliceNewKey)};
        const bool newSet =
            keys == std::vector<std::string>{std::string(kAliceOldKey), std::string(kAliceNewKey)};
        if (!oldSet && !newSet) bad.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  // Reload until the readers have done a good number of lookups meanwhile.
  for (int i = 0; i < 1'000'000 && lookups.load() < 5000; ++i) {
    if (common::Error err = i % 2 ? f.auth->SetSecrets(a) : f.auth->SetSecrets(b)) {
      ADD_FAILURE() << err.Text();
      break;
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace turn::server::testing
