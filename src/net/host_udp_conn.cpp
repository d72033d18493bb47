/*
 * Opens UDP sockets through Asio but receives and sends with direct non-blocking system calls on
 * the descriptor; Asio supplies the readiness wait and the deadline timer. Listen and Dial check
 * the network name and the address family, then both go through Open, which sets options, binds
 * and optionally connects. ReadFrom and ReadEach loop: check closed_ and the deadline, try to
 * receive, and suspend in WaitReadable when nothing is queued. Close and the deadline timer only
 * end that wait; the checks at the top of the loop choose the error. The receive and send paths
 * hold fd_mu_ shared, while mu_ guards waits, timer changes and closing.
 */
#include "net/host_udp_conn.h"

#include "common/endpoint.h"
#include "common/packet_conn.h"
#include "common/runtime.h"

#include <asio/async_result.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace net {

namespace {

using common::Addr;
using common::Error;
using common::IP;
using common::OpError;
using common::errIOTimeout;
using common::errShortBuffer;
using common::errUseOfClosedNetworkConn;

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it.
Error ErrnoError(std::string_view call, int err) {
  return Error::Newf("{}: {}", call, std::system_category().message(err));
}

// A deadline of 0 means none is set. The comparison includes equality, so a deadline of 100 ticks
// has passed when the clock reads 100.
bool Passed(common::Clock::rep deadline) {
  return deadline != 0 && common::Clock::now().time_since_epoch().count() >= deadline;
}

// Fills `sa` for sending to `to` on a socket of `family`; false when the
// address cannot be reached from that family.
bool ToSockaddr(const Addr& to, int family, sockaddr_storage& sa, socklen_t& len) {
  // Fields not set below, such as the IPv6 scope id and flow label, must reach the kernel as zero
  // rather than as stack contents.
  std::memset(&sa, 0, sizeof(sa));
  if (family == AF_INET) {
    auto v4 = to.ip.To4();
    if (!v4) return false;
    auto* s = reinterpret_cast<sockaddr_in*>(&sa);
    s->sin_family = AF_INET;
    // Ports travel in network byte order: 8080 (0x1F90) is stored as the bytes 1F 90.
    s->sin_port = htons(to.port);
    std::memcpy(&s->sin_addr, v4->bytes().data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto v16 = to.ip.To16();
  if (!v16) return false;
  auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(to.port);
  std::memcpy(&s->sin6_addr, v16->bytes().data(), 16);
  len = sizeof(sockaddr_in6);
  return true;
}

Addr FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    return Addr::UDP(IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4}), ntohs(s->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    IP ip = IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
    // An IPv4 sender seen through a dual-stack socket arrives as 16 bytes. Reducing it to 4 gives
    // the peer the same form of address as an IPv4 socket would.
    if (ip.IsV4()) ip = *ip.To4();
    return Addr::UDP(ip, ntohs(s->sin6_port));
  }
  return Addr::UDP(IP(), 0);
}

// What Open needs to bind: dual_stack asks it to let an IPv6 socket carry IPv4 as well.
struct ParsedListen {
  asio::ip::udp::endpoint ep;
  bool dual_stack = false;
};

// Resolves the host part for `network`: an IP literal, "localhost" or empty.
common::Result<ParsedListen> ParseLocal(std::string_view network, std::string_view address) {
  auto parts = common::SplitHostPort(address);
  if (!parts) return common::Fail(parts.error());
  auto [host, port_text] = *parts;
  const auto port = common::ParsePort(port_text);
  if (!port) return common::Fail(Error::Newf("address {}: invalid port", address));
  ParsedListen out;
  std::optional<IP> ip;
  if (host.empty()) {
    if (network == "udp6") {
      ip = IP::V6Unspecified();
    } else if (network == "udp") {
      ip = IP::V6Unspecified();
      out.dual_stack = true;
    } else {
      ip = IP::V4Unspecified();
    }
  } else if (host == "localhost") {
    // "localhost" is mapped here without a lookup; plain "udp" gets the IPv4 loopback address, not
    // ::1.
    ip = network == "udp6" ? IP::Parse("::1") : IP::V4(127, 0, 0, 1);
  } else {
    ip = IP::Parse(host);
    if (!ip) return common::Fail(Error::Newf("lookup {}: no such host", host));
  }
  if (network == "udp4" && !ip->IsV4()) return common::Fail(Error::Newf("address {}: non-IPv4 address", host));
  if (network == "udp6" && ip->IsV4()) return common::Fail(Error::Newf("address {}: non-IPv6 address", host));
  // A literal "[::]:53" under "udp" is treated like an empty host. A specific IPv6 address leaves
  // dual_stack false.
  if (network == "udp" && ip->IsUnspecified() && !ip->IsV4()) out.dual_stack = true;
  out.ep = asio::ip::udp::endpoint(common::ToAsio(*ip), *port);
  return out;
}

// Listen and Dial must reject other names first: the later branches compare against these three
// and would treat an unknown name as one of them.
bool KnownNetwork(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6";
}

// The buffers into which ReadEach reads, one set per thread, shared by every
// socket that thread reads: a batch is handed out whole before the reading
// coroutine suspends, so no two sockets' batches overlap. `busy` covers the
// one exception, a reader started from inside a hand-out (a task that begins
// to run at once on the same thread): it waits for its turn.
struct RecvBatch {
  static constexpr int kCount = HostUDPConn::kBatch;
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kCount * common::kMaxBatchDatagramSize]};
  std::array<mmsghdr, kCount> hdrs{};
  std::array<iovec, kCount> iov{};
  std::array<sockaddr_storage, kCount> names{};
  bool busy = false;

  // The headers point into iov and names of this same object, so it must stay where it was built.
  // Slot i starts at i * kMaxBatchDatagramSize whatever read size is used later.
  RecvBatch() {
    for (int i = 0; i < kCount; ++i) {
      iov[i].iov_base = bytes.get() + static_cast<size_t>(i) * common::kMaxBatchDatagramSize;
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_hdr.msg_name = &names[i];
    }
  }

  // Readies every slot for a read of datagrams up to `size` bytes (the
  // kernel rewrites the lengths and flags on each call).
  void Prepare(size_t size) {
    for (int i = 0; i < kCount; ++i) {
      // `size` must not exceed kMaxBatchDatagramSize, the distance between slots, or one datagram
      // would run into the next slot. ReadEach clamps it.
      iov[i].iov_len = size;
      hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdrs[i].msg_hdr.msg_flags = 0;
      hdrs[i].msg_len = 0;
    }
  }
};

