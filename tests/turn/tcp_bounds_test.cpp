// The bounds on stream connections, against a server on loopback TCP whose
// clock the tests advance: the first-frame deadline, the idle limit of a connection
// without an allocation, and the cap on open connections across listeners.
#include "turn/server.h"

#include "net/host_tcp.h"
#include "stun/stun.h"
#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "support/host_relay.h"
#include "support/prom_text.h"
#include "turn/proto/attributes.h"
#include "turn/relay_address_generator_static.h"
#include "vnet/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace turn {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingLogger;
using testsupport::Eventually;

class CapturingFactory : public logging::LoggerFactory {
 public:
  std::shared_ptr<logging::LeveledLogger> NewLogger(std::string_view) override { return log; }
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
};

using testsupport::LoopbackGenerator;

// A blocking client socket with bounded waits, from 127.0.0.`host`: each
// host number is a source of its own.
class Client {
 public:
  explicit Client(uint16_t port, uint8_t host = 1) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::span<const uint8_t> b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // One whole STUN message from the stream, or nullopt (closed, timeout).
  std::optional<stun::Message> Read(std::chrono::milliseconds timeout = 5s) {
    std::vector<uint8_t> b(20);
    if (!readExactly(b.data(), 20, timeout)) return std::nullopt;
    b.resize(20 + (size_t{b[2]} << 8 | b[3]));
    if (!readExactly(b.data() + 20, b.size() - 20, timeout)) return std::nullopt;
    stun::Message m;
    if (m.Write(b)) return std::nullopt;
    return m;
  }

  // A Binding request answered on this connection.
  bool Binding() {
    stun::Message req;
    if (req.Build(stun::TransactionID, stun::BindingRequest) || !Send(req.Raw)) return false;
    auto answer = Read();
    return answer && answer->Type == stun::BindingSuccess && answer->TransactionID == req.TransactionID;
  }

  // Whether the server ends the connection within `timeout` (nothing else
  // may arrive meanwhile).
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  bool readExactly(uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(timeout.count())) != 1) return false;
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

class TcpBounds : public ::testing::Test {
 protected:
  // A server on `listeners` fresh loopback listeners with `config`'s bounds,
  // on the fixture's clock.
  void Start(ServerConfig config, int listeners = 1) {
    for (int i = 0; i < listeners; ++i) {
      auto l = net::ListenTCP("tcp4", "127.0.0.1:0");
      ASSERT_TRUE(l.has_value());
      ports.push_back((*l)->LocalAddr().port);
      config.ListenerConfigs.push_back({*l, LoopbackGenerator()});
    }
    config.LoggerFactory = factory;
    config.Clock = clock;
    config.Realm = "realm";
    const auto key = GenerateAuthKey("user", "realm", "pass");
    config.AuthHandler = [key](std::string_view user, std::string_view,
                               const common::Addr&) -> std::optional<std::vector<uint8_t>> {
      if (user != "user") return std::nullopt;
      return key;
    };
    auto s = NewServer(std::move(config));
    ASSERT_TRUE(s.has_value());
    server = *s;
  }
  void TearDown() override {
    if (server) {
      EXPECT_FALSE(server->Close());
    }
  }

  // A request of `method` with `attrs` on `c`, first unsigned for the
  // challenge, then signed with its nonce; the answer to the signed one.
  template <typename... S>
  static std::optional<stun::Message> Signed(Client& c, stun::Method method, const S&... attrs) {
    const auto type = stun::NewType(method, stun::ClassRequest);
    stun::Message req;
    if (req.Build(stun::TransactionID, type, attrs...) || !c.Send(req.Raw)) return std::nullopt;
    auto challenge = c.Read();
    stun::Nonce nonce;
    if (!challenge || nonce.GetFrom(*challenge)) return std::nullopt;
    if (req.Build(stun::TransactionID, type, attrs..., stun::Username("user"), stun::Realm("realm"), nonce,
                  stun::MessageIntegrity(GenerateAuthKey("user", "realm", "pass"))) ||
        !c.Send(req.Raw)) {
      return std::nullopt;
    }
    return c.Read();
  }

  std::shared_ptr<CapturingFactory> factory = std::make_shared<CapturingFactory>();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<Server> server;
  std::vector<uint16_t> ports;
};

