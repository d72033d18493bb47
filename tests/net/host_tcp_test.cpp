/*
 * Runs the TCP listener and connection over real loopback sockets, checking data flow, close, read
 * deadlines, backpressure and address handling. Accept, Read and dialing are coroutines on the
 * shared runtime: a test either blocks on one with RunSync or starts it and keeps a future, which
 * lets it act while the operation is still pending. Write, Close and SetReadDeadline are plain
 * calls made straight from the test's threads. Pair::Open supplies most tests with a connected
 * pair, and a buffer given to a started read has to outlive that read.
 */
#include "net/host_tcp.h"

#include "common/endpoint.h"
#include "common/packet_conn.h"
#include "common/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using common::errIOTimeout;
using common::errUseOfClosedNetworkConn;

// Returns at once, with the task running on the runtime's executor; its result, or an exception it
// throws, arrives through the future. Unlike a future from std::async, dropping this one does not
// wait for the task.
template <typename T>
std::future<T> Start(asio::awaitable<T> task) {
  return asio::co_spawn(common::Executor(), std::move(task), asio::use_future);
}

// A listener on loopback with one accepted connection and its client side.
struct Pair {
  std::shared_ptr<HostTCPListener> listener;
  std::shared_ptr<common::Conn> server;
  std::shared_ptr<HostTCPConn> client;

  // `clientReceiveBuffer` > 0 pins the client's receive buffer (and so the
  // window it offers) to that size.
  static Pair Open(std::string_view network = "tcp4", std::string_view address = "127.0.0.1:0",
                   std::string_view dialHost = "127.0.0.1", int clientReceiveBuffer = 0) {
    // Failures return a partly filled Pair, because ASSERT_* cannot be used in a function that
    // returns a value. Callers therefore test the pointers before using them.
    Pair p;
    auto l = ListenTCP(network, address);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    if (!l) return p;
    p.listener = *l;
    // Accept is started first so that it can complete while this thread is blocked connecting.
    auto accepted = Start(p.listener->Accept());
    // The listener was given port 0, so the real port is known only from LocalAddr. The host is
    // passed separately because a wildcard listener has no address to dial.
    auto to = common::Addr::TCP(*common::IP::Parse(dialHost), p.listener->LocalAddr().port);
    if (clientReceiveBuffer > 0) {
      asio::ip::tcp::socket s(common::Executor());
      auto ep = common::ToTcpEndpoint(to);
      s.open(ep.protocol());
      // Must come after open, which creates the socket, and before connect, since TCP settles its
      // window scale in the handshake.
      s.set_option(asio::socket_base::receive_buffer_size(clientReceiveBuffer));
      s.connect(ep);
      p.client = std::make_shared<HostTCPConn>(std::move(s));
    } else {
      auto dialed = common::RunSync(DialTCP(to));
      EXPECT_TRUE(dialed.has_value()) << dialed.error().Text();
      if (!dialed) return p;
      p.client = *dialed;
    }
    EXPECT_EQ(accepted.wait_for(5s), std::future_status::ready);
    auto a = accepted.get();
    EXPECT_FALSE(a.err) << a.err.Text();
    p.server = a.conn;
    return p;
  }
};

