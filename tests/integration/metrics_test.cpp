// The program's metrics endpoint (-metrics-addr): scraped while a client
// relays through the server, its counters move exactly with what was done,
// and Prometheus's own checker accepts the text.
#include "integration/process.h"
#include "integration/test_client.h"
#include "support/prom_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <vector>

namespace integration {
namespace {

using turn::proto::ChannelNumber;
using turn::proto::PeerAddress;

const std::string kBinary = TURN_SERVER_BINARY;

class ProgramMetrics : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }

  // `stdoutPaused` as in Process::Start; `extra` arguments after the usual.
  void Start(bool stdoutPaused, const std::vector<std::string>& extra = {}) {
    TearDown();
    server_ = {};
    // The metrics port may be taken between choosing and binding it; the
    // program then exits, and another port is tried.
    for (int attempt = 0; attempt < 5 && !server_.process; ++attempt) {
      metricsPort_ = FreeTcpPort();
      std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "user=pass", "-allow-peers",
                                       "127.0.0.0/8", "-metrics-addr", "127.0.0.1:" + std::to_string(metricsPort_)};
      args.insert(args.end(), extra.begin(), extra.end());
      server_ = StartServer(kBinary, args, {}, nullptr, stdoutPaused);
    }
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  }
  void TearDown() override {
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      server_.process->Wait(10s);
    }
  }

  std::string ScrapeText() { return Body(HttpGet(metricsPort_, "/metrics")); }

  testsupport::PromText Scrape() {
    testsupport::PromText p = testsupport::ParsePromText(ScrapeText());
    for (const auto& e : p.errors) ADD_FAILURE() << e;
    return p;
  }

  // Every series that moved since `before`, once they settle on `expected`
  // (the relay loop counts a datagram just after the client may have it).
  std::map<std::string, double> ChangesSince(const testsupport::PromText& before,
                                             const std::map<std::string, double>& expected) {
    std::map<std::string, double> changes;
    for (int i = 0; i < 100; ++i) {
      changes.clear();
      for (const auto& [series, v] : Scrape().samples) {
        if (series.starts_with("process_")) continue;  // they move on their own
        if (v != before.Value(series)) changes[series] = v - before.Value(series);
      }
      if (changes == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return changes;
  }

  RunningServer server_;
  uint16_t metricsPort_ = 0;
};

TEST_F(ProgramMetrics, CountersFollowOneAllocationFromStartToDeletion) {
  EchoPeer peer;
  TestClient client(server_.port, "user", "pass");
  const auto start = Scrape();
  for (const auto& [series, labels] : start.labels) {
    if (!series.starts_with("turn_build_info")) continue;
    EXPECT_EQ(labels.at("version"), "0.1.0");
    EXPECT_FALSE(labels.at("revision").empty());
  }

  ASSERT_TRUE(IsSuccess(client.Allocate()));
  EXPECT_EQ(Scrape().Value(R"(turn_allocations{family="ipv4",transport="udp"})"), 1);
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodCreatePermission,
                                                      PeerAddress(peer.Addr().ip, peer.Addr().port)))));
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4000),
                                                      PeerAddress(peer.Addr().ip, peer.Addr().port)))));
  const auto bound = Scrape();
  EXPECT_EQ(bound.Value("turn_permissions"), 1);
  EXPECT_EQ(bound.Value("turn_channel_bindings"), 1);

  // Data both ways, each echoed before the next goes out; bytes count the
  // application data only.
  size_t bytes = 0;
  int datagrams = 0;
  for (size_t size : {1, 100, 1000, 37}) {
    const std::vector<uint8_t> data(size, 0x42);
    client.SendIndication(peer.Addr(), data);
    ASSERT_TRUE(client.Recv().has_value());
    client.SendChannelData(0x4000, data);
    ASSERT_TRUE(client.Recv().has_value());
    bytes += 2 * size;
    datagrams += 2;
  }

  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodRefresh, turn::proto::Lifetime(0s)))));
  const std::map<std::string, double> expected = {
      {R"(turn_allocations_created_total{family="ipv4",transport="udp"})", 1},
      {R"(turn_requests_total{method="allocate",result="401"})", 1},
      {R"(turn_requests_total{method="allocate",result="success"})", 1},
      {R"(turn_requests_total{method="create_permission",result="success"})", 1},
      {R"(turn_requests_total{method="channel_bind",result="success"})", 1},
      {R"(turn_requests_total{method="refresh",result="success"})", 1},
      {R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv4",transport="udp"})", datagrams},
      {R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv4",transport="udp"})", datagrams},
      {R"(turn_relayed_bytes_total{direction="client_to_peer",family="ipv4",transport="udp"})", double(bytes)},
      {R"(turn_relayed_bytes_total{direction="peer_to_client",family="ipv4",transport="udp"})", double(bytes)},
  };
  // The gauges are back where they started: allocations, permissions and
  // bindings do not appear among the changes.
  EXPECT_EQ(ChangesSince(start, expected), expected);
  EXPECT_EQ(peer.Echoed(), datagrams);
}

