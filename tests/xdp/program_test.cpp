// The program with -xdp-interfaces in a network namespace of its own, a
// client and a peer in another, joined by veth pairs (198.18.0.0/15): bound
// channels relayed by the kernel, counted as the server's own traffic, and
// the server relaying in user space when the program cannot load.
#include "integration/process.h"
#include "stun/stun.h"
#include "turn/client/client.h"
#include "turn/proto/attributes.h"
#include "xdp/netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace turn::xdp {
namespace {

using namespace netns_test;
using namespace std::chrono_literals;

const IP serverIP = IP::V4(198, 18, 0, 1);
const IP clientIP = IP::V4(198, 18, 0, 2);
const IP peerIP = IP::V4(198, 18, 0, 3);
constexpr uint16_t channel = 0x4000;

// The client's datagrams through a socket of the far namespace.
class SocketTransport final : public client::Transport {
 public:
  SocketTransport(const Socket& socket, Addr server) : socket_(socket), server_(server) {}
  common::Error Send(std::span<const uint8_t> message) override {
    socket_.SendTo(Bytes(message.begin(), message.end()), server_);
    return {};
  }
  common::Result<size_t> Receive(std::span<uint8_t> buf, std::chrono::milliseconds) override {
    auto d = socket_.Receive();
    if (!d) return common::Fail(common::Error::NewTimeout("nothing received"));
    const size_t n = std::min(d->data.size(), buf.size());
    std::copy_n(d->data.begin(), n, buf.begin());
    return n;
  }

 private:
  const Socket& socket_;
  Addr server_;
};

// UDP datagrams delivered to sockets in the namespace so far (IPv4).
uint64_t udpInDatagrams(const std::string& netns) {
  std::string out;
  if (run("ip netns exec " + netns + " cat /proc/net/snmp", &out) != 0) return 0;
  std::istringstream lines(out);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Udp:", 0) != 0 || ++seen != 2) continue;  // the second Udp: line has the values
    std::istringstream fields(line);
    std::string label;
    uint64_t inDatagrams = 0;
    fields >> label >> inDatagrams;
    return inDatagrams;
  }
  return 0;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrepareTestbed(topo_, pass_); !why.empty()) GTEST_SKIP() << why;
    InNetns in(topo_->far());
    ASSERT_TRUE(in.entered());
    client_.emplace(clientIP);
    peer_.emplace(peerIP);
    ASSERT_NE(client_->addr().port, 0);
    ASSERT_NE(peer_->addr().port, 0);
  }

  // Starts the program in the server's namespace (through `wrapper`, e.g.
  // setpriv, when given) and waits for its listening port.
  void startServer(const std::string& wrapper = "") {
    const std::string cmd = fmt::format(
        "exec ip netns exec {} {} {} -public-ip 198.18.0.1 -port 0 -users alice=secret -allow-peers 198.18.0.0/15 "
        "-xdp-interfaces {} -trace=false",
        topo_->server(), wrapper, TURN_SERVER_BINARY, topo_->serverIf());
    server_ = integration::Process::Start("/bin/sh", {"-c", cmd}, {"BREK_LOG_INFO=all"});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->WaitForStderr("trace lines: off")) << server_->Stderr();
    std::smatch m;
    const std::string err = server_->Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening: UDP 0\.0\.0\.0:(\d+))"))) << err;
    serverAddr_ = Addr::UDP(serverIP, static_cast<uint16_t>(std::stoi(m[1])));
  }

  void TearDown() override {
    if (server_ && !server_->Exited()) {
      ::kill(server_->pid(), SIGTERM);
      (void)server_->Wait();
    }
  }

  // Allocates and binds `channel` to the peer; the relayed address.
  Addr allocateAndBind(client::Client& c) {
    auto answer = c.Allocate();
    EXPECT_TRUE(answer.has_value() && answer->Type.Class == stun::ClassSuccessResponse);
    auto bound = c.Request(stun::MethodChannelBind, proto::ChannelNumber(channel),
                           proto::PeerAddress(peer_->addr().ip, peer_->addr().port));
    EXPECT_TRUE(bound.has_value() && bound->Type.Class == stun::ClassSuccessResponse);
    return c.Relayed();
  }

  std::optional<Topology> topo_;
  PassProgram pass_;
  std::optional<Socket> client_, peer_;
  std::unique_ptr<integration::Process> server_;
  Addr serverAddr_;
};

