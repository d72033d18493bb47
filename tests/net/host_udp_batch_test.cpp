// The batch read path of host UDP sockets (ReadEach), and the sockets opened
// per io thread on one port.
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "net/host_udp_conn.h"
#include "support/eventually.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;

// Port 0 lets the kernel pick a free port, so tests never compete for one; callers learn the
// address from LocalAddr.
std::shared_ptr<HostUDPConn> ListenLoopback(const UDPOptions& options = {}) {
  auto conn = HostUDPConn::Listen("udp4", "127.0.0.1:0", options);
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return *conn;
}

// One hand-out as the callback saw it. The bytes are copied into a vector of their own, because a
// Datagram's data belongs to a batch buffer that later reads fill again.
struct Received {
  std::vector<uint8_t> data;
  Addr addr;
  bool truncated;
  int thread;
};

// Runs ReadEach on the socket's own io thread, recording every datagram;
// the future holds the error that ended it.
struct BatchRecorder {
  // Guards got, which the io thread appends to while the test thread polls Count.
  std::mutex mu;
  std::vector<Received> got;
  // Once this is ready no more hand-outs come, so got can then be read without the lock.
  std::future<common::Error> done;

  // The coroutine keeps a pointer to this recorder, so the recorder must neither move nor go away
  // while the read runs. The socket is held by its own shared_ptr copy.
  void Start(const std::shared_ptr<HostUDPConn>& conn, size_t maxSize) {
    done = asio::co_spawn(
        conn->GetExecutor(),
        [this, conn, maxSize]() -> asio::awaitable<common::Error> {
          co_return co_await conn->ReadEach(maxSize, [&](const common::Datagram& d) {
            std::lock_guard lock(mu);
            // The thread number is taken inside the callback, so it tells where the hand-out ran,
            // not where Start was called.
            got.push_back({{d.data.begin(), d.data.end()}, d.addr, d.truncated, common::CurrentIoThread()});
          });
        },
        asio::use_future);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// More datagrams than one system call takes, one of them too long: all are
// handed out in order, on the socket's thread, the long one marked and cut.
TEST(HostUDPBatch, HandsOutEveryDatagramInOrderOnTheSocketsThread) {
  auto sender = ListenLoopback();
  // The last io thread is used so that, with more than one thread, a reader wrongly run on thread
  // 0 shows up.
  auto conn = ListenLoopback(UDPOptions{.Context = &common::IoContext(common::IoThreadCount() - 1)});
  // Three full batches and a partial one. All are sent before the reader starts, so it finds them
  // already queued.
  constexpr int kCount = 3 * HostUDPConn::kBatch + 5;
  constexpr int kLong = 40;
  for (int i = 0; i < kCount; ++i) {
    // Length and fill byte both follow from i: datagram 49 has 50 bytes, datagram 50 has 1. Only
    // datagram 40, with 200 bytes, exceeds the 100 the reader allows.
    std::vector<uint8_t> msg(i == kLong ? 200 : 1 + i % 50, static_cast<uint8_t>(i));
    ASSERT_FALSE(sender->WriteTo(msg, conn->LocalAddr()).err);
  }

  BatchRecorder rec;
  rec.Start(conn, 100);
  ASSERT_TRUE(testsupport::Eventually([&] { return rec.Count() == kCount; }));
  // ReadEach does not end by itself when the queue is empty; closing the socket ends it, and done
  // then carries the closed-connection error.
  ASSERT_FALSE(conn->Close());
  ASSERT_EQ(rec.done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(rec.done.get().Is(common::errUseOfClosedNetworkConn));

  for (int i = 0; i < kCount; ++i) {
    const Received& r = rec.got[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.addr, sender->LocalAddr());
    EXPECT_EQ(r.thread, static_cast<int>(common::IoThreadCount() - 1));
    EXPECT_EQ(r.truncated, i == kLong);
    // Datagram 40 is cut from 200 bytes to the 100 passed to Start; the others keep their full
    // length.
    EXPECT_EQ(r.data.size(), i == kLong ? 100u : static_cast<size_t>(1 + i % 50));
    EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [&](uint8_t b) { return b == static_cast<uint8_t>(i); }));
  }
}

// Nothing is sent, so only the deadline can end the read. The reader starts on another thread, so
// the deadline may be set before or during its wait, and both must work.
TEST(HostUDPBatch, ReadDeadlineEndsIt) {
  auto conn = ListenLoopback();
  BatchRecorder rec;
  rec.Start(conn, 100);
  ASSERT_FALSE(conn->SetReadDeadline(common::Clock::now() + 30ms));
  ASSERT_EQ(rec.done.wait_for(5s), std::future_status::ready);
  const common::Error err = rec.done.get();
  EXPECT_TRUE(err.Is(common::errIOTimeout)) << err.Text();
}

// A reader started from inside a hand-out runs at once on the same thread
// (a task spawned there): it must neither overwrite the batch being handed
// out nor lose its own datagrams.
TEST(HostUDPBatch, ReaderStartedInsideAHandOutWaitsItsTurn) {
  auto sender = ListenLoopback();
  auto& io = common::IoContext(0);
  auto a = ListenLoopback(UDPOptions{.Context = &io});
  auto b = ListenLoopback(UDPOptions{.Context = &io});
  constexpr int kCount = 10;
  for (int i = 0; i < kCount; ++i) {
    // The two sockets get different lengths and values, for example 20 bytes of 4 and 30 bytes of
    // 104 for i = 4, so a batch overwritten by the other reader cannot pass unnoticed.
    std::vector<uint8_t> msg(20, static_cast<uint8_t>(i));
    ASSERT_FALSE(sender->WriteTo(msg, a->LocalAddr()).err);
    msg.assign(30, static_cast<uint8_t>(100 + i));
    ASSERT_FALSE(sender->WriteTo(msg, b->LocalAddr()).err);
  }

  std::mutex mu;
  std::vector<std::vector<uint8_t>> fromA, fromB;
  // Both readers end before the sockets and what they write into go away.
  std::atomic<int> finished{0};
  // The lambda is a named local because its coroutine reaches the captures through the closure
  // object, which must live until the coroutine ends.
  auto readB = [&]() -> asio::awaitable<void> {
    co_await b->ReadEach(100, [&](const common::Datagram& d) {
      std::lock_guard lock(mu);
      fromB.emplace_back(d.data.begin(), d.data.end());
    });
    ++finished;
  };
  auto readA = [&]() -> asio::awaitable<void> {
    co_await a->ReadEach(100, [&](const common::Datagram& d) {
      // fromA is empty only at the first hand-out, so readB is spawned once. The spawn comes
      // before the lock: the new reader can run at once on this thread and take mu itself, which
      // would deadlock if it were already held here.
      if (fromA.empty()) common::Spawn(io.get_executor(), readB());
      std::lock_guard lock(mu);
      fromA.emplace_back(d.data.begin(), d.data.end());
    });
    ++finished;
  };
  common::Spawn(io.get_executor(), readA());
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return fromA.size() == kCount && fromB.size() == kCount;
  }));
  a->Close();
  b->Close();
  // Waiting for both counts is not enough: the coroutines still use the locals of this test until
  // ReadEach has returned in each.
  ASSERT_TRUE(testsupport::Eventually([&] { return finished == 2; }));
  std::lock_guard lock(mu);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(fromA[i], std::vector<uint8_t>(20, static_cast<uint8_t>(i)));
    EXPECT_EQ(fromB[i], std::vector<uint8_t>(30, static_cast<uint8_t>(100 + i)));
  }
}

