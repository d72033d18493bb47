/*
 * Checks the TURN attributes byte by byte in both directions: setters turn typed values into wire
 * bytes, and getters fill typed values from a message. Tests that need a message start from one
 * with a header and no attributes. The writing tests run a setter through AddTo and compare hex;
 * the reading tests mostly place raw bytes with Message::Add, which lets them present sizes and
 * bits the setters do not produce. A stun::Error converts to false on success, so EXPECT_FALSE
 * around a call means it worked.
 */
#include "turn/proto/attributes.h"

#include "stun/hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace turn::proto {
namespace {

using namespace std::chrono_literals;
using stun::Message;
using testutil::Hex;
using testutil::ToHex;

// Holds only the 20-byte STUN header, so whatever a test adds begins at offset 20. EXPECT is used
// because gtest's ASSERT macros need a function returning void.
Message started() {
  Message m;
  EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(MethodAllocate, stun::ClassSuccessResponse)));
  return m;
}

// What one setter writes: attribute type, value, and the bytes on the wire.
struct Written {
  stun::AttrType type;
  std::string value;
  std::string wire;
};

Written write(const stun::Setter& s) {
  Message m = started();
  EXPECT_FALSE(s.AddTo(m));
  EXPECT_EQ(m.Attributes.size(), 1u);
  return {m.Attributes[0].Type, ToHex(m.Attributes[0].Value), ToHex(std::span(m.Raw).subspan(20))};
}

TEST(TurnAttributes, WireForms) {
  const uint8_t payload[] = {1, 2, 3};
  const std::vector<uint8_t> token = Hex("0102030405060708");
  struct Case {
    const char* name;
    // The reference lets one table hold different attribute classes without slicing them down to
    // Setter.
    const stun::Setter& setter;
    const char* wire;
  };
  const ChannelNumber channel(0x4000);
  // Lifetime goes out in whole seconds, rounded down: 10min is 600 = 0x258, 1900ms becomes 1 and
  // 500ms becomes 0.
  const Lifetime tenMinutes(10min), almostTwo(1900ms), half(500ms);
  const EvenPort reserve(true), noReserve(false);
  const RequestedTransport udp(ProtoUDP);
  const Data data(payload), empty;
  const ReservationToken tok(token);
  const RequestedAddressFamily v6(AddressFamily::kIPv6);
  const AdditionalAddressFamily alsoV6(AddressFamily::kIPv6);
  // No reason is given here, yet the wire carries a 28-character default one, so the length is 4 +
  // 28 = 32 = 0x20.
  const AddressErrorCode v6Refused(AddressFamily::kIPv6, 440);
  AddressErrorCode v4Full(AddressFamily::kIPv4, 508);
  v4Full.Reason = "";
  // Each string is a two-byte type, a two-byte length, the value, and zeros up to a multiple of
  // four. The length leaves the padding out: three bytes of DATA give length 0003, then 010203 and
  // one 00.
  const Case cases[] = {
      {"REQUESTED-ADDRESS-FAMILY", v6, "0017000402000000"},
      {"ADDITIONAL-ADDRESS-FAMILY", alsoV6, "8000000402000000"},
      // Family, 13 reserved bits, class 4, number 40, then the reason.
      {"ADDRESS-ERROR-CODE", v6Refused,
       "8001002002000428416464726573732046616d696c79206e6f7420537570706f72746564"},
      {"ADDRESS-ERROR-CODE without a reason", v4Full, "8001000401000508"},
      {"CHANNEL-NUMBER", channel, "000c000440000000"},
      {"LIFETIME 10m", tenMinutes, "000d000400000258"},
      {"LIFETIME 1.9s", almostTwo, "000d000400000001"},
      {"LIFETIME 0.5s", half, "000d000400000000"},
      {"EVEN-PORT set", reserve, "00180001ff000000"},
      {"EVEN-PORT unset", noReserve, "0018000100000000"},
      {"REQUESTED-TRANSPORT", udp, "0019000411000000"},
      {"DATA", data, "0013000301020300"},
      {"DATA empty", empty, "00130000"},
      {"RESERVATION-TOKEN", tok, "002200080102030405060708"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.setter).wire, c.wire) << c.name;
}

