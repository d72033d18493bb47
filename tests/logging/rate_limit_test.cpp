/*
 * Checks a limiter that lets a fixed number of calls through per time window and counts the rest,
 * and a log wrapper that limits lines the same way. Except in the last test, time comes from a
 * ManualClock shared with the code under test, so window edges are hit to the millisecond without
 * sleeping. The log tests compare the written lines with the drop counter, so a line must be
 * either written, counted as dropped, or filtered out by level.
 */
#include "common/clock.h"
#include "logging/default_logger.h"
#include "logging/rate_limit.h"
#include "support/capturing_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace logging {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstPerWindowThenReportsSuppressedOnce) {
  auto clock = std::make_shared<common::ManualClock>();
  RateLimiter limiter(3, 1s, clock);
  EXPECT_TRUE(limiter.HasRoom());
  int allowed = 0;
  for (int i = 0; i < 10; ++i) {
    auto d = limiter.Allow();
    allowed += d.allowed;
    // Refused calls report 0 too: the drop count is handed over only with the first call allowed
    // in a later window.
    EXPECT_EQ(d.suppressed, 0u);
  }
  EXPECT_EQ(allowed, 3);
  clock->Advance(999ms);  // still the same window
  EXPECT_FALSE(limiter.HasRoom());
  EXPECT_FALSE(limiter.Allow().allowed);
  // 7 of the 10 calls above plus the one at 999 ms.
  EXPECT_EQ(limiter.Suppressed(), 8u);

  clock->Advance(1ms);  // the next window
  EXPECT_TRUE(limiter.HasRoom());
  EXPECT_EQ(limiter.Suppressed(), 8u);  // asking took nothing
  auto d = limiter.Allow();
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 8u);
  d = limiter.Allow();
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.suppressed, 0u);  // reported only once
  EXPECT_EQ(limiter.Suppressed(), 8u);

  // A quiet window in between changes nothing: the next burst passes whole.
  clock->Advance(5s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Allow().allowed);
  EXPECT_FALSE(limiter.Allow().allowed);
}

TEST(RateLimiter, ConcurrentCallersShareOneBudget) {
  auto clock = std::make_shared<common::ManualClock>();  // never moves: one window
  RateLimiter limiter(5, 1s, clock);
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += limiter.Allow().allowed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 5);
  // 4 threads times 1000 calls, less the 5 allowed: no refusal may be lost between threads.
  EXPECT_EQ(limiter.Suppressed(), 3995u);
}

// Counts how often it is formatted.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace logging

// A specialisation must stand in a namespace enclosing fmt, hence the closing and reopening of
// logging around it.
template <>
struct fmt::formatter<logging::Costly> : fmt::formatter<int> {
  auto format(const logging::Costly& c, format_context& ctx) const -> decltype(ctx.out()) {
    // Formatting has a side effect here: the printed number is the running count, so #1 to #5
    // prove five formattings.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace logging {
namespace {

TEST(RateLimitedLog, KeepsLevelAndTextAndCountsWhatItDrops) {
  auto clock = std::make_shared<common::ManualClock>();
  testsupport::CapturingLogger log;
  RateLimitedLog datagramErrors("error when handling datagram", 5, 1s, clock);
  int formatted = 0;
  for (int i = 0; i < 1000; ++i) datagramErrors.Errorf(log, "error when handling datagram: #{}", Costly{&formatted});
  EXPECT_EQ(formatted, 5);  // suppressed lines are not formatted
  clock->Advance(1s);
  // The summary takes the level of the call that triggers it, here Warn, although the 995 dropped
  // lines were errors.
  datagramErrors.Warnf(log, "error when handling datagram: {}", "later");

  const std::vector<std::string> expected = {
      "Error error when handling datagram: #1",
      "Error error when handling datagram: #2",
      "Error error when handling datagram: #3",
      "Error error when handling datagram: #4",
      "Error error when handling datagram: #5",
      "Warn error when handling datagram: suppressed 995 similar messages",
      "Warn error when handling datagram: later",
  };
  EXPECT_EQ(log.Lines(), expected);
  EXPECT_EQ(datagramErrors.Suppressed(), 995u);
}

TEST(RateLimitedLog, LinesTheLoggerWouldNotWriteAreNotCounted) {
  auto out = std::make_shared<BufferWriter>();
  auto log = NewDefaultLeveledLoggerForScope("turn", LogLevel::kError, out);
  // With a budget of 1, nine of the ten lines would count as suppressed if the level were checked
  // after the limiter.
  RateLimitedLog debugLines("received", 1, 1s);
  for (int i = 0; i < 10; ++i) debugLines.Debugf(*log, "received {}", i);
  EXPECT_EQ(debugLines.Suppressed(), 0u);
  EXPECT_EQ(out->Contents(), "");
}

}  // namespace
}  // namespace logging
