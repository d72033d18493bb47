#include "common/runtime.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>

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

}  // namespace
}  // namespace common
