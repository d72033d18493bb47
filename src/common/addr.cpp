/*
 * Turns transport addresses into text and back. Addr::Parse cuts the text with SplitHostPort, then
 * gives the parts to ParsePort and IP::Parse, and the first failure ends it with an error quoting
 * the whole text. The parts are views into the caller's text, which must outlive them.
 */
#include "common/addr.h"

#include <charconv>

namespace common {

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::kUDP:
      return "udp";
    case Network::kTCP:
      return "tcp";
    default:
      return "other";
  }
}

std::string Addr::String() const {
  std::string host = ip.empty() ? std::string() : ip.String();
  // IsV4 also holds for an IPv4-mapped address, which prints in dotted form and so needs no
  // brackets.
  if (!ip.empty() && !ip.IsV4()) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:3478" gives "[::1]" and
  // "3478".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error::Newf("address {}: missing port in address", text));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Fail(Error::Newf("address {}: missing ']' in address", text));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address without brackets ends here: "::1" splits into ":" and "1".
    return Fail(Error::Newf("address {}: too many colons in address", text));
  }
  return std::pair{host, port};
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and fails on
  // `end`; 65536 fits in `port` and fails on the range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

Result<Addr> Addr::Parse(Network net, std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return Fail(parts.error());
  auto [host, port_text] = *parts;
  const auto port = ParsePort(port_text);
  if (!port) return Fail(Error::Newf("address {}: invalid port", text));
  IP ip = IP::V4Unspecified();
  if (!host.empty()) {
    auto parsed = IP::Parse(host);
    if (!parsed) return Fail(Error::Newf("address {}: invalid IP address", text));
    ip = *parsed;
  }
  return Addr{net, ip, *port};
}

}  // namespace common
