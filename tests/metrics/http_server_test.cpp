#include "metrics/http_server.h"

#include "common/endpoint.h"
#include "common/runtime.h"
#include "support/eventually.h"
#include "support/prom_text.h"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <future>
#include <string>
#include <vector>

namespace metrics {
namespace {

using namespace std::chrono_literals;

// A blocking loopback TCP client whose reads give up after 5 s.
class Client {
 public:
  explicit Client(const common::Addr& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Received {
    std::string data;
    bool closed = false;  // the server ended the connection (else the read timed out)
  };
  Received ReadToEnd() {
    Received r;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        r.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      r.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return r;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

Response ParseResponse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void Start(HTTPOptions options = {}) {
    auto s = HTTPServer::Listen("127.0.0.1:0", metrics_, options);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }

  // One request on a new connection; the whole answer, once the server closes.
  Client::Received Exchange(std::string_view request) {
    Client c(server_->LocalAddr());
    EXPECT_TRUE(c.connected());
    c.Send(request);
    return c.ReadToEnd();
  }

  std::shared_ptr<Metrics> metrics_ = std::make_shared<Metrics>();
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(HTTPServerTest, ServesTheExposition) {
  Start();
  metrics_->AllocationOpened(Transport::kUDP, Family::kIPv4);

  auto got = Exchange("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(got.closed);
  Response r = ParseResponse(got.data);
  ASSERT_EQ(r.status, 200) << got.data;
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  auto parsed = testsupport::ParsePromText(r.body);
  EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
  EXPECT_EQ(parsed.Value(R"(turn_allocations{family="ipv4",transport="udp"})"), 1);

  // HEAD: the same head, no body.
  auto head = Exchange("HEAD /metrics HTTP/1.1\r\n\r\n");
  Response h = ParseResponse(head.data);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(h.body, "");
}

TEST_F(HTTPServerTest, AnswersOtherRequestsWithErrors) {
  using namespace std::string_literals;
  Start();
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /other HTTP/1.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, 400},  // a TLS client hello, roughly
      {"GET /metrics HTTP/3.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    auto got = Exchange(c.request);
    EXPECT_TRUE(got.closed) << c.request;
    Response r = ParseResponse(got.data);
    EXPECT_EQ(r.status, c.status) << got.data;
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD");
    }
  }
}

TEST_F(HTTPServerTest, RequestHeadSizeIsBounded) {
  Start({.deadline = 5000ms, .maxHeadBytes = 1024, .maxConnections = 8});
  // The bound holds before the path is looked at: the probes' too.
  for (std::string path : {"/metrics", "/healthz"}) {
    // A head of exactly the limit is served.
    std::string request = "GET " + path + " HTTP/1.1\r\nX-Pad: ";
    request += std::string(1024 - request.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(request.size(), 1024u);
    EXPECT_EQ(ParseResponse(Exchange(request).data).status, 200) << path;

    // One byte more is refused with 431; so is a far longer head, of which
    // the server reads no more than the limit.
    for (size_t extra : {size_t{1}, size_t{64 * 1024}}) {
      std::string longer = request;
      longer.insert(30, std::string(extra, 'b'));
      auto got = Exchange(longer);
      EXPECT_TRUE(got.closed);
      EXPECT_EQ(ParseResponse(got.data).status, 431) << got.data;
    }
  }
}

TEST_F(HTTPServerTest, SlowClientsAreCutOffWithoutBlockingOthers) {
  Start({.deadline = 300ms, .maxHeadBytes = 8192, .maxConnections = 8});
  Client silent(server_->LocalAddr());
  Client slow(server_->LocalAddr());
  slow.Send("GET /metr");

  // Meanwhile another client is served at once.
  EXPECT_EQ(ParseResponse(Exchange("GET /metrics HTTP/1.1\r\n\r\n").data).status, 200);

  // Both are closed at the deadline, with nothing said (the read timeout of
  // 5 s would report closed = false).
  for (Client* c : {&silent, &slow}) {
    auto got = c->ReadToEnd();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, "");
  }
}

TEST_F(HTTPServerTest, ConnectionsBeyondTheCapAreRefused) {
  Start({.deadline = 10000ms, .maxHeadBytes = 8192, .maxConnections = 2});
  auto idle1 = std::make_unique<Client>(server_->LocalAddr());
  auto idle2 = std::make_unique<Client>(server_->LocalAddr());

  // Whatever the path: the cap is met before the request is read.
  auto got = Exchange("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(ParseResponse(got.data).body, "503 Service Unavailable\n") << got.data;

  // Once the idle clients leave, their places are free again.
  idle1.reset();
  idle2.reset();
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return ParseResponse(Exchange("GET /metrics HTTP/1.1\r\n\r\n").data).status == 200; }));
}

TEST_F(HTTPServerTest, CloseEndsConnectionsAndListening) {
  Start({.deadline = 10000ms, .maxHeadBytes = 8192, .maxConnections = 8});
  Client idle(server_->LocalAddr());
  // Served once, so the idle connection before it has been accepted too.
  ASSERT_EQ(ParseResponse(Exchange("GET /metrics HTTP/1.1\r\n\r\n").data).status, 200);
  const common::Addr addr = server_->LocalAddr();

  server_->Close();
  auto got = idle.ReadToEnd();
  EXPECT_TRUE(got.closed);  // long before the 10 s deadline
  EXPECT_TRUE(testsupport::Eventually([&] { return !Client(addr).connected(); }));
  server_->Close();  // again: nothing happens
}

// /readyz says what the readiness callback says, asked at each request;
// /healthz is 200 while the io threads run their probes. HEAD gives the same
// status and length without the body.
TEST_F(HTTPServerTest, ProbesAnswerReadinessAndHealth) {
  std::atomic<int> state{0};
  Start({.readiness = [&state] {
    switch (state.load()) {
      case 0:
        return Readiness{};
      case 1:
        return Readiness{.ready = false, .reason = "draining"};
      default:
        return Readiness{.ready = false};
    }
  }});
  struct Case {
    int state;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {0, "/readyz", 200, "ready\n"},
      {1, "/readyz", 503, "draining\n"},
      {2, "/readyz", 503, "not ready\n"},
      {1, "/healthz", 200, "ok\n"},
  };
  for (const auto& c : cases) {
    state = c.state;
    Response get = ParseResponse(Exchange("GET " + c.path + " HTTP/1.1\r\n\r\n").data);
    EXPECT_EQ(get.status, c.status) << c.path << " " << c.state;
    EXPECT_EQ(get.body, c.body);
    EXPECT_EQ(get.headers["content-type"], "text/plain; charset=utf-8");
    Response head = ParseResponse(Exchange("HEAD " + c.path + " HTTP/1.1\r\n\r\n").data);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.headers["content-length"], std::to_string(c.body.size()));
    EXPECT_EQ(head.body, "");
  }
  EXPECT_EQ(ParseResponse(Exchange("POST /readyz HTTP/1.1\r\n\r\n").data).status, 405);

