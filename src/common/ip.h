// IP addresses (4 or 16 bytes) with the text forms that the server prints.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// An IPv4 (4-byte) or IPv6 (16-byte) address, stored inline. A default IP is
// "absent" (size 0). An IPv4-mapped 16-byte address equals its 4-byte form.
class IP {
 public:
  IP() = default;

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Takes 4 or 16 bytes; any other length gives an IP of that length that is
  // not valid (kept so that codecs can report "invalid length").
  static IP FromBytes(std::span<const uint8_t> bytes);
  // Parses dotted IPv4 ("192.0.2.1", 4 bytes) or IPv6 text (16 bytes); an IPv6
  // zone is not accepted.
  static std::optional<IP> Parse(std::string_view text);

  static IP V4Unspecified() { return V4(0, 0, 0, 0); }
  static IP V6Unspecified();

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  bool valid() const { return len_ == 4 || len_ == 16; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  std::span<uint8_t> mutable_bytes() { return {bytes_.data(), len_}; }

  // True for 4-byte addresses and 16-byte IPv4-mapped ones (::ffff:a.b.c.d).
  bool IsV4() const;
  // The 4-byte form of an IPv4 address; nullopt for IPv6.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped); nullopt when not valid.
  std::optional<IP> To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;

  // IPv4 in dotted form (also for an IPv4-mapped address), IPv6 in RFC 5952
  // form, "<nil>" when absent, "?" followed by hex for an invalid length.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b);

  size_t Hash() const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

}  // namespace common

template <>
struct std::hash<common::IP> {
  size_t operator()(const common::IP& ip) const noexcept { return ip.Hash(); }
};

template <>
struct fmt::formatter<common::IP> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const common::IP& ip, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.String(), ctx);
  }
};
