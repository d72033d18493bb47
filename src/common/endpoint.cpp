/*
 * Converts IP addresses to and from asio's type, folding IPv4-mapped IPv6 into plain IPv4 both
 * ways, and system error codes into Error values.
 */
#include "common/endpoint.h"

#include <cstring>

namespace common {

asio::ip::address ToAsio(const IP& ip) {
  // To4 also succeeds for a mapped 16-byte address; the size test leaves that to the branch below.
  if (auto v4 = ip.To4(); v4 && ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), v4->bytes().data(), 4);
    return asio::ip::address_v4(b);
  }
  if (ip.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.bytes().data(), 16);
    auto v6 = asio::ip::address_v6(b);
    // A mapped address is sent on IPv4 sockets as plain IPv4.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
  }
  // An empty IP, or one of another length, becomes 0.0.0.0.
  return asio::ip::address_v4();
}

IP FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return IP::FromBytes(b);
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return IP::FromBytes(b);
  }
  // The bytes do not include the scope id of a link-local address.
  auto b = v6.to_bytes();
  return IP::FromBytes(b);
}

Error FromErrorCode(const std::error_code& ec) {
  if (!ec) return {};
  return Error::New(ec.message());
}

}  // namespace common
