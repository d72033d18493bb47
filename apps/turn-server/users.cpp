/*
 * Turns user text from the command line and from a file into a map of names to derived keys, and
 * answers key lookups from a table that is replaced whole. LoadUsers drives the load: it parses
 * the list, derives its keys, then reads, parses and merges the file, stopping at the first error.
 * Both parsers split entries with EntryProblem and word their messages through Describe. Parsed
 * entries are views, so the text behind them must outlive them. UserTable takes the finished map
 * as an immutable shared object.
 */
#include "users.h"

#include "common/regular_file.h"
#include "logging/escape.h"
#include "turn/server.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace app {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Why an entry is refused, or nothing. Only the name may be shown.
const char* EntryProblem(std::string_view entry, UserEntry& out) {
  const size_t eq = entry.find('=');
  // Leaves out.name empty, so the message gives only the position: text without '=' might itself
  // be a password.
  if (eq == std::string_view::npos) return "no '=' between name and password";
  // Both halves are stored before the checks, so a message about an empty password can still name
  // the user. "bob=a=b" gives name "bob" and password "a=b".
  out.name = entry.substr(0, eq);
  out.password = entry.substr(eq + 1);
  if (out.name.empty()) return "empty name";
  if (out.password.empty()) return "empty password";
  return nullptr;
}

// "entry 3" or "entry 3 (user "bob")": the password is never part of it.
std::string Describe(std::string_view what, size_t where, std::string_view name) {
  if (name.empty()) return fmt::format("{} {}", what, where);
  return fmt::format("{} {} (user {})", what, where, logging::Quoted(name));
}

// The file's bytes in a string whose memory is wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

common::Result<std::vector<UserEntry>> ParseUsersList(std::string_view text) {
  std::vector<UserEntry> entries;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || IsBlank(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ',' && !IsBlank(text[end])) ++end;
    UserEntry e;
    // Counts accepted entries, not separators: in "a=1,,b=2" the second user is entry 2.
    e.where = entries.size() + 1;
    if (const char* problem = EntryProblem(text.substr(i, end - i), e)) {
      return common::Fail(common::Error::Newf("invalid -users {}: {}", Describe("entry", e.where, e.name), problem));
    }
    entries.push_back(e);
    i = end;
  }
  return entries;
}

common::Result<std::vector<UserEntry>> ParseUsersFile(std::string_view text, std::string_view file) {
  std::vector<UserEntry> entries;
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; start then becomes size + 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Counted before blank lines and comments are skipped, so messages match the line numbers an
    // editor shows.
    ++line_no;
    if (line.empty() || line.front() == '#') continue;

    UserEntry e;
    e.where = line_no;
    const char* problem = EntryProblem(line, e);
    // "bob = secret" splits into "bob " and " secret", so each half needs its own trim.
    e.name = Trim(e.name);
    e.password = Trim(e.password);
    if (!problem && e.name.empty()) problem = "empty name";
    if (!problem && e.password.empty()) problem = "empty password";
    if (problem) {
      return common::Fail(common::Error::Newf("users file {}: {}: {}", logging::Quoted(file),
                                              Describe("line", e.where, e.name), problem));
    }
    for (const UserEntry& earlier : entries) {
      if (earlier.name == e.name) {
        return common::Fail(common::Error::Newf("users file {}: {}: name already given on line {}",
                                                logging::Quoted(file), Describe("line", e.where, e.name),
                                                earlier.where));
      }
    }
    entries.push_back(e);
  }
  return entries;
}

common::Result<usersMap> LoadUsers(std::string_view list, std::string_view file, std::string_view realm,
                                   EmptyUsersFile empty) {
  auto listed = ParseUsersList(list);
  if (!listed) return common::Fail(listed.error());
  usersMap users;
  for (const UserEntry& e : *listed) {
    users.insert_or_assign(std::string(e.name), turn::GenerateAuthKey(e.name, realm, e.password));
  }
  if (file.empty()) return users;

  // The entries in filed point into this buffer, so it has to live until the last key is derived
  // below.
  WipedText contents;
  if (common::Error err = common::ReadRegularFile(std::string(file), kMaxUsersFileSize, contents.text)) {
    return common::Fail(common::Error::Newf("cannot read users file {}: {}", logging::Quoted(file), err));
  }
  auto filed = ParseUsersFile(contents.text, file);
  if (!filed) return common::Fail(filed.error());
  if (filed->empty() && empty == EmptyUsersFile::kRefused) {
    return common::Fail(common::Error::Newf("users file {} holds no user", logging::Quoted(file)));
  }
  for (const UserEntry& e : *filed) {
    // ParseUsersFile has already refused repeats within the file, so a hit here can only come from
    // the list.
    if (users.contains(e.name)) {
      return common::Fail(common::Error::Newf("users file {}: {}: name also given in -users", logging::Quoted(file),
                                              Describe("line", e.where, e.name)));
    }
    users.emplace(std::string(e.name), turn::GenerateAuthKey(e.name, realm, e.password));
  }
  return users;
}

UserTable::UserTable(usersMap users) : users_(std::make_shared<const usersMap>(std::move(users))) {}

std::optional<std::vector<uint8_t>> UserTable::Key(std::string_view name) const {
  const usersMap& users = users_.Read();
  // The key is copied out, so the caller keeps no reference into a table that Replace may retire.
  if (auto it = users.find(name); it != users.end()) return it->second;
  return std::nullopt;
}

void UserTable::Replace(usersMap users) { users_.Store(std::make_shared<const usersMap>(std::move(users))); }

}  // namespace app
