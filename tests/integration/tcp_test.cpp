// TURN over TCP against the built turn-server with -tcp: one allocation's
// whole road over a stream written in odd-sized pieces, coturn's client tools
// relaying over TCP, and connection churn that must leave no descriptors.
#include "integration/process.h"
#include "integration/test_client.h"
#include "stun/stun.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
const std::string kUser = "alice";
const std::string kPassword = "wonderland";

std::optional<stun::Message> DecodeStun(const Bytes& b) {
  stun::Message m;
  if (m.Write(b)) return std::nullopt;
  return m;
}

// The server's descriptors, or -1 when they cannot be read.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

class TcpServer : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(kBinary,
                          {"-public-ip", "127.0.0.1", "-users", kUser + "=" + kPassword, "-tcp", "-allow-peers", "127.0.0.0/8"},
                          {"BREK_LOG_DEBUG=all"});
    ASSERT_NE(server_.process, nullptr) << "server did not start";
  }
  void TearDown() override {
    if (!server_.process) return;
    server_.process->Signal(SIGTERM);
    server_.process->Wait();
    if (HasFailure()) {
      std::string out = server_.process->Stdout();
      std::cerr << "server output (tail):\n" << out.substr(out.size() > 6000 ? out.size() - 6000 : 0)
                << server_.process->Stderr();
    }
  }

  RunningServer server_;
};

TEST_F(TcpServer, BindingOverTcpReportsTheTcpSource) {
  TcpClient c(server_.port);
  ASSERT_TRUE(c.ok());
  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  auto resp = TestClient(c, kUser, kPassword).Transact(*req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Type, stun::BindingSuccess);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*resp));
  EXPECT_EQ(mapped.IP.String(), "127.0.0.1");
  EXPECT_EQ(mapped.Port, c.LocalPort());
}

// Challenge, Allocate, CreatePermission, Send, Data indication back from a
// UDP peer, ChannelBind, ChannelData both ways; every frame the client sends
// arrives in odd-sized pieces, cut inside headers.
TEST_F(TcpServer, WholeRoadOfOneAllocationOverTcp) {
  TcpClient c(server_.port);
  ASSERT_TRUE(c.ok());
  TestClient client(c, kUser, kPassword);
  auto allocated = client.Allocate();
  ASSERT_TRUE(IsSuccess(allocated));
  const common::Addr relayed = client.Relayed();
  EXPECT_EQ(relayed.ip.String(), "127.0.0.1");
  // Over TCP the reflexive address is the client's TCP source.
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*allocated));
  EXPECT_EQ(mapped.Port, c.LocalPort());

  LoopbackUdpSocket peer;
  turn::proto::PeerAddress peerAddr(common::IP::V4(127, 0, 0, 1), peer.Port());
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodCreatePermission, peerAddr))));

  // Send indication out, Data indication back.
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  auto send = stun::Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication), peerAddr,
                          turn::proto::Data(hello));
  ASSERT_TRUE(send);
  ASSERT_TRUE(c.WriteInPieces(send->Raw));
  auto atPeer = peer.RecvFrom(5s);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(atPeer->first, hello);
  EXPECT_EQ(atPeer->second, relayed.port);  // sent from the relay socket
  Bytes reply = {'w', 'o', 'r', 'l', 'd', '!'};
  peer.SendTo(relayed.port, reply);
  auto frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  auto dataInd = DecodeStun(*frame);
  ASSERT_TRUE(dataInd);
  EXPECT_EQ(dataInd->Type, stun::NewType(stun::MethodData, stun::ClassIndication));
  turn::proto::Data data;
  turn::proto::PeerAddress from;
  ASSERT_FALSE(data.GetFrom(*dataInd));
  ASSERT_FALSE(from.GetFrom(*dataInd));
  EXPECT_EQ(Bytes(data.Value.begin(), data.Value.end()), reply);
  EXPECT_EQ(from.Port, peer.Port());

  // A message larger than a datagram buffer crosses the stream whole.
  Bytes big(4000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  auto bigSend = stun::Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication), peerAddr,
                             turn::proto::Data(big));
  ASSERT_TRUE(bigSend);
  ASSERT_TRUE(c.WriteInPieces(bigSend->Raw, {1500, 3, 1000, 17}));
  auto bigAtPeer = peer.RecvFrom(5s);
  ASSERT_TRUE(bigAtPeer);
  EXPECT_EQ(bigAtPeer->first, big);

  // ChannelBind, then ChannelData both ways (padded on the stream).
  turn::proto::ChannelNumber channel(0x4001);
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodChannelBind, channel, peerAddr))));
  turn::proto::ChannelData out;
  out.Number = channel;
  out.Data = hello;
  out.Encode();
  ASSERT_EQ(out.Raw.size(), 12u);
  ASSERT_TRUE(c.WriteInPieces(out.Raw, {3, 2, 7}));
  atPeer = peer.RecvFrom(5s);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(atPeer->first, hello);  // the padding stays on the stream

  peer.SendTo(relayed.port, reply);
  frame = c.ReadFrame();
  ASSERT_TRUE(frame);
  turn::proto::ChannelData in;
  ASSERT_FALSE(in.Decode(*frame));
  EXPECT_EQ(uint16_t(in.Number), 0x4001);
  EXPECT_EQ(Bytes(in.Data.begin(), in.Data.end()), reply);
  EXPECT_EQ(frame->size(), 12u);

  // Regression: a frame of fewer than 9 bytes that is the last thing on the
  // stream is relayed at once, not held back until more bytes come.
  Bytes four = {1, 2, 3, 4};
  out.Data = four;
  out.Encode();
  ASSERT_EQ(out.Raw.size(), 8u);
  ASSERT_TRUE(c.WriteInPieces(out.Raw, {5, 3}));
  atPeer = peer.RecvFrom(5s);
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(atPeer->first, four);
}

