/*
 * Builds TURN servers with NewServer and checks them from outside: refused configurations,
 * closing, logging, metrics, threading and draining. Input reaches a server either as datagrams
 * injected into a fake socket, whose writes the test reads back, or over real loopback sockets.
 * The server works on other threads, so tests wait with Eventually for a write, a counter or a log
 * line before they go on. Tests that need an allocation send an Allocate without credentials
 * first, take the nonce from its answer and then send a signed one.
 */
#include "turn/server.h"

#include "common/runtime.h"
#include "net/host_tcp.h"
#include "net/host_udp_conn.h"
#include "stun/stun.h"
#include "support/host_relay.h"
#include "support/loopback_udp.h"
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
    // The socket is already closed here, so a caller that gets -1 has nothing to release.
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The caller owns the descriptor and must close it.
  return fd;
}

// Writes `req` on the blocking connection `fd` and reads one whole STUN
// message back; an empty message when none comes.
stun::Message TransactTCP(int fd, const stun::Message& req) {
  // Stays empty until a whole message has been read, so each early return below reports failure
  // with it. A caller notices when it reads an attribute or the type from the result.
  stun::Message answer;
  // A short send counts as failure too: the server would wait for the rest of the request and no
  // answer could come.
  if (::send(fd, req.Raw.data(), req.Raw.size(), 0) != static_cast<ssize_t>(req.Raw.size())) return answer;
  // A STUN header is 20 bytes and holds the length of what follows, so it is read alone first.
  std::vector<uint8_t> buf(20);
  // Fills buf from offset `from` to its current size. TCP keeps no message borders, so one recv
  // may return only part of what is wanted.
  auto readFull = [&](size_t from) {
    for (size_t got = from; got < buf.size();) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      // Zero means the server closed the connection, a negative value an error or the receive
      // timeout. Either way the rest will not come.
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  if (!readFull(0)) return answer;
  // Bytes 2 and 3 hold the body length, high byte first, without the header: 0x01 0x04 gives 256 +
  // 4 = 260, so buf grows to 280. Resizing keeps the header already read.
  buf.resize(20 + (size_t{buf[2]} << 8 | buf[3]));
  // Reading goes on behind the header. With a body length of 0 the buffer is already full, so this
  // succeeds without another recv.
  if (readFull(20)) {
    // Write returns an error that tests true on failure, so EXPECT_FALSE here means the bytes
    // decoded.
    EXPECT_FALSE(answer.Write(buf));
  }
  return answer;
}

// Gives everyone who asks the same logger, so a test finds all lines of its server in one place,
// and notes the scope names in the order they were asked for.
class CapturingFactory : public logging::LoggerFactory {
 public:
  std::shared_ptr<logging::LeveledLogger> NewLogger(std::string_view scope) override {
    scopes.emplace_back(scope);
    return log;
  }
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::vector<std::string> scopes;
};

using testsupport::LoopbackGenerator;

// Each call makes a new conn, so the counts of closes, reads and writes a test looks at start
// fresh.
std::shared_ptr<FakePacketConn> NewFakeConn() {
  return std::make_shared<FakePacketConn>(common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 3478));
}

// A listener that hands out nothing and whose Close only reports.
class IdleListener : public common::Listener {
 public:
  // Completes at once with an error instead of waiting, so an accept loop gets no connection from
  // it and has no reason to stay.
  asio::awaitable<common::AcceptResult> Accept() override { co_return common::AcceptResult{nullptr, errClosed}; }
  common::Error Close() override { return closeError; }
  common::Addr LocalAddr() const override { return common::Addr::TCP(common::IP::V4(127, 0, 0, 1), 3478); }
  // Empty by default, which makes Close succeed. A test sets it to make the next Close fail.
  common::Error closeError;
  inline static const common::Error errClosed = common::Error::New("listener closed");
};

