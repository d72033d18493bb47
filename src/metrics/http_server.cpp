#include "metrics/http_server.h"

#include "common/accept_backoff.h"
#include "common/endpoint.h"
#include "common/runtime.h"
#include "metrics/http_request.h"
#include "metrics/io_thread_watch.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes read and thrown away while closing; see Serve.
constexpr size_t kMaxLingerBytes = 64 * 1024;

std::string Answer(std::string_view status, std::string_view contentType, std::string_view body, bool withBody,
                   std::string_view extraHeaders = {}) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status, contentType,
      body.size(), extraHeaders);
  if (withBody) out += body;
  return out;
}

std::string ErrorAnswer(std::string_view status, std::string_view extraHeaders = {}) {
  return Answer(status, "text/plain; charset=utf-8", fmt::format("{}\n", status), true, extraHeaders);
}

// One accepted connection, served on the responder's thread.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

// The paths served, in the order of Path.
enum class Path : size_t { kMetrics, kHealth, kReady };
constexpr std::string_view kPaths[] = {"/metrics", "/healthz", "/readyz"};

std::string TextAnswer(bool ok, std::string_view body, bool withBody) {
  return Answer(ok ? "200 OK" : "503 Service Unavailable", "text/plain; charset=utf-8", body, withBody);
}

}  // namespace

struct HTTPServer::State : std::enable_shared_from_this<HTTPServer::State> {
  State(std::shared_ptr<const Metrics> src, HTTPOptions opts)
      : options(std::move(opts)),
        source(std::move(src)),
        acceptor(io),
        backoff(io),
        probeTimer(io),
        watch(common::IoThreadCount()) {}

  void Open(const tcp::endpoint& ep, std::error_code& ec, std::string& step);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ProbeLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Connection> c);
  std::string AnswerFor(Routed routed) const;
  void Refuse(tcp::socket& socket);
  void Finish(const std::shared_ptr<Connection>& c);
  void Close();

  // First, so that it outlives everything bound to it. Run by the
  // HTTPServer's thread alone: no strands are needed.
  asio::io_context io{1};
  const HTTPOptions options;
  const std::shared_ptr<const Metrics> source;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer probeTimer;
  IoThreadWatch watch;
  common::Addr local;

  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<Connection>> open;  // at most options.maxConnections
};

std::string HTTPServer::State::AnswerFor(Routed routed) const {
  const bool withBody = routed.route == Route::kGet;
  switch (routed.route) {
    case Route::kGet:
    case Route::kHead:
      switch (static_cast<Path>(routed.path)) {
        case Path::kMetrics: {
          std::string body;
          source->WriteExposition(body);
          return Answer("200 OK", Metrics::kContentType, body, withBody);
        }
        case Path::kHealth: {
          std::string stuck = watch.Stuck(options.stuckAfter);
          return stuck.empty() ? TextAnswer(true, "ok\n", withBody) : TextAnswer(false, stuck, withBody);
        }
        case Path::kReady: {
          if (!options.readiness) return ErrorAnswer("404 Not Found");
          const Readiness r = options.readiness();
          const std::string_view why = r.ready ? "ready" : r.reason.empty() ? "not ready" : r.reason;
          return TextAnswer(r.ready, fmt::format("{}\n", why), withBody);
        }
      }
      break;
    case Route::kNotFound:
      return ErrorAnswer("404 Not Found");
    case Route::kMethodNotAllowed:
      return ErrorAnswer("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    case Route::kBadVersion:
      return ErrorAnswer("505 HTTP Version Not Supported");
    case Route::kBadRequest:
      break;
  }
  return ErrorAnswer("400 Bad Request");
}

asio::awaitable<void> HTTPServer::State::AcceptLoop() {
  auto self = shared_from_this();
  common::AcceptBackoff pacing;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
      }
      // Metrics must not stop being served for good: even a failure the
      // listeners give up on is waited out with the growing pause.
      if (common::AcceptBackoff::Classify(ec) != common::AcceptBackoff::Retry::kNow) {
        backoff.expires_after(pacing.NextPause());
        co_await backoff.async_wait(kUseTuple);
      }
      continue;
    }
    pacing.Reset();

    auto c = std::make_shared<Connection>(std::move(socket));
    bool admitted = false;
    {
      // Admitted under the same lock as Close's look at the open
      // connections, so Close ends every connection that gets served.
      std::lock_guard lock(mu);
      if (closed) co_return;  // the socket closes with c
      if (open.size() < options.maxConnections) {
        open.push_back(c);
        admitted = true;
      }
    }
    if (!admitted) {
      Refuse(c->socket);
      continue;
    }
    common::Spawn(c->socket.get_executor(), self->Serve(c));
  }
}