// Reads exactly n bytes (bounded in reads).
Bytes ReadN(common::Conn& c, size_t n) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (int i = 0; i < 100000 && out.size() < n; ++i) {
    // The span never exceeds what is still missing, so bytes after the first n stay in the stream
    // for the next call. For n = 100000 the first read may take 65536 bytes, and if it does, the
    // next is limited to 34464.
    auto r = common::RunSync(c.Read(std::span(buf).first(std::min(buf.size(), n - out.size()))));
    // End of stream also lands here; the short result is still returned, so the caller's
    // comparison fails too.
    if (r.err) {
      ADD_FAILURE() << "read: " << r.err.Text();
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  return out;
}

TEST(HostTCP, ConnectedPairCarriesBytesBothWaysAndReportsAddresses) {
  auto p = Pair::Open();
  ASSERT_TRUE(p.server && p.client);
  EXPECT_EQ(p.server->LocalAddr(), p.listener->LocalAddr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.server->LocalAddr().net, common::Network::kTCP);
  EXPECT_EQ(p.server->LocalAddr().String(), fmt::format("127.0.0.1:{}", p.listener->LocalAddr().port));

  Bytes hello = {1, 2, 3, 4, 5};
  EXPECT_EQ(p.client->Write(hello).n, hello.size());
  EXPECT_EQ(ReadN(*p.server, hello.size()), hello);
  EXPECT_EQ(p.server->Write(hello).n, hello.size());
  EXPECT_EQ(ReadN(*p.client, hello.size()), hello);

  // The peer's close is a plain EOF.
  EXPECT_FALSE(p.client->Close());
  Bytes buf(16);
  EXPECT_EQ(common::RunSync(p.server->Read(buf)).err, errTCPEOF);
  EXPECT_FALSE(p.server->Close());
  // Only the first Close succeeds; repeating it reports the closed error.
  EXPECT_TRUE(p.server->Close().Is(errUseOfClosedNetworkConn));
  EXPECT_TRUE(p.server->Write(hello).err.Is(errUseOfClosedNetworkConn));
  EXPECT_FALSE(p.listener->Close());
}

// The io thread whose io_context runs `ex`.
std::optional<size_t> IoThreadOf(const asio::any_io_executor& ex) {
  for (size_t i = 0; i < common::IoThreadCount(); ++i) {
    // Executors of the same io_context compare equal. One wrapped in another type, such as a
    // strand, would match none and give nullopt.
    if (ex == asio::any_io_executor(common::IoContext(i).get_executor())) return i;
  }
  return std::nullopt;
}

// Connections go to the io threads in turn, so that many clients' handshakes
// and requests do not all load the thread that accepts.
TEST(HostTCP, AcceptedConnectionsTakeTheIoThreadsInTurn) {
  auto l = ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  const size_t threads = common::IoThreadCount();
  // With a single thread the check below would hold trivially, as (0 + 1) % 1 is 0.
  ASSERT_GE(threads, 2u);
  std::vector<std::shared_ptr<common::Conn>> open;
  std::vector<size_t> owners;
  // Two full rounds make the wrap back to thread 0 visible: with 4 threads, owners might be 2, 3,
  // 0, 1, 2, 3, 0, 1.
  for (size_t i = 0; i < 2 * threads; ++i) {
    auto accepted = Start((*l)->Accept());
    auto dialed = common::RunSync(DialTCP((*l)->LocalAddr()));
    ASSERT_TRUE(dialed.has_value());
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    auto a = accepted.get();
    ASSERT_FALSE(a.err) << a.err.Text();
    auto owner = IoThreadOf(a.conn->GetExecutor());
    ASSERT_TRUE(owner.has_value());
    owners.push_back(*owner);
    open.push_back(a.conn);
    open.push_back(*dialed);
  }
  // Only the step between neighbours is checked, so the turn may begin at any thread.
  for (size_t i = 1; i < owners.size(); ++i) EXPECT_EQ(owners[i], (owners[i - 1] + 1) % threads) << i;
  for (auto& c : open) (void)c->Close();
}

TEST(HostTCP, CloseEndsPendingAcceptAndRead) {
  auto p = Pair::Open();
  ASSERT_TRUE(p.server && p.client);

  auto accept = Start(p.listener->Accept());
  Bytes buf(16);
  auto read = Start(p.server->Read(buf));
  std::this_thread::sleep_for(20ms);  // let both start waiting
  // Both must still be pending here, or the closes below would not be ending anything.
  EXPECT_EQ(accept.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);

  // Closes from a thread that is neither the test's nor an io thread; the join makes sure both
  // calls have returned before the results are checked.
  std::thread([&] {
    p.listener->Close();
    p.server->Close();
  }).join();
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto a = accept.get();
  EXPECT_EQ(a.conn, nullptr);
  EXPECT_TRUE(a.err.Is(errUseOfClosedNetworkConn)) << a.err.Text();
  EXPECT_TRUE(read.get().err.Is(errUseOfClosedNetworkConn));
  // And later calls fail at once.
  EXPECT_TRUE(common::RunSync(p.listener->Accept()).err.Is(errUseOfClosedNetworkConn));
  EXPECT_TRUE(common::RunSync(p.server->Read(buf)).err.Is(errUseOfClosedNetworkConn));
  p.client->Close();
}

TEST(HostTCP, ReadDeadlineEndsPendingReadAndCanBeLifted) {
  auto p = Pair::Open();
  ASSERT_TRUE(p.server && p.client);
  Bytes buf(16);
  auto read = Start(p.server->Read(buf));
  std::this_thread::sleep_for(10ms);
  // Set while the read is already waiting, so the new deadline has to reach an operation in
  // progress.
  EXPECT_FALSE(p.server->SetReadDeadline(common::Clock::now() + 50ms));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  EXPECT_TRUE(r.err.Is(errIOTimeout)) << r.err.Text();
  EXPECT_TRUE(r.err.Timeout());

  // Moving a deadline that has not passed keeps the read going.
  EXPECT_FALSE(p.server->SetReadDeadline(common::Clock::now() + 30ms));
  auto read2 = Start(p.server->Read(buf));
  // An empty Deadline removes the limit. The sleep then runs past the former 30 ms mark, so a read
  // still pending proves that the old timer no longer counts.
  EXPECT_FALSE(p.server->SetReadDeadline(common::Deadline{}));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(read2.wait_for(0s), std::future_status::timeout);
  Bytes one = {7};
  p.client->Write(one);
  ASSERT_EQ(read2.wait_for(5s), std::future_status::ready);
  auto r2 = read2.get();
  EXPECT_FALSE(r2.err) << r2.err.Text();
  EXPECT_EQ(r2.n, 1u);
  p.server->Close();
  p.client->Close();
}

// Several writers at once while the reader is stalled: every Write is either
// taken whole or refused whole, so the reader finds only whole frames, each
// writer's in its own order, and exactly the bytes that were accepted.
TEST(HostTCP, ConcurrentWritesStayWholeUnderBackpressure) {
  // A small client window keeps the kernel from absorbing much on the receiving side, so the
  // server's write queue fills.
  auto p = Pair::Open("tcp4", "127.0.0.1:0", "127.0.0.1", 4096);
  ASSERT_TRUE(p.server && p.client);
  constexpr int kWriters = 4;
  constexpr int kFrames = 2000;
  std::atomic<size_t> acceptedBytes = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        // Frame: writer id, sequence (2 bytes), payload length (2 bytes), payload.
        size_t len = 1000 + static_cast<size_t>((i * 37 + w * 11) % 1200);
        // Lengths run from 1000 to 2199. For w = 1 and i = 300, len is 1000 + 11111 % 1200 = 1311,
        // giving the header 01 01 2C 05 1F and a payload of 2C bytes.
        Bytes f = {static_cast<uint8_t>(w), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                   static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        f.resize(5 + len, static_cast<uint8_t>(i));
        auto r = p.server->Write(f);
        // A refused frame is not retried, so its sequence number is simply missing from the
        // stream.
        if (r.err) {
          EXPECT_TRUE(r.err.Is(errTCPWriteQueueFull)) << r.err.Text();
          ++refused;
        } else {
          EXPECT_EQ(r.n, f.size());
          acceptedBytes += f.size();
        }
      }
    });
  }
  // Nothing is read until every writer is done, which keeps the reader stalled and makes both
  // counters final.
  for (auto& t : writers) t.join();
  // 4 x 2000 frames of ~1.6 kB (12.8 MB) exceed what the kernel's buffers
  // (the sender's at most 4 MB by default) and the write queue can hold.
  EXPECT_GT(refused.load(), 0);

  Bytes stream = ReadN(*p.client, acceptedBytes.load());
  ASSERT_EQ(stream.size(), acceptedBytes.load());
  // Starts at -1 so that sequence 0 passes the strictly-greater check.
  std::vector<int> lastSeq(kWriters, -1);
  size_t at = 0, frames = 0;
  while (at + 5 <= stream.size()) {
    int w = stream[at];
    int seq = stream[at + 1] << 8 | stream[at + 2];
    size_t len = size_t{stream[at + 3]} << 8 | stream[at + 4];
    ASSERT_LT(w, kWriters) << "frame boundary lost at " << at;
    // Greater rather than exactly one more, because refused frames leave gaps; a repeated or
    // reordered frame still fails.
    ASSERT_GT(seq, lastSeq[static_cast<size_t>(w)]) << "writer " << w << " out of order";
    // Checked before the payload loop, which would otherwise index past the end of the stream.
    ASSERT_LE(at + 5 + len, stream.size());
    for (size_t k = 0; k < len; ++k) ASSERT_EQ(stream[at + 5 + k], static_cast<uint8_t>(seq)) << "frame torn at " << at;
    lastSeq[static_cast<size_t>(w)] = seq;
    at += 5 + len;
    ++frames;
  }
  // The loop stops when fewer than 5 bytes remain, so a leftover partial header shows up here.
  EXPECT_EQ(at, stream.size());
  // Each of the 8000 frames must be either found in the stream or counted as refused.
  EXPECT_EQ(frames + static_cast<size_t>(refused.load()), size_t{kWriters * kFrames});
  p.server->Close();
  p.client->Close();
}

