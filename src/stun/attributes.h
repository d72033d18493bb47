// The standard STUN attributes that the server reads or writes (RFC 5389
// section 15): USERNAME, REALM, NONCE, ERROR-CODE, UNKNOWN-ATTRIBUTES,
// XOR-MAPPED-ADDRESS and ALTERNATE-SERVER, plus the size checks every
// attribute codec shares.
//
// Every attribute type is a Setter (`AddTo`); those that are read offer
// `GetFrom(const Message&)`, which fills the receiver from the first attribute
// of its type and fails with ErrAttributeNotFound when there is none. A
// failing writer adds nothing; a failing reader leaves the receiver as it was
// (except where noted for XOR addresses).
#pragma once

#include "common/error.h"
#include "common/ip.h"
#include "stun/errors.h"
#include "stun/message.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stun {

// Nothing when got == expected, else ErrAttributeSizeInvalid. The type does
// not enter the error.
Error CheckSize(AttrType t, size_t got, size_t expected);
// Nothing when got <= max, else ErrAttributeSizeOverflow.
Error CheckOverflow(AttrType t, size_t got, size_t max);

// Largest values this codec writes (RFC 5389 section 15.3, 15.7, 15.8).
inline constexpr size_t maxUsernameB = 513;
inline constexpr size_t maxRealmB = 763;
inline constexpr size_t maxNonceB = 763;
inline constexpr size_t maxReasonPhraseB = 763;

// --- Text attributes --------------------------------------------------------

// The bytes of a text attribute, held in a std::string (bytes, not
// necessarily UTF-8). GetFrom copies the value out of the message into the
// receiver's existing storage, so the attribute outlives the message and a
// receiver reused across requests does not allocate once it is large
// enough. Reading checks no length limit; writing does.
class TextAttribute {
 public:
  std::string Value;

  TextAttribute() = default;
  explicit TextAttribute(std::string_view v) : Value(v) {}

  Error AddToAs(Message& m, AttrType t, size_t max) const;
  Error GetFromAs(const Message& m, AttrType t);

  const std::string& String() const { return Value; }
  std::span<const uint8_t> Bytes() const {
    return {reinterpret_cast<const uint8_t*>(Value.data()), Value.size()};
  }
  bool empty() const { return Value.empty(); }
  size_t size() const { return Value.size(); }
};

// USERNAME (0x0006), at most 513 bytes written.
class Username final : public TextAttribute, public Setter {
 public:
  using TextAttribute::TextAttribute;
  Error AddTo(Message& m) const override { return AddToAs(m, AttrUsername, maxUsernameB); }
  Error GetFrom(const Message& m) { return GetFromAs(m, AttrUsername); }
  friend bool operator==(const Username& a, const Username& b) { return a.Value == b.Value; }
};

// REALM (0x0014), at most 763 bytes written.
class Realm final : public TextAttribute, public Setter {
 public:
  using TextAttribute::TextAttribute;
  Error AddTo(Message& m) const override { return AddToAs(m, AttrRealm, maxRealmB); }
  Error GetFrom(const Message& m) { return GetFromAs(m, AttrRealm); }
  friend bool operator==(const Realm& a, const Realm& b) { return a.Value == b.Value; }
};

// NONCE (0x0015), at most 763 bytes written.
class Nonce final : public TextAttribute, public Setter {
 public:
  using TextAttribute::TextAttribute;
  Error AddTo(Message& m) const override { return AddToAs(m, AttrNonce, maxNonceB); }
  Error GetFrom(const Message& m) { return GetFromAs(m, AttrNonce); }
  friend bool operator==(const Nonce& a, const Nonce& b) { return a.Value == b.Value; }
};

inline Username NewUsername(std::string_view text) { return Username(text); }
inline Realm NewRealm(std::string_view text) { return Realm(text); }
inline Nonce NewNonce(std::string_view text) { return Nonce(text); }

// --- ERROR-CODE -------------------------------------------------------------

// An error code such as 401. As a setter it adds ERROR-CODE with the code's
// default reason phrase, or fails with ErrNoDefaultReason for a code that has
// none. Converts to and from int.
class ErrorCode final : public Setter {
 public:
  constexpr ErrorCode() = default;
  constexpr ErrorCode(int code) : code_(code) {}  // NOLINT: implicit on purpose
  constexpr ErrorCode(const ErrorCode&) = default;
  constexpr ErrorCode& operator=(const ErrorCode&) = default;
  constexpr operator int() const { return code_; }

  Error AddTo(Message& m) const override;

 private:
  int code_ = 0;
};

inline constexpr ErrorCode CodeTryAlternate{300};
inline constexpr ErrorCode CodeBadRequest{400};
inline constexpr ErrorCode CodeUnauthorized{401};
inline constexpr ErrorCode CodeForbidden{403};
inline constexpr ErrorCode CodeUnknownAttribute{420};
inline constexpr ErrorCode CodeAllocMismatch{437};
inline constexpr ErrorCode CodeStaleNonce{438};
inline constexpr ErrorCode CodeAddrFamilyNotSupported{440};
inline constexpr ErrorCode CodeWrongCredentials{441};
inline constexpr ErrorCode CodeUnsupportedTransProto{442};
inline constexpr ErrorCode CodePeerAddrFamilyMismatch{443};
inline constexpr ErrorCode CodeConnAlreadyExists{446};
inline constexpr ErrorCode CodeConnTimeoutOrFailure{447};
inline constexpr ErrorCode CodeAllocQuotaReached{486};
inline constexpr ErrorCode CodeRoleConflict{487};
inline constexpr ErrorCode CodeServerError{500};
inline constexpr ErrorCode CodeInsufficientCapacity{508};

