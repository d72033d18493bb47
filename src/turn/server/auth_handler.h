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

// Looks up every long-term key a user may have signed with, for credentials
// that can come from more than one secret (a shared secret being rotated).
// Writes up to out.size() keys (kMaxAuthKeys) into `out` and returns how many
// it wrote; 0 means the user is unknown (or the credential has expired).
// Authentication accepts a request whose MESSAGE-INTEGRITY verifies with any
// of them and signs its answers with that one. The user quota counts a user
// verified so under the NAME of a time-limited "EXPIRY:NAME" user name (one
// verified through AuthHandler under its whole name). Arguments as for
// AuthHandler.
// Called from several read loops at the same time; must be thread-safe and
// should not allocate, as it runs for every authenticated request.
using AuthKeysHandler = std::function<size_t(std::string_view username, std::string_view realm,
                                             const common::Addr& src, std::span<LongTermKey> out)>;

}  // namespace turn::server