TEST(HostTCP, ListenChecksNetworkAndAddress) {
  auto unsupported = ListenTCP("udp4", "127.0.0.1:0");
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().Is(errTCPUnsupportedNetwork));

  // An IPv6 literal does not fit the IPv4-only network.
  EXPECT_FALSE(ListenTCP("tcp4", "[::1]:0"));
  EXPECT_FALSE(ListenTCP("tcp4", "not an address"));

  auto first = ListenTCP("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first listener is still open, so its port cannot be bound again.
  auto taken = ListenTCP("tcp4", fmt::format("127.0.0.1:{}", (*first)->LocalAddr().port));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("listen tcp4 127.0.0.1:"), std::string::npos) << taken.error().Text();
  (*first)->Close();
}

TEST(HostTCP, TcpOnTheWildcardServesBothFamilies) {
  // Finds out whether the host has IPv6 loopback at all; without it the test is skipped, not
  // failed.
  auto probe = ListenTCP("tcp6", "[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 loopback: " << probe.error().Text();
  (*probe)->Close();

  auto p4 = Pair::Open("tcp", ":0", "127.0.0.1");
  ASSERT_TRUE(p4.server);
  EXPECT_EQ(p4.server->RemoteAddr().ip, common::IP::V4(127, 0, 0, 1));  // shown as IPv4, not mapped
  // Same port and same listener as the IPv4 client, so one socket has to serve both families.
  auto to6 = common::Addr::TCP(*common::IP::Parse("::1"), p4.listener->LocalAddr().port);
  auto accepted = Start(p4.listener->Accept());
  auto c6 = common::RunSync(DialTCP(to6));
  ASSERT_TRUE(c6) << c6.error().Text();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto a = accepted.get();
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.conn->RemoteAddr().String(), fmt::format("[::1]:{}", (*c6)->LocalAddr().port));
  // The casts give the braced list a single element type, which its deduction requires.
  for (auto c : {p4.server, std::shared_ptr<common::Conn>(p4.client), a.conn, std::shared_ptr<common::Conn>(*c6)}) {
    c->Close();
  }
  p4.listener->Close();
}

}  // namespace
}  // namespace net
