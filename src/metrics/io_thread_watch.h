// Whether every io thread still gets to its work: a tiny task posted to each
// thread records when it ran, and a thread whose last one ran too long ago is
// stuck (a handler that never returns, a blocking call, an endless loop).
//
// The watcher posts from a thread of its own (the HTTP responder's), so a
// stuck io thread is reported instead of silencing the report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace metrics {

class IoThreadWatch {
 public:
  // Watches io threads 0 .. threads-1 (common::IoContext(i)); each counts as
  // having just run a probe.
  explicit IoThreadWatch(size_t threads);

  IoThreadWatch(const IoThreadWatch&) = delete;
  IoThreadWatch& operator=(const IoThreadWatch&) = delete;

  // Posts a probe to every io thread whose previous probe has run: a stuck
  // thread's queue holds at most one, however long it stays stuck.
  // Thread-safe.
  void Probe();

  // Empty while every thread has run a probe within `limit`; otherwise one
  // line per thread that has not, e.g. "io thread 1: no probe run for 2.3 s".
  // Thread-safe; allocates only for a stuck thread.
  std::string Stuck(std::chrono::nanoseconds limit) const;

  size_t Threads() const { return threads_; }

 private:
  struct alignas(64) Cell {
    std::atomic<int64_t> ranAtNs{0};  // steady clock
    std::atomic<bool> pending{false};  // a probe waits in the thread's queue
  };

  const size_t threads_;
  // Shared with the posted probes, which may run after the watch is gone.
  std::shared_ptr<Cell[]> cells_;
};

}  // namespace metrics
