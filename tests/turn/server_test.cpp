#include "turn/server.h"

#include "net/host_tcp.h"
#include "stun/stun.h"
#include "support/metrics_scrape.h"
#include "turn/errors.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server/fixture.h"
#include "vnet/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace turn {
namespace {

using namespace std::chrono_literals;
using server::testing::CapturingLogger;
using server::testing::Eventually;
using server::testing::FakePacketConn;
using ::testing::HasSubstr;

// A blocking TCP connection to 127.0.0.1:`port` whose reads give up after
// 5 s; -1 when it cannot connect.
int ConnectLoopbackTCP(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class CapturingFactory : public logging::LoggerFactory {
 public:
  std::shared_ptr<logging::LeveledLogger> NewLogger(std::string_view scope) override {
    scopes.emplace_back(scope);
    return log;
  }
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::vector<std::string> scopes;
};

std::shared_ptr<RelayAddressGeneratorStatic> LoopbackGenerator() {
  auto g = std::make_shared<RelayAddressGeneratorStatic>();
  g->RelayAddress = common::IP::V4(127, 0, 0, 1);
  g->Address = "127.0.0.1";
  g->Net = vnet::NewNet();
  return g;
}

std::shared_ptr<FakePacketConn> NewFakeConn() {
  return std::make_shared<FakePacketConn>(common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 3478));
}

// A listener that hands out nothing and whose Close only reports.
class IdleListener : public common::Listener {
 public:
  asio::awaitable<common::AcceptResult> Accept() override { co_return common::AcceptResult{nullptr, errClosed}; }
  common::Error Close() override { return closeError; }
  common::Addr LocalAddr() const override { return common::Addr::TCP(common::IP::V4(127, 0, 0, 1), 3478); }
  common::Error closeError;
  inline static const common::Error errClosed = common::Error::New("listener closed");
};

TEST(ServerConfigTest, ValidationFailures) {
  auto conn = NewFakeConn();
  auto noRelayAddress = std::make_shared<RelayAddressGeneratorStatic>();
  noRelayAddress->Address = "0.0.0.0";
  struct Case {
    std::string name;
    ServerConfig config;
    common::Error want;
  } cases[] = {
      {"nothing to serve", {}, errNoSockets},
      {"socket missing, generator too", {.PacketConnConfigs = {{nullptr, nullptr}}}, errPacketConnMissing},
      {"generator missing", {.PacketConnConfigs = {{conn, nullptr}}}, errRelayGeneratorMissing},
      {"generator invalid", {.PacketConnConfigs = {{conn, noRelayAddress}}}, errRelayAddressMissing},
      {"listener missing", {.ListenerConfigs = {{nullptr, LoopbackGenerator()}}}, errListenerMissing},
      {"listener generator missing",
       {.ListenerConfigs = {{std::make_shared<IdleListener>(), nullptr}}},
       errRelayGeneratorMissing},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer(c.config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.want);
  }
  EXPECT_EQ(conn->closes, 0);
}

TEST(ServerConfigTest, FailedCheckStartsNoTask) {
  auto first = NewFakeConn();
  auto second = NewFakeConn();
  auto s = NewServer({.PacketConnConfigs = {{first, LoopbackGenerator()}, {second, nullptr}}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), errRelayGeneratorMissing);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first->reads, 0) << "no read loop may run for the first socket";
}

TEST(ServerTest, ChannelBindTimeoutDefaultsToTenMinutes) {
  auto factory = std::make_shared<CapturingFactory>();
  for (auto [configured, want] : {std::pair{0s, 600s}, std::pair{5s, 5s}}) {
    auto conn = NewFakeConn();
    auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}},
                        .LoggerFactory = factory,
                        .ChannelBindTimeout = configured});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->ChannelBindTimeout(), want);
    EXPECT_FALSE((*s)->Close());
  }
  EXPECT_EQ(factory->scopes, (std::vector<std::string>{"turn", "turn"}));
}

