#include "common/clock.h"
#include "common/runtime.h"
#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <mutex>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// Records the order in which alarms ran.
struct Log {
  std::mutex mu;
  std::vector<int> ran;
  std::function<void()> Add(int n) {
    return [this, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  }
  std::vector<int> Get() {
    std::lock_guard lock(mu);
    return ran;
  }
};

TEST(ManualClock, AdvanceRunsDueAlarmsInTimeOrderAndKeepsTheRest) {
  ManualClock clock;
  Log log;
  const auto t0 = clock.Now();
  const auto wall0 = clock.WallNow();
  // Scheduled out of order; two share a due time and keep scheduling order.
  clock.Schedule(Executor(), t0 + 30s, log.Add(3));
  clock.Schedule(Executor(), t0 + 10s, log.Add(1));
  clock.Schedule(Executor(), t0 + 20s, log.Add(2));
  clock.Schedule(Executor(), t0 + 20s, log.Add(22));
  clock.Schedule(Executor(), t0 + 1h, log.Add(9));

  EXPECT_EQ(clock.Advance(9s), 0u);
  EXPECT_TRUE(log.Get().empty());
  EXPECT_EQ(clock.Advance(21s), 4u);  // exactly at the last one's due time
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 22, 3}));
  EXPECT_EQ(clock.Pending(), 1u);
  EXPECT_EQ(clock.Now(), t0 + 30s);
  EXPECT_EQ(clock.WallNow(), wall0 + 30s);
}

TEST(ManualClock, CancelledAndPastAlarms) {
  ManualClock clock;
  Log log;
  const auto id = clock.Schedule(Executor(), clock.Now() + 1s, log.Add(1));
  clock.Schedule(Executor(), clock.Now() + 2s, log.Add(2));
  clock.Cancel(id);
  clock.Cancel(id);      // twice is harmless
  clock.Cancel(12345);   // unknown is harmless
  EXPECT_EQ(clock.Advance(5s), 1u);
  EXPECT_EQ(log.Get(), (std::vector<int>{2}));

  // An alarm already due is posted without waiting for an Advance.
  std::promise<void> ran;
  clock.Schedule(Executor(), clock.Now() - 1s, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(clock.Pending(), 0u);
}

// Timers on a manual clock: expiry, stop, reset and their pending flags, with
// the time of each step chosen by the test.
TEST(ManualClock, DrivesTimers) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> fired = 0;
  Timer t(10s, [&] { ++fired; }, clock);
  clock->Advance(9s);
  EXPECT_EQ(fired.load(), 0);
  EXPECT_TRUE(t.Reset(10s));  // now due at 19 s
  clock->Advance(9s);
  EXPECT_EQ(fired.load(), 0);
  clock->Advance(1s);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t.Stop());  // already fired

  EXPECT_FALSE(t.Reset(1s));
  EXPECT_TRUE(t.Stop());
  clock->Advance(1h);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(clock->Pending(), 0u);  // a stopped timer leaves no alarm behind

  {
    Timer dropped(1s, [&] { ++fired; }, clock);
  }
  clock->Advance(1h);
  EXPECT_EQ(fired.load(), 1);
}

TEST(ManualClock, RealClockIsSteady) {
  const auto& real = RealClock();
  EXPECT_TRUE(real->IsReal());
  EXPECT_EQ(OrRealClock(nullptr), real);
  const auto a = real->Now();
  EXPECT_LE(a, real->Now());
}

}  // namespace
}  // namespace common
