#include "turn/server.h"

#include "common/packet_conn.h"
#include "common/runtime.h"
#include "common/timer.h"
#include "logging/default_logger.h"
#include "stun/hmac/hmac.h"
#include "turn/allocation/live_relay_ports.h"
#include "turn/allocation/manager.h"
#include "turn/allocation/quota.h"
#include "turn/server/alternates.h"
#include "turn/server/nonce.h"
#include "turn/server/request.h"
#include "turn/stream_admission.h"
#include "turn/stun_conn.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>

namespace turn {

namespace {

// Receive buffer of a datagram socket's read loop: a datagram that does not
// fit is dropped, never handled cut short.
constexpr size_t kPacketBufferSize = 1500;

std::shared_ptr<logging::LeveledLogger> newLogger(const std::shared_ptr<logging::LoggerFactory>& factory) {
  auto f = factory ? factory : logging::NewDefaultLoggerFactory();
  return f->NewLogger("turn");
}

std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d > std::chrono::nanoseconds::zero() ? d : def;
}

// What a read loop reads next: a datagram or a frame with its source, or the
// error that ends the loop (or, with errShortBuffer, drops the datagram).
struct input {
  std::span<const uint8_t> bytes;
  common::Addr addr;
  common::Error err;
};

// A datagram socket, read into the loop's own buffer.
struct packetSource {
  explicit packetSource(std::shared_ptr<common::PacketConn> c) : conn(std::move(c)), buf(kPacketBufferSize) {}

  asio::awaitable<input> next() {
    common::ReadFromResult res = co_await conn->ReadFrom(buf);
    co_return input{std::span<const uint8_t>(buf.data(), res.n), res.addr, res.err};
  }

  std::shared_ptr<common::PacketConn> conn;
  std::vector<uint8_t> buf;
};

// The bounds of one stream connection's life: a whole frame within the
// first-frame timeout of its accept; after that, no silence longer than the
// idle timeout while it has no allocation. (With an allocation, the silence
// is bounded by the allocation's lifetime: only requests on this connection
// can refresh it.) A connection out of bounds is closed, which ends its read
// loop. One timer per connection, re-armed lazily: a frame only records the
// time. Used on the connection's io thread only, where its timer fires too.
class connGuard : public std::enable_shared_from_this<connGuard> {
 public:
  using TimePoint = common::TimeSource::TimePoint;

  connGuard(std::shared_ptr<logging::LeveledLogger> log, std::shared_ptr<common::Conn> conn,
            std::shared_ptr<allocation::Manager> manager, std::chrono::nanoseconds firstFrame,
            std::chrono::nanoseconds idle, std::shared_ptr<common::TimeSource> clock)
      : clock_(std::move(clock)),
        log_(std::move(log)),
        conn_(std::move(conn)),
        manager_(std::move(manager)),
        fiveTuple_{allocation::kProtocolTCP, conn_->RemoteAddr(), conn_->LocalAddr()},
        accepted_(clock_->Now()),
        firstFrame_(firstFrame),
        idle_(idle) {}

  void Start() {
    // The first check comes at the first-frame deadline, or earlier when the
    // idle limit is shorter and a frame may have come by then.
    timer_.emplace(
        std::chrono::duration_cast<common::Timer::Duration>(std::min(firstFrame_, idle_)),
        [weak = weak_from_this()] {
          if (auto g = weak.lock()) g->expired();
        },
        clock_);
  }

  // A whole frame has arrived.
  void Frame() { lastFrame_ = clock_->Now(); }

  // The read loop has ended: no more checks; closes the connection unless
  // the guard already has.
  void Finish() {
    stopped_ = true;
    if (timer_) timer_->Stop();
    closeOnce({});
  }

  const allocation::FiveTuple& FiveTuple() const { return fiveTuple_; }

 private:
  void expired() {
    const auto now = clock_->Now();
    if (!lastFrame_) {
      if (now < accepted_ + firstFrame_) {
        rearm(accepted_ + firstFrame_ - now);
      } else {
        closeOnce(fmt::format("no complete frame within {}", std::chrono::duration<double>(firstFrame_)));
      }
      return;
    }
    const auto quietUntil = *lastFrame_ + idle_;
    if (now < quietUntil) {
      rearm(quietUntil - now);
    } else if (manager_->GetAllocation(fiveTuple_)) {
      rearm(idle_);
    } else {
      closeOnce(fmt::format("silent for {} without an allocation", std::chrono::duration<double>(idle_)));
    }
  }

