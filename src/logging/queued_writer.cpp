/*
 * Decouples logging threads from a slow descriptor with a byte ring that producers fill and one
 * thread drains. head_ and tail_ are running byte totals that are never wrapped; their difference
 * is the fill level, and each taken modulo the capacity gives a ring offset. Producers move head_
 * and the thread moves tail_, both under mu_, while writev runs unlocked on bytes no producer may
 * overwrite until tail_ passes them.
 */
#include "logging/queued_writer.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace logging {

// A capacity of at least 1 keeps the modulo operations defined. The thread starts in the last
// member's initializer, after everything Run touches has been constructed.
QueuedWriter::QueuedWriter(int fd, size_t capacity, std::string name, std::chrono::milliseconds gather)
    : fd_(fd),
      capacity_(std::max<size_t>(capacity, 1)),
      name_(std::move(name)),
      gather_(gather),
      ring_(std::make_unique<char[]>(capacity_)),
      thread_([this] { Run(); }) {}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

common::Error QueuedWriter::Write(std::string_view data) {
  if (data.empty()) return {};
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (unreported_ > 0) ReportDropsLocked();
    // Behind a gap whose report is still waiting for room, no line may go
    // ahead of the report.
    if (unreported_ > 0 || data.size() > capacity_ - (head_ - tail_)) {
      ++unreported_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    CopyInLocked(data);
    // An idle writer is woken by any line, a gathering one only once a quarter of the ring is
    // taken. Clearing the flag here, not when the thread runs, spares the next producers a
    // redundant notify.
    wake = idle_ || (gathering_ && GatheredEnoughLocked());
    idle_ = false;
    if (wake) gathering_ = false;
  }
  if (wake) wake_.notify_one();
  return {};
}

bool QueuedWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Fixing the target now keeps lines queued later from prolonging the wait.
  const uint64_t target = head_;
  ++flushWaiters_;
  if (gathering_) {
    gathering_ = false;
    wake_.notify_one();
  }
  const bool done = written_.wait_for(lock, timeout, [&] { return tail_ >= target; });
  --flushWaiters_;
  return done;
}

bool QueuedWriter::GatheredEnoughLocked() const { return head_ - tail_ >= capacity_ / 4; }

void QueuedWriter::CopyInLocked(std::string_view data) {
  // A line crossing the ring's end is split: with capacity 10, head_ 8 and 5 bytes, 2 go to offset
  // 8 and 3 to offset 0. The caller has already checked that it fits.
  const size_t start = static_cast<size_t>(head_ % capacity_);
  const size_t first = std::min(data.size(), capacity_ - start);
  std::memcpy(ring_.get() + start, data.data(), first);
  std::memcpy(ring_.get(), data.data() + first, data.size() - first);
  head_ += data.size();
}

void QueuedWriter::ReportDropsLocked() {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}: dropped {} lines\n", name_, unreported_);
  if (line.size() > capacity_ - (head_ - tail_)) return;
  CopyInLocked(std::string_view(line.data(), line.size()));
  unreported_ = 0;
}

void QueuedWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ == tail_) {
      // Tested only on an empty queue, so a stop request does not discard queued lines.
      if (stop_) return;
      idle_ = true;
      wake_.wait(lock, [&] { return head_ != tail_ || stop_; });
      idle_ = false;
      continue;
    }
    if (gather_ > std::chrono::milliseconds::zero()) {
      auto enough = [&] { return stop_ || flushWaiters_ > 0 || GatheredEnoughLocked(); };
      if (!enough()) {
        gathering_ = true;
        wake_.wait_for(lock, gather_, enough);
        gathering_ = false;
      }
    }
    // Producers only append beyond head_, so [tail_, head_) stays ours to
    // read without the lock.
    const size_t len = static_cast<size_t>(head_ - tail_);
    const size_t start = static_cast<size_t>(tail_ % capacity_);
    lock.unlock();

    const size_t first = std::min(len, capacity_ - start);
    iovec iov[2] = {{ring_.get() + start, first}, {ring_.get(), len - first}};
    const ssize_t n = ::writev(fd_, iov, len > first ? 2 : 1);
    size_t taken = 0;
    bool failed = false;
    if (n >= 0) {
      taken = static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (inherited so): wait for room, briefly, so
      // a stop request is seen.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else if (errno != EINTR) {
      // The output is gone (a closed pipe, a bad descriptor): the batch is
      // lost; count its lines.
      failed = true;
      taken = len;
      const uint64_t lost = static_cast<uint64_t>(std::count(ring_.get() + start, ring_.get() + start + first, '\n') +
                                                  std::count(ring_.get(), ring_.get() + (len - first), '\n'));
      dropped_.fetch_add(lost, std::memory_order_relaxed);
    }

    lock.lock();
    // After a partial write only the accepted bytes are released, and the next round resumes
    // mid-line at the new tail_; after EINTR or EAGAIN nothing moves and the same bytes are tried
    // again.
    tail_ += taken;
    if (!failed && unreported_ > 0) ReportDropsLocked();
    written_.notify_all();
  }
}

}  // namespace logging