// Each case must be refused with its own error. The case that lacks both socket and generator
// fixes the order of the checks: the socket is looked at first. The lifetime of 599 s is one
// second short of the default of 600 s, and the rate is one above its ceiling, so both sit right
// at their limits.
TEST(ServerConfigTest, ValidationFailures) {
  auto conn = NewFakeConn();
  // The unspecified address cannot be told to a client as a place to reach the relay, so a
  // generator with it has to fail its own validation.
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
      // No challenge could carry it: nobody could authenticate.
      {"realm of 128 characters",
       {.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .Realm = std::string(128, 'r')},
       errRealmTooLong},
      {"lifetime ceiling below the default lifetime",
       {.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .MaxAllocationLifetime = std::chrono::seconds(599)},
       errMaxLifetimeTooShort},
      {"rate above the ceiling",
       {.PacketConnConfigs = {{conn, LoopbackGenerator()}},
        .MaxBytesPerSecond = turn::allocation::kMaxBytesPerSecond + 1},
       errMaxBytesPerSecondTooHigh},
      {"alternate server without a port",
       {.PacketConnConfigs = {{conn, LoopbackGenerator()}},
        .AlternateServers = {common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 0)}},
       errAlternateServerInvalid},
      {"TLS alternate server on the unspecified address",
       {.PacketConnConfigs = {{conn, LoopbackGenerator()}},
        .TLSAlternateServers = {common::Addr::TCP(common::IP::V6Unspecified(), 5349)}},
       errAlternateServerInvalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServer(c.config);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(c.want)) << s.error().Text();
  }
  // The same conn went through most of the cases. A refused configuration must leave the caller's
  // sockets open, so the count is still zero after all of them.
  EXPECT_EQ(conn->closes, 0);
}

// RFC 5389 section 15.7: fewer than 128 characters, counted as UTF-8
// sequences, and never more bytes than a REALM attribute takes.
TEST(ServerConfigTest, RealmFits) {
  // Builds strings of multi-byte characters, where the count of characters and the count of bytes
  // differ: 127 times a two-byte character is 254 bytes.
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The cases sit on both sides of the limit of 127 characters, with one, two and four bytes per
  // character. The last one uses a UTF-8 continuation byte, which starts no character: a count of
  // characters alone would find 0 and accept it, so only the limit on bytes can refuse it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {std::string(127, 'r'), true},
      {std::string(128, 'r'), false},
      {repeat("\u00e9", 127), true},          // 254 bytes
      {repeat("\u00e9", 128), false},
      {repeat("\U0001F600", 127), true},      // 508 bytes
      {std::string(764, '\x80'), false},      // no character starts, but too many bytes
  };
  for (const auto& [realm, fits] : cases) {
    EXPECT_EQ(RealmFits(realm), fits) << realm.size() << " bytes";
  }
}

// The first socket's entry is valid and the second's is not. All entries must therefore be checked
// before the first read loop starts, or a refused server would leave a task reading from a socket
// it does not own.
TEST(ServerConfigTest, FailedCheckStartsNoTask) {
  auto first = NewFakeConn();
  auto second = NewFakeConn();
  auto s = NewServer({.PacketConnConfigs = {{first, LoopbackGenerator()}, {second, nullptr}}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), errRelayGeneratorMissing);
  std::this_thread::sleep_for(100ms);  // real time: awaits a read loop that must never start
  EXPECT_EQ(first->reads, 0) << "no read loop may run for the first socket";
}

// A timeout of zero stands for "not set" and becomes 600 s, while any other value tried here, 5 s,
// is kept as given.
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
  // The factory outlives both rounds of the loop, and each server asks it for one logger, hence
  // the scope twice.
  EXPECT_EQ(factory->scopes, (std::vector<std::string>{"turn", "turn"}));
}

// The first Close succeeds, which gives an empty error. The later ones fail on purpose, to show
// that one failure does not keep the remaining sockets and listeners from being closed.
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
  // Each failure adds "; Close error (...) " with its trailing space to a fixed start, so the text
  // ends in a space. Packet sockets come first, in the order of the configuration, then the
  // listeners.
  EXPECT_EQ(err.Text(), "Server failed to close; Close error (a failed) ; Close error (b failed) ; Close error (l failed) ");
  EXPECT_EQ(a->closes, 2);

  // With b working again its part must vanish from the text, while a and l are still reported.
  b->closeError = {};
  EXPECT_EQ((*s)->Close().Text(), "Server failed to close; Close error (a failed) ; Close error (l failed) ");
}

