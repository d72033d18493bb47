// Test helpers: hex text to bytes and back.
#pragma once

#include "support/bytes.h"

#include <cctype>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Parses hex digits, ignoring whitespace.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the pending high digit, or -1 between bytes; whitespace does not reset it, so a byte's
  // two digits may even be split.
  int hi = -1;
  for (char c : text) {
    // isspace is undefined for negative values, which a plain char can hold.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      // For "a4", hi is 10 and v is 4, so 10 << 4 | 4 gives 0xa4.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// The result is lower case without separators, so expected strings must be too.
inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

using testsupport::Bytes;

}  // namespace testutil
