// The callback through which request handling gets a user's long-term key.
#pragma once

#include "common/addr.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace turn::server {

// Looks up the long-term key of a user (normally GenerateAuthKey of the
// user's credentials). Arguments: the USERNAME and REALM of the request as
// the client sent them, and the request's source address. Returns the key,
// or std::nullopt when the user is unknown. Called from several read loops
// at the same time; must be thread-safe.
using AuthHandler = std::function<std::optional<std::vector<uint8_t>>(
    std::string_view username, std::string_view realm, const common::Addr& src)>;

// A long-term credential key: MD5(username:realm:password).
using LongTermKey = std::array<uint8_t, 16>;

// Most keys an AuthKeysHandler is asked for per request.
inline constexpr size_t kMaxAuthKeys = 8;

// What an AuthKeysHandler found for a user name: how many keys it wrote,
// and, when it wrote none, whether it refused the name for its expiry (a
// time-limited credential past its time) rather than not knowing it. Only
// the log line and the metrics tell the two apart; the client gets the same
// answer. A handler may return the count alone.
struct AuthKeys {
  size_t count = 0;
  bool expired = false;

  constexpr AuthKeys(size_t n = 0) : count(n) {}  // NOLINT: implicit, a count is a valid answer
  static constexpr AuthKeys Expired() {
    AuthKeys k;
    k.expired = true;
    return k;
  }
};

// Looks up every long-term key a user may have signed with, for credentials
// that can come from more than one secret (a shared secret being rotated).
// Writes up to out.size() keys (kMaxAuthKeys) into `out` and returns how many
// it wrote; none means the user is unknown, or, with AuthKeys::Expired(),
// that the credential has expired.
// Authentication accepts a request whose MESSAGE-INTEGRITY verifies with any
// of them and signs its answers with that one. The user quota counts a user
// verified so under the NAME of a time-limited "EXPIRY:NAME" user name (one
// verified through AuthHandler under its whole name). Arguments as for
// AuthHandler.
// Called from several read loops at the same time; must be thread-safe and
// should not allocate, as it runs for every authenticated request.
using AuthKeysHandler = std::function<AuthKeys(std::string_view username, std::string_view realm,
                                               const common::Addr& src, std::span<LongTermKey> out)>;

}  // namespace turn::server
