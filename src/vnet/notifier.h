// A wake-up signal for one waiting task, like a channel with room for one
// empty message.
#pragma once

#include "common/packet_conn.h"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <mutex>

namespace vnet {

// Notify never waits. A signal sent while nobody waits is kept (one at most),
// so the next Wait returns at once. Wait may also return early; the waiter
// re-checks its own state after each return, and producers change that state
// before they notify, so no wake-up is lost. One waiter at a time.
class Notifier {
 public:
  Notifier();

  void Notify();
  // Returns after a signal, at `until`, or spuriously.
  asio::awaitable<void> Wait(common::Clock::time_point until = common::Clock::time_point::max());

 private:
  std::mutex mu_;
  bool signaled_ = false;
  asio::steady_timer timer_;
};

}  // namespace vnet
