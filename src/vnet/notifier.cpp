#include "vnet/notifier.h"

#include "common/runtime.h"

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vnet {

Notifier::Notifier() : timer_(common::Executor()) {}

void Notifier::Notify() {
  std::lock_guard lock(mu_);
  signaled_ = true;
  timer_.cancel();
}

asio::awaitable<void> Notifier::Wait(common::Clock::time_point until) {
  static constexpr auto kToken = asio::experimental::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(kToken), void(std::error_code)>(
      [this, until](auto handler) {
        std::lock_guard lock(mu_);
        timer_.expires_at(signaled_ ? common::Clock::time_point::min() : until);
        timer_.async_wait(std::move(handler));
      },
      kToken);
  // Consumed here, before the waiter re-checks its state.
  std::lock_guard lock(mu_);
  signaled_ = false;
}

}  // namespace vnet