  void rearm(TimePoint::duration d) {
    if (!stopped_ && timer_) timer_->Reset(d);
  }

  void closeOnce(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    if (!why.empty()) log_->Debugf("closing TCP connection from {}: {}", fiveTuple_.SrcAddr, why);
    if (common::Error err = conn_->Close()) log_->Debugf("failed to close connection: {}", err);
  }

  const std::shared_ptr<common::TimeSource> clock_;
  const std::shared_ptr<logging::LeveledLogger> log_;
  const std::shared_ptr<common::Conn> conn_;
  const std::shared_ptr<allocation::Manager> manager_;
  const allocation::FiveTuple fiveTuple_;
  const TimePoint accepted_;
  const std::chrono::nanoseconds firstFrame_;
  const std::chrono::nanoseconds idle_;
  std::optional<TimePoint> lastFrame_;
  bool closed_ = false;
  std::optional<common::Timer> timer_;
  bool stopped_ = false;
};

// A stream connection's frames, handed out in place from its own buffer:
// the loop needs no buffer of its own, so a quiet connection costs only
// the connection's small one. The first whole frame takes the connection
// out of the unframed budget.
struct streamSource {
  asio::awaitable<input> next() {
    STUNConn::Frame f = co_await conn->ReadFrame();
    if (!f.err) {
      guard->Frame();
      ticket->Framed();
    }
    co_return input{f.bytes, remote, f.err};
  }

  std::shared_ptr<STUNConn> conn;
  common::Addr remote;
  connGuard* guard;
  StreamAdmission::Ticket* ticket;
};

}  // namespace

struct Server::tasks {
  static metrics::Transport clientTransport(metrics::Stream stream) {
    return stream == metrics::Stream::kTLS ? metrics::Transport::kTLS : metrics::Transport::kTCP;
  }

  // The manager of the calling io thread for the allocations whose relay
  // sockets `gen` opens.
  static std::shared_ptr<allocation::Manager> managerHere(const Server& s,
                                                         const std::shared_ptr<RelayAddressGenerator>& gen) {
    const int thread = common::CurrentIoThread();
    assert(thread >= 0 && "the server's tasks run on the io threads");
    const size_t perThread = s.generators.size();
    const size_t g = static_cast<size_t>(std::find(s.generators.begin(), s.generators.end(), gen) - s.generators.begin());
    return s.managers[static_cast<size_t>(thread) * perThread + g];
  }

  // The Request a read loop hands every datagram or frame in, answering
  // through `conn`.
  static server::Request newRequest(const Server& s, std::shared_ptr<common::PacketConn> conn,
                                    metrics::Transport transport, std::shared_ptr<allocation::Manager> manager,
                                    server::Scratch& scratch) {
    common::Addr local = conn->LocalAddr();
    const allocation::RelayFamilies families = manager->Families();
    return server::Request{
        .Conn = std::move(conn),
        .SrcAddr = {},
        .LocalAddr = std::move(local),
        .ClientTransport = transport,
        .Buff = {},
        .AllocationManager = std::move(manager),
        .Nonces = s.nonces.get(),
        .AuthHandler = &s.authHandler,
        .AuthKeysHandler = &s.authKeysHandler,
        .Log = s.log,
        .Realm = s.realm,
        .ChannelBindTimeout = s.channelBindTimeout,
        .MaxAllocationLifetime = s.maxAllocationLifetime,
        .Buffers = scratch,
        .Metrics = s.metrics.get(),
        .FailureLog = &s.datagramErrors,
        .AlternateServers = transport == metrics::Transport::kTLS ? s.tlsAlternates.get() : s.alternates.get(),
        .Families = families,
    };
  }

  static void handle(Server& s, server::Request& r, const common::Addr& from, std::span<const uint8_t> bytes) {
    r.SrcAddr = from;
    r.Buff = bytes;
    if (common::Error err = server::HandleRequest(r)) {
      s.datagramErrors.Errorf(*s.log, "error when handling datagram: {}", err);
    }
  }