// Two datagrams that cannot be served go in ahead of a good request. The answer to the third
// proves that the loop survived the first two.
TEST(ServerTest, ReadLoopLogsFailuresAndServesTheNextDatagram) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());
  const auto client = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000);

  // Three bytes are fewer than the 20 of a STUN header, so decoding must fail.
  conn->Inject({0xFF, 0x00, 0x01}, client);
  conn->Inject(std::vector<uint8_t>(2000, 0x01), client);  // longer than the receive buffer
  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
  conn->Inject(req.Raw, client);

  // The loop takes the datagrams in order. Once the answer is written, the log lines for the two
  // before it are there as well and can be checked without waiting.
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  stun::Message answer;
  ASSERT_FALSE(answer.Write(conn->Writes()[0].bytes));
  EXPECT_EQ(answer.TransactionID, req.TransactionID);
  EXPECT_TRUE(factory->log->Has("Error error when handling datagram: failed to create stun message from packet:"));
  EXPECT_TRUE(factory->log->Has("Debug dropping datagram from 127.0.0.1:5000 larger than 1500 bytes"));
  EXPECT_EQ(conn->WriteCount(), 1u) << "the oversized datagram must not be handled cut short";

  EXPECT_FALSE((*s)->Close());
  // Close returns without waiting for the loop to end, so its last line may come a little later.
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Debug exit read loop on error: use of closed network connection"); }));
}

// A flood of bad datagrams from forged sources must not become a flood of log
// lines: a few a second get through, then one line counts the rest.
TEST(ServerTest, DatagramErrorLinesAreRateLimited) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  // This clock moves only when told to, so the test and not the speed of the machine decides when
  // a new rate window begins.
  auto clock = std::make_shared<common::ManualClock>();
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}}, .LoggerFactory = factory, .Clock = clock});
  ASSERT_TRUE(s.has_value());
  // Lines of the kind that name a failure, and the sum of the counts of
  // suppressed ones.
  struct Tally {
    size_t failures = 0;
    size_t suppressed = 0;
    bool countLast = false;  // the last line but one is a count
  };
  // Counts anew from all lines logged so far, so it can be polled while the server is still
  // writing.
  auto tally = [&] {
    Tally t;
    const auto lines = factory->log->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      size_t n = 0;
      // sscanf returns 1 only if the text up to the number matched and the number was read. Lines
      // of the other kind give 0 and fall through to the next test.
      if (std::sscanf(lines[i].c_str(), "Error error when handling datagram: suppressed %zu similar messages", &n) == 1) {
        t.suppressed += n;
        // Index i is the last but one when i + 2 equals the size: with 7 lines that is index 5.
        // Each later count line overwrites the flag, so the last one decides.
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
    // Every datagram comes from a port of its own, 1000 to 1199, so a limit kept for each source
    // would let the whole flood through and fail the test.
    conn->Inject({0xFF, 0x00, static_cast<uint8_t>(i)},
                 common::Addr::UDP(common::IP::V4(10, 0, 0, 1), static_cast<uint16_t>(1000 + i)));
  }
  // Sent last, the good request marks the end of the flood: its answer shows that all 200 bad
  // datagrams have been handled.
  conn->Inject(binding.Raw, common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000));
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; })) << "the flood is handled, then the request";
  // Five a second: the clock stands still, so the whole flood is in one window.
  const Tally flood = tally();
  // The other 195 are held back and not yet reported, since no line of this kind has followed in a
  // later window.
  EXPECT_EQ(flood.failures, 5u);

  // The next line of the kind, a window later, follows the count of the
  // suppressed ones: every datagram of the flood is logged or counted once.
  clock->Advance(1s);
  conn->Inject({0xFF, 0x00, 0x00}, common::Addr::UDP(common::IP::V4(10, 0, 0, 1), 999));
  // The count line is written before the new failure line, so waiting for the failure is enough to
  // have both.
  ASSERT_TRUE(Eventually([&] { return tally().failures == flood.failures + 1; }));
  const Tally after = tally();
  EXPECT_TRUE(after.countLast);
  // The sum is 5 + 1 logged and 195 counted, which makes 201, the flood and the one datagram after
  // it.
  EXPECT_EQ(after.failures + after.suppressed, kFlood + 1);
  EXPECT_FALSE((*s)->Close());
}

