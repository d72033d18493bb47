// The relay policy the program installs: the default deny list, the ranges of
// -allow-peers and -deny-peers, and the program's own listening addresses.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/ip_prefix.h"
#include "turn/allocation/peer_policy.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace app {

struct PeerRanges {
  std::vector<common::IPPrefix> allow;  // -allow-peers
  std::vector<common::IPPrefix> deny;   // -deny-peers
};

// Parses the texts of -allow-peers and -deny-peers (comma-separated CIDR
// prefixes). An error names the flag and the item:
// `-allow-peers: invalid address prefix "10.0.0/8": not an IP address`.
common::Result<PeerRanges> ParsePeerRanges(std::string_view allow, std::string_view deny);

// The default deny list, opened by `ranges.allow` and narrowed by
// `ranges.deny`, with every listening address denied for the server's own
// IPs (`ownIPs`: the host's interface addresses and the public IP, which a
// wildcard listening address receives on), and at those IPs only the ports
// of the server's open relay sockets allowed (loopback aside).
std::shared_ptr<const turn::allocation::PeerPolicy> NewPeerPolicy(const PeerRanges& ranges,
                                                                  std::span<const common::Addr> listening,
                                                                  std::span<const common::IP> ownIPs);

// The addresses of the host's interfaces, as the program starts.
std::vector<common::IP> HostIPs();

}  // namespace app
