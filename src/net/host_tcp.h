// TCP listeners and connections over the host's IP stack, behind the
// common::Listener and common::Conn interfaces.
#pragma once

#include "common/addr.h"
#include "common/error.h"
#include "common/packet_conn.h"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace net {

using common::Error;

// The peer ended its side of the stream (returned as is, not wrapped). The
// other failures wrap common::errUseOfClosedNetworkConn, common::errIOTimeout (common/packet_conn.h)
// or the system's error in an operation error ("read tcp a->b: ...").
inline const Error errTCPEOF = Error::New("EOF");
inline const Error errTCPWriteQueueFull =
    Error::Wrap("write queue full: peer is not reading", common::errSendQueueFull);
inline const Error errTCPUnsupportedNetwork = Error::New("unsupported network");

// A connected TCP socket.
//
// Read is awaited by one reader at a time. Write never waits: what the kernel
// does not take at once is queued (up to kMaxQueuedBytes) and sent as the peer
// reads, so a slow client never stalls an io thread. Each Write is accepted
// whole or refused whole, so frames written by concurrent writers stay intact
// on the stream. If queued bytes can no longer be delivered the connection is
// shut down, which ends the pending Read. Close releases the socket at once;
// the owner must call it (a connection that still has queued bytes stays
// open until they are sent).
class HostTCPConn final : public common::Conn, public std::enable_shared_from_this<HostTCPConn> {
 public:
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  // Takes over a connected socket of the runtime's io_context.
  explicit HostTCPConn(asio::ip::tcp::socket socket);
  ~HostTCPConn() override;

  HostTCPConn(const HostTCPConn&) = delete;
  HostTCPConn& operator=(const HostTCPConn&) = delete;

  asio::awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  common::IoResult Write(std::span<const uint8_t> data) override;
  Error Close() override;
  common::Addr LocalAddr() const override { return local_; }
  common::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(common::Deadline t) override;
  Error SetReadDeadline(common::Deadline t) override;
  Error SetWriteDeadline(common::Deadline t) override;
  asio::any_io_executor GetExecutor() const override { return executor_; }

  // Bytes accepted by Write and not yet handed to the kernel. A Write of n
  // bytes is taken when QueuedBytes() + n <= kMaxQueuedBytes (and always when
  // nothing is queued), so a single writer can tell beforehand whether it
  // will be.
  size_t QueuedBytes() const;

 private:
  template <typename Token>
  auto asyncReadSome(std::span<uint8_t> buf, Token&& token);
  void armReadTimerLocked();
  void startFlushLocked();
  void onWritable(const std::error_code& ec);
  void breakLocked(Error why);
  Error opError(std::string_view op, Error inner) const;

  asio::ip::tcp::socket socket_;
  const asio::any_io_executor executor_;  // socket_'s
  const common::Addr local_;
  const common::Addr remote_;

  // Read side and lifetime: guards closed_, the read deadline and its timer,
  // and every start of an operation on socket_ other than writes.
  mutable std::mutex mu_;
  bool closed_ = false;  // written under both mutexes
  common::Deadline readDeadline_{};
  uint64_t readDeadlineGen_ = 0;
  asio::steady_timer readTimer_;

  // Write side: taken before mu_ when both are needed.
  mutable std::mutex writeMu_;
  common::Deadline writeDeadline_{};
  std::vector<uint8_t> out_;  // bytes accepted by Write and not yet sent
  size_t outHead_ = 0;        // out_[0, outHead_) is already sent
  bool flushing_ = false;
  Error writeErr_;  // set once the stream can no longer be written
};

// Opens a TCP connection (tests and tools; the server only accepts).
asio::awaitable<common::Result<std::shared_ptr<HostTCPConn>>> DialTCP(common::Addr to);

// A listening TCP socket. Close from any thread ends a pending Accept.
//
// Accepted connections are spread over the io threads in turn: each belongs
// to the io_context of the next thread (its GetExecutor), so that the
// handshakes and requests of many clients do not all load one thread.
//
// Accept rides out conditions that concern one connection or a passing
// shortage (a connection reset before it was accepted, too many open files):
// it retries, backing off in the latter case, so that a burst of clients
// cannot end the accept loop of a server for good.
class HostTCPListener final : public common::Listener, public std::enable_shared_from_this<HostTCPListener> {
 public:
  explicit HostTCPListener(asio::ip::tcp::acceptor acceptor);
  ~HostTCPListener() override;

  HostTCPListener(const HostTCPListener&) = delete;
  HostTCPListener& operator=(const HostTCPListener&) = delete;

  asio::awaitable<common::AcceptResult> Accept() override;
  Error Close() override;
  common::Addr LocalAddr() const override { return local_; }

 private:
  template <typename Token>
  auto asyncAccept(Token&& token);
  template <typename Token>
  auto asyncBackoff(std::chrono::milliseconds d, Token&& token);

  asio::ip::tcp::acceptor acceptor_;
  const common::Addr local_;
  size_t nextThread_ = 0;  // Accept is awaited by one accept loop at a time

  std::mutex mu_;
  bool closed_ = false;
  asio::steady_timer backoff_;
};

// Listens on a TCP address. `network` is "tcp4" (IPv4 only), "tcp6" (IPv6
// only) or "tcp" (the family of the host; an empty host listens on all IPv4
// and IPv6 addresses). `address` is "host:port" with an IP literal host (IPv6
// in brackets); port 0 lets the host choose.
common::Result<std::shared_ptr<HostTCPListener>> ListenTCP(std::string_view network, std::string_view address);

}  // namespace net
