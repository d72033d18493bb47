/*
 * Translates TURN attributes between their fields and the bytes of a STUN message, and renders
 * some of them as text. An AddTo here builds the value in wire layout and appends it with
 * Message::Add; a GetFrom fetches the value, tests its length where the type sets a rule, and then
 * stores it. PeerAddress differs, since it must read the address before it knows what length to
 * expect. The objects share no state with each other.
 */
#include "turn/proto/attributes.h"

#include "stun/byteorder.h"
#include "stun/errors.h"

#include <array>
#include <cstring>

namespace turn::proto {

using stun::CheckSize;

// --- CHANNEL-NUMBER ---------------------------------------------------------

Error ChannelNumber::AddTo(stun::Message& m) const {
  // RFC 5766 section 14.1: the number, then 16 bits of RFFU zero.
  uint8_t v[4];
  // v starts uninitialized, so all four bytes must be written; channel 0x4001 gives 40 01 00 00.
  stun::putU16(v, n_);
  v[2] = 0;
  v[3] = 0;
  m.Add(AttrChannelNumber, v);
  return {};
}

Error ChannelNumber::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrChannelNumber);
  if (!v) return v.error();
  if (Error err = CheckSize(AttrChannelNumber, v->size(), 4)) return err;
  n_ = stun::getU16(v->data());
  return {};
}

// Formats the plain integer: passing *this would reach the fmt formatter in the header, which
// calls String again.
std::string ChannelNumber::String() const { return fmt::format("{}", n_); }

// --- LIFETIME ---------------------------------------------------------------

Error Lifetime::AddTo(stun::Message& m) const {
  using std::chrono::seconds;
  const auto whole = std::chrono::duration_cast<seconds>(Duration);
  const auto rest = Duration - whole;
  const double secs = static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
  // The cast drops the fraction, so 1.5 s goes out as 1.
  const auto truncated = static_cast<int64_t>(secs);
  uint8_t v[4];
  stun::putU32(v, static_cast<uint32_t>(truncated));
  m.Add(AttrLifetime, v);
  return {};
}

Error Lifetime::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrLifetime);
  if (!v) return v.error();
  if (Error err = CheckSize(AttrLifetime, v->size(), 4)) return err;
  // Widened to 64 bits before the conversion; even the largest count, 4294967295 s, fits in
  // int64_t nanoseconds.
  Duration = std::chrono::seconds(int64_t{stun::getU32(v->data())});
  return {};
}

std::string Lifetime::String() const { return DurationString(Duration); }

namespace {

// Writes v / 10^prec as ".ddd" without trailing zeros (nothing when the
// fraction is zero) at the end of buf[0, w); returns the new start and v
// divided by 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // print turns on at the first nonzero digit from the right, which drops trailing zeros but
    // keeps inner ones: 1050 with prec 3 gives ".05" and leaves v at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal so that it ends just before buf[w], and returns the new start. Zero needs
// its own case because the loop would write no digit for it.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from its end backwards, since digits come out lowest first, so each unit letter is
// written before its number. For 3723.5 s it writes "s", ".5", 3, then "m" and 2, then "h" and 1,
// which reads "1h2m3.5s".
std::string DurationString(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof(buf);
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic is defined even for the lowest int64_t value, where -ns would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t second = 1'000'000'000;
  if (u < second) {
    // Under a second: the largest unit that keeps an integer part.
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes go in reverse order because the text grows toward the front.
      buf[--w] = '\xb5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // fmtFrac has divided u by 10^9 through its reference, so u now counts whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // u counts whole minutes here: 3600 s leaves 60, which prints "0m" and then carries 1 into the
    // hours.
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// --- DATA -------------------------------------------------------------------

Error Data::AddTo(stun::Message& m) const {
  m.Add(AttrData, Value);
  return {};
}

Error Data::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrData);
  if (!v) return v.error();
  // Just the view is copied, so Value must not be used once m is destroyed or its buffer is
  // rebuilt.
  Value = *v;
  return {};
}

// --- EVEN-PORT --------------------------------------------------------------

Error EvenPort::AddTo(stun::Message& m) const {
  const uint8_t v[1] = {static_cast<uint8_t>(ReservePort ? 0xFF : 0x00)};
  m.Add(AttrEvenPort, v);
  return {};
}

Error EvenPort::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrEvenPort);
  if (!v) return v.error();
  if (Error err = CheckSize(AttrEvenPort, v->size(), 1)) return err;
  if ((*v)[0] != 0) ReservePort = true;
  return {};
}

std::string EvenPort::String() const { return ReservePort ? "reserve: true" : "reserve: false"; }

// --- REQUESTED-TRANSPORT ----------------------------------------------------

std::string ProtocolString(Protocol p) {
  if (p == ProtoUDP) return "UDP";
  // Converted to unsigned, since formatting p itself would come back here through its own fmt
  // formatter.
  return fmt::format("{}", static_cast<unsigned>(p));
}

Error RequestedTransport::AddTo(stun::Message& m) const {
  // RFC 5766 section 14.7: protocol number, then 24 bits of RFFU zero.
  const uint8_t v[4] = {static_cast<uint8_t>(Protocol), 0, 0, 0};
  m.Add(AttrRequestedTransport, v);
  return {};
}

