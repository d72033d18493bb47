// The attributes that TURN adds to STUN (RFC 5766 section 14), as STUN
// setters; those the server reads offer GetFrom. Every "exactly n bytes" rule
// fails with stun::ErrAttributeSizeInvalid and leaves the receiver unchanged;
// a missing attribute fails with stun::ErrAttributeNotFound.
#pragma once

#include "common/error.h"
#include "common/ip.h"
#include "stun/attributes.h"
#include "stun/message.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace turn::proto {

using common::Error;

// TURN methods and attribute types, as in the stun package.
using stun::MethodAllocate;
using stun::MethodChannelBind;
using stun::MethodCreatePermission;
using stun::MethodData;
using stun::MethodRefresh;
using stun::MethodSend;

using stun::AttrChannelNumber;
using stun::AttrData;
using stun::AttrDontFragment;
using stun::AttrEvenPort;
using stun::AttrLifetime;
using stun::AttrAdditionalAddressFamily;
using stun::AttrAddressErrorCode;
using stun::AttrRequestedAddressFamily;
using stun::AttrRequestedTransport;
using stun::AttrReservationToken;
using stun::AttrXORPeerAddress;
using stun::AttrXORRelayedAddress;

// RFC 5766 section 11: channel numbers 0x4000 through 0x7FFF.
inline constexpr uint16_t MinChannelNumber = 0x4000;
inline constexpr uint16_t MaxChannelNumber = 0x7FFF;

constexpr bool isChannelNumberValid(uint16_t n) { return n >= MinChannelNumber && n <= MaxChannelNumber; }

// CHANNEL-NUMBER (0x000C): the number, then two zero (RFFU) bytes.
class ChannelNumber final : public stun::Setter {
 public:
  constexpr ChannelNumber() = default;
  constexpr ChannelNumber(uint16_t n) : n_(n) {}  // NOLINT: implicit on purpose
  constexpr ChannelNumber(const ChannelNumber&) = default;
  constexpr ChannelNumber& operator=(const ChannelNumber&) = default;
  constexpr operator uint16_t() const { return n_; }

  constexpr bool Valid() const { return isChannelNumberValid(n_); }

  Error AddTo(stun::Message& m) const override;
  // The value must be 4 bytes; bytes 2 and 3 are ignored, the range is not
  // tested (see Valid).
  Error GetFrom(const stun::Message& m);

  // The number in decimal.
  std::string String() const;

 private:
  uint16_t n_ = 0;
};

// LIFETIME (0x000D): whole seconds, unsigned 32-bit.
class Lifetime final : public stun::Setter {
 public:
  std::chrono::nanoseconds Duration{0};

  Lifetime() = default;
  explicit Lifetime(std::chrono::nanoseconds d) : Duration(d) {}

  // Writes the duration truncated toward zero to whole seconds (low 32 bits).
  Error AddTo(stun::Message& m) const override;
  Error GetFrom(const stun::Message& m);

  // Hours, minutes and seconds with unit letters: "10m0s", "1h0m0s", "1.5s".
  std::string String() const;
};

// The text form of a duration: "0s", "1.5s", "10m0s", "1h2m3s", "500ms".
std::string DurationString(std::chrono::nanoseconds d);

// XOR-PEER-ADDRESS (0x0012), encoded as XOR-MAPPED-ADDRESS.
class PeerAddress final : public stun::XORAddress, public stun::Setter {
 public:
  using XORAddress::XORAddress;
  Error AddTo(stun::Message& m) const override { return AddToAs(m, AttrXORPeerAddress); }
  // Reads it as XOR-MAPPED-ADDRESS is read, but a value cut short (an IPv4
  // one under 8 bytes, IPv6 under 20) is stun::ErrUnexpectedEOF: a peer
  // address is where data goes, never a partly zero address.
  Error GetFrom(const stun::Message& m);
};

// XOR-RELAYED-ADDRESS (0x0016), encoded as XOR-MAPPED-ADDRESS.
class RelayedAddress final : public stun::XORAddress, public stun::Setter {
 public:
  using XORAddress::XORAddress;
  Error AddTo(stun::Message& m) const override { return AddToAs(m, AttrXORRelayedAddress); }
  Error GetFrom(const stun::Message& m) { return GetFromAs(m, AttrXORRelayedAddress); }
};

// DATA (0x0013): the bytes unchanged. A view: after GetFrom it refers into
// the message's Raw (no copy); for AddTo it refers to the caller's bytes.
class Data final : public stun::Setter {
 public:
  std::span<const uint8_t> Value;

  Data() = default;
  explicit Data(std::span<const uint8_t> v) : Value(v) {}

  Error AddTo(stun::Message& m) const override;
  Error GetFrom(const stun::Message& m);
};

// EVEN-PORT (0x0018): one byte, 0xFF when ReservePort is set (RFC 5766
// section 14.6 only defines the top bit; the whole byte is set).
class EvenPort final : public stun::Setter {
 public:
  bool ReservePort = false;

  EvenPort() = default;
  explicit EvenPort(bool reserve) : ReservePort(reserve) {}

