#include "turn/server/nonce.h"

#include "common/random.h"
#include "stun/hmac/hmac.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace turn::server {

NonceTable::NonceTable(NowFunc now) : now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })) {}

void NonceTable::sweep(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= kNonceLifetime) {
    auto& [issuedAt, nonce] = order_.front();
    // The entry may already be gone (a stale nonce presented), and in theory
    // replaced by a later issue of the same text, which must stay.
    if (auto it = issued_.find(nonce); it != issued_.end() && it->second == issuedAt) issued_.erase(it);
    order_.pop_front();
  }
}

bool NonceTable::PutIfAbsent(std::string_view nonce) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  sweep(now);
  auto [it, inserted] = issued_.try_emplace(std::string(nonce), now);
  if (!inserted) return false;
  order_.emplace_back(now, it->first);
  return true;
}

bool NonceTable::Validate(std::string_view nonce) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = issued_.find(nonce);
  if (it == issued_.end()) return false;
  if (now - it->second >= kNonceLifetime) {
    issued_.erase(it);
    return false;
  }
  return true;
}

bool NonceTable::Contains(std::string_view nonce) const {
  std::lock_guard lock(mu_);
  return issued_.find(nonce) != issued_.end();
}

size_t NonceTable::Size() const {
  std::lock_guard lock(mu_);
  return issued_.size();
}

int64_t randInt63() { return static_cast<int64_t>(common::RandomUint64() >> 1); }

std::string randSeq(size_t n) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(n, '\0');
  for (auto& c : out) c = letters[common::RandomBelow(letters.size())];
  return out;
}

common::Result<std::string> buildNonce() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string input = fmt::format("{}{}", secs, randInt63());
  const auto digest =
      stun::hmac::MD5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace turn::server
