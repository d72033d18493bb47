// FINGERPRINT (RFC 5389 section 15.5): CRC-32 of the message XOR 0x5354554E.
#pragma once

#include "common/error.h"
#include "stun/errors.h"
#include "stun/message.h"

#include <cstdint>
#include <span>

namespace stun {

inline constexpr uint32_t fingerprintXORValue = 0x5354554E;
inline constexpr size_t fingerprintSize = 4;

// CRC-32 (IEEE 802.3, as zlib) of b XOR 0x5354554E.
uint32_t FingerprintValue(std::span<const uint8_t> b);

class FingerprintAttr final : public Setter {
 public:
  constexpr FingerprintAttr() = default;

  // Adds FINGERPRINT over everything written so far; it is the last setter.
  // Never fails.
  Error AddTo(Message& m) const override;

  // Verifies a decoded message: ErrAttributeNotFound without a FINGERPRINT;
  // ErrAttributeSizeInvalid for a value that is not 4 bytes;
  // ErrFingerprintMismatch when it is not the last attribute (RFC 5389
  // section 15.5) or the CRC differs.
  Error Check(const Message& m) const;
};

// The shared FINGERPRINT setter: `msg.Build(..., stun::Fingerprint)`.
inline constexpr FingerprintAttr Fingerprint{};

}  // namespace stun
