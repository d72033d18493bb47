#include "common/accept_backoff.h"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>

namespace common {

AcceptBackoff::Retry AcceptBackoff::Classify(const std::error_code& ec) {
  // Compared as errno values: asio reports them in a category of its own,
  // in which ENFILE matches no portable std::errc condition.
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) {
    return Retry::kNo;
  }
  switch (ec.value()) {
    case ECONNABORTED:
      return Retry::kNow;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Retry::kAfterPause;
    default:
      return Retry::kNo;
  }
}

std::chrono::milliseconds AcceptBackoff::NextPause() {
  const auto pause = next_;
  next_ = std::min(next_ * 2, kLongestPause);
  return pause;
}

}  // namespace common