TEST(TurnAttributes, ExactSizeRules) {
  struct Case {
    const char* name;
    stun::AttrType type;
    const char* value;
    // Returns GetFrom's error and checks that the target kept its earlier value. Channel 0x4001
    // and lifetime 1s start out non-default so that a stray write or reset would show.
    std::function<stun::Error(const Message&)> read;
  };
  // A channel number needs all 4 bytes although the number fits in 2. For ADDRESS-ERROR-CODE 4
  // bytes is a minimum, since a reason may follow; 3 cut off the number.
  const Case cases[] = {
      {"CHANNEL-NUMBER 2 bytes", AttrChannelNumber, "4000",
       [](const Message& m) { ChannelNumber c(0x4001); auto e = c.GetFrom(m); EXPECT_EQ(c, 0x4001); return e; }},
      {"LIFETIME 5 bytes", AttrLifetime, "0000025800",
       [](const Message& m) { Lifetime l(1s); auto e = l.GetFrom(m); EXPECT_EQ(l.Duration, 1s); return e; }},
      {"EVEN-PORT 4 bytes", AttrEvenPort, "80000000",
       [](const Message& m) { EvenPort p; auto e = p.GetFrom(m); EXPECT_FALSE(p.ReservePort); return e; }},
      {"REQUESTED-TRANSPORT 1 byte", AttrRequestedTransport, "11",
       [](const Message& m) { RequestedTransport t; auto e = t.GetFrom(m); EXPECT_EQ(t.Protocol, Protocol{}); return e; }},
      {"RESERVATION-TOKEN 9 bytes", AttrReservationToken, "010203040506070809",
       [](const Message& m) { ReservationToken t; auto e = t.GetFrom(m); EXPECT_TRUE(t.Token.empty()); return e; }},
      {"REQUESTED-ADDRESS-FAMILY 1 byte", AttrRequestedAddressFamily, "02",
       [](const Message& m) { RequestedAddressFamily f; auto e = f.GetFrom(m); EXPECT_EQ(f.Family, AddressFamily{}); return e; }},
      {"ADDITIONAL-ADDRESS-FAMILY 8 bytes", AttrAdditionalAddressFamily, "0200000000000000",
       [](const Message& m) { AdditionalAddressFamily f; auto e = f.GetFrom(m); EXPECT_EQ(f.Family, AddressFamily{}); return e; }},
      {"ADDRESS-ERROR-CODE 3 bytes", AttrAddressErrorCode, "020004",
       [](const Message& m) { AddressErrorCode c; auto e = c.GetFrom(m); EXPECT_EQ(static_cast<int>(c.Code), 0); return e; }},
  };
  for (const auto& c : cases) {
    Message m = started();
    m.Add(c.type, Hex(c.value));
    EXPECT_EQ(c.read(m), stun::ErrAttributeSizeInvalid) << c.name;
  }

  // On the writing side a 7-byte token is refused before anything reaches the message, so a failed
  // setter leaves no partial attribute in Raw.
  Message m = started();
  const auto before = m.Raw;
  EXPECT_EQ(ReservationToken(Hex("01020304050607")).AddTo(m), stun::ErrAttributeSizeInvalid);
  EXPECT_EQ(m.Raw, before);
}

