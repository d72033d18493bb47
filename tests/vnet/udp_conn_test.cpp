/*
 * Checks virtual UDP chunks, connections and the port map with no network behind them. Connections
 * are opened against a recording observer that supplies the source IP, takes outgoing chunks and
 * hears about closes. Tests play the network themselves: they push inbound chunks with
 * onInboundChunk, read them back, and look at the observer's lists to see what left. Where nothing
 * should arrive a read gets a few milliseconds to prove it; where something must, the wait is long
 * enough for a slow machine.
 */
#include "common/packet_conn.h"
#include "vnet/chunk.h"
#include "vnet/udp_conn.h"
#include "vnet/udp_conn_map.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using common::errNotUDPAddress;
using common::errShortBuffer;
using common::errUseOfClosedNetworkConn;
using testing::Bytes;
using testing::ReadWithin;
using testing::StartRead;
using testing::UDP;

// Records what connections report; the source IP is the local IP or 10.0.0.1.
class FakeObserver final : public connObserver {
 public:
  std::optional<IP> determineSourceIP(const IP& locIP, const IP&) override {
    if (noSource) return std::nullopt;
    return locIP.IsUnspecified() ? IP::V4(10, 0, 0, 1) : locIP;
  }
  void onClosed(const Addr& addr) override { closed.push_back(addr); }
  // The chunk is kept even when writeErr is returned, so written counts refused writes too.
  common::Error write(std::shared_ptr<Chunk> c) override {
    written.push_back(c);
    return writeErr;
  }

  bool noSource = false;
  // A default Error means success, so writes pass until a test sets this.
  common::Error writeErr;
  std::vector<Addr> closed;
  std::vector<std::shared_ptr<Chunk>> written;
};

struct UDPConnTest : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so the records start empty.
  std::shared_ptr<FakeObserver> obs = std::make_shared<FakeObserver>();

  // Without a remote address the connection takes chunks from any source and needs WriteTo; with
  // one it filters by that address and Write works.
  std::shared_ptr<UDPConn> Open(std::string_view local, std::optional<Addr> remote = std::nullopt) {
    auto conn = newUDPConn(UDP(local), remote, obs);
    EXPECT_TRUE(conn.has_value());
    return *conn;
  }

  static std::shared_ptr<Chunk> ChunkFrom(std::string_view src, std::string_view dst, std::string_view data) {
    return std::make_shared<chunkUDP>(UDP(src), UDP(dst), Bytes(data));
  }
};

TEST(Chunk, StringAndTags) {
  chunkUDP c(UDP("10.0.0.1:5000"), UDP("10.0.0.2:6000"));
  c.setTag("1");
  EXPECT_EQ(c.String(), "udp chunk 1 10.0.0.1:5000 => 10.0.0.2:6000");
  // The digits run from 0 to 9 and on through letters, so 10 is "a" and 36 carries into a second
  // digit, "10".
  EXPECT_EQ(FormatBase36(1), "1");
  EXPECT_EQ(FormatBase36(10), "a");
  EXPECT_EQ(FormatBase36(36), "10");
  // Tags count up from one process-wide counter.
  auto a = nextTag(), b = nextTag();
  EXPECT_NE(a, b);
}

TEST(Chunk, CloneIsIndependentAndBadAddressLeavesChunkUnchanged) {
  chunkUDP c(UDP("10.0.0.1:5000"), UDP("10.0.0.2:6000"), Bytes("abc"));
  c.setTag("x");
  // Stamped before cloning, so the equality below shows that the copy carries the time over.
  c.setTimestamp();
  auto copy = c.Clone();
  ASSERT_FALSE(copy->setDestinationAddr("10.9.9.9:1"));
  EXPECT_EQ(c.DestinationAddr(), UDP("10.0.0.2:6000"));
  EXPECT_EQ(copy->Tag(), "x");
  EXPECT_EQ(copy->getTimestamp(), c.getTimestamp());
  EXPECT_EQ(std::string(copy->UserData().begin(), copy->UserData().end()), "abc");
  // Different buffers: changing the payload of one chunk cannot alter the other.
  EXPECT_NE(copy->UserData().data(), c.UserData().data());

  // A true Error means refusal. The first string does not parse, the second has a port above
  // 65535, and neither may leave a half-changed source behind.
  EXPECT_TRUE(c.setSourceAddr("not an address"));
  EXPECT_TRUE(c.setSourceAddr("10.0.0.5:99999"));
  EXPECT_EQ(c.SourceAddr(), UDP("10.0.0.1:5000"));
}

