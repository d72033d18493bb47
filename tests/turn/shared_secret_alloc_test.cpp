// Authenticating with shared-secret credentials allocates nothing once the
// HMAC pool is warm. (Here rather than beside the other SharedSecretAuth
// tests because that binary counts allocations with an operator new of its
// own.)
#include "support/alloc_counter.h"
#include "turn/server/shared_secret_auth.h"

#include <gtest/gtest.h>

namespace turn::server::testing {
namespace {

TEST(SharedSecretAuthAllocTest, CandidateKeysAllocateNothing) {
  SKIP_WITHOUT_ALLOCATION_COUNTING();
  SharedSecretAuth auth(std::make_shared<common::ManualClock>(common::TimeSource::WallTime(std::chrono::seconds(1))));
  const std::string_view secrets[] = {"north-wind", "old-secret"};
  ASSERT_FALSE(auth.SetSecrets(secrets));
  std::array<LongTermKey, kMaxSharedSecrets> keys;
  ASSERT_EQ(auth.CandidateKeys("1700000000:alice", "example.org", keys).count, 2u);

  testsupport::StartCountingAllocations();
  size_t found = 0;
  for (int i = 0; i < 100; ++i) found += auth.CandidateKeys("1700000000:alice", "example.org", keys).count;
  testsupport::StopCountingAllocations();
  EXPECT_EQ(found, 200u);
  EXPECT_EQ(testsupport::CountedAllocations(), 0u);
}

}  // namespace
}  // namespace turn::server::testing
