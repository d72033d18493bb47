// The per-packet paths (ChannelData in and out to the peer, Send indication
// in and out to the peer) allocate nothing once the read loop's buffers have
// grown.
#include "turn/server/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// ThreadSanitizer defines the global operator new itself, so under it the
// allocations cannot be counted and the tests skip.
#if defined(__SANITIZE_THREAD__)
#define HOT_PATH_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOT_PATH_NO_COUNTING 1
#endif
#endif

namespace {

// Counts heap allocations made by the thread that set `counting`.
thread_local bool counting = false;
thread_local size_t allocations = 0;

}  // namespace

#ifndef HOT_PATH_NO_COUNTING
// GCC pairs these replacements with the library's new when it inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A place for a debugger breakpoint when an allocation is counted.
[[gnu::noinline]] void countAllocation() {
  ++allocations;
  asm volatile("");
}

void* operator new(size_t n) {
  if (counting) countAllocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace turn::server::testing {
namespace {

class HotPathTest : public HandlerTest {
 protected:
  // Allocations made while handling `bytes` `rounds` times, after a warm-up.
  size_t AllocationsPerRounds(const std::vector<uint8_t>& bytes, int rounds) {
#ifdef HOT_PATH_NO_COUNTING
    (void)bytes, (void)rounds;
    return 0;
#endif
    Request r{.Conn = conn,
              .SrcAddr = client,
              .Buff = bytes,
              .AllocationManager = manager,
              .Nonces = &nonces,
              .AuthHandler = &auth,
              .Log = quiet,
              .Realm = kRealm,
              .ChannelBindTimeout = 10min,
              .Buffers = scratch};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(HandleRequest(r));
    allocations = 0;
    counting = true;
    for (int i = 0; i < rounds; ++i) (void)HandleRequest(r);
    counting = false;
    return allocations;
  }

  void SetUp() override {
#ifdef HOT_PATH_NO_COUNTING
    GTEST_SKIP() << "ThreadSanitizer owns operator new; allocations cannot be counted";
#endif
    Allocate();
    ASSERT_FALSE(Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000),
                               proto::PeerAddress(peer.Addr().ip, peer.Addr().port))));
    conn->ClearWrites();
  }

  // Production levels: debug lines are off.
  struct QuietLogger : logging::LeveledLogger {
    bool Enabled(logging::LogLevel level) const override { return level <= logging::LogLevel::kError; }
    void Log(logging::LogLevel, std::string_view, const std::source_location&) override {}
  };
  std::shared_ptr<logging::LeveledLogger> quiet = std::make_shared<QuietLogger>();
  Peer peer;
};

TEST_F(HotPathTest, ChannelDataAllocatesNothing) {
  proto::ChannelData c;
  const std::vector<uint8_t> data(100, 0xAB);
  c.Number = 0x4000;
  c.Data = data;
  c.Encode();
  EXPECT_EQ(AllocationsPerRounds(c.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

TEST_F(HotPathTest, SendIndicationAllocatesNothing) {
  const std::vector<uint8_t> data(100, 0xCD);
  stun::Message m;
  ASSERT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                       proto::PeerAddress(peer.Addr().ip, peer.Addr().port), proto::Data(data)));
  EXPECT_EQ(AllocationsPerRounds(m.Raw, 100), 0u);
  EXPECT_TRUE(peer.Recv().has_value());
}

}  // namespace
}  // namespace turn::server::testing