TEST(ServerTest, ClosingTheSocketClosesItsAllocations) {
  auto factory = std::make_shared<CapturingFactory>();
  auto conn = NewFakeConn();
  // The same key signs the client's request and is what the AuthHandler returns, so the integrity
  // check can succeed.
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
  // Waits until the server has written `count` datagrams in total since the start, then decodes
  // the newest. Callers must pass the running total, 1 and then 2, not the number of new answers.
  auto lastAnswer = [&](size_t count) {
    EXPECT_TRUE(Eventually([&] { return conn->WriteCount() == count; }));
    stun::Message m;
    EXPECT_FALSE(m.Write(conn->Writes().back().bytes));
    return m;
  };

  stun::Message req;
  // Carries no credentials, so the server answers with a challenge. Only the nonce in it is needed
  // here.
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                         proto::RequestedTransport(proto::ProtoUDP)));
  conn->Inject(req.Raw, client);
  stun::Nonce nonce;
  ASSERT_FALSE(nonce.GetFrom(lastAnswer(1)));
  // The integrity attribute goes last because it signs what stands before it. Username, realm and
  // nonce must be in the message by then.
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
    // Probes the relay port by trying to take it with a second socket: bind fails while the relay
    // socket holds the port.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relayed.Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding the port succeeds only once the relay socket is gone.
    const bool open = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    // The probe's own socket is closed by now, so a repeated probe cannot be blocked by the one
    // before it.
    return open;
  };
  // Without this check the one after Close would also pass if the relay socket had never been
  // open.
  EXPECT_TRUE(relayOpen());
  EXPECT_FALSE((*s)->Close());
  // The allocation is torn down on another thread after Close has returned, so the port is tried
  // until it is free.
  EXPECT_TRUE(Eventually([&] { return !relayOpen(); }));
  // The socket's end comes first, but the session ends for the server's stop.
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Info allocation ended: reason=server_stop user=\"user\""); }));
}