// Builds the batch on a thread's first call. The reference belongs to the calling thread, so a
// coroutine should fetch it again after a suspension instead of keeping it.
RecvBatch& ThreadRecvBatch() {
  thread_local RecvBatch batch;
  return batch;
}

// After this many full batches in a row a reader lets the thread's other
// work run before it reads on.
constexpr int kFullBatchesBeforeYield = 8;

}  // namespace

// executor_ is read from the member socket_, since the parameter has been moved from by then. This
// depends on the header declaring socket_, executor_ and read_timer_ in that order.
HostUDPConn::HostUDPConn(Private, asio::ip::udp::socket socket, std::string network)
    : network_(std::move(network)),
      socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      read_timer_(executor_) {
  fd_ = socket_.native_handle();
  std::error_code ec;
  // Asking the socket itself yields the port the kernel chose when 0 was requested. On a dialled
  // socket, connect has already run, so the source address it selected shows up too.
  auto ep = socket_.local_endpoint(ec);
  family_ = ep.protocol().family();
  local_ = common::FromUdpEndpoint(ep);
}

// After an explicit Close this second call merely returns an error, which is dropped.
HostUDPConn::~HostUDPConn() { Close(); }

// `op` and `address_text` serve only the error texts. On an early return the local socket object
// closes the descriptor.
common::Result<std::shared_ptr<HostUDPConn>> HostUDPConn::Open(std::string_view network, std::string_view op,
                                                               std::string_view address_text,
                                                               const asio::ip::udp::endpoint& local,
                                                               bool dual_stack,
                                                               const std::optional<Addr>& remote,
                                                               const UDPOptions& options) {
  auto fail = [&](std::string_view call, const std::error_code& ec) {
    return common::Fail(Error::Newf("{} {} {}: {}: {}", op, network, address_text, call, ec.message()));
  };
  std::error_code ec;
  asio::ip::udp::socket socket(options.Context ? *options.Context : common::IoContext());
  asio::ip::udp::endpoint ep = local;
  socket.open(ep.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this host: all IPv4 addresses instead.
    ep = asio::ip::udp::endpoint(asio::ip::udp::v4(), local.port());
    dual_stack = false;
    socket.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Set explicitly in both directions because the system-wide default can differ between hosts,
  // and before bind, which fixes the choice. After the IPv4 fallback above, this block is skipped.
  if (ep.protocol() == asio::ip::udp::v6()) {
    socket.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (ec) return fail("setsockopt", ec);
  }
  const int fd = socket.native_handle();
  // Relies on `ec` being clear on entry, which holds because each earlier failure has returned;
  // otherwise a successful call would report the old error.
  auto setInt = [&](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) ec = std::error_code(errno, std::system_category());
    return !ec;
  };
  // The option must be on before bind, where the kernel decides whether the port may be shared.
  if (options.ReusePort && !setInt(SOL_SOCKET, SO_REUSEPORT, 1)) return fail("setsockopt SO_REUSEPORT", ec);
  if (options.SocketBuffer > 0) {
    if (!setInt(SOL_SOCKET, SO_RCVBUF, options.SocketBuffer)) return fail("setsockopt SO_RCVBUF", ec);
    if (!setInt(SOL_SOCKET, SO_SNDBUF, options.SocketBuffer)) return fail("setsockopt SO_SNDBUF", ec);
  }
  socket.bind(ep, ec);
  if (ec) return fail("bind", ec);
  if (remote) {
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!ToSockaddr(*remote, ep.protocol().family(), sa, len)) {
      return common::Fail(Error::Newf("{} {} {}: address family mismatch", op, network, address_text));
    }
    // Connecting a UDP socket sends nothing. It fixes the destination for send and makes the
    // kernel drop datagrams from other senders.
    if (::connect(socket.native_handle(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      return fail("connect", std::error_code(errno, std::system_category()));
    }
  }
  // The object must be owned by a shared_ptr, because SetReadDeadline calls weak_from_this.
  auto conn = std::make_shared<HostUDPConn>(Private{}, std::move(socket), std::string(network));
  // Stored before the connection is handed to anyone, so later reads of remote_ need no lock.
  conn->remote_ = remote;
  return conn;
}

common::Result<std::shared_ptr<HostUDPConn>> HostUDPConn::Listen(std::string_view network,
                                                                 std::string_view address,
                                                                 const UDPOptions& options) {
  if (!KnownNetwork(network)) {
    return common::Fail(Error::Newf("listen {} {}: unknown network {}", network, address, network));
  }
  auto parsed = ParseLocal(network, address);
  if (!parsed) return common::Fail(Error::Wrapf(parsed.error(), "listen {} {}: {}", network, address, parsed.error()));
  return Open(network, "listen", address, parsed->ep, parsed->dual_stack, std::nullopt, options);
}

common::Result<std::shared_ptr<HostUDPConn>> HostUDPConn::Dial(std::string_view network,
                                                               const std::optional<Addr>& local,
                                                               const Addr& remote) {
  std::string remote_text = remote.String();
  if (!KnownNetwork(network)) {
    return common::Fail(Error::Newf("dial {} {}: unknown network {}", network, remote_text, network));
  }
  bool v4 = network == "udp4" || (network == "udp" && remote.ip.IsV4());
  if (network == "udp4" && !remote.ip.IsV4()) {
    return common::Fail(Error::Newf("dial {} {}: address {}: non-IPv4 address", network, remote_text, remote.ip));
  }
  if (network == "udp6" && remote.ip.IsV4()) {
    return common::Fail(Error::Newf("dial {} {}: address {}: non-IPv6 address", network, remote_text, remote.ip));
  }
  asio::ip::udp::endpoint ep(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
  if (local) {
    if (local->ip.IsV4() != v4 && !local->ip.empty()) {
      return common::Fail(Error::Newf("dial {} {}: local address family mismatch", network, remote_text));
    }
    if (!local->ip.empty()) ep.address(common::ToAsio(local->ip));
    ep.port(local->port);
  }
  return Open(network, "dial", remote_text, ep, false, remote, UDPOptions{});
}

Error HostUDPConn::OpErr(std::string_view op, Error inner) const {
  return OpError(op, network_, LocalAddr().String(), std::move(inner));
}

// Testing closed_ and starting the wait under mu_ leaves no gap for Close, which sets closed_
// before it takes mu_. Either the wait is registered first and closing the socket aborts it, or
// the flag is seen here.
asio::awaitable<std::error_code> HostUDPConn::WaitReadable() {
  // as_tuple delivers the error code as a value, so a cancelled wait resumes the coroutine
  // normally instead of throwing.
  static constexpr auto kToken = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(kToken), void(std::error_code)>(
      [this](auto handler) {
        std::lock_guard lock(mu_);
        if (closed_.load()) {
          // The handler is posted because it must not run inside the initiating call, where mu_ is
          // still held.
          asio::post(socket_.get_executor(),
                     [h = std::move(handler)]() mutable { h(std::error_code(asio::error::operation_aborted)); });
          return;
        }
        socket_.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
      },
      kToken);
  co_return ec;
}

asio::awaitable<common::ReadFromResult> HostUDPConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    {
      // The scope ends before the co_await below. A lock kept across the suspension would block
      // Close, and the coroutine might resume on a thread that does not own it.
      std::shared_lock lock(fd_mu_);
      if (closed_.load()) co_return common::ReadFromResult{0, {}, OpErr("read", errUseOfClosedNetworkConn)};
      // Checked before receiving, so a passed deadline fails the read even when datagrams are
      // queued.
      if (Passed(read_deadline_.load())) co_return common::ReadFromResult{0, {}, OpErr("read", errIOTimeout)};
      sockaddr_storage from;
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // MSG_TRUNC makes the kernel report the datagram's real length.
      ssize_t r = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
      // Zero is a valid empty datagram, not an end of stream.
      if (r >= 0) {
        size_t len = static_cast<size_t>(r);
        // With a 512-byte buffer and a 700-byte datagram, r is 700, the result length is 512 and
        // the error is errShortBuffer.
        common::ReadFromResult out{std::min(len, buf.size()), FromSockaddr(from), {}};
        if (len > buf.size() || (msg.msg_flags & MSG_TRUNC)) out.err = errShortBuffer;
        co_return out;
      }
      int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        co_return common::ReadFromResult{0, {}, OpErr("read", ErrnoError("recvmsg", err))};
      }
      if (err == EINTR) continue;
    }
    co_await WaitReadable();
    // Woken by data, Close or the read deadline: the checks above tell which.
  }
}

