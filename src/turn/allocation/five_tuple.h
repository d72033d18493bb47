// The five-tuple that identifies an allocation (RFC 5766 section 2.2).
#pragma once

#include "common/addr.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace turn::allocation {

// Transport protocol number of an allocation.
using Protocol = uint8_t;

// The protocol of every five-tuple the server makes. The key does not tell
// client transports apart: each socket and each stream listener has an
// allocation manager of its own, so a UDP and a TCP client never share a table.
inline constexpr Protocol kProtocolUnspecified = 0;

// The client's transport address, the server's address of the socket that
// received the request, and the protocol between them.
struct FiveTuple {
  ::turn::allocation::Protocol Protocol = kProtocolUnspecified;
  common::Addr SrcAddr;
  common::Addr DstAddr;

  // The allocation table's key: "<protocol>_<src>_<dst>", for example
  // "0_192.0.2.10:5000_0.0.0.0:3478".
  std::string Fingerprint() const;

  friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
};

// Hashing and equality that agree with Fingerprint: two five-tuples are the
// same key exactly when their fingerprints are the same text (the network
// kind of the addresses is not part of it). Lookups with them format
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

// Prints "{<protocol> <src> <dst>}", e.g. "{0 192.0.2.10:5000 0.0.0.0:3478}".
template <>
struct fmt::formatter<turn::allocation::FiveTuple> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const turn::allocation::FiveTuple& t, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {}}}", t.Protocol, t.SrcAddr, t.DstAddr);
  }
};
