// A UDP socket of the host (the network facade opens these in host mode).
#pragma once

#include "common/packet_conn.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Settings of a host UDP socket, applied before it is bound.
struct UDPOptions {
  // The io_context whose thread reads the socket; null means the calling
  // thread's (common::IoContext()).
  asio::io_context* Context = nullptr;
  // SO_RCVBUF and SO_SNDBUF in bytes; 0 keeps the system's default. The
  // kernel caps the request at net.core.rmem_max and net.core.wmem_max
  // (SocketBuffers tells what was granted).
  int SocketBuffer = 0;
  // SO_REUSEPORT: sockets of this user may share the address and port, and
  // the kernel spreads datagrams among them by source address, the datagrams
  // of one source always reaching the same socket.
  bool ReusePort = false;
};

// A host UDP socket.
//
// ReadFrom first tries a non-blocking receive and waits for readability only
// when nothing is queued, so a burst of datagrams is read without allocating.
// ReadEach (the common::BatchReader path) reads up to kBatch queued
// datagrams per recvmmsg call into buffers of the reading thread, shared by
// every socket that thread reads, and hands them out one by one.
// A datagram longer than the buffer is never returned as if whole: ReadFrom
// copies the bytes that fit and returns n = buf.size() with common::errShortBuffer
// (unwrapped); the rest of the datagram is lost.
//
// WriteTo sends without blocking; when the send buffer is full the datagram
// is dropped at once and the error wraps common::errSendQueueFull (an io
// thread never waits for room: that would stall its other sockets). A
// passed write deadline fails writes with an error wrapping
// common::errIOTimeout. Any thread may write while another reads or closes. Close makes a
// pending and every later read fail with an error wrapping
// common::errUseOfClosedNetworkConn; a passed read deadline fails reads with an error
// wrapping common::errIOTimeout.
class HostUDPConn final : public common::UDPPacketConn,
                          public common::BatchReader,
                          public std::enable_shared_from_this<HostUDPConn> {
 public:
  // Datagrams read by one ReadEach system call at most.
  static constexpr int kBatch = 32;

  // Opens a socket for `network` "udp", "udp4" or "udp6" bound to `address`
  // ("host:port"). The host is an IP literal, "localhost" or empty (all local
  // addresses: for "udp" a dual-stack socket where the host has IPv6); port 0
  // lets the host choose. Host names are not resolved.
  static common::Result<std::shared_ptr<HostUDPConn>> Listen(std::string_view network, std::string_view address,
                                                             const UDPOptions& options = {});

  // Opens a socket connected to `remote`, bound to `local` when given (else
  // to all addresses of the remote's family with a port the host chooses).
  static common::Result<std::shared_ptr<HostUDPConn>> Dial(std::string_view network,
                                                           const std::optional<common::Addr>& local,
                                                           const common::Addr& remote);

  ~HostUDPConn() override;

  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override;
  common::Error Close() override;
  common::Addr LocalAddr() const override;
  common::Error SetDeadline(common::Deadline t) override;
  common::Error SetReadDeadline(common::Deadline t) override;
  common::Error SetWriteDeadline(common::Deadline t) override;

  void SetLocalAddr(const common::Addr& addr) override;

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  common::IoResult Write(std::span<const uint8_t> data) override;
  std::optional<common::Addr> RemoteAddr() const override;

  common::BatchReader* Batch() override { return this; }
  asio::any_io_executor GetExecutor() const override;
  asio::awaitable<common::Error> ReadEach(size_t maxSize, common::DatagramFn fn) override;

  // The receive and send buffer sizes the kernel reports for the socket
  // (for Linux twice what was granted, its bookkeeping included).
  common::Result<std::pair<int, int>> SocketBuffers() const;

 private:
  struct Private {};

 public:
  HostUDPConn(Private, asio::ip::udp::socket socket, std::string network);

 private:
  static common::Result<std::shared_ptr<HostUDPConn>> Open(std::string_view network, std::string_view op,
                                                           std::string_view address_text,
                                                           const asio::ip::udp::endpoint& local,
                                                           bool dual_stack,
                                                           const std::optional<common::Addr>& remote,
                                                           const UDPOptions& options);

  asio::awaitable<std::error_code> WaitReadable();
  common::IoResult Send(std::span<const uint8_t> data, const common::Addr* to);
  common::Error OpErr(std::string_view op, common::Error inner) const;

  const std::string network_;
  int fd_ = -1;
  int family_ = 0;
  std::optional<common::Addr> remote_;

  // Held shared by every system call on fd_ and exclusively by Close, so the
  // descriptor is never used after it was closed (and possibly reused).
  std::shared_mutex fd_mu_;
  std::atomic<bool> closed_ = false;

  // Serializes the operations on the Asio objects (waits, cancel, close).
  std::mutex mu_;
  asio::ip::udp::socket socket_;
  const asio::any_io_executor executor_;  // socket_'s
  asio::steady_timer read_timer_;

  std::atomic<common::Clock::rep> read_deadline_ = 0;
  std::atomic<common::Clock::rep> write_deadline_ = 0;

  common::Addr local_;  // changed only before the socket is shared (LocalAddrSetter)
};

// Opens one socket per io thread on the same address and port, socket i on
// io thread i (common::IoContext(i)), with SO_REUSEPORT and `options`
// otherwise (its Context is ignored). Datagrams of one source always reach
// the same socket, so they are read, handled and answered on one thread.
// An address and port that another socket holds fails as Listen does, even
// when that socket set SO_REUSEPORT too; port 0 gives all of them the port
// the first one got.
common::Result<std::vector<std::shared_ptr<HostUDPConn>>> ListenUDPPerThread(std::string_view network,
                                                                             std::string_view address,
                                                                             UDPOptions options = {});

}  // namespace net
