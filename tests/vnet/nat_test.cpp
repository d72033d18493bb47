/*
 * Feeds hand-built UDP chunks straight into a single address translator, with no router or socket
 * around it, and checks the rewritten chunk or the text of the error. The fixture builds each
 * translator from a NAT type and address lists, and hands it a logger factory whose log a test can
 * read. A NAPT translator admits inbound chunks only through a mapping, so a test first translates
 * an outbound chunk or plants a mapping by hand. Drop errors are compared as text, which ties the
 * expectations to the chunk's tag and addresses. Mapping expiry runs on the real clock.
 */
#include "vnet/chunk.h"
#include "vnet/nat.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using testing::UDP;

// The text must be a valid address, since the parse result is dereferenced unchecked.
IP V4(std::string_view text) { return *IP::Parse(text); }

std::shared_ptr<Chunk> ChunkOf(std::string_view src, std::string_view dst) {
  auto c = std::make_shared<chunkUDP>(UDP(src), UDP(dst), testing::Bytes("data"));
  // A fixed tag makes drop and log texts predictable: they name the chunk as "udp chunk t <source>
  // => <destination>".
  c->setTag("t");
  return c;
}

std::string KeyOf(EndpointDependencyType filtering, const Addr& remote) {
  if (filtering == EndpointIndependent) return "";
  return filtering == AddressDependent ? remote.ip.String() : remote.String();
}

struct NATTest : ::testing::Test {
  std::shared_ptr<testing::RecordingFactory> factory = std::make_shared<testing::RecordingFactory>();

  // The defaults suit NAPT, which needs one outside address and no local ones; a 1:1 type must
  // pass both lists, equally long.
  std::shared_ptr<networkAddressTranslator> Make(NATType t, std::vector<IP> mapped = {V4("1.2.3.4")},
                                                 std::vector<IP> local = {}) {
    auto nat = newNAT(natConfig{"nat", t, std::move(mapped), std::move(local), factory});
    EXPECT_TRUE(nat.has_value()) << nat.error().Text();
    return *nat;
  }

  // The zero lifetime is replaced by 30 s on creation, so mappings outlast a test that doesn't set
  // its own.
  static NATType NAPT(EndpointDependencyType mapping, EndpointDependencyType filtering) {
    return NATType{NATModeNAPT, mapping, filtering, false, false, 0ns};
  }
};

TEST_F(NATTest, CreationNormalizesTheType) {
  EXPECT_EQ(Make(NAPT(EndpointIndependent, EndpointIndependent))->natType().MappingLifeTime, 30s);
  auto t = NAPT(EndpointIndependent, EndpointIndependent);
  t.MappingLifeTime = 5s;
  EXPECT_EQ(Make(t)->natType().MappingLifeTime, 5s);
  // A mode outside the enumeration falls back to NAPT rather than failing creation.
  t.Mode = static_cast<NATMode>(7);
  EXPECT_EQ(Make(t)->natType().Mode, NATModeNAPT);

  // 1:1 mode overrides what the caller asked for: both behaviours become endpoint-independent,
  // both flags come out true although one is given as false, and the 9 s lifetime drops to zero.
  NATType one{NATModeOneToOne, AddressAndPortDependent, AddressDependent, true, false, 9s};
  auto n = Make(one, {V4("1.2.3.4")}, {V4("10.0.0.2")});
  EXPECT_EQ(n->natType().MappingBehavior, EndpointIndependent);
  EXPECT_EQ(n->natType().FilteringBehavior, EndpointIndependent);
  EXPECT_TRUE(n->natType().PortPreservation);
  EXPECT_TRUE(n->natType().Hairpining);
  EXPECT_EQ(n->natType().MappingLifeTime, 0ns);

  EXPECT_EQ(newNAT(natConfig{"n", one, {}, {}, factory}).error().Text(), "1:1 NAT requires more than one mapping");
  // Addresses are paired, so two outside addresses against one local address are refused.
  EXPECT_EQ(newNAT(natConfig{"n", one, {V4("1.2.3.4"), V4("1.2.3.5")}, {V4("10.0.0.2")}, factory}).error().Text(),
            "length mismtach between mappedIPs and localIPs");
}

TEST_F(NATTest, OneToOnePassesByPairedAddress) {
  NATType one{NATModeOneToOne, EndpointIndependent, EndpointIndependent, false, false, 0ns};
  auto nat = Make(one, {V4("1.2.3.4")}, {V4("10.0.0.2")});
  // Only the IP is swapped for its partner; port 5000 survives, and no outbound chunk has to come
  // first.
  auto in = ChunkOf("5.6.7.8:1234", "1.2.3.4:5000");
  auto out = nat->translateInbound(in);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ((*out)->DestinationAddr(), UDP("10.0.0.2:5000"));
  EXPECT_EQ((*out)->SourceAddr(), UDP("5.6.7.8:1234"));
  EXPECT_EQ(in->DestinationAddr(), UDP("1.2.3.4:5000"));  // the original is untouched

  EXPECT_EQ(nat->translateInbound(ChunkOf("5.6.7.8:1234", "1.2.3.5:5000")).error().Text(),
            "drop udp chunk t 5.6.7.8:1234 => 1.2.3.5:5000 as no associated local address");

  auto up = nat->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1234"));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ((*up)->SourceAddr(), UDP("1.2.3.4:4000"));
}

