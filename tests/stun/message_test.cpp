/*
 * Exercises the encoding and decoding of STUN messages. A Message keeps the packet in Raw next to
 * the decoded type, length, transaction ID and attribute list, and the tests check that both sides
 * agree. Write puts bytes into Raw and decodes them, Decode works on a Raw that is already set,
 * Build starts a packet anew and runs its setters in order, and Add appends one attribute.
 * Attribute values are views into Raw, so several tests provoke moves, copies and overlaps of that
 * buffer. An Error tests true on failure.
 */
#include "stun/message.h"

#include "stun/attributes.h"
#include "stun/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace stun {
namespace {

using testutil::Hex;
using testutil::ToHex;

// A header with the given type and length and the transaction ID 01..0c.
std::vector<uint8_t> header(uint16_t type, uint16_t length, uint32_t cookie = magicCookie) {
  // Fields are big-endian: type, length and cookie take 2 + 2 + 4 bytes, and the ID completes the
  // 20. The length is written as given, whatever follows, so that tests can announce a wrong one.
  std::vector<uint8_t> b = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            static_cast<uint8_t>(cookie >> 24), static_cast<uint8_t>(cookie >> 16),
                            static_cast<uint8_t>(cookie >> 8), static_cast<uint8_t>(cookie)};
  for (uint8_t i = 1; i <= 12; ++i) b.push_back(i);
  return b;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MessageDecode, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::string want;
  };
  // In the last case the length 5 leaves one byte after the attribute header, while a 1-byte value
  // takes 4 with its padding. In "short body" the header's 20 plus the announced 8 give the
  // expected 28.
  const std::vector<Case> cases = {
      {"19 bytes", std::vector<uint8_t>(19, 0), "unexpected EOF: not enough bytes to read header"},
      // The cookie is checked before the announced length.
      {"bad cookie", header(0x0001, 100, 0), "BadFormat for message/cookie: 0 is invalid magic cookie (should be 2112a442)"},
      {"short body", header(0x0001, 8),
       "BadFormat for attribute/message: buffer length 20 is less than 28 (expected message size)"},
      {"attribute header cut", concat(header(0x0001, 2), Hex("0006")),
       "BadFormat for attribute/header: buffer length 2 is less than 4 (expected header size)"},
      {"padding outside length", concat(header(0x0001, 5), Hex("0006 0001 61")),
       "BadFormat for attribute/value: buffer length 1 is less than 4 (expected value size for USERNAME)"},
  };
  for (const auto& c : cases) {
    Message m;
    // Raw is set by hand so that Decode runs on its own, without Write.
    m.Raw = c.raw;
    Error err = m.Decode();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  Message m;
  m.Raw = std::vector<uint8_t>(19, 0);
  EXPECT_EQ(m.Decode(), ErrUnexpectedHeaderEOF);
  m.Raw = header(0x0001, 100, 0);
  // Format errors carry a specific text but still match the general ErrBadFormat.
  EXPECT_TRUE(m.Decode().Is(ErrBadFormat));
}

TEST(MessageDecode, FailedHeaderChecksChangeNothing) {
  Message m;
  ASSERT_FALSE(m.Build(NewType(MethodAllocate, ClassRequest), Username("u")));
  const Message before = m;
  // The type and length here differ from the built message and the cookie is wrong, so any field
  // taken over before the cookie check would show.
  m.Raw = header(0x0101, 100, 0);
  ASSERT_TRUE(m.Decode());
  EXPECT_EQ(m.Type, before.Type);
  EXPECT_EQ(m.Length, before.Length);
  EXPECT_EQ(m.Attributes.size(), 1u);
}