// Connections that never complete a frame are cut at the first-frame
// deadline, also one that trickles a partial header; one that delivered a
// frame in time is served on.
TEST_F(TcpBounds, FirstFrameDeadline) {
  Start({.TCPFirstFrameTimeout = 300ms});
  Client silent(ports[0]), partial(ports[0]), prompt(ports[0]);
  ASSERT_TRUE(silent.Connected() && partial.Connected() && prompt.Connected());
  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
  ASSERT_TRUE(partial.Send(std::span(req.Raw).first(10)));
  ASSERT_TRUE(prompt.Binding());
  // Each connection's guard has armed its timer: the deadlines are set.
  ASSERT_TRUE(Eventually([&] { return clock->Pending() == 3; }));

  clock->Advance(300ms - 1ns);
  EXPECT_FALSE(factory->log->Has("no complete frame"));
  clock->Advance(1ns);
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(partial.ClosedByServer());
  EXPECT_TRUE(factory->log->Has("Debug closing TCP connection from 127.0.0.1:"));
  EXPECT_TRUE(factory->log->Has(": no complete frame within 0.3s"));
  EXPECT_TRUE(prompt.Binding()) << "a connection that delivered a frame in time is not cut";
  EXPECT_TRUE(Eventually([&] { return server->TCPConnections() == 1; }));
}

// After its first frame, a connection without an allocation is closed once
// it has been silent for the idle limit; one in use is not, nor is a silent
// one whose allocation lives.
TEST_F(TcpBounds, IdleLimitSparesConnectionsInUseAndWithAnAllocation) {
  Start({.TCPIdleTimeout = 600ms});
  Client quiet(ports[0]), busy(ports[0]), allocated(ports[0]);
  ASSERT_TRUE(quiet.Binding());
  ASSERT_TRUE(allocated.Binding());
  auto allocatedAnswer = Signed(allocated, stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
  ASSERT_TRUE(allocatedAnswer.has_value());
  ASSERT_EQ(allocatedAnswer->Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));

  // Busy sends a request every 200 ms for 2 s, more than three idle limits.
  for (int round = 0; round < 10; ++round) {
    clock->Advance(200ms);
    ASSERT_TRUE(busy.Binding()) << "round " << round;
  }
  EXPECT_TRUE(quiet.ClosedByServer());
  EXPECT_TRUE(factory->log->Has(": silent for 0.6s without an allocation"));
  EXPECT_TRUE(busy.Binding());
  EXPECT_TRUE(allocated.Binding()) << "a connection with an allocation outlives the idle limit";

  // Once the allocation is gone (deleted by a zero-lifetime Refresh), the
  // idle limit applies to it too.
  auto deleted = Signed(allocated, stun::MethodRefresh, proto::Lifetime(0s));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->Type, stun::NewType(stun::MethodRefresh, stun::ClassSuccessResponse));
  auto silenceClosures = [&] {
    const auto lines = factory->log->Lines();
    return std::ranges::count_if(lines, [](const std::string& l) { return l.ends_with("without an allocation"); });
  };
  ASSERT_EQ(silenceClosures(), 1);  // quiet's
  clock->Advance(600ms - 1ns);
  EXPECT_EQ(silenceClosures(), 1) << "the idle limit counts from the last frame";
  clock->Advance(1ns);
  EXPECT_EQ(silenceClosures(), 3) << "allocated's, and busy's, silent as long";
  EXPECT_TRUE(allocated.ClosedByServer());
  EXPECT_TRUE(busy.ClosedByServer());
}

// The cap counts the connections of every listener; one beyond it is
// closed at once with a warning, and room made by a closed connection is
// taken again. (Each client comes from an address of its own, so that no
// source reaches its share, and connects once the one before has sent its
// first frame: the unframed budget of this cap is 1.)
TEST_F(TcpBounds, CapAcrossListeners) {
  Start({.MaxTCPConnections = 2}, 2);
  auto a = std::make_unique<Client>(ports[0], 1);
  ASSERT_TRUE(a->Binding());
  Client b(ports[1], 2);
  ASSERT_TRUE(b.Binding());

  Client refused(ports[0], 3), refusedToo(ports[1], 4);
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_TRUE(refusedToo.ClosedByServer());
  EXPECT_TRUE(factory->log->Has("Warn closing TCP connection from 127.0.0.3:"));
  EXPECT_TRUE(factory->log->Has(" at once: open connections at the limit (2)"));
  EXPECT_EQ(server->TCPConnections(), 2u);
  EXPECT_EQ(server->RefusedTCPConnections(), 2u);

  a.reset();
  ASSERT_TRUE(Eventually([&] { return server->TCPConnections() == 1; }));
  Client c(ports[0], 5);
  EXPECT_TRUE(c.Binding());
  EXPECT_TRUE(b.Binding());
}

