/*
 * Narrows addresses to IP and port, or compares them as UDP endpoints, checking the network kind
 * first.
 */
#include "turn/allocation/addr_helpers.h"

#include "turn/allocation/errors.h"

namespace turn::allocation {

common::Result<IPPort> AddrIPPort(const common::Addr& addr) {
  if (addr.net != common::Network::kUDP && addr.net != common::Network::kTCP) {
    return common::Fail(errNotUDPOrTCPAddress);
  }
  return IPPort{addr.ip, addr.port};
}

bool AddrEqual(const common::Addr& a, const common::Addr& b) {
  // Keep this in step with Allocation::peerKey, which also accepts UDP only and keys on IP and
  // port, or binding lookups stop matching this equality.
  return a.net == common::Network::kUDP && b.net == common::Network::kUDP && a.ip == b.ip && a.port == b.port;
}

}  // namespace turn::allocation
