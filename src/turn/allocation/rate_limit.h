// The byte rate of one direction of an allocation's relayed data: a token
// bucket that refills at a set number of bytes per second and holds at most
// one second of them, so a sender that kept below the rate may burst one
// second's worth at once. Not to be confused with logging::RateLimiter,
// which thins log lines.
#pragma once

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace turn::allocation {

// The highest rate a ByteRateLimit takes, 10 GB/s (80 Gbit/s): beyond what
// one relayed flow can carry, and low enough that a full bucket, counted in
// nano-bytes, fits 64 bits.
inline constexpr uint64_t kMaxBytesPerSecond = 10'000'000'000;

// Owned by its allocation's io thread: plain integers, no allocation. A
// datagram passes whole when the bucket holds its size, which is then taken
// out; otherwise it is dropped and takes nothing, so a datagram larger than
// one second of the rate never passes.
class ByteRateLimit {
 public:
  using TimePoint = common::TimeSource::TimePoint;

  // No limit: every datagram passes and the time is never needed.
  ByteRateLimit() = default;
  // `bytesPerSecond` (0: no limit; above kMaxBytesPerSecond: that), full at
  // `now`.
  ByteRateLimit(uint64_t bytesPerSecond, TimePoint now)
      : rate_(std::min(bytesPerSecond, kMaxBytesPerSecond)),
        capacity_(rate_ * kNanoPerUnit),
        tokens_(capacity_),
        last_(now) {}

  // Whether the limit is set; without it the caller need not read the clock.
  bool Limited() const { return rate_ != 0; }
  uint64_t BytesPerSecond() const { return rate_; }

  // Whether `bytes` may pass at `now` (taking them from the bucket if so).
  // A `now` before the last one counts as no time passed.
  bool Take(size_t bytes, TimePoint now) {
    if (rate_ == 0) return true;
    refill(now);
    if (bytes > rate_) return false;  // more than the bucket can ever hold
    const uint64_t cost = static_cast<uint64_t>(bytes) * kNanoPerUnit;
    if (cost > tokens_) return false;
    tokens_ -= cost;
    return true;
  }

 private:
  // The bucket is counted in nano-bytes (bytes x 10^9), so that a refill,
  // elapsed nanoseconds x bytes per second, is exact at any rate: no
  // fraction of a byte is lost between two datagrams close together.
  static constexpr uint64_t kNanoPerUnit = 1'000'000'000;

  void refill(TimePoint now) {
    if (now <= last_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    last_ = now;
    // A second refills an empty bucket; a longer pause adds nothing more, and
    // the cap keeps the product within 64 bits.
    const uint64_t ns = static_cast<uint64_t>(std::min<int64_t>(elapsed, kNanoPerUnit));
    const uint64_t added = ns * rate_;
    tokens_ = added >= capacity_ - tokens_ ? capacity_ : tokens_ + added;
  }

  uint64_t rate_ = 0;      // bytes per second; 0: no limit
  uint64_t capacity_ = 0;  // one second of the rate, in nano-bytes
  uint64_t tokens_ = 0;    // in nano-bytes, at most capacity_
  TimePoint last_{};       // of the last refill
};

}  // namespace turn::allocation
