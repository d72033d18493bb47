// The server library's fixed error values; callers compare by identity.
#pragma once

#include "common/error.h"

namespace turn {

using common::Error;

// An inline variable is one object in the whole program, so a comparison by identity holds across
// source files; a static one would be a separate object in each.
inline const Error errNoSockets = Error::New("turn: PacketConnConfigs and ConnConfigs are empty, unable to proceed");
inline const Error errPacketConnMissing = Error::New("turn: PacketConnConfig must have a non-nil Conn");
inline const Error errRealmTooLong = Error::New("turn: Realm has more than 127 characters or 763 bytes");
inline const Error errMaxLifetimeTooShort =
    Error::New("turn: MaxAllocationLifetime is shorter than the default lifetime of 600 s");
// The limit is written out in the text, so a change to kMaxBytesPerSecond must be made here by
// hand too.
inline const Error errMaxBytesPerSecondTooHigh =
    Error::New("turn: MaxBytesPerSecond is above 10000000000 (allocation::kMaxBytesPerSecond)");
// Wrapped with the address.
inline const Error errAlternateServerInvalid = Error::New("turn: an alternate server needs an IP and a port");
inline const Error errListenerMissing = Error::New("turn: ListenerConfig must have a non-nil Listener");
inline const Error errRelayGeneratorMissing = Error::New("turn: RelayAddressGenerator in RelayConfig is unset");
inline const Error errRelayAddressMissing =
    Error::New("turn: RelayAddress must be valid IP to use RelayAddressGeneratorStatic");
inline const Error errRelayAddress6NotIPv6 =
    Error::New("turn: RelayAddress6 of RelayAddressGeneratorStatic must be an IPv6 address");
inline const Error errListenAddressMissing = Error::New("turn: RelayAddressGenerator has invalid ListeningAddress");
inline const Error errRelayNetMissing =
    Error::New("turn: RelayAddressGeneratorStatic has no Net to open relay sockets on");
// A MinPort of 0 is ruled out: as a requested port, 0 lets the network choose. Equal bounds, such
// as 50000 and 50000, make a valid range of one port.
inline const Error errRelayPortRangeInvalid =
    Error::New("turn: RelayAddressGeneratorPortRange needs 1 <= MinPort <= MaxPort");
// No relay socket could be opened in the port range (wrapped with the range
// and the last failure).
inline const Error errRelayPortRangeExhausted = Error::New("no free relay port in range");
inline const Error errNotTurnFrame = Error::New("data is not a valid TURN frame, no STUN or ChannelData found");
// Differs from errNotTurnFrame in that a frame does begin in the data but is not complete; with
// the other, neither kind of frame was found.
inline const Error errPartialTurnFrame = Error::New("data contains incomplete STUN or TURN frame");

}  // namespace turn
