// Error values of the network layer that callers compare against.
#pragma once

#include "common/error.h"

namespace vnet {

// A datagram was longer than the reader's buffer: the read returns the bytes
// that fit together with this error, unwrapped. The rest of the datagram is
// lost, so a caller that must not pass on cut data drops the datagram.
inline const common::Error errShortBuffer = common::Error::New("short buffer");

// Underlying error of every read, write or close on a closed socket.
inline const common::Error errUseOfClosedNetworkConn = common::Error::New("use of closed network connection");

// Underlying error of a read or write whose deadline has passed (Timeout() is true).
inline const common::Error errIOTimeout = common::Error::NewTimeout("i/o timeout");

// The network-interface-card operations of a facade over the host.
inline const common::Error errVNetDisabled = common::Error::New("vnet is not enabled");

inline const common::Error errNoAddressAssigned = common::Error::New("no address assigned");
inline const common::Error errNoInterface = common::Error::New("no interface is available");

// Wraps `inner` as an operation error, printed "op network addr: inner".
common::Error OpError(std::string_view op, std::string_view network, std::string_view addr, common::Error inner);

}  // namespace vnet
