// The program's relay policy and quotas from the outside: loopback peers are
// refused unless -allow-peers opens them, the listening port never, and the
// quota flags bound allocations.
#include "integration/process.h"
#include "integration/test_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace integration {
namespace {

const std::string kBinary = TURN_SERVER_BINARY;
const std::string kLogStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

using turn::proto::ChannelNumber;
using turn::proto::PeerAddress;

int ErrorCodeOf(const std::optional<stun::Message>& m) {
  stun::ErrorCodeAttribute code;
  if (!m || code.GetFrom(*m)) return -1;
  return code.Code;
}

class Policy : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "user=pass"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = StartServer(kBinary, args);
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  }
  void TearDown() override {
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      server_.process->Wait(10s);
    }
  }
  RunningServer server_;
};

TEST_F(Policy, LoopbackPeerIsRefusedByDefault) {
  Start({});
  EchoPeer peer;
  TestClient client(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(client.Allocate()));
  const PeerAddress attr(peer.Addr().ip, peer.Addr().port);
  EXPECT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodCreatePermission, attr))), 403);
  EXPECT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4000), attr))), 403);
  const std::vector<uint8_t> data{'x'};
  client.SendIndication(peer.Addr(), data);
  client.SendChannelData(0x4000, data);
  EXPECT_FALSE(client.Recv(300ms).has_value());
  EXPECT_EQ(peer.Echoed(), 0);
}

TEST_F(Policy, AllowPeersOpensLoopbackButNotTheListeningPort) {
  Start({"-allow-peers", "127.0.0.0/8"});
  EchoPeer peer;
  TestClient client(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(client.Allocate()));
  const PeerAddress attr(peer.Addr().ip, peer.Addr().port);
  ASSERT_TRUE(IsSuccess(client.Transact(client.Authed(stun::MethodCreatePermission, attr))));
  const std::vector<uint8_t> data{'h', 'e', 'y'};
  client.SendIndication(peer.Addr(), data);
  auto back = client.Recv();
  ASSERT_TRUE(back.has_value());
  stun::Message m;
  ASSERT_FALSE(m.Write(*back));
  turn::proto::Data echoed;
  ASSERT_FALSE(echoed.GetFrom(m));
  EXPECT_TRUE(std::ranges::equal(echoed.Value, data));

  // The server's own listening port stays closed to relaying.
  const PeerAddress self(common::IP::V4(127, 0, 0, 1), server_.port);
  EXPECT_EQ(ErrorCodeOf(client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4001), self))), 403);
}

TEST_F(Policy, UserQuotaRefusesTheSecondAllocation) {
  Start({"-user-quota", "1"});
  TestClient first(server_.port, "user", "pass"), second(server_.port, "user", "pass");
  ASSERT_TRUE(IsSuccess(first.Allocate()));
  EXPECT_EQ(ErrorCodeOf(second.Allocate()), 486);
  // Deleting the first frees its place at once.
  ASSERT_TRUE(IsSuccess(first.Transact(first.Authed(stun::MethodRefresh, turn::proto::Lifetime(0s)))));
  EXPECT_TRUE(IsSuccess(second.Transact(
      second.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)))));
}

// Like the users: nothing is opened, status 2, and the message names the
// flag and the item.
TEST(PolicyFlags, MalformedRangesAndQuotasExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-allow-peers", "10.0.0/8"}, "-allow-peers: invalid address prefix \"10.0.0/8\": not an IP address"},
      {{"-deny-peers", "192.0.2.0/24,"}, "-deny-peers: invalid address prefix \"\": empty item"},
      {{"-allow-peers", "10.1.2.3/8"}, "-allow-peers: invalid address prefix \"10.1.2.3/8\""},
      {{"-user-quota", "-1"}, "invalid -user-quota -1: must be 0 (no limit) or more"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "a=b", "-port",
                                     std::to_string(FreeUdpPort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunToEnd(kBinary, args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + kLogStamp))) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace integration
