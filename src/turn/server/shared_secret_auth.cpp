// The low-level MD5 calls keep the hash state on the stack: the EVP interface
// allocates a context for every digest (see stun/hmac/hmac.cpp).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "turn/server/shared_secret_auth.h"

#include "common/regular_file.h"
#include "stun/hmac/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace turn::server {

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The expiry of a user name "EXPIRY" or "EXPIRY:NAME"; nullopt when malformed.
std::optional<int64_t> parseExpiry(std::string_view username) {
  const size_t colon = username.find(':');
  // Without a colon the position is npos, and substr then takes the whole name as the digits.
  const std::string_view digits = username.substr(0, colon);
  if (colon != std::string_view::npos && colon + 1 == username.size()) return std::nullopt;  // empty NAME
  // The digit check comes before from_chars because that would accept a leading minus sign: "-5"
  // has to be malformed, not an expiry in the past.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t expiry = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
  // Too many digits for an int64_t, such as twenty nines, make from_chars report out of range, so
  // the name counts as malformed instead of wrapping to some other time.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return expiry;
}

// key = MD5(username ":" realm ":" base64(HMAC-SHA1(secret, username))), the
// same derivation as GenerateAuthKey with the minted password.
void deriveKey(std::string_view secret, std::string_view username, std::string_view realm, LongTermKey& key) {
  std::array<uint8_t, stun::hmac::sha1Size> mac;
  stun::hmac::HMAC* h = stun::hmac::AcquireSHA1(bytes(secret));
  h->Write(bytes(username));
  h->SumInto(mac);
  h->resetTo({});  // no state keyed with the secret stays in the pool
  stun::hmac::PutSHA1(h);

  // Standard base64 of 20 bytes: 28 characters, then the NUL EVP writes.
  std::array<unsigned char, 29> password;
  // The returned length leaves out the terminating NUL. Only those n characters may go into the
  // MD5 below; hashing the whole array would give a key no client derives.
  const int n = EVP_EncodeBlock(password.data(), mac.data(), static_cast<int>(mac.size()));

  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, username.data(), username.size());
  MD5_Update(&md5, ":", 1);
  MD5_Update(&md5, realm.data(), realm.size());
  MD5_Update(&md5, ":", 1);
  MD5_Update(&md5, password.data(), static_cast<size_t>(n));
  MD5_Final(key.data(), &md5);

  // The MAC and its base64 form are the password of this user name, so they are wiped like the
  // secret itself. OPENSSL_cleanse is used because a plain memset of a dying local may be
  // optimized away.
  OPENSSL_cleanse(mac.data(), mac.size());
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(&md5, sizeof(md5));
}

std::string_view trim(std::string_view s) {
  // Newline is absent since LoadFile splits on it first; the carriage return is here so that files
  // with CRLF line ends give the same secrets. Blanks inside a line stay part of the secret.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Wipes a buffer that held secrets when it goes out of scope.
struct Wipe {
  // Pointer and size are taken once, so the buffer must neither be reallocated nor die before this
  // object. LoadFile declares it after the string, which makes it run first.
  void* p;
  size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

// The secrets back to back in one buffer, reserved up front so that it never
// moves (a moved buffer would leave an unwiped copy behind).
struct SharedSecretAuth::SecretSet {
  std::string blob;
  std::array<std::pair<uint32_t, uint32_t>, kMaxSharedSecrets> at{};  // offset, length
  size_t count = 0;

  // The capacity must cover the total length of the secrets added later, or append would
  // reallocate. Both callers pass an upper bound.
  explicit SecretSet(size_t capacity) { blob.reserve(capacity); }
  ~SecretSet() { OPENSSL_cleanse(blob.data(), blob.size()); }
  SecretSet(const SecretSet&) = delete;
  SecretSet& operator=(const SecretSet&) = delete;

  std::string_view secret(size_t i) const { return std::string_view(blob).substr(at[i].first, at[i].second); }

  // Adds a secret unless it is already there; false when the set is full.
  bool add(std::string_view s) {
    // Duplicates are looked for before the capacity test, so repeating a known secret succeeds
    // even in a full set and takes no slot.
    for (size_t i = 0; i < count; ++i) {
      if (secret(i) == s) return true;
    }
    if (count == kMaxSharedSecrets) return false;
    at[count++] = {static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(s.size())};
    blob.append(s);
    return true;
  }
};

SharedSecretAuth::SharedSecretAuth(std::shared_ptr<common::TimeSource> clock) : clock_(common::OrRealClock(clock)) {}

// The returned pointer keeps its set alive while keys are derived from it, even if replace stores
// another one meanwhile.
std::shared_ptr<const SharedSecretAuth::SecretSet> SharedSecretAuth::current() const { return set_.Load(); }

// The previous set is dropped (and wiped) once no lookup holds it.
void SharedSecretAuth::replace(std::shared_ptr<const SecretSet> set) { set_.Store(std::move(set)); }

common::Error SharedSecretAuth::SetSecrets(std::span<const std::string_view> secrets) {
  if (secrets.empty()) return common::Error::New("no shared secret given");
  // This counts the secrets as given, duplicates included, whereas LoadFile hits the limit only
  // with distinct ones.
  if (secrets.size() > kMaxSharedSecrets) {
    return common::Error::Newf("more than {} shared secrets given", kMaxSharedSecrets);
  }
  size_t total = 0;
  for (std::string_view s : secrets) {
    if (s.empty()) return common::Error::New("a shared secret is empty");
    total += s.size();
  }
  auto set = std::make_shared<SecretSet>(total);
  // The result of add can be ignored: the size check above means the set cannot run out of slots.
  for (std::string_view s : secrets) set->add(s);
  replace(std::move(set));
  return {};
}

// The new set is built completely and stored only at the end, so a file that cannot be read, holds
// too many secrets or holds none leaves the current secrets in force.
common::Error SharedSecretAuth::LoadFile(const std::string& path) {
  std::string text;
  const common::Error err = common::ReadRegularFile(path, kMaxSharedSecretFileSize, text);
  if (err.Is(common::errFileTooLarge)) {
    return common::Error::Newf("auth secret file \"{}\" is larger than {} bytes", path, kMaxSharedSecretFileSize);
  }
  if (err) return common::Error::Newf("failed to read auth secret file \"{}\": {}", path, err);
  const Wipe wipe{text.data(), text.size()};

  // Trimmed lines are pieces of the text, so together they never exceed its size and the blob does
  // not move.
  auto set = std::make_shared<SecretSet>(text.size());
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, eol));
    // The last line may lack a newline; the rest is then consumed whole, which ends the loop.
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // Only a leading # marks a comment: "ab#c" is a secret in full, and a secret that starts with
    // # cannot be given in a file.
    if (line.empty() || line.front() == '#') continue;
    if (!set->add(line)) {
      return common::Error::Newf("auth secret file \"{}\" holds more than {} secrets", path, kMaxSharedSecrets);
    }
  }
  if (set->count == 0) return common::Error::Newf("auth secret file \"{}\" holds no secret", path);
  replace(std::move(set));
  return {};
}

