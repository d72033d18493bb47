// Addresses written as text in tests.
#pragma once

#include "common/addr.h"

#include <string_view>

namespace testsupport {

// The UDP address of "ip:port" ("[ip6]:port"); a text that does not parse is
// a fault in the test and throws.
inline common::Addr UDP(std::string_view text) { return common::Addr::Parse(common::Network::kUDP, text).value(); }

}  // namespace testsupport
