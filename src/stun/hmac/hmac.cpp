// OpenSSL 3 deprecates the low-level SHA1_* calls, but they are the only way
// to keep a SHA-1 state as a plain value: EVP_MD_CTX_copy_ex allocates a new
// provider context on every copy, which would cost an allocation per HMAC.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "stun/hmac/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace stun::hmac {

struct HMAC::Ctx {
  SHA_CTX inner;
  SHA_CTX outer;
  // The inner and outer hash right after absorbing ipad and opad: Reset and
  // Sum start from copies of these.
  SHA_CTX innerKeyed;
  SHA_CTX outerKeyed;
};

namespace {

[[noreturn]] void bug(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Idle states kept beyond this are freed.
constexpr size_t maxIdleStates = 1024;

struct Pool {
  std::mutex mu;
  std::vector<HMAC*> idle;
};

Pool& pool() {
  static Pool* p = new Pool();  // process-wide, never destroyed
  return *p;
}

}  // namespace

HMAC::HMAC(std::span<const uint8_t> key) : ctx_(new Ctx()) { resetTo(key); }

HMAC::~HMAC() {
  OPENSSL_cleanse(ctx_, sizeof(Ctx));
  OPENSSL_cleanse(ipad_.data(), ipad_.size());
  OPENSSL_cleanse(opad_.data(), opad_.size());
  delete ctx_;
}

void HMAC::resetTo(std::span<const uint8_t> key) {
  ipad_.fill(0);
  opad_.fill(0);
  // RFC 2104: a key longer than the block is replaced by its digest.
  if (key.size() > blocksize_) {
    SHA1_Init(&ctx_->outer);
    SHA1_Update(&ctx_->outer, key.data(), key.size());
    SHA1_Final(ipad_.data(), &ctx_->outer);
    std::memcpy(opad_.data(), ipad_.data(), size_);
  } else if (!key.empty()) {
    std::memcpy(ipad_.data(), key.data(), key.size());
    std::memcpy(opad_.data(), key.data(), key.size());
  }
  for (size_t i = 0; i < blocksize_; ++i) {
    ipad_[i] ^= 0x36;
    opad_[i] ^= 0x5C;
  }
  SHA1_Init(&ctx_->innerKeyed);
  SHA1_Update(&ctx_->innerKeyed, ipad_.data(), blocksize_);
  SHA1_Init(&ctx_->outerKeyed);
  SHA1_Update(&ctx_->outerKeyed, opad_.data(), blocksize_);
  ctx_->inner = ctx_->innerKeyed;
}

void HMAC::Write(std::span<const uint8_t> b) {
  if (!b.empty()) SHA1_Update(&ctx_->inner, b.data(), b.size());
}

void HMAC::SumInto(std::span<uint8_t, sha1Size> out) {
  // Sum does not disturb the running inner hash (more may be written).
  SHA_CTX inner = ctx_->inner;
  uint8_t digest[sha1Size];
  SHA1_Final(digest, &inner);
  ctx_->outer = ctx_->outerKeyed;
  SHA1_Update(&ctx_->outer, digest, sha1Size);
  SHA1_Final(out.data(), &ctx_->outer);
  OPENSSL_cleanse(&inner, sizeof(inner));
}

std::vector<uint8_t>& HMAC::Sum(std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + sha1Size);
  SumInto(std::span<uint8_t, sha1Size>(out.data() + at, sha1Size));
  return out;
}

void HMAC::Reset() { ctx_->inner = ctx_->innerKeyed; }

void assertHMACSize(const HMAC& h, size_t size, size_t blocksize) {
  if (h.Size() != size || h.BlockSize() != blocksize) bug("BUG: hmac size invalid");
}

HMAC* AcquireSHA1(std::span<const uint8_t> key) {
  HMAC* h = nullptr;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      h = p.idle.back();
      p.idle.pop_back();
    }
  }
  if (h == nullptr) {
    static constexpr std::array<uint8_t, sha1BlockSize> zeroKey{};
    h = new HMAC(zeroKey);
  }
  assertHMACSize(*h, sha1Size, sha1BlockSize);
  h->resetTo(key);
  return h;
}

void PutSHA1(HMAC* h) {
  if (h == nullptr) bug("BUG: nil hmac given back to the pool");
  assertHMACSize(*h, sha1Size, sha1BlockSize);
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.idle.size() < maxIdleStates) {
      if (p.idle.capacity() == 0) p.idle.reserve(64);
      p.idle.push_back(h);
      return;
    }
  }
  delete h;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<uint8_t, 16> MD5(std::span<const uint8_t> b) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  if (EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != out.size()) {
    bug("BUG: MD5 digest failed");
  }
  return out;
}

std::array<uint8_t, sha1Size> SHA1(std::span<const uint8_t> b) {
  std::array<uint8_t, sha1Size> out{};
  unsigned int n = 0;
  if (EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_sha1(), nullptr) != 1 || n != out.size()) {
    bug("BUG: SHA-1 digest failed");
  }
  return out;
}

}  // namespace stun::hmac
