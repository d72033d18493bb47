#include "common/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using Id = std::array<uint8_t, 12>;

Id drawId() {
  Id id{};
  EXPECT_TRUE(common::CryptoRandom(id));
  return id;
}

// Transaction IDs are drawn from a per-thread block: across many refills,
// mixed draw sizes and several threads, no value may come out twice.
TEST(CryptoRandom, SmallDrawsNeverRepeatAcrossRefillsAndThreads) {
  std::vector<std::vector<Id>> perThread(3);
  std::vector<std::thread> threads;
  for (auto& ids : perThread) {
    threads.emplace_back([&ids] {
      std::array<uint8_t, 7> odd{};
      for (int i = 0; i < 2000; ++i) {
        ids.push_back(drawId());
        if (i % 5 == 0) {
          EXPECT_TRUE(common::CryptoRandom(odd));  // shifts where the next draw starts
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<Id> seen;
  for (const auto& ids : perThread) {
    for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(seen.size(), 3u * 2000u);
  EXPECT_EQ(seen.count(Id{}), 0u);
}

TEST(CryptoRandom, LargeAndEmptyDraws) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(common::CryptoRandom(a));
  ASSERT_TRUE(common::CryptoRandom(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(common::CryptoRandom(std::span<uint8_t>()));
}

// A forked child must not hand out what its parent's block still holds.
TEST(CryptoRandom, ForkedChildDrawsOtherBytesThanItsParent) {
  drawId();  // the parent's block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Id child{};
    const bool ok = common::CryptoRandom(child);
    const bool written = ok && write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const Id parent = drawId();
  Id child{};
  const ssize_t n = read(fds[0], child.data(), child.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, static_cast<ssize_t>(child.size()));
  EXPECT_NE(parent, child);
}

}  // namespace
