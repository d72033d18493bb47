// MESSAGE-INTEGRITY (RFC 5389 section 15.4): an HMAC-SHA1 over the message.
#pragma once

#include "common/error.h"
#include "stun/errors.h"
#include "stun/message.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace stun {

inline constexpr size_t messageIntegritySize = 20;

// The HMAC key: with long-term credentials the 16-byte MD5 key, with
// short-term ones the password bytes; any length is accepted. The key is kept
// inline (a key longer than the 64-byte SHA-1 block is kept as its SHA-1
// digest, which is what RFC 2104 uses in its place), so making one never
// allocates. Its text form never shows the key.
class MessageIntegrity final : public Setter {
 public:
  MessageIntegrity() = default;
  explicit MessageIntegrity(std::span<const uint8_t> key);
  explicit MessageIntegrity(std::string_view key)
      : MessageIntegrity(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {}

  // Signs: must be the last setter but for FINGERPRINT. Fails with
  // ErrFingerprintBeforeIntegrity (adding nothing) when the message already
  // has a FINGERPRINT.
  Error AddTo(Message& m) const override;

  // Verifies a decoded message: ErrAttributeNotFound, ErrIntegrityMismatch
  // or success. The header length is changed during the check and restored,
  // so a message is checked by one task at a time.
  Error Check(Message& m) const;

  // "KEY: <n> bytes" (the length of the key as given).
  std::string String() const;

  // The key as used by the HMAC (the digest for keys over 64 bytes).
  std::span<const uint8_t> Key() const { return {key_.data(), keyLen_}; }

 private:
  std::array<uint8_t, 64> key_{};
  uint8_t keyLen_ = 0;
  size_t givenLen_ = 0;
};

// RFC 5389 section 15.4: attributes after MESSAGE-INTEGRITY, but for a
// FINGERPRINT right after it, are not covered by the digest and must be
// ignored. Called once MESSAGE-INTEGRITY has verified, this leaves in
// `m.Attributes` only the attributes up to and including the first
// MESSAGE-INTEGRITY and a FINGERPRINT that directly follows it, so that no
// later reader can take an unsigned attribute for a signed one. `Raw` is left
// as it is. Allocates nothing; does nothing to a message without
// MESSAGE-INTEGRITY.
void DropUnsignedAttributes(Message& m);

// The 20-byte HMAC-SHA1 of msg under key, with a pooled state.
std::array<uint8_t, messageIntegritySize> newHMAC(std::span<const uint8_t> key, std::span<const uint8_t> msg);
// Constant-time comparison: nothing or ErrIntegrityMismatch.
Error checkHMAC(std::span<const uint8_t> got, std::span<const uint8_t> expected);

}  // namespace stun

template <>
struct fmt::formatter<stun::MessageIntegrity> : fmt::formatter<std::string_view> {
  auto format(const stun::MessageIntegrity& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