asio::any_io_executor HostUDPConn::GetExecutor() const { return executor_; }

asio::awaitable<Error> HostUDPConn::ReadEach(size_t maxSize, common::DatagramFn fn) {
  // Keeps the read size within one slot of the thread's batch.
  maxSize = std::min(maxSize, common::kMaxBatchDatagramSize);
  int fullBatches = 0;
  for (;;) {
    RecvBatch& batch = ThreadRecvBatch();
    // Two reasons to step aside: the buffers are in use by a hand-out further up this thread's
    // stack, or 8 full batches (8 * 32 = 256 datagrams) were read without a pause.
    bool yield = batch.busy || fullBatches >= kFullBatchesBeforeYield;
    int n = 0;
    if (!yield) {
      // This lock is released before the hand-out, so `fn` can send on or close this connection.
      // If it were still held, a Close from `fn` would wait for its own thread.
      std::shared_lock lock(fd_mu_);
      if (closed_.load()) co_return OpErr("read", errUseOfClosedNetworkConn);
      if (Passed(read_deadline_.load())) co_return OpErr("read", errIOTimeout);
      batch.Prepare(maxSize);
      // MSG_TRUNC in each header's flags marks a datagram cut to the slot.
      n = ::recvmmsg(fd_, batch.hdrs.data(), RecvBatch::kCount, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return OpErr("read", ErrnoError("recvmmsg", err));
        // An empty queue is treated as a batch of zero, which skips the hand-out and goes on to
        // the wait.
        n = 0;
      }
    }
    if (yield) {
      fullBatches = 0;
      // Posting puts this coroutine behind work already queued on the executor. A reader that
      // found the batch busy repeats this until the hand-out has finished.
      co_await asio::post(executor_, asio::use_awaitable);
      continue;
    }
    if (n > 0) {
      // The flag stays set just for the hand-out. Release clears it at the end of this block,
      // before any suspension, and also when `fn` throws.
      batch.busy = true;
      struct Release {
        RecvBatch& b;
        ~Release() { b.busy = false; }
      } release{batch};
      // A Close from a hand-out (or from another thread) ends the hand-out
      // as it would end reads: what the batch still holds is not handed out.
      for (int i = 0; i < n && !closed_.load(std::memory_order_relaxed); ++i) {
        const mmsghdr& h = batch.hdrs[i];
        const size_t len = h.msg_len;
        // The data span points into the thread's slot, which the next read overwrites, so `fn`
        // must copy whatever it wants to keep.
        fn(common::Datagram{
            .data = std::span<const uint8_t>(static_cast<const uint8_t*>(batch.iov[i].iov_base), std::min(len, maxSize)),
            .addr = FromSockaddr(batch.names[i]),
            .truncated = len > maxSize || (h.msg_hdr.msg_flags & MSG_TRUNC) != 0,
        });
      }
    }
    // With 70 datagrams queued, successive rounds get 32, 32 and 6, and only the last leads to the
    // wait. If `fn` closed the connection, the next round's check returns the error.
    if (n == RecvBatch::kCount) {
      // The queue may hold more.
      ++fullBatches;
      continue;
    }
    // Fewer than a batch: the queue was empty when the call returned. Waiting
    // re-arms the socket with the reactor, which reports one that became
    // readable meanwhile at once.
    fullBatches = 0;
    co_await WaitReadable();
    // Woken by data, Close or the read deadline: the checks above tell which.
  }
}

