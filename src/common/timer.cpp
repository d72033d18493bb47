#include "common/timer.h"

#include "common/runtime.h"

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace common {

struct Timer::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  // On the real clock the timer waits on a steady_timer of its own, as it
  // always has; on any other clock it asks the clock for alarms.
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<TimeSource> clock;  // null on the real clock
  asio::any_io_executor ex;
  TimeSource::AlarmId alarm = 0;  // the clock's pending alarm, 0 if none
  std::function<void()> fn;
  uint64_t generation = 0;  // bumped by every arm and stop; a stale expiry does nothing
  bool pending = false;

  State(asio::any_io_executor e, std::function<void()> f, std::shared_ptr<TimeSource> c) : fn(std::move(f)) {
    if (!c || c->IsReal()) {
      timer.emplace(std::move(e));
    } else {
      clock = std::move(c);
      ex = std::move(e);
    }
  }

  // Requires mu.
  void Arm(Duration d) {
    uint64_t gen = ++generation;
    pending = true;
    auto expire = [weak = weak_from_this(), gen] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> run;
      {
        std::lock_guard lock(self->mu);
        if (self->generation != gen || !self->pending) return;
        self->pending = false;
        self->alarm = 0;
        run = self->fn;
      }
      if (run) run();
    };
    if (timer) {
      timer->expires_after(d);
      timer->async_wait([expire = std::move(expire)](const std::error_code&) { expire(); });
    } else {
      alarm = clock->Schedule(ex, clock->Now() + d, std::move(expire));
    }
  }

  // Requires mu.
  void Cancel() {
    if (timer) {
      timer->cancel();
    } else if (alarm != 0) {
      clock->Cancel(alarm);
      alarm = 0;
    }
  }
};

Timer::Timer(Duration d, std::function<void()> fn, std::shared_ptr<TimeSource> clock)
    : Timer(Executor(), d, std::move(fn), std::move(clock)) {}

Timer::Timer(asio::any_io_executor ex, Duration d, std::function<void()> fn, std::shared_ptr<TimeSource> clock)
    : state_(std::make_shared<State>(std::move(ex), std::move(fn), std::move(clock))) {
  std::lock_guard lock(state_->mu);
  state_->Arm(d);
}

Timer::~Timer() { Stop(); }

bool Timer::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  bool was_pending = state_->pending;
  state_->Cancel();
  state_->Arm(d);
  return was_pending;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  bool was_pending = state_->pending;
  ++state_->generation;
  state_->pending = false;
  state_->Cancel();
  return was_pending;
}

}  // namespace common
