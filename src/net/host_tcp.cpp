/*
 * Runs TCP connections and listeners on Asio sockets, with closed state and deadlines guarded by
 * mutexes. Reads go through Asio and are ended by cancelling the socket, while writes call send on
 * the caller's thread and leave what the kernel refuses to a queue that onWritable drains. Closing
 * sets closed_ under the lock before it closes the socket, so a coroutine woken by the
 * cancellation takes the lock and learns why it was woken. The listener starts its accepts and
 * pauses by the same pattern.
 */
#include "net/host_tcp.h"

#include "common/accept_backoff.h"
#include "common/endpoint.h"
#include "common/packet_conn.h"
#include "common/runtime.h"

#include <asio/experimental/append.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace net {

using common::Clock;
using common::Deadline;
using common::IoResult;
using common::OpError;
using common::errIOTimeout;
using common::errUseOfClosedNetworkConn;

namespace {

// Makes co_await yield the error code as a value instead of throwing it.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A default Deadline means none and never passes.
bool passed(Deadline d) { return d != Deadline{} && Clock::now() >= d; }

Error errnoError(int e) { return common::FromErrorCode(std::error_code(e, std::system_category())); }

}  // namespace

// --- HostTCPConn ------------------------------------------------------------

HostTCPConn::HostTCPConn(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      local_([this] {
        // The error overload keeps the constructor from throwing when the connection is already
        // gone; the address is then empty with port 0.
        std::error_code ec;
        auto ep = socket_.local_endpoint(ec);
        return ec ? common::Addr{common::Network::kTCP, {}, 0} : common::FromTcpEndpoint(ep);
      }()),
      remote_([this] {
        std::error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        return ec ? common::Addr{common::Network::kTCP, {}, 0} : common::FromTcpEndpoint(ep);
      }()),
      readTimer_(socket_.get_executor()) {
  std::error_code ec;
  // Writes go straight to the kernel from the writer's thread and must never
  // block it; TURN frames are small and latency matters more than batching.
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

HostTCPConn::~HostTCPConn() = default;

// On the refused path the handler is posted rather than called, because Read locks mu_ as soon as
// it resumes and mu_ is still held here.
template <typename Token>
auto HostTCPConn::asyncReadSome(std::span<uint8_t> buf, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, size_t)>(
      [this](auto handler, std::span<uint8_t> b) {
        // Starting the read under mu_ orders it against Close and against the
        // deadline timer: either they see this read pending, or it sees them.
        std::lock_guard lock(mu_);
        if (closed_ || passed(readDeadline_)) {
          // Completes like a cancelled read; Read tells which it was.
          asio::post(socket_.get_executor(),
                     asio::experimental::append(std::move(handler), asio::error::operation_aborted, size_t{0}));
          return;
        }
        socket_.async_read_some(asio::buffer(b.data(), b.size()), std::move(handler));
      },
      token, buf);
}

// An aborted read has three possible causes: Close, an expired deadline, or a deadline that
// expired and was then moved. Read tells them apart under mu_ and starts over in the last case.
asio::awaitable<IoResult> HostTCPConn::Read(std::span<uint8_t> buf) {
  // Keeps the connection alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    auto [ec, n] = co_await asyncReadSome(buf, kUseTuple);
    if (!ec) co_return IoResult{n, {}};
    if (ec == asio::error::eof) co_return IoResult{0, errTCPEOF};
    if (ec != asio::error::operation_aborted) co_return IoResult{0, opError("read", common::FromErrorCode(ec))};
    Error why;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        why = opError("read", errUseOfClosedNetworkConn);
      } else if (passed(readDeadline_)) {
        why = opError("read", errIOTimeout);
      }
    }
    if (why) co_return IoResult{0, why};
    // Cancelled by a deadline that has since been moved: read on.
  }
}

