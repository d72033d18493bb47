/*
 * Sends messages through leveled loggers into a memory buffer, a pipe or a captured standard
 * stream and compares the text that arrives. LogAll emits the same five messages for several
 * tests, which rely on its order from trace down to error. The last part builds factories from
 * environment variables; these are process-wide state, so the fixture clears them around each test
 * and they must be set before the factory is made.
 */
#include "logging/default_logger.h"
#include "logging/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace logging {
namespace {

TEST(LogLevel, Names) {
  // Values without an enumerator, here 7 and -1, must still give a printable name.
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "Disabled"}, {1, "Error"}, {2, "Warn"},    {3, "Info"},
      {4, "Debug"},    {5, "Trace"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (auto [value, name] : cases) EXPECT_EQ(String(static_cast<LogLevel>(value)), name) << value;
}

// Emits one message per severity and returns the line numbers of the calls.
std::vector<int> LogAll(LeveledLogger& log) {
  std::vector<int> lines;
  // The comma operator keeps the call and __LINE__ on one source line, so the recorded number
  // equals the one the logger prints. Splitting such a line in two could break the layout test.
  log.Tracef("trace {}", 5), lines.push_back(__LINE__);
  log.Debug("debug 4"), lines.push_back(__LINE__);
  log.Infof("info {}", 3), lines.push_back(__LINE__);
  log.Warn("warn 2"), lines.push_back(__LINE__);
  log.Errorf("error {}", 1), lines.push_back(__LINE__);
  return lines;
}

// Trace and debug lines carry the time with microseconds plus file and line of the call; info,
// warning and error carry date and time in whole seconds and no source position.
TEST(DefaultLeveledLogger, LineLayoutPerSeverity) {
  auto out = std::make_shared<BufferWriter>();
  auto log = NewDefaultLeveledLoggerForScope("turn", LogLevel::kTrace, out);
  std::vector<int> at = LogAll(*log);

  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 5u) << out->Contents();
  const std::string time = R"(\d\d:\d\d:\d\d)";
  const std::string date = R"(\d{4}/\d\d/\d\d )";
  // The file name must follow the time directly, so a directory in front of it would fail the
  // match.
  const std::string where = "logger_test\\.cpp:";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("turn TRACE: " + time + R"(\.\d{6} )" + where +
                                                    std::to_string(at[0]) + ": trace 5")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("turn DEBUG: " + time + R"(\.\d{6} )" + where +
                                                    std::to_string(at[1]) + ": debug 4")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("turn INFO: " + date + time + " info 3"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("turn WARNING: " + date + time + " warn 2"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("turn ERROR: " + date + time + " error 1"))) << lines[4];
}

// A message passes when its severity is at or below the logger's level in number: kWarn (2) lets
// through warnings and errors, giving "WE". A value above kTrace, such as 9, lets everything
// through.
TEST(DefaultLeveledLogger, LevelThreshold) {
  const std::vector<std::pair<LogLevel, std::string>> cases = {
      {LogLevel::kDisabled, ""},
      {LogLevel::kError, "E"},
      {LogLevel::kWarn, "WE"},
      {LogLevel::kInfo, "IWE"},
      {LogLevel::kDebug, "DIWE"},
      {LogLevel::kTrace, "TDIWE"},
      {static_cast<LogLevel>(9), "TDIWE"},
  };
  for (const auto& [level, expected] : cases) {
    auto out = std::make_shared<BufferWriter>();
    auto log = NewDefaultLeveledLoggerForScope("s", level, out);
    LogAll(*log);
    std::string got;
    // Index 2 holds only for a one-character scope: in "s TRACE: ..." it is the T, after the scope
    // and a space.
    for (const std::string& line : out->Lines()) got += line[2];  // the severity's initial
    EXPECT_EQ(got, expected) << String(level);
  }
}

// An argument that counts how often it is formatted. It holds a pointer, so copies made on the way
// to the formatter still raise the same counter.
struct CountsFormatting {
  std::atomic<int>* count;
};

}  // namespace
}  // namespace logging

