// Two servers as a fleet: each names the other with -alternate-servers, so
// that a drained server sends new clients on (300 Try Alternate) while the
// calls it carries go on. Clients are this project's test client and coturn's
// turnutils_uclient (run as a black box), which follows 300 answers.
#include "integration/process.h"
#include "integration/test_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
constexpr const char* kClient = "/usr/bin/turnutils_uclient";
constexpr const char* kPeer = "/usr/bin/turnutils_peer";

// Per uclient run: a few clients, a few messages 20 ms apart (a second or two
// of load). Each of its clients makes two allocations.
constexpr int kClients = 2;
constexpr int kMessages = 60;
constexpr size_t kAllocationsPerRun = 2 * kClients;

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

// The settings both servers share: the echo peer is on loopback, which the
// program denies by default.
std::vector<std::string> ServerArgs(uint16_t alternatePort) {
  return {"-public-ip", "127.0.0.1", "-users", "user=pass", "-allow-peers", "127.0.0.0/8", "-threads", "2",
          "-alternate-servers", "127.0.0.1:" + std::to_string(alternatePort)};
}

// A server of the rolled fleet on `port` (the other server names it, so it
// cannot move), once it answers a Binding request; null when it does not.
// uclient leaves some of its allocations behind when it ends (of the four a
// run of two clients makes, two stay until their lifetime ends), so a drain
// ends at its timeout, as a fleet's would with clients that vanish; the
// timeout is far longer than a run.
RunningServer StartOn(uint16_t port, uint16_t alternatePort) {
  std::vector<std::string> args = ServerArgs(alternatePort);
  args.insert(args.end(), {"-port", std::to_string(port), "-drain-timeout", "10s"});
  auto p = Process::Start(kBinary, args);
  if (!p || !AnswersBinding(*p, port)) return {};
  return {std::move(p), port};
}

// How many times `text` occurs in `s`.
size_t Count(const std::string& s, std::string_view text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

constexpr std::string_view kAllocated = "Outbound STUN: Allocate success response";

// Waits until `server` has answered `n` Allocates with success in all.
bool AllocatedAtLeast(Process& server, size_t n) {
  return server.WaitForStdoutMatch([n](const std::string& out) { return Count(out, kAllocated) >= n; }, 10s);
}

// A turnutils_uclient run against 127.0.0.1:`port`, relaying to the echo
// peer over channels.
std::unique_ptr<Process> StartLoad(uint16_t port, uint16_t peerPort) {
  return Process::Start(kClient, {"-u", "user", "-w", "pass", "-p", std::to_string(port), "-e", "127.0.0.1", "-r",
                                  std::to_string(peerPort), "-c", "-m", std::to_string(kClients), "-n",
                                  std::to_string(kMessages), "-l", "100", "127.0.0.1"});
}

// The run ended well and every message came back. Its summary lines:
//   "... start_mclient: tot_send_msgs=40, tot_recv_msgs=40"
//   "... Total lost packets 0 (0.000000%), total send dropped 0 (...)"
void ExpectNothingLost(Process& load, std::string_view what) {
  SCOPED_TRACE(what);
  const ExitStatus st = load.Wait(60s);
  const std::string out = load.Stdout() + load.Stderr();
  ASSERT_TRUE(st.exited && st.code == 0) << out;
  std::smatch m;
  static const std::regex lost(R"(Total lost packets (\d+))");
  static const std::regex totals(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
  ASSERT_TRUE(std::regex_search(out, m, lost)) << out;
  EXPECT_EQ(std::stol(m[1]), 0) << out;
  ASSERT_TRUE(std::regex_search(out, m, totals)) << out;
  EXPECT_EQ(std::stol(m[1]), kClients * kMessages) << out;
  EXPECT_EQ(std::stol(m[2]), kClients * kMessages) << out;
}

// The server drains to its end and exits 0: when its last allocation is
// gone, or (unless `whenEmpty`) at the drain timeout. How many allocations
// uclient leaves behind is its own affair, so a drain under its load may end
// either way.
void ExpectDrainedOut(RunningServer& server, bool whenEmpty) {
  const ExitStatus st = server.process->Wait(30s);
  const std::string err = server.process->Stderr();
  EXPECT_TRUE(st.exited && st.code == 0) << err;
  const bool emptied = err.find("stopping after the drain with 0 allocations open\n") != std::string::npos;
  const bool timedOut = err.find("stopping at the drain timeout with ") != std::string::npos;
  EXPECT_TRUE(whenEmpty ? emptied : emptied || timedOut) << err;
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed(kClient) || !Installed(kPeer)) {
      GTEST_SKIP() << "coturn's client tools (turnutils_uclient, turnutils_peer) are not installed";
    }
    peer_ = StartEchoPeer(kPeer);
    ASSERT_NE(peer_.process, nullptr) << "turnutils_peer did not start";
  }

  void TearDown() override {
    for (auto* p : {&peer_.process, &one_.process, &two_.process}) {
      if (!*p) continue;
      (*p)->Signal(SIGTERM);
      (*p)->Wait(10s);
    }
  }

  common::Addr Peer() const { return Loopback(peer_.port); }

  RunningPeer peer_;
  RunningServer one_;
  RunningServer two_;
};