TEST_F(ProgramTest, KernelRelaysBoundChannelsAndTheSessionCountsThem) {
  startServer();
  const std::string err = server_->Stderr();
  if (const size_t off = err.find("XDP fast path off"); off != std::string::npos) {
    GTEST_SKIP() << "the kernel refuses the program: " << err.substr(off, err.find('\n', off) - off);
  }
  ASSERT_NE(err.find("XDP fast path: on " + topo_->serverIf()), std::string::npos) << err;

  SocketTransport transport(*client_, serverAddr_);
  client::Client c(transport, client::Credentials("alice", "secret"));
  const Addr relayed = allocateAndBind(c);
  ASSERT_EQ(relayed.ip, serverIP);

  // Odd lengths: the program strips the client's padding and pads toward the
  // client as the user-space relay does.
  const std::vector<size_t> sizes = {1, 5, 14, 100, 1001};
  const uint64_t delivered = udpInDatagrams(topo_->server());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Bytes payload = pattern(sizes[i], static_cast<uint8_t>(i));
    client_->SendTo(frame(channel, payload), serverAddr_);
    auto got = peer_->Receive();
    ASSERT_TRUE(got.has_value()) << "payload of " << sizes[i] << " bytes not relayed to the peer";
    EXPECT_EQ(got->data, payload);
    EXPECT_EQ(got->from, relayed);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Bytes payload = pattern(sizes[i], static_cast<uint8_t>(100 + i));
    peer_->SendTo(payload, relayed);
    auto got = client_->Receive();
    ASSERT_TRUE(got.has_value()) << "payload of " << sizes[i] << " bytes not relayed to the client";
    EXPECT_EQ(got->data, frame(channel, payload));
    EXPECT_EQ(got->from, serverAddr_);
  }
  // Not one of them reached a socket of the server's namespace: the kernel
  // relayed them all.
  EXPECT_EQ(udpInDatagrams(topo_->server()), delivered);

  // The binding ends with the allocation; what the kernel relayed is counted
  // in its session line.
  auto deleted = c.Request(stun::MethodRefresh, proto::Lifetime(0s));
  ASSERT_TRUE(deleted.has_value() && deleted->Type.Class == stun::ClassSuccessResponse);
  const uint64_t bytes = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
  const std::string counts =
      fmt::format("client_to_peer_bytes={} client_to_peer_datagrams={} peer_to_client_bytes={} "
                  "peer_to_client_datagrams={}",
                  bytes, sizes.size(), bytes, sizes.size());
  EXPECT_TRUE(server_->WaitForStdout(counts)) << server_->Stdout();

  // The entries went with the allocation: the kernel relays nothing more
  // for the peer (the relay socket is closed, so nothing takes it).
  peer_->SendTo(pattern(8, 1), relayed);
  EXPECT_FALSE(client_->Receive().has_value());
}

TEST_F(ProgramTest, ServesInUserSpaceWhenTheProgramCannotLoad) {
  // As an unprivileged user the kernel refuses to load or attach the program.
  startServer("setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all");
  const std::string err = server_->Stderr();
  size_t lines = 0;
  for (size_t at = err.find("XDP fast path off, relaying in user space: "); at != std::string::npos;
       at = err.find("XDP fast path off", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(err.find("XDP fast path: on"), std::string::npos) << err;

  SocketTransport transport(*client_, serverAddr_);
  client::Client c(transport, client::Credentials("alice", "secret"));
  const Addr relayed = allocateAndBind(c);
  const uint64_t delivered = udpInDatagrams(topo_->server());
  const Bytes payload = pattern(13, 7);
  client_->SendTo(frame(channel, payload), serverAddr_);
  auto got = peer_->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, payload);
  peer_->SendTo(payload, relayed);
  auto back = client_->Receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, frame(channel, payload));
  // The user-space relay read both.
  EXPECT_GE(udpInDatagrams(topo_->server()), delivered + 2);
}

}  // namespace
}  // namespace turn::xdp
