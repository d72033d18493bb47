// A Writer that never stalls its callers on a slow or blocked output: whole
// lines are copied into a bounded ring and written to a file descriptor by one
// thread of its own, several lines per write(2).
//
// - Write copies the line under a short lock; no system call, no allocation.
//   The writer thread is woken only when it sleeps on an empty queue, so a
//   busy queue is written in batches with no wake-up per line. With a gather
//   time, the writer waits that long after it finds lines before it writes
//   them (less once a quarter of the queue is taken, or for Flush and the
//   end), so that lines trickling in at a low rate are written, and wake the
//   writer, once per gather time rather than once per line.
// - A line that does not fit in the free space is dropped whole and counted.
//   As soon as space is free again (the output took bytes, or the next line
//   fits) one line "<name>: dropped <N> lines" goes into the queue at the
//   place of the gap, before any later line.
// - Lines leave in the order their Write calls took the lock; each reaches the
//   output whole and unmixed, also when the kernel takes a batch in parts.
// - Lines lost to a failing write(2) (a closed pipe) are counted in Dropped()
//   but not reported, since the report would fail the same way.
#pragma once

#include "logging/writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

class QueuedWriter final : public Writer {
 public:
  static constexpr size_t kDefaultCapacity = 256 * 1024;

  // Starts the writer thread for `fd` (not owned: never closed here).
  QueuedWriter(int fd, size_t capacity = kDefaultCapacity, std::string name = "output",
               std::chrono::milliseconds gather = std::chrono::milliseconds::zero());
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  // Writes what is queued, then stops the thread: blocks for as long as the
  // output does. A program that must end while its output may be blocked
  // keeps the writer alive and calls Flush with a bound instead.
  ~QueuedWriter() override;

  // Queues `data` (normally one line ending in '\n') or drops it whole.
  // Always succeeds: a dropped line is counted, not reported to the caller.
  common::Error Write(std::string_view data) override;

  // Waits until everything queued before the call has been handed to the
  // output, at most `timeout`. True when it was.
  bool Flush(std::chrono::milliseconds timeout);

  // Lines that never reached the output: dropped on a full queue or lost to a
  // failing write.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  size_t Capacity() const { return capacity_; }

 private:
  void Run();
  void CopyInLocked(std::string_view data);
  // Queues the report of pending drops if it fits.
  void ReportDropsLocked();
  // A gathering writer should write now.
  bool GatheredEnoughLocked() const;

  const int fd_;
  const size_t capacity_;
  const std::string name_;
  const std::chrono::milliseconds gather_;
  std::unique_ptr<char[]> ring_;

  std::mutex mu_;
  std::condition_variable wake_;     // the writer thread waits on it when idle
  std::condition_variable written_;  // Flush waits on it
  uint64_t head_ = 0;                // bytes ever queued; guarded by mu_
  uint64_t tail_ = 0;                // bytes ever handed to the output; guarded by mu_
  uint64_t unreported_ = 0;          // dropped lines not yet reported; guarded by mu_
  bool idle_ = false;                // the writer thread waits on wake_; guarded by mu_
  bool gathering_ = false;           // it waits out the gather time; guarded by mu_
  int flushWaiters_ = 0;             // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace logging
