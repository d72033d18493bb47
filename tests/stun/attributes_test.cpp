/*
 * Checks how STUN attribute values are encoded into a message and decoded again: text values,
 * error codes, lists of unknown types, and XORed and plain addresses. Each message starts from the
 * same transaction ID; a test then adds values with AddTo, or raw bytes with Add, and compares
 * hex, errors or what GetFrom reads back. Several tests also check what a failure leaves behind,
 * in the message after a refused write and in the target object after a refused read.
 */
#include "stun/attributes.h"

#include "stun/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stun {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The value of the last attribute, as hex.
std::string lastValue(const Message& m) { return ToHex(m.Attributes.back().Value); }

// A message with a fixed transaction ID, ready for setters.
Message started() {
  Message m;
  // The ID is part of the key for XORed IPv6 addresses, so changing a byte here changes the
  // expected IPv6 hex below.
  m.TransactionID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  EXPECT_FALSE(m.Build(m, BindingSuccess));
  return m;
}

TEST(TextAttributes, WriteLimitsAndReadWithoutLimit) {
  struct Case {
    const char* name;
    // Puts the three attribute types behind one signature so that the same limit checks run for
    // each.
    std::function<Error(Message&, std::string)> add;
    size_t max;
  };
  const Case cases[] = {
      {"USERNAME", [](Message& m, std::string v) { return Username(v).AddTo(m); }, 513},
      {"REALM", [](Message& m, std::string v) { return NewRealm(v).AddTo(m); }, 763},
      {"NONCE", [](Message& m, std::string v) { return NewNonce(v).AddTo(m); }, 763},
  };
  for (const auto& c : cases) {
    Message m = started();
    EXPECT_FALSE(c.add(m, std::string(c.max, 'x'))) << c.name;
    // Taken after the longest allowed value went in. The value one byte longer must leave both the
    // raw bytes and the attribute list as they are here.
    const auto before = m.Raw;
    EXPECT_EQ(c.add(m, std::string(c.max + 1, 'x')), ErrAttributeSizeOverflow) << c.name;
    EXPECT_EQ(m.Raw, before) << c.name;
    EXPECT_EQ(m.Attributes.size(), 1u) << c.name;
  }

  Message m = started();
  // Add writes the bytes without the USERNAME limit of 513, which is how a 600-byte value gets
  // into the message; reading must accept it.
  m.Add(AttrUsername, std::vector<uint8_t>(600, 'u'));
  m.Add(AttrRealm, testutil::Bytes("example.org"));
  m.Add(AttrNonce, testutil::Bytes("f//499k954d6OL34oL9FSTvy64sA"));
  Username u;
  ASSERT_FALSE(u.GetFrom(m));
  EXPECT_EQ(u.String(), std::string(600, 'u'));
  Realm r;
  ASSERT_FALSE(r.GetFrom(m));
  EXPECT_EQ(r, NewRealm("example.org"));
  Nonce n;
  ASSERT_FALSE(n.GetFrom(m));
  EXPECT_EQ(n.String(), "f//499k954d6OL34oL9FSTvy64sA");

  // The values are copies: they outlive the message's bytes.
  m.Reset();
  EXPECT_EQ(r.String(), "example.org");

  Message empty = started();
  Nonce keep("old");
  // A missing attribute is an error and leaves the old value in place.
  EXPECT_EQ(keep.GetFrom(empty), ErrAttributeNotFound);
  EXPECT_EQ(keep.String(), "old");
}

