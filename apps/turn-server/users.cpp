#include "users.h"

#include "turn/server.h"

namespace app {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// End of the run of word characters starting at i.
size_t WordEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsWordChar(s[i])) ++i;
  return i;
}

}  // namespace

void ScanUserPairs(std::string_view text, const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t i = 0;
  while (i < text.size()) {
    if (!IsWordChar(text[i])) {
      ++i;
      continue;
    }
    // A match can only start at the beginning of a run of word characters:
    // every later start inside the run reaches the same end and fails alike.
    const size_t name_end = WordEnd(text, i);
    if (name_end + 1 < text.size() && text[name_end] == '=' && IsWordChar(text[name_end + 1])) {
      const size_t pass_end = WordEnd(text, name_end + 1);
      fn(text.substr(i, name_end - i), text.substr(name_end + 1, pass_end - name_end - 1));
      i = pass_end;
    } else {
      i = name_end;
    }
  }
}

usersMap BuildUsersMap(std::string_view text, std::string_view realm) {
  usersMap users;
  ScanUserPairs(text, [&](std::string_view name, std::string_view password) {
    users.insert_or_assign(std::string(name), turn::GenerateAuthKey(name, realm, password));
  });
  return users;
}

}  // namespace app