// ADDRESS-ERROR-CODE read back: family, code from class and number (the
// reserved bits ignored), reason.
TEST(TurnAttributes, AddressErrorCodeReadsBack) {
  Message m = started();
  // 02 is the family. fff9 holds 13 reserved bits, all set, and the class in its low three: 0xf9 &
  // 7 = 1. 0x28 is 40, giving 1 * 100 + 40 = 140, and 4f4b is "OK".
  m.Add(AttrAddressErrorCode, Hex("02fff9284f4b"));
  AddressErrorCode c;
  ASSERT_FALSE(c.GetFrom(m));
  EXPECT_EQ(c.Family, AddressFamily::kIPv6);
  EXPECT_EQ(static_cast<int>(c.Code), 140);
  EXPECT_EQ(c.Reason, "OK");
  EXPECT_EQ(AddressFamilyString(AddressFamily::kIPv4), "IPv4");
  EXPECT_EQ(AddressFamilyString(AddressFamily(7)), "0x07");
}

TEST(TurnAttributes, MissingAttributes) {
  const Message m = started();
  ChannelNumber c;
  Lifetime l;
  PeerAddress p;
  RelayedAddress r;
  Data d;
  EvenPort e;
  RequestedTransport t;
  ReservationToken tok;
  for (stun::Error err : {c.GetFrom(m), l.GetFrom(m), p.GetFrom(m), r.GetFrom(m), d.GetFrom(m), e.GetFrom(m),
                          t.GetFrom(m), tok.GetFrom(m)}) {
    EXPECT_EQ(err, stun::ErrAttributeNotFound);
  }
}

TEST(TurnAttributes, Reading) {
  Message m = started();
  // The abcd after the channel number, like the ffffff after the protocol below, must be ignored
  // by the getter.
  m.Add(AttrChannelNumber, Hex("3fffabcd"));
  m.Add(AttrLifetime, Hex("00000e10"));
  m.Add(AttrRequestedTransport, Hex("06ffffff"));
  m.Add(AttrReservationToken, Hex("a1a2a3a4a5a6a7a8"));
  m.Add(AttrData, Hex("cafe"));

  ChannelNumber c;
  ASSERT_FALSE(c.GetFrom(m));
  EXPECT_EQ(c, 0x3FFF);  // read without a range check
  EXPECT_FALSE(c.Valid());
  // Both ends of the range are valid. GetFrom accepts numbers outside it, so a caller has to ask
  // Valid() itself.
  EXPECT_TRUE(ChannelNumber(0x4000).Valid());
  EXPECT_TRUE(ChannelNumber(0x7FFF).Valid());
  EXPECT_FALSE(ChannelNumber(0x8000).Valid());

  Lifetime l;
  ASSERT_FALSE(l.GetFrom(m));
  EXPECT_EQ(l.Duration, 1h);

  RequestedTransport t;
  ASSERT_FALSE(t.GetFrom(m));
  EXPECT_EQ(t.Protocol, Protocol{6});
  EXPECT_EQ(t.String(), "protocol: 6");
  EXPECT_EQ(RequestedTransport(ProtoUDP).String(), "protocol: UDP");

  ReservationToken tok;
  ASSERT_FALSE(tok.GetFrom(m));
  EXPECT_EQ(ToHex(tok.Token), "a1a2a3a4a5a6a7a8");

  Data d;
  ASSERT_FALSE(d.GetFrom(m));
  EXPECT_EQ(ToHex(d.Value), "cafe");
  EXPECT_EQ(d.Value.data(), m.Attributes.back().Value.data());  // a view, not a copy

  // The largest lifetime, 2^32 - 1 seconds, must not wrap or turn negative. Even in nanoseconds it
  // is about 4.29e18, below the signed 64-bit limit of about 9.22e18.
  Message big = started();
  big.Add(AttrLifetime, Hex("ffffffff"));
  ASSERT_FALSE(l.GetFrom(big));
  EXPECT_EQ(l.Duration, std::chrono::seconds(4294967295LL));
}

