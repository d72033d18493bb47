// Standard base64 (RFC 4648 section 4, with padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// Appends the base64 text of `b` to `out`, any buffer of chars with
// push_back (std::string, fmt::memory_buffer); nothing else is allocated.
template <typename Out>
void AppendBase64(Out& out, std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  if (const size_t left = b.size() - i; left > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (left == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
}

}  // namespace common