TEST(ServerTest, ListenerServesEachConnectionUntilItCloses) {
  auto factory = std::make_shared<CapturingFactory>();
  // Port 0 lets the kernel pick a free port, which is read back from LocalAddr below. Tests
  // running at the same time cannot collide this way.
  auto listener = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  auto s = NewServer({.ListenerConfigs = {{*listener, LoopbackGenerator()}}, .LoggerFactory = factory});
  ASSERT_TRUE(s.has_value());

  int fd = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  ASSERT_GE(fd, 0);

  // Sends one Binding request over the open connection and checks that the answer carries its
  // transaction ID. It runs before and after the server is closed, on the same descriptor.
  auto roundTrip = [&] {
    stun::Message req;
    EXPECT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
    EXPECT_EQ(::send(fd, req.Raw.data(), req.Raw.size(), 0), static_cast<ssize_t>(req.Raw.size()));
    std::vector<uint8_t> buf(512);
    size_t got = 0;
    // A Binding answer is 20 + 12 (address) + 8 (fingerprint) bytes.
    while (got < 40) {
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      // After a close or a timeout the loop gives up with what it has, and decoding the short
      // buffer fails below instead of the test hanging.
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
  // The client's close is what ends the read loop of this connection, since closing the server did
  // not.
  EXPECT_TRUE(Eventually([&] { return factory->log->Has("Debug exit read loop on error:"); }));
}

// A stream listener counts its connections, those refused at the cap, and
// the allocations made over them, under its own transport label; the read
// loop counts datagrams too large for its buffer.
TEST(ServerTest, CountsConnectionsAndAllocationsUnderTheListenersLabel) {
  auto counts = std::make_shared<metrics::Metrics>();
  auto listener = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // The fake socket is there for the oversized datagram only. The connections and the allocation
  // go through the listener.
  auto conn = NewFakeConn();
  const auto key = GenerateAuthKey("user", "realm", "pass");
  auto factory = std::make_shared<CapturingFactory>();
  // The listener is plain TCP and no TLS is spoken. The label given with it is what the metrics
  // use, which is why "tls" is expected below.
  auto s = NewServer({.PacketConnConfigs = {{conn, LoopbackGenerator()}},
                      .ListenerConfigs = {{*listener, LoopbackGenerator(), metrics::Stream::kTLS}},
                      .LoggerFactory = factory,
                      .Realm = "realm",
                      .AuthHandler = [key](std::string_view, std::string_view, const common::Addr&)
                          -> std::optional<std::vector<uint8_t>> { return key; },
                      .Metrics = counts,
                      .MaxTCPConnections = 1});
  ASSERT_TRUE(s.has_value());
  // Scrapes the metrics on every call, so a value polled through Eventually is a current one.
  auto value = [&](const std::string& series) { return testsupport::Scrape(*counts).Value(series); };

  // One byte more than the 1500 the receive buffer holds, the smallest size that must be dropped.
  conn->Inject(std::vector<uint8_t>(1501, 0), common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 5000));
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_dropped_datagrams_total{reason="oversized"})") == 1; }));

  int fd = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  ASSERT_GE(fd, 0);
  // Waits until the first connection is counted, so that it and not the second takes the only
  // place.
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_connections{transport="tls"})") == 1; }));

  // One over the cap, and over its source's share (which is named first):
  // closed at once, counted as refused, never as open.
  int second = ConnectLoopbackTCP((*listener)->LocalAddr().port);
  // Connecting works even over the cap, because the kernel completes the handshake before the
  // server can accept and refuse.
  ASSERT_GE(second, 0);
  EXPECT_TRUE(
      Eventually([&] { return value(R"(turn_connections_refused_total{transport="tls",reason="per_ip"})") == 1; }));
  EXPECT_EQ(value(R"(turn_connections{transport="tls"})"), 1);
  ::close(second);

  // The exchange of TransactTCP over the descriptor of this test, with the send checked by an
  // expectation, so a failure to send is reported here.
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
    // The length in the header leaves out the header itself, so 20 is added to get the size of the
    // whole message.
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
  EXPECT_EQ(value(R"(turn_allocations{family="ipv4",transport="tls"})"), 1);

  // The connection's end takes its allocation with it.
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return value(R"(turn_connections{transport="tls"})") == 0; }));
  // Read without waiting: by the time the connection is no longer counted, its allocation must be
  // gone from the gauge already.
  EXPECT_EQ(value(R"(turn_allocations{family="ipv4",transport="tls"})"), 0);
  // A total of allocations created does not fall when one ends, unlike the gauge above.
  EXPECT_EQ(value(R"(turn_allocations_created_total{family="ipv4",transport="tls"})"), 1);
  EXPECT_EQ(value(R"(turn_allocations_created_total{family="ipv4",transport="tcp"})"), 0);
  EXPECT_TRUE(factory->log->Has("Info allocation ended: reason=connection_closed user=\"user\" transport=tls"));
  EXPECT_FALSE((*s)->Close());
}

// Wraps a host socket of one io thread and counts what happens elsewhere:
// every datagram handed to the server and every write through it (answers
// and relayed data alike) must happen on that socket's own thread.
class ThreadCheckingConn final : public common::PacketConn, public common::BatchReader {
 public:
  // Finds the io thread whose executor is the socket's own and keeps its index. If none matches,
  // home stays -1, which the test refuses before it starts a server.
  explicit ThreadCheckingConn(std::shared_ptr<net::HostUDPConn> c) : conn_(std::move(c)) {
    for (size_t i = 0; i < common::IoThreadCount(); ++i) {
      if (asio::any_io_executor(common::IoContext(i).get_executor()) == conn_->GetExecutor()) home = static_cast<int>(i);
    }
  }
  asio::awaitable<common::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override {
    co_return co_await conn_->ReadFrom(buf);
  }
  // Checks the calling thread before passing the write on, so a write that fails is counted too.
  common::IoResult WriteTo(std::span<const uint8_t> data, const common::Addr& to) override {
    Check();
    return conn_->WriteTo(data, to);
  }
  common::Error Close() override { return conn_->Close(); }
  common::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::Error SetDeadline(common::Deadline t) override { return conn_->SetDeadline(t); }
  common::Error SetReadDeadline(common::Deadline t) override { return conn_->SetReadDeadline(t); }
  common::Error SetWriteDeadline(common::Deadline t) override { return conn_->SetWriteDeadline(t); }
  // Returns this wrapper and not the inner socket's reader. Otherwise batch reads would go past
  // ReadEach below and nothing would be counted.
  common::BatchReader* Batch() override { return this; }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  asio::awaitable<common::Error> ReadEach(size_t maxSize, common::DatagramFn fn) override {
    // The lambda holds fn by reference. That works because fn lives in this coroutine's frame,
    // which stays alive until the inner ReadEach has finished.
    co_return co_await conn_->ReadEach(maxSize, [&](const common::Datagram& d) {
      Check();
      ++handled;
      fn(d);
    });
  }