  // Without a readiness callback there is no /readyz.
  server_.reset();
  Start();
  EXPECT_EQ(ParseResponse(Exchange("GET /readyz HTTP/1.1\r\n\r\n").data).status, 404);
}

// An io thread that stops running its work turns /healthz to 503 naming it,
// while the responder, on its own thread, goes on answering; once the thread
// runs again, /healthz is back to 200.
TEST_F(HTTPServerTest, HealthReportsAStuckIoThread) {
  Start({.probeInterval = 20ms, .stuckAfter = 200ms});
  const size_t last = common::IoThreadCount() - 1;
  auto health = [&] { return ParseResponse(Exchange("GET /healthz HTTP/1.1\r\n\r\n").data); };
  ASSERT_TRUE(testsupport::Eventually([&] { return health().status == 200; }));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  asio::post(common::IoContext(last), [released, &blocking] {
    blocking = true;
    (void)released.wait_for(30s);  // bounded, should the test fail before releasing it
  });
  Response stuck;
  EXPECT_TRUE(testsupport::Eventually([&] {
    stuck = health();
    return stuck.status == 503;
  }));
  const std::string named = fmt::format("io thread {}: no probe run for ", last);
  EXPECT_TRUE(stuck.body.starts_with(named)) << stuck.body;
  EXPECT_EQ(stuck.body.find('\n'), stuck.body.size() - 1) << "only the stuck thread: " << stuck.body;
  EXPECT_EQ(ParseResponse(Exchange("GET /metrics HTTP/1.1\r\n\r\n").data).status, 200);

  release.set_value();
  EXPECT_TRUE(testsupport::Eventually([&] { return health().status == 200; }));
  EXPECT_TRUE(blocking);
}

TEST_F(HTTPServerTest, ListenFailures) {
  auto bad = HTTPServer::Listen("127.0.0.1:99999", metrics_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("listen tcp 127.0.0.1:99999: ")) << bad.error().Text();

  Start();
  std::string taken = server_->LocalAddr().String();
  auto busy = HTTPServer::Listen(taken, metrics_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Text().starts_with("listen tcp " + taken + ": bind: ")) << busy.error().Text();
}

}  // namespace
}  // namespace metrics