  // The socket cut the datagram to the buffer: what remains is not the
  // client's message, so it is not handled at all.
  static void dropOversized(const Server& s, const server::Request& r, const common::Addr& from, size_t bufferSize) {
    s.log->Debugf("dropping datagram from {} larger than {} bytes", from, bufferSize);
    if (r.Metrics) r.Metrics->Dropped(metrics::Drop::kOversized);
  }

  // Reads from `src` and hands each datagram or frame to HandleRequest,
  // answering through `conn`, until a read fails.
  template <typename Source>
  static asio::awaitable<void> readLoop(std::shared_ptr<Server> s, std::shared_ptr<common::PacketConn> conn,
                                        metrics::Transport transport, std::shared_ptr<allocation::Manager> manager,
                                        Source& src) {
    server::Scratch scratch;
    server::Request r = newRequest(*s, std::move(conn), transport, std::move(manager), scratch);
    for (;;) {
      input in = co_await src.next();
      if (in.err.Is(common::errShortBuffer)) {
        dropOversized(*s, r, in.addr, in.bytes.size());
        continue;
      }
      if (in.err) {
        s->log->Debugf("exit read loop on error: {}", in.err);
        co_return;
      }
      handle(*s, r, in.addr, in.bytes);
    }
  }

  // The read loop over a socket with a batch path (a host socket, or the
  // program's tracing wrapper over one): every datagram queued comes with
  // one system call, and each is handled before the next, in arrival order,
  // as in readLoop.
  static asio::awaitable<void> batchReadLoop(std::shared_ptr<Server> s, std::shared_ptr<common::PacketConn> conn,
                                             std::shared_ptr<allocation::Manager> manager, common::BatchReader& batch) {
    server::Scratch scratch;
    server::Request r = newRequest(*s, std::move(conn), metrics::Transport::kUDP, std::move(manager), scratch);
    common::Error err = co_await batch.ReadEach(kPacketBufferSize, [&](const common::Datagram& d) {
      if (d.truncated) {
        dropOversized(*s, r, d.addr, kPacketBufferSize);
        return;
      }
      handle(*s, r, d.addr, d.data);
    });
    s->log->Debugf("exit read loop on error: {}", err);
  }

  // Once the socket has failed, nothing reaches its allocations any more.
  static asio::awaitable<void> packetConnTask(std::shared_ptr<Server> s, PacketConnConfig c) {
    auto m = managerHere(*s, c.RelayAddressGenerator);
    if (common::BatchReader* batch = c.PacketConn->Batch()) {
      co_await batchReadLoop(s, c.PacketConn, m, *batch);
    } else {
      packetSource src(c.PacketConn);
      co_await readLoop(s, c.PacketConn, metrics::Transport::kUDP, m, src);
    }
    m->DeleteAllocationsOn(*c.PacketConn);
  }

  // One accepted connection, on the io thread of its socket: its read loop
  // under its guard, then its release. The five-tuple of an allocation made over a stream is that
  // connection's (RFC 5766 section 2.2); once the connection has failed
  // nothing can reach, refresh or delete the allocation any more. So the
  // allocation is deleted (its relay loop, the only other writer, ends with
  // it) and the connection is closed, instead of both lingering until the
  // lifetime runs out.
  static asio::awaitable<void> connTask(std::shared_ptr<Server> s, std::shared_ptr<common::Conn> conn,
                                        std::shared_ptr<RelayAddressGenerator> gen, metrics::Stream transport,
                                        StreamAdmission::Ticket ticket) {
    auto manager = managerHere(*s, gen);
    if (s->metrics) s->metrics->ConnectionOpened(transport);
    auto guard = std::make_shared<connGuard>(s->log, conn, manager, s->tcpFirstFrameTimeout, s->tcpIdleTimeout,
                                              s->clock);
    guard->Start();
    streamSource src{std::make_shared<STUNConn>(conn), conn->RemoteAddr(), guard.get(), &ticket};
    co_await readLoop(s, src.conn, clientTransport(transport), manager, src);
    manager->DeleteAllocation(guard->FiveTuple(), allocation::EndReason::kConnectionClosed);
    guard->Finish();
    ticket.Release();
    if (s->metrics) s->metrics->ConnectionClosed(transport);
  }

