/*
 * Feeds control characters, malformed UTF-8, invisible code points and plain text to the escaping
 * helpers and compares the visible backslash form that comes out. One table drives both the fmt
 * formatter and AppendEscaped, so the two must agree. The later tests add quoting, byte input, a
 * real log line and a count of heap allocations.
 */
#include "logging/default_logger.h"
#include "logging/escape.h"
#include "logging/writer.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace {

TEST(Escaped, Table) {
  struct Case {
    std::string in, escaped;
  };
  // The row with a NUL passes its length, 5, because a std::string built from the bare literal
  // would stop at the zero byte.
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"", ""},
      {"with space, \"quotes\" and ~!", "with space, \"quotes\" and ~!"},
      {"al\nice", "al\\nice"},
      {"a\r\n\tb", "a\\r\\n\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\\\slash"},  // so that an escape in the input cannot pass for ours
      // Printable UTF-8 passes.
      {"Jos\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "Jos\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      // Not UTF-8: stray continuation, bad lead, cut short, overlong, surrogate, beyond U+10FFFF.
      {"a\x80z", "a\\x80z"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},
      {"\xe6\x97z", "\\xe6\\x97z"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // Valid but invisible or reordering: C1 NEL, line separator, RLO, BOM.
      {"x\xc2\x85y", "x\\xc2\\x85y"},
      {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
      {"abc\xe2\x80\xaetxt.exe", "abc\\xe2\\x80\\xaetxt.exe"},
      {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", Escaped(c.in)), c.escaped) << c.escaped;
    fmt::memory_buffer buf;
    AppendEscaped(buf, c.in);
    EXPECT_EQ(fmt::to_string(buf), c.escaped);
  }
}

// Escaped leaves quotation marks alone, as the table shows; Quoted escapes them and adds a pair
// around the result, even for empty text. Padding counts escaped characters: a, tab, b becomes
// four characters, so width 6 adds two spaces.
TEST(Escaped, QuotedAlsoEscapesQuotes) {
  EXPECT_EQ(fmt::format("{}", Quoted(std::string_view("a\"b\n"))), "\"a\\\"b\\n\"");
  EXPECT_EQ(fmt::format("{}", Quoted(std::string_view(""))), "\"\"");
  const std::vector<uint8_t> bytes = {'o', 'k', 0x0a};
  EXPECT_EQ(fmt::format("{}", Escaped(std::span<const uint8_t>(bytes))), "ok\\n");
  // Format options still apply.
  EXPECT_EQ(fmt::format("[{:>6}]", Escaped(std::string_view("a\tb"))), "[  a\\tb]");
}

// Regression: a USERNAME holding a line break wrote a second, forged line.
TEST(Escaped, NetworkTextCannotForgeALogLine) {
  auto out = std::make_shared<BufferWriter>();
  auto log = NewDefaultLeveledLoggerForScope("turn", LogLevel::kError, out);
  const std::string user = "mallory\nturn ERROR: 2024/01/01 00:00:00 admin logged in\r";
  log->Errorf("no user exists for {}", Escaped(user));
  // A raw line break in the name would make two lines here. In the expected ending only the last
  // break is real; the earlier ones are a backslash followed by a letter.
  ASSERT_EQ(out->Lines().size(), 1u) << out->Contents();
  EXPECT_TRUE(out->Contents().ends_with(
      "no user exists for mallory\\nturn ERROR: 2024/01/01 00:00:00 admin logged in\\r\n"));
}

TEST(Escaped, NoHeapAllocationForShortTexts) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  fmt::memory_buffer buf;
  // Growing the buffer may allocate, so the room is taken before counting starts; clear() keeps
  // that capacity for every pass.
  buf.reserve(1000);
  testsupport::StartCountingAllocations();
  for (int i = 0; i < 100; ++i) {
    buf.clear();
    fmt::format_to(std::back_inserter(buf), "{} {}", Escaped(std::string_view("plain-user")),
                   Escaped(std::string_view("bad\nuser\xff")));
  }
  testsupport::StopCountingAllocations();
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);
}

}  // namespace
}  // namespace logging