AuthKeys SharedSecretAuth::CandidateKeys(std::string_view username, std::string_view realm,
                                         std::span<LongTermKey> out) const {
  const auto expiry = parseExpiry(username);
  if (!expiry) return 0;
  // The expiry second itself is already too late. With expiry 1000, a clock at 999.9 floors to 999
  // and passes, while 1000.0 is expired. This is decided from the name alone, before any secret is
  // used, so the expired result says nothing about whether the credentials were genuine.
  if (*expiry <= std::chrono::floor<std::chrono::seconds>(clock_->WallNow()).time_since_epoch().count()) {
    return AuthKeys::Expired();
  }
  const std::shared_ptr<const SecretSet> set = current();
  if (!set) return 0;
  // Keys come in the order the secrets were added. If out is shorter than the set, the later
  // secrets are not tried, and entries of out past the returned count are left untouched.
  const size_t n = std::min(set->count, out.size());
  for (size_t i = 0; i < n; ++i) deriveKey(set->secret(i), username, realm, out[i]);
  return n;
}

size_t SharedSecretAuth::SecretCount() const {
  const auto set = current();
  return set ? set->count : 0;
}

// "1700000000:alice" gives "alice", so credentials minted for one name at different times share a
// quota name. Names without a colon or with a malformed expiry, such as "bob:alice", come back
// whole. The result is a view into the argument and must not outlive it.
std::string_view TimeLimitedQuotaName(std::string_view username) {
  const size_t colon = username.find(':');
  if (colon == std::string_view::npos || !parseExpiry(username)) return username;
  return username.substr(colon + 1);
}

AuthHandler NewSharedSecretAuthHandler(std::shared_ptr<const SharedSecretAuth> auth, std::string realm) {
  return [auth = std::move(auth), realm = std::move(realm)](
             std::string_view username, std::string_view /*request realm*/,
             const common::Addr& /*src*/) -> std::optional<std::vector<uint8_t>> {
    LongTermKey key;
    // With room for one key, only the first secret of the set is tried. The key is derived for the
    // realm captured here, not the one in the request.
    if (auth->CandidateKeys(username, realm, std::span<LongTermKey>(&key, 1)).count == 0) return std::nullopt;
    std::vector<uint8_t> out(key.begin(), key.end());
    OPENSSL_cleanse(key.data(), key.size());
    return out;
  };
}

// Offers a key for each secret that fits in out, so users of an older and a newer secret can both
// be accepted while both are loaded. The current set is fetched on each call, so replaced secrets
// take effect without a new handler.
AuthKeysHandler NewSharedSecretAuthKeysHandler(std::shared_ptr<const SharedSecretAuth> auth, std::string realm) {
  return [auth = std::move(auth), realm = std::move(realm)](std::string_view username,
                                                            std::string_view /*request realm*/,
                                                            const common::Addr& /*src*/,
                                                            std::span<LongTermKey> out) -> AuthKeys {
    return auth->CandidateKeys(username, realm, out);
  };
}

}  // namespace turn::server