// Call with mu_ held. The timer holds only a weak pointer, so a distant deadline does not keep a
// dropped connection alive.
void HostTCPConn::armReadTimerLocked() {
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([weak = weak_from_this(), gen = readDeadlineGen_](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    // Cancelling a timer cannot recall a handler that is already queued. If the deadline of
    // generation 1 is replaced, the generation is 2 by the time the old handler runs, and it
    // leaves the new read alone.
    if (gen != self->readDeadlineGen_ || self->closed_) return;
    // Ends the pending read; Read then finds the deadline passed. A pending
    // flush of queued writes is cancelled too and restarts itself.
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// A time already past makes the timer fire at once, which ends a pending read. The default
// Deadline only cancels the timer.
Error HostTCPConn::SetReadDeadline(Deadline t) {
  std::lock_guard lock(mu_);
  if (closed_) return opError("set", errUseOfClosedNetworkConn);
  readDeadline_ = t;
  ++readDeadlineGen_;
  readTimer_.cancel();
  if (t != Deadline{}) armReadTimerLocked();
  return {};
}

// Holding writeMu_ alone is enough to read closed_, since Close writes it under both mutexes.
Error HostTCPConn::SetWriteDeadline(Deadline t) {
  std::lock_guard lock(writeMu_);
  if (closed_) return opError("set", errUseOfClosedNetworkConn);
  writeDeadline_ = t;
  return {};
}

// The two locks are taken in turn, not together, so a concurrent Close can let the first call
// succeed and the second fail.
Error HostTCPConn::SetDeadline(Deadline t) {
  if (auto err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

// Sends directly only while nothing is queued; otherwise new bytes would overtake older ones.
// Success means the bytes were sent or queued, not that the peer has them.
IoResult HostTCPConn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  if (closed_) return {0, opError("write", errUseOfClosedNetworkConn)};
  if (writeErr_) return {0, writeErr_};
  if (passed(writeDeadline_)) return {0, opError("write", errIOTimeout)};
  if (data.empty()) return {};

  // Only unsent bytes count towards the limit. With out_ at 200000 bytes and outHead_ at 50000,
  // 150000 are pending, so a write of 112144 just fits the 262144 and one more byte is refused.
  if (flushing_) {
    // Earlier bytes are still queued: this write goes behind them, whole or
    // not at all.
    if (out_.size() - outHead_ + data.size() > kMaxQueuedBytes) return {0, errTCPWriteQueueFull};
    // The sent prefix is dropped only when the insert would otherwise reallocate. With capacity
    // 1000, size 900 and outHead_ 600, a write of 200 first shrinks out_ to 300 bytes and then
    // fits.
    if (outHead_ > 0 && out_.size() + data.size() > out_.capacity()) {
      out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outHead_));
      outHead_ = 0;
    }
    out_.insert(out_.end(), data.begin(), data.end());
    return {data.size(), {}};
  }

  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t r = ::send(socket_.native_handle(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Error err = opError("write", errnoError(errno));
    breakLocked(err);
    return {sent, err};
  }
  // The kernel's buffer is full. If it took 600 of 1000 bytes, the other 400 are queued and all
  // 1000 are reported as written; the queue limit is not applied here, as the queue was empty.
  if (sent < data.size()) {
    out_.clear();
    outHead_ = 0;
    out_.insert(out_.end(), data.begin() + static_cast<ptrdiff_t>(sent), data.end());
    startFlushLocked();
  }
  return {data.size(), {}};
}

size_t HostTCPConn::QueuedBytes() const {
  std::lock_guard lock(writeMu_);
  return flushing_ ? out_.size() - outHead_ : 0;
}

// Call with writeMu_ held. The handler owns a shared pointer, which keeps the connection alive
// until the queue is drained or given up.
void HostTCPConn::startFlushLocked() {
  flushing_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](const std::error_code& ec) { self->onWritable(ec); });
}

// Each way out either waits for writability again or clears flushing_, which lets Write send
// directly once more.
void HostTCPConn::onWritable(const std::error_code& ec) {
  std::lock_guard lock(writeMu_);
  if (closed_ || writeErr_) {
    flushing_ = false;
    out_.clear();
    outHead_ = 0;
    return;
  }
  // With closed_ ruled out above, the abort comes from the read deadline: socket_.cancel ends
  // every pending operation on the socket, this wait included.
  if (ec == asio::error::operation_aborted) {
    startFlushLocked();
    return;
  }
  if (ec) {
    breakLocked(opError("write", common::FromErrorCode(ec)));
    return;
  }
  // Advancing outHead_ avoids moving the remaining bytes after every partial send.
  while (outHead_ < out_.size()) {
    ssize_t r = ::send(socket_.native_handle(), out_.data() + outHead_, out_.size() - outHead_, MSG_NOSIGNAL);
    if (r >= 0) {
      outHead_ += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      startFlushLocked();
      return;
    }
    breakLocked(opError("write", errnoError(errno)));
    return;
  }
  out_.clear();
  outHead_ = 0;
  flushing_ = false;
}

// Uses only the constant addresses, so it needs no lock and still names both ends after the socket
// is closed.
Error HostTCPConn::opError(std::string_view op, Error inner) const {
  return OpError(op, "tcp", fmt::format("{}->{}", local_, remote_), std::move(inner));
}

// Call with writeMu_ held. Later writes return the stored error. The socket is shut down but not
// closed, so its descriptor stays valid until Close.
void HostTCPConn::breakLocked(Error why) {
  // Part of a frame may be on the wire already: the stream can no longer be
  // parsed by the peer, so it is ended in both directions. The pending Read
  // then fails and the connection's owner closes it.
  writeErr_ = std::move(why);
  flushing_ = false;
  out_.clear();
  outHead_ = 0;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

// scoped_lock acquires both mutexes without risk of deadlock. closed_ must be set before the
// socket is closed, or a woken Read could take the abort for a moved deadline and read again.
Error HostTCPConn::Close() {
  std::scoped_lock lock(writeMu_, mu_);
  if (closed_) return opError("close", errUseOfClosedNetworkConn);
  closed_ = true;
  readTimer_.cancel();
  out_.clear();
  outHead_ = 0;
  std::error_code ec;
  socket_.close(ec);  // a pending read or flush completes with operation_aborted
  if (ec) return opError("close", common::FromErrorCode(ec));
  return {};
}

asio::awaitable<common::Result<std::shared_ptr<HostTCPConn>>> DialTCP(common::Addr to) {
  asio::ip::tcp::socket socket(common::Executor());
  auto [ec] = co_await socket.async_connect(common::ToTcpEndpoint(to), kUseTuple);
  if (ec) co_return common::Fail(Error::Newf("dial tcp {}: {}", to, ec.message()));
  co_return std::make_shared<HostTCPConn>(std::move(socket));
}

// --- HostTCPListener ----------------------------------------------------------

HostTCPListener::HostTCPListener(asio::ip::tcp::acceptor acceptor)
    : acceptor_(std::move(acceptor)),
      local_([this] {
        // Asking the socket, not the caller's address, gives the real port when port 0 was
        // requested.
        std::error_code ec;
        auto ep = acceptor_.local_endpoint(ec);
        return ec ? common::Addr{common::Network::kTCP, {}, 0} : common::FromTcpEndpoint(ep);
      }()),
      backoff_(acceptor_.get_executor()) {}

HostTCPListener::~HostTCPListener() = default;

// As with reads, the closed check and the start of the accept share one lock, so Close either
// finds the accept pending or makes it fail here.
template <typename Token>
auto HostTCPListener::asyncAccept(Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, asio::ip::tcp::socket)>(
      [this](auto handler) {
        std::lock_guard lock(mu_);
        if (closed_) {
          asio::post(acceptor_.get_executor(),
                     asio::experimental::append(std::move(handler), asio::error::bad_descriptor,
                                                asio::ip::tcp::socket(acceptor_.get_executor())));
          return;
        }
        // With 4 io threads, successive accepts go to threads 0, 1, 2, 3, 0 and so on. An accept
        // that fails uses up its turn too.
        const size_t thread = nextThread_++ % common::IoThreadCount();
        acceptor_.async_accept(asio::any_io_executor(common::IoContext(thread).get_executor()), std::move(handler));
      },
      token);
}

// A Close that comes between the failed accept and this pause finds no timer to cancel; the check
// under mu_ ends the pause at once in that case.
template <typename Token>
auto HostTCPListener::asyncBackoff(std::chrono::milliseconds d, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [this, d](auto handler) {
        std::lock_guard lock(mu_);
        if (closed_) {
          asio::post(backoff_.get_executor(),
                     asio::experimental::append(std::move(handler), asio::error::operation_aborted));
          return;
        }
        backoff_.expires_after(d);
        backoff_.async_wait(std::move(handler));
      },
      token);
}