// An allocation sends `hello` to the peer in a Send indication; the echo
// comes back in a Data indication.
void ExpectRelayed(TestClient& client, const common::Addr& peer, const std::vector<uint8_t>& hello) {
  client.SendIndication(peer, hello);
  auto back = client.Recv(5s);
  ASSERT_TRUE(back.has_value());
  stun::Message data;
  ASSERT_FALSE(data.Write(*back));
  EXPECT_EQ(data.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  turn::proto::Data payload;
  ASSERT_FALSE(payload.GetFrom(data));
  EXPECT_TRUE(std::ranges::equal(payload.Value, hello));
}

// Server 1 drains: allocation A on it keeps relaying, a new Allocate is sent
// to server 2 in a signed 300, uclient follows that to server 2 and relays
// there, and server 1 exits 0 once A is released.
TEST_F(Fleet, DrainingServerSendsNewClientsToTheOtherWhileItsCallsGoOn) {
  two_ = StartServer(kBinary, ServerArgs(1));  // its own alternate is not used here
  ASSERT_NE(two_.process, nullptr);
  one_ = StartServer(kBinary, ServerArgs(two_.port));
  ASSERT_NE(one_.process, nullptr);

  TestClient a(one_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(a.Allocate()));
  ASSERT_TRUE(IsSuccess(a.Transact(a.Authed(stun::MethodCreatePermission,
                                            turn::proto::PeerAddress(Peer().ip, Peer().port)))));
  ExpectRelayed(a, Peer(), {'b', 'e', 'f', 'o', 'r', 'e'});

  ASSERT_TRUE(one_.process->Signal(SIGUSR1));
  ASSERT_TRUE(one_.process->WaitForStderr("draining on SIGUSR1")) << one_.process->Stderr();

  TestClient b(one_.port, "user", "pass");
  auto redirect = b.Allocate();
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->Type, stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse));
  stun::ErrorCodeAttribute code;
  ASSERT_FALSE(code.GetFrom(*redirect));
  EXPECT_EQ(static_cast<int>(code.Code), 300);
  stun::AlternateServer alternate;
  ASSERT_FALSE(alternate.GetFrom(*redirect));
  EXPECT_EQ(alternate.IP, common::IP::V4(127, 0, 0, 1));
  EXPECT_EQ(alternate.Port, two_.port);
  EXPECT_FALSE(stun::MessageIntegrity(b.Key()).Check(*redirect)) << "the redirect is signed";

  auto load = StartLoad(one_.port, peer_.port);
  ASSERT_NE(load, nullptr);
  ExpectNothingLost(*load, "uclient sent from server 1 to server 2");
  EXPECT_EQ(Count(one_.process->Stdout(), kAllocated), 1u) << "only A was made on server 1";
  EXPECT_GE(Count(two_.process->Stdout(), kAllocated), size_t{kClients});

  // A goes on through the drain, and its end ends the drain.
  ExpectRelayed(a, Peer(), {'a', 'f', 't', 'e', 'r'});
  EXPECT_FALSE(one_.process->Exited());
  ASSERT_TRUE(IsSuccess(a.Transact(a.Authed(stun::MethodRefresh, turn::proto::Lifetime(0s)))));
  ExpectDrainedOut(one_, true);
  one_ = {};
}

