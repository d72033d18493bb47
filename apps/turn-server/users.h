// The user table: names and long-term keys taken from the -users text and the
// -users-file file.
#pragma once

#include "common/error.h"
#include "common/snapshot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// User name -> long-term key (MD5 of "name:realm:password"). Holds no
// passwords.
using usersMap = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// One name=password entry; views into the text it was parsed from.
struct UserEntry {
  std::string_view name;
  std::string_view password;
  size_t where = 0;  // position in the list (1-based) or line of the file
};

// The entries of a -users text: separated by commas or whitespace, each split
// at its first '=' into a name and a password that may hold any other
// character. Fails on an entry without '=' or with an empty name or password;
// the message names the entry by position and name, never the password.
common::Result<std::vector<UserEntry>> ParseUsersList(std::string_view text);

// The entries of a users file's text: one name=password per line, split at the
// first '='; the line and both halves are trimmed of blanks; blank lines and
// lines whose first non-blank character is '#' are skipped (a '#' elsewhere
// belongs to the name or password). `file` names the file in messages, which
// give the line number. A name given twice is refused.
common::Result<std::vector<UserEntry>> ParseUsersFile(std::string_view text, std::string_view file);

// Largest users file read: about 10,000 users on long lines.
inline constexpr size_t kMaxUsersFileSize = 1 << 20;

// Whether a users file that holds no user (empty, or only blank lines and
// comments) is a users table or a failure. A reload refuses it: a file
// emptied by mistake, or caught half written, would lock every user out.
enum class EmptyUsersFile { kAllowed, kRefused };

// Builds the table from a -users text and a users file (either may be empty,
// meaning not given), deriving each key with `realm`. Within the -users text a
// later entry replaces an earlier one of the same name; a name that both
// sources give is refused. A file that cannot be read (also one that is no
// regular file, such as a FIFO, or larger than kMaxUsersFileSize) fails with
// a message naming it. Passwords read from the file are wiped from memory
// afterwards. Meant to be called again to reload the file.
common::Result<usersMap> LoadUsers(std::string_view list, std::string_view file, std::string_view realm,
                                   EmptyUsersFile empty = EmptyUsersFile::kAllowed);

// The table the key lookup reads, replaceable while the server runs (a
// SIGHUP reload). A lookup takes no lock while the table is unchanged (see
// common::Snapshot::Read).
class UserTable {
 public:
  explicit UserTable(usersMap users);
  UserTable(const UserTable&) = delete;
  UserTable& operator=(const UserTable&) = delete;

  // The key of `name`, or nothing when the user is unknown. Thread-safe.
  std::optional<std::vector<uint8_t>> Key(std::string_view name) const;

  // Swaps in a new table; lookups that start after it returns see it.
  void Replace(usersMap users);

  // The table now in use.
  std::shared_ptr<const usersMap> Current() const { return users_.Load(); }

 private:
  common::Snapshot<usersMap> users_;
};

}  // namespace app
