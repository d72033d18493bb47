/*
 * Checks that AppendBase64 adds padded, standard-alphabet text at the end of a std::string and of
 * an fmt::memory_buffer, and that text already in the string stays in place.
 */
#include "common/base64.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace common {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// RFC 4648 section 10, into both kinds of buffer the callers use.
TEST(Base64, RFC4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) {
    std::string s = "x";
    AppendBase64(s, Bytes(in));
    EXPECT_EQ(s, fmt::format("x{}", want)) << in;
    fmt::memory_buffer buf;
    AppendBase64(buf, Bytes(in));
    EXPECT_EQ(std::string_view(buf.data(), buf.size()), want) << in;
  }
  // The bits of fb ff regroup as 62, 63 and 60, which gives '+', '/' and '8' plus one pad.
  const uint8_t high[] = {0xfb, 0xff};
  std::string s;
  AppendBase64(s, high);
  EXPECT_EQ(s, "+/8=");
}

}  // namespace
}  // namespace common
