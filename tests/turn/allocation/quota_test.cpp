// The allocation quotas: limits per user and in all, places given back, a
// per-user table that only holds users with allocations, and the manager
// giving an allocation's place back when it ends.
#include "fixture.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace turn::allocation::testing {
namespace {

TEST(AllocationQuotaTest, LimitsPerUserAndInAll) {
  struct Case {
    const char* name;
    uint64_t perUser, total;
    std::vector<const char*> users;  // acquired in order, all held
    std::vector<Error> want;         // per acquire; empty Error: granted
  } cases[] = {
      {"no limits", 0, 0, {"a", "a", "a", "b"}, {{}, {}, {}, {}}},
      {"per user", 2, 0, {"a", "a", "a", "b", "b"}, {{}, {}, errUserQuotaReached, {}, {}}},
      {"in all", 0, 2, {"a", "b", "c"}, {{}, {}, errTotalQuotaReached}},
      {"both, total first", 2, 3, {"a", "a", "b", "b", "a"}, {{}, {}, {}, errTotalQuotaReached, errTotalQuotaReached}},
      {"one each", 1, 0, {"a", "a", "", ""}, {{}, errUserQuotaReached, {}, errUserQuotaReached}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quota = std::make_shared<AllocationQuota>(c.perUser, c.total);
    std::vector<QuotaPlace> held;
    for (size_t i = 0; i < c.users.size(); ++i) {
      auto place = quota->Acquire(c.users[i]);
      EXPECT_EQ(place ? Error() : place.error(), c.want[i]) << i;
      if (place) held.push_back(std::move(*place));
    }
    EXPECT_EQ(quota->Total(), held.size());
    held.clear();
    EXPECT_EQ(quota->Total(), 0u);
    EXPECT_EQ(quota->Users(), 0u);
  }
}

TEST(AllocationQuotaTest, PlacesAreGivenBackOnce) {
  auto quota = std::make_shared<AllocationQuota>(1, 0);
  auto place = quota->Acquire("a");
  ASSERT_TRUE(place.has_value());
  QuotaPlace moved = std::move(*place);
  place->Release();  // moved from: holds nothing
  EXPECT_EQ(quota->OfUser("a"), 1u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(quota->OfUser("a"), 0u);
  EXPECT_EQ(quota->Users(), 0u);
  // Assigning over a held place gives that one back.
  QuotaPlace first = *quota->Acquire("a");
  first = *quota->Acquire("b");
  EXPECT_EQ(quota->OfUser("a"), 0u);
  EXPECT_EQ(quota->Total(), 1u);
}

// A drain refuses every new place and leaves the held ones alone.
TEST(AllocationQuotaTest, DrainRefusesNewPlacesOnly) {
  auto quota = std::make_shared<AllocationQuota>(0, 0);
  auto held = quota->Acquire("a");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(quota->Draining());
  quota->Drain();
  EXPECT_TRUE(quota->Draining());
  auto refused = quota->Acquire("b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), errDraining);
  EXPECT_EQ(quota->Total(), 1u);
  held->Release();
  EXPECT_EQ(quota->Total(), 0u);
}

// Many threads taking and giving back places: never more than the limit at
// once, and nothing left at the end.
TEST(AllocationQuotaTest, HoldsUnderConcurrentUse) {
  auto quota = std::make_shared<AllocationQuota>(2, 3);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = t % 2 ? "a" : "b";
      for (int i = 0; i < 2000; ++i) {
        auto place = quota->Acquire(user);
        if (place && (quota->Total() > 3 || quota->OfUser(user) > 2)) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(quota->Total(), 0u);
  EXPECT_EQ(quota->Users(), 0u);
}

class ManagerQuotaTest : public ManagerFixture {};

// The allocation holds its place until it is deleted or closed, and a
// creation that fails gives it back at once.
TEST_F(ManagerQuotaTest, AllocationsHoldTheirPlaceUntilTheyEnd) {
  auto quota = std::make_shared<AllocationQuota>(5, 0);
  ManagerConfig config;
  config.Quota = quota;
  manager = NewManagerWith(config);

  auto place = manager->AcquireQuota("a");
  ASSERT_TRUE(place.has_value());
  auto a = manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 1min, AllocationOrigin{.Username = "a"},
                                     std::move(*place));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(quota->OfUser("a"), 1u);
  EXPECT_EQ((*a)->Origin().Username, "a");
  manager->DeleteAllocation(Tuple());
  EXPECT_EQ(quota->Total(), 0u);  // at once, while the relay loop may still hold it

  allocateError = Error::New("no sockets left");
  auto failed =
      manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 1min, {}, std::move(*manager->AcquireQuota("a")));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(quota->Total(), 0u);

  allocateError = {};
  ASSERT_TRUE(
      manager->CreateAllocation(Tuple(), turnSocket, RelayPort::kAny, 1min, {}, std::move(*manager->AcquireQuota("a"))));
  EXPECT_FALSE(manager->Close());
  EXPECT_EQ(quota->Total(), 0u);
}

}  // namespace
}  // namespace turn::allocation::testing
