// The STUN message of RFC 5389: header, message type, raw attributes, decoding
// and building from an ordered list of setters.
//
// A Message keeps its encoded bytes (`Raw`) and a parsed view of them side by
// side. Attribute values are spans into `Raw`: decoding copies nothing, and
// building writes each attribute straight into `Raw`, so that after the last
// setter `Raw` is the datagram to send. When `Raw` has to grow (which can move
// it), the spans of the attributes already listed are moved along with it, so
// `Attributes` always refers to the message's own bytes. A value read by a
// caller stays valid until `Raw` is next reset, rewritten or grown; callers
// that keep it longer copy it.
#pragma once

#include "common/error.h"
#include "stun/errors.h"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace stun {

using common::Error;

// --- Protocol constants -----------------------------------------------------

inline constexpr uint32_t magicCookie = 0x2112A442;
inline constexpr size_t messageHeaderSize = 20;
inline constexpr size_t attributeHeaderSize = 4;
inline constexpr size_t TransactionIDSize = 12;

// Rounds n up to the next multiple of four (attribute values are padded).
constexpr size_t nearestPaddedValueLength(size_t n) { return (n + 3) & ~size_t{3}; }

// --- Method, class, message type -------------------------------------------

// A STUN method; 12 bits are significant. Any 16-bit value may be held.
enum class Method : uint16_t {};

inline constexpr Method MethodBinding{0x001};
inline constexpr Method MethodAllocate{0x003};
inline constexpr Method MethodRefresh{0x004};
inline constexpr Method MethodSend{0x006};
inline constexpr Method MethodData{0x007};
inline constexpr Method MethodCreatePermission{0x008};
inline constexpr Method MethodChannelBind{0x009};
inline constexpr Method MethodConnect{0x00A};
inline constexpr Method MethodConnectionBind{0x00B};
inline constexpr Method MethodConnectionAttempt{0x00C};

// The name of a known method ("Binding", "Allocate", ...) or "0x%x".
std::string MethodString(Method m);

// A STUN message class, 0 to 3.
enum class MessageClass : uint8_t {};

inline constexpr MessageClass ClassRequest{0};
inline constexpr MessageClass ClassIndication{1};
inline constexpr MessageClass ClassSuccessResponse{2};
inline constexpr MessageClass ClassErrorResponse{3};

// "request", "indication", "success response" or "error response". A class
// above 3 is a programming error (no decoded message has one): it stops the
// program with "unknown message class".
std::string_view ClassString(MessageClass c);

class Message;

// Something that writes itself into a message being built: an attribute, a
// message type, the transaction ID of another message. Setters are used
// through `Message::Build`, which accepts any object with a matching `AddTo`
// (see `SetterLike`); deriving from Setter is what lets a setter go into a
// runtime list (`Build(std::span<const Setter* const>)`).
class Setter {
 public:
  virtual Error AddTo(Message& m) const = 0;

 protected:
  // Setters are values, never owned through a Setter pointer; every concrete
  // setter is final.
  constexpr Setter() = default;
  constexpr Setter(const Setter&) = default;
  constexpr Setter& operator=(const Setter&) = default;
  ~Setter() = default;
};

// Method and class of a message. On the wire (RFC 5389 section 6) the method
// bits M0-M11 and the class bits C0-C1 are interleaved: M0-M3 in bits 0-3, C0
// in bit 4, M4-M6 in bits 5-7, C1 in bit 8, M7-M11 in bits 9-13.
class MessageType final : public Setter {
 public:
  stun::Method Method{};
  MessageClass Class{};

  constexpr MessageType() = default;
  constexpr MessageType(stun::Method method, MessageClass cls) : Method(method), Class(cls) {}
  constexpr MessageType(const MessageType&) = default;
  constexpr MessageType& operator=(const MessageType&) = default;