// -max-bps: a burst far beyond the allocation's rate is partly relayed and
// partly dropped as rate_limited, each way. Sent back to back, 50 datagrams
// of 1000 bytes would need 24 s at 2000 bytes/s to pass whole; nothing here
// depends on how fast the test runs beyond that.
TEST_F(ProgramMetrics, BurstBeyondTheRateIsPartlyDropped) {
  Start(false, {"-max-bps", "2000"});
  EchoPeer peer;
  TestClient client(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(client.Allocate()));
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4000),
                                                      PeerAddress(peer.Addr().ip, peer.Addr().port)))));
  constexpr int kSent = 50;
  const std::vector<uint8_t> data(1000, 0x42);
  for (int i = 0; i < kSent; ++i) client.SendChannelData(0x4000, data);

  // Each datagram of the client is relayed or dropped, and so is each echo
  // of one that was relayed: the drops and the echoes relayed add up to what
  // the client sent, once the server has handled everything.
  const std::string toPeer =
      R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv4",transport="udp"})";
  const std::string toClient =
      R"(turn_relayed_datagrams_total{direction="peer_to_client",family="ipv4",transport="udp"})";
  const std::string dropped = R"(turn_dropped_datagrams_total{reason="rate_limited"})";
  testsupport::PromText p;
  for (int i = 0; i < 100; ++i) {
    p = Scrape();
    if (p.Value(dropped) + p.Value(toClient) == kSent) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(p.Value(dropped) + p.Value(toClient), kSent);
  // At least the one second's burst (two datagrams) went through each way,
  // and far from all.
  EXPECT_GE(p.Value(toPeer), 2);
  EXPECT_LT(p.Value(toPeer), kSent);
  EXPECT_GE(p.Value(toClient), 2);
  EXPECT_GT(p.Value(dropped), 0);
  // What was relayed to the client arrived.
  for (int i = 0; i < static_cast<int>(p.Value(toClient)); ++i) ASSERT_TRUE(client.Recv().has_value()) << i;
}

// The standard process series of the running program. Each allocation
// holds a relay socket, so the open descriptors grow with allocations.
TEST_F(ProgramMetrics, ProcessSeriesMoveWithAllocations) {
  const auto before = Scrape();
  for (const char* series : {"process_open_fds", "process_max_fds", "process_resident_memory_bytes",
                             "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_TRUE(before.samples.contains(series)) << series;
  }
  EXPECT_GT(before.Value("process_max_fds"), before.Value("process_open_fds"));
  // No reload yet: every kind at 0 and successful; no TLS, no certificate.
  EXPECT_EQ(before.Value(R"(turn_reload_last_timestamp_seconds{kind="users"})"), 0);
  EXPECT_EQ(before.Value(R"(turn_reload_last_success{kind="users"})"), 1);
  EXPECT_FALSE(before.types.contains("turn_tls_certificate_expiry_timestamp_seconds"));

  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(server_.port, "user", "pass"));
    ASSERT_TRUE(IsSuccess(clients.back()->Allocate()));
  }
  EXPECT_GE(Scrape().Value("process_open_fds"), before.Value("process_open_fds") + 3);
}