TEST_F(UDPConnTest, NeedsAnObserver) {
  auto conn = newUDPConn(UDP("10.0.0.1:5000"), std::nullopt, nullptr);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "obs cannot be nil");
}

TEST_F(UDPConnTest, WriteToMakesTaggedChunkWithSourceFromObserver) {
  auto conn = Open("0.0.0.0:5000");
  auto w = conn->WriteTo(Bytes("hello"), UDP("10.0.0.2:6000"));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 5u);
  ASSERT_EQ(obs->written.size(), 1u);
  const auto& c = *obs->written[0];
  EXPECT_EQ(c.SourceAddr(), UDP("10.0.0.1:5000"));
  EXPECT_EQ(c.DestinationAddr(), UDP("10.0.0.2:6000"));
  EXPECT_FALSE(c.Tag().empty());
  // WriteTo leaves the timestamp at the clock's zero value; stamping is left to a later
  // setTimestamp.
  EXPECT_EQ(c.getTimestamp(), common::Clock::time_point{});

  obs->writeErr = common::Error::New("router said no");
  // The observer's error comes back as it is, and the count is 0 although the observer was handed
  // the chunk.
  EXPECT_EQ(conn->WriteTo(Bytes("x"), UDP("10.0.0.2:6000")).err, obs->writeErr);
  EXPECT_EQ(conn->WriteTo(Bytes("x"), UDP("10.0.0.2:6000")).n, 0u);
}

TEST_F(UDPConnTest, WriteErrors) {
  auto conn = Open("0.0.0.0:5000");
  EXPECT_EQ(conn->Write(Bytes("x")).err.Text(), "no remAddr defined");
  EXPECT_EQ(conn->WriteTo(Bytes("x"), Addr::TCP(IP::V4(10, 0, 0, 2), 1)).err, errNotUDPAddress);
  obs->noSource = true;
  EXPECT_EQ(conn->WriteTo(Bytes("x"), UDP("10.0.0.2:1")).err.Text(), "something went wrong with locAddr");
}

TEST_F(UDPConnTest, ShortBufferReturnsWhatFitsWithTheSource) {
  auto conn = Open("10.0.0.1:5000");
  conn->onInboundChunk(ChunkFrom("10.0.0.9:7000", "10.0.0.1:5000", "0123456789abcdefghij"));
  // Half the size of the 20-byte payload, so the read must report both an error and the 10 bytes
  // that fit.
  std::vector<uint8_t> buf(10);
  auto r = ReadWithin(conn, buf);
  EXPECT_EQ(r.err, errShortBuffer);  // not wrapped
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(r.addr, UDP("10.0.0.9:7000"));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "0123456789");
}

TEST_F(UDPConnTest, ConnectedConnectionDropsOtherSources) {
  auto conn = Open("10.0.0.1:5000", UDP("10.0.0.2:6000"));
  // The filter compares IP and port: the first chunk differs in the IP, the second in the port,
  // and the third matches both.
  conn->onInboundChunk(ChunkFrom("10.0.0.3:6000", "10.0.0.1:5000", "stranger"));
  conn->onInboundChunk(ChunkFrom("10.0.0.2:6001", "10.0.0.1:5000", "other port"));
  conn->onInboundChunk(ChunkFrom("10.0.0.2:6000", "10.0.0.1:5000", "peer"));
  std::vector<uint8_t> buf(100);
  auto r = ReadWithin(conn, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "peer");
  // The strangers were consumed, not left queued.
  EXPECT_TRUE(ReadWithin(conn, buf, 20ms).err.Timeout());

  ASSERT_FALSE(conn->Write(Bytes("to peer")).err);
  EXPECT_EQ(obs->written.back()->DestinationAddr(), UDP("10.0.0.2:6000"));
}