  // The 16-bit wire value; method bits above 0x0FFF and class bits above
  // bit 1 are dropped.
  constexpr uint16_t Value() const {
    const uint16_t m = static_cast<uint16_t>(Method);
    const uint16_t c = static_cast<uint16_t>(Class);
    return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                 ((c & 2) << 7));
  }

  // Reads the 16-bit wire value; bits 14 and 15 are ignored.
  constexpr void ReadValue(uint16_t v) {
    Class = MessageClass(static_cast<uint8_t>(((v >> 4) & 1) | ((v >> 7) & 2)));
    Method = stun::Method(static_cast<uint16_t>((v & 0x000F) | ((v >> 1) & 0x0070) | ((v >> 2) & 0x0F80)));
  }

  // Sets the type of the message (`SetType`).
  Error AddTo(Message& m) const override;

  // "<method> <class>", e.g. "Binding request".
  std::string String() const;

  friend constexpr bool operator==(const MessageType& a, const MessageType& b) {
    return a.Method == b.Method && a.Class == b.Class;
  }
};

constexpr MessageType NewType(Method method, MessageClass cls) { return MessageType(method, cls); }

inline constexpr MessageType BindingRequest = NewType(MethodBinding, ClassRequest);
inline constexpr MessageType BindingSuccess = NewType(MethodBinding, ClassSuccessResponse);
inline constexpr MessageType BindingError = NewType(MethodBinding, ClassErrorResponse);

// --- Attribute types --------------------------------------------------------

enum class AttrType : uint16_t {};

// RFC 5389 comprehension-required range.
inline constexpr AttrType AttrMappedAddress{0x0001};
inline constexpr AttrType AttrUsername{0x0006};
inline constexpr AttrType AttrMessageIntegrity{0x0008};
inline constexpr AttrType AttrErrorCode{0x0009};
inline constexpr AttrType AttrUnknownAttributes{0x000A};
inline constexpr AttrType AttrRealm{0x0014};
inline constexpr AttrType AttrNonce{0x0015};
inline constexpr AttrType AttrXORMappedAddress{0x0020};
// RFC 5766 (TURN).
inline constexpr AttrType AttrChannelNumber{0x000C};
inline constexpr AttrType AttrLifetime{0x000D};
inline constexpr AttrType AttrXORPeerAddress{0x0012};
inline constexpr AttrType AttrData{0x0013};
inline constexpr AttrType AttrXORRelayedAddress{0x0016};
inline constexpr AttrType AttrEvenPort{0x0018};
inline constexpr AttrType AttrRequestedTransport{0x0019};
inline constexpr AttrType AttrDontFragment{0x001A};
inline constexpr AttrType AttrReservationToken{0x0022};
// RFC 6156, RFC 8656.
inline constexpr AttrType AttrRequestedAddressFamily{0x0017};
inline constexpr AttrType AttrAdditionalAddressFamily{0x8000};
inline constexpr AttrType AttrAddressErrorCode{0x8001};
// RFC 5245 (ICE).
inline constexpr AttrType AttrPriority{0x0024};
inline constexpr AttrType AttrUseCandidate{0x0025};
inline constexpr AttrType AttrICEControlled{0x8029};
inline constexpr AttrType AttrICEControlling{0x802A};
// RFC 6062 (TURN over TCP).
inline constexpr AttrType AttrConnectionID{0x002A};
// RFC 5389 comprehension-optional range.
inline constexpr AttrType AttrSoftware{0x8022};
inline constexpr AttrType AttrAlternateServer{0x8023};
inline constexpr AttrType AttrFingerprint{0x8028};
// RFC 7635.
inline constexpr AttrType AttrOrigin{0x802F};

// The name of a known attribute type ("USERNAME", ...) or "0x%x".
std::string AttrTypeString(AttrType t);

// One attribute as it lies in a message: `Value` is exactly `Length` bytes
// (no padding), a span into the message's `Raw` after decoding or adding.
// As a setter it adds a copy of itself to the target message.
class RawAttribute final : public Setter {
 public:
  AttrType Type{};
  uint16_t Length = 0;
  std::span<const uint8_t> Value;

