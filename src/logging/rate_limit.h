// Rate limiting for log statements that outside input can trigger at will
// (one line per bad datagram): a spoofed flood must not become an unbounded
// log. One limiter per message kind (per call site):
//
//   logging::RateLimitedLog datagramErrors{"error when handling datagram"};
//   ...
//   datagramErrors.Errorf(*log, "error when handling datagram: {}", err);
//
// At most `burst` lines (default 5) pass per window (default one second);
// the rest are counted, not formatted. The first line that passes after some
// were suppressed is preceded by one line of the same level:
//
//   "<kind>: suppressed <N> similar messages"
//
// so the count appears when the kind is next logged, not on a timer.
#pragma once

#include "common/clock.h"
#include "logging/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

// Admits at most `burst` events per fixed window. Thread-safe; a suppressed
// event costs one clock reading, one atomic load and compare and one atomic
// increment; nothing is allocated.
class RateLimiter {
 public:
  static constexpr uint32_t kDefaultBurst = 5;
  static constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::seconds(1);
  static constexpr uint32_t kMaxBurst = 0xFFFF;

  struct Decision {
    bool allowed = false;
    // With an admitted event: how many were suppressed since the last one
    // admitted (each suppressed event is reported exactly once).
    uint64_t suppressed = 0;
  };

  // `burst` is clamped to 1..kMaxBurst; a null clock is the real clock.
  explicit RateLimiter(uint32_t burst = kDefaultBurst, std::chrono::nanoseconds window = kDefaultWindow,
                       std::shared_ptr<common::TimeSource> clock = {});

  Decision Allow();

  // Whether Allow would admit an event now; changes nothing. (Another thread
  // may take the room in between.)
  bool HasRoom() const;

  // Every event suppressed so far.
  uint64_t Suppressed() const {
    return reported_.load(std::memory_order_relaxed) + pending_.load(std::memory_order_relaxed);
  }

 private:
  uint64_t currentWindow() const;

  const uint32_t burst_;
  const int64_t window_;  // nanoseconds, > 0
  const std::shared_ptr<common::TimeSource> clock_;  // never null
  const std::chrono::steady_clock::time_point epoch_;
  // Window number (from 1) in the high 48 bits, events admitted in it in the
  // low 16 bits.
  std::atomic<uint64_t> state_{0};
  std::atomic<uint64_t> pending_{0};   // suppressed, not yet reported
  std::atomic<uint64_t> reported_{0};  // suppressed and handed out in a Decision
};

// A log statement of one kind behind a RateLimiter; see the top of this file.
// The level test comes first: a line the logger would not write is neither
// counted nor formatted.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::string kind, uint32_t burst = RateLimiter::kDefaultBurst,
                          std::chrono::nanoseconds window = RateLimiter::kDefaultWindow,
                          std::shared_ptr<common::TimeSource> clock = {})
      : kind_(std::move(kind)), limiter_(burst, window, std::move(clock)) {}

  template <typename... Args>
  void Errorf(LeveledLogger& log, LogFormat<Args...> f, Args&&... args) {
    Logf(log, LogLevel::kError, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(LeveledLogger& log, LogFormat<Args...> f, Args&&... args) {
    Logf(log, LogLevel::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(LeveledLogger& log, LogFormat<Args...> f, Args&&... args) {
    Logf(log, LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(LeveledLogger& log, LogFormat<Args...> f, Args&&... args) {
    Logf(log, LogLevel::kDebug, f, std::forward<Args>(args)...);
  }

  // Whether a line at `level` would be written now: for callers that build
  // the line's arguments only when it will be.
  bool WouldPass(const LeveledLogger& log, LogLevel level) const {
    return log.Enabled(level) && limiter_.HasRoom();
  }

  // Lines suppressed so far (a metric).
  uint64_t Suppressed() const { return limiter_.Suppressed(); }

 private:
  template <typename... Args>
  void Logf(LeveledLogger& log, LogLevel level, const LogFormat<Args...>& f, Args&&... args) {
    if (!log.Enabled(level)) return;
    const RateLimiter::Decision d = limiter_.Allow();
    if (!d.allowed) return;
    fmt::memory_buffer buf;
    if (d.suppressed > 0) {
      fmt::format_to(std::back_inserter(buf), "{}: suppressed {} similar messages", kind_, d.suppressed);
      log.Log(level, std::string_view(buf.data(), buf.size()), f.location);
      buf.clear();
    }
    fmt::format_to(std::back_inserter(buf), f.format, std::forward<Args>(args)...);
    log.Log(level, std::string_view(buf.data(), buf.size()), f.location);
  }

  const std::string kind_;
  RateLimiter limiter_;
};

}  // namespace logging