common::Result<std::pair<int, int>> HostUDPConn::SocketBuffers() const {
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) return common::Fail(ErrnoError("getsockopt", errno));
  len = sizeof snd;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) return common::Fail(ErrnoError("getsockopt", errno));
  return std::pair{rcv, snd};
}

// Drops the sender's address. On a dialled connection that is always the connected peer.
asio::awaitable<common::IoResult> HostUDPConn::Read(std::span<uint8_t> buf) {
  auto r = co_await ReadFrom(buf);
  co_return common::IoResult{r.n, std::move(r.err)};
}

// A null `to` means the connected peer. The shared lock lets several threads send at once while
// holding off Close.
common::IoResult HostUDPConn::Send(std::span<const uint8_t> data, const Addr* to) {
  std::shared_lock lock(fd_mu_);
  if (closed_.load()) return {0, OpErr("write", errUseOfClosedNetworkConn)};
  sockaddr_storage sa;
  socklen_t len = 0;
  if (to && !ToSockaddr(*to, family_, sa, len)) {
    return {0, OpErr("write", Error::Newf("address {}: address family not reachable from this socket", to->ip))};
  }
  // One check is enough, because nothing below waits for buffer space.
  if (Passed(write_deadline_.load())) return {0, OpErr("write", errIOTimeout)};
  for (;;) {
    ssize_t r = to ? ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&sa), len)
                   : ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    int err = errno;
    if (err == EINTR) continue;
    // A full send buffer drops the datagram at once: waiting for room would
    // stall every other socket of this io thread.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      // Wrapping errSendQueueFull lets a caller tell a dropped datagram from other send failures.
      return {0, OpErr("write", Error::Wrap(ErrnoError("sendto", err).Text(), common::errSendQueueFull))};
    }
    return {0, OpErr("write", ErrnoError("sendto", err))};
  }
}

