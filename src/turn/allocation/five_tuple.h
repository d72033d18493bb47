// The five-tuple that identifies an allocation (RFC 5766 section 2.2).
#pragma once

#include "common/addr.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace turn::allocation {

// Transport protocol number of an allocation; the handlers always use 0.
using Protocol = uint8_t;

// The client's transport address, the server's address of the socket that
// received the request, and the protocol between them.
struct FiveTuple {
  ::turn::allocation::Protocol Protocol = 0;
  common::Addr SrcAddr;
  common::Addr DstAddr;

  // The allocation table's key: "<protocol>_<src>_<dst>", for example
  // "0_192.0.2.10:5000_0.0.0.0:3478".
  std::string Fingerprint() const;

  friend bool operator==(const FiveTuple&, const FiveTuple&) = default;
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
