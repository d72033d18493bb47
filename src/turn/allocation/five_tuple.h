// The five-tuple that identifies an allocation (RFC 5766 section 2.2).
#pragma once

#include "common/addr.h"
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <cstdint>

namespace turn::allocation {

// The IP protocol number of the transport between client and server.
using Protocol = uint8_t;

// One allocation manager serves every transport of its io thread, so the key
// tells them apart: a UDP and a TCP client may well have the same addresses
// and ports (TLS runs over TCP on a port of its own).
inline constexpr Protocol kProtocolUnspecified = 0;
inline constexpr Protocol kProtocolTCP = 6;
inline constexpr Protocol kProtocolUDP = 17;

// The protocol a client transport runs over.
constexpr Protocol ProtocolOf(metrics::Transport t) {
  return t == metrics::Transport::kUDP ? kProtocolUDP : kProtocolTCP;
}

// The metrics family of a relay's or a peer's address. A relay socket of
// either family carries only peers of its own (IPv6 ones are IPV6_V6ONLY),
// so a peer's family names the relay socket that served it.
inline metrics::Family MetricsFamilyOf(const common::IP& ip) {
  return ip.IsV4() ? metrics::Family::kIPv4 : metrics::Family::kIPv6;
}

// The client's transport address, the server's address of the socket that
// received the request, and the protocol between them.
struct FiveTuple {
  ::turn::allocation::Protocol Protocol = kProtocolUnspecified;
  common::Addr SrcAddr;
  common::Addr DstAddr;

  friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
};

// The allocation table's hashing and equality: protocol, IPs and ports (the
// network kind of the addresses is not part of the key). Lookups format
// nothing, so finding an allocation per packet allocates nothing.
struct FiveTupleKeyHash {
  size_t operator()(const FiveTuple& t) const noexcept {
    size_t h = t.Protocol;
    for (const common::Addr* a : {&t.SrcAddr, &t.DstAddr}) h = (h * 31 + a->ip.Hash()) * 31 + a->port;
    return h;
  }
};
struct FiveTupleKeyEqual {
  bool operator()(const FiveTuple& a, const FiveTuple& b) const noexcept {
    return a.Protocol == b.Protocol && a.SrcAddr.port == b.SrcAddr.port && a.DstAddr.port == b.DstAddr.port &&
           a.SrcAddr.ip == b.SrcAddr.ip && a.DstAddr.ip == b.DstAddr.ip;
  }
};

}  // namespace turn::allocation

// Prints "{<protocol> <src> <dst>}", e.g. "{17 192.0.2.10:5000 0.0.0.0:3478}".
template <>
struct fmt::formatter<turn::allocation::FiveTuple> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const turn::allocation::FiveTuple& t, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", t.Protocol, t.SrcAddr, t.DstAddr);
  }
};
