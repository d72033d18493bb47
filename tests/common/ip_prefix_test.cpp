/*
 * Checks parsing, matching and printing of address prefixes, alone and in comma-separated lists.
 * The matching cases sit on both sides of a prefix's edge, where a mask that is off by one bit
 * would show. IPv4-mapped addresses and prefixes are treated as IPv4 throughout, so an IPv6 prefix
 * never matches them. Failed parses are compared by their message, which quotes the offending
 * item.
 */
#include "common/ip_prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common {
namespace {

using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so pass only text that is a valid address.
IP ip(std::string_view text) { return *IP::Parse(text); }

TEST(IPPrefix, ContainsAtTheEdges) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // mapped form is judged as IPv4
      {"10.0.0.0/8", "::a01:203", false},       // IPv4-compatible is IPv6, not mapped
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 prefix never holds IPv6
      {"192.0.2.1/32", "192.0.2.1", true},
      {"192.0.2.1/32", "192.0.2.2", false},
      {"fc00::/7", "fdff:ffff::1", true},
      {"fc00::/7", "fe00::", false},
      {"fe80::/10", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::/10", "fec0::", false},
      {"64:ff9b::/96", "64:ff9b::a00:1", true},
      {"64:ff9b::/96", "64:ff9b::1:0:0", false},  // bit 95 differs
      {"2001:db8::/64", "2001:db8::ffff:ffff:ffff:ffff", true},  // mask crosses no word
      {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},  // mask reaches into the low word
      {"2001:db8:0:0:8000::/65", "2001:db8::7fff:0:0:1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::/128", "::", true},
      {"::/128", "0.0.0.0", false},
      {"::/0", "::ffff:127.0.0.1", false},  // mapped addresses are IPv4 only
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // a prefix in mapped form is the IPv4 prefix
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.prefix);
    ASSERT_TRUE(p) << c.prefix << ": " << p.error().Text();
    EXPECT_EQ(p->Contains(ip(c.addr)), c.in) << c.prefix << " vs " << c.addr;
  }
  EXPECT_FALSE(IPPrefix::Parse("0.0.0.0/0")->Contains(IP())) << "an absent IP is in no prefix";
}

TEST(IPPrefix, TextFormAndMappedPrefixes) {
  EXPECT_EQ(IPPrefix::Parse("10.0.0.0/8")->String(), "10.0.0.0/8");
  EXPECT_EQ(IPPrefix::Parse("FC00::/7")->String(), "fc00::/7");
  // The first 96 bits only mark the address as mapped, so 104 - 96 leaves an IPv4 length of 8; a
  // length of 96 leaves 0.
  auto mapped = IPPrefix::Parse("::ffff:10.0.0.0/104");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->IsV4());
  EXPECT_EQ(*mapped, *IPPrefix::Parse("10.0.0.0/8"));
  EXPECT_EQ(mapped->String(), "10.0.0.0/8");
  EXPECT_EQ(IPPrefix::Parse("::ffff:0.0.0.0/96")->String(), "0.0.0.0/0");
}

TEST(IPPrefix, RefusesMalformedPrefixesNamingThem) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"10.0.0.0/33", "length is more than 32"},
      {"::1/129", "length is more than 128"},
      {"10.0.0/8", "not an IP address"},
      {"abc", "missing /length"},
      {"", "missing /length"},
      {"10.0.0.1", "missing /length"},  // a bare address is not taken as /32
      {"1.2.3.4/-1", "length is not a decimal number"},
      {"1.2.3.4/+8", "length is not a decimal number"},
      {"1.2.3.4/08", "length is not a decimal number"},
      {"1.2.3.4/", "length is not a decimal number"},
      {"1.2.3.4/8x", "length is not a decimal number"},
      {"1.2.3.4/ 8", "length is not a decimal number"},
      {"1.2.3.4/99999999999999999999", "length is not a decimal number"},
      {"/8", "not an IP address"},
      {"fe80::1%eth0/64", "not an IP address"},
      {"10.1.2.3/8", "address has bits set beyond the length"},
      {"fc00::1/7", "address has bits set beyond the length"},
      {"::ffff:0:0/80", "address has bits set beyond the length"},
      {"10.0.0.0/8/8", "length is not a decimal number"},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.text);
    // The streamed text is evaluated only if the assertion fails, which is when p does hold a
    // prefix to print.
    ASSERT_FALSE(p) << c.text << " parsed as " << p->String();
    EXPECT_EQ(p.error().Text(), fmt::format("invalid address prefix \"{}\": {}", c.text, c.why)) << c.text;
  }
}

TEST(IPPrefix, ListParsing) {
  auto list = ParseIPPrefixList(" 10.0.0.0/8 ,127.0.0.1/32,fc00::/7");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].String(), "10.0.0.0/8");
  EXPECT_EQ((*list)[1].String(), "127.0.0.1/32");
  EXPECT_EQ((*list)[2].String(), "fc00::/7");

  // Blank text is a list of no prefixes, but once there is a comma each item must be filled, so a
  // trailing or doubled comma fails.
  EXPECT_TRUE(ParseIPPrefixList("")->empty());
  EXPECT_TRUE(ParseIPPrefixList("  ")->empty());

  // One bad item fails the whole list, and the message quotes that item so it can be found among
  // the others.
  auto bad = ParseIPPrefixList("10.0.0.0/8,10.0.0/8,fc00::/7");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("\"10.0.0/8\""));
  auto empty = ParseIPPrefixList("10.0.0.0/8,");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid address prefix \"\": empty item in the list");
  EXPECT_FALSE(ParseIPPrefixList("10.0.0.0/8,,fc00::/7"));
}

}  // namespace
}  // namespace common