TEST_F(NATTest, InboundWithoutMappingOrExpiredMappingIsDropped) {
  auto nat = Make(NAPT(EndpointIndependent, EndpointIndependent));
  EXPECT_EQ(nat->translateInbound(ChunkOf("5.6.7.8:1", "1.2.3.4:5000")).error().Text(),
            "drop udp chunk t 5.6.7.8:1 => 1.2.3.4:5000 as no NAT binding found");

  // Planted directly with an expiry one second in the past, which avoids waiting for a lifetime to
  // run out.
  auto m = std::make_shared<mapping>();
  *m = mapping{"udp", "10.0.0.2:4000", "1.2.3.4:5000", "", {""}, common::Clock::now() - 1s};
  nat->addMappingForTest(m);
  // An expired mapping still counts until a lookup meets it; the failed inbound translation below
  // then removes it from both tables.
  EXPECT_EQ(nat->outboundMappings(), 1u);
  EXPECT_TRUE(nat->translateInbound(ChunkOf("5.6.7.8:1", "1.2.3.4:5000")).error().Text().ends_with(
      "as no NAT binding found"));
  EXPECT_EQ(nat->outboundMappings(), 0u);
  EXPECT_EQ(nat->inboundMappings(), 0u);
}

// Which remotes a mapping lets in, by filtering behaviour, with the filter
// key 5.6.7.8 (address-dependent), 5.6.7.8:1000 (address-and-port) or "".
TEST_F(NATTest, InboundFilteringPerBehaviour) {
  struct Case {
    EndpointDependencyType filtering;
    // The only filter key the planted mapping holds; the translator derives a key from the source
    // and looks for it there.
    std::string key;
    std::string source;
    bool passes;
  };
  const Case cases[] = {
      {AddressDependent, "5.6.7.8", "5.6.7.8:1000", true},
      {AddressDependent, "5.6.7.8", "5.6.7.8:2000", true},
      {AddressDependent, "5.6.7.8", "5.6.7.9:1000", false},
      {AddressAndPortDependent, "5.6.7.8:1000", "5.6.7.8:1000", true},
      {AddressAndPortDependent, "5.6.7.8:1000", "5.6.7.8:1001", false},
      {EndpointIndependent, "", "9.9.9.9:9", true},
      {EndpointIndependent, "5.6.7.8", "5.6.7.8:1000", false},  // only the empty key admits
  };
  for (const auto& c : cases) {
    auto nat = Make(NAPT(EndpointIndependent, c.filtering));
    auto m = std::make_shared<mapping>();
    *m = mapping{"udp", "10.0.0.2:4000", "1.2.3.4:5000", "", {c.key}, common::Clock::now() + 1h};
    nat->addMappingForTest(m);
    auto out = nat->translateInbound(ChunkOf(c.source, "1.2.3.4:5000"));
    EXPECT_EQ(out.has_value(), c.passes) << c.key << " from " << c.source;
    if (out) {
      EXPECT_EQ((*out)->DestinationAddr(), UDP("10.0.0.2:4000"));
      EXPECT_EQ((*out)->SourceAddr(), UDP(c.source));
    } else {
      EXPECT_EQ(out.error().Text(), fmt::format("drop udp chunk t {} => 1.2.3.4:5000 as the remote {} has no permission",
                                                c.source, KeyOf(c.filtering, UDP(c.source))));
    }
  }
}

// The outside port a flow gets, per mapping behaviour, for the same inside
// source sending to several remotes.
TEST_F(NATTest, OutboundMappingPerBehaviour) {
  struct Case {
    EndpointDependencyType mapping;
    bool samePortOtherPort;  // same remote IP, another port
    bool samePortOtherIP;    // another remote IP
  };
  const Case cases[] = {
      {EndpointIndependent, true, true},
      {AddressDependent, true, false},
      {AddressAndPortDependent, false, false},
  };
  for (const auto& c : cases) {
    auto nat = Make(NAPT(c.mapping, EndpointIndependent));
    // Sends from the same inside endpoint each time and returns the outside port, so equal results
    // mean that the mapping was reused.
    auto port = [&](std::string_view dst) {
      auto out = nat->translateOutbound(ChunkOf("10.0.0.2:4000", dst));
      EXPECT_TRUE(out.has_value());
      EXPECT_EQ((*out)->getSourceIP(), V4("1.2.3.4"));
      EXPECT_EQ((*out)->DestinationAddr(), UDP(dst));
      return (*out)->SourceAddr().port;
    };
    uint16_t first = port("5.6.7.8:1000");
    EXPECT_EQ(port("5.6.7.8:1000"), first) << int(c.mapping);
    EXPECT_EQ(port("5.6.7.8:2000") == first, c.samePortOtherPort) << int(c.mapping);
    EXPECT_EQ(port("5.6.7.9:1000") == first, c.samePortOtherIP) << int(c.mapping);
  }
}

