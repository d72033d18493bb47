// The user table: names and long-term keys taken from the -users text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// User name -> long-term key (MD5 of "name:realm:password"). Holds no
// passwords.
using usersMap = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// Calls `fn(name, password)` for every successive, non-overlapping match of
// (\w+)=(\w+) in `text`, left to right (\w being ASCII letters, digits and
// the underscore). Everything between matches is skipped.
void ScanUserPairs(std::string_view text, const std::function<void(std::string_view, std::string_view)>& fn);

// The table for `text`: one key per name, a later pair replacing an earlier
// one for the same name.
usersMap BuildUsersMap(std::string_view text, std::string_view realm);

}  // namespace app