TEST_F(UDPConnTest, CloseEndsReadsOnceAndTellsTheObserver) {
  auto conn = Open("10.0.0.1:5000");
  std::vector<uint8_t> buf(10);
  auto pending = StartRead(conn, buf);
  // Still waiting after 20 ms, so the read is under way before the chunk and Close arrive.
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  conn->onInboundChunk(ChunkFrom("10.0.0.9:1", "10.0.0.1:5000", "lost"));  // may be read or discarded
  ASSERT_FALSE(conn->Close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // Either outcome is valid, the chunk or the close error, so the result is dropped; what counts
  // is that the read ended.
  pending.get();

  auto r = common::RunSync(conn->ReadFrom(buf));
  // The error is wrapped with operation, network and local address, yet Is still finds the cause
  // inside.
  EXPECT_TRUE(r.err.Is(errUseOfClosedNetworkConn));
  EXPECT_EQ(r.err.Text(), "read udp 10.0.0.1:5000: use of closed network connection");
  EXPECT_EQ(conn->Close().Text(), "already closed");
  // One entry after two Close calls: the second fails without telling the observer again.
  ASSERT_EQ(obs->closed.size(), 1u);
  EXPECT_EQ(obs->closed[0], UDP("10.0.0.1:5000"));
  // Delivery after Close is dropped; writing fails.
  conn->onInboundChunk(ChunkFrom("10.0.0.9:1", "10.0.0.1:5000", "late"));
  EXPECT_TRUE(conn->WriteTo(Bytes("x"), UDP("10.0.0.2:1")).err.Is(errUseOfClosedNetworkConn));
}

TEST_F(UDPConnTest, CloseDiscardsQueuedChunks) {
  auto conn = Open("10.0.0.1:5000");
  conn->onInboundChunk(ChunkFrom("10.0.0.9:1", "10.0.0.1:5000", "queued"));
  ASSERT_FALSE(conn->Close());
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(common::RunSync(conn->ReadFrom(buf)).err.Is(errUseOfClosedNetworkConn));
}

TEST_F(UDPConnTest, DeadlineInThePastEndsOneRead) {
  auto conn = Open("10.0.0.1:5000");
  ASSERT_FALSE(conn->SetReadDeadline(common::Clock::now() - 1s));
  std::vector<uint8_t> buf(10);
  auto first = StartRead(conn, buf);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto r = first.get();
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_EQ(r.err.Text(), "read udp 10.0.0.1:5000: i/o timeout");

  // The next read waits for a chunk.
  auto second = StartRead(conn, buf);
  // A deadline that still applied would have ended this read at once.
  EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
  conn->onInboundChunk(ChunkFrom("10.0.0.9:1", "10.0.0.1:5000", "hi"));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().n, 2u);
}

TEST_F(UDPConnTest, DeadlineEndsAWaitingReadAndZeroClearsIt) {
  auto conn = Open("10.0.0.1:5000");
  std::vector<uint8_t> buf(10);
  auto pending = StartRead(conn, buf);
  // SetDeadline covers reads as well, and must wake a read that began before it was set.
  ASSERT_FALSE(conn->SetDeadline(common::Clock::now() + 20ms));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get().err.Timeout());

  ASSERT_FALSE(conn->SetReadDeadline(common::Clock::now() + 10ms));
  // The zero time point cancels the 10 ms deadline, so the read below is still waiting after 60
  // ms.
  ASSERT_FALSE(conn->SetReadDeadline({}));
  auto next = StartRead(conn, buf);
  EXPECT_EQ(next.wait_for(60ms), std::future_status::timeout);
  // Ends the read, which would otherwise outlive the buffer it fills.
  conn->Close();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
}