TEST(HostUDPPerThread, OneSocketPerThreadOnOnePortEachSourceStaysOnOne) {
  auto conns = ListenUDPPerThread("udp4", "127.0.0.1:0");
  ASSERT_TRUE(conns.has_value()) << conns.error().Text();
  ASSERT_EQ(conns->size(), common::IoThreadCount());
  const uint16_t port = conns->front()->LocalAddr().port;
  ASSERT_NE(port, 0);

  // Sized once and never grown, since each running reader holds a pointer to its recorder.
  std::vector<BatchRecorder> recs(conns->size());
  for (size_t i = 0; i < conns->size(); ++i) {
    EXPECT_EQ((*conns)[i]->LocalAddr().port, port);
    recs[i].Start((*conns)[i], 100);
  }
  // Many sources, three datagrams each.
  constexpr int kSources = 40;
  std::vector<std::shared_ptr<HostUDPConn>> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(ListenLoopback());
    for (int k = 0; k < 3; ++k) {
      std::array<uint8_t, 1> msg{static_cast<uint8_t>(k)};
      // Every datagram goes to the one shared address; the kernel, not the sender, chooses which
      // of the sockets gets it.
      ASSERT_FALSE(sources.back()->WriteTo(msg, (*conns)[0]->LocalAddr()).err);
    }
  }
  auto total = [&] {
    size_t n = 0;
    for (auto& r : recs) n += r.Count();
    return n;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return total() == 3 * kSources; }));
  for (auto& c : *conns) c->Close();

  // Maps each source address to the indexes of the sockets that received from it. A set of size 1
  // means its three datagrams stayed together.
  std::map<std::string, std::set<int>> socketsOf;
  for (size_t i = 0; i < recs.size(); ++i) {
    for (const Received& r : recs[i].got) {
      EXPECT_EQ(r.thread, static_cast<int>(i)) << "socket i is read on io thread i";
      socketsOf[r.addr.String()].insert(static_cast<int>(i));
    }
  }
  EXPECT_EQ(socketsOf.size(), static_cast<size_t>(kSources));
  for (const auto& [addr, socks] : socketsOf) EXPECT_EQ(socks.size(), 1u) << addr;
  // With a single io thread there is one socket and nothing to spread. With two, 40 evenly spread
  // sources would all land on one only about once in 2^39 runs.
  if (common::IoThreadCount() > 1) {
    size_t busy = 0;
    for (auto& r : recs) busy += r.got.empty() ? 0 : 1;
    EXPECT_GT(busy, 1u) << "the kernel spreads sources over the sockets";
  }
}

TEST(HostUDPPerThread, TakenPortFailsAsListenDoes) {
  // Held with SO_REUSEPORT: a plain bind still finds it taken.
  auto holder = ListenLoopback(UDPOptions{.ReusePort = true});
  // The port is known only after the holder is bound, and the same text must reappear in the
  // error, so it is built once.
  const std::string address = fmt::format("127.0.0.1:{}", holder->LocalAddr().port);
  auto conns = ListenUDPPerThread("udp4", address);
  ASSERT_FALSE(conns.has_value());
  EXPECT_EQ(conns.error().Text(), fmt::format("listen udp4 {}: bind: Address already in use", address));
}

}  // namespace
}  // namespace net
