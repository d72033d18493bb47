// A blocking UDP socket on 127.0.0.1 (or ::1) with a port of the OS's
// choosing, for tests that play a peer or a client against real sockets.
// Every receive is bounded by a timeout.
#pragma once

#include "common/addr.h"
#include "common/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace testsupport {

class LoopbackUdpSocket {
 public:
  // On ::1 when `ipv6`, else on 127.0.0.1.
  explicit LoopbackUdpSocket(bool ipv6 = false) : v6_(ipv6) {
    // A server keeps an allocation after its client's socket closes, so a
    // later socket that the OS gives the same port would meet that
    // allocation's five-tuple (437). No port is handed out twice in one
    // process: a reused one is held open while the OS picks another.
    static std::mutex mu;
    static std::set<uint16_t> handedOut;
    const std::lock_guard lock(mu);
    std::vector<int> held;
    for (int attempt = 0; attempt < 64 && port_ == 0; ++attempt) {
      const auto [fd, port] = BindAny(v6_);
      if (fd < 0) break;
      if (handedOut.insert(port).second) {
        fd_ = fd;
        port_ = port;
      } else {
        held.push_back(fd);
      }
    }
    for (int fd : held) ::close(fd);
  }
  ~LoopbackUdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

  // False when the socket could not be opened and bound.
  bool ok() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  common::Addr Addr() const { return common::Addr::UDP(LoopbackIP(), port_); }

  // Sends one datagram to an address of the socket's family; true when all
  // of it went out.
  bool SendTo(const common::Addr& to, std::span<const uint8_t> data) {
    const auto ip = to.ip.bytes();
    ssize_t sent = -1;
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(to.port);
      if (ip.size() != 16) return false;
      std::memcpy(&a.sin6_addr, ip.data(), 16);
      sent = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(to.port);
      std::memcpy(&a.sin_addr, ip.data() + ip.size() - 4, 4);
      sent = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return sent == static_cast<ssize_t>(data.size());
  }
  // Sends to 127.0.0.1:`port` (::1 for an IPv6 socket).
  bool SendTo(uint16_t port, std::span<const uint8_t> data) {
    return SendTo(common::Addr::UDP(LoopbackIP(), port), data);
  }

  // One datagram and its sender's port, or nothing within `timeout`.
  std::optional<std::pair<std::vector<uint8_t>, uint16_t>> RecvFrom(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    // sin_port and sin6_port lie at the same offset.
    return std::make_pair(std::move(buf), ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port));
  }

  // One datagram, or nothing within `timeout`.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    auto d = RecvFrom(timeout);
    if (!d) return std::nullopt;
    return std::move(d->first);
  }

 private:
  common::IP LoopbackIP() const { return v6_ ? *common::IP::Parse("::1") : common::IP::V4(127, 0, 0, 1); }

  // A socket bound to 127.0.0.1 (::1 when `v6`) and its port; -1 when that
  // failed.
  static std::pair<int, uint16_t> BindAny(bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, 0};
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return {-1, 0};
    }
    return {fd, ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port)};
  }

  bool v6_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether this host has an IPv6 loopback to test on (a container may have
// IPv6 turned off); tests of IPv6 skip without one.
inline bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace testsupport