// The roll of a two-server fleet under load, each server naming the other:
// drain server 1 (new clients go to 2, its own finish), start it again,
// drain server 2 (new clients go to 1). No uclient run loses a message.
TEST_F(Fleet, RollsUnderLoadWithoutLosingAnAllocation) {
  const uint16_t port1 = FreeUdpPort();
  uint16_t port2 = FreeUdpPort();
  for (int i = 0; i < 5 && port2 == port1; ++i) port2 = FreeUdpPort();
  ASSERT_NE(port1, port2);
  one_ = StartOn(port1, port2);
  ASSERT_NE(one_.process, nullptr);
  two_ = StartOn(port2, port1);
  ASSERT_NE(two_.process, nullptr);

  // Drain 1 while a load runs on it; a load started after goes to 2.
  auto staying = StartLoad(port1, peer_.port);
  ASSERT_NE(staying, nullptr);
  ASSERT_TRUE(AllocatedAtLeast(*one_.process, kAllocationsPerRun)) << one_.process->Stdout();
  ASSERT_TRUE(one_.process->Signal(SIGUSR1));
  ASSERT_TRUE(one_.process->WaitForStderr("draining on SIGUSR1")) << one_.process->Stderr();
  auto moved = StartLoad(port1, peer_.port);
  ASSERT_NE(moved, nullptr);
  ExpectNothingLost(*staying, "load on server 1 through its drain");
  ExpectNothingLost(*moved, "load sent from server 1 to server 2");
  // A client sent on makes fewer allocations there than it would have here.
  EXPECT_GE(Count(two_.process->Stdout(), kAllocated), size_t{kClients});
  ExpectDrainedOut(one_, false);
  EXPECT_EQ(Count(one_.process->Stdout(), kAllocated), kAllocationsPerRun) << "only the first load was on server 1";

  // Server 1 again, on its port; then drain 2 the same way.
  one_ = StartOn(port1, port2);
  ASSERT_NE(one_.process, nullptr) << "server 1 did not start again";
  const size_t onTwo = Count(two_.process->Stdout(), kAllocated);
  staying = StartLoad(port2, peer_.port);
  ASSERT_NE(staying, nullptr);
  ASSERT_TRUE(AllocatedAtLeast(*two_.process, onTwo + kAllocationsPerRun)) << two_.process->Stdout();
  ASSERT_TRUE(two_.process->Signal(SIGUSR1));
  ASSERT_TRUE(two_.process->WaitForStderr("draining on SIGUSR1")) << two_.process->Stderr();
  moved = StartLoad(port2, peer_.port);
  ASSERT_NE(moved, nullptr);
  ExpectNothingLost(*staying, "load on server 2 through its drain");
  ExpectNothingLost(*moved, "load sent from server 2 to server 1");
  ExpectDrainedOut(two_, false);
  EXPECT_EQ(Count(two_.process->Stdout(), kAllocated), onTwo + kAllocationsPerRun);
  two_ = {};
  EXPECT_GE(Count(one_.process->Stdout(), kAllocated), size_t{kClients});
  EXPECT_EQ(one_.process->Stdout().find("error when handling datagram"), std::string::npos)
      << one_.process->Stdout();
}

}  // namespace
}  // namespace integration
