// One-shot timers with re-arm and stop, in the manner of Go's time.AfterFunc.
#pragma once

#include "common/clock.h"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace common {

// The callback runs as its own handler on the runtime's io_context when the
// timer expires, unless the timer was stopped or re-armed first. All methods
// are thread-safe. Destroying the Timer stops it. A timer reads and waits
// for the time of `clock`; null is the real clock.
class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Arms the timer at once.
  Timer(Duration d, std::function<void()> fn, std::shared_ptr<TimeSource> clock = {});
  Timer(asio::any_io_executor ex, Duration d, std::function<void()> fn, std::shared_ptr<TimeSource> clock = {});
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms for `d` from now, also a timer that has fired or been stopped
  // (as Go's Timer.Reset does). Returns true if the timer was still pending
  // (had neither fired nor been stopped).
  bool Reset(Duration d);
  // Stops the timer. Returns true if it was still pending.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common
