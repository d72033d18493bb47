// The host UDP socket's per-datagram paths allocate nothing in steady state:
// WriteTo, and ReadFrom when a datagram is already queued (a burst).
#include "common/runtime.h"
#include "vnet/host_udp_conn.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

// Sanitizer runtimes bring their own operator new, whose checks the other
// tests of this binary keep; there the count is not taken and the test is
// skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VNET_ALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VNET_ALLOC_SANITIZED 1
#endif
#endif

namespace {

// Counts heap allocations of every thread while `counting` is set; the io
// threads are otherwise idle during the measurement.
std::atomic<bool> counting = false;
std::atomic<size_t> allocations = 0;

}  // namespace

#ifndef VNET_ALLOC_SANITIZED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace vnet {
namespace {

// Writes one datagram and reads it back, `rounds` times, inside one task.
asio::awaitable<size_t> EchoRounds(std::shared_ptr<HostUDPConn> a, std::shared_ptr<HostUDPConn> b, int rounds,
                                   bool count) {
  std::array<uint8_t, 200> out{};
  std::array<uint8_t, 1500> in{};
  common::Addr to = b->LocalAddr();
  if (count) {
    allocations = 0;
    counting = true;
  }
  size_t ok = 0;
  for (int i = 0; i < rounds; ++i) {
    out[0] = static_cast<uint8_t>(i);
    if (a->WriteTo(out, to).err) break;
    auto r = co_await b->ReadFrom(in);
    if (r.err || r.n != out.size() || in[0] != out[0]) break;
    ++ok;
  }
  counting = false;
  co_return ok;
}

TEST(HostUDPConnAllocations, BurstReadAndWriteAllocateNothing) {
#ifdef VNET_ALLOC_SANITIZED
  GTEST_SKIP() << "allocation counting needs the plain operator new";
#endif
  auto a = *HostUDPConn::Listen("udp4", "127.0.0.1:0");
  auto b = *HostUDPConn::Listen("udp4", "127.0.0.1:0");
  // Warm-up: Asio's per-thread recycling caches fill.
  ASSERT_EQ(common::RunSync(EchoRounds(a, b, 100, false)), 100u);
  ASSERT_EQ(common::RunSync(EchoRounds(a, b, 1000, true)), 1000u);
  EXPECT_EQ(allocations.load(), 0u);

  // The counter does see allocations.
  counting = true;
  auto probe = std::make_shared<int>(1);
  counting = false;
  EXPECT_GT(allocations.load(), 0u);
}

}  // namespace
}  // namespace vnet