TEST(ServerTest, CloseClosesEverySocketAndListenerAndCombinesFailures) {
  auto factory = std::make_shared<CapturingFactory>();
  auto a = NewFakeConn();
  auto b = NewFakeConn();
  auto l = std::make_shared<IdleListener>();
  auto s = NewServer({.PacketConnConfigs = {{a, LoopbackGenerator()}, {b, LoopbackGenerator()}},
                      .ListenerConfigs = {{l, LoopbackGenerator()}},
                      .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);

  // Calling Close again closes again; every failure is reported, in order.
  a->closeError = common::Error::New("a failed");
  b->closeError = common::Error::New("b failed");
  l->closeError = common::Error::New("l failed");
  const common::Error err = (*s)->Close();
  EXPECT_EQ(err.Text(), "Server failed to close; Close error (a failed) ; Close error (b failed) ; Close error (l failed) ");
  EXPECT_EQ(a->closes, 2);

  b->closeError = {};
  EXPECT_EQ((*s)->Close().Text(), "Server failed to close; Close error (a failed) ; Close error (l failed) ");
}

TEST(ServerTest, ReadLoopLogsFailuresAndServesTheNextDatagram) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());
  const auto client = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000);

  conn->Inject({0xFF, 0x00, 0x01}, client);
  conn->Inject(std::vector<uint8_t>(2000, 0x01), client);  // longer than the receive buffer
  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
  conn->Inject(req.Raw, client);

  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  stun::Message answer;
  ASSERT_FALSE(answer.Write(conn->Writes()[0].bytes));
  EXPECT_EQ(answer.TransactionID, req.TransactionID);
  EXPECT_TRUE(factory->log->Has("Error error when handling datagram: failed to create stun message from packet:"));
  EXPECT_TRUE(factory->log->Has("Debug dropping datagram from 127.0.0.1:5000 larger than 1500 bytes"));
  EXPECT_EQ(conn->WriteCount(), 1u) << "the oversized datagram must not be handled cut short";

  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Debug exit read loop on error: use of closed network connection"); }));
}

// A flood of bad datagrams from forged sources must not become a flood of log
// lines: a few a second get through, then one line counts the rest.
TEST(ServerTest, DatagramErrorLinesAreRateLimited) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());
  // Lines of the kind that name a failure, and the sum of the counts of
  // suppressed ones.
  struct Tally {
    size_t failures = 0;
    size_t suppressed = 0;
    bool countLast = false;  // the last line but one is a count
  };
  auto tally = [&] {
    Tally t;
    const auto lines = factory->log->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      size_t n = 0;
      if (std::sscanf(lines[i].c_str(), "Error error when handling datagram: suppressed %zu similar messages", &n) == 1) {
        t.suppressed += n;
        t.countLast = i + 2 == lines.size();
      } else if (lines[i].starts_with("Error error when handling datagram: failed to create stun message")) {
        ++t.failures;
      }
    }
    return t;
  };

  stun::Message binding;
  ASSERT_FALSE(binding.Build(stun::TransactionID, stun::BindingRequest));
  constexpr size_t kFlood = 200;
  for (size_t i = 0; i < kFlood; ++i) {
    conn->Inject({0xFF, 0x00, static_cast<uint8_t>(i)},
                 common::Addr::UDP(common::IP::V4(10, 0, 0, 1), static_cast<uint16_t>(1000 + i)));
  }
  conn->Inject(binding.Raw, common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000));
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; })) << "the flood is handled, then the request";
  // Five a second; the flood may straddle one window boundary.
  const Tally flood = tally();
  EXPECT_GE(flood.failures, 5u);
  EXPECT_LE(flood.failures, 10u);

  // The next line of the kind, a window later, follows the count of the
  // suppressed ones: every datagram of the flood is logged or counted once.
  std::this_thread::sleep_for(1100ms);
  conn->Inject({0xFF, 0x00, 0x00}, common::Addr::UDP(common::IP::V4(10, 0, 0, 1), 999));
  ASSERT_TRUE(Eventually([&] { return tally().failures == flood.failures + 1; }));
  const Tally after = tally();
  EXPECT_TRUE(after.countLast);
  EXPECT_EQ(after.failures + after.suppressed, kFlood + 1);
  EXPECT_FALSE((*s)->Close());
}

TEST(ServerTest, ClosingTheSocketClosesItsAllocations) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  const auto key = GenerateAuthKey("user", "realm", "pass");
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}},
                      .LoggerFactory = factory,
                      .Realm = "realm",
                      .AuthHandler = [key](std::string_view user, std::string_view, const common::Addr&)
                          -> std::optional<std::vector<uint8_t>> {
                        if (user != "user") return std::nullopt;
                        return key;
                      }});
  ASSERT_TRUE(s.has_value());
  const auto client = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000);
  auto lastAnswer = [&](size_t count) {
    EXPECT_TRUE(Eventually([&] { return conn->WriteCount() == count; }));
    stun::Message m;
    EXPECT_FALSE(m.Write(conn->Writes().back().bytes));
    return m;
  };

  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP)));
  conn->Inject(req.Raw, client);
  stun::Nonce nonce;
  ASSERT_FALSE(nonce.GetFrom(lastAnswer(1)));
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP), stun::Username("user"), stun::Realm("realm"),
                         nonce, stun::MessageIntegrity(key)));
  conn->Inject(req.Raw, client);
  auto answer = lastAnswer(2);
  ASSERT_EQ(answer.Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));
  proto::RelayedAddress relayed;
  ASSERT_FALSE(relayed.GetFrom(answer));

  // The relay socket answers on loopback until the server closes.
  auto relayOpen = [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relayed.Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding the port succeeds only once the relay socket is gone.
    const bool open = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return open;
  };
  EXPECT_TRUE(relayOpen());
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(Eventually([&] { return !relayOpen(); }));
}