  RawAttribute() = default;
  RawAttribute(AttrType type, std::span<const uint8_t> value)
      : Type(type), Length(static_cast<uint16_t>(value.size())), Value(value) {}
  RawAttribute(const RawAttribute&) = default;
  RawAttribute& operator=(const RawAttribute&) = default;

  Error AddTo(Message& m) const override;

  // "<type>: 0x<value as lower-case hex>".
  std::string String() const;
};

// The attributes of a message in wire order. Behaves like a vector of
// RawAttribute. `Message::ForEach` narrows it to a tail of the list for the
// duration of a callback, without copying.
class Attributes {
 public:
  using iterator = std::vector<RawAttribute>::iterator;
  using const_iterator = std::vector<RawAttribute>::const_iterator;

  // The first attribute of that type, or nullptr.
  const RawAttribute* Get(AttrType t) const;

  const_iterator begin() const { return items_.begin() + static_cast<ptrdiff_t>(first_); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin() + static_cast<ptrdiff_t>(first_); }
  iterator end() { return items_.end(); }
  size_t size() const { return items_.size() - first_; }
  bool empty() const { return size() == 0; }
  const RawAttribute& operator[](size_t i) const { return items_[first_ + i]; }
  RawAttribute& operator[](size_t i) { return items_[first_ + i]; }
  const RawAttribute& back() const { return items_.back(); }

  void push_back(const RawAttribute& a) { items_.push_back(a); }
  // Removes [first, last) from the list, keeping its storage (no allocation).
  void erase(const_iterator first, const_iterator last) { items_.erase(first, last); }
  // Empties the list, keeping its storage.
  void clear() {
    items_.clear();
    first_ = 0;
  }
  void reserve(size_t n) { items_.reserve(n); }
  size_t capacity() const { return items_.capacity(); }

 private:
  friend class Message;
  std::vector<RawAttribute> items_;
  size_t first_ = 0;  // ForEach's view start
};

using TransactionIDBytes = std::array<uint8_t, TransactionIDSize>;

// Any object that can write itself into a message, given by reference or by
// pointer (a null pointer is skipped, which suits optional attributes).
template <typename T>
concept SetterLike = requires(const T& s, Message& m) {
  { s.AddTo(m) } -> std::convertible_to<Error>;
};

template <typename T>
concept SetterArg = SetterLike<T> || (std::is_pointer_v<T> && SetterLike<std::remove_pointer_t<T>>);

// --- Message ----------------------------------------------------------------

class Message final : public Setter {
 public:
  MessageType Type;
  uint32_t Length = 0;  // bytes after the header; the low 16 bits go on the wire
  TransactionIDBytes TransactionID{};
  stun::Attributes Attributes;
  std::vector<uint8_t> Raw;

  Message() = default;
  // Copies rebase the attribute spans onto the copy's own `Raw`.
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  // Parses `Raw`. Bytes beyond 20 + Length are ignored and left in `Raw`.
  Error Decode();
  // Copies `bytes` into `Raw` (reusing its storage), then decodes. The byte
  // count is always `bytes.size()`.
  Error Write(std::span<const uint8_t> bytes);

  // Appends one attribute (value padded with zero bytes to four) at the end
  // of the message content and updates the header length.
  void Add(AttrType t, std::span<const uint8_t> value);

  // Empties Raw and Attributes (keeping storage) and sets Length to 0; Type
  // and TransactionID are left as they are.
  void Reset();

  // Ensures the 20-byte header exists, then writes type, length, cookie and
  // transaction ID into it.
  void WriteHeader();
  void WriteType();
  void WriteLength();
  void WriteTransactionID();
  void SetType(MessageType t);

  // 12 fresh bytes from the cryptographic random source, written into Raw.
  Error NewTransactionID();

  // The value of the first attribute of that type, or ErrAttributeNotFound.
  common::Result<std::span<const uint8_t>> Get(AttrType t) const;
  bool Contains(AttrType t) const;

