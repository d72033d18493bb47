// Error values of the network facade that callers compare against. The
// errors every socket reports (closed, timeout, short buffer) are those of
// the socket contract, common/packet_conn.h.
#pragma once

#include "common/error.h"

namespace vnet {

// The network-interface-card operations of a facade over the host.
inline const common::Error errVNetDisabled = common::Error::New("vnet is not enabled");

inline const common::Error errNoInterface = common::Error::New("no interface is available");

}  // namespace vnet