// SIGHUP: the outcome and time of the users file's reload, a failed one
// (an empty file is refused, the previous users kept), then a good one.
TEST_F(ProgramMetrics, ReloadOutcomeIsExposedPerKind) {
  const std::string path = fmt::format("{}turn-metrics-users-{}", ::testing::TempDir(), ::getpid());
  std::ofstream(path) << "alice=first\n";
  Start(false, {"-users-file", path});
  const std::string success = R"(turn_reload_last_success{kind="users"})";
  const std::string at = R"(turn_reload_last_timestamp_seconds{kind="users"})";
  auto reloadUntil = [&](double wanted) {
    const double before = Scrape().Value(at);
    if (!server_.process->Signal(SIGHUP)) return false;
    for (int i = 0; i < 200; ++i) {
      const auto p = Scrape();
      if (p.Value(at) != before && p.Value(success) == wanted) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  std::ofstream(path, std::ios::trunc) << "";
  EXPECT_TRUE(reloadUntil(0));
  EXPECT_GT(Scrape().Value(at), 1.6e9);
  EXPECT_EQ(Scrape().Value(R"(turn_reload_last_success{kind="secrets"})"), 1) << "no secret file: untouched";
  std::ofstream(path, std::ios::trunc) << "alice=second\n";
  EXPECT_TRUE(reloadUntil(1));
  ::unlink(path.c_str());
}

TEST_F(ProgramMetrics, PromtoolAcceptsAScrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  TestClient client(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(client.Allocate()));

  const std::string answer = HttpGet(metricsPort_, "/metrics");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  char path[] = "/tmp/turn-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = Body(answer);
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(HttpGet(metricsPort_, "/").substr(0, 13), "HTTP/1.1 404 ");
}

// The probes on the metrics listener: /healthz is 200 while the io threads
// work; /readyz is 503 while the total quota is full and 200 again once an
// allocation ends, then 503 for good once a drain begins.
TEST_F(ProgramMetrics, ReadinessFollowsTheTotalQuotaAndTheDrain) {
  Start(false, {"-total-quota", "1"});
  auto probe = [&](const std::string& path) {
    const std::string answer = HttpGet(metricsPort_, path);
    return answer.substr(0, 13) + Body(answer);  // "HTTP/1.1 200 " and the body
  };
  // The server's io threads act on a request after its answer has gone out
  // (an allocation ends just after its Refresh is answered): polled, bounded.
  auto becomes = [&](const std::string& path, const std::string& wanted) {
    std::string got;
    for (int i = 0; i < 200 && (got = probe(path)) != wanted; ++i) std::this_thread::sleep_for(25ms);
    return got;
  };
  EXPECT_EQ(probe("/healthz"), "HTTP/1.1 200 ok\n");
  EXPECT_EQ(probe("/readyz"), "HTTP/1.1 200 ready\n");

  TestClient client(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(client.Allocate()));
  EXPECT_EQ(becomes("/readyz", "HTTP/1.1 503 total allocation quota reached\n"),
            "HTTP/1.1 503 total allocation quota reached\n");
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodRefresh, turn::proto::Lifetime(0s)))));
  EXPECT_EQ(becomes("/readyz", "HTTP/1.1 200 ready\n"), "HTTP/1.1 200 ready\n");

  // An allocation open keeps the draining program running; draining is
  // named before the full quota.
  TestClient kept(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(kept.Allocate()));
  ASSERT_TRUE(server_.process->Signal(SIGUSR1));
  ASSERT_TRUE(server_.process->WaitForStderr("draining on SIGUSR1"));
  EXPECT_EQ(probe("/readyz"), "HTTP/1.1 503 draining\n");
  EXPECT_EQ(probe("/healthz"), "HTTP/1.1 200 ok\n");
}

// The trace lines that a blocked standard output costs are counted.
TEST_F(ProgramMetrics, TraceLinesDroppedByABlockedOutputAreCounted) {
  Start(true);
  // Each Binding request makes two trace lines of about 70 bytes: this is
  // several times what the pipe and the output queue hold.
  LoopbackUdpSocket c;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 100; ++i) c.SendTo(server_.port, BindingRequest());
    for (int got = 0; got < 100 && c.Recv(200ms); ++got) {
    }
  }
  const auto p = Scrape();
  EXPECT_GT(p.Value("turn_trace_lines_dropped_total"), 0);
  EXPECT_GT(p.Value(R"(turn_requests_total{method="binding",result="success"})"), 0);
}

// An address of the right form that cannot be served: status 2 once the
// server is starting (a malformed one is refused with the other settings).
TEST(ProgramMetricsFlag, AddressThatCannotBeServedExitsTwo) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  RunResult r = RunToEnd(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-port",
                                   std::to_string(FreeUdpPort()), "-metrics-addr", taken});
  ::close(fd);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("Failed to serve metrics: listen tcp " + taken + ": "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace integration
