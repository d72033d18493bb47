/*
 * Probe posts a timestamping task to each io thread and Stuck compares those stamps with the
 * clock, so a thread that stops running its queue shows a growing age.
 */
#include "metrics/io_thread_watch.h"

#include "common/runtime.h"

#include <asio/post.hpp>
#include <fmt/format.h>

namespace metrics {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IoThreadWatch::IoThreadWatch(size_t threads) : threads_(threads), cells_(new Cell[threads]) {
  const int64_t now = NowNs();
  // Without this start value the first Stuck would measure from the clock's epoch and report every
  // thread.
  for (size_t i = 0; i < threads_; ++i) cells_[i].ranAtNs.store(now, std::memory_order_relaxed);
}

void IoThreadWatch::Probe() {
  for (size_t i = 0; i < threads_; ++i) {
    // The exchange claims the slot in one step, so concurrent Probe calls can't both post to one
    // thread.
    if (cells_[i].pending.exchange(true, std::memory_order_acq_rel)) continue;
    asio::post(common::IoContext(i), [cells = cells_, i] {
      cells[i].ranAtNs.store(NowNs(), std::memory_order_relaxed);
      cells[i].pending.store(false, std::memory_order_release);
    });
  }
}

std::string IoThreadWatch::Stuck(std::chrono::nanoseconds limit) const {
  std::string out;
  const int64_t now = NowNs();
  for (size_t i = 0; i < threads_; ++i) {
    const int64_t age = now - cells_[i].ranAtNs.load(std::memory_order_relaxed);
    if (age <= limit.count()) continue;
    out += fmt::format("io thread {}: no probe run for {:.1f} s\n", i, static_cast<double>(age) / 1e9);
  }
  return out;
}

}  // namespace metrics