TEST(MessageDecode, AttributeWalk) {
  // Header only.
  Message m;
  ASSERT_FALSE(m.Write(header(0x0001, 0)));
  EXPECT_EQ(m.Type, BindingRequest);
  EXPECT_EQ(m.Length, 0u);
  EXPECT_TRUE(m.Attributes.empty());
  EXPECT_EQ(ToHex(m.TransactionID), "0102030405060708090a0b0c");

  // Padding inside the length decodes whatever it holds; extra bytes after
  // the message are ignored and kept in Raw.
  auto raw = concat(header(0x0111, 8), Hex("0006 0001 61 ff ee dd  aabbcc"));
  // The length 8 covers a 4-byte attribute header, the value 61 and three padding bytes that are
  // not zero. The last three bytes lie outside it, so Raw holds 31 bytes while the message ends at
  // 28.
  ASSERT_FALSE(m.Write(raw));
  EXPECT_EQ(m.Type, BindingError);
  ASSERT_EQ(m.Attributes.size(), 1u);
  EXPECT_EQ(m.Attributes[0].Type, AttrUsername);
  EXPECT_EQ(m.Attributes[0].Length, 1);
  EXPECT_EQ(ToHex(m.Attributes[0].Value), "61");
  EXPECT_EQ(m.Raw.size(), raw.size());

  // The old XOR-MAPPED-ADDRESS type decodes as the standard one.
  ASSERT_FALSE(m.Write(concat(header(0x0101, 12), Hex("8020 0008 0001 a147 e112a643"))));
  EXPECT_EQ(m.Attributes[0].Type, AttrXORMappedAddress);

  // A walk that fails keeps the header and the attributes before the fault.
  ASSERT_TRUE(m.Write(concat(header(0x0003, 10), Hex("0006 0001 61000000 0000"))));
  // The length 10 holds one whole attribute of 8 bytes and 2 more, too few for another attribute
  // header. By then the header has been accepted, so its fields stay, unlike after a failed header
  // check.
  EXPECT_EQ(m.Type, NewType(MethodAllocate, ClassRequest));
  EXPECT_EQ(m.Length, 10u);
  EXPECT_EQ(m.Attributes.size(), 1u);
}

TEST(MessageDecode, ReusedMessageKeepsItsStorage) {
  Message req;
  ASSERT_FALSE(req.Build(TransactionID, BindingRequest, Username("user"), Realm("realm"), Nonce("nonce")));
  Message m;
  ASSERT_FALSE(m.Write(req.Raw));
  // An unchanged address and capacity show that decoding a packet of the same size again
  // reallocates neither buffer.
  const uint8_t* raw = m.Raw.data();
  const size_t attrCap = m.Attributes.capacity();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(m.Write(req.Raw));
    EXPECT_EQ(m.Raw.data(), raw);
    EXPECT_EQ(m.Attributes.capacity(), attrCap);
  }
}

TEST(MessageType, WireValues) {
  struct Case {
    uint16_t method;
    uint8_t cls;
    uint16_t wire;
  };
  // The class bits sit between the method bits on the wire: class bit 0 at bit 4, class bit 1 at
  // bit 8. Method bits 4 to 6 move up by one and bits 7 to 11 by two, so method 0x080 becomes
  // 0x0200 and class 3 adds 0x0110.
  const Case cases[] = {
      {0x001, 0, 0x0001}, {0x001, 2, 0x0101}, {0x001, 3, 0x0111}, {0x003, 0, 0x0003},
      {0x006, 1, 0x0016}, {0x009, 2, 0x0109}, {0xFFF, 3, 0x3FFF}, {0x080, 0, 0x0200},
  };
  for (const auto& c : cases) {
    MessageType t = NewType(Method(c.method), MessageClass(c.cls));
    EXPECT_EQ(t.Value(), c.wire) << std::hex << c.method;
    MessageType back;
    back.ReadValue(c.wire);
    EXPECT_EQ(back, t);
  }
  MessageType t;
  t.ReadValue(0xC101);  // bits 14 and 15 are ignored
  EXPECT_EQ(t, BindingSuccess);
  // Method bits above 12 and class bits above 2 are dropped.
  EXPECT_EQ(NewType(Method(0x1001), MessageClass(6)).Value(), 0x0101);

  // All 14-bit values are tried, so ReadValue and Value are exact inverses over the whole range.
  for (uint32_t v = 0; v < 0x4000; ++v) {
    t.ReadValue(static_cast<uint16_t>(v));
    ASSERT_EQ(t.Value(), v);
  }
}

