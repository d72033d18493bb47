// Fixed error values of request handling; callers compare by identity. Errors
// that carry details wrap one of these (test with `Is`).
#pragma once

#include "common/error.h"

namespace turn::server {

using common::Error;

// `inline` makes each of these one object for the whole program. As plain constants, each source
// file would build its own, and a comparison by identity across files could not match.
inline const Error errNoSuchUser = Error::New("no user exists");
inline const Error errCredentialsExpired = Error::New("credentials expired");
// Wrapped by sendErrResult when the answer itself could not be sent; the cause of the refusal then
// survives only in the text.
inline const Error errFailedToSendError = Error::New("failed to send error message");
// Returned bare by getMessageHandler, also for an indication other than Send; handleTURNPacket
// tells it from errUnexpectedClass with ==, so wrapping either there would break that choice.
inline const Error errUnexpectedMethod = Error::New("unexpected method");
inline const Error errUnexpectedClass = Error::New("unexpected class");

inline const Error errRelayAlreadyAllocatedForFiveTuple = Error::New("relay already allocated for 5-TUPLE");
inline const Error errRequestedTransportMustBeUDP = Error::New("RequestedTransport must be UDP");
inline const Error errNoDontFragmentSupport = Error::New("no support for DONT-FRAGMENT");
inline const Error errRequestWithReservationTokenAndEvenPort =
    Error::New("Request must not contain RESERVATION-TOKEN and EVEN-PORT");
inline const Error errReservationTokenWithAddressFamily =
    Error::New("Request must not contain RESERVATION-TOKEN and an address family attribute");
inline const Error errBothAddressFamilies =
    Error::New("Request must not contain REQUESTED-ADDRESS-FAMILY and ADDITIONAL-ADDRESS-FAMILY");
inline const Error errAdditionalAddressFamilyNotIPv6 = Error::New("ADDITIONAL-ADDRESS-FAMILY must be IPv6");
inline const Error errEvenPortReserveWithAdditionalFamily =
    Error::New("Request must not contain EVEN-PORT with R set and ADDITIONAL-ADDRESS-FAMILY");
inline const Error errMalformedAddressFamily = Error::New("malformed address family attribute");
inline const Error errAddressFamilyNotServed = Error::New("address family not relayed by this server");
inline const Error errRefreshFamilyNotAllocated = Error::New("the allocation has no relay of the requested family");

inline const Error errWrongCredentials = Error::New("the allocation belongs to another user");
inline const Error errNoPeerAddress = Error::New("no XOR-PEER-ADDRESS");
inline const Error errPeerDenied = Error::New("peer denied by the relay policy");
// Goes out as 443 from checkPeer, but is unanswered for ChannelData whose binding has outlived the
// relay of its peer's family.
inline const Error errPeerFamilyMismatch = Error::New("peer address family differs from the relay's");
inline const Error errInvalidChannelNumber = Error::New("channel number outside 0x4000-0x7FFF");

inline const Error errNoAllocationFound = Error::New("no allocation found");
inline const Error errNoPermission = Error::New("unable to handle send-indication, no permission added");
// The socket reported no error but took fewer bytes, say 90 of 100; countRelayedToPeer then counts
// the data neither as relayed nor as dropped.
inline const Error errShortWrite = Error::New("packet write smaller than packet");
inline const Error errNoSuchChannelBind = Error::New("no channel bind found");
// Carries the socket's error only as text, so a full send queue has to be recognised before the
// wrapping, as countRelayedToPeer does.
inline const Error errFailedWriteSocket = Error::New("failed writing to socket");

}  // namespace turn::server