TEST(TurnAttributes, EvenPortBits) {
  // The top bit alone and the bottom bit alone both count as set, so the getter accepts more than
  // the ff the setter writes.
  for (const char* v : {"80", "01", "ff"}) {
    Message m = started();
    m.Add(AttrEvenPort, Hex(v));
    EvenPort p;
    ASSERT_FALSE(p.GetFrom(m));
    EXPECT_TRUE(p.ReservePort) << v;
  }
  Message m = started();
  m.Add(AttrEvenPort, Hex("00"));
  // Starting from true shows that GetFrom can turn the flag on but does not clear it, so a reused
  // EvenPort can carry over an earlier true.
  EvenPort p(true);
  ASSERT_FALSE(p.GetFrom(m));
  EXPECT_TRUE(p.ReservePort);  // a zero byte leaves it as it was
  EXPECT_EQ(p.String(), "reserve: true");
  EXPECT_EQ(EvenPort().String(), "reserve: false");
}

TEST(TurnAttributes, PeerAndRelayedAddresses) {
  Message m = started();
  const auto ip = *common::IP::Parse("192.0.2.1");
  ASSERT_FALSE(PeerAddress(ip, 32853).AddTo(m));
  ASSERT_FALSE(RelayedAddress(ip, 32853).AddTo(m));
  EXPECT_EQ(m.Attributes[0].Type, AttrXORPeerAddress);
  EXPECT_EQ(m.Attributes[1].Type, AttrXORRelayedAddress);
  // Port and address are XORed with the STUN magic cookie 0x2112a442: port 32853 is 0x8055, and
  // 0x8055 ^ 0x2112 = 0xa147; the address gives c0000201 ^ 2112a442 = e112a643.
  EXPECT_EQ(ToHex(m.Attributes[0].Value), "0001a147e112a643");
  EXPECT_EQ(ToHex(m.Attributes[0].Value), ToHex(m.Attributes[1].Value));

  PeerAddress p;
  ASSERT_FALSE(p.GetFrom(m));
  EXPECT_EQ(p.IP, ip);
  EXPECT_EQ(p.Port, 32853);
  EXPECT_EQ(fmt::format("{}", p), "192.0.2.1:32853");
  RelayedAddress r;
  ASSERT_FALSE(r.GetFrom(m));
  EXPECT_EQ(r.String(), "192.0.2.1:32853");

  const uint8_t five[5] = {};
  EXPECT_EQ(PeerAddress(common::IP::FromBytes(five), 1).AddTo(m), stun::ErrBadIPLength);

  // IPv6 depends on the transaction ID and reads back.
  const auto v6 = *common::IP::Parse("2001:db8::1");
  ASSERT_FALSE(PeerAddress(v6, 9).AddTo(m));
  ASSERT_EQ(m.Attributes.back().Length, 20);
  // The getter takes the first attribute of its type, which is still the IPv4 one. Retyping that
  // one makes the lookup go on to the IPv6 address at the end.
  m.Attributes[0].Type = stun::AttrType(0x7000);
  ASSERT_FALSE(p.GetFrom(m));
  EXPECT_EQ(p.IP, v6);
  EXPECT_EQ(p.String(), "[2001:db8::1]:9");
}

TEST(TurnAttributes, TextForms) {
  EXPECT_EQ(ChannelNumber(0x4001).String(), "16385");
  EXPECT_EQ(fmt::format("{}", ProtoUDP), "UDP");
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below one second a single unit is used. From there on the text runs from the largest non-zero
  // unit down to seconds and keeps zeros, as in 1h0m0s; hours do not roll over into days.
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},         {1500ns, "1.5\xc2\xb5s"}, {500ms, "500ms"},
      {1900ms, "1.9s"},      {1s, "1s"},           {10min, "10m0s"},          {1h, "1h0m0s"},
      {90min + 5s, "1h30m5s"}, {-1s, "-1s"},       {3600s * 1000 + 1ns, "1000h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
  EXPECT_EQ(Lifetime(10min).String(), "10m0s");
  EXPECT_EQ(fmt::format("{}", Lifetime(1h)), "1h0m0s");
}

}  // namespace
}  // namespace turn::proto
