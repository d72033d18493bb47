/*
 * Checks ChannelData frames in both directions, and the test that tells them from STUN messages.
 * Encode builds Raw from Number and Data; Decode reads Number, Length and Data out of Raw or a
 * caller's buffer. Data is a view, so the tests watch which bytes it refers to and keep those
 * alive.
 */
#include "turn/proto/channel_data.h"

#include "stun/hex.h"
#include "stun/message.h"

#include <gtest/gtest.h>

#include <vector>

namespace turn::proto {
namespace {

using testutil::Hex;
using testutil::ToHex;

TEST(ChannelDataEncode, PadsToFourBytes) {
  struct Case {
    const char* data;
    const char* frame;
  };
  // The length field counts data only: five bytes give length 5, three zeros of padding and a
  // 12-byte frame. Empty data gives a bare header.
  const Case cases[] = {
      {"0102030405", "4001000501020304050000" "00"},
      {"01020304", "4001000401020304"},
      {"", "40010000"},
  };
  for (const auto& c : cases) {
    const auto data = Hex(c.data);
    ChannelData d;
    d.Number = 0x4001;
    d.Data = data;
    d.Encode();
    EXPECT_EQ(ToHex(d.Raw), c.frame) << c.data;
  }
}

TEST(ChannelDataEncode, ReusedRecordRewritesFromTheStart) {
  ChannelData d;
  // This frame takes 16 bytes and the next one 8, so leftover ff bytes would show in the padding
  // or after it.
  const auto first = Hex("ffffffffffffffffff");
  d.Number = 0x4000;
  d.Data = first;
  d.Encode();
  const auto second = Hex("01");
  d.Number = 0x7FFF;
  d.Data = second;
  d.Encode();
  EXPECT_EQ(ToHex(d.Raw), "7fff000101000000");

  // Re-encoding a decoded record gives the frame with its padding.
  ChannelData r;
  // After Decode, Data refers into Raw, so Encode rewrites the buffer it reads from: 112233 stays,
  // 44 becomes padding and 556677 is dropped.
  r.Raw = Hex("4002000311223344556677");
  ASSERT_FALSE(r.Decode());
  r.Encode();
  EXPECT_EQ(ToHex(r.Raw), "4002000311223300");
  EXPECT_EQ(ToHex(r.Data), "112233");
  r.Raw = Hex("40020003112233");
  ASSERT_FALSE(r.Decode());
  r.Encode();  // the padding needs room beyond the decoded bytes
  EXPECT_EQ(ToHex(r.Raw), "4002000311223300");
}

TEST(ChannelDataDecode, Cases) {
  struct Case {
    const char* frame;
    stun::Error want;
    const char* data;
    int length;
  };
  // A length of 8 over five bytes is an error, yet Data holds the five and Length the declared 8.
  // Three bytes cannot hold the header; nullptr skips the field checks there.
  const Case cases[] = {
      {"40010005 0102030405", {}, "0102030405", 5},
      {"40010005 0102030405000000", {}, "0102030405", 5},
      {"40010008 0102030405", ErrBadChannelDataLength, "0102030405", 8},
      {"3fff0000", ErrInvalidChannelNumber, "", 0},
      {"80000000", ErrInvalidChannelNumber, "", 0},
      {"400100", stun::ErrUnexpectedEOF, nullptr, 0},
      {"7fff0000", {}, "", 0},
  };
  for (const auto& c : cases) {
    ChannelData d;
    d.Raw = Hex(c.frame);
    EXPECT_EQ(d.Decode(), c.want) << c.frame;
    if (c.data != nullptr) {
      EXPECT_EQ(ToHex(d.Data), c.data) << c.frame;
      EXPECT_EQ(d.Length, c.length) << c.frame;
    }
    // Bytes that IsChannelData accepts always decode.
    if (IsChannelData(d.Raw)) {
      EXPECT_FALSE(d.Decode()) << c.frame;
    }
  }
  EXPECT_EQ(stun::ErrUnexpectedEOF.Text(), "unexpected EOF");
  EXPECT_EQ(ErrInvalidChannelNumber.Text(), "channel number not in [0x4000, 0x7FFF]");
  EXPECT_EQ(ErrBadChannelDataLength.Text(), "channelData length != len(Data)");
}

TEST(ChannelDataDecode, FromAReadBufferWithoutCopy) {
  const auto buf = Hex("4001000361626300ffff");
  ChannelData d;
  ASSERT_FALSE(d.Decode(buf));
  EXPECT_EQ(d.Data.data(), buf.data() + 4);
  EXPECT_EQ(d.Data.size(), 3u);
  EXPECT_TRUE(d.Raw.empty());

  // A copy of a record that decoded its own Raw refers to its own bytes.
  auto owner = std::make_unique<ChannelData>();
  owner->Raw = buf;
  ASSERT_FALSE(owner->Decode());
  // The copy must point Data at its own Raw; a view of the owner's bytes would dangle after the
  // reset.
  ChannelData copy = *owner;
  owner.reset();
  EXPECT_EQ(copy.Data.data(), copy.Raw.data() + 4);
  EXPECT_EQ(ToHex(copy.Data), "616263");

  copy.Reset();
  EXPECT_TRUE(copy.Raw.empty());
  EXPECT_TRUE(copy.Data.empty());
  EXPECT_EQ(copy.Length, 0);
}

TEST(IsChannelDataTest, Table) {
  struct Case {
    const char* bytes;
    bool want;
  };
  const Case cases[] = {
      {"40000000", true},
      {"7fff0000", true},
      {"80000000", false},
      {"3fff0000", false},
      {"40000005 01020304", false},
      {"40000005 0102030405", true},
      {"400000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChannelData(Hex(c.bytes)), c.want) << c.bytes;

  // A STUN message begins with two zero bits, so its first two bytes stay below 0x4000, the lowest
  // channel number.
  stun::Message binding;
  ASSERT_FALSE(binding.Build(stun::TransactionID, stun::BindingRequest));
  EXPECT_FALSE(IsChannelData(binding.Raw));
}

}  // namespace
}  // namespace turn::proto
