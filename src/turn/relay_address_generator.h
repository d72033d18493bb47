// The object that opens the relay socket of each new allocation and says
// which address the client is to be told.
#pragma once

#include "common/error.h"
#include "turn/allocation/relay_conn.h"

#include <cstdint>
#include <string_view>

namespace turn {

class RelayAddressGenerator {
 public:
  virtual ~RelayAddressGenerator() = default;

  // Opens a stream relay connection.
  virtual common::Result<allocation::RelayConn> AllocateConn(std::string_view network, uint16_t requestedPort) = 0;
  // Opens a datagram relay socket; a requested port of 0 lets the network
  // choose.
  virtual common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network,
                                                                         uint16_t requestedPort) = 0;
  // Checks the settings and fills in defaults; called once by the server's
  // configuration check, before any allocation is made.
  virtual common::Error Validate() = 0;
};

}  // namespace turn