  int home = -1;
  // Atomic because the test's thread reads the counts while io threads may still add to them.
  std::atomic<int> handled{0};
  std::atomic<int> elsewhere{0};

 private:
  // Only counts a call from a wrong thread. The test compares the count with zero at the end, on
  // its own thread.
  void Check() {
    if (common::CurrentIoThread() != home) ++elsewhere;
  }
  std::shared_ptr<net::HostUDPConn> conn_;
};

// Opens relay sockets as the program's generator does, and records the io
// thread each was opened on and the thread that reads it.
class ThreadRecordingGenerator final : public RelayAddressGenerator {
 public:
  common::Result<allocation::RelayPacketConn> AllocatePacketConn(std::string_view network, uint16_t port) override {
    // The socket is opened before the lock is taken, so the lock covers just the record and io
    // threads do not wait for each other's opening.
    auto r = inner->AllocatePacketConn(network, port);
    std::lock_guard lock(mu);
    const int thread = common::CurrentIoThread();
    // The conditions run from left to right: a failed result or a socket without a batch reader
    // gives false before anything is asked of it.
    const bool readThere = r && r->conn->Batch() &&
                           r->conn->Batch()->GetExecutor() ==
                               asio::any_io_executor(common::IoContext(static_cast<size_t>(thread)).get_executor());
    // Failed attempts are recorded as well, so the test's check on the number of entries would
    // also show an extra, failed one.
    opened.push_back({thread, readThere});
    return r;
  }
  // Passed on without a record, since the test allocates UDP relays only.
  common::Result<allocation::RelayConn> AllocateConn(std::string_view network, uint16_t port) override {
    return inner->AllocateConn(network, port);
  }
  common::Error Validate() override { return inner->Validate(); }

  std::shared_ptr<RelayAddressGeneratorStatic> inner = LoopbackGenerator();
  std::mutex mu;
  std::vector<std::pair<int, bool>> opened;  // io thread, read on that thread
};

