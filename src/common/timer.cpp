#include "common/timer.h"

#include "common/runtime.h"

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <mutex>

namespace common {

struct Timer::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  asio::steady_timer timer;
  std::function<void()> fn;
  uint64_t generation = 0;  // bumped by every arm and stop; a stale expiry does nothing
  bool pending = false;

  State(asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), fn(std::move(f)) {}

  // Requires mu.
  void Arm(Duration d) {
    uint64_t gen = ++generation;
    pending = true;
    timer.expires_after(d);
    timer.async_wait([weak = weak_from_this(), gen](const std::error_code&) {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> run;
      {
        std::lock_guard lock(self->mu);
        if (self->generation != gen || !self->pending) return;
        self->pending = false;
        run = self->fn;
      }
      if (run) run();
    });
  }
};

Timer::Timer(Duration d, std::function<void()> fn) : Timer(Executor(), d, std::move(fn)) {}

Timer::Timer(asio::any_io_executor ex, Duration d, std::function<void()> fn)
    : state_(std::make_shared<State>(std::move(ex), std::move(fn))) {
  std::lock_guard lock(state_->mu);
  state_->Arm(d);
}

Timer::~Timer() { Stop(); }

bool Timer::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  bool was_pending = state_->pending;
  state_->timer.cancel();
  state_->Arm(d);
  return was_pending;
}

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  bool was_pending = state_->pending;
  ++state_->generation;
  state_->pending = false;
  state_->timer.cancel();
  return was_pending;
}

}  // namespace common
