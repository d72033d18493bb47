// The one-shot timer of permissions, channel bindings and allocations.
// Unlike common::Timer::Reset, which arms the timer again
// whatever its state, ResetIfPending re-arms only a timer that is still
// pending: once it has fired or been stopped it stays stopped, so a refresh
// that comes after an expiry or a Close never revives it. Used on the io
// thread that owns its allocation only, where the timer also fires.
#pragma once

#include "common/timer.h"

#include <functional>
#include <memory>

namespace turn::allocation {

class ExpiryTimer {
 public:
  using Duration = common::Timer::Duration;

  // Arms at once; `fn` runs as its own handler when the timer expires.
  // `clock` as for common::Timer: null is the real clock.
  ExpiryTimer(Duration d, std::function<void()> fn, std::shared_ptr<common::TimeSource> clock = {})
      : timer_(d, std::move(fn), std::move(clock)) {}

  ExpiryTimer(const ExpiryTimer&) = delete;
  ExpiryTimer& operator=(const ExpiryTimer&) = delete;

  // Re-arms for `d` from now if still pending; returns whether it was.
  bool ResetIfPending(Duration d) {
    // Stop first: a stopped timer cannot fire while it is re-armed, and one
    // that has already fired (or been stopped) stays stopped.
    if (!timer_.Stop()) return false;
    timer_.Reset(d);
    return true;
  }

  // Stops the timer; returns whether it was still pending.
  bool Stop() { return timer_.Stop(); }

 private:
  common::Timer timer_;
};

}  // namespace turn::allocation