// WriteTo works only on sockets without a remote address and Write only on those with one, so each
// call has exactly one source for its destination.
common::IoResult HostUDPConn::WriteTo(std::span<const uint8_t> data, const Addr& to) {
  if (remote_) return {0, OpErr("write", Error::New("use of WriteTo with pre-connected connection"))};
  return Send(data, &to);
}

common::IoResult HostUDPConn::Write(std::span<const uint8_t> data) {
  if (!remote_) return {0, OpErr("write", Error::New("destination address required"))};
  return Send(data, nullptr);
}

std::optional<Addr> HostUDPConn::RemoteAddr() const { return remote_; }

common::Error HostUDPConn::Close() {
  {
    // Waits for receives and sends in progress to finish. Later ones take the shared lock, see
    // closed_ and return before touching fd_, which is why the socket can be closed after this
    // lock is released.
    std::unique_lock lock(fd_mu_);
    // exchange lets just one of several concurrent callers go on to close the socket.
    if (closed_.exchange(true)) return OpErr("close", errUseOfClosedNetworkConn);
  }
  std::lock_guard lock(mu_);
  std::error_code ec;
  read_timer_.cancel();
  socket_.close(ec);  // ends a pending wait with operation_aborted
  return {};
}

Addr HostUDPConn::LocalAddr() const { return local_; }

