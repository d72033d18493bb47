// CIDR prefixes ("10.0.0.0/8", "fc00::/7") and the test whether an address
// lies in one.
#pragma once

#include "common/error.h"
#include "common/ip.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// An address folded into two 64-bit words (big-endian halves) for prefix
// matching. IPv4 addresses, in 4-byte or IPv4-mapped 16-byte form, become the
// same IPv4 key (the address in the low word), so a mapped address is judged
// as the IPv4 address it maps.
struct IPKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool v4 = false;

  // nullopt for an absent or invalid IP.
  static std::optional<IPKey> Of(const IP& ip);

  friend bool operator==(const IPKey&, const IPKey&) = default;
};

// An IPv4 or IPv6 prefix. Its host bits are always zero: Parse refuses a
// prefix written with bits set beyond its length (10.1.2.3/8), which is
// usually a typo for a narrower range.
class IPPrefix {
 public:
  // Parses "address/length". The length is required (a bare address is
  // refused), decimal without sign or leading zeros, at most 32 for IPv4 and
  // 128 for IPv6. A prefix written in IPv4-mapped form with a length of 96 or
  // more (::ffff:10.0.0.0/104) is the IPv4 prefix it maps (10.0.0.0/8). Any
  // other IPv6 prefix, even one that spans the mapped range (::/0), matches
  // only IPv6 addresses that are not IPv4-mapped. Errors name the text.
  static Result<IPPrefix> Parse(std::string_view text);

  bool IsV4() const { return v4_; }
  int Bits() const { return bits_; }
  // The network address (4 bytes for IPv4, 16 for IPv6).
  IP Address() const;

  bool Contains(const IP& ip) const {
    auto key = IPKey::Of(ip);
    return key && Contains(*key);
  }
  bool Contains(const IPKey& k) const {
    return k.v4 == v4_ && (k.hi & maskHi_) == hi_ && (k.lo & maskLo_) == lo_;
  }

  // "10.0.0.0/8", "fc00::/7".
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  uint64_t hi_ = 0, lo_ = 0;
  uint64_t maskHi_ = 0, maskLo_ = 0;
  uint8_t bits_ = 0;
  bool v4_ = false;
};

// Parses a comma-separated list of prefixes; blanks around each item are
// ignored. An empty or all-blank text is the empty list; an empty item
// ("a,,b", a trailing comma) is an error. The first malformed item ends the
// parse with an error naming it.
Result<std::vector<IPPrefix>> ParseIPPrefixList(std::string_view text);

}  // namespace common

template <>
struct fmt::formatter<common::IPPrefix> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const common::IPPrefix& p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(p.String(), ctx);
  }
};
