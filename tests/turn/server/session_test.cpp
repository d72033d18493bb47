// The session lines: one info line when an allocation is made and one when it
// ends, with the user, the five-tuple, the relayed address, and at the end
// the duration, the traffic each way and why it ended.
#include "turn/allocation/manager.h"
#include "turn/server/fixture.h"
#include "turn/server/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace turn::server::testing {
namespace {

class SessionLineTest : public HandlerTest {
 protected:
  allocation::FiveTuple ClientFiveTuple() const {
    return {allocation::kProtocolUDP, client, conn->LocalAddr()};
  }
  // The exact start line of the client's allocation, made by `user`.
  std::string CreatedLine(std::string_view quotedUser, const common::Addr& relayed) const {
    return fmt::format("Info allocation created: user={} transport=udp client=127.0.0.1:40000 server=0.0.0.0:3478 "
                       "relayed={}",
                       quotedUser, relayed);
  }
  std::string EndedPrefix(std::string_view reason, std::string_view quotedUser, const common::Addr& relayed) const {
    return fmt::format("Info allocation ended: reason={} user={} transport=udp client=127.0.0.1:40000 "
                       "server=0.0.0.0:3478 relayed={} duration=",
                       reason, quotedUser, relayed);
  }
};

// A whole session: data both ways, then a deletion. Bytes are application
// data; the duration is on the server's clock.
TEST_F(SessionLineTest, EndLineCountsTheTrafficEachWayAndTheDuration) {
  Allocate();
  const common::Addr relayed = ClientAllocation()->RelayAddr();
  EXPECT_TRUE(log->HasLine(CreatedLine(R"("user")", relayed)));

  LoopbackUdpSocket peer;
  ASSERT_FALSE(Handle(Authed(stun::MethodCreatePermission, proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
  TakeAnswer();
  for (size_t size : {5, 7}) {
    stun::Message send;
    ASSERT_FALSE(send.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                            proto::PeerAddress(peer.Addr().ip, peer.Addr().port),
                            proto::Data(std::vector<uint8_t>(size, 'x'))));
    ASSERT_FALSE(Handle(send));
    ASSERT_TRUE(peer.RecvFrom().has_value());
  }
  peer.SendTo(relayed, std::vector<uint8_t>(3, 'r'));
  ASSERT_TRUE(Eventually([&] { return conn->WriteCount() == 1; }));
  TakeAnswer();

  clock->Advance(90s);
  nonce = NonceFor();
  ASSERT_FALSE(Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))));
  TakeAnswer();
  EXPECT_TRUE(log->HasLine(EndedPrefix("deleted", R"("user")", relayed) +
                           "90.000s client_to_peer_bytes=12 client_to_peer_datagrams=2 peer_to_client_bytes=3 "
                           "peer_to_client_datagrams=1"))
      << ::testing::PrintToString(log->Lines());
}

// Every way an allocation ends names its reason, exactly once. The user name
// is client input: it is escaped and quoted.
TEST_F(SessionLineTest, EachWayOfEndingNamesItsReasonOnce) {
  const std::string oddUser = "ev\"il\nname";
  users[oddUser] = TestKey(oddUser, kRealm, kPassword);
  const std::string quoted = R"("ev\"il\nname")";
  struct Case {
    std::string reason;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"expired", [this] { clock->Advance(kDefaultAllocationLifetime + 1s); }},
      {"deleted", [this] { manager->DeleteAllocation(ClientFiveTuple()); }},
      {"connection_closed",
       [this] { manager->DeleteAllocation(ClientFiveTuple(), allocation::EndReason::kConnectionClosed); }},
      {"socket_failed", [this] { (void)ClientAllocation()->RelaySocket()->Close(); }},
      // Once the server is stopping, whatever ends an allocation.
      {"server_stop",
       [this] {
         manager->MarkStopping();
         manager->DeleteAllocation(ClientFiveTuple(), allocation::EndReason::kConnectionClosed);
       }},
      {"server_stop", [this] { (void)manager->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    UseManager(nullptr);
    nonce = NonceFor();
    const size_t linesBefore = log->Lines().size();
    ASSERT_FALSE(Handle(AuthedAs(oddUser, stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP))));
    TakeAnswer();
    const common::Addr relayed = ClientAllocation()->RelayAddr();
    EXPECT_TRUE(log->HasLine(CreatedLine(quoted, relayed)));
    c.end();
    const std::string ended = EndedPrefix(c.reason, quoted, relayed);
    EXPECT_TRUE(Eventually([&] { return ClientAllocation() == nullptr && log->Has(ended); }));
    const auto lines = log->Lines();
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<ptrdiff_t>(linesBefore), lines.end(),
                            [](const std::string& l) { return l.starts_with("Info allocation ended:"); }),
              1);
  }
}

}  // namespace
}  // namespace turn::server::testing