// Changes what LocalAddr and error texts report, not the address the socket is bound to. It takes
// no lock, so it must not run while another thread uses the connection.
void HostUDPConn::SetLocalAddr(const Addr& addr) { local_ = addr; }

// If setting the read deadline fails, the write deadline is left as it was.
common::Error HostUDPConn::SetDeadline(common::Deadline t) {
  if (auto err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

common::Error HostUDPConn::SetReadDeadline(common::Deadline t) {
  std::lock_guard lock(mu_);
  if (closed_.load()) return OpErr("set", errUseOfClosedNetworkConn);
  // Stored before the timer is touched, so a reader that wakes finds the new value. An old timer
  // handler already queued can still end a wait; the reader then checks this deadline and waits
  // again.
  read_deadline_.store(t.time_since_epoch().count());
  read_timer_.cancel();
  // The default Deadline stores 0, which Passed treats as none, so no timer is needed.
  if (t == common::Deadline{}) return {};
  read_timer_.expires_at(t);
  // Wakes a pending read, which then sees the passed deadline.
  read_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    // An error means the timer was cancelled by a newer deadline or by Close.
    if (ec) return;
    // The handler holds a weak pointer so that a distant deadline does not keep an abandoned
    // connection alive.
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    std::error_code ignored;
    if (!self->closed_.load()) self->socket_.cancel(ignored);
  });
  return {};
}

// Needs no timer: Send never waits, so the stored value is simply compared when a send starts.
common::Error HostUDPConn::SetWriteDeadline(common::Deadline t) {
  if (closed_.load()) return OpErr("set", errUseOfClosedNetworkConn);
  write_deadline_.store(t.time_since_epoch().count());
  return {};
}

common::Result<std::vector<std::shared_ptr<HostUDPConn>>> ListenUDPPerThread(std::string_view network,
                                                                             std::string_view address,
                                                                             UDPOptions options) {
  const size_t n = common::IoThreadCount();
  std::vector<std::shared_ptr<HostUDPConn>> conns;
  conns.reserve(n);
  std::string bound(address);
  if (n > 1) {
    // SO_REUSEPORT would let the group join sockets of another program of
    // this user that hold the port; a socket without it finds them.
    auto parsed = ParseLocal(network, address);
    // A parse error is left for the first Listen in the loop to report. Port 0 needs no probe,
    // since the kernel picks a free port.
    if (parsed && parsed->ep.port() != 0) {
      auto probe = HostUDPConn::Listen(network, address);
      if (!probe) return common::Fail(probe.error());
      (*probe)->Close();
    }
    options.ReusePort = true;
  }
  for (size_t i = 0; i < n; ++i) {
    // Replaces any Context the caller set, tying socket i to io thread i.
    options.Context = &common::IoContext(i);
    auto conn = HostUDPConn::Listen(network, bound, options);
    if (!conn) {
      // The group is returned whole or not at all. A leftover socket would keep holding the port.
      for (auto& c : conns) c->Close();
      return common::Fail(conn.error());
    }
    if (i == 0) {
      // Port 0: the others take the port the first one got.
      auto parts = common::SplitHostPort(address);
      if (parts && common::ParsePort(parts->second) == 0) {
        const auto local = (*conn)->LocalAddr();
        // The split host has no brackets, so they are put back for IPv6: "[::1]:0" becomes
        // "[::1]:40000" if the first socket got port 40000, while ":0" becomes ":40000".
        bound = parts->first.find(':') != std::string_view::npos
                    ? fmt::format("[{}]:{}", parts->first, local.port)
                    : fmt::format("{}:{}", parts->first, local.port);
      }
    }
    conns.push_back(std::move(*conn));
  }
  return conns;
}

}  // namespace net