// A burst of refused connections makes a few warning lines, not one each.
TEST_F(TcpBounds, RefusalWarningsAreRateLimited) {
  Start({.MaxTCPConnections = 1});
  Client held(ports[0]);
  ASSERT_TRUE(held.Binding());
  for (int i = 0; i < 30; ++i) {
    Client c(ports[0]);
    EXPECT_TRUE(c.ClosedByServer()) << i;
  }
  size_t warnings = 0;
  for (const auto& l : factory->log->Lines()) warnings += l.starts_with("Warn closing TCP connection");
  EXPECT_EQ(warnings, 5u) << "the clock stands still: one window's burst";
}

// The refusals counted so far, by reason ("cap", "per_ip", "unframed"),
// over both transports.
std::map<std::string, double> Refusals(const metrics::Metrics& m) {
  std::string text;
  m.WriteExposition(text);
  const testsupport::PromText p = testsupport::ParsePromText(text);
  std::map<std::string, double> out;
  for (const auto& [series, labels] : p.labels) {
    if (series.starts_with("turn_connections_refused_total{")) out[labels.at("reason")] += p.Value(series);
  }
  return out;
}

// Regression: one address reopening silent connections held every place of
// a test server, and no TURN-over-TCP Allocate from elsewhere succeeded. One
// source holds its share (a tenth of the cap here), the next connection from
// it is closed at once, and a client from another address gets in and
// allocates. Places come back as connections close.
TEST_F(TcpBounds, OneSourceHoldsItsShareAndOthersGetIn) {
  auto counts = std::make_shared<metrics::Metrics>();
  Start({.Metrics = counts, .MaxTCPConnections = 50});
  std::vector<std::unique_ptr<Client>> silent;
  for (size_t i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Client>(ports[0]));
    ASSERT_TRUE(silent.back()->Connected());
    ASSERT_TRUE(Eventually([&] { return server->TCPConnections() == i + 1; }));
  }
  Client refused(ports[0]);
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_TRUE(factory->log->Has(" at once: its source holds its share of connections (5)"));
  EXPECT_EQ(Refusals(*counts), (std::map<std::string, double>{{"cap", 0}, {"per_ip", 1}, {"unframed", 0}}));

  Client other(ports[0], 2);
  ASSERT_TRUE(other.Connected());
  auto answer = Signed(other, stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));
  EXPECT_EQ(server->TCPConnections(), 6u);
  EXPECT_EQ(server->UnframedTCPConnections(), 5u);

  silent.pop_back();
  ASSERT_TRUE(Eventually([&] { return server->TCPConnections() == 5; }));
  Client again(ports[0]);
  EXPECT_TRUE(again.Binding()) << "a closed connection gives its source's place back";
}

// Connections without a whole first frame share half the cap, and one
// source holds at most half of that: once several sources fill it,
// newcomers are closed at once, while connections that delivered a frame
// are served on; a first frame makes room again.
TEST_F(TcpBounds, UnframedBudget) {
  auto counts = std::make_shared<metrics::Metrics>();
  // Budget 4; share 3, of it at most 2 without a frame.
  Start({.Metrics = counts, .MaxTCPConnections = 8, .MaxTCPConnectionsPerIP = 3});
  Client established(ports[0], 4);
  ASSERT_TRUE(established.Binding());
  std::vector<std::unique_ptr<Client>> silent;
  for (uint8_t host : {1, 1, 2, 2}) {
    silent.push_back(std::make_unique<Client>(ports[0], host));
    ASSERT_TRUE(silent.back()->Connected());
    ASSERT_TRUE(Eventually([&] { return server->TCPConnections() == silent.size() + 1; }));
  }
  EXPECT_EQ(server->UnframedTCPConnections(), 4u);

  Client newcomer(ports[0], 3), third(ports[0], 1);
  EXPECT_TRUE(newcomer.ClosedByServer());
  EXPECT_TRUE(third.ClosedByServer()) << "one source holds at most half the budget";
  EXPECT_TRUE(factory->log->Has(" at once: connections without a first frame at the limit (4)"));
  EXPECT_TRUE(factory->log->Has(" at once: its source holds its share of connections (2)"));
  EXPECT_EQ(Refusals(*counts), (std::map<std::string, double>{{"cap", 0}, {"per_ip", 1}, {"unframed", 1}}));
  EXPECT_TRUE(established.Binding());

  ASSERT_TRUE(silent[0]->Binding());
  EXPECT_EQ(server->UnframedTCPConnections(), 3u);
  Client later(ports[0], 3);
  EXPECT_TRUE(later.Binding());
}

}  // namespace
}  // namespace turn
