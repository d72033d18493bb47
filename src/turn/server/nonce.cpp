#include "turn/server/nonce.h"

#include "common/random.h"
#include "stun/hmac/hmac.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace turn::server {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void putHex(uint64_t v, std::span<char, 16> out) {
  for (size_t i = 16; i-- > 0; v >>= 4) out[i] = kHex[v & 0xF];
}

bool parseHex(std::string_view text, uint64_t& v) {
  v = 0;
  for (char c : text) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  return true;
}

// HMAC-SHA1 of `data` under `key` with a pooled state.
std::array<uint8_t, stun::hmac::sha1Size> hmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, stun::hmac::sha1Size> sum;
  stun::hmac::HMAC* h = stun::hmac::AcquireSHA1(key);
  h->Write(data);
  h->SumInto(sum);
  stun::hmac::PutSHA1(h);
  return sum;
}

// An address as 16 bytes of IP and 2 of port. IPv4 in its IPv4-mapped form,
// so that a client seen once as 192.0.2.1 and once as ::ffff:192.0.2.1 is one
// holder; an absent IP is all zeros.
void putAddr(const common::Addr& a, std::span<uint8_t, 18> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  const auto ip = a.ip.bytes();
  if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  } else if (ip.size() == 4) {
    out[10] = out[11] = 0xFF;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  }
  out[16] = static_cast<uint8_t>(a.port >> 8);
  out[17] = static_cast<uint8_t>(a.port);
}

// The mask that hides the issue time: derived from the key, so that a fixed
// key gives fixed nonces.
uint64_t timeMask(const NonceIssuer::Key& key) {
  static constexpr std::string_view label = "nonce time mask";
  auto sum = hmacSHA1(key, std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  uint64_t mask = 0;
  for (size_t i = 0; i < 8; ++i) mask = mask << 8 | sum[i];
  OPENSSL_cleanse(sum.data(), sum.size());
  return mask;
}

}  // namespace

common::Result<std::unique_ptr<NonceIssuer>> NonceIssuer::New(std::shared_ptr<common::TimeSource> clock) {
  Key key;
  if (!common::CryptoRandom(key)) {
    return common::Fail(common::Error::New("failed to draw the nonce key from the cryptographic generator"));
  }
  auto issuer = std::make_unique<NonceIssuer>(key, std::move(clock));
  OPENSSL_cleanse(key.data(), key.size());
  return issuer;
}

NonceIssuer::NonceIssuer(const Key& key, std::shared_ptr<common::TimeSource> clock)
    : key_(key), mask_(timeMask(key)), clock_(common::OrRealClock(clock)) {}

NonceIssuer::~NonceIssuer() { OPENSSL_cleanse(key_.data(), key_.size()); }

uint64_t NonceIssuer::nowNs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
}

void NonceIssuer::mac(uint64_t issued, const NonceHolder& holder, std::span<char, 32> hexOut) const {
  // time (8) | transport (1) | client IP (16) | client port (2) | listener IP (16) | listener port (2)
  std::array<uint8_t, 8 + 1 + 2 * (16 + 2)> data;
  for (size_t i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(issued >> (56 - 8 * i));
  data[8] = static_cast<uint8_t>(holder.transport);
  putAddr(holder.client, std::span<uint8_t, 18>(data.data() + 9, 18));
  putAddr(holder.listener, std::span<uint8_t, 18>(data.data() + 27, 18));
  const auto sum = hmacSHA1(key_, data);
  for (size_t i = 0; i < 16; ++i) {
    hexOut[2 * i] = kHex[sum[i] >> 4];
    hexOut[2 * i + 1] = kHex[sum[i] & 0xF];
  }
}

NonceText NonceIssuer::Issue(const NonceHolder& holder) const {
  const uint64_t issued = nowNs();
  NonceText t;
  putHex(issued ^ mask_, std::span<char, 16>(t.chars.data(), 16));
  mac(issued, holder, std::span<char, 32>(t.chars.data() + 16, 32));
  return t;
}

NonceIssuer::Verdict NonceIssuer::Check(std::string_view nonce, const NonceHolder& holder) const {
  uint64_t masked;
  if (nonce.size() != kNonceLength || !parseHex(nonce.substr(0, 16), masked)) return Verdict::kUnknown;
  const uint64_t issued = masked ^ mask_;
  std::array<char, 32> expected;
  mac(issued, holder, expected);
  const auto given = nonce.substr(16);
  if (!stun::hmac::Equal(std::span(reinterpret_cast<const uint8_t*>(given.data()), given.size()),
                         std::span(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()))) {
    return Verdict::kUnknown;
  }
  // Two's complement: a nonce from the future (a clock that went back) has
  // a negative age and is not one this issuer could have handed out.
  const auto age = static_cast<int64_t>(nowNs() - issued);
  if (age < 0) return Verdict::kUnknown;
  if (age >= std::chrono::duration_cast<std::chrono::nanoseconds>(kNonceLifetime).count()) return Verdict::kStale;
  return Verdict::kFresh;
}

common::Result<std::string> randSeq(size_t n) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Bytes at or above 4 * 52 are drawn again, so that every letter is
  // equally likely.
  static constexpr uint8_t limit = 4 * letters.size();
  std::string out;
  out.reserve(n);
  std::array<uint8_t, 32> pool;
  while (out.size() < n) {
    if (!common::CryptoRandom(pool)) {
      return common::Fail(common::Error::New("failed to draw random letters from the cryptographic generator"));
    }
    for (uint8_t b : pool) {
      if (b < limit && out.size() < n) out.push_back(letters[b % letters.size()]);
    }
  }
  return out;
}

}  // namespace turn::server
