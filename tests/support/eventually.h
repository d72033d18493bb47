// A bounded wait for tests: polls a condition instead of sleeping blindly.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `cond` every few milliseconds for at most `timeout`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace testsupport
