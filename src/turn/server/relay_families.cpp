/*
 * Turns the address family attributes of one Allocate into the relay or relays to make, or into a
 * refusal with its code and cause. Both attributes together, or either one beside a reservation
 * token, are refused on presence alone, before anything is decoded. A decoded family is then held
 * against the families served, and a request that names none gets IPv4 unless only IPv6 is served.
 * Nothing is kept between calls.
 */
#include "turn/server/relay_families.h"

#include "turn/server/errors.h"

namespace turn::server {

namespace {

using proto::AddressFamily;

// The relay field keeps its IPv4 default here, so a caller must look at the refusal code before it
// uses the relay.
RelayFamilyChoice refused(stun::ErrorCode code, const common::Error& cause) {
  RelayFamilyChoice choice;
  choice.refuse = code;
  choice.cause = cause;
  return choice;
}

RelayFamilyChoice relayOf(AddressFamily f) {
  RelayFamilyChoice choice;
  choice.relay = f;
  return choice;
}

AddressFamily other(AddressFamily f) {
  return f == AddressFamily::kIPv4 ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
}

}  // namespace

RelayFamilyChoice ChooseRelayFamilies(const stun::Message& m, RelayFamilies served, bool hasReservationToken,
                                      bool evenPortReserves) {
  const bool hasRequested = m.Contains(proto::AttrRequestedAddressFamily);
  const bool hasAdditional = m.Contains(proto::AttrAdditionalAddressFamily);
  if (hasRequested && hasAdditional) return refused(stun::CodeBadRequest, errBothAddressFamilies);
  if (hasReservationToken && (hasRequested || hasAdditional)) {
    return refused(stun::CodeBadRequest, errReservationTokenWithAddressFamily);
  }
  // The family to use when the request names none for its (first) relay.
  const AddressFamily preferred = served.ipv4 || !served.ipv6 ? AddressFamily::kIPv4 : AddressFamily::kIPv6;

  if (hasRequested) {
    proto::RequestedAddressFamily requested;
    if (requested.GetFrom(m)) return refused(stun::CodeBadRequest, errMalformedAddressFamily);
    // An unknown value is a family this server does not serve either.
    if (!served.Serves(requested.Family)) return refused(stun::CodeAddrFamilyNotSupported, errAddressFamilyNotServed);
    return relayOf(requested.Family);
  }

  if (hasAdditional) {
    proto::AdditionalAddressFamily additional;
    if (additional.GetFrom(m)) return refused(stun::CodeBadRequest, errMalformedAddressFamily);
    if (additional.Family == AddressFamily::kIPv4) {
      return refused(stun::CodeBadRequest, errAdditionalAddressFamilyNotIPv6);
    }
    if (additional.Family != AddressFamily::kIPv6) {
      return refused(stun::CodeAddrFamilyNotSupported, errAddressFamilyNotServed);
    }
    if (evenPortReserves) return refused(stun::CodeBadRequest, errEvenPortReserveWithAdditionalFamily);
    // Both families asked for: the one served first, the other beside it
    // when served too, else reported missing.
    RelayFamilyChoice choice = relayOf(preferred);
    if (!served.Serves(preferred)) return refused(stun::CodeAddrFamilyNotSupported, errAddressFamilyNotServed);
    // With both families served the choice is relay IPv4 and second IPv6. With IPv4 alone it is
    // relay IPv4 and secondUnserved IPv6; with IPv6 alone, relay IPv6 and secondUnserved IPv4. At
    // most one of the two optional fields is set.
    if (served.Serves(other(preferred))) {
      choice.second = other(preferred);
    } else {
      choice.secondUnserved = other(preferred);
    }
    return choice;
  }

  if (!served.Serves(preferred)) return refused(stun::CodeAddrFamilyNotSupported, errAddressFamilyNotServed);
  return relayOf(preferred);
}

}  // namespace turn::server
