#include "common/runtime.h"
#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

// These run on the real clock on purpose: they cover the steady_timer path
// (clock_test.cpp drives timers on a ManualClock).
namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceAndReportsPending) {
  std::promise<void> fired;
  std::atomic<int> count = 0;
  Timer t(10ms, [&] {
    if (++count == 1) fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(t.Stop());  // already fired
  EXPECT_EQ(count.load(), 1);
}

TEST(Timer, StopPreventsExpiryAndResetRearms) {
  std::atomic<int> count = 0;
  std::promise<void> fired;
  Timer t(1h, [&] {
    if (++count == 1) fired.set_value();
  });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(5ms));  // was stopped, not pending
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(count.load(), 1);
}

TEST(Timer, ResetWhilePendingPostpones) {
  std::atomic<int> count = 0;
  Timer t(1h, [&] { ++count; });
  EXPECT_TRUE(t.Reset(1h));
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(count.load(), 0);
}

}  // namespace
}  // namespace common
