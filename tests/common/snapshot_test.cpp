#include "common/snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace common {
namespace {

// A reader's copy outlives the Store that replaces it, and the replaced
// version goes with its last holder.
TEST(Snapshot, HeldVersionSurvivesStoreAndGoesWithItsLastHolder) {
  Snapshot<std::string> snap(std::make_shared<const std::string>("v1"));
  std::shared_ptr<const std::string> held = snap.Load();
  std::weak_ptr<const std::string> first = held;

  snap.Store(std::make_shared<const std::string>("v2"));
  EXPECT_EQ(*held, "v1");
  EXPECT_EQ(*snap.Load(), "v2");
  EXPECT_EQ(snap.Read(), "v2");
  held.reset();
  EXPECT_TRUE(first.expired());
}

// Read's per-thread copy belongs to one snapshot: neither another snapshot
// of the same type nor a new one at a freed one's address is served from it.
TEST(Snapshot, ReadKeepsSnapshotsApart) {
  Snapshot<std::string> a(std::make_shared<const std::string>("a"));
  Snapshot<std::string> b(std::make_shared<const std::string>("b"));
  EXPECT_EQ(a.Read(), "a");
  EXPECT_EQ(b.Read(), "b");
  EXPECT_EQ(a.Read(), "a");

  for (const char* value : {"first", "second", "third"}) {
    auto reused = std::make_unique<Snapshot<std::string>>(std::make_shared<const std::string>(value));
    EXPECT_EQ(reused->Read(), value);
  }
}

}  // namespace
}  // namespace common
