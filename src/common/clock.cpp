/*
 * Implements the two time sources: one reads the system's clocks and arms asio timers, the other
 * moves only when Advance or SetWall is called. Each keeps its pending alarms under a mutex, and
 * callbacks run on the alarm's executor without that mutex held, so they may schedule or cancel
 * again. The manual clock holds each pending alarm in two maps, by due time and by id, which must
 * change together.
 */
#include "common/clock.h"

#include "common/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <unordered_map>
#include <vector>

namespace common {

namespace {

class realClock final : public TimeSource {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool IsReal() const override { return true; }

  // common::Timer keeps its own steady_timer on the real clock; this serves
  // the other users of the interface, one steady_timer per alarm.
  AlarmId Schedule(const asio::any_io_executor& ex, TimePoint when, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ex, when);
    AlarmId id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      // Stored before the wait starts: a timer already due may complete on another thread at once,
      // and its handler must find the entry to erase.
      timers_.emplace(id, timer);
    }
    // The handler holds the timer, which therefore lives until the wait completes even after
    // Cancel has erased it from the map.
    timer->async_wait([this, id, timer, fn = std::move(fn)](const std::error_code& ec) {
      {
        std::lock_guard lock(mu_);
        timers_.erase(id);
      }
      // A cancelled wait completes with an error, and the callback is then skipped.
      if (!ec) fn();
    });
    return id;
  }

  void Cancel(AlarmId id) override {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->cancel();
    timers_.erase(it);
  }

 private:
  std::mutex mu_;
  AlarmId nextId_ = 1;
  std::unordered_map<AlarmId, std::shared_ptr<asio::steady_timer>> timers_;
};

// Counts down the alarms one Advance posted.
struct completion {
  std::mutex mu;
  std::condition_variable cv;
  size_t left = 0;

  // The last callback to finish wakes the waiting Advance.
  void Done() {
    std::lock_guard lock(mu);
    if (--left == 0) cv.notify_all();
  }
};

}  // namespace

const std::shared_ptr<TimeSource>& RealClock() {
  // Allocated and never freed, so the clock stays usable while other static objects are being
  // destroyed.
  static const auto* clock = new std::shared_ptr<TimeSource>(std::make_shared<realClock>());
  return *clock;
}

ManualClock::ManualClock(WallTime wall) : now_(TimePoint(std::chrono::hours(24 * 365))), wall_(wall) {}

TimeSource::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimeSource::WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

TimeSource::AlarmId ManualClock::Schedule(const asio::any_io_executor& ex, TimePoint when, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  const AlarmId id = nextId_++;
  // An alarm already due goes straight to its executor and enters neither map, so Cancel finds
  // nothing to drop and Pending does not count it.
  if (when <= now_) {
    lock.unlock();
    post(alarm{id, ex, std::move(fn)});
    return id;
  }
  // The id keeps keys distinct when alarms share a due time.
  alarms_.emplace(std::pair(when, id), alarm{id, ex, std::move(fn)});
  dueById_.emplace(id, when);
  return id;
}

void ManualClock::Cancel(AlarmId id) {
  std::lock_guard lock(mu_);
  // The index supplies the due time, without which the key in alarms_ cannot be built.
  auto it = dueById_.find(id);
  if (it == dueById_.end()) return;
  alarms_.erase(std::pair(it->second, id));
  dueById_.erase(it);
}

size_t ManualClock::Advance(Duration d) {
  std::vector<alarm> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    // Collected under the lock but posted after it is released, as callbacks may use this clock.
    while (!alarms_.empty() && alarms_.begin()->first.first <= now_) {
      auto node = alarms_.extract(alarms_.begin());
      dueById_.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
    }
  }
  if (due.empty()) return 0;
  const bool wait = CurrentIoThread() < 0;
  auto done = std::make_shared<completion>();
  // Set in full before the first post; counting up while posting could reach zero early and end
  // the wait too soon.
  done->left = due.size();
  for (alarm& a : due) {
    if (wait) {
      // Each callback shares ownership of the counter, which must survive an Advance that gave up
      // waiting.
      a.fn = [fn = std::move(a.fn), done] {
        fn();
        done->Done();
      };
    }
    post(std::move(a));
  }
  if (wait) {
    // Bounded: a callback stuck behind a blocked io thread must not hang
    // the test forever; the test's own checks then fail.
    std::unique_lock lock(done->mu);
    done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->left == 0; });
  }
  return due.size();
}

void ManualClock::SetWall(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

size_t ManualClock::Pending() const {
  std::lock_guard lock(mu_);
  return alarms_.size();
}

void ManualClock::post(alarm a) { asio::post(a.ex, std::move(a.fn)); }

}  // namespace common
