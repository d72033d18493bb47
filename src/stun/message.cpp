/*
 * Encodes and decodes STUN messages, keeping the wire bytes in Raw in step with the parsed fields.
 * Decoding checks the header, then walks the body and records each attribute as a span into Raw.
 * Building clears the message, writes a header and lets setters append through Add, which uses
 * Length as the write position. Whatever may move Raw must go through rebaseFrom, or the attribute
 * spans would point at the old buffer.
 */
#include "stun/message.h"

#include "common/base64.h"
#include "common/random.h"
#include "stun/byteorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace stun {

namespace {

// Attribute lists start with room for this many entries, so that decoding or
// building typical messages into a reused Message never grows them again.
constexpr size_t defaultAttributesCapacity = 16;

// Tells whether p lies in the half-open range [base, base + n). The std comparison objects give a
// total order even for pointers into unrelated buffers, which the built-in operators do not
// promise. Only the start of a value is tested, not its end.
bool within(const uint8_t* p, const uint8_t* base, size_t n) {
  std::less_equal<const uint8_t*> le;
  std::less<const uint8_t*> lt;
  return base != nullptr && le(base, p) && lt(p, base + n);
}


}  // namespace

std::string MethodString(Method m) {
  switch (static_cast<uint16_t>(m)) {
    case 0x001: return "Binding";
    case 0x003: return "Allocate";
    case 0x004: return "Refresh";
    case 0x006: return "Send";
    case 0x007: return "Data";
    case 0x008: return "CreatePermission";
    case 0x009: return "ChannelBind";
    case 0x00A: return "Connect";
    case 0x00B: return "ConnectionBind";
    case 0x00C: return "ConnectionAttempt";
    default: return fmt::format("0x{:x}", static_cast<uint16_t>(m));
  }
}

std::string_view ClassString(MessageClass c) {
  switch (static_cast<uint8_t>(c)) {
    case 0: return "request";
    case 1: return "indication";
    case 2: return "success response";
    case 3: return "error response";
    default:
      // Only code can make such a class; no decoded message has one.
      std::fputs("unknown message class\n", stderr);
      std::abort();
  }
}

std::string AttrTypeString(AttrType t) {
  switch (static_cast<uint16_t>(t)) {
    case 0x0001: return "MAPPED-ADDRESS";
    case 0x0006: return "USERNAME";
    case 0x0008: return "MESSAGE-INTEGRITY";
    case 0x0009: return "ERROR-CODE";
    case 0x000A: return "UNKNOWN-ATTRIBUTES";
    case 0x000C: return "CHANNEL-NUMBER";
    case 0x000D: return "LIFETIME";
    case 0x0012: return "XOR-PEER-ADDRESS";
    case 0x0013: return "DATA";
    case 0x0014: return "REALM";
    case 0x0015: return "NONCE";
    case 0x0016: return "XOR-RELAYED-ADDRESS";
    case 0x0017: return "REQUESTED-ADDRESS-FAMILY";
    case 0x0018: return "EVEN-PORT";
    case 0x0019: return "REQUESTED-TRANSPORT";
    case 0x001A: return "DONT-FRAGMENT";
    case 0x0020: return "XOR-MAPPED-ADDRESS";
    case 0x0022: return "RESERVATION-TOKEN";
    case 0x0024: return "PRIORITY";
    case 0x0025: return "USE-CANDIDATE";
    case 0x002A: return "CONNECTION-ID";
    case 0x8000: return "ADDITIONAL-ADDRESS-FAMILY";
    case 0x8001: return "ADDRESS-ERROR-CODE";
    case 0x8022: return "SOFTWARE";
    case 0x8023: return "ALTERNATE-SERVER";
    case 0x8028: return "FINGERPRINT";
    case 0x8029: return "ICE-CONTROLLED";
    case 0x802A: return "ICE-CONTROLLING";
    case 0x802F: return "ORIGIN";
    // Types without a name keep their number, so 0x7777 prints as "0x7777".
    default: return fmt::format("0x{:x}", static_cast<uint16_t>(t));
  }
}