TEST(ErrorCodeAttr, WireFormAndLimits) {
  Message m = started();
  ASSERT_FALSE(CodeUnauthorized.AddTo(m));
  EXPECT_EQ(m.Attributes.back().Length, 16);
  // Two zero bytes, then the hundreds digit and the remainder in a byte each: 401 becomes 04 01.
  // With the 12 letters of the reason that makes 16 bytes.
  EXPECT_EQ(lastValue(m), "00000401" + ToHex(testutil::Bytes("Unauthorized")));

  const auto before = m.Raw;
  // A bare ErrorCode takes its reason from the default table, and 402 has none there, so nothing
  // is written.
  EXPECT_EQ(ErrorCode(402).AddTo(m), ErrNoDefaultReason);
  EXPECT_EQ(m.Raw, before);

  ASSERT_FALSE(ErrorCodeAttribute(CodeStaleNonce).AddTo(m));
  // 438 is split into 4 and 38, and 38 is 0x26. An ErrorCodeAttribute built from a code alone is
  // written without a reason and needs no default.
  EXPECT_EQ(lastValue(m), "00000426");

  // The limit of 763 applies to the reason alone; the four bytes before it are not counted.
  ASSERT_FALSE(ErrorCodeAttribute(500, std::string(763, 'r')).AddTo(m));
  EXPECT_EQ(ErrorCodeAttribute(500, std::string(764, 'r')).AddTo(m), ErrAttributeSizeOverflow);

  Message read = started();
  ASSERT_FALSE(ErrorCodeAttribute(CodeAllocQuotaReached, "full").AddTo(read));
  ErrorCodeAttribute got;
  ASSERT_FALSE(got.GetFrom(read));
  EXPECT_EQ(got.Code, 486);
  EXPECT_EQ(got.Reason, "full");
  EXPECT_EQ(got.String(), "486: full");
  EXPECT_EQ(DefaultReason(CodeAddrFamilyNotSupported), "Address Family not Supported");
}

TEST(UnknownAttributesAttr, FourBytesPerType) {
  Message m = started();
  UnknownAttributes u{AttrDontFragment};
  ASSERT_FALSE(u.AddTo(m));
  EXPECT_EQ(m.Attributes.back().Length, 4);
  // The type 0x001a is followed by two zero bytes, which gives four bytes per entry.
  EXPECT_EQ(lastValue(m), "001a0000");
  EXPECT_EQ(u.String(), "DONT-FRAGMENT");
  u.Types.push_back(AttrType(0x7777));
  // A type without a known name is printed as its hex number.
  EXPECT_EQ(u.String(), "DONT-FRAGMENT, 0x7777");
  EXPECT_EQ(UnknownAttributes().String(), "<nil>");

  // An empty list is not an error: the attribute is still written, with length 0.
  ASSERT_FALSE(UnknownAttributes().AddTo(m));
  EXPECT_EQ(m.Attributes.back().Length, 0);

  // Longer than the inline buffer.
  UnknownAttributes many;
  // 30 types take 120 bytes, and they must come back complete and in the same order.
  for (uint16_t i = 0; i < 30; ++i) many.Types.push_back(AttrType(0x7000 + i));
  Message big = started();
  ASSERT_FALSE(many.AddTo(big));
  UnknownAttributes back;
  ASSERT_FALSE(back.GetFrom(big));
  EXPECT_EQ(back.Types, many.Types);
}

TEST(XORAddresses, RFC5769IPv4Encoding) {
  Message m = started();
  XORMappedAddress a(*common::IP::Parse("192.0.2.1"), 32853);
  ASSERT_FALSE(a.AddTo(m));
  // Family 1, then port and address XORed with the magic cookie 0x2112a442. Port 32853 is 0x8055,
  // and 0x8055 ^ 0x2112 = 0xa147; the address c0000201 becomes e112a643.
  EXPECT_EQ(lastValue(m), "0001a147e112a643");
  XORMappedAddress back;
  ASSERT_FALSE(back.GetFrom(m));
  EXPECT_EQ(back.IP, a.IP);
  EXPECT_EQ(back.IP.size(), 4u);
  EXPECT_EQ(back.Port, 32853);
  EXPECT_EQ(back.String(), "192.0.2.1:32853");
  EXPECT_EQ(fmt::format("{}", back), "192.0.2.1:32853");
}

