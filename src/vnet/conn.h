// The UDP socket interfaces that the facade hands out, over the host or over
// the virtual network.
#pragma once

#include "common/packet_conn.h"

#include <optional>

namespace vnet {

// Lets the owner of a socket change the local address that the socket
// reports. The relay address generator uses it so that a relay socket bound
// to a local address reports the public IP with the port it got.
//
// Only LocalAddr is affected: the socket stays bound where it is, and a
// virtual socket keeps using its bound address to pick its source IP and to
// leave its stack's port table when closed.
class LocalAddrSetter {
 public:
  virtual ~LocalAddrSetter() = default;
  virtual void SetLocalAddr(const common::Addr& addr) = 0;
};

// A UDP socket: the datagram interface plus the connected-socket operations.
// ListenPacket gives an unconnected one, Dial/DialUDP a connected one.
class UDPPacketConn : public common::PacketConn, public LocalAddrSetter {
 public:
  // ReadFrom without the source address.
  virtual asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) = 0;
  // WriteTo the connected peer; fails on an unconnected socket.
  virtual common::IoResult Write(std::span<const uint8_t> data) = 0;
  // The connected peer; nullopt for an unconnected socket.
  virtual std::optional<common::Addr> RemoteAddr() const = 0;
};

}  // namespace vnet
