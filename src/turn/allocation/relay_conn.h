// What a relay address generator hands back for a new relay socket, and the
// function types through which the allocation manager asks for one.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace turn::allocation {

// A datagram relay socket and the relayed address to report to the client.
struct RelayPacketConn {
  std::shared_ptr<common::PacketConn> conn;
  common::Addr relayAddr;
};

// A stream relay connection and its relayed address.
struct RelayConn {
  std::shared_ptr<common::Conn> conn;
  common::Addr relayAddr;
};

// (network name, requested port; 0 lets the network choose).
using AllocatePacketConnFunc =
    std::function<common::Result<RelayPacketConn>(std::string_view network, uint16_t requestedPort)>;
using AllocateConnFunc = std::function<common::Result<RelayConn>(std::string_view network, uint16_t requestedPort)>;

}  // namespace turn::allocation