TEST_F(TcpServer, GarbageOnTheStreamEndsOnlyThatConnection) {
  TcpClient bad(server_.port), good(server_.port);
  ASSERT_TRUE(bad.ok() && good.ok());
  Bytes garbage(24, 0x01);  // starts like STUN but has no magic cookie
  ASSERT_TRUE(bad.Write(garbage));
  EXPECT_TRUE(bad.WaitClosedByPeer());

  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  EXPECT_TRUE(IsSuccess(TestClient(good, kUser, kPassword).Transact(*req)));
}

// Hundreds of clients that come and go, some with an allocation, some reset,
// some sending garbage: afterwards the server holds about the descriptors it
// held before (no connection or relay socket is left behind).
TEST_F(TcpServer, LostConnectionsLeaveNoDescriptors) {
  const pid_t pid = server_.process->pid();
  ASSERT_GT(OpenDescriptors(pid), 0);

  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  // One whole round first, so that whatever the server opens once (random
  // source, pools) is open before the baseline is taken.
  {
    TcpClient c(server_.port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(IsSuccess(TestClient(c, kUser, kPassword).Allocate()));
  }
  auto settle = [&](int target) {
    int n = OpenDescriptors(pid);
    for (int i = 0; i < 200 && n > target; ++i) {
      std::this_thread::sleep_for(50ms);
      n = OpenDescriptors(pid);
    }
    return n;
  };
  std::this_thread::sleep_for(200ms);
  const int baseline = OpenDescriptors(pid);

  constexpr int kRounds = 6, kPerRound = 50;
  int peakAboveBaseline = 0;
  Bytes garbage(24, 0x01);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<TcpClient>> clients;
    int allocations = 0;
    for (int i = 0; i < kPerRound; ++i) {
      auto& c = clients.emplace_back(std::make_unique<TcpClient>(server_.port));
      ASSERT_TRUE(c->ok());
      switch (i % 3) {
        case 0:
          ASSERT_TRUE(IsSuccess(TestClient(*c, kUser, kPassword).Allocate()));
          ++allocations;
          break;
        case 1:
          ASSERT_TRUE(IsSuccess(TestClient(*c, kUser, kPassword).Transact(*req)));
          break;
        default:
          break;  // connects and says nothing
      }
    }
    // Every connection and relay socket is open on the server now.
    peakAboveBaseline = std::max(peakAboveBaseline, OpenDescriptors(pid) - baseline);
    EXPECT_GE(OpenDescriptors(pid) - baseline, kPerRound + allocations);
    for (int i = 0; i < kPerRound; ++i) {
      switch (i % 4) {
        case 0:
          clients[static_cast<size_t>(i)]->Abort();
          break;
        case 1:
          clients[static_cast<size_t>(i)]->Write(garbage);
          clients[static_cast<size_t>(i)]->Close();
          break;
        default:
          clients[static_cast<size_t>(i)]->Close();
      }
    }
  }
  const int after = settle(baseline + 2);
  EXPECT_LE(after, baseline + 2) << "baseline " << baseline << ", peak +" << peakAboveBaseline;

  // The listener still serves.
  TcpClient c(server_.port);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(IsSuccess(TestClient(c, kUser, kPassword).Transact(*req)));
}