TEST(MessageText, Forms) {
  EXPECT_EQ(BindingRequest.String(), "Binding request");
  EXPECT_EQ(NewType(MethodCreatePermission, ClassErrorResponse).String(), "CreatePermission error response");
  EXPECT_EQ(NewType(Method(5), ClassIndication).String(), "0x5 indication");
  EXPECT_EQ(fmt::format("{}", NewType(MethodConnectionAttempt, ClassSuccessResponse)),
            "ConnectionAttempt success response");
  EXPECT_EQ(AttrTypeString(AttrType(0x8021)), "0x8021");
  // The old type prints as a number here; it is decoding that maps it to the standard one.
  EXPECT_EQ(AttrTypeString(AttrType(0x8020)), "0x8020");
  EXPECT_EQ(fmt::format("{}", AttrRequestedAddressFamily), "REQUESTED-ADDRESS-FAMILY");
  EXPECT_EQ(fmt::format("{}", AttrAdditionalAddressFamily), "ADDITIONAL-ADDRESS-FAMILY");
  EXPECT_EQ(fmt::format("{}", AttrAddressErrorCode), "ADDRESS-ERROR-CODE");
  EXPECT_EQ(fmt::format("{}", AttrOrigin), "ORIGIN");

  const uint8_t v[] = {0x00, 0xab, 0x1f};
  EXPECT_EQ(RawAttribute(AttrData, v).String(), "DATA: 0x00ab1f");

  Message m;
  m.TransactionID = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  ASSERT_FALSE(m.Build(m, BindingSuccess, RawAttribute(AttrSoftware, v)));
  // l is 4 + 3 bytes padded to 8. The ID is shown in base64, where 12 bytes give 16 characters and
  // need no "=".
  EXPECT_EQ(m.String(), "Binding success response l=8 attrs=1 id=AQIDBAUGBwgJCgsM");
  EXPECT_EQ(fmt::format("{}", m), m.String());
}

TEST(MessageTextDeathTest, UnknownClassStopsTheProgram) {
  // A class has two bits, so 4 is the first value without a name.
  EXPECT_DEATH((void)ClassString(MessageClass(4)), "unknown message class");
}

TEST(MessageAdd, PadsAndUpdatesLength) {
  Message m;
  ASSERT_FALSE(m.Build(BindingRequest));
  m.Add(AttrData, Hex("0102030405"));
  // 4 bytes of header and 5 of value padded to 8 make 12. The attribute's own length stays 5,
  // because padding counts only towards the message.
  EXPECT_EQ(m.Length, 12u);
  EXPECT_EQ(m.Raw.size(), 32u);
  EXPECT_EQ(ToHex(std::span(m.Raw).subspan(20)), "0013000501020304050000" "00");
  EXPECT_EQ(m.Raw[3], 12);
  EXPECT_EQ(m.Attributes.back().Length, 5);

  // Adding to a decoded message overwrites whatever lies beyond its content,
  // cuts Raw to the new end and zeroes the padding.
  Message d;
  // The header announces no content, so the 16 bytes of 0xEE are leftovers. Adding one byte then
  // ends the packet at 20 + 8 = 28, shorter than the 36 written.
  ASSERT_FALSE(d.Write(concat(header(0x0001, 0), std::vector<uint8_t>(16, 0xEE))));
  d.Add(AttrUsername, Hex("61"));
  EXPECT_EQ(d.Raw.size(), 28u);
  EXPECT_EQ(ToHex(std::span(d.Raw).subspan(20)), "0006000161000000");
}

