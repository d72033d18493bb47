// The host UDP socket's per-datagram paths allocate nothing in steady state:
// WriteTo, and ReadFrom when a datagram is already queued (a burst).
#include "support/alloc_counter.h"
#include "common/runtime.h"
#include "net/host_udp_conn.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <new>


namespace net {
namespace {

// Writes one datagram and reads it back, `rounds` times, inside one task.
asio::awaitable<size_t> EchoRounds(std::shared_ptr<HostUDPConn> a, std::shared_ptr<HostUDPConn> b, int rounds,
                                   bool count) {
  std::array<uint8_t, 200> out{};
  std::array<uint8_t, 1500> in{};
  common::Addr to = b->LocalAddr();
  if (count) {
    testsupport::StartCountingAllocations();
  }
  size_t ok = 0;
  for (int i = 0; i < rounds; ++i) {
    out[0] = static_cast<uint8_t>(i);
    if (a->WriteTo(out, to).err) break;
    auto r = co_await b->ReadFrom(in);
    if (r.err || r.n != out.size() || in[0] != out[0]) break;
    ++ok;
  }
  testsupport::StopCountingAllocations();
  co_return ok;
}

TEST(HostUDPConnAllocations, BurstReadAndWriteAllocateNothing) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  auto a = *HostUDPConn::Listen("udp4", "127.0.0.1:0");
  auto b = *HostUDPConn::Listen("udp4", "127.0.0.1:0");
  // Warm-up: Asio's per-thread recycling caches fill.
  ASSERT_EQ(common::RunSync(EchoRounds(a, b, 100, false)), 100u);
  ASSERT_EQ(common::RunSync(EchoRounds(a, b, 1000, true)), 1000u);
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);

  // The counter does see allocations.
  testsupport::StartCountingAllocations();
  auto probe = std::make_shared<int>(1);
  testsupport::StopCountingAllocations();
  EXPECT_GT(testsupport::CountedAllocations(), 0u);
}

// Ping-pong through ReadEach: each datagram handed out sends the next one,
// so every round goes through a wait for readability and a batch read. The
// socket is closed from inside the last hand-out, which ends ReadEach.
asio::awaitable<size_t> BatchRounds(std::shared_ptr<HostUDPConn> a, std::shared_ptr<HostUDPConn> b, int rounds,
                                    bool count) {
  std::array<uint8_t, 200> out{};
  const common::Addr to = b->LocalAddr();
  size_t got = 0;
  if (a->WriteTo(out, to).err) co_return 0;
  if (count) testsupport::StartCountingAllocations();
  co_await b->ReadEach(1500, [&](const common::Datagram& d) {
    if (d.data.size() != out.size()) return;
    if (++got == static_cast<size_t>(rounds)) {
      // Counting ends here: the error that ends ReadEach is made once.
      testsupport::StopCountingAllocations();
      b->Close();
    } else {
      (void)a->WriteTo(out, to);
    }
  });
  co_return got;
}

TEST(HostUDPConnAllocations, BatchReadsAllocateNothing) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  auto a = *HostUDPConn::Listen("udp4", "127.0.0.1:0");
  // Warm-up on a socket of its own: the thread's batch buffers and Asio's
  // recycling caches fill.
  ASSERT_EQ(common::RunSync(BatchRounds(a, *HostUDPConn::Listen("udp4", "127.0.0.1:0"), 100, false)), 100u);
  ASSERT_EQ(common::RunSync(BatchRounds(a, *HostUDPConn::Listen("udp4", "127.0.0.1:0"), 1000, true)), 1000u);
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);
}

}  // namespace
}  // namespace net
