/*
 * Tests when two addresses count as the same endpoint, which addresses yield an IP and port, and
 * how a five-tuple prints and compares as a key. The tests call the helpers directly on values and
 * need no manager or socket.
 */
#include "fixture.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/five_tuple.h"

#include <gtest/gtest.h>

namespace turn::allocation::testing {
namespace {

TEST(AddrEqualTest, OnlySameUDPEndpoints) {
  const common::IP v4 = common::IP::V4(192, 0, 2, 1);
  const common::IP mapped = *common::IP::Parse("::ffff:192.0.2.1");
  struct Case {
    common::Addr a, b;
    bool want;
  };
  // Equal IP and port are not enough: the TCP pair and the kOther pair are identical, yet expected
  // to be unequal. An IPv4 address does match its IPv6-mapped form.
  const Case cases[] = {
      {common::Addr::UDP(v4, 5000), common::Addr::UDP(mapped, 5000), true},
      {common::Addr::UDP(v4, 5000), common::Addr::UDP(v4, 5001), false},
      {common::Addr::UDP(v4, 5000), common::Addr::UDP(common::IP::V4(192, 0, 2, 2), 5000), false},
      {common::Addr::TCP(v4, 5000), common::Addr::TCP(v4, 5000), false},
      {common::Addr::UDP(v4, 5000), common::Addr::TCP(v4, 5000), false},
      {common::Addr{common::Network::kOther, v4, 5000}, common::Addr{common::Network::kOther, v4, 5000}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddrEqual(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Swapped arguments have to give the same answer.
    EXPECT_EQ(AddrEqual(c.b, c.a), c.want) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(AddrIPPortTest, UDPAndTCPOnly) {
  const common::IP ip = *common::IP::Parse("2001:db8::1");
  for (auto addr : {common::Addr::UDP(ip, 3478), common::Addr::TCP(ip, 3478)}) {
    auto r = AddrIPPort(addr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ip, ip);
    EXPECT_EQ(r->port, 3478);
  }
  // The IP and port are the ones accepted above, so only the network kind can cause the refusal.
  auto other = AddrIPPort(common::Addr{common::Network::kOther, ip, 3478});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), errNotUDPOrTCPAddress);
}

TEST(FiveTupleTest, TextAndKey) {
  FiveTuple v4{kProtocolUDP, UDP("192.0.2.10:5000"), UDP("0.0.0.0:3478")};
  EXPECT_EQ(fmt::format("{}", v4), "{17 192.0.2.10:5000 0.0.0.0:3478}");
  // Both addresses are made with UDP(), so the 6 in the text comes from the Protocol field.
  FiveTuple v6{kProtocolTCP, UDP("[2001:db8::1]:5000"), UDP("[::]:3478")};
  EXPECT_EQ(fmt::format("{}", v6), "{6 [2001:db8::1]:5000 [::]:3478}");

  const FiveTupleKeyEqual same;
  const FiveTupleKeyHash hash;
  FiveTuple copy = v4;
  EXPECT_TRUE(same(v4, copy));
  EXPECT_EQ(hash(v4), hash(copy));
  // Each of these is another allocation: the client port, the server's
  // address, or the transport (one manager serves UDP and TCP clients alike).
  FiveTuple otherPort = v4, otherDst = v4, overTCP = v4;
  otherPort.SrcAddr.port = 5001;
  otherDst.DstAddr = UDP("192.0.2.1:3478");
  overTCP.Protocol = kProtocolTCP;
  // Only equality is checked here, since the hashes of unequal keys may collide.
  for (const FiveTuple& t : {otherPort, otherDst, overTCP}) EXPECT_FALSE(same(v4, t)) << fmt::format("{}", t);
}

}  // namespace
}  // namespace turn::allocation::testing
