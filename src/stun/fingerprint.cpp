/*
 * Computes and checks the CRC that closes a STUN message. Both directions hash the bytes before
 * the attribute, with a header length that already counts it. AddTo therefore raises the length
 * before hashing, while Check hashes the received bytes as they are.
 */
#include "stun/fingerprint.h"

#include "stun/attributes.h"
#include "stun/byteorder.h"

#include <zlib.h>

#include <algorithm>
#include <functional>

namespace stun {

namespace {
constexpr size_t fingerprintAttrSize = attributeHeaderSize + fingerprintSize;
}  // namespace

uint32_t FingerprintValue(std::span<const uint8_t> b) {
  const uLong crc = crc32_z(0L, b.empty() ? Z_NULL : b.data(), b.size());
  return static_cast<uint32_t>(crc) ^ fingerprintXORValue;
}

Error FingerprintAttr::AddTo(Message& m) const {
  // RFC 5389 section 15.5: the header length includes FINGERPRINT itself.
  const uint32_t length = m.Length;
  m.Length += fingerprintAttrSize;
  m.WriteLength();
  // Hashing stops where the new attribute will start, and never runs past Raw.
  const size_t end = std::min(m.Raw.size(), messageHeaderSize + length);
  const uint32_t crc = FingerprintValue(std::span<const uint8_t>(m.Raw.data(), end));
  m.Length = length;
  uint8_t value[fingerprintSize];
  putU32(value, crc);
  m.Add(AttrFingerprint, value);
  return {};
}

Error FingerprintAttr::Check(const Message& m) const {
  const RawAttribute* a = m.Attributes.Get(AttrFingerprint);
  if (a == nullptr) return ErrAttributeNotFound;
  if (Error err = CheckSize(AttrFingerprint, a->Value.size(), fingerprintSize)) return err;
  // The value must lie in Raw, and FINGERPRINT must be the last attribute.
  const uint8_t* base = m.Raw.data();
  // std::less orders pointers even when they belong to different buffers, where a plain < gives no
  // dependable answer. The lower bound also keeps the subtraction below from wrapping.
  if (base == nullptr || std::less<const uint8_t*>()(a->Value.data(), base + attributeHeaderSize) ||
      std::less<const uint8_t*>()(base + m.Raw.size(), a->Value.data() + fingerprintSize)) {
    return ErrFingerprintMismatch;
  }
  const size_t start = static_cast<size_t>(a->Value.data() - base) - attributeHeaderSize;
  // With a Length of 28 the message ends at 48, so the 8-byte attribute must start at 40.
  if (start + fingerprintAttrSize != messageHeaderSize + m.Length) return ErrFingerprintMismatch;
  const uint32_t expected = FingerprintValue(std::span<const uint8_t>(base, start));
  if (getU32(a->Value.data()) != expected) return ErrFingerprintMismatch;
  return {};
}

}  // namespace stun
