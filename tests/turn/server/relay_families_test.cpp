// The families of an Allocate's relays on servers that relay IPv4, IPv6 or
// both: the handler tests cover the IPv4 server end to end; these cover the
// choice itself for every kind of server.
#include "turn/server/relay_families.h"

#include "turn/server/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace turn::server {
namespace {

using proto::AddressFamily;

// The setters are borrowed pointers, applied in list order, so they must live until this returns.
// EXPECT is used because gtest's ASSERT macros need a void function; a failed step marks the test
// as failed but the message is still returned.
stun::Message AllocateWith(const std::vector<const stun::Setter*>& attrs) {
  stun::Message m;
  EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest)));
  for (const stun::Setter* a : attrs) EXPECT_FALSE(a->AddTo(m));
  return m;
}

TEST(RelayFamilies, ChoiceForEachKindOfServer) {
  const RelayFamilies v4Only{.ipv4 = true, .ipv6 = false}, v6Only{.ipv4 = false, .ipv6 = true},
      dualStack{.ipv4 = true, .ipv6 = true};
  // Named locals rather than temporaries, since the rows below keep raw pointers to them until the
  // loop has run.
  const proto::RequestedAddressFamily askV4(AddressFamily::kIPv4), askV6(AddressFamily::kIPv6);
  const proto::AdditionalAddressFamily alsoV6(AddressFamily::kIPv6);
  constexpr auto kV4 = AddressFamily::kIPv4;
  constexpr auto kV6 = AddressFamily::kIPv6;
  struct Case {
    std::string name;
    RelayFamilies served;
    std::vector<const stun::Setter*> attrs;
    // The error code as a number, 0 when the request may go ahead.
    int refuse;
    // Not compared when refuse is nonzero, so the 440 row's kV4 is only a filler.
    AddressFamily relay;
    std::optional<AddressFamily> second;
    // The half of a dual request the server can't relay. With alsoV6, v4Only yields relay IPv4 and
    // IPv6 here, while v6Only yields relay IPv6 and IPv4 here; second stays empty in both.
    std::optional<AddressFamily> secondUnserved;
  };
  const std::vector<Case> cases{
      {"no attribute, IPv4 server", v4Only, {}, 0, kV4, {}, {}},
      {"no attribute, dual-stack server: IPv4", dualStack, {}, 0, kV4, {}, {}},
      {"no attribute, IPv6-only server: IPv6 (browsers ask for no family)", v6Only, {}, 0, kV6, {}, {}},
      {"IPv6 asked, IPv6-only server", v6Only, {&askV6}, 0, kV6, {}, {}},
      {"IPv4 asked, IPv6-only server", v6Only, {&askV4}, 440, kV4, {}, {}},
      {"IPv6 asked, dual-stack server", dualStack, {&askV6}, 0, kV6, {}, {}},
      {"dual asked, dual-stack server: both", dualStack, {&alsoV6}, 0, kV4, kV6, {}},
      {"dual asked, IPv4 server: IPv6 missing", v4Only, {&alsoV6}, 0, kV4, {}, kV6},
      {"dual asked, IPv6-only server: IPv4 missing", v6Only, {&alsoV6}, 0, kV6, {}, kV4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayFamilyChoice got = ChooseRelayFamilies(AllocateWith(c.attrs), c.served, false, false);
    EXPECT_EQ(static_cast<int>(got.refuse), c.refuse);
    // A refusal is judged by its code and cause alone.
    if (c.refuse != 0) {
      EXPECT_TRUE(got.cause.Is(errAddressFamilyNotServed)) << got.cause.Text();
      continue;
    }
    EXPECT_EQ(got.relay, c.relay);
    EXPECT_EQ(got.second, c.second);
    EXPECT_EQ(got.secondUnserved, c.secondUnserved);
  }
}

}  // namespace
}  // namespace turn::server