TEST(XORAddresses, FamiliesAndLengths) {
  Message m = started();
  // An IPv4-mapped address goes out as IPv4.
  XORMappedAddress mapped(*common::IP::Parse("::ffff:192.0.2.1"), 32853);
  // Makes sure the address really is held in 16 bytes, so the IPv4 output below comes from AddTo
  // and not from parsing.
  ASSERT_EQ(mapped.IP.size(), 16u);
  ASSERT_FALSE(mapped.AddTo(m));
  EXPECT_EQ(lastValue(m), "0001a147e112a643");

  // IPv6: the RFC 5769 sample response value.
  XORMappedAddress v6(*common::IP::Parse("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
  ASSERT_FALSE(v6.AddTo(m));
  // The first four address bytes are XORed with the cookie (20010db8 gives 0113a9fa), the other
  // twelve with the transaction ID (12345678 ^ b7e7a701 = a5d3f179).
  EXPECT_EQ(lastValue(m), "0002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
  XORMappedAddress back;
  ASSERT_FALSE(back.GetFromAs(m, AttrXORMappedAddress));
  EXPECT_EQ(back.IP.size(), 4u);  // the first one
  // The message now holds an IPv4 and an IPv6 value of one type, and a read takes the first.
  // Giving the first another type lets the next read reach the IPv6 one.
  m.Attributes[0].Type = AttrType(0x7001);
  ASSERT_FALSE(back.GetFrom(m));
  EXPECT_EQ(back.IP, v6.IP);
  EXPECT_EQ(back.String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  const auto before = m.Raw;
  // Five bytes are neither an IPv4 nor an IPv6 length; the empty address below is refused in the
  // same way.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(XORMappedAddress(common::IP::FromBytes(five), 1).AddTo(m), ErrBadIPLength);
  EXPECT_EQ(XORMappedAddress().AddTo(m), ErrBadIPLength);
  EXPECT_EQ(m.Raw, before);
  EXPECT_EQ(XORMappedAddress().String(), "<nil>:0");
}

TEST(XORAddresses, MalformedValues) {
  struct Case {
    const char* name;
    const char* value;
    std::string wantText;
    // Tells how far decoding got. Errors up to the family check leave the address alone; later
    // ones come after it has been replaced by four zero bytes, the size for family 1.
    size_t ipLenAfter;  // 0: untouched
  };
  const Case cases[] = {
      {"one byte", "00", "unexpected EOF", 0},
      {"family 3", "0003a147e112a643", "BadFormat for xor-mapped address/family: bad value 3", 0},
      {"family in the zero byte", "0101a147e112a643", "BadFormat for xor-mapped address/family: bad value 257", 0},
      {"no address", "0001a147", "unexpected EOF", 4},
      {"IPv4 family, 16 address bytes", "0001a147e112a643e112a643e112a643e112a643", "attribute size overflow", 4},
  };
  for (const auto& c : cases) {
    Message m = started();
    m.Add(AttrXORPeerAddress, Hex(c.value));
    XORMappedAddress a(*common::IP::Parse("10.0.0.1"), 7);
    // A 16-byte address that is not all zero, so an untouched one cannot be confused with one
    // reset to four zero bytes.
    a.IP = *common::IP::Parse("::1");
    Error err = a.GetFromAs(m, AttrXORPeerAddress);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.wantText) << c.name;
    if (c.ipLenAfter == 0) {
      EXPECT_EQ(a.IP, *common::IP::Parse("::1")) << c.name;
    } else {
      EXPECT_EQ(a.IP.size(), c.ipLenAfter) << c.name;
      EXPECT_TRUE(a.IP.IsUnspecified()) << c.name;
    }
    // The port keeps its old value in every failing case, even where the address was already
    // reset.
    EXPECT_EQ(a.Port, 7) << c.name;
  }

  // An IPv6 family with only 4 address bytes: the rest of the address is zero.
  Message m = started();
  m.Add(AttrXORMappedAddress, Hex("0002a147e112a643"));
  XORMappedAddress a;
  ASSERT_FALSE(a.GetFrom(m));
  // e112a643 ^ 2112a442 gives c0000201, which fills the first four of the 16 bytes. Unlike an IPv4
  // value with too many bytes, this short one is accepted.
  EXPECT_EQ(a.IP.String(), "c000:201::");
  EXPECT_EQ(a.Port, 32853);
}

TEST(XORAddresses, Helpers) {
  std::vector<uint8_t> mapped = Hex("00000000000000000000ffffc0000201");
  EXPECT_TRUE(isIPv4(mapped));
  // Byte 9 is the last of the ten leading zeros of a mapped address, just before the ff ff; one
  // non-zero byte there is enough to rule it out.
  mapped[9] = 1;
  EXPECT_FALSE(isIPv4(mapped));
  // isIPv4 looks for the 16-byte mapped form, so a plain four-byte address does not count.
  EXPECT_FALSE(isIPv4(Hex("c0000201")));

  const auto a = Hex("0102030405060708090a");
  const auto b = Hex("ffffffffffffffffffff0000");
  std::vector<uint8_t> dst(10);
  // The inputs have 10 and 12 bytes; the XOR stops at the shorter and returns the number of bytes
  // written.
  EXPECT_EQ(xorBytes(dst, a, b), 10u);
  EXPECT_EQ(ToHex(dst), "fefdfcfbfaf9f8f7f6f5");
}

TEST(SizeChecks, Errors) {
  EXPECT_FALSE(CheckSize(AttrData, 4, 4));
  EXPECT_EQ(CheckSize(AttrData, 3, 4), ErrAttributeSizeInvalid);
  EXPECT_FALSE(CheckOverflow(AttrData, 4, 4));
  // A size equal to the limit passes CheckOverflow, and one more is too many. CheckSize above
  // refuses a size below the wanted one with a different error.
  EXPECT_EQ(CheckOverflow(AttrData, 5, 4), ErrAttributeSizeOverflow);
}

// ALTERNATE-SERVER is written as MAPPED-ADDRESS is, nothing XORed; a value
// that is not exactly its family's length is refused and changes nothing.
TEST(AlternateServer, PlainEncodingBothFamilies) {
  struct Case {
    const char* ip;
    const char* value;
    const char* text;
  };
  // Port 3478 is 0x0d96 and appears unchanged after the family. The mapped address is written in
  // the same short form as the plain IPv4 one.
  const Case cases[] = {
      {"192.0.2.1", "00010d96c0000201", "192.0.2.1:3478"},
      {"::ffff:192.0.2.1", "00010d96c0000201", "192.0.2.1:3478"},
      {"2001:db8::7", "00020d9620010db8000000000000000000000007", "[2001:db8::7]:3478"},
  };
  for (const auto& c : cases) {
    Message m = started();
    ASSERT_FALSE(AlternateServer(*common::IP::Parse(c.ip), 3478).AddTo(m)) << c.ip;
    EXPECT_EQ(m.Attributes.back().Type, AttrAlternateServer);
    EXPECT_EQ(lastValue(m), c.value) << c.ip;
    AlternateServer back;
    ASSERT_FALSE(back.GetFrom(m)) << c.ip;
    EXPECT_EQ(back.IP, *common::IP::Parse(c.ip));
    EXPECT_EQ(back.Port, 3478);
    EXPECT_EQ(back.String(), c.text);
  }
  Message m = started();
  EXPECT_EQ(AlternateServer().AddTo(m), ErrBadIPLength);

  struct Bad {
    const char* value;
    std::string wantText;
  };
  // Family 1 needs exactly 8 bytes and family 2 exactly 20. The cases are cut after the family,
  // one byte short, four bytes too long, an IPv4-sized value marked IPv6, and an unknown family.
  const Bad bad[] = {
      {"0001", "attribute size is invalid"},
      {"00010d96c00002", "attribute size is invalid"},
      {"00010d96c0000201c0000201", "attribute size is invalid"},
      {"00020d96c0000201", "attribute size is invalid"},
      {"00030d96c0000201", "BadFormat for alternate server/family: bad value 3"},
  };
  for (const auto& b : bad) {
    Message with = started();
    with.Add(AttrAlternateServer, Hex(b.value));
    AlternateServer a(*common::IP::Parse("10.0.0.1"), 7);
    const Error err = a.GetFrom(with);
    ASSERT_TRUE(err) << b.value;
    EXPECT_EQ(err.Text(), b.wantText) << b.value;
    // The string covers address and port, so one comparison shows that neither was changed, unlike
    // the XORed reader, which may reset the address.
    EXPECT_EQ(a.String(), "10.0.0.1:7") << b.value;
  }
}

}  // namespace
}  // namespace stun
