// Time-limited credentials made from a secret shared with the application's
// backend (the "TURN REST API" scheme): the backend mints a user name
// "EXPIRY" or "EXPIRY:NAME", EXPIRY being Unix time in seconds, and the
// password base64(HMAC-SHA1(secret, user name)); the server recomputes the
// password, so it needs no user table.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/snapshot.h"
#include "turn/server/auth_handler.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace turn::server {

// Most secrets a set holds: enough to rotate with a few overlapping secrets,
// and each costs one HMAC and one MESSAGE-INTEGRITY check per request.
inline constexpr size_t kMaxSharedSecrets = 8;
static_assert(kMaxSharedSecrets <= kMaxAuthKeys, "authentication asks for at most kMaxAuthKeys keys");

// Largest secret file read.
inline constexpr size_t kMaxSharedSecretFileSize = 64 * 1024;

// The current set of shared secrets, replaceable while requests are being
// authenticated. Copy on write: a reload reads and parses its file, builds a
// new immutable set, and only then swaps the pointer under an exclusive lock;
// a lookup holds the shared lock just long enough to copy the pointer and
// keeps the set it got until it is done. So a lookup never waits for a file
// to be read, only, at worst, for one pointer swap. Secrets are never part of
// an error or any text form, and are wiped from memory when a set is dropped.
//
// A user name is accepted while the clock is before its expiry: with EXPIRY
// E, at second E - 1 it is accepted, from second E on it is refused as
// expired (AuthKeys::Expired). A malformed user name is refused the same way: EXPIRY must be
// one or more decimal digits only (no sign, blank or other character) that
// fit in 64 signed bits, followed by nothing or by a colon and a NAME of at
// least one byte (NAME may hold further colons).
class SharedSecretAuth {
 public:
  // Starts with no secret (every user unknown). Expiry is judged by the
  // clock's wall time (WallNow) in whole seconds; a null clock is the real
  // clock.
  explicit SharedSecretAuth(std::shared_ptr<common::TimeSource> clock = {});
  SharedSecretAuth(const SharedSecretAuth&) = delete;
  SharedSecretAuth& operator=(const SharedSecretAuth&) = delete;

  // Replaces the set with the given secrets, in order. Fails, keeping the
  // previous set, when none is given, one is empty or there are more than
  // kMaxSharedSecrets.
  common::Error SetSecrets(std::span<const std::string_view> secrets);

  // Replaces the set with the secrets of a file: one per line, surrounding
  // blanks trimmed, blank lines and lines starting with '#' ignored,
  // duplicates dropped. List the secret the backend mints with first: the
  // single-key AuthHandler below uses only that one. Fails, keeping the
  // previous set, when the file cannot be read, is no regular file (a FIFO
  // would block the caller until a writer came), is larger than
  // kMaxSharedSecretFileSize, holds no secret or more than kMaxSharedSecrets;
  // the error names the file.
  common::Error LoadFile(const std::string& path);

  // Writes into `out` the key of `username` under each secret, in the set's
  // order, and returns how many it wrote (at most out.size(), which should be
  // kMaxSharedSecrets). None when the user name is malformed or there is no
  // secret; none and `expired` when it is past its expiry. The keys are
  // derived with `realm`, which should be the server's realm, as for static
  // users. Allocates nothing once the HMAC pool is warm; safe to call from
  // any number of threads, also during a reload.
  AuthKeys CandidateKeys(std::string_view username, std::string_view realm, std::span<LongTermKey> out) const;

  size_t SecretCount() const;

 private:
  struct SecretSet;

  std::shared_ptr<const SecretSet> current() const;
  void replace(std::shared_ptr<const SecretSet> set);

  const std::shared_ptr<common::TimeSource> clock_;  // never null
  // Replaced whole by a reload on the program's main thread while io threads
  // check credentials.
  common::Snapshot<SecretSet> set_{nullptr};
};

// The name under which the user quota counts a time-limited user name: the
// NAME of "EXPIRY:NAME", so that every credential minted for one name, of
// whatever expiry, shares that name's quota. Any other user name ("EXPIRY"
// alone, or one not of this form) is counted whole.
std::string_view TimeLimitedQuotaName(std::string_view username);

// An AuthHandler answering with the key of the set's first secret, derived
// with `realm` (the server's realm: the realm of the request is ignored, as
// for static users). Enough for a single secret; with several, credentials
// made with a later secret need authentication to try every CandidateKeys
// key.
AuthHandler NewSharedSecretAuthHandler(std::shared_ptr<const SharedSecretAuth> auth, std::string realm);

// An AuthKeysHandler answering with the key under every secret of the set
// (CandidateKeys with `realm`, the server's realm), so that credentials made
// with any of them are accepted, e.g. while a secret is being rotated. Does
// not allocate once the HMAC pool is warm.
AuthKeysHandler NewSharedSecretAuthKeysHandler(std::shared_ptr<const SharedSecretAuth> auth, std::string realm);

}  // namespace turn::server
