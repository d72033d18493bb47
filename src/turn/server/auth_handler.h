// The callback through which request handling gets a user's long-term key.
#pragma once

#include "common/addr.h"

#include <cstdint>
#include <functional>
#include <optional>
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

}  // namespace turn::server