TEST_F(UDPConnTest, QueueHoldsAtMost1024Chunks) {
  auto conn = Open("10.0.0.1:5000");
  // Nothing reads during the loop, so payloads "0" to "1023" fill the queue and "1024" finds no
  // room. The last one read being "1023" shows that the newest chunk is dropped, not the oldest.
  for (int i = 0; i < 1025; ++i) {
    conn->onInboundChunk(ChunkFrom("10.0.0.9:1", "10.0.0.1:5000", std::to_string(i)));
  }
  std::vector<uint8_t> buf(10);
  std::string last;
  for (int i = 0; i < 1024; ++i) {
    auto r = ReadWithin(conn, buf);
    ASSERT_FALSE(r.err) << i;
    last.assign(buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(last, "1023");
  EXPECT_TRUE(ReadWithin(conn, buf, 20ms).err.Timeout());
}

TEST_F(UDPConnTest, SetLocalAddrKeepsBoundAddress) {
  auto conn = Open("0.0.0.0:5000");
  conn->SetLocalAddr(UDP("1.2.3.4:5000"));
  EXPECT_EQ(conn->LocalAddr(), UDP("1.2.3.4:5000"));
  EXPECT_EQ(conn->boundAddr(), UDP("0.0.0.0:5000"));
  ASSERT_FALSE(conn->WriteTo(Bytes("x"), UDP("10.0.0.2:1")).err);
  EXPECT_EQ(obs->written.back()->SourceAddr(), UDP("10.0.0.1:5000"));
  conn->Close();
  EXPECT_EQ(obs->closed.back(), UDP("0.0.0.0:5000"));
}

// Port sharing: specific IPs may share a port, the unspecified IP holds it alone.
TEST_F(UDPConnTest, MapPortSharingRules) {
  udpConnMap m;
  auto c1 = Open("10.0.0.1:5000"), c2 = Open("10.0.0.2:5000");
  ASSERT_FALSE(m.insert(c1));
  ASSERT_FALSE(m.insert(c2));
  EXPECT_EQ(m.insert(Open("0.0.0.0:5000")).Text(), "address already in use");
  EXPECT_EQ(m.insert(Open("10.0.0.1:5000")).Text(), "address already in use");
  EXPECT_EQ(m.find(UDP("0.0.0.0:5000")), c1);  // first inserted
  EXPECT_EQ(m.find(UDP("10.0.0.2:5000")), c2);
  EXPECT_EQ(m.find(UDP("10.0.0.3:5000")), nullptr);
  EXPECT_EQ(m.find(UDP("10.0.0.1:5001")), nullptr);

  auto any = Open("0.0.0.0:6000");
  ASSERT_FALSE(m.insert(any));
  EXPECT_EQ(m.insert(Open("10.0.0.1:6000")).Text(), "address already in use");
  EXPECT_EQ(m.find(UDP("10.0.0.3:6000")), any);
  EXPECT_EQ(m.remove(UDP("10.0.0.1:6000")).Text(), "cannot remove an unspecified IP by the specified IP");
  EXPECT_EQ(m.find(UDP("10.0.0.3:6000")), any);
  EXPECT_FALSE(m.remove(UDP("0.0.0.0:6000")));
  EXPECT_EQ(m.find(UDP("10.0.0.3:6000")), nullptr);

  EXPECT_EQ(m.remove(UDP("10.0.0.1:7000")).Text(), "no such UDPConn");
  EXPECT_FALSE(m.remove(UDP("10.0.0.1:5000")));
  EXPECT_EQ(m.find(UDP("0.0.0.0:5000")), c2);
  EXPECT_EQ(m.size(), 1);
  EXPECT_FALSE(m.remove(UDP("10.0.0.2:5000")));
  EXPECT_EQ(m.remove(UDP("10.0.0.2:5000")), errNoSuchUDPConn);  // the empty port entry is gone
}

}  // namespace
}  // namespace vnet