// A specialization of fmt::formatter cannot be declared inside namespace logging, which is why the
// namespaces are closed above and reopened below.
template <>
struct fmt::formatter<logging::CountsFormatting> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const logging::CountsFormatting& c, Ctx& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace logging {
namespace {

TEST(DefaultLeveledLogger, SuppressedMessageIsNotFormatted) {
  auto out = std::make_shared<BufferWriter>();
  auto log = NewDefaultLeveledLoggerForScope("turn", LogLevel::kError, out);
  std::atomic<int> count = 0;
  log->Debugf("{}", CountsFormatting{&count});
  log->Warnf("{}", CountsFormatting{&count});
  EXPECT_EQ(count.load(), 0);
  log->Errorf("{}", CountsFormatting{&count});
  // Exactly one: the two suppressed calls added nothing, and formatting the error twice would show
  // up as 2.
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(out->Lines().size(), 1u);
}

TEST(DefaultLeveledLogger, MessageTextAndLineBreaks) {
  auto out = std::make_shared<BufferWriter>();
  auto log = NewDefaultLeveledLoggerForScope("t", LogLevel::kInfo, out);
  const std::string prefix = "t INFO: ";
  // Returns what the logger wrote after its header. Clearing first leaves just this message in the
  // buffer; the header is 8 characters of prefix plus 10 for the date, 8 for the time and 2
  // spaces, 28 in all.
  auto body = [&](std::string_view msg) {
    out->Clear();
    log->Info(msg);
    std::string s = out->Contents();
    return s.substr(prefix.size() + 20);  // skip the "YYYY/MM/DD HH:MM:SS " header
  };
  // A line break is added only if the message does not end with one, so an empty message still
  // gives a line.
  EXPECT_EQ(body("ends with break\n"), "ends with break\n");
  EXPECT_EQ(body("no break"), "no break\n");
  EXPECT_EQ(body(""), "\n");
  // A plain message is printed as given: no directive is interpreted in it.
  EXPECT_EQ(body("100% {} {0} %s %v"), "100% {} {0} %s %v\n");
  // Breaks inside a message are kept as they are. Callers that log outside text have to wrap it in
  // Escaped to keep it on one line.
  EXPECT_EQ(body("two\nlines"), "two\nlines\n");
}

// Fails every write, to drive the logger's error path.
class FailingWriter : public Writer {
 public:
  common::Error Write(std::string_view) override { return common::Error::New("disk full"); }
};

TEST(DefaultLeveledLogger, FailedWriteReportsOnStderr) {
  auto log = NewDefaultLeveledLoggerForScope("turn", LogLevel::kError, std::make_shared<FailingWriter>());
  testing::internal::CaptureStderr();
  log->Error("lost");
  // The comparison is exact: the report holds the writer's error text but neither the lost message
  // nor a line break.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to log: disk full");
}

TEST(DefaultLeveledLogger, NullWriterMeansStandardOutput) {
  auto log = NewDefaultLeveledLoggerForScope("vnet", LogLevel::kWarn, nullptr);
  // Capturing starts after the logger exists, so the logger must write to whatever standard output
  // is at the time of the call.
  testing::internal::CaptureStdout();
  log->Warnf("to {}", "stdout");
  std::string got = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(vnet WARNING: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stdout\n)")))
      << got;
}

// Lines written from many threads through a descriptor arrive whole: each
// line is one write, never split or mixed with another.
TEST(DefaultLeveledLogger, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto writer = std::make_shared<FdWriter>(fds[1]);
  std::string collected;
  // Has to drain the pipe while the writers run: 800 lines of over 300 bytes come to more than 240
  // kB, beyond the usual capacity of a pipe, and the writers would block. The loop ends when read
  // returns 0, once the write end is closed.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });

  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Separate loggers (as separate scopes would be) share only the stream.
      // fmt rather than "s" + std::to_string(t): GCC 12 at -O3 reports a false
      // -Wrestrict in the inlined std::string concatenation.
      auto log = NewDefaultLeveledLoggerForScope(fmt::format("s{}", t), LogLevel::kTrace, writer);
      // The letter is tied to the scope, s0 with a up to s3 with d, so that text from another
      // thread inside a line can be recognized.
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Alternating severities mixes both header layouts in the stream.
        if (i % 2) log->Debugf("{} {}", i, payload);
        else log->Errorf("{} {}", i, payload);
      }
    });
  }
  // The order matters: all writers finish, then the write end is closed, and only then can the
  // reader see the end and be joined. Joining the reader first would wait forever. After its join,
  // collected is read without a lock.
  for (auto& th : threads) th.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::regex line_re(R"(s(\d) (DEBUG|ERROR): .* (\d+) ([a-d]+))");
  int count = 0;
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    // A last line cut off before its break fails here.
    ASSERT_NE(end, std::string::npos);
    std::string line = collected.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // Rebuilds the payload from the scope digit: for s2 it must be 300 times c.
    EXPECT_EQ(m[4].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// An entry in ScopeLevels replaces the default even when it is stricter, so turn stays silent on
// errors. Lookup is case-sensitive: "Turn" finds no entry and takes the default kWarn.
TEST(DefaultLoggerFactory, NewLoggerUsesScopeLevelOrDefault) {
  auto out = std::make_shared<BufferWriter>();
  DefaultLoggerFactory factory;
  factory.Writer = out;
  factory.DefaultLogLevel = LogLevel::kWarn;
  factory.ScopeLevels["turn"] = LogLevel::kDisabled;

  factory.NewLogger("turn")->Error("hidden");
  factory.NewLogger("vnet")->Warn("shown");
  factory.NewLogger("vnet")->Info("hidden");
  factory.NewLogger("Turn")->Warn("exact match only");
  ASSERT_EQ(out->Lines().size(), 2u) << out->Contents();
  EXPECT_EQ(out->Lines()[0].substr(0, 13), "vnet WARNING:");
  EXPECT_EQ(out->Lines()[1].substr(0, 13), "Turn WARNING:");
}

// Environment-driven configuration. Every case starts from a clean slate of
// the twelve variables.
class EnvFactory : public testing::Test {
 protected:
  // Each name is used with both prefixes, which makes the twelve. BREK_LOG_DISABLED is not one of
  // them and is cleared separately, because a row of the table sets it to show that it has no
  // effect.
  static constexpr const char* kNames[] = {"DISABLE", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

  // Clearing before the test removes settings inherited from the calling shell; clearing after it
  // keeps them from later tests.
  void SetUp() override { ClearAll(); }
  void TearDown() override { ClearAll(); }

  static void ClearAll() {
    for (const char* n : kNames) {
      ::unsetenv((std::string("BREK_LOG_") + n).c_str());
      ::unsetenv((std::string("ZEDIV_LOG_") + n).c_str());
    }
    ::unsetenv("BREK_LOG_DISABLED");
  }

  static std::shared_ptr<DefaultLoggerFactory> Make() {
    // The cast gives access to the level fields. EXPECT is used because ASSERT needs a function
    // returning void, so a null result still reaches the caller.
    auto f = std::dynamic_pointer_cast<DefaultLoggerFactory>(NewDefaultLoggerFactory());
    EXPECT_NE(f, nullptr);
    return f;
  }
};

TEST_F(EnvFactory, Table) {
  using Levels = std::map<std::string, LogLevel, std::less<>>;
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    LogLevel default_level;
    Levels scopes;
  };
  // The word all, in any case, sets the default level only when it is the whole value; within a
  // list it is an ordinary scope. Names are lowercased but not trimmed, and an empty item between
  // commas becomes the scope "". A ZEDIV variable counts only if the BREK one of the same level is
  // unset or empty.
  const std::vector<Case> cases = {
      {{}, LogLevel::kError, {}},
      {{{"BREK_LOG_DEBUG", "turn"}}, LogLevel::kError, {{"turn", LogLevel::kDebug}}},
      {{{"BREK_LOG_TRACE", "All"}}, LogLevel::kTrace, {}},
      {{{"BREK_LOG_TRACE", "ALL"}}, LogLevel::kTrace, {}},
      {{{"BREK_LOG_INFO", "turn,all"}}, LogLevel::kError, {{"turn", LogLevel::kInfo}, {"all", LogLevel::kInfo}}},
      {{{"BREK_LOG_DISABLE", "all"}}, LogLevel::kDisabled, {}},
      {{{"BREK_LOG_DISABLED", "all"}}, LogLevel::kError, {}},
      {{{"BREK_LOG_INFO", "turn, vnet"}}, LogLevel::kError, {{"turn", LogLevel::kInfo}, {" vnet", LogLevel::kInfo}}},
      {{{"BREK_LOG_INFO", "Turn"}}, LogLevel::kError, {{"turn", LogLevel::kInfo}}},
      {{{"BREK_LOG_WARN", "a,,b,"}},
       LogLevel::kError,
       {{"a", LogLevel::kWarn}, {"", LogLevel::kWarn}, {"b", LogLevel::kWarn}}},
      {{{"ZEDIV_LOG_WARN", "turn"}}, LogLevel::kError, {{"turn", LogLevel::kWarn}}},
      {{{"BREK_LOG_WARN", "turn"}, {"ZEDIV_LOG_WARN", "vnet"}}, LogLevel::kError, {{"turn", LogLevel::kWarn}}},
      {{{"BREK_LOG_WARN", ""}, {"ZEDIV_LOG_WARN", "vnet"}}, LogLevel::kError, {{"vnet", LogLevel::kWarn}}},
      // The most verbose of two settings for one scope wins.
      {{{"BREK_LOG_TRACE", "turn"}, {"BREK_LOG_ERROR", "turn"}}, LogLevel::kError, {{"turn", LogLevel::kTrace}}},
      {{{"BREK_LOG_DEBUG", "all"}, {"ZEDIV_LOG_ERROR", "ALL"}, {"BREK_LOG_INFO", "vnet"}},
       LogLevel::kDebug,
       {{"vnet", LogLevel::kInfo}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // SetUp runs once for the whole table, so each row has to remove the variables of the row
    // before.
    ClearAll();
    for (auto [name, value] : cases[i].env) ::setenv(name, value, 1);
    auto f = Make();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->DefaultLogLevel, cases[i].default_level) << "case " << i;
    EXPECT_EQ(f->ScopeLevels, cases[i].scopes) << "case " << i;
  }
}

TEST_F(EnvFactory, DebugForTurnOnlyAffectsTurn) {
  ::setenv("BREK_LOG_DEBUG", "turn", 1);
  auto f = Make();
  auto out = std::make_shared<BufferWriter>();
  f->Writer = out;
  LogAll(*f->NewLogger("turn"));
  LogAll(*f->NewLogger("vnet"));
  std::string got;
  // Keeps the text before the first colon, scope and severity, so the expected string shows which
  // lines passed and in what order.
  for (const std::string& line : out->Lines()) got += line.substr(0, line.find(':'));
  EXPECT_EQ(got, "turn DEBUGturn INFOturn WARNINGturn ERRORvnet ERROR");
}

// The variable is set after the factory was made, so the default stays kError and the warning is
// dropped. If the environment were read again in NewLogger, it would appear.
TEST_F(EnvFactory, ReadOnceAtCreation) {
  auto f = Make();
  ::setenv("BREK_LOG_TRACE", "all", 1);
  auto out = std::make_shared<BufferWriter>();
  f->Writer = out;
  f->NewLogger("turn")->Warn("hidden");
  EXPECT_EQ(out->Contents(), "");
}

}  // namespace
}  // namespace logging
