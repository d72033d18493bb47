/*
 * Exercises single-datagram reads and writes of a UDP socket over loopback, with its close,
 * deadline, dial and option behaviour. Most tests bind sockets to kernel-chosen ports, write from
 * the test thread, then run the read as a coroutine on the pool and wait on its future. A write
 * may come before the read because the datagram queues in the receiving socket. The read fills the
 * test's own buffer, so that buffer must stay alive and untouched until the future is ready.
 */
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "net/host_udp_conn.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using common::errIOTimeout;
using common::errShortBuffer;
using common::errUseOfClosedNetworkConn;

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::shared_ptr<HostUDPConn> ListenLoopback() {
  auto conn = HostUDPConn::Listen("udp4", "127.0.0.1:0");
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return *conn;
}

// Runs ReadFrom on the pool; the future is ready when the read ends.
std::future<common::ReadFromResult> StartRead(std::shared_ptr<HostUDPConn> conn, std::vector<uint8_t>& buf) {
  // buf is passed by reference and filled from a pool thread; look at it only after the future is
  // ready.
  return asio::co_spawn(common::Executor(), conn->ReadFrom(buf), asio::use_future);
}

TEST(HostUDPConn, SendsAndReceivesOverLoopback) {
  auto a = ListenLoopback();
  auto b = ListenLoopback();
  ASSERT_EQ(a->LocalAddr().ip, IP::V4(127, 0, 0, 1));
  ASSERT_NE(a->LocalAddr().port, 0);

  std::array<uint8_t, 5> msg{1, 2, 3, 4, 5};
  auto w = a->WriteTo(msg, b->LocalAddr());
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 5u);

  std::vector<uint8_t> buf(1500);
  auto fut = StartRead(b, buf);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.addr, a->LocalAddr());
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
}

// A datagram longer than the buffer must never look like a whole one: the
// relay path drops such datagrams instead of passing on cut data.
TEST(HostUDPConn, OversizedDatagramReportsShortBuffer) {
  auto a = ListenLoopback();
  auto b = ListenLoopback();
  // One byte over the 1500-byte buffer and exactly its size, to pin the boundary. The fill bytes 7
  // and 8 tell the two apart.
  std::vector<uint8_t> big(1501, 7), exact(1500, 8);
  ASSERT_FALSE(a->WriteTo(big, b->LocalAddr()).err);
  ASSERT_FALSE(a->WriteTo(exact, b->LocalAddr()).err);

  std::vector<uint8_t> buf(1500);
  auto first = StartRead(b, buf).get();
  EXPECT_EQ(first.err, errShortBuffer);
  // n counts the bytes stored, not the 1501 that were sent, so the error is the only sign that
  // data was cut.
  EXPECT_EQ(first.n, 1500u);
  EXPECT_EQ(first.addr, a->LocalAddr());

  auto second = StartRead(b, buf).get();
  EXPECT_FALSE(second.err) << second.err.Text();
  // The 1501st byte of the first datagram is dropped, not kept for the next read: the second read
  // returns the whole second datagram.
  EXPECT_EQ(second.n, 1500u);
  EXPECT_EQ(buf[1499], 8);
}

TEST(HostUDPConn, CloseEndsPendingReadAndLaterCalls) {
  auto conn = ListenLoopback();
  std::vector<uint8_t> buf(100);
  auto fut = StartRead(conn, buf);
  // The timeout here is the wanted result: it shows that the read is still waiting, so the Close
  // below acts on a pending read.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  // Close runs on a thread that is neither the test's nor the pool's, to show it can end a read
  // from outside.
  std::thread closer([conn] { EXPECT_FALSE(conn->Close()); });
  closer.join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_TRUE(r.err.Is(errUseOfClosedNetworkConn)) << r.err.Text();
  // The text needs the local address, so LocalAddr must still answer after Close.
  EXPECT_EQ(r.err.Text(), "read udp4 " + conn->LocalAddr().String() + ": use of closed network connection");

  EXPECT_TRUE(StartRead(conn, buf).get().err.Is(errUseOfClosedNetworkConn));
  std::array<uint8_t, 1> one{};
  EXPECT_TRUE(conn->WriteTo(one, conn->LocalAddr()).err.Is(errUseOfClosedNetworkConn));
  // A second Close is harmless but reports the same error as reads and writes on a closed socket.
  EXPECT_TRUE(conn->Close().Is(errUseOfClosedNetworkConn));
}