// The server over one host socket per io thread, as the program runs it:
// each client's requests, its allocation, its relay socket and the data
// relayed both ways stay on the thread of the socket the kernel gave it, and
// bursts through the batch reads keep their order.
TEST(ServerTest, EachClientStaysOnTheThreadOfItsSocket) {
  auto socks = net::ListenUDPPerThread("udp4", "127.0.0.1:0");
  ASSERT_TRUE(socks.has_value()) << socks.error().Text();
  std::vector<std::shared_ptr<ThreadCheckingConn>> conns;
  auto gen = std::make_shared<ThreadRecordingGenerator>();
  ServerConfig config{.Realm = "realm"};
  for (auto& c : *socks) {
    conns.push_back(std::make_shared<ThreadCheckingConn>(c));
    // With home at -1 the thread check would have no io thread to compare with, so the test stops
    // here.
    ASSERT_GE(conns.back()->home, 0);
    // One generator serves all sockets. Its record therefore covers every relay opened, whichever
    // thread opened it, and its mutex is needed for that.
    config.PacketConnConfigs.push_back({conns.back(), gen});
  }
  const auto key = GenerateAuthKey("user", "realm", "pass");
  config.AuthHandler = [key](std::string_view, std::string_view, const common::Addr&) {
    return std::optional<std::vector<uint8_t>>(key);
  };
  auto s = NewServer(std::move(config));
  ASSERT_TRUE(s.has_value());
  // The sockets share one port and the kernel spreads the clients over them, so the port of the
  // first stands for all.
  const uint16_t port = (*socks)[0]->LocalAddr().port;

  testsupport::LoopbackUdpSocket peer;
  // Both numbers fit in one byte each, which is what the payloads below carry.
  constexpr int kClients = 6, kBurst = 40;
  std::vector<std::unique_ptr<testsupport::LoopbackUdpSocket>> clients;
  auto transact = [&](testsupport::LoopbackUdpSocket& c, const stun::Message& req) {
    stun::Message answer;
    EXPECT_TRUE(c.SendTo(port, req.Raw));
    auto got = c.Recv(5s);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_FALSE(answer.Write(*got));
    }
    return answer;
  };
  const proto::PeerAddress peerAttr(peer.Addr().ip, peer.Addr().port);
  std::vector<uint16_t> relayPorts;
  for (int i = 0; i < kClients; ++i) {
    auto& c = *clients.emplace_back(std::make_unique<testsupport::LoopbackUdpSocket>());
    const auto allocate = stun::NewType(stun::MethodAllocate, stun::ClassRequest);
    stun::Message req;
    ASSERT_FALSE(req.Build(stun::TransactionID, allocate, proto::RequestedTransport(proto::ProtoUDP)));
    stun::Nonce nonce;
    ASSERT_FALSE(nonce.GetFrom(transact(c, req)));
    ASSERT_FALSE(req.Build(stun::TransactionID, allocate, proto::RequestedTransport(proto::ProtoUDP),
                           stun::Username("user"), stun::Realm("realm"), nonce, stun::MessageIntegrity(key)));
    proto::RelayedAddress relayed;
    ASSERT_FALSE(relayed.GetFrom(transact(c, req)));
    relayPorts.push_back(relayed.Port);
    // All clients bind the same channel number. That causes no clash because a channel belongs to
    // the allocation of its client.
    ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodChannelBind, stun::ClassRequest),
                           proto::ChannelNumber(0x4000), peerAttr, stun::Username("user"), stun::Realm("realm"),
                           nonce, stun::MessageIntegrity(key)));
    ASSERT_EQ(transact(c, req).Type, stun::NewType(stun::MethodChannelBind, stun::ClassSuccessResponse));
  }

  // Client to peer: bursts of numbered ChannelData frames from every client.
  for (int k = 0; k < kBurst; ++k) {
    // The clients take turns inside each round, so frames of different clients are under way at
    // once and a mix-up between them would show.
    for (int i = 0; i < kClients; ++i) {
      proto::ChannelData frame;
      const std::array<uint8_t, 2> payload{static_cast<uint8_t>(i), static_cast<uint8_t>(k)};
      frame.Number = 0x4000;
      frame.Data = payload;
      frame.Encode();
      ASSERT_TRUE(clients[i]->SendTo(port, frame.Raw));
    }
  }
  std::vector<int> nextAtPeer(kClients, 0);
  // Datagrams of different clients may arrive in any mixture, but those of one client must come
  // with rising numbers. In all 6 * 40 = 240 are expected.
  for (int n = 0; n < kClients * kBurst; ++n) {
    auto d = peer.RecvFrom(5s);
    ASSERT_TRUE(d.has_value()) << "after " << n;
    ASSERT_EQ(d->first.size(), 2u);
    const int i = d->first[0];
    // The index comes out of a received datagram, so it is checked before it is used on the
    // vectors.
    ASSERT_LT(i, kClients);
    // The peer must see each datagram come from the relay port of the client that sent it.
    EXPECT_EQ(d->second, relayPorts[i]);
    EXPECT_EQ(d->first[1], nextAtPeer[i]++) << "client " << i;
  }
  // Peer to client: a burst to every relay address, back as ChannelData.
  for (int k = 0; k < kBurst; ++k) {
    for (int i = 0; i < kClients; ++i) {
      const std::array<uint8_t, 1> payload{static_cast<uint8_t>(k)};
      ASSERT_TRUE(peer.SendTo(relayPorts[i], payload));
    }
  }
  // The clients are read one after the other. Frames for the later ones wait in their sockets'
  // receive buffers meanwhile.
  for (int i = 0; i < kClients; ++i) {
    for (int k = 0; k < kBurst; ++k) {
      auto got = clients[i]->Recv(5s);
      ASSERT_TRUE(got.has_value()) << "client " << i << " frame " << k;
      proto::ChannelData frame;
      ASSERT_FALSE(frame.Decode(*got));
      ASSERT_EQ(frame.Data.size(), 1u);
      EXPECT_EQ(frame.Data[0], k) << "client " << i;
    }
  }

  // Counts the sockets that got any datagram. The kernel may give all clients to one socket, so
  // the test can ask for no more than one.
  int used = 0;
  for (const auto& c : conns) {
    EXPECT_EQ(c->elsewhere.load(), 0) << "socket of io thread " << c->home;
    used += c->handled.load() > 0;
  }
  {
    // The generator's record is written on io threads, so it is read under the same lock.
    std::lock_guard lock(gen->mu);
    ASSERT_EQ(gen->opened.size(), static_cast<size_t>(kClients));
    for (const auto& [thread, readThere] : gen->opened) {
      EXPECT_GE(thread, 0) << "relay sockets are opened on an io thread";
      EXPECT_TRUE(readThere) << "and read on that thread";
    }
  }
  EXPECT_GE(used, 1);
  EXPECT_FALSE((*s)->Close());
}