asio::awaitable<common::AcceptResult> HostTCPListener::Accept() {
  using Retry = common::AcceptBackoff::Retry;
  auto self = shared_from_this();
  // Lives for one call, so the pauses start afresh after each accepted connection.
  common::AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await asyncAccept(kUseTuple);
    if (!ec) co_return common::AcceptResult{std::make_shared<HostTCPConn>(std::move(socket)), {}};
    bool closed;
    {
      // closed_ is looked at before the error is classified, so that an accept ended by Close is
      // not retried.
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (closed) co_return common::AcceptResult{nullptr, OpError("accept", "tcp", local_.String(), errUseOfClosedNetworkConn)};
    const Retry retry = common::AcceptBackoff::Classify(ec);
    if (retry == Retry::kNow) continue;
    if (retry == Retry::kAfterPause) {
      // The result can be ignored: if Close cut the pause short, the next asyncAccept fails and
      // the closed check above ends the loop.
      co_await asyncBackoff(backoff.NextPause(), kUseTuple);
      continue;
    }
    co_return common::AcceptResult{nullptr, OpError("accept", "tcp", local_.String(), common::FromErrorCode(ec))};
  }
}

Error HostTCPListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return OpError("close", "tcp", local_.String(), errUseOfClosedNetworkConn);
  closed_ = true;
  backoff_.cancel();
  std::error_code ec;
  acceptor_.close(ec);  // a pending accept completes with operation_aborted
  if (ec) return OpError("close", "tcp", local_.String(), common::FromErrorCode(ec));
  return {};
}

