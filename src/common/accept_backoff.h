// How an accept loop paces itself through failed accepts, shared by the TCP
// and TLS listeners and the metrics responder.
#pragma once

#include <chrono>
#include <system_error>

namespace common {

// A failure that concerns one connection (reset before it was accepted) is
// retried at once. A passing shortage of descriptors, buffers or memory is
// waited out with a pause that doubles from 5 ms up to 1 s, so that the loop
// neither stops for good nor spins on a failure that repeats. Anything else
// is the listener's own failure.
class AcceptBackoff {
 public:
  enum class Retry { kNow, kAfterPause, kNo };

  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  static Retry Classify(const std::error_code& ec);

  // The pause before the next attempt; the one after it is twice as long, up
  // to kLongestPause.
  std::chrono::milliseconds NextPause();
  // An accept succeeded: the next pause is the shortest again.
  void Reset() { next_ = kFirstPause; }

 private:
  std::chrono::milliseconds next_ = kFirstPause;
};

}  // namespace common
