// The host's network interfaces with their addresses.
#pragma once

#include "net/interface.h"

#include <memory>
#include <vector>

namespace net {

// The host's interfaces in the host's order, each with its IPv4 and IPv6
// addresses (IP with mask). An unreadable list gives an empty result.
std::vector<std::shared_ptr<Interface>> HostInterfaces();

}  // namespace net
