/*
 * Checks how addresses, ports and errors are parsed, compared and printed. Text goes through a
 * parser and the value is printed back, so the expected strings pin the canonical form as well as
 * the parse. An IPv4 address and its mapped IPv6 form differ in size yet count as one address.
 */
#include "common/addr.h"
#include "common/ip.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(IP, TextForms) {
  struct Case {
    const char* in;
    const char* out;
    size_t size;
  };
  // The mapped row prints as plain IPv4 but still has 16 bytes, so size() tells the stored form,
  // not how the address prints or compares.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 4},
      {"::ffff:192.0.2.1", "192.0.2.1", 16},
      {"2001:db8::1", "2001:db8::1", 16},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},  // first longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},  // a single zero group stays
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"fe80::", "fe80::", 16},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    EXPECT_EQ(ip->size(), c.size) << c.in;
  }
  EXPECT_FALSE(IP::Parse("1.2.3"));
  EXPECT_FALSE(IP::Parse("fe80::1%eth0"));
  EXPECT_FALSE(IP::Parse(""));
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(IP, MappedEqualsV4) {
  auto v4 = *IP::Parse("10.0.0.1");
  auto mapped = *IP::Parse("::ffff:10.0.0.1");
  EXPECT_EQ(v4, mapped);
  // Equal keys must hash equally, or a hash table could hold one host twice under its two forms.
  EXPECT_EQ(std::hash<IP>{}(v4), std::hash<IP>{}(mapped));
  EXPECT_NE(v4, *IP::Parse("10.0.0.2"));
  EXPECT_TRUE(IP::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IP::Parse("::1")->IsUnspecified());
}

TEST(Addr, TextAndParse) {
  EXPECT_EQ(Addr::UDP(*IP::Parse("127.0.0.1"), 3478).String(), "127.0.0.1:3478");
  EXPECT_EQ(Addr::UDP(*IP::Parse("::1"), 3478).String(), "[::1]:3478");
  EXPECT_EQ(fmt::format("{}", Addr::UDP(*IP::Parse("::ffff:1.2.3.4"), 1)), "1.2.3.4:1");

  auto a = Addr::Parse(Network::kUDP, "[2001:db8::1]:80");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 80);
  EXPECT_EQ(a->ip.String(), "2001:db8::1");
  auto any = Addr::Parse(Network::kUDP, ":0");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->ip.IsUnspecified());
  // An IPv6 host needs both brackets, since its own colons hide where the port starts, and a host
  // name is refused rather than resolved.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:99999", "1.2.3.4:x", "::1:80", "[::1:80", "host:80"}) {
    EXPECT_FALSE(Addr::Parse(Network::kUDP, bad)) << bad;
  }
}

// The one port parser behind every "host:port" reader (addresses, host
// sockets, the virtual stack).
TEST(Addr, ParsePortTakesDecimalDigitsUpTo65535Only) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("3478"), 3478);
  EXPECT_EQ(ParsePort("065535"), 65535);
  // 65536 and 4294967296 would wrap to port 0 in 16 and 32 bits, so both must be refused.
  for (const char* bad : {"", "65536", "4294967296", "-1", "-0", "+1", " 1", "1 ", "0x10", "80a"}) {
    EXPECT_EQ(ParsePort(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(Error, IdentityAndWrapping) {
  static const Error errFixed = Error::New("fixed");
  // Equality goes by identity: a second error with the same text is a different error.
  Error same_text = Error::New("fixed");
  EXPECT_FALSE(same_text == errFixed);
  Error wrapped = Error::Wrapf(errFixed, "context: {}", errFixed);
  EXPECT_EQ(wrapped.Text(), "context: fixed");
  EXPECT_TRUE(wrapped.Is(errFixed));
  EXPECT_FALSE(wrapped.Is(same_text));
  EXPECT_TRUE(Error().ok());
  EXPECT_TRUE(Error::Wrap("read: x", Error::NewTimeout("i/o timeout")).Timeout());
}

}  // namespace
}  // namespace common