void HTTPServer::State::Refuse(tcp::socket& socket) {
  // One try, without waiting: the answer is small enough for any send
  // buffer, and a client that cannot take it loses only the explanation.
  static const std::string* busy = new std::string(ErrorAnswer("503 Service Unavailable"));
  (void)::send(socket.native_handle(), busy->data(), busy->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::error_code ec;
  socket.close(ec);
}

asio::awaitable<void> HTTPServer::State::ProbeLoop() {
  auto self = shared_from_this();
  for (;;) {
    watch.Probe();
    probeTimer.expires_after(options.probeInterval);
    (void)co_await probeTimer.async_wait(kUseTuple);  // cancelled by Close
    std::lock_guard lock(mu);
    if (closed) co_return;
  }
}

asio::awaitable<void> HTTPServer::State::Serve(std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.deadline);

  std::string buf(options.maxHeadBytes, '\0');
  size_t have = 0;
  size_t headEnd = 0;
  for (;;) {
    headEnd = FindHeadEnd(std::string_view(buf.data(), have));
    if (headEnd != 0 || have == buf.size()) break;
    auto r = co_await (c->socket.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kUseTuple) ||
                       deadline.async_wait(kUseTuple));
    if (r.index() == 1) break;  // deadline passed
    auto [ec, n] = std::get<0>(r);
    if (ec) break;  // the client went away (or Close closed the socket)
    have += n;
  }

  if (headEnd != 0 || have == buf.size()) {
    std::string answer = headEnd != 0 ? AnswerFor(RouteRequest(std::string_view(buf.data(), headEnd), kPaths))
                                      : ErrorAnswer("431 Request Header Fields Too Large");
    auto w = co_await (asio::async_write(c->socket, asio::buffer(answer), kUseTuple) || deadline.async_wait(kUseTuple));
    if (w.index() == 0 && !std::get<0>(std::get<0>(w))) {
      // End our side, then read what the client may still send until it
      // closes too: closing a socket with unread bytes makes the kernel reset
      // the connection, and a reset can make the client lose the answer.
      std::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      size_t drained = 0;
      while (drained < kMaxLingerBytes) {
        auto r = co_await (c->socket.async_read_some(asio::buffer(buf), kUseTuple) || deadline.async_wait(kUseTuple));
        if (r.index() == 1) break;
        auto [ec, n] = std::get<0>(r);
        if (ec) break;
        drained += n;
      }
    }
  }
  Finish(c);
}

void HTTPServer::State::Finish(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mu);
    std::erase(open, c);
  }
  std::error_code ignored;
  c->socket.close(ignored);
}

void HTTPServer::State::Close() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    conns = open;
  }
  asio::post(io, [self = shared_from_this(), conns = std::move(conns)] {
    std::error_code ignored;
    self->acceptor.close(ignored);  // a pending accept completes with operation_aborted
    self->backoff.cancel();
    self->probeTimer.cancel();
    // A pending read or write of Serve completes with an error; Serve then
    // finishes the connection.
    for (auto& c : conns) c->socket.close(ignored);
  });
}

void HTTPServer::State::Open(const tcp::endpoint& ep, std::error_code& ec, std::string& step) {
  step = "socket";
  acceptor.open(ep.protocol(), ec);
  if (ec) return;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  step = "bind";
  acceptor.bind(ep, ec);
  if (ec) return;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  local = common::FromTcpEndpoint(acceptor.local_endpoint());
}

common::Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(std::string_view address,
                                                               std::shared_ptr<const Metrics> source,
                                                               HTTPOptions options) {
  auto fail = [&](std::string_view why) {
    return common::Fail(common::Error::Newf("listen tcp {}: {}", address, why));
  };
  auto parsed = common::Addr::Parse(common::Network::kTCP, address);
  if (!parsed) return fail(parsed.error().Text());
  if (!source) return fail("no metrics to serve");
  if (options.maxConnections == 0 || options.maxHeadBytes == 0) return fail("no connections or no head bytes allowed");
  if (options.probeInterval.count() <= 0 || options.stuckAfter.count() <= 0) return fail("no probe interval or limit");

  auto state = std::make_shared<State>(std::move(source), std::move(options));
  std::error_code ec;
  std::string step;
  state->Open(common::ToTcpEndpoint(*parsed), ec, step);
  if (ec) return fail(fmt::format("{}: {}", step, ec.message()));
  common::Spawn(state->io.get_executor(), state->AcceptLoop());
  common::Spawn(state->io.get_executor(), state->ProbeLoop());
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(state)));
}

HTTPServer::HTTPServer(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_([io = &state_->io] {
        // Its tasks end only after Close; run returns once they have.
        io->run();
      }) {}

HTTPServer::~HTTPServer() { Close(); }

common::Addr HTTPServer::LocalAddr() const { return state_->local; }

void HTTPServer::Close() {
  state_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace metrics
