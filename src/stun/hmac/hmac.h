// Pooled HMAC-SHA1 states (RFC 2104), so that signing and checking a message
// allocate no hash state. SHA-1 and MD5 themselves come from OpenSSL's
// libcrypto; the HMAC construction is ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace stun::hmac {

inline constexpr size_t sha1Size = 20;
inline constexpr size_t sha1BlockSize = 64;

// An HMAC-SHA1 state. The two padded key blocks are absorbed once per key
// into saved hash states, so `Reset` and `Sum` copy a state instead of
// hashing the pads again.
class HMAC {
 public:
  // A fresh state for key (a key longer than 64 bytes is hashed first).
  explicit HMAC(std::span<const uint8_t> key);
  ~HMAC();
  HMAC(const HMAC&) = delete;
  HMAC& operator=(const HMAC&) = delete;

  void Write(std::span<const uint8_t> b);
  // Appends the 20-byte digest to out and returns it.
  std::vector<uint8_t>& Sum(std::vector<uint8_t>& out);
  // Writes the 20-byte digest without allocating.
  void SumInto(std::span<uint8_t, sha1Size> out);
  // Back to the state right after the key: the inner hash has absorbed ipad.
  void Reset();
  size_t Size() const { return size_; }
  size_t BlockSize() const { return blocksize_; }

  // Turns a used state into a fresh one for another key, allocating nothing.
  void resetTo(std::span<const uint8_t> key);

 private:
  struct Ctx;
  size_t size_ = sha1Size;
  size_t blocksize_ = sha1BlockSize;
  std::array<uint8_t, sha1BlockSize> opad_{};
  std::array<uint8_t, sha1BlockSize> ipad_{};
  Ctx* ctx_;
};

// A state for key from the pool (a new one when the pool is empty). Give it
// back with PutSHA1. Safe for concurrent use.
HMAC* AcquireSHA1(std::span<const uint8_t> key);
void PutSHA1(HMAC* h);

// Stops the program with "BUG: hmac size invalid" unless the sizes match.
void assertHMACSize(const HMAC& h, size_t size, size_t blocksize);

// Same length and same bytes, in a time that does not depend on where they
// differ.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// One-shot digests.
std::array<uint8_t, 16> MD5(std::span<const uint8_t> b);
std::array<uint8_t, sha1Size> SHA1(std::span<const uint8_t> b);

}  // namespace stun::hmac