  // Closes a connection the admission refused, counted and logged (through
  // the rate limiter: a source can open connections at will).
  static void refuse(Server& s, common::Conn& conn, metrics::Stream transport, StreamAdmission::Refused why) {
    s.refusedTCP.fetch_add(1, std::memory_order_relaxed);
    if (s.metrics) s.metrics->ConnectionRefused(transport, why.reason);
    switch (why.reason) {
      case metrics::Refusal::kCap:
        s.refusedTCPConnections.Warnf(*s.log, "closing TCP connection from {} at once: open connections at the limit ({})",
                                      conn.RemoteAddr(), why.limit);
        break;
      case metrics::Refusal::kPerIP:
        s.refusedTCPConnections.Warnf(*s.log, "closing TCP connection from {} at once: its source holds its share of connections ({})",
                                      conn.RemoteAddr(), why.limit);
        break;
      case metrics::Refusal::kUnframed:
        s.refusedTCPConnections.Warnf(
            *s.log, "closing TCP connection from {} at once: connections without a first frame at the limit ({})",
            conn.RemoteAddr(), why.limit);
        break;
    }
    (void)conn.Close();
  }

  // Hands each accepted connection to the io thread that the listener
  // chose for its socket.
  static asio::awaitable<void> listenerTask(std::shared_ptr<Server> s, ListenerConfig c) {
    for (;;) {
      common::AcceptResult res = co_await c.Listener->Accept();
      if (res.err) {
        s->log->Debugf("exit accept loop on error: {}", res.err);
        break;
      }
      auto ticket = s->admission->Admit(res.conn->RemoteAddr().ip);
      if (!ticket) {
        refuse(*s, *res.conn, c.Transport, ticket.error());
        continue;
      }
      const asio::any_io_executor ex = res.conn->GetExecutor();
      common::Spawn(ex, connTask(s, std::move(res.conn), c.RelayAddressGenerator, c.Transport, std::move(*ticket)));
    }
  }
};

Server::Server(ServerConfig config, std::unique_ptr<server::NonceIssuer> nonceIssuer)
    : log(newLogger(config.LoggerFactory)),
      authHandler(std::move(config.AuthHandler)),
      authKeysHandler(std::move(config.AuthKeysHandler)),
      realm(std::move(config.Realm)),
      channelBindTimeout(config.ChannelBindTimeout == std::chrono::nanoseconds::zero() ? kDefaultChannelBindTimeout
                                                                                        : config.ChannelBindTimeout),
      maxAllocationLifetime(config.MaxAllocationLifetime == std::chrono::nanoseconds::zero()
                                ? std::chrono::nanoseconds(server::kMaxAllocationLifetime)
                                : config.MaxAllocationLifetime),
      nonces(std::move(nonceIssuer)),
      peerPolicy(std::move(config.PeerPolicy)),
      liveRelayPorts(std::make_shared<allocation::LiveRelayPorts>()),
      quota(std::make_shared<allocation::AllocationQuota>(config.UserQuota, config.TotalQuota)),
      maxBytesPerSecond(config.MaxBytesPerSecond),
      channelOffload(std::move(config.ChannelOffload)),
      alternates(std::make_unique<const server::Alternates>(config.AlternateServers)),
      tlsAlternates(std::make_unique<const server::Alternates>(config.TLSAlternateServers)),
      packetConnConfigs(std::move(config.PacketConnConfigs)),
      listenerConfigs(std::move(config.ListenerConfigs)),
      admission(std::make_unique<StreamAdmission>(
          StreamLimits::Of(config.MaxTCPConnections, config.MaxTCPConnectionsPerIP))),
      tcpFirstFrameTimeout(orDefault(config.TCPFirstFrameTimeout, kDefaultTCPFirstFrameTimeout)),
      tcpIdleTimeout(orDefault(config.TCPIdleTimeout, kDefaultTCPIdleTimeout)),
      refusedTCPConnections("TCP connection limit", logging::RateLimiter::kDefaultBurst,
                            logging::RateLimiter::kDefaultWindow, config.Clock),
      datagramErrors("error when handling datagram", logging::RateLimiter::kDefaultBurst,
                     logging::RateLimiter::kDefaultWindow, config.Clock),
      metrics(std::move(config.Metrics)),
      clock(common::OrRealClock(config.Clock)) {}

