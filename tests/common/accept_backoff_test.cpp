#include "common/accept_backoff.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace {

using common::AcceptBackoff;
using Retry = AcceptBackoff::Retry;
using std::chrono::milliseconds;

// Failed accepts arrive as errno values in asio's own category (as an
// accept reports them) or in the standard system category; each lands in its
// class either way. Before, ENFILE from asio matched nothing and ended the
// listener.
TEST(AcceptBackoff, ClassifiesFailedAccepts) {
  struct Case {
    int errnoValue;
    Retry want;
  };
  for (const Case& c : std::vector<Case>{
           {ECONNABORTED, Retry::kNow},
           {EMFILE, Retry::kAfterPause},
           {ENFILE, Retry::kAfterPause},
           {ENOBUFS, Retry::kAfterPause},
           {ENOMEM, Retry::kAfterPause},
           {EBADF, Retry::kNo},
           {EINVAL, Retry::kNo},
           {ECANCELED, Retry::kNo},
       }) {
    SCOPED_TRACE(c.errnoValue);
    EXPECT_EQ(AcceptBackoff::Classify(std::error_code(c.errnoValue, asio::error::get_system_category())), c.want);
    EXPECT_EQ(AcceptBackoff::Classify(std::error_code(c.errnoValue, std::system_category())), c.want);
  }
  EXPECT_EQ(AcceptBackoff::Classify(asio::error::no_descriptors), Retry::kAfterPause);
  EXPECT_EQ(AcceptBackoff::Classify(asio::error::connection_aborted), Retry::kNow);
  // The same number in another category is not an errno value.
  EXPECT_EQ(AcceptBackoff::Classify(std::error_code(ENOMEM, asio::error::get_misc_category())), Retry::kNo);
}

TEST(AcceptBackoff, PauseDoublesUpToOneSecondAndResets) {
  AcceptBackoff b;
  std::vector<milliseconds> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.NextPause());
  const std::vector<milliseconds> want = {milliseconds(5),   milliseconds(10),  milliseconds(20),  milliseconds(40),
                                          milliseconds(80),  milliseconds(160), milliseconds(320), milliseconds(640),
                                          milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(got, want);
  b.Reset();
  EXPECT_EQ(b.NextPause(), milliseconds(5));
}

}  // namespace