  Error AddTo(stun::Message& m) const override;
  // The value must be 1 byte; a nonzero byte sets ReservePort, a zero byte
  // leaves it as it was.
  Error GetFrom(const stun::Message& m);

  // "reserve: true" or "reserve: false".
  std::string String() const;
};

// An IP protocol number as carried in REQUESTED-TRANSPORT.
enum class Protocol : uint8_t {};

inline constexpr Protocol ProtoUDP{17};

// "UDP" for 17, else the number in decimal.
std::string ProtocolString(Protocol p);

// REQUESTED-TRANSPORT (0x0019): the protocol number, then three zero bytes.
class RequestedTransport final : public stun::Setter {
 public:
  proto::Protocol Protocol{};

  RequestedTransport() = default;
  explicit RequestedTransport(proto::Protocol p) : Protocol(p) {}

  Error AddTo(stun::Message& m) const override;
  // The value must be 4 bytes; bytes 1 to 3 are ignored.
  Error GetFrom(const stun::Message& m);

  // "protocol: UDP", "protocol: 6".
  std::string String() const;
};

inline constexpr size_t reservationTokenSize = 8;

// RESERVATION-TOKEN (0x0022): exactly 8 bytes. GetFrom copies the token into
// the receiver's storage (the allocation manager keeps tokens).
class ReservationToken final : public stun::Setter {
 public:
  std::vector<uint8_t> Token;

  ReservationToken() = default;
  explicit ReservationToken(std::span<const uint8_t> t) : Token(t.begin(), t.end()) {}

  // A token that is not 8 bytes fails with ErrAttributeSizeInvalid and adds
  // nothing.
  Error AddTo(stun::Message& m) const override;
  Error GetFrom(const stun::Message& m);
};

// The address families of REQUESTED-ADDRESS-FAMILY, ADDITIONAL-ADDRESS-FAMILY
// and ADDRESS-ERROR-CODE (RFC 6156 section 4.1.1, RFC 8656 section 18).
// Other values may arrive; the server answers them 440.
enum class AddressFamily : uint8_t { kIPv4 = 0x01, kIPv6 = 0x02 };

// "IPv4", "IPv6", or the value in hex.
std::string AddressFamilyString(AddressFamily f);

// The family of `ip`; an IPv4-mapped IPv6 address counts as IPv4, as in
// common::IP.
inline AddressFamily FamilyOf(const common::IP& ip) {
  return ip.IsV4() ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
}

// REQUESTED-ADDRESS-FAMILY (0x0017) and ADDITIONAL-ADDRESS-FAMILY (0x8000):
// the family, then three zero (RFFU) bytes; the value must be 4 bytes. The
// two differ only in their type.
template <stun::AttrType Type>
class AddressFamilyAttribute final : public stun::Setter {
 public:
  AddressFamily Family{};

  AddressFamilyAttribute() = default;
  explicit AddressFamilyAttribute(AddressFamily f) : Family(f) {}

  Error AddTo(stun::Message& m) const override;
  Error GetFrom(const stun::Message& m);
};

// Both are made once, in attributes.cpp.
extern template class AddressFamilyAttribute<AttrRequestedAddressFamily>;
extern template class AddressFamilyAttribute<AttrAdditionalAddressFamily>;

using RequestedAddressFamily = AddressFamilyAttribute<AttrRequestedAddressFamily>;
using AdditionalAddressFamily = AddressFamilyAttribute<AttrAdditionalAddressFamily>;

// ADDRESS-ERROR-CODE (0x8001, RFC 8656 section 18.13): why the relay of one
// family of a dual allocation was not made: the family, 13 reserved bits,
// then the code as ERROR-CODE writes it (class, number) and a reason phrase.
class AddressErrorCode final : public stun::Setter {
 public:
  AddressFamily Family{};
  stun::ErrorCode Code{};
  std::string Reason;

  AddressErrorCode() = default;
  // With the code's default reason phrase.
  AddressErrorCode(AddressFamily f, stun::ErrorCode code)
      : Family(f), Code(code), Reason(stun::DefaultReason(code)) {}

  // Fails with stun::ErrAttributeSizeOverflow for a reason over 763 bytes.
  Error AddTo(stun::Message& m) const override;
  // A value under 4 bytes is stun::ErrAttributeSizeInvalid.
  Error GetFrom(const stun::Message& m);
};

}  // namespace turn::proto

template <>
struct fmt::formatter<turn::proto::Protocol> : fmt::formatter<std::string_view> {
  auto format(turn::proto::Protocol v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(turn::proto::ProtocolString(v), ctx);
  }
};

template <>
struct fmt::formatter<turn::proto::ChannelNumber> : fmt::formatter<std::string_view> {
  auto format(const turn::proto::ChannelNumber& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<turn::proto::Lifetime> : fmt::formatter<std::string_view> {
  auto format(const turn::proto::Lifetime& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};

template <>
struct fmt::formatter<turn::proto::PeerAddress> : fmt::formatter<stun::XORAddress> {};
template <>
struct fmt::formatter<turn::proto::RelayedAddress> : fmt::formatter<stun::XORAddress> {};
