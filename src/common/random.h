// Random numbers: the process-wide pseudo-random generator, for choices that
// need no secrecy, and OpenSSL's cryptographic generator for values that
// must not be guessed.
#pragma once

#include <cstdint>
#include <span>

namespace common {

// From the process-wide pseudo-random generator (seeded once from the
// system, safe for concurrent use, not cryptographic).
uint64_t RandomUint64();
// Uniform in [0, n); n must be positive.
uint64_t RandomBelow(uint64_t n);

// Fills `out` from OpenSSL's cryptographic generator (RAND_bytes); false
// when the generator failed, leaving `out` unusable. Draws of up to 16 bytes
// are served from a per-thread block of the generator's output (refilled
// after a fork), each byte handed out once.
[[nodiscard]] bool CryptoRandom(std::span<uint8_t> out);

}  // namespace common