TEST(TcpFlag, OffByDefaultAndWhenFalse) {
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"-tcp=false"}}) {
    std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "a=b"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunningServer s = StartServer(kBinary, args);
    ASSERT_NE(s.process, nullptr);
    TcpClient c(s.port);
    EXPECT_FALSE(c.ok()) << "something listens on TCP with " << testing::PrintToString(extra);
    s.process->Signal(SIGTERM);
    EXPECT_EQ(s.process->Wait().code, 0);
  }
}

TEST(TcpFlag, TakenTcpPortAbortsLikeTheUdpListener) {
  // Hold a TCP port; its UDP twin is almost surely free.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  RunResult r = RunToEnd(kBinary, {"-public-ip", "127.0.0.1", "-users", "a=b", "-tcp", "-port", port});
  ::close(holder);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("Failed to create TURN server listener: listen tcp4 0.0.0.0:" + port), std::string::npos)
      << r.err;
}

// Beyond -max-tcp-connections-per-ip from one source, or -max-tcp-connections
// in all, a new connection is closed at once, with a warning.
TEST(TcpFlag, MaxTcpConnections) {
  RunningServer s = StartServer(kBinary,
                                {"-public-ip", "127.0.0.1", "-users", kUser + "=" + kPassword, "-tcp",
                                 "-max-tcp-connections", "2", "-max-tcp-connections-per-ip", "1"},
                                {"BREK_LOG_WARN=all"});
  ASSERT_NE(s.process, nullptr);
  auto req = stun::Build(stun::TransactionID, stun::BindingRequest);
  ASSERT_TRUE(req);
  TcpClient held(s.port);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(IsSuccess(TestClient(held, kUser, kPassword).Transact(*req)));
  TcpClient sameSource(s.port);
  ASSERT_TRUE(sameSource.ok());
  EXPECT_TRUE(sameSource.WaitClosedByPeer());
  EXPECT_TRUE(s.process->WaitForStdout(" at once: its source holds its share of connections (1)"))
      << s.process->Stdout();

  TcpClient other(s.port, 2);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(IsSuccess(TestClient(other, kUser, kPassword).Transact(*req)));
  TcpClient beyondTheCap(s.port, 3);
  ASSERT_TRUE(beyondTheCap.ok());
  EXPECT_TRUE(beyondTheCap.WaitClosedByPeer());
  EXPECT_TRUE(s.process->WaitForStdout(" at once: open connections at the limit (2)")) << s.process->Stdout();
  s.process->Signal(SIGTERM);
  EXPECT_EQ(s.process->Wait().code, 0);
}

// coturn's client tools as an independent implementation: turnutils_uclient
// over TCP (-t) relays to turnutils_peer, in ChannelData and in Send/Data
// indication mode, at a modest rate, with nothing lost.
TEST_F(TcpServer, CoturnClientOverTcpLosesNothing) {
  if (!std::filesystem::exists("/usr/bin/turnutils_uclient") || !std::filesystem::exists("/usr/bin/turnutils_peer")) {
    GTEST_SKIP() << "coturn client tools not installed";
  }
  RunningPeer peer = StartEchoPeer();
  ASSERT_NE(peer.process, nullptr) << "turnutils_peer did not start";
  const uint16_t peerPort = peer.port;

  for (bool indications : {false, true}) {
    SCOPED_TRACE(indications ? "Send/Data indications" : "ChannelData");
    std::vector<std::string> args = {"-t", "-u", kUser, "-w", kPassword, "-p", std::to_string(server_.port),
                                     "-e", "127.0.0.1", "-r", std::to_string(peerPort), "-c",
                                     "-m", "2", "-n", "40", "-l", "170"};
    if (indications) args.push_back("-s");
    args.push_back("127.0.0.1");
    RunResult r = RunToEnd("/usr/bin/turnutils_uclient", args, {}, 60s);
    ASSERT_TRUE(r.status.exited) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Total lost packets (\d+))"))) << r.out << r.err;
    EXPECT_EQ(m[1], "0") << r.out;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))"))) << r.out;
    EXPECT_EQ(m[1], "80");
    EXPECT_EQ(m[2], "80");
  }
  peer.process->Signal(SIGTERM);
  peer.process->Wait();
}

}  // namespace
}  // namespace integration