Error MessageType::AddTo(Message& m) const {
  m.SetType(*this);
  return {};
}

std::string MessageType::String() const { return MethodString(Method) + " " + std::string(ClassString(Class)); }

Error RawAttribute::AddTo(Message& m) const {
  // Value may point into m itself; Add allows for that.
  m.Add(Type, Value);
  return {};
}

std::string RawAttribute::String() const {
  std::string out = AttrTypeString(Type);
  out += ": 0x";
  static constexpr char digits[] = "0123456789abcdef";
  for (uint8_t b : Value) {
    // High half first: byte 0xA5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const RawAttribute* Attributes::Get(AttrType t) const {
  // Starting at first_ rather than 0 is what makes a lookup inside a ForEach callback find the
  // current occurrence before any other. The pointer returned refers to an element of the vector,
  // so adding or erasing attributes can invalidate it.
  for (size_t i = first_; i < items_.size(); ++i) {
    if (items_[i].Type == t) return &items_[i];
  }
  return nullptr;
}

Message::Message(const Message& other)
    : Setter(other),
      Type(other.Type),
      Length(other.Length),
      TransactionID(other.TransactionID),
      Attributes(other.Attributes),
      Raw(other.Raw) {
  // The copied spans still point into the other message's buffer and would dangle once that is
  // gone.
  rebaseFrom(other.Raw.data(), other.Raw.size());
}

Message& Message::operator=(const Message& other) {
  if (this == &other) return *this;
  Type = other.Type;
  Length = other.Length;
  TransactionID = other.TransactionID;
  Attributes = other.Attributes;
  Raw = other.Raw;
  // The source was not changed by the copy, so its buffer is still the one the copied spans refer
  // to.
  rebaseFrom(other.Raw.data(), other.Raw.size());
  return *this;
}

// Keeps each value's offset and swaps the base: a 4-byte value at oldBase + 24 becomes 4 bytes at
// Raw.data() + 24. The new Raw must already hold the same bytes at the same offsets.
void Message::rebaseFrom(const uint8_t* oldBase, size_t oldSize) {
  if (oldBase == Raw.data()) return;
  // Walks items_ directly, since begin() would miss the attributes that a running ForEach has
  // hidden.
  for (RawAttribute& a : Attributes.items_) {
    // Values outside the old buffer belong to someone else and are left alone; empty ones have no
    // bytes to follow.
    if (a.Value.empty() || !within(a.Value.data(), oldBase, oldSize)) continue;
    const size_t off = static_cast<size_t>(a.Value.data() - oldBase);
    a.Value = std::span<const uint8_t>(Raw.data() + off, a.Value.size());
  }
}

void Message::grow(size_t n) {
  if (Raw.size() >= n) return;
  // Both must be read before resize, which may replace the buffer and changes the size.
  const uint8_t* oldBase = Raw.data();
  const size_t oldSize = Raw.size();
  Raw.resize(n);
  rebaseFrom(oldBase, oldSize);
}

// The header checks come before any field is set, so a failure there leaves Type, Length and
// Attributes as they were. A failure inside the body leaves the attributes parsed up to that
// point.
Error Message::Decode() {
  const size_t bufLen = Raw.size();
  if (bufLen < messageHeaderSize) return ErrUnexpectedHeaderEOF;
  const uint8_t* b = Raw.data();
  const uint16_t t = getU16(b);
  const uint16_t size = getU16(b + 2);
  const uint32_t cookie = getU32(b + 4);
  if (cookie != magicCookie) {
    return newDecodeErr("message", "cookie",
                        fmt::format("{:x} is invalid magic cookie (should be {:x})", cookie, magicCookie));
  }
  // Computed as size_t, so the largest 16-bit size gives 65555 without wrapping.
  const size_t fullSize = messageHeaderSize + size;
  if (bufLen < fullSize) {
    return newAttrDecodeErr("message",
                            fmt::format("buffer length {} is less than {} (expected message size)", bufLen, fullSize));
  }
  Type.ReadValue(t);
  Length = size;
  std::memcpy(TransactionID.data(), b + 8, TransactionIDSize);
  // Also resets the view start, so the new list is seen from its first attribute.
  Attributes.clear();
  if (Attributes.capacity() < defaultAttributesCapacity) Attributes.reserve(defaultAttributesCapacity);

  const uint8_t* body = b + messageHeaderSize;
  size_t offset = 0;
  while (offset < size) {
    // Cannot wrap: each pass advances only after checking that the padded value fits, so offset
    // never exceeds size. A body of 10 bytes with one 8-byte attribute leaves 2, too few for
    // another header, and fails.
    const size_t remaining = size - offset;
    if (remaining < attributeHeaderSize) {
      return newAttrDecodeErr(
          "header", fmt::format("buffer length {} is less than {} (expected header size)", remaining,
                                attributeHeaderSize));
    }
    // Only this local copy is remapped below; Raw keeps the type as received, so a digest over Raw
    // is not affected.
    uint16_t at = getU16(body + offset);
    const uint16_t n = getU16(body + offset + 2);
    // Some old implementations send XOR-MAPPED-ADDRESS as 0x8020 (RFC 3489bis drafts).
    if (at == 0x8020) at = 0x0020;
    // The padding must be present too: a 5-byte value needs 8 bytes of room and moves offset on by
    // 12, while its span covers just the 5.
    const size_t padded = nearestPaddedValueLength(n);
    const size_t valueRoom = remaining - attributeHeaderSize;
    if (valueRoom < padded) {
      return newAttrDecodeErr("value", fmt::format("buffer length {} is less than {} (expected value size for {})",
                                                   valueRoom, padded, AttrTypeString(AttrType(at))));
    }
    RawAttribute a;
    a.Type = AttrType(at);
    a.Length = n;
    a.Value = std::span<const uint8_t>(body + offset + attributeHeaderSize, n);
    Attributes.push_back(a);
    offset += attributeHeaderSize + padded;
  }
  return {};
}

Error Message::Write(std::span<const uint8_t> bytes) {
  const uint8_t* oldBase = Raw.data();
  const size_t oldSize = Raw.size();
  // Assigning a vector from a range of its own elements is not allowed, so this case is handled
  // apart.
  if (!bytes.empty() && within(bytes.data(), oldBase, oldSize)) {
    // Writing a part of our own buffer: shift it to the front.
    std::memmove(Raw.data(), bytes.data(), bytes.size());
    Raw.resize(bytes.size());
  } else {
    Raw.assign(bytes.begin(), bytes.end());
    // The attributes are replaced by Decode; until then keep them inside
    // the (possibly moved) buffer.
    rebaseFrom(oldBase, oldSize);
  }
  return Decode();
}

void Message::Add(AttrType t, std::span<const uint8_t> value) {
  const size_t v = value.size();
  // The position comes from Length, not Raw.size(), because a decoded message may carry extra
  // bytes after its content. Those are overwritten here or cut off by the resize below.
  const size_t first = messageHeaderSize + Length;
  const size_t last = first + attributeHeaderSize + v;
  const size_t padded = nearestPaddedValueLength(v);
  const size_t end = first + attributeHeaderSize + padded;

  // The value may be a stretch of our own buffer (copying an attribute of
  // this message); remember where it lies, growing may move the buffer.
  const bool alias = !value.empty() && within(value.data(), Raw.data(), Raw.size());
  // An offset survives a reallocation where the caller's pointer would not.
  const size_t aliasOff = alias ? static_cast<size_t>(value.data() - Raw.data()) : 0;

  grow(end);
  uint8_t* dst = Raw.data() + first;
  const uint8_t* src = alias ? Raw.data() + aliasOff : value.data();
  // The value moves before the attribute header is written, since a source in the bytes after the
  // content could otherwise be overwritten first.
  if (v > 0) std::memmove(dst + attributeHeaderSize, src, v);
  putU16(dst, static_cast<uint16_t>(t));
  putU16(dst + 2, static_cast<uint16_t>(v));
  // Raw may hold old bytes here, as growing zeroes only the newly added ones.
  if (padded > v) std::memset(Raw.data() + last, 0, padded - v);
  Raw.resize(end);
  // The message length counts the padding, the attribute's own length does not. A 5-byte value
  // added to an empty message lies at 24 to 28, Raw ends at 32, Length becomes 12 and the
  // attribute header says 5.
  Length += static_cast<uint32_t>(attributeHeaderSize + padded);

  RawAttribute a;
  a.Type = t;
  a.Length = static_cast<uint16_t>(v);
  a.Value = std::span<const uint8_t>(Raw.data() + first + attributeHeaderSize, v);
  Attributes.push_back(a);
  WriteLength();
}

void Message::Reset() {
  Raw.clear();
  Attributes.clear();
  Length = 0;
}

void Message::WriteHeader() {
  // Growing first lets the writers work on a fresh message whose Raw is still empty.
  grow(messageHeaderSize);
  uint8_t* b = Raw.data();
  putU16(b, Type.Value());
  putU16(b + 2, static_cast<uint16_t>(Length));
  putU32(b + 4, magicCookie);
  std::memcpy(b + 8, TransactionID.data(), TransactionIDSize);
}

void Message::WriteType() {
  grow(messageHeaderSize);
  putU16(Raw.data(), Type.Value());
}

void Message::WriteLength() {
  grow(messageHeaderSize);
  putU16(Raw.data() + 2, static_cast<uint16_t>(Length));
}

void Message::WriteTransactionID() {
  grow(messageHeaderSize);
  std::memcpy(Raw.data() + 8, TransactionID.data(), TransactionIDSize);
}

void Message::SetType(MessageType t) {
  Type = t;
  WriteType();
}

Error Message::NewTransactionID() {
  // Returns before the header is touched, so on failure Raw keeps the ID it had.
  if (!common::CryptoRandom(TransactionID)) return Error::New("crypto/rand: failed to read random bytes");
  WriteTransactionID();
  return {};
}

common::Result<std::span<const uint8_t>> Message::Get(AttrType t) const {
  const RawAttribute* a = Attributes.Get(t);
  if (a == nullptr) return common::Fail(ErrAttributeNotFound);
  return a->Value;
}

bool Message::Contains(AttrType t) const { return Attributes.Get(t) != nullptr; }

// Shared by both Build forms. Type and TransactionID survive the reset and go into the new header,
// so a reused message carries its former ones unless a setter replaces them.
void Message::beginBuild() {
  Reset();
  if (Attributes.capacity() < defaultAttributesCapacity) Attributes.reserve(defaultAttributesCapacity);
  WriteHeader();
}

Error Message::Build(std::span<const Setter* const> setters) {
  beginBuild();
  // Order matters: a MESSAGE-INTEGRITY setter hashes just what earlier setters wrote, and it
  // refuses a message that already has a FINGERPRINT.
  for (const Setter* s : setters) {
    if (s == nullptr) continue;
    if (Error err = s->AddTo(*this)) return err;
  }
  return {};
}

// Lets a request be passed as a setter when its response is built, so that both carry the same ID.
Error Message::AddTo(Message& target) const {
  target.TransactionID = TransactionID;
  target.WriteTransactionID();
  return {};
}

std::string Message::String() const {
  std::string id;
  common::AppendBase64(id, TransactionID);
  return fmt::format("{} l={} attrs={} id={}", Type.String(), Length, Attributes.size(), id);
}

bool IsMessage(std::span<const uint8_t> b) {
  // The size test must come first, as it keeps the cookie read inside the buffer. The length field
  // is not compared with the size, so Decode can still reject what passes here.
  return b.size() >= messageHeaderSize && getU32(b.data() + 4) == magicCookie;
}

}  // namespace stun
