#include "common/random.h"

#include <openssl/rand.h>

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
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace common