// An unsupported network wraps errTCPUnsupportedNetwork, so callers can test for it; the later
// failures carry only text.
common::Result<std::shared_ptr<HostTCPListener>> ListenTCP(std::string_view network, std::string_view address) {
  auto fail = [&](std::string_view what) {
    return common::Fail(OpError("listen", network, address, Error::New(std::string(what))));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return common::Fail(Error::Wrapf(errTCPUnsupportedNetwork, "listen {}: unsupported network", network));
  }
  // The split serves to detect an empty host; the address and port themselves come from
  // Addr::Parse.
  auto parts = common::SplitHostPort(address);
  if (!parts) return fail(parts.error().Text());
  auto parsed = common::Addr::Parse(common::Network::kTCP, address);
  if (!parsed) return fail(parsed.error().Text());

  asio::ip::address ip;
  if (parts->first.empty()) {
    ip = network == "tcp4" ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::address(asio::ip::address_v6::any());
  } else {
    ip = common::ToAsio(parsed->ip);
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) {
      return fail("address family does not match the network");
    }
  }
  asio::ip::tcp::endpoint ep(ip, parsed->port);

  asio::ip::tcp::acceptor acceptor(common::Executor());
  std::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail(fmt::format("socket: {}", ec.message()));
  // This option has to be set between open and bind, because the system fixes it once the socket
  // is bound.
  if (ep.protocol() == asio::ip::tcp::v6()) {
    // "tcp" on the IPv6 wildcard serves IPv4 clients too.
    acceptor.set_option(asio::ip::v6_only(network == "tcp6"), ec);
  }
  // Lets a restarted server bind its port while connections of the previous run linger in
  // TIME_WAIT; it too must precede bind.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail(fmt::format("bind: {}", ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("listen: {}", ec.message()));
  return std::make_shared<HostTCPListener>(std::move(acceptor));
}

}  // namespace net