Server::~Server() = default;

uint64_t Server::AllocationCount() const { return quota->Total(); }

void Server::Drain() {
  quota->Drain();
  if (metrics) metrics->SetDraining(true);
}

bool Server::Draining() const { return quota->Draining(); }

bool Server::TotalQuotaReached() const { return quota->TotalReached(); }

size_t Server::TCPConnections() const { return admission->Open(); }
size_t Server::UnframedTCPConnections() const { return admission->Unframed(); }

common::Result<std::shared_ptr<Server>> NewServer(ServerConfig config) {
  if (common::Error err = config.validate()) return common::Fail(err);
  // Without a key nobody could authenticate: refuse to start instead.
  auto nonces = server::NonceIssuer::New(config.Clock);
  if (!nonces) return common::Fail(common::Error::Wrapf(nonces.error(), "turn: {}", nonces.error()));
  auto s = std::make_shared<Server>(std::move(config), std::move(*nonces));
  if (common::Error err = s->makeManagers()) return common::Fail(err);
  // A host socket's task runs on the io thread that reads the socket, so
  // that its requests, the allocations they make and those allocations'
  // relay sockets and timers all belong to that one thread.
  for (const auto& c : s->packetConnConfigs) {
    common::BatchReader* batch = c.PacketConn->Batch();
    common::Spawn(batch ? batch->GetExecutor() : common::Executor(), Server::tasks::packetConnTask(s, c));
  }
  for (const auto& c : s->listenerConfigs) common::Spawn(Server::tasks::listenerTask(s, c));
  return s;
}

common::Error Server::makeManagers() {
  auto add = [this](const std::shared_ptr<RelayAddressGenerator>& gen) {
    if (std::find(generators.begin(), generators.end(), gen) == generators.end()) generators.push_back(gen);
  };
  for (const auto& c : packetConnConfigs) add(c.RelayAddressGenerator);
  for (const auto& c : listenerConfigs) add(c.RelayAddressGenerator);
  for (size_t thread = 0; thread < common::IoThreadCount(); ++thread) {
    for (const auto& gen : generators) {
      auto m = allocation::NewManager(allocation::ManagerConfig{
          .LeveledLogger = log,
          .RelayAddressGenerator = gen,
          .PeerPolicy = peerPolicy,
          .LiveRelayPorts = liveRelayPorts,
          .Quota = quota,
          .Metrics = metrics,
          .MaxBytesPerSecond = maxBytesPerSecond,
          .ChannelOffload = channelOffload,
          .Owner = common::OwnerThread(thread),
          .Clock = clock,
      });
      if (!m) return m.error();
      managers.push_back(std::move(*m));
    }
  }
  return {};
}

common::Error Server::Close() {
  std::vector<common::Error> errors;
  // Closing the sockets ends allocations before the managers' Close runs;
  // they all end for the server's stop.
  for (const auto& m : managers) m->MarkStopping();
  for (const auto& c : packetConnConfigs) {
    if (common::Error err = c.PacketConn->Close()) errors.push_back(err);
  }
  for (const auto& c : listenerConfigs) {
    if (common::Error err = c.Listener->Close()) errors.push_back(err);
  }
  // Each manager closes its allocations on its own thread.
  for (const auto& m : managers) {
    asio::post(m->Executor(), [m, log = log] {
      if (common::Error err = m->Close()) log->Errorf("Failed to close AllocationManager: {}", err);
    });
  }
  if (errors.empty()) return {};
  std::string text = "Server failed to close";
  for (const auto& err : errors) text = fmt::format("{}; Close error ({}) ", text, err);
  return common::Error::New(std::move(text));
}

std::vector<uint8_t> GenerateAuthKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string text = fmt::format("{}:{}:{}", username, realm, password);
  const auto digest = stun::hmac::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Leave no copy of the password behind in freed memory.
  OPENSSL_cleanse(text.data(), text.size());
  return {digest.begin(), digest.end()};
}

}  // namespace turn
