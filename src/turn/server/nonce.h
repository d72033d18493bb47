// Nonces for long-term credentials (RFC 5389 section 10.2): the server-wide
// table of issued nonces with their issue times, and the generators of
// nonces and reservation tokens.
#pragma once

#include "common/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace turn::server {

// A nonce is valid while less than this has passed since it was issued.
inline constexpr std::chrono::seconds kNonceLifetime{3600};

// The issued nonces, safe for concurrent use. A nonce stays valid for its
// whole hour, whoever presents it. The table stays bounded: every operation
// first drops the entries at least an hour old, oldest first, from a queue
// kept in issue order, so each entry costs O(1) to sweep and nothing scans
// the whole table.
class NonceTable {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // `now` is the monotonic clock the ages are measured on (injectable for
  // tests); empty means steady_clock::now.
  explicit NonceTable(NowFunc now = {});

  NonceTable(const NonceTable&) = delete;
  NonceTable& operator=(const NonceTable&) = delete;

  // Records `nonce` as issued now, in one atomic step, unless it is already
  // there; false (and the entry left as it was) when it is.
  bool PutIfAbsent(std::string_view nonce);

  // True when `nonce` was issued here less than an hour ago. An unknown or
  // stale nonce gives false, and a stale one's entry is removed.
  bool Validate(std::string_view nonce);

  // Whether an entry for `nonce` is held (fresh or not yet swept).
  bool Contains(std::string_view nonce) const;
  size_t Size() const;

 private:
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Drops entries issued at least kNonceLifetime before `now`. Holds mu_.
  void sweep(Clock::time_point now);

  const NowFunc now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point, hash, std::equal_to<>> issued_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // issue order, oldest first
};

// A new nonce: the lower-case hex MD5 of the current Unix time in seconds
// followed by a 63-bit pseudo-random number, both in decimal. 32 characters.
common::Result<std::string> buildNonce();

// n letters drawn uniformly from a-z and A-Z.
std::string randSeq(size_t n);

// A non-negative 63-bit number from the process-wide pseudo-random generator
// (non-cryptographic, safe for concurrent use).
int64_t randInt63();

}  // namespace turn::server
