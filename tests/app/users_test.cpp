// The user list of the program: what -users and -users-file take, what they
// refuse and how, and the table the key lookup reads.
#include "turn-server/users.h"
#include "turn/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace app {
namespace {

constexpr char kRealm[] = "turn.example.org";

// The table that name -> password pairs should give.
usersMap Expected(const std::map<std::string, std::string>& pairs) {
  usersMap m;
  for (const auto& [name, password] : pairs) m.emplace(name, turn::GenerateAuthKey(name, kRealm, password));
  return m;
}

// A temporary file with the given contents, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    char tmpl[] = "/tmp/users_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the old rule accepted with comma or whitespace separators means the
// same as before.
TEST(UsersList, OldInputsKeepTheirMeaning) {
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"user=pass,user2=pass2", {{"user", "pass"}, {"user2", "pass2"}}},
      {"a=b c=d", {{"a", "b"}, {"c", "d"}}},
      {"a=b, c=d", {{"a", "b"}, {"c", "d"}}},
      {"a=b\tc=d\n", {{"a", "b"}, {"c", "d"}}},
      {",,a=b,, c=d ,", {{"a", "b"}, {"c", "d"}}},
      {"A_1=x_Y9", {{"A_1", "x_Y9"}}},
      {"alice=old,alice=new", {{"alice", "new"}}},  // a later entry replaces an earlier one
      {" , ", {}},                                  // no entries: no users
  };
  for (const auto& [text, pairs] : cases) {
    auto got = LoadUsers(text, "", kRealm);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, Expected(pairs)) << text;
  }
}

// The password is everything after the first '=' up to the next separator.
TEST(UsersList, PasswordTakesAnyOtherCharacter) {
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"alice=p@ss-w0rd!", {{"alice", "p@ss-w0rd!"}}},  // was cut to "p"
      {"a=b=c", {{"a", "b=c"}}},
      {"key=dGVzdA==", {{"key", "dGVzdA=="}}},
      {"x.alice=pw", {{"x.alice", "pw"}}},
      {"a=b;c=d", {{"a", "b;c=d"}}},  // a semicolon is no separator
      {"bob=pa#ss,j\xc3\xb6rg=\xc3\xa4\"'\\", {{"bob", "pa#ss"}, {"j\xc3\xb6rg", "\xc3\xa4\"'\\"}}},
  };
  for (const auto& [text, pairs] : cases) {
    auto got = LoadUsers(text, "", kRealm);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, Expected(pairs)) << text;
  }
}

TEST(UsersList, BadEntriesAreNamedWithoutTheirPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hunter2", "invalid -users entry 1: no '=' between name and password"},
      {"a=b,hunter2", "invalid -users entry 2: no '=' between name and password"},
      {"a=b =hunter2", "invalid -users entry 2: empty name"},
      {"a=b bob=", "invalid -users entry 2 (user \"bob\"): empty password"},
  };
  for (const auto& [text, message] : cases) {
    auto got = LoadUsers(text, "", kRealm);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), message);
  }
  // A name that holds control characters is printed escaped.
  auto got = LoadUsers("bo\x1b[2Jb=", "", kRealm);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "invalid -users entry 1 (user \"bo\\x1b[2Jb\"): empty password");
}

TEST(UsersFile, LinesCommentsAndBlanks) {
  const std::string text =
      "# TURN users\n"
      "\n"
      "alice=correct horse battery staple\n"  // one entry per line: blanks inside belong to the password
      "   # an indented comment\n"
      "bob = pa#ss=word \r\n"                  // blanks around '=' and at the ends go; CRLF is fine
      "\tcarol=x\n"
      "dave==leading-equals";                  // no line break at the end
  auto entries = ParseUsersFile(text, "users.txt");
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::tuple<std::string, std::string, size_t>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.password, e.where);
  const std::vector<std::tuple<std::string, std::string, size_t>> want = {
      {"alice", "correct horse battery staple", 3},
      {"bob", "pa#ss=word", 5},
      {"carol", "x", 6},
      {"dave", "=leading-equals", 7},
  };
  EXPECT_EQ(got, want);
}

