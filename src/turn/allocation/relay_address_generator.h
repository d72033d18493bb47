// The object that opens the relay socket of each new allocation and says
// which address the client is to be told, and what it hands back. The
// allocation manager is given one; the server library's static generator
// (turn/relay_address_generator_static.h) is the implementation in use.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "turn/proto/attributes.h"

#include <cstdint>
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

// The address families a generator opens relay sockets for.
struct RelayFamilies {
  bool ipv4 = true;
  bool ipv6 = false;

  bool Serves(proto::AddressFamily f) const {
    return (f == proto::AddressFamily::kIPv4 && ipv4) || (f == proto::AddressFamily::kIPv6 && ipv6);
  }
};

// The network name of a relay socket of family `f`: "udp4" or "udp6".
inline std::string_view RelayNetwork(proto::AddressFamily f) {
  return f == proto::AddressFamily::kIPv6 ? "udp6" : "udp4";
}

// The most sockets one Allocate with EVEN-PORT binds in its search for an
// even relay port; then it is refused with 508.
inline constexpr int kMaxEvenPortBinds = 64;

class RelayAddressGenerator {
 public:
  virtual ~RelayAddressGenerator() = default;

  // Opens a stream relay connection.
  virtual common::Result<RelayConn> AllocateConn(std::string_view network, uint16_t requestedPort) = 0;
  // Opens a datagram relay socket; a requested port of 0 lets the network
  // choose. Called from several read loops at the same time.
  virtual common::Result<RelayPacketConn> AllocatePacketConn(std::string_view network, uint16_t requestedPort) = 0;
  // Opens a datagram relay socket on an even port (EVEN-PORT, RFC 5766
  // section 14.6) after at most `maxBinds` sockets tried, or fails with
  // errNoEvenPort (wrapped, maybe) once that many gave no even port; a
  // failure of AllocatePacketConn ends it too. The socket found is the one
  // returned, not closed and opened again. This default asks
  // AllocatePacketConn for ports of the network's choosing and keeps the
  // first even one (closing the odd ones), which suits a generator that binds
  // once per call; a generator that walks ports itself walks even ones here.
  virtual common::Result<RelayPacketConn> AllocateEvenPacketConn(std::string_view network, int maxBinds);
  // The families whose relay sockets it opens ("udp4" for IPv4, "udp6" for
  // IPv6 as the network of the calls above); IPv4 alone unless overridden.
  virtual RelayFamilies Families() const { return {}; }
  // Checks the settings and fills in defaults; called once by the server's
  // configuration check, before any allocation is made.
  virtual common::Error Validate() = 0;
};

}  // namespace turn::allocation
