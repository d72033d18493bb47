// Fixed error values of the allocation module; callers compare by identity.
#pragma once

#include "common/error.h"

namespace turn::allocation {

using common::Error;

// `inline` gives the whole program one object per error, which the comparison by identity relies
// on across source files. NewManager tests these two in this order, so a config lacking both
// reports the generator.
inline const Error errRelayAddressGeneratorMustBeSet = Error::New("RelayAddressGenerator must be set");
inline const Error errLeveledLoggerMustBeSet = Error::New("LeveledLogger must be set");

// Manager::create tests its arguments in the order of these four and returns the first that fails,
// before it opens a socket. For the two addresses, nil means that Addr::empty() holds.
inline const Error errNilFiveTupleSrcAddr = Error::New("allocations must not be created with nil FiveTuple.SrcAddr");
inline const Error errNilFiveTupleDstAddr = Error::New("allocations must not be created with nil FiveTuple.DstAddr");
inline const Error errNilTurnSocket = Error::New("allocations must not be created with nil turnSocket");
// Also returned for a negative lifetime.
inline const Error errLifetimeZero = Error::New("allocations must not be created with a lifetime of 0");
// Wrapped with the five-tuple: "allocation attempt created with duplicate FiveTuple {...}".
inline const Error errDupeFiveTuple = Error::New("allocation attempt created with duplicate FiveTuple");

inline const Error errSameChannelDifferentPeer = Error::New("you cannot use the same channel number with different peer");

inline const Error errDraining = Error::New("the server is draining: no new allocations");
inline const Error errTotalQuotaReached = Error::New("allocation quota of the server reached");
inline const Error errUserQuotaReached = Error::New("allocation quota of the user reached");
inline const Error errTooManyPermissions = Error::New("the allocation holds the most permissions it may");
inline const Error errTooManyChannelBindings = Error::New("the allocation holds the most channel bindings it may");

inline const Error errNotUDPOrTCPAddress = Error::New("address is neither a UDP nor a TCP address");
inline const Error errNoEvenPort = Error::New("no free even relay port found");

}  // namespace turn::allocation
