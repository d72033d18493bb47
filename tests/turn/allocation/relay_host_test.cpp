// The relay loop over real loopback UDP sockets of the host network.
#include "fixture.h"
#include "net/host_udp_conn.h"
#include "support/host_relay.h"
#include "turn/proto/channel_data.h"

#include <gtest/gtest.h>

namespace turn::allocation::testing {
namespace {

// Sends datagrams of 1500, 1501, 9000 and 3 bytes from a bound peer to the relayed address and
// expects just two ChannelData frames on the fake client socket, carrying 1500 and 3 bytes. The
// short one goes last, so its arrival shows that the loop keeps relaying after the drops.
TEST(RelayOverHostUDPTest, LongDatagramIsDroppedNotCut) {
  auto log = std::make_shared<CapturingLogger>();
  auto turnSocket = std::make_shared<FakePacketConn>(UDP("0.0.0.0:3478"));
  auto m = testsupport::NewLoopbackRelayManager(log);
  ASSERT_NE(m, nullptr);
  const FiveTuple tuple{kProtocolUnspecified, UDP("192.0.2.10:5000"), UDP("0.0.0.0:3478")};
  auto a = m->CreateAllocation(tuple, turnSocket, RelayPort::kAny, std::chrono::minutes(1));
  ASSERT_TRUE(a.has_value()) << a.error().Text();

  auto peer = net::HostUDPConn::Listen("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer.has_value());
  // Bound before the peer writes, because the decoding below needs the peer's data to arrive as
  // ChannelData rather than as a Data indication.
  ASSERT_FALSE((*a)->AddChannelBind(NewChannelBind(0x4000, (*peer)->LocalAddr(), log), std::chrono::minutes(1)));

  for (size_t n : {1500, 1501, 9000, 3}) {
    std::vector<uint8_t> payload(n, static_cast<uint8_t>(n));
    ASSERT_FALSE((*peer)->WriteTo(payload, (*a)->RelayAddr()).err);
  }
  ASSERT_TRUE(Eventually([&] { return turnSocket->WriteCount() >= 2; }));
  // Real time: a wrongly relayed third datagram would come through the kernel.
  std::this_thread::sleep_for(50ms);
  auto writes = turnSocket->Writes();
  ASSERT_EQ(writes.size(), 2u);
  proto::ChannelData frame;
  ASSERT_FALSE(frame.Decode(writes[0].bytes));
  EXPECT_EQ(frame.Data.size(), 1500u);
  ASSERT_FALSE(frame.Decode(writes[1].bytes));
  EXPECT_EQ(frame.Data.size(), 3u);
  EXPECT_TRUE(log->Has("longer than 1500 bytes"));

  EXPECT_FALSE(m->Close());
  // Polled, so the allocation need not be gone the moment Close returns.
  EXPECT_TRUE(Eventually([&] { return m->GetAllocation(tuple) == nullptr; }));
  (void)(*peer)->Close();
}

}  // namespace
}  // namespace turn::allocation::testing
