#include "common/runtime.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace common {
namespace {

// Every io thread runs its own io_context, and whatever runs there (a
// handler, a task it spawns without saying where) stays on that thread.
TEST(Runtime, EachIoThreadOwnsOneContextAndKeepsItsTasks) {
  ASSERT_GE(IoThreadCount(), 2u);
  EXPECT_EQ(CurrentIoThread(), -1);
  EXPECT_EQ(&IoContext(), &IoContext(0)) << "off the io threads: io_context 0";

  for (size_t i = 0; i < IoThreadCount(); ++i) {
    SCOPED_TRACE(i);
    std::promise<std::pair<int, int>> where;
    asio::post(IoContext(i), [&where] {
      const int outer = CurrentIoThread();
      const bool own = &IoContext() == &IoContext(static_cast<size_t>(outer));
      Spawn([](std::promise<std::pair<int, int>>& p, int outer, bool own) -> asio::awaitable<void> {
        p.set_value({own ? outer : -2, CurrentIoThread()});
        co_return;
      }(where, outer, own));
    });
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [handler, task] = f.get();
    EXPECT_EQ(handler, static_cast<int>(i));
    EXPECT_EQ(task, static_cast<int>(i));
  }
}

TEST(Runtime, ConfigurationOnlyBeforeStart) {
  (void)IoThreadCount();  // started
  EXPECT_TRUE(ConfigureRuntime(RuntimeConfig{.Threads = 3}));
  EXPECT_GE(IoThreadCount(), 2u);
}

// Coalescing changes when handlers run, never whether or in which order:
// a dense stream of posted work (which starts rounds), a timer, work posted
// from a handler and a sparse stream all run, in order, and stop() ends the
// loop.
TEST(RunCoalesced, RunsDenseAndSparseWorkInOrderAndStops) {
  using namespace std::chrono_literals;
  asio::io_context io{1};
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { RunCoalesced(io, 2ms); });

  std::vector<int> order;  // touched on the runner only, read after join
  constexpr int kDense = 200;
  std::promise<void> denseDone;
  for (int i = 0; i < kDense; ++i) {
    asio::post(io, [&, i] {
      order.push_back(i);
      if (i == kDense - 1) asio::post(io, [&] { denseDone.set_value(); });  // from a handler
    });
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(denseDone.get_future().wait_for(5s), std::future_status::ready);

  std::promise<void> fired;
  asio::steady_timer timer(io, 5ms);
  timer.async_wait([&](const std::error_code& ec) {
    if (!ec) fired.set_value();
  });
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);

  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    asio::post(io, [&, i] {
      order.push_back(kDense + i);
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(10ms);
  }

  io.stop();
  runner.join();
  ASSERT_EQ(order.size(), static_cast<size_t>(kDense + 3));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
}

// Without a work guard it returns once nothing is left, as run() does.
TEST(RunCoalesced, ReturnsWhenOutOfWork) {
  using namespace std::chrono_literals;
  asio::io_context io{1};
  bool fired = false;
  asio::steady_timer timer(io, 3ms);
  timer.async_wait([&](const std::error_code& ec) { fired = !ec; });
  asio::post(io, [] {});
  RunCoalesced(io, 1ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace common
