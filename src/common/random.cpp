#include "common/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

namespace common {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};
};

// Never destroyed: io threads may draw from it while the process exits.
Generator& theGenerator() {
  static auto* g = new Generator();
  return *g;
}

// Small draws (a transaction ID per Data indication, reservation tokens)
// come from a block of RAND_bytes output kept per thread: one call into the
// generator, with its locking and its fork check (a getpid(2) each time),
// then serves dozens of draws instead of one per relayed datagram.
constexpr size_t kPooledDrawMax = 16;

// Bumped in a forked child, so that no block drawn before the fork is
// handed out again by both processes.
std::atomic<uint64_t> forkGeneration{0};

struct CryptoPool {
  std::array<uint8_t, 1024> bytes{};
  size_t next = bytes.size();  // first byte not handed out yet
  uint64_t generation = 0;

  CryptoPool() {
    [[maybe_unused]] static const int forkHandler =
        pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  }
  ~CryptoPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  bool Draw(std::span<uint8_t> out) {
    const uint64_t current = forkGeneration.load(std::memory_order_relaxed);
    if (next + out.size() > bytes.size() || generation != current) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        next = bytes.size();
        return false;
      }
      next = 0;
      generation = current;
    }
    std::memcpy(out.data(), bytes.data() + next, out.size());
    // What was handed out is not kept.
    OPENSSL_cleanse(bytes.data() + next, out.size());
    next += out.size();
    return true;
  }
};

}  // namespace

uint64_t RandomUint64() {
  auto& g = theGenerator();
  std::lock_guard lock(g.mu);
  return g.gen();
}

uint64_t RandomBelow(uint64_t n) {
  auto& g = theGenerator();
  std::lock_guard lock(g.mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(g.gen);
}

bool CryptoRandom(std::span<uint8_t> out) {
  if (out.empty()) return true;
  if (out.size() > kPooledDrawMax) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  thread_local CryptoPool pool;
  return pool.Draw(out);
}

}  // namespace common