  // Calls f(Message&) -> Error once for each attribute of type t, in order.
  // During each call `Attributes` starts at that occurrence, so Get and every
  // GetFrom inside f see it first. The first error stops the walk; the full
  // list is back in place on every way out.
  template <typename F>
  Error ForEach(AttrType t, F&& f);

  // Reset, WriteHeader, then AddTo of each setter in order; the first error
  // stops and is returned (the message is left as far as it got). Setters
  // may be given by reference or by pointer; null pointers are skipped.
  template <SetterArg... S>
  Error Build(const S&... setters) {
    beginBuild();
    Error err;
    (void)(... || static_cast<bool>(err = addOne(setters)));
    return err;
  }
  // The same for a list assembled at run time.
  Error Build(std::span<const Setter* const> setters);
  Error Build(std::initializer_list<const Setter*> setters) {
    return Build(std::span<const Setter* const>(setters.begin(), setters.size()));
  }

  // Copies this message's transaction ID into the target (field and header).
  Error AddTo(Message& target) const override;

  // "<type> l=<length> attrs=<count> id=<transaction ID in base64>".
  std::string String() const;

 private:
  void beginBuild();
  // Makes Raw at least n bytes long, keeping attribute spans valid.
  void grow(size_t n);
  // Moves attribute spans that pointed into [oldBase, oldBase + oldSize)
  // to the same offsets of the current Raw.
  void rebaseFrom(const uint8_t* oldBase, size_t oldSize);

  template <typename T>
  Error addOne(const T& s) {
    if constexpr (std::is_pointer_v<T>) {
      return s == nullptr ? Error() : Error(s->AddTo(*this));
    } else {
      return s.AddTo(*this);
    }
  }
};

template <typename F>
Error Message::ForEach(AttrType t, F&& f) {
  const size_t saved = Attributes.first_;
  const size_t n = Attributes.items_.size();
  Error err;
  for (size_t i = saved; i < n && i < Attributes.items_.size(); ++i) {
    if (Attributes.items_[i].Type != t) continue;
    Attributes.first_ = i;
    err = f(*this);
    if (err) break;
  }
  Attributes.first_ = saved;
  return err;
}

// Makes a new message and builds it; no message on failure.
template <SetterArg... S>
common::Result<Message> Build(const S&... setters) {
  Message m;
  if (Error err = m.Build(setters...)) return common::Fail(err);
  return m;
}

// True when b is at least 20 bytes long and holds the magic cookie at
// offset 4; nothing else is looked at.
bool IsMessage(std::span<const uint8_t> b);

// The setter that draws a fresh transaction ID (`NewTransactionID`); use the
// shared value `stun::TransactionID` first in Build for server-originated
// indications.
class transactionIDSetter final : public Setter {
 public:
  constexpr transactionIDSetter() = default;
  Error AddTo(Message& m) const override { return m.NewTransactionID(); }
};

inline constexpr transactionIDSetter TransactionID{};

}  // namespace stun

template <>
struct fmt::formatter<stun::Method> : fmt::formatter<std::string_view> {
  auto format(stun::Method v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(stun::MethodString(v), ctx);
  }
};

template <>
struct fmt::formatter<stun::MessageClass> : fmt::formatter<std::string_view> {
  auto format(stun::MessageClass v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(stun::ClassString(v), ctx);
  }
};

template <>
struct fmt::formatter<stun::AttrType> : fmt::formatter<std::string_view> {
  auto format(stun::AttrType v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(stun::AttrTypeString(v), ctx);
  }
};

template <>
struct fmt::formatter<stun::MessageType> : fmt::formatter<std::string_view> {
  auto format(const stun::MessageType& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<stun::RawAttribute> : fmt::formatter<std::string_view> {
  auto format(const stun::RawAttribute& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<stun::Message> : fmt::formatter<std::string_view> {
  auto format(const stun::Message& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
