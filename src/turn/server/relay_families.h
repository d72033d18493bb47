// Which address families an Allocate's relays are to have: its
// REQUESTED-ADDRESS-FAMILY or ADDITIONAL-ADDRESS-FAMILY checked against the
// families the server relays (RFC 6156 section 4.2, RFC 8656 section 7.2).
#pragma once

#include "common/error.h"
#include "stun/attributes.h"
#include "stun/message.h"
#include "turn/allocation/relay_address_generator.h"
#include "turn/proto/attributes.h"

#include <optional>

namespace turn::server {

// The families this server opens relay sockets for: its relay address
// generator's.
using RelayFamilies = allocation::RelayFamilies;

// The answer of ChooseRelayFamilies.
struct RelayFamilyChoice {
  // The family of the relay to make.
  proto::AddressFamily relay = proto::AddressFamily::kIPv4;
  // ADDITIONAL-ADDRESS-FAMILY asked for a relay of this family too, and the
  // server relays it: a dual allocation.
  std::optional<proto::AddressFamily> second;
  // ADDITIONAL-ADDRESS-FAMILY asked for a relay of this family too, and the
  // server does not relay it: the allocation is made without it and the
  // success answer says so in ADDRESS-ERROR-CODE (440).
  std::optional<proto::AddressFamily> secondUnserved;
  // Nonzero when the request is refused: 400 for a combination the RFCs
  // forbid or a malformed family attribute, 440 for a family not relayed
  // here; `cause` says which.
  stun::ErrorCode refuse{};
  common::Error cause{};
};

// Without either family attribute the relay is IPv4; on a server that
// relays IPv6 only, IPv6 (RFC 8656 section 7.2 asks for 440 there, but
// browsers send no family attribute, so an IPv6-only relay would serve none).
// `hasReservationToken` and `evenPortReserves` (EVEN-PORT with its R bit) are
// the request's, for the combinations refused with 400.
RelayFamilyChoice ChooseRelayFamilies(const stun::Message& m, RelayFamilies served, bool hasReservationToken,
                                      bool evenPortReserves);

}  // namespace turn::server
