/*
 * Parses, prints, compares and hashes IP addresses, kept as a byte array and a length: 4 for IPv4,
 * 16 for IPv6, 0 for none. An IPv4 address may also arrive in its 16-byte mapped form. To4 folds
 * that form into 4 bytes, and printing, comparison across lengths, hashing and the loopback and
 * unspecified tests go through it, so that both forms behave alike.
 */
#include "common/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace common {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(std::span<const uint8_t> b) {
  // The size is tested first, because the comparison reads 12 bytes of `b`.
  return b.size() == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin());
}

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more
// zero groups (the first one on a tie) shortened to "::".
std::string FormatV6(std::span<const uint8_t> b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first run wins a tie: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0"; -1 matches no index in the loop below.
  if (best_len < 2) best_start = -1;
  std::string out;
  // Eight groups of four digits and seven colons make 39 characters.
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: a run of 2 at index 2 sets i to 3, and the next
      // group is 4.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

IP IP::V6Unspecified() {
  IP ip;
  ip.len_ = 16;
  return ip;
}

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  // Longer input is cut to 16 bytes. Other lengths are kept as they are, and such an address
  // belongs to neither family.
  size_t n = std::min<size_t>(bytes.size(), 16);
  std::memcpy(ip.bytes_.data(), bytes.data(), n);
  ip.len_ = static_cast<uint8_t>(n);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // The longest text is six hex groups with their colons and a dotted IPv4 tail, 30 + 15 = 45
  // characters; the buffer adds one for the terminator inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes_.data()) != 1) return std::nullopt;
    ip.len_ = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes_.data()) != 1) return std::nullopt;
  ip.len_ = 16;
  return ip;
}

bool IP::IsV4() const { return len_ == 4 || IsMapped(bytes()); }

std::optional<IP> IP::To4() const {
  if (len_ == 4) return *this;
  if (IsMapped(bytes())) return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return std::nullopt;
}

std::optional<IP> IP::To16() const {
  if (len_ == 16) return *this;
  if (len_ != 4) return std::nullopt;
  IP ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes_.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, ip.bytes_.begin() + 12);
  ip.len_ = 16;
  return ip;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 0 && v4->bytes_[1] == 0 && v4->bytes_[2] == 0 && v4->bytes_[3] == 0;
  if (len_ != 16) return false;
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 127;
  if (len_ != 16) return false;
  return std::all_of(bytes_.begin(), bytes_.begin() + 15, [](uint8_t b) { return b == 0; }) && bytes_[15] == 1;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  if (auto v4 = To4()) {
    return fmt::format("{}.{}.{}.{}", v4->bytes_[0], v4->bytes_[1], v4->bytes_[2], v4->bytes_[3]);
  }
  if (len_ == 16) return FormatV6(bytes());
  // Any other length prints as "?" and hex: bytes 0a 0b 0c give "?0a0b0c".
  std::string out = "?";
  for (size_t i = 0; i < len_; ++i) out += fmt::format("{:02x}", bytes_[i]);
  return out;
}

bool operator==(const IP& a, const IP& b) {
  if (a.len_ == b.len_) return std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  auto a4 = a.To4();
  auto b4 = b.To4();
  // Reached when the lengths differ. Both sides now have 4 bytes, so the inner comparison takes
  // the branch above and goes no deeper.
  return a4 && b4 && *a4 == *b4;
}

size_t IP::Hash() const {
  // Hash the canonical (4-byte for IPv4) form so that equal addresses collide.
  IP canon = To4().value_or(*this);
  size_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < canon.len_; ++i) h = (h ^ canon.bytes_[i]) * 1099511628211ULL;
  return h ^ canon.len_;
}

}  // namespace common