TEST(MessageAdd, ValuesSurviveGrowthCopiesAndSelfCopies) {
  // Regression: attribute values must stay inside the message's own bytes
  // when Raw grows (moves), when the message is copied, and when a value of
  // the message itself is added again.
  Message m;
  ASSERT_FALSE(m.Build(BindingRequest));
  std::vector<std::vector<uint8_t>> values;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1 to 39 * 7 + 1 = 274 bytes, which forces Raw to grow repeatedly and covers
    // every padding length.
    values.emplace_back(static_cast<size_t>(i * 7 + 1), static_cast<uint8_t>(i));
    m.Add(AttrType(0x7000 + i), values.back());
  }
  // Read back only after the last Add, so values added early must have followed each move of Raw.
  for (int i = 0; i < 40; ++i) {
    auto got = m.Get(AttrType(0x7000 + i));
    ASSERT_TRUE(got);
    ASSERT_EQ(std::vector<uint8_t>(got->begin(), got->end()), values[static_cast<size_t>(i)]);
  }

  auto copy = std::make_unique<Message>(m);
  Message assigned;
  assigned = *copy;
  // The source is destroyed before its copy is read: a value still pointing into the old buffer
  // would be dangling.
  copy.reset();
  for (int i = 0; i < 40; ++i) {
    auto got = assigned.Get(AttrType(0x7000 + i));
    ASSERT_TRUE(got);
    ASSERT_EQ(std::vector<uint8_t>(got->begin(), got->end()), values[static_cast<size_t>(i)]);
  }

  Message small;
  ASSERT_FALSE(small.Build(BindingRequest, RawAttribute(AttrData, values[39])));
  for (int i = 0; i < 5; ++i) {
    auto v = small.Get(AttrData);
    ASSERT_TRUE(v);
    small.Add(AttrData, *v);  // may move Raw while copying from it
  }
  for (const auto& a : small.Attributes) {
    ASSERT_EQ(std::vector<uint8_t>(a.Value.begin(), a.Value.end()), values[39]);
  }
  Message decoded;
  ASSERT_FALSE(decoded.Write(small.Raw));
  // One attribute from Build and five from the loop; decoding the bytes afresh confirms that the
  // packet matches the list.
  EXPECT_EQ(decoded.Attributes.size(), 6u);
}

TEST(MessageForEach, VisitsEachOccurrenceAndRestoresTheList) {
  Message m;
  ASSERT_FALSE(m.Build(TransactionID, BindingRequest, RawAttribute(AttrUsername, Hex("01")),
                       RawAttribute(AttrData, Hex("0a")), RawAttribute(AttrNonce, Hex("02")),
                       RawAttribute(AttrData, Hex("0b"))));
  std::vector<std::string> seen;
  std::vector<size_t> sizes;
  // During the callback the list starts at the current match, so Get finds that one first. DATA is
  // second and fourth of four attributes, which leaves 3 and then 1 in view.
  Error err = m.ForEach(AttrData, [&](Message& mm) {
    seen.push_back(ToHex(*mm.Get(AttrData)));
    sizes.push_back(mm.Attributes.size());
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"0a", "0b"}));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 1}));
  EXPECT_EQ(m.Attributes.size(), 4u);

  const Error stop = Error::New("stop");
  int calls = 0;
  err = m.ForEach(AttrData, [&](Message& mm) {
    ++calls;
    EXPECT_FALSE(mm.Contains(AttrUsername));  // the list starts at this DATA
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 1);
  // The full list is back even though the callback stopped the walk with an error.
  EXPECT_EQ(m.Attributes.size(), 4u);
  EXPECT_TRUE(m.Contains(AttrUsername));
}

TEST(MessageBuild, StopsAtFirstErrorAndSkipsNullSetters) {
  Message m;
  const Username tooLong(std::string(514, 'a'));
  Error err = m.Build(BindingRequest, tooLong, Realm("r"));
  EXPECT_EQ(err, ErrAttributeSizeOverflow);
  // Setters before the failing one have taken effect and later ones were not run, so a failed
  // Build leaves a partly built message.
  EXPECT_EQ(m.Type, BindingRequest);
  EXPECT_FALSE(m.Contains(AttrRealm));

  auto built = Build(BindingRequest, tooLong);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), ErrAttributeSizeOverflow);

  const Realm* none = nullptr;
  const Realm realm("r");
  // Setters can be passed by pointer as well as by value; a null one is skipped, which allows
  // optional attributes.
  ASSERT_FALSE(m.Build(BindingRequest, none, &realm));
  EXPECT_EQ(m.Attributes.size(), 1u);

  // A list assembled at run time.
  const Nonce nonce("n");
  std::vector<const Setter*> setters = {&BindingSuccess, &realm, nullptr, &nonce};
  ASSERT_FALSE(m.Build(setters));
  EXPECT_EQ(m.Type, BindingSuccess);
  EXPECT_EQ(m.Attributes.size(), 2u);
  ASSERT_FALSE(m.Build({&BindingError, &nonce}));
  EXPECT_EQ(m.Type, BindingError);
  // One, not three: each Build discards the attributes of the previous one.
  EXPECT_EQ(m.Attributes.size(), 1u);

  // A fresh message starts from an all-zero header.
  auto fresh = Build(Realm("x"));
  ASSERT_TRUE(fresh);
  // Neither type nor ID was set, so both are zero. The length 8 and the magic cookie are filled in
  // regardless.
  EXPECT_EQ(ToHex(std::span(fresh->Raw).first(20)), "000000082112a442000000000000000000000000");
}

