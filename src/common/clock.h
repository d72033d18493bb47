// The time the server reads and waits for, as one injectable source: timers,
// nonces, time-limited credentials and log rate limits all take a TimeSource,
// so that tests move time forward instead of sleeping.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

class TimeSource {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  // Wall-clock time rides along with the monotonic time because the one
  // thing that needs it, the Unix expiry of time-limited credentials, must
  // move in step with lifetimes and nonces when a test advances the clock.
  using WallTime = std::chrono::system_clock::time_point;
  using AlarmId = uint64_t;

  virtual ~TimeSource() = default;

  // Monotonic time.
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Posts `fn` to `ex` once Now() has reached `when` (at once when it
  // already has), unless Cancel comes first. Thread-safe.
  virtual AlarmId Schedule(const asio::any_io_executor& ex, TimePoint when, std::function<void()> fn) = 0;
  // Drops an alarm that has not been posted yet; a no-op otherwise.
  virtual void Cancel(AlarmId id) = 0;

  // Whether this is the process's own steady clock: timers then wait on an
  // asio::steady_timer of their own, as without a TimeSource.
  virtual bool IsReal() const { return false; }
};

// The process-wide steady and system clocks. Never destroyed.
const std::shared_ptr<TimeSource>& RealClock();

// `clock`, or the real clock when it is null.
inline const std::shared_ptr<TimeSource>& OrRealClock(const std::shared_ptr<TimeSource>& clock) {
  return clock ? clock : RealClock();
}

// A clock for tests: time stands still until Advance moves it. Advance posts
// every alarm that has come due to its executor, in the order of their
// times (then of scheduling), and waits until they have run. Thread-safe: a
// test advances it while io threads arm timers.
class ManualClock : public TimeSource {
 public:
  // Starts at an arbitrary monotonic time far from zero, and at `wall`.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'600'000'000)));

  TimePoint Now() const override;
  WallTime WallNow() const override;
  AlarmId Schedule(const asio::any_io_executor& ex, TimePoint when, std::function<void()> fn) override;
  void Cancel(AlarmId id) override;

  // Moves both clocks forward by `d` and runs what came due (see above).
  // Returns how many alarms it posted. Called from an io thread it does not
  // wait for them, as it might be the thread that has to run them.
  size_t Advance(Duration d);
  // Sets the wall clock alone (the monotonic one never goes back).
  void SetWall(WallTime wall);

  // Alarms scheduled and not yet posted or cancelled.
  size_t Pending() const;

 private:
  struct alarm {
    AlarmId id;
    asio::any_io_executor ex;
    std::function<void()> fn;
  };

  void post(alarm a);

  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  AlarmId nextId_ = 1;
  // Keyed by (due time, id): time order, then scheduling order.
  std::map<std::pair<TimePoint, AlarmId>, alarm> alarms_;
  std::map<AlarmId, TimePoint> dueById_;
};

}  // namespace common
