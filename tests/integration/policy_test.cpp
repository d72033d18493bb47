// The program's relay policy and quotas from the outside: loopback peers are
// refused unless -allow-peers opens them, the listening port never, and the
// quota flags bound allocations.
#include "integration/process.h"
#include "integration/test_client.h"

#include <gtest/gtest.h>

#include <string>

namespace integration {
namespace {

// Each test starts its own server child through the Policy fixture, logs in with TestClient as
// user/pass and, where relaying matters, aims at an EchoPeer. An allocation must succeed first, so
// that a later refusal can be put down to the policy or quota under test. Refusals are read as
// STUN error codes. TearDown stops the child, so no allocation or quota count reaches the next
// test.
const std::string kBinary = TURN_SERVER_BINARY;

using turn::proto::ChannelNumber;
using turn::proto::PeerAddress;

// Returns -1 both for no answer and for an answer without an error code, such as a success, so a
// check for 403 or 486 fails in either case.
int ErrorCodeOf(const std::optional<stun::Message>& m) {
  stun::ErrorCodeAttribute code;
  if (!m || code.GetFrom(*m)) return -1;
  return code.Code;
}

class Policy : public ::testing::Test {
 protected:
  // StartServer adds -port with a free port of its own choosing, so tests must take the port from
  // server_.port.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-public-ip", "127.0.0.1", "-users", "user=pass"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = StartServer(kBinary, args);
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  }
  void TearDown() override {
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      // Kills the child with SIGKILL if SIGTERM has not ended it within 10 s.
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
  // The 300 ms wait also gives a wrongly relayed datagram time to reach the peer before its count
  // is read.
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
  // No channel is bound here, so the echo comes back as a STUN message with a Data attribute.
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
  // Both clients share one user name, and the quota counts per user: 1 is already open.
  EXPECT_EQ(ErrorCodeOf(second.Allocate()), 486);
  // Deleting the first frees its place at once.
  ASSERT_TRUE(IsSuccess(first.Transact(first.Authed(stun::MethodRefresh, turn::proto::Lifetime(0s)))));
  EXPECT_TRUE(IsSuccess(second.Transact(
      second.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)))));
}

}  // namespace
}  // namespace integration