TEST(MessageBuild, TransactionIDs) {
  Message req;
  ASSERT_FALSE(req.Build(TransactionID, BindingRequest));
  // The ID occupies bytes 8 to 19 of the packet and has to agree with the decoded field.
  EXPECT_TRUE(std::equal(req.TransactionID.begin(), req.TransactionID.end(), req.Raw.begin() + 8));
  Message other;
  ASSERT_FALSE(other.Build(TransactionID, BindingRequest));
  EXPECT_NE(req.TransactionID, other.TransactionID);

  Message resp;
  // A message used as a setter hands over its transaction ID, as a response needs; the type comes
  // from BindingSuccess.
  ASSERT_FALSE(resp.Build(req, BindingSuccess));
  EXPECT_EQ(resp.TransactionID, req.TransactionID);
  EXPECT_TRUE(std::equal(req.Raw.begin() + 8, req.Raw.begin() + 20, resp.Raw.begin() + 8));

  Message decoded;
  ASSERT_FALSE(decoded.Write(resp.Raw));
  EXPECT_EQ(decoded.TransactionID, req.TransactionID);
  EXPECT_EQ(decoded.Type, BindingSuccess);
}

TEST(MessageMisc, IsMessageGetContainsReset) {
  EXPECT_TRUE(IsMessage(header(0x0001, 0)));
  EXPECT_TRUE(IsMessage(header(0xFFFF, 0xFFFF)));  // nothing else is looked at
  EXPECT_FALSE(IsMessage(header(0x0001, 0, 0x2112A443)));
  const auto h = header(0x0001, 0);
  // One byte short of a header, although the cookie itself is complete.
  EXPECT_FALSE(IsMessage(std::span(h).first(19)));

  Message m;
  ASSERT_FALSE(m.Build(BindingRequest, Realm("r")));
  EXPECT_EQ(m.Get(AttrNonce).error(), ErrAttributeNotFound);
  EXPECT_TRUE(m.Contains(AttrRealm));
  EXPECT_FALSE(m.Contains(AttrNonce));
  const auto type = m.Type;
  const auto id = m.TransactionID;
  m.Reset();
  EXPECT_TRUE(m.Raw.empty());
  EXPECT_TRUE(m.Attributes.empty());
  EXPECT_EQ(m.Length, 0u);
  // Reset clears the bytes, the attributes and the length but keeps the type and the ID.
  EXPECT_EQ(m.Type, type);
  EXPECT_EQ(m.TransactionID, id);
}

TEST(MessageWrite, FromItsOwnBuffer) {
  Message m;
  ASSERT_FALSE(m.Build(TransactionID, BindingRequest, Realm("realm")));
  std::vector<uint8_t> framed = concat(Hex("deadbeef"), m.Raw);
  const auto want = m.Raw;
  m.Raw = framed;
  // Source and destination overlap, shifted by the 4-byte prefix, so Write has to cope with input
  // that lives in the buffer it fills.
  ASSERT_FALSE(m.Write(std::span(m.Raw).subspan(4)));
  EXPECT_EQ(m.Raw, want);
  EXPECT_TRUE(m.Contains(AttrRealm));
}

}  // namespace
}  // namespace stun
