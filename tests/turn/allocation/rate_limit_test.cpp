// The byte budget of one direction of an allocation: a flood is held to the
// rate plus one second's burst, a pause refills at most one second, a
// datagram passes whole or not at all, and no rate means no limit.
#include "turn/allocation/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace turn::allocation {
namespace {

using namespace std::chrono_literals;
using TimePoint = ByteRateLimit::TimePoint;

const TimePoint kStart = TimePoint(1000h);

// Offers `size`-byte datagrams every `step` from kStart for `span`,
// `perStep` at a time; returns the bytes that passed.
uint64_t Flood(ByteRateLimit& limit, size_t size, size_t perStep, std::chrono::nanoseconds step,
               std::chrono::nanoseconds span) {
  uint64_t passed = 0;
  for (auto t = std::chrono::nanoseconds::zero(); t <= span; t += step) {
    for (size_t i = 0; i < perStep; ++i) {
      if (limit.Take(size, kStart + t)) passed += size;
    }
  }
  return passed;
}

TEST(ByteRateLimit, FloodIsHeldToTheRatePlusOneSecondOfBurst) {
  struct Case {
    uint64_t rate;
    size_t size;
    size_t perStep;
    std::chrono::nanoseconds step;
  };
  const Case cases[] = {
      {125'000, 1200, 4, 10ms},     // 1 Mbit/s against 3.8 Mbit/s of video-sized datagrams
      {10'000, 100, 1, 1ms},        // small datagrams at ten times the rate
      {3'333'333, 1400, 30, 5ms},   // a rate that is no whole number of bytes per step
      {1'000'000'000, 1500, 2, 1us},  // 8 Gbit/s: a bucket of 10^18 nano-bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " size " << c.size);
    const auto span = 10s;
    const double seconds = 10;
    // The burst is one second of the rate, on top of what the span refills.
    const double allowed = static_cast<double>(c.rate) * (seconds + 1);
    ByteRateLimit limit(c.rate, kStart);
    const double passed = static_cast<double>(Flood(limit, c.size, c.perStep, c.step, span));
    EXPECT_LE(passed, allowed);
    EXPECT_GE(passed, allowed * 0.9);
  }
}

TEST(ByteRateLimit, APauseRefillsOneSecondAtMost) {
  ByteRateLimit limit(1000, kStart);
  EXPECT_EQ(Flood(limit, 100, 100, 1ns, 0ns), 1000u);  // the first second's burst, at once
  EXPECT_FALSE(limit.Take(1, kStart));

  // Half a second refills half the bucket.
  EXPECT_TRUE(limit.Take(500, kStart + 500ms));
  EXPECT_FALSE(limit.Take(1, kStart + 500ms));

  // An hour of silence is worth one second, no more.
  const TimePoint later = kStart + 1h;
  EXPECT_TRUE(limit.Take(1000, later));
  EXPECT_FALSE(limit.Take(1, later));

  // A time before the last one adds nothing (and takes nothing away).
  EXPECT_FALSE(limit.Take(1, later - 10s));
  EXPECT_TRUE(limit.Take(1, later + 1ms));
}

TEST(ByteRateLimit, ADatagramPassesWholeOrNotAtAll) {
  ByteRateLimit limit(1000, kStart);
  // Larger than the bucket: never, and it takes nothing.
  EXPECT_FALSE(limit.Take(1001, kStart + 1h));
  EXPECT_FALSE(limit.Take(std::numeric_limits<size_t>::max(), kStart + 1h));
  EXPECT_TRUE(limit.Take(900, kStart + 1h));
  // 100 left: 101 is refused whole, and the 100 are still there.
  EXPECT_FALSE(limit.Take(101, kStart + 1h));
  EXPECT_TRUE(limit.Take(100, kStart + 1h));
}

TEST(ByteRateLimit, NoRateMeansNoLimit) {
  ByteRateLimit none;
  ByteRateLimit zero(0, kStart);
  for (ByteRateLimit* limit : {&none, &zero}) {
    EXPECT_FALSE(limit->Limited());
    // The time is never looked at: any value passes.
    EXPECT_EQ(Flood(*limit, 65535, 1000, 1ns, 0ns), 65535u * 1000);
    EXPECT_TRUE(limit->Take(std::numeric_limits<size_t>::max(), TimePoint{}));
  }
  ByteRateLimit top(std::numeric_limits<uint64_t>::max(), kStart);
  EXPECT_EQ(top.BytesPerSecond(), kMaxBytesPerSecond);
  EXPECT_TRUE(top.Take(kMaxBytesPerSecond, kStart + 1h));
  EXPECT_FALSE(top.Take(1, kStart + 1h));
}

}  // namespace
}  // namespace turn::allocation
