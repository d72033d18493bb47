// An independent client: coturn's turnutils_uclient relays through our
// server to turnutils_peer (an echo peer), in channel mode and in
// Send/Data-indication mode. Only coturn's client tools are run.
#include "integration/process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
constexpr const char* kClient = "/usr/bin/turnutils_uclient";
constexpr const char* kPeer = "/usr/bin/turnutils_peer";

constexpr int kClients = 2;
constexpr int kMessages = 20;

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

struct Totals {
  long lost = -1;
  long sent = -1;
  long received = -1;
};

// The summary lines of turnutils_uclient:
//   "... start_mclient: tot_send_msgs=40, tot_recv_msgs=40"
//   "... Total lost packets 0 (0.000000%), total send dropped 0 (...)"
Totals ParseTotals(const std::string& out) {
  Totals t;
  std::smatch m;
  static const std::regex lost(R"(Total lost packets (\d+))");
  static const std::regex totals(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
  if (std::regex_search(out, m, lost)) t.lost = std::stol(m[1]);
  if (std::regex_search(out, m, totals)) {
    t.sent = std::stol(m[1]);
    t.received = std::stol(m[2]);
  }
  return t;
}

// The server and the echo peer of one test, both ended at its end.
template <typename Param>
class CoturnFixture : public ::testing::TestWithParam<Param> {
 protected:
  // Starts the server with `flags` and the echo peer on ::1 when `ipv6`, on
  // 127.0.0.1 otherwise; skips without coturn's client tools.
  void Start(const std::vector<std::string>& flags, bool ipv6) {
    if (!Installed(kClient) || !Installed(kPeer)) {
      GTEST_SKIP() << "coturn's client tools (turnutils_uclient, turnutils_peer) are not installed";
    }
    server_ = StartServer(kBinary, flags);
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
    peer_ = StartEchoPeer(kPeer, ipv6);
    ASSERT_NE(peer_.process, nullptr) << "turnutils_peer did not start";
  }

  void TearDown() override {
    if (peer_.process) {
      peer_.process->Signal(SIGTERM);
      peer_.process->Wait(5s);
    }
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      server_.process->Wait(10s);
    }
  }

  // Runs uclient with `args` (the server's address last) and expects every
  // message back; none of what it sends (REQUESTED-ADDRESS-FAMILY,
  // FINGERPRINT, repeated ChannelBinds) may make the server log a handling
  // error.
  void ExpectRelaysWithoutLoss(const std::vector<std::string>& args) {
    const RunResult r = RunToEnd(kClient, args, {}, 60s);
    ASSERT_TRUE(r.status.exited) << r.out << r.err;
    const Totals t = ParseTotals(r.out + r.err);
    EXPECT_EQ(t.lost, 0) << r.out << r.err;
    EXPECT_EQ(t.sent, kClients * kMessages) << r.out << r.err;
    EXPECT_EQ(t.received, kClients * kMessages) << r.out << r.err;
    EXPECT_FALSE(server_.process->Exited());
    EXPECT_EQ(server_.process->Stdout().find("error when handling datagram"), std::string::npos)
        << server_.process->Stdout();
  }

  // uclient's arguments for `host`, the server's port and the peer on `host`
  // over channels, before the mode flags and the server's address.
  std::vector<std::string> ClientArgs(const std::string& host) const {
    return {"-u", "user", "-w", "pass", "-p", std::to_string(server_.port), "-e", host, "-r",
            std::to_string(peer_.port), "-c", "-m", std::to_string(kClients), "-n", std::to_string(kMessages),
            "-l", "100"};
  }

  RunningServer server_;
  RunningPeer peer_;
};

// Send indications instead of channels; wake-up coalescing on.
struct CoturnMode {
  bool sendIndications = false;
  bool coalesce = false;
};

class Coturn : public CoturnFixture<CoturnMode> {
 protected:
  void SetUp() override {
    // Its peer is on loopback, which the program denies by default.
    std::vector<std::string> flags = {"-public-ip", "127.0.0.1", "-users", "user=pass", "-allow-peers", "127.0.0.0/8"};
    if (GetParam().coalesce) flags.insert(flags.end(), {"-coalesce-us", "1000"});
    Start(flags, /*ipv6=*/false);
  }
};

TEST_P(Coturn, RelaysWithoutLoss) {
  std::vector<std::string> args = ClientArgs("127.0.0.1");
  if (GetParam().sendIndications) args.push_back("-s");
  args.push_back("127.0.0.1");
  ExpectRelaysWithoutLoss(args);
}

INSTANTIATE_TEST_SUITE_P(Modes, Coturn,
                         ::testing::Values(CoturnMode{false, false}, CoturnMode{true, false}, CoturnMode{false, true},
                                           CoturnMode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.sendIndications ? "SendIndications" : "Channels") +
                                  (info.param.coalesce ? "Coalesced" : "");
                         });

// uclient over [::1] asking for IPv6 relays (-x), over UDP and over TCP,
// to an echo peer on ::1: nothing lost.
class CoturnIpv6 : public CoturnFixture<bool> {
 protected:
  void SetUp() override {
    if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    Start({"-public-ip", "127.0.0.1", "-public-ip6", "::1", "-users", "user=pass", "-tcp", "-allow-peers",
           "127.0.0.0/8,::1/128"},
          /*ipv6=*/true);
  }
};

TEST_P(CoturnIpv6, RelaysWithoutLoss) {
  std::vector<std::string> args = ClientArgs("::1");
  args.push_back("-x");
  if (GetParam()) args.push_back("-t");
  args.push_back("::1");
  ExpectRelaysWithoutLoss(args);
}

INSTANTIATE_TEST_SUITE_P(Transports, CoturnIpv6, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "TCP" : "UDP"); });

}  // namespace
}  // namespace integration