// Sending out opens the mapping for replies as the filtering behaviour says.
TEST_F(NATTest, OutboundOpensFilterForReplies) {
  struct Case {
    EndpointDependencyType filtering;
    bool otherPortPasses, otherIPPasses;
  };
  const Case cases[] = {
      {EndpointIndependent, true, true},
      {AddressDependent, true, false},
      {AddressAndPortDependent, false, false},
  };
  for (const auto& c : cases) {
    auto nat = Make(NAPT(EndpointIndependent, c.filtering));
    auto out = nat->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1000"));
    ASSERT_TRUE(out.has_value());
    std::string mapped = (*out)->SourceAddr().String();
    // The endpoint that was written to may answer under every filtering behaviour; the variations
    // after it differ in port only, then in IP only.
    auto in = nat->translateInbound(ChunkOf("5.6.7.8:1000", mapped));
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    EXPECT_EQ((*in)->DestinationAddr(), UDP("10.0.0.2:4000"));
    EXPECT_EQ(nat->translateInbound(ChunkOf("5.6.7.8:1001", mapped)).has_value(), c.otherPortPasses);
    EXPECT_EQ(nat->translateInbound(ChunkOf("5.6.7.9:1000", mapped)).has_value(), c.otherIPPasses);
  }
}

TEST_F(NATTest, PortPreservationKeepsTheInsidePortWhenFree) {
  auto t = NAPT(EndpointIndependent, EndpointIndependent);
  t.PortPreservation = true;
  auto nat = Make(t);
  // Order matters: the first host claims outside port 4000, so the second, with the same inside
  // port, must get a different one.
  auto a = nat->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1"));
  auto b = nat->translateOutbound(ChunkOf("10.0.0.3:4000", "5.6.7.8:1"));
  EXPECT_EQ((*a)->SourceAddr(), UDP("1.2.3.4:4000"));
  EXPECT_NE((*b)->SourceAddr().port, 4000);  // taken by the first host

  auto plain = Make(NAPT(EndpointIndependent, EndpointIndependent));
  // Without preservation the port is drawn from the translator's own range, which starts at
  // kNATPortFirst.
  EXPECT_GE((*plain->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1")))->SourceAddr().port, kNATPortFirst);
}

TEST_F(NATTest, HairpinningOnlyWhenEnabled) {
  auto closed = Make(NAPT(EndpointIndependent, EndpointIndependent));
  // A destination equal to the translator's own outside address makes this a hairpin, refused
  // before any mapping for port 5000 matters.
  EXPECT_EQ(closed->translateOutbound(ChunkOf("10.0.0.2:4000", "1.2.3.4:5000")).error().Text(),
            "drop udp chunk t 10.0.0.2:4000 => 1.2.3.4:5000 as hairpinning is not enabled");
  auto t = NAPT(EndpointIndependent, EndpointIndependent);
  t.Hairpining = true;
  // Translation succeeds even though nothing is mapped at port 5000; finding a receiver is left to
  // the inbound direction.
  EXPECT_TRUE(Make(t)->translateOutbound(ChunkOf("10.0.0.2:4000", "1.2.3.4:5000")).has_value());
}

TEST_F(NATTest, MappingLapsesWithoutOutboundTraffic) {
  auto t = NAPT(EndpointIndependent, EndpointIndependent);
  // Short enough to wait out, yet the outbound chunk and the first reply must both be translated
  // within it.
  t.MappingLifeTime = 50ms;
  auto nat = Make(t);
  std::string mapped = (*nat->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1")))->SourceAddr().String();
  // Inbound traffic does not keep it alive.
  EXPECT_TRUE(nat->translateInbound(ChunkOf("5.6.7.8:1", mapped)).has_value());
  std::this_thread::sleep_for(150ms);  // real time: the virtual NAT reads the host's clock
  EXPECT_FALSE(nat->translateInbound(ChunkOf("5.6.7.8:1", mapped)).has_value());
  // The failed lookup has also deleted the lapsed mapping.
  EXPECT_EQ(nat->inboundMappings(), 0u);
}

TEST_F(NATTest, TranslationsAreLoggedAtDebug) {
  auto nat = Make(NAPT(EndpointIndependent, EndpointIndependent));
  auto out = nat->translateOutbound(ChunkOf("10.0.0.2:4000", "5.6.7.8:1"));
  // The outside port is the translator's choice, so the expected log line is built from the
  // address it returned.
  std::string mapped = (*out)->SourceAddr().String();
  ASSERT_TRUE(nat->translateInbound(ChunkOf("5.6.7.8:1", mapped)).has_value());
  EXPECT_TRUE(factory->log->HasLine(fmt::format(
      "Debug [nat] translate inbound chunk from udp chunk t 5.6.7.8:1 => {} to udp chunk t 5.6.7.8:1 => 10.0.0.2:4000",
      mapped)));
}

}  // namespace
}  // namespace vnet