TEST(UsersFile, BadLinesAreNamedByLineNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=b\nhunter2\n", "users file \"u.txt\": line 2: no '=' between name and password"},
      {"\n\n = hunter2", "users file \"u.txt\": line 3: empty name"},
      {"bob =  \n", "users file \"u.txt\": line 1 (user \"bob\"): empty password"},
      {"bob=x\n#\nbob=y\n", "users file \"u.txt\": line 3 (user \"bob\"): name already given on line 1"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseUsersFile(text, "u.txt");
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), message);
  }
}

TEST(LoadUsers, ListAndFileTogether) {
  TempFile file("carol=from file\n");
  auto got = LoadUsers("alice=a,bob=b", file.path(), kRealm);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Expected({{"alice", "a"}, {"bob", "b"}, {"carol", "from file"}}));

  auto fileOnly = LoadUsers("", file.path(), kRealm);
  ASSERT_TRUE(fileOnly);
  EXPECT_EQ(*fileOnly, Expected({{"carol", "from file"}}));

  // A name in both is refused: neither source silently wins.
  auto both = LoadUsers("carol=other", file.path(), kRealm);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "users file \"" + file.path() + "\": line 1 (user \"carol\"): name also given in -users");
}

// Only a regular file up to kMaxUsersFileSize is read. Regression: a FIFO
// blocked the reading thread (the main thread, at a reload) until a writer
// came, so SIGTERM went unheard; here it would hang the test.
TEST(LoadUsers, UnreadableFileIsNamed) {
  const std::string fifo = std::filesystem::temp_directory_path() / ("users_test_fifo_" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TempFile atTheBound(std::string(kMaxUsersFileSize - 5, '#') + "\na=b\n");
  TempFile oversized(std::string(kMaxUsersFileSize + 1, '#'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/users", "No such file or directory"},
      {"/tmp", "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {oversized.path(), "larger than 1048576 bytes"},
  };
  for (const auto& [path, reason] : cases) {
    auto got = LoadUsers("", path, kRealm);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Text(), "cannot read users file \"" + path + "\": " + reason);
  }
  std::filesystem::remove(fifo);
  auto fits = LoadUsers("", atTheBound.path(), kRealm);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(*fits, Expected({{"a", "b"}}));
}

// A file without users is a table without them at start, and a failure at a
// reload, which then keeps the users it had.
TEST(LoadUsers, FileWithoutUsers) {
  TempFile empty(""), onlyComments("# all gone\n\n");
  for (const TempFile* f : {&empty, &onlyComments}) {
    auto atStart = LoadUsers("alice=a", f->path(), kRealm);
    ASSERT_TRUE(atStart) << atStart.error().Text();
    EXPECT_EQ(*atStart, Expected({{"alice", "a"}}));
    auto atReload = LoadUsers("alice=a", f->path(), kRealm, EmptyUsersFile::kRefused);
    ASSERT_FALSE(atReload);
    EXPECT_EQ(atReload.error().Text(), "users file \"" + f->path() + "\" holds no user");
  }
}

TEST(UserTable, LookupAndReplaceWhileOthersRead) {
  UserTable table(Expected({{"alice", "a"}}));
  EXPECT_EQ(table.Key("alice"), turn::GenerateAuthKey("alice", kRealm, "a"));
  EXPECT_EQ(table.Key("bob"), std::nullopt);

  // Readers on other threads see the new table once Replace has returned.
  std::atomic<bool> replaced = false, stop = false;
  std::atomic<int> stale_after_replace = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const bool after = replaced.load();
        auto key = table.Key("bob");
        if (after && !key) ++stale_after_replace;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  table.Replace(Expected({{"bob", "b"}}));
  replaced = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale_after_replace.load(), 0);
  EXPECT_EQ(table.Key("alice"), std::nullopt);
  EXPECT_EQ(table.Key("bob"), turn::GenerateAuthKey("bob", kRealm, "b"));

  // Two tables do not share a thread's cached view.
  UserTable other(Expected({{"carol", "c"}}));
  EXPECT_TRUE(other.Key("carol"));
  EXPECT_FALSE(table.Key("carol"));
}

}  // namespace
}  // namespace app