TEST(ServerTest, ListenerServesEachConnectionUntilItCloses) {
  auto factory = std::make_shared<CapturingFactory>();
  auto listener = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto s = NewServer({.ListenerConfigs = {{*listener, LoopbackGenerator()}}, .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());

  int fd = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  ASSERT_GE(fd, 0);

  auto roundTrip = [&] {
    stun::Message req;
    EXPECT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
    EXPECT_EQ(::send(fd, req.Raw.data(), req.Raw.size(), 0), static_cast<ssize_t>(req.Raw.size()));
    std::vector<uint8_t> buf(512);
    size_t got = 0;
    // A Binding answer is 20 + 12 (address) + 8 (fingerprint) bytes.
    while (got < 40) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    stun::Message answer;
    EXPECT_FALSE(answer.Write(buf));
    EXPECT_EQ(answer.Type, stun::BindingSuccess);
    EXPECT_EQ(answer.TransactionID, req.TransactionID);
  };
  roundTrip();

  // Closing the server ends the accept loop; the accepted connection is
  // still served.
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Debug exit accept loop on error:"); }));
  roundTrip();
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Debug exit read loop on error:"); }));
}

// A stream listener counts its connections, those refused at the cap, and
// the allocations made over them, under its own transport label; the read
// loop counts datagrams too large for its buffer.
TEST(ServerTest, CountsConnectionsAndAllocationsUnderTheListenersLabel) {
  auto counts = std::make_shared<metrics::Metrics>();
  auto listener = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto conn = NewFakeConn();
  const auto key = GenerateAuthKey("user", "realm", "pass");
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}},
                      .ListenerConfigs = {{*listener, LoopbackGenerator(), metrics::Stream::kTLS}},
                      .LoggerFactory = std::make_shared<CapturingFactory>(),
                      .Realm = "realm",
                      .AuthHandler = [key](std::string_view, std::string_view, const common::Addr&)
                          -> std::optional<std::vector<uint8_t>> { return key; },
                      .Metrics = counts,
                      .MaxTCPConnections = 1});
  ASSERT_TRUE(s.has_value());
  auto value = [&](const std::string& series) { return testsupport::Scrape(*counts).Value(series); };

  conn->Inject(std::vector<uint8_t>(1501, 0), common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000));
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_dropped_datagrams_total{reason="oversized"})") == 1; }));

  int fd = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_connections{transport="tls"})") == 1; }));

  // One over the cap: closed at once, counted as refused, never as open.
  int second = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_connections_refused_total{transport="tls"})") == 1; }));
  EXPECT_EQ(value(R"(turn_connections{transport="tls"})"), 1);
  ::close(second);

  auto transact = [&](const stun::Message& req) {
    EXPECT_EQ(::send(fd, req.Raw.data(), req.Raw.size(), 0), static_cast<ssize_t>(req.Raw.size()));
    std::vector<uint8_t> buf(20);
    auto readFull = [&](size_t from) {
      for (size_t got = from; got < buf.size();) {
        ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    stun::Message answer;
    if (!readFull(0)) return answer;
    buf.resize(20 + (size_t{buf[2]} << 8 | buf[3]));
    if (readFull(20)) {
      EXPECT_FALSE(answer.Write(buf));
    }
    return answer;
  };
  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP)));
  stun::Nonce nonce;
  ASSERT_FALSE(nonce.GetFrom(transact(req)));
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP), stun::Username("user"), stun::Realm("realm"),
                         nonce, stun::MessageIntegrity(key)));
  EXPECT_EQ(transact(req).Type, stun::NewType(stun::MethodAllocate, stun::ClassSuccessResponse));
  EXPECT_EQ(value(R"(turn_allocations{transport="tls"})"), 1);

  // The connection's end takes its allocation with it.
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_connections{transport="tls"})") == 0; }));
  EXPECT_EQ(value(R"(turn_allocations{transport="tls"})"), 0);
  EXPECT_EQ(value(R"(turn_allocations_created_total{transport="tls"})"), 1);
  EXPECT_EQ(value(R"(turn_allocations_created_total{transport="tcp"})"), 0);
  EXPECT_FALSE((*s)->Close());
}

TEST(GenerateAuthKeyTest, DigestsUserRealmAndPassword) {
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(GenerateAuthKey("user", "realm", "pass"), "")),
            "8493fbc53ba582fb4c044c456bdc40eb");
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(GenerateAuthKey("user", "", "pass"), "")),
            "6867622429dcfa4f547716ce22e5cae4");
}

}  // namespace
}  // namespace turn
