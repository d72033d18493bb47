/*
 * Translates attribute values to and from STUN wire bytes. Writers lay out the value first and
 * call Message::Add as their last step, so an error return leaves the message without a partial
 * attribute. Readers start from Message::Get, pass its error on, and then check lengths before
 * they trust offsets into the value. The address codec also draws on the message's transaction ID,
 * so the same address encodes differently from one message to the next when it is IPv6.
 */
#include "stun/attributes.h"

#include "stun/byteorder.h"

#include <array>
#include <cstring>

namespace stun {

Error CheckSize(AttrType, size_t got, size_t expected) {
  // A default-constructed Error means success and tests false, which is what lets callers write
  // `if (Error err = ...) return err`.
  if (got == expected) return {};
  return ErrAttributeSizeInvalid;
}

Error CheckOverflow(AttrType, size_t got, size_t max) {
  if (got <= max) return {};
  return ErrAttributeSizeOverflow;
}

// --- Text attributes --------------------------------------------------------

Error TextAttribute::AddToAs(Message& m, AttrType t, size_t max) const {
  // The limit is inclusive: with a max of 513, a 513-byte value is added and a 514-byte one is
  // refused before the message is touched.
  if (Error err = CheckOverflow(t, Value.size(), max)) return err;
  m.Add(t, Bytes());
  return {};
}

Error TextAttribute::GetFromAs(const Message& m, AttrType t) {
  auto v = m.Get(t);
  if (!v) return v.error();
  // The explicit length keeps embedded zero bytes and needs no terminator. An empty attribute
  // gives an empty string.
  Value.assign(reinterpret_cast<const char*>(v->data()), v->size());
  return {};
}

// --- ERROR-CODE -------------------------------------------------------------

std::string_view DefaultReason(ErrorCode code) {
  switch (static_cast<int>(code)) {
    case 300: return "Try Alternate";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 420: return "Unknown Attribute";
    case 437: return "Allocation Mismatch";
    case 438: return "Stale Nonce";
    case 440: return "Address Family not Supported";
    case 441: return "Wrong Credentials";
    case 442: return "Unsupported Transport Protocol";
    case 443: return "Peer Address Family Mismatch";
    case 446: return "Connection Already Exists";
    case 447: return "Connection Timeout or Failure";
    case 486: return "Allocation Quota Reached";
    case 487: return "Role Conflict";
    case 500: return "Server Error";
    case 508: return "Insufficient Capacity";
    // ErrorCode::AddTo takes the empty view as "no default", so a phrase added to this table must
    // not be empty.
    default: return {};
  }
}

namespace {

constexpr size_t errorCodeHeaderSize = 4;

Error addErrorCode(Message& m, int code, std::string_view reason) {
  // The header size is on both sides, so the limit really applies to the reason: 763 bytes gives
  // 767 <= 767 and passes. This check also keeps the memcpy below inside the fixed array.
  if (Error err = CheckOverflow(AttrErrorCode, reason.size() + errorCodeHeaderSize,
                                maxReasonPhraseB + errorCodeHeaderSize)) {
    return err;
  }
  // Left uninitialised: the four header bytes are all assigned below, and the span given to Add
  // ends with the reason, so unset bytes are not included.
  std::array<uint8_t, maxReasonPhraseB + errorCodeHeaderSize> value;
  value[0] = 0;
  value[1] = 0;
  // RFC 5389 section 15.6: the hundreds digit (class), then the number.
  value[2] = static_cast<uint8_t>(code / 100);
  // 438 is stored as 4 and 38, and GetFrom rebuilds it as 4 * 100 + 38.
  value[3] = static_cast<uint8_t>(code % 100);
  // An empty view may hold a null pointer, which memcpy does not accept even for a length of zero.
  if (!reason.empty()) std::memcpy(value.data() + errorCodeHeaderSize, reason.data(), reason.size());
  m.Add(AttrErrorCode, std::span<const uint8_t>(value.data(), errorCodeHeaderSize + reason.size()));
  return {};
}

}  // namespace

Error ErrorCode::AddTo(Message& m) const {
  std::string_view reason = DefaultReason(*this);
  if (reason.empty()) return ErrNoDefaultReason;
  return addErrorCode(m, code_, reason);
}

Error ErrorCodeAttribute::AddTo(Message& m) const { return addErrorCode(m, Code, Reason); }

Error ErrorCodeAttribute::GetFrom(const Message& m) {
  auto v = m.Get(AttrErrorCode);
  if (!v) return v.error();
  if (v->size() < errorCodeHeaderSize) return ErrAttributeSizeInvalid;
  // Only the low three bits hold the class, so the higher bits are masked off: 0x04 and 0x0C both
  // read as class 4. The first two bytes are ignored.
  const int cls = (*v)[2] & 0x07;
  const int number = (*v)[3];
  Code = cls * 100 + number;
  Reason.assign(reinterpret_cast<const char*>(v->data()) + errorCodeHeaderSize, v->size() - errorCodeHeaderSize);
  return {};
}

std::string ErrorCodeAttribute::String() const { return fmt::format("{}: {}", static_cast<int>(Code), Reason); }

// --- UNKNOWN-ATTRIBUTES -----------------------------------------------------

namespace {
constexpr size_t unknownAttributeEntrySize = 4;
constexpr size_t unknownAttributesInline = 20;
}  // namespace

Error UnknownAttributes::AddTo(Message& m) const {
  const size_t n = Types.size() * unknownAttributeEntrySize;
  // Up to 20 types (80 bytes) fit on the stack; a 21st makes it 84 and moves the value to the
  // heap. heapBuf is declared at function scope because buf may point into it until Add returns.
  std::array<uint8_t, unknownAttributesInline * unknownAttributeEntrySize> inlineBuf;
  std::vector<uint8_t> heapBuf;
  uint8_t* buf = inlineBuf.data();
  if (n > inlineBuf.size()) {
    heapBuf.resize(n);
    buf = heapBuf.data();
  }
  for (size_t i = 0; i < Types.size(); ++i) {
    uint8_t* e = buf + i * unknownAttributeEntrySize;
    putU16(e, static_cast<uint16_t>(Types[i]));
    e[2] = 0;
    e[3] = 0;
  }
  m.Add(AttrUnknownAttributes, std::span<const uint8_t>(buf, n));
  return {};
}

Error UnknownAttributes::GetFrom(const Message& m) {
  auto v = m.Get(AttrUnknownAttributes);
  if (!v) return v.error();
  // A zero-length value passes and yields an empty list, mirroring what AddTo writes for no types.
  // The check precedes clear() so that a bad length keeps the old list.
  if (v->size() % unknownAttributeEntrySize != 0) return ErrAttributeSizeInvalid;
  Types.clear();
  for (size_t i = 0; i < v->size(); i += unknownAttributeEntrySize) Types.push_back(AttrType(getU16(v->data() + i)));
  return {};
}

std::string UnknownAttributes::String() const {
  if (Types.empty()) return "<nil>";
  std::string out;
  for (size_t i = 0; i < Types.size(); ++i) {
    if (i > 0) out += ", ";
    out += AttrTypeString(Types[i]);
  }
  return out;
}

// --- XOR addresses ----------------------------------------------------------

namespace {

constexpr uint8_t familyIPv4 = 0x01;
constexpr uint8_t familyIPv6 = 0x02;
constexpr size_t ipv4Len = 4;
constexpr size_t ipv6Len = 16;

// The cookie followed by the transaction ID (RFC 5389 section 15.2).
std::array<uint8_t, 16> xorKey(const Message& m) {
  std::array<uint8_t, 16> key;
  // xorBytes stops at the shorter input, so an IPv4 address meets only these four cookie bytes,
  // while an IPv6 address uses the transaction ID as well.
  putU32(key.data(), magicCookie);
  std::memcpy(key.data() + 4, m.TransactionID.data(), TransactionIDSize);
  return key;
}

}  // namespace

bool isIPv4(std::span<const uint8_t> ip) {
  // A plain 4-byte IPv4 address returns false here, so callers test for that length separately.
  if (ip.size() != ipv6Len) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

size_t xorBytes(std::span<uint8_t> dst, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The count comes from the two sources alone; dst must have room for that many bytes.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
  return n;
}

Error XORAddress::AddToAs(Message& m, AttrType t) const {
  uint8_t family;
  std::span<const uint8_t> ip = IP.bytes();
  if (ip.size() == ipv4Len) {
    family = familyIPv4;
  } else if (ip.size() == ipv6Len) {
    if (isIPv4(ip)) {
      family = familyIPv4;
      // Drops the ten zero bytes and the FF FF marker, leaving the four IPv4 bytes.
      ip = ip.subspan(12);
    } else {
      family = familyIPv6;
    }
  } else {
    return ErrBadIPLength;
  }
  const auto key = xorKey(m);
  std::array<uint8_t, 4 + ipv6Len> value;
  value[0] = 0;
  value[1] = family;
  // The port is XORed with the top half of the cookie, 0x2112: port 80 (0x0050) becomes 0x2142.
  // The same XOR in GetFromAs restores it.
  putU16(value.data() + 2, static_cast<uint16_t>(Port ^ (magicCookie >> 16)));
  xorBytes(std::span<uint8_t>(value.data() + 4, ip.size()), ip, key);
  m.Add(t, std::span<const uint8_t>(value.data(), 4 + ip.size()));
  return {};
}

Error XORAddress::GetFromAs(const Message& m, AttrType t) {
  auto got = m.Get(t);
  if (!got) return got.error();
  std::span<const uint8_t> v = *got;
  if (v.size() < 2) return ErrUnexpectedEOF;
  // Reads the leading zero byte and the family as one number, so a nonzero first byte is rejected
  // too: 01 01 gives 257.
  const uint16_t family = getU16(v.data());
  if (family != familyIPv4 && family != familyIPv6) {
    return newDecodeErr("xor-mapped address", "family", fmt::format("bad value {}", family));
  }
  const size_t ipLen = family == familyIPv4 ? ipv4Len : ipv6Len;
  static constexpr std::array<uint8_t, ipv6Len> zeros{};
  // Gives IP its final length first, because xorBytes later writes straight into its bytes.
  IP = common::IP::FromBytes(std::span<const uint8_t>(zeros.data(), ipLen));
  if (v.size() <= 4) return ErrUnexpectedEOF;
  // Bounds the write into IP: 16 address bytes under the IPv4 family fail here instead of running
  // past its 4 bytes.
  if (v.size() - 4 > ipLen) return ErrAttributeSizeOverflow;
  Port = static_cast<uint16_t>(getU16(v.data() + 2) ^ (magicCookie >> 16));
  const auto key = xorKey(m);
  xorBytes(IP.mutable_bytes(), v.subspan(4), key);
  return {};
}

Error AlternateServer::AddTo(Message& m) const {
  std::span<const uint8_t> ip = IP.bytes();
  uint8_t family = familyIPv6;
  if (ip.size() == ipv4Len || isIPv4(ip)) {
    family = familyIPv4;
    // Serves both accepted forms: a 4-byte address stays whole and a mapped one is cut to its
    // tail.
    ip = ip.last(ipv4Len);
  } else if (ip.size() != ipv6Len) {
    return ErrBadIPLength;
  }
  std::array<uint8_t, 4 + ipv6Len> value;
  value[0] = 0;
  value[1] = family;
  putU16(value.data() + 2, Port);
  std::memcpy(value.data() + 4, ip.data(), ip.size());
  m.Add(AttrAlternateServer, std::span<const uint8_t>(value.data(), 4 + ip.size()));
  return {};
}

Error AlternateServer::GetFrom(const Message& m) {
  auto got = m.Get(AttrAlternateServer);
  if (!got) return got.error();
  std::span<const uint8_t> v = *got;
  if (v.size() < 4) return ErrAttributeSizeInvalid;
  const uint16_t family = getU16(v.data());
  if (family != familyIPv4 && family != familyIPv6) {
    return newDecodeErr("alternate server", "family", fmt::format("bad value {}", family));
  }
  // The exact length is 8 for IPv4 and 20 for IPv6. Both fields are assigned only after this
  // check.
  if (Error err = CheckSize(AttrAlternateServer, v.size(), 4 + (family == familyIPv4 ? ipv4Len : ipv6Len))) {
    return err;
  }
  IP = common::IP::FromBytes(v.subspan(4));
  Port = getU16(v.data() + 2);
  return {};
}

std::string AlternateServer::String() const {
  std::string ip = IP.String();
  // A colon marks IPv6 text, which needs brackets to keep the port separate.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, Port);
  return fmt::format("{}:{}", ip, Port);
}

std::string XORAddress::String() const {
  std::string ip = IP.String();
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, Port);
  return fmt::format("{}:{}", ip, Port);
}

}  // namespace stun
