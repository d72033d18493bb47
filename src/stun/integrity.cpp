/*
 * Signs and verifies STUN messages with HMAC-SHA1. Signing sets the header length as if the digest
 * attribute were already there, hashes the bytes written so far, then appends the digest. Checking
 * rebuilds that same state from a decoded message, hashes again and puts the header length back
 * before it compares.
 */
#include "stun/integrity.h"

#include "stun/hmac/hmac.h"

#include <algorithm>
#include <cstring>

namespace stun {

namespace {

// 4 + 20 = 24 bytes; the digest is already a multiple of four, so no padding is added.
constexpr size_t integrityAttrSize = attributeHeaderSize + messageIntegritySize;

// Gives the state back to the pool on every way out.
struct PooledHMAC {
  hmac::HMAC* h;
  explicit PooledHMAC(std::span<const uint8_t> key) : h(hmac::AcquireSHA1(key)) {}
  ~PooledHMAC() { hmac::PutSHA1(h); }
  // A copy would put the same state back into the pool twice.
  PooledHMAC(const PooledHMAC&) = delete;
  PooledHMAC& operator=(const PooledHMAC&) = delete;
};

}  // namespace

std::array<uint8_t, messageIntegritySize> newHMAC(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  PooledHMAC p(key);
  p.h->Write(msg);
  std::array<uint8_t, messageIntegritySize> out;
  p.h->SumInto(out);
  return out;
}

Error checkHMAC(std::span<const uint8_t> got, std::span<const uint8_t> expected) {
  if (hmac::Equal(got, expected)) return {};
  return ErrIntegrityMismatch;
}

MessageIntegrity::MessageIntegrity(std::span<const uint8_t> key) : givenLen_(key.size()) {
  // The test is strict: a 64-byte key is stored as it is, a 65-byte one becomes a 20-byte digest.
  if (key.size() > key_.size()) {
    // RFC 2104: keys longer than the block are used as their digest.
    const auto d = hmac::SHA1(key);
    std::memcpy(key_.data(), d.data(), d.size());
    keyLen_ = static_cast<uint8_t>(d.size());
  } else {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!key.empty()) std::memcpy(key_.data(), key.data(), key.size());
    keyLen_ = static_cast<uint8_t>(key.size());
  }
}

Error MessageIntegrity::AddTo(Message& m) const {
  // Runs before anything is changed, so a refused message keeps its length and bytes.
  for (const RawAttribute& a : m.Attributes) {
    if (a.Type == AttrFingerprint) return ErrFingerprintBeforeIntegrity;
  }
  // RFC 5389 section 15.4: the header length covers the MESSAGE-INTEGRITY
  // attribute while the digest is computed.
  const uint32_t length = m.Length;
  m.Length += integrityAttrSize;
  m.WriteLength();
  // With 8 bytes of attributes this hashes 20 + 8 = 28 bytes while the header says 32. Bytes in
  // Raw past the message content stay out of the digest.
  const size_t end = std::min(m.Raw.size(), messageHeaderSize + length);
  const auto digest = newHMAC(Key(), std::span<const uint8_t>(m.Raw.data(), end));
  // Add finds its write position from Length and adds the 24 bytes itself, so the old value must
  // be back first.
  m.Length = length;
  m.Add(AttrMessageIntegrity, digest);
  return {};
}

Error MessageIntegrity::Check(Message& m) const {
  const RawAttribute* mi = m.Attributes.Get(AttrMessageIntegrity);
  if (mi == nullptr) return ErrAttributeNotFound;
  if (mi->Value.size() != messageIntegritySize) return ErrIntegrityMismatch;

  // Attributes after MESSAGE-INTEGRITY (FINGERPRINT, or anything else) are
  // left out of the length the digest was made with.
  size_t after = 0;
  bool seen = false;
  // Compares addresses, not types, so a second MESSAGE-INTEGRITY counts as a later attribute.
  for (const RawAttribute& a : m.Attributes) {
    if (seen) {
      after += attributeHeaderSize + nearestPaddedValueLength(a.Length);
    } else if (&a == mi) {
      seen = true;
    }
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (after + integrityAttrSize > m.Length) return ErrIntegrityMismatch;
  // With Length 40 and an 8-byte FINGERPRINT last, after is 8, end is 20 + 40 - 8 - 24 = 28, and
  // the header says 32 during the hash.
  const size_t end = messageHeaderSize + m.Length - after - integrityAttrSize;
  if (end > m.Raw.size()) return ErrIntegrityMismatch;

  const uint32_t length = m.Length;
  m.Length -= static_cast<uint32_t>(after);
  // Raw already holds at least the 20 header bytes here, so this does not move it and mi->Value
  // stays valid.
  m.WriteLength();
  const auto expected = newHMAC(Key(), std::span<const uint8_t>(m.Raw.data(), end));
  m.Length = length;
  m.WriteLength();
  return checkHMAC(mi->Value, expected);
}

void DropUnsignedAttributes(Message& m) {
  auto& attrs = m.Attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(),
                         [](const RawAttribute& a) { return a.Type == AttrMessageIntegrity; });
  if (it == attrs.end()) return;
  ++it;
  // The end test comes first because MESSAGE-INTEGRITY may be the last attribute.
  if (it != attrs.end() && it->Type == AttrFingerprint) ++it;
  attrs.erase(it, attrs.end());
}

std::string MessageIntegrity::String() const { return fmt::format("KEY: {} bytes", givenLen_); }

}  // namespace stun
