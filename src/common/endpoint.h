// Conversions between our addresses and Asio endpoints.
#pragma once

#include "common/addr.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace common {

asio::ip::address ToAsio(const IP& ip);
IP FromAsio(const asio::ip::address& a);

inline asio::ip::udp::endpoint ToUdpEndpoint(const Addr& a) { return {ToAsio(a.ip), a.port}; }
inline asio::ip::tcp::endpoint ToTcpEndpoint(const Addr& a) { return {ToAsio(a.ip), a.port}; }

// IPv4-mapped addresses from dual-stack sockets come back as 4-byte IPs.
inline Addr FromUdpEndpoint(const asio::ip::udp::endpoint& e) {
  return Addr::UDP(FromAsio(e.address()), e.port());
}
inline Addr FromTcpEndpoint(const asio::ip::tcp::endpoint& e) {
  return Addr::TCP(FromAsio(e.address()), e.port());
}

// An Error carrying the system error's message.
Error FromErrorCode(const std::error_code& ec);

}  // namespace common