Error RequestedTransport::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrRequestedTransport);
  if (!v) return v.error();
  if (Error err = CheckSize(AttrRequestedTransport, v->size(), 4)) return err;
  // The member Protocol hides the type of the same name in this scope, hence proto::Protocol.
  Protocol = proto::Protocol((*v)[0]);
  return {};
}

std::string RequestedTransport::String() const { return "protocol: " + ProtocolString(Protocol); }

// --- RESERVATION-TOKEN ------------------------------------------------------

Error ReservationToken::AddTo(stun::Message& m) const {
  // Token can have any length, so the size is tested on writing too, before anything reaches m.
  if (Error err = CheckSize(AttrReservationToken, Token.size(), reservationTokenSize)) return err;
  m.Add(AttrReservationToken, Token);
  return {};
}

Error ReservationToken::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrReservationToken);
  if (!v) return v.error();
  if (Error err = CheckSize(AttrReservationToken, v->size(), reservationTokenSize)) return err;
  Token.assign(v->begin(), v->end());
  return {};
}

Error PeerAddress::GetFrom(const stun::Message& m) {
  if (Error err = GetFromAs(m, AttrXORPeerAddress)) return err;
  // Family and port, then the 4 or 16 address bytes of the family (the
  // read sized IP by the family).
  const size_t want = 4 + IP.size();
  // This test refuses a short value but not a long one: for IPv4 want is 4 + 4 = 8, so 12 bytes
  // pass it.
  if (auto v = m.Get(AttrXORPeerAddress); v && v->size() < want) return stun::ErrUnexpectedEOF;
  return {};
}

// --- address families (RFC 6156, RFC 8656) ---------------------------------

std::string AddressFamilyString(AddressFamily f) {
  switch (f) {
    case AddressFamily::kIPv4: return "IPv4";
    case AddressFamily::kIPv6: return "IPv6";
  }
  // Reached for values other than the two named, since GetFrom stores the received byte as it is:
  // 3 gives "0x03".
  return fmt::format("0x{:02x}", static_cast<uint8_t>(f));
}

namespace {

constexpr size_t addressErrorCodeHeaderSize = 4;

}  // namespace

// The family byte, then 24 bits of RFFU zero.
template <stun::AttrType Type>
Error AddressFamilyAttribute<Type>::AddTo(stun::Message& m) const {
  const uint8_t v[4] = {static_cast<uint8_t>(Family), 0, 0, 0};
  m.Add(Type, v);
  return {};
}

template <stun::AttrType Type>
Error AddressFamilyAttribute<Type>::GetFrom(const stun::Message& m) {
  auto v = m.Get(Type);
  if (!v) return v.error();
  if (Error err = CheckSize(Type, v->size(), 4)) return err;
  Family = AddressFamily((*v)[0]);
  return {};
}

// The template's bodies are in this file and the header declares these instances extern, so a
// further attribute type needs a line in both places to link.
template class AddressFamilyAttribute<AttrRequestedAddressFamily>;
template class AddressFamilyAttribute<AttrAdditionalAddressFamily>;

Error AddressErrorCode::AddTo(stun::Message& m) const {
  // Must come before the memcpy below: value has room for the header and the longest permitted
  // reason, no more.
  if (Error err = stun::CheckOverflow(AttrAddressErrorCode, Reason.size() + addressErrorCodeHeaderSize,
                                      stun::maxReasonPhraseB + addressErrorCodeHeaderSize)) {
    return err;
  }
  std::array<uint8_t, stun::maxReasonPhraseB + addressErrorCodeHeaderSize> value{};
  const int code = Code;
  value[0] = static_cast<uint8_t>(Family);
  // Bits 8-20 reserved; the class in the low 3 bits of byte 2, the number in
  // byte 3, as in ERROR-CODE.
  value[2] = static_cast<uint8_t>((code / 100) & 0x07);
  // Code 440 becomes 4 in byte 2 and 40 in byte 3.
  value[3] = static_cast<uint8_t>(code % 100);
  if (!Reason.empty()) std::memcpy(value.data() + addressErrorCodeHeaderSize, Reason.data(), Reason.size());
  m.Add(AttrAddressErrorCode, std::span<const uint8_t>(value.data(), addressErrorCodeHeaderSize + Reason.size()));
  return {};
}

Error AddressErrorCode::GetFrom(const stun::Message& m) {
  auto v = m.Get(AttrAddressErrorCode);
  if (!v) return v.error();
  if (v->size() < addressErrorCodeHeaderSize) return stun::ErrAttributeSizeInvalid;
  Family = AddressFamily((*v)[0]);
  // The mask drops the reserved bits above the class: bytes 4 and 40 give 4 * 100 + 40 = 440.
  Code = ((*v)[2] & 0x07) * 100 + (*v)[3];
  // The reason is whatever follows the header, empty for a value of exactly 4 bytes.
  Reason.assign(reinterpret_cast<const char*>(v->data()) + addressErrorCodeHeaderSize,
                v->size() - addressErrorCodeHeaderSize);
  return {};
}

}  // namespace turn::proto