TEST(HostUDPConn, ReadDeadlineEndsPendingReadAndCanBeCleared) {
  auto conn = ListenLoopback();
  std::vector<uint8_t> buf(100);

  // A deadline set while the read waits ends it.
  auto fut = StartRead(conn, buf);
  ASSERT_FALSE(conn->SetReadDeadline(common::Clock::now() + 30ms));
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_TRUE(r.err.Is(errIOTimeout)) << r.err.Text();
  EXPECT_TRUE(r.err.Timeout());

  // A passed deadline fails the next read at once, even with data queued.
  auto peer = ListenLoopback();
  std::array<uint8_t, 3> msg{9, 9, 9};
  ASSERT_FALSE(peer->WriteTo(msg, conn->LocalAddr()).err);
  // The datagram was sent before this, so a read that tried the socket before checking the
  // deadline would succeed and fail the test.
  ASSERT_FALSE(conn->SetReadDeadline(common::Clock::now() - 1s));
  EXPECT_TRUE(StartRead(conn, buf).get().err.Timeout());

  // Clearing it lets the queued datagram through.
  ASSERT_FALSE(conn->SetReadDeadline({}));
  auto ok = StartRead(conn, buf);
  ASSERT_EQ(ok.wait_for(5s), std::future_status::ready);
  // Three bytes arrive, so the read that timed out did not consume the datagram.
  EXPECT_EQ(ok.get().n, 3u);
}

TEST(HostUDPConn, ConcurrentWritersAllArrive) {
  auto a = ListenLoopback();
  auto b = ListenLoopback();
  // 200 datagrams of two bytes. They stay queued until all writers have joined, so the total must
  // fit the receive buffer; UDP drops what does not.
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the rest can be captured by
    // reference since the joins below come before those locals go away.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::array<uint8_t, 2> msg{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        EXPECT_FALSE(a->WriteTo(msg, b->LocalAddr()).err);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::vector<uint8_t> buf(10);
  int got = 0;
  // One absolute deadline covers the whole loop. If a datagram is lost, the read fails after at
  // most five seconds and the count falls short, instead of the test hanging.
  ASSERT_FALSE(b->SetReadDeadline(common::Clock::now() + 5s));
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    auto r = StartRead(b, buf).get();
    if (r.err) break;
    EXPECT_EQ(r.n, 2u);
    ++got;
  }
  EXPECT_EQ(got, kThreads * kPerThread);
}

TEST(HostUDPConn, ConnectedSocketReadsAndWritesItsPeer) {
  auto server = ListenLoopback();
  // No local address is given, so the kernel picks one; the server learns it from the ping and
  // replies to r.addr.
  auto dialed = HostUDPConn::Dial("udp4", std::nullopt, server->LocalAddr());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Text();
  auto client = *dialed;
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());

  std::array<uint8_t, 2> ping{1, 2};
  ASSERT_FALSE(client->Write(ping).err);
  std::vector<uint8_t> buf(10);
  auto r = StartRead(server, buf).get();
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(server->WriteTo(std::span(buf.data(), r.n), r.addr).err);
  auto back = asio::co_spawn(common::Executor(), client->Read(buf), asio::use_future).get();
  EXPECT_FALSE(back.err);
  EXPECT_EQ(back.n, 2u);

  // The two kinds of write do not mix: a connected socket refuses WriteTo even to its own peer,
  // and an unconnected one refuses Write, having no peer to send to.
  EXPECT_TRUE(client->WriteTo(ping, server->LocalAddr()).err);
  EXPECT_TRUE(server->Write(ping).err);
}

// Each case fails at a different step: network name, host and port split, port range (70000 is
// above 65535), address family, name lookup. The full text is compared, so the order of the
// wrapped parts matters too.
TEST(HostUDPConn, ListenRejectsBadInput) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:0", "listen tcp 127.0.0.1:0: unknown network tcp"},
      {"udp4", "127.0.0.1", "listen udp4 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"udp4", "127.0.0.1:70000", "listen udp4 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"udp4", "[::1]:0", "listen udp4 [::1]:0: address ::1: non-IPv4 address"},
      {"udp4", "example.invalid:0", "listen udp4 example.invalid:0: lookup example.invalid: no such host"},
  };
  for (const auto& c : cases) {
    auto r = HostUDPConn::Listen(c.network, c.address);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(HostUDPConn, SetLocalAddrChangesOnlyTheReport) {
  auto a = ListenLoopback();
  auto b = ListenLoopback();
  Addr bound = a->LocalAddr();
  // This address is not one the socket is bound to, so if sending used it, the source check at the
  // end would fail.
  a->SetLocalAddr(Addr::UDP(IP::V4(203, 0, 113, 9), bound.port));
  EXPECT_EQ(a->LocalAddr().String(), fmt::format("203.0.113.9:{}", bound.port));

  std::array<uint8_t, 1> msg{42};
  ASSERT_FALSE(a->WriteTo(msg, b->LocalAddr()).err);
  std::vector<uint8_t> buf(10);
  auto r = StartRead(b, buf).get();
  EXPECT_EQ(r.addr, bound);
}

TEST(HostUDPConn, SocketBufferOptionIsAskedOfTheKernel) {
  constexpr int kAsked = 96 * 1024;  // below every system's cap
  auto conn = HostUDPConn::Listen("udp4", "127.0.0.1:0", UDPOptions{.SocketBuffer = kAsked});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto got = (*conn)->SocketBuffers();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Linux reports twice what it granted (its bookkeeping included).
  EXPECT_EQ(got->first, 2 * kAsked);
  EXPECT_EQ(got->second, 2 * kAsked);
}

}  // namespace
}  // namespace net