// The default reason phrase of a code ("Unauthorized" for 401), or an empty
// view when the code has none.
std::string_view DefaultReason(ErrorCode code);

// ERROR-CODE (0x0009): class and number (RFC 5389 section 15.6), then the
// reason phrase. The server's own error responses carry an empty reason.
class ErrorCodeAttribute final : public Setter {
 public:
  ErrorCode Code;
  std::string Reason;

  ErrorCodeAttribute() = default;
  explicit ErrorCodeAttribute(ErrorCode code, std::string_view reason = {}) : Code(code), Reason(reason) {}

  // Fails with ErrAttributeSizeOverflow for a reason over 763 bytes.
  Error AddTo(Message& m) const override;
  // Code = class * 100 + number; a value under 4 bytes is
  // ErrAttributeSizeInvalid. The reason is copied.
  Error GetFrom(const Message& m);

  // "<code>: <reason>".
  std::string String() const;
};

// --- UNKNOWN-ATTRIBUTES -----------------------------------------------------

// UNKNOWN-ATTRIBUTES (0x000A): four bytes per type on the wire, the type and
// two zero bytes (as this system has always written it).
class UnknownAttributes final : public Setter {
 public:
  std::vector<AttrType> Types;

  UnknownAttributes() = default;
  UnknownAttributes(std::initializer_list<AttrType> types) : Types(types) {}

  // Never fails; an empty list adds an empty value.
  Error AddTo(Message& m) const override;
  // Reads the four-byte entries; a value that is not a multiple of four
  // bytes fails with ErrAttributeSizeInvalid.
  Error GetFrom(const Message& m);

  // "<nil>" for no types, else the type names joined by ", ".
  std::string String() const;
};

// --- XOR-MAPPED-ADDRESS -----------------------------------------------------

// An address XORed with the magic cookie and the transaction ID (RFC 5389
// section 15.2): the shared encoding of XOR-MAPPED-ADDRESS and of the TURN
// address attributes (XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS), which differ
// only in their attribute type.
class XORAddress {
 public:
  common::IP IP;
  uint16_t Port = 0;

  XORAddress() = default;
  XORAddress(common::IP ip, uint16_t port) : IP(ip), Port(port) {}

  // The transaction ID must be in the message before the address is added.
  // A 4-byte or IPv4-mapped IP is written as IPv4 (8-byte value), another
  // 16-byte IP as IPv6 (20 bytes); any other length fails with
  // ErrBadIPLength.
  Error AddToAs(Message& m, AttrType t) const;
  // Errors: ErrAttributeNotFound, ErrUnexpectedEOF, a family DecodeErr,
  // ErrAttributeSizeOverflow. After a family of 1 or 2 is read, IP is zeroed
  // to that family's length even if a later check fails.
  Error GetFromAs(const Message& m, AttrType t);

  // "ip:port", "[ipv6]:port".
  std::string String() const;
};

// XOR-MAPPED-ADDRESS (0x0020).
class XORMappedAddress final : public XORAddress, public Setter {
 public:
  using XORAddress::XORAddress;
  Error AddTo(Message& m) const override { return AddToAs(m, AttrXORMappedAddress); }
  Error GetFrom(const Message& m) { return GetFromAs(m, AttrXORMappedAddress); }
};

// --- ALTERNATE-SERVER -------------------------------------------------------

// ALTERNATE-SERVER (0x8023): the server a 300 (Try Alternate) answer sends the
// client to, in the plain MAPPED-ADDRESS encoding (RFC 5389 sections 15.1 and
// 15.11): a zero byte, the family, the port and the address, none of it
// XORed.
class AlternateServer final : public Setter {
 public:
  common::IP IP;
  uint16_t Port = 0;

  AlternateServer() = default;
  AlternateServer(common::IP ip, uint16_t port) : IP(ip), Port(port) {}

  // A 4-byte or IPv4-mapped IP is written as IPv4 (8-byte value), another
  // 16-byte IP as IPv6 (20 bytes); any other length fails with
  // ErrBadIPLength.
  Error AddTo(Message& m) const override;
  // Errors: ErrAttributeNotFound, a family DecodeErr, ErrAttributeSizeInvalid
  // for a value that is not exactly as long as its family says. The receiver
  // changes only on success.
  Error GetFrom(const Message& m);

  // "ip:port", "[ipv6]:port".
  std::string String() const;
};

// A 16-byte IP that holds an IPv4-mapped address (::ffff:a.b.c.d).
bool isIPv4(std::span<const uint8_t> ip);
// dst[i] = a[i] ^ b[i] for i below min(len a, len b); returns that count.
size_t xorBytes(std::span<uint8_t> dst, std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace stun

template <>
struct fmt::formatter<stun::XORAddress> : fmt::formatter<std::string_view> {
  auto format(const stun::XORAddress& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<stun::XORMappedAddress> : fmt::formatter<stun::XORAddress> {};
