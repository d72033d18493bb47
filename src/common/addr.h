// Transport addresses: network kind, IP and port.
#pragma once

#include "common/error.h"
#include "common/ip.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

enum class Network : uint8_t { kUDP, kTCP, kOther };

// "udp", "tcp" or "other".
std::string_view NetworkName(Network n);

// A UDP or TCP address. Its text form is "ip:port", an IPv6 address in
// square brackets ("[::1]:3478").
struct Addr {
  Network net = Network::kUDP;
  IP ip;
  uint16_t port = 0;

  static Addr UDP(IP ip, uint16_t port) { return Addr{Network::kUDP, ip, port}; }
  static Addr TCP(IP ip, uint16_t port) { return Addr{Network::kTCP, ip, port}; }

  // Parses "host:port" where host is an IP literal (IPv6 in brackets) or
  // empty (the unspecified IPv4 address). Port must be 0..65535.
  static Result<Addr> Parse(Network net, std::string_view text);

  bool empty() const { return ip.empty() && port == 0; }
  std::string String() const;

  // Same network, equal IPs (IPv4-mapped equals IPv4) and same port.
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.net == b.net && a.port == b.port && a.ip == b.ip;
  }
};

// Splits "host:port" (IPv6 host in brackets) into its two parts.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

// A port number in decimal digits, 0 to 65535; nullopt for anything else
// (empty, a sign, other characters, out of range).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace common

template <>
struct std::hash<common::Addr> {
  size_t operator()(const common::Addr& a) const noexcept {
    return a.ip.Hash() * 31 + a.port * 7 + static_cast<size_t>(a.net);
  }
};

template <>
struct fmt::formatter<common::Addr> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const common::Addr& a, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