// A draining server sends each client to the alternates of its own
// transport: over TLS to TLSAlternateServers, over TCP (and UDP) to
// AlternateServers. The listener's label is what makes a client one over TLS.
TEST(ServerTest, DrainSendsClientsToTheAlternatesOfTheirTransport) {
  // Both listeners speak plain TCP. Only the second carries the TLS label, so a difference in the
  // answers can come from nothing else.
  auto plain = net::ListenTCP("tcp4", "127.0.0.1:0");
  auto tls = net::ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(plain.has_value() && tls.has_value());
  const auto key = GenerateAuthKey("user", "realm", "pass");
  // The two alternates differ in their port, 3478 against 5349, so the answer shows which of the
  // lists was used.
  const common::Addr plainAlternate = common::Addr::UDP(common::IP::V4(192, 0, 2, 1), 3478);
  const common::Addr tlsAlternate = common::Addr::TCP(common::IP::V4(192, 0, 2, 1), 5349);
  auto s = NewServer({.ListenerConfigs = {{*plain, LoopbackGenerator()},
                                          {*tls, LoopbackGenerator(), metrics::Stream::kTLS}},
                      .LoggerFactory = std::make_shared<CapturingFactory>(),
                      .Realm = "realm",
                      .AuthHandler = [key](std::string_view, std::string_view, const common::Addr&)
                          -> std::optional<std::vector<uint8_t>> { return key; },
                      .AlternateServers = {plainAlternate},
                      .TLSAlternateServers = {tlsAlternate}});
  ASSERT_TRUE(s.has_value());
  (*s)->Drain();

  // Both connections are made after Drain, which means a draining server must still accept clients
  // to be able to send them on.
  for (const auto& [listener, want] : {std::pair{*plain, plainAlternate}, std::pair{*tls, tlsAlternate}}) {
    SCOPED_TRACE(want.String());
    const int fd = ConnectLoopbackTCP(listener->LocalAddr().port);
    ASSERT_GE(fd, 0);
    stun::Message req;
    ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           proto::RequestedTransport(proto::ProtoUDP)));
    stun::Nonce nonce;
    // The first answer must still carry a nonce while draining. The alternate is taken from the
    // answer to the signed request that follows.
    ASSERT_FALSE(nonce.GetFrom(TransactTCP(fd, req)));
    ASSERT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           proto::RequestedTransport(proto::ProtoUDP), stun::Username("user"), stun::Realm("realm"),
                           nonce, stun::MessageIntegrity(key)));
    const stun::Message answer = TransactTCP(fd, req);
    stun::AlternateServer got;
    ASSERT_FALSE(got.GetFrom(answer));
    EXPECT_EQ(got.IP, want.ip);
    EXPECT_EQ(got.Port, want.port);
    ::close(fd);
  }
  // Sending a client elsewhere must leave no allocation behind.
  EXPECT_EQ((*s)->AllocationCount(), 0u);
  EXPECT_FALSE((*s)->Close());
}

TEST(GenerateAuthKeyTest, DigestsUserRealmAndPassword) {
  // The key is the MD5 digest of "user:realm:pass", 16 bytes. The format applies to each byte by
  // itself, so leading zeros are kept and the text has 32 digits.
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(GenerateAuthKey("user", "realm", "pass"), "")),
            "8493fbc53ba582fb4c044c456bdc40eb");
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(GenerateAuthKey("user", "", "pass"), "")),
            "6867622429dcfa4f547716ce22e5cae4");
}

}  // namespace
}  // namespace turn
