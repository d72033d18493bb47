#include "logging/rate_limit.h"

#include <algorithm>

namespace logging {

namespace {

constexpr int kCountBits = 16;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
constexpr uint64_t kWindowMask = (uint64_t{1} << (64 - kCountBits)) - 1;

}  // namespace

RateLimiter::RateLimiter(uint32_t burst, std::chrono::nanoseconds window, std::shared_ptr<common::TimeSource> clock)
    : burst_(std::clamp<uint32_t>(burst, 1, kMaxBurst)),
      window_(std::max<int64_t>(window.count(), 1)),
      clock_(common::OrRealClock(clock)),
      epoch_(clock_->Now()) {}

uint64_t RateLimiter::currentWindow() const {
  const int64_t elapsed = std::max<int64_t>((clock_->Now() - epoch_).count(), 0);
  // Numbered from 1, so that the initial state (window 0) is never current;
  // kept to 48 bits, which only a nanosecond window would ever wrap.
  return static_cast<uint64_t>(elapsed / window_) % kWindowMask + 1;
}

bool RateLimiter::HasRoom() const {
  const uint64_t s = state_.load(std::memory_order_relaxed);
  return (s >> kCountBits) != currentWindow() || (s & kCountMask) < burst_;
}

RateLimiter::Decision RateLimiter::Allow() {
  const uint64_t window = currentWindow();
  uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s >> kCountBits) == window) {
      if ((s & kCountMask) >= burst_) {
        pending_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) return {true, 0};
      continue;
    }
    // The first event of a new window (or of one the clock went back to)
    // opens it and reports what the earlier ones suppressed.
    if (state_.compare_exchange_weak(s, (window << kCountBits) | 1, std::memory_order_relaxed)) {
      const uint64_t n = pending_.exchange(0, std::memory_order_relaxed);
      reported_.fetch_add(n, std::memory_order_relaxed);
      return {true, n};
    }
  }
}

}  // namespace logging
