// Two hosts behind NATs of different behaviours try to reach each other
// directly, each at the outside address a reflector on the WAN saw for it.
// Whether their datagrams get through follows from RFC 4787 mapping and
// filtering.
#include "vnet/net.h"
#include "vnet/router.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using testing::Bytes;
using testing::ReadWithin;

NATType Nat(EndpointDependencyType mapping, EndpointDependencyType filtering) {
  return NATType{NATModeNAPT, mapping, filtering, false, false, 0ns};
}

struct Topology {
  std::shared_ptr<Router> wan, lan1, lan2;
  std::shared_ptr<Net> reflectorNet, hostA, hostB;
  std::shared_ptr<common::PacketConn> reflector;

  Topology(NATType natA, NATType natB) {
    wan = *NewRouter({.Name = "wan", .CIDR = "1.2.3.0/24"});
    lan1 = *NewRouter({.Name = "lan1", .CIDR = "10.1.0.0/24", .StaticIP = "1.2.3.101", .NATType = natA});
    lan2 = *NewRouter({.Name = "lan2", .CIDR = "10.2.0.0/24", .StaticIP = "1.2.3.102", .NATType = natB});
    reflectorNet = NewNet(NetConfig{.StaticIP = "1.2.3.10"});
    hostA = NewNet(NetConfig{});
    hostB = NewNet(NetConfig{});
    EXPECT_FALSE(wan->AddNet(reflectorNet));
    EXPECT_FALSE(wan->AddRouter(lan1));
    EXPECT_FALSE(wan->AddRouter(lan2));
    EXPECT_FALSE(lan1->AddNet(hostA));
    EXPECT_FALSE(lan2->AddNet(hostB));
    EXPECT_FALSE(wan->Start());
    reflector = *reflectorNet->ListenPacket("udp4", "1.2.3.10:3478");
  }
  ~Topology() { wan->Stop(); }

  // The outside address the reflector sees for `conn`.
  Addr Reflexive(const std::shared_ptr<common::PacketConn>& conn) {
    EXPECT_FALSE(conn->WriteTo(Bytes("who am i"), Addr::UDP(common::IP::V4(1, 2, 3, 10), 3478)).err);
    std::vector<uint8_t> buf(100);
    auto r = ReadWithin(reflector, buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.addr;
  }
};

// Reads until nothing more comes; returns the payloads from `from`.
std::vector<std::string> Drain(const std::shared_ptr<common::PacketConn>& conn, const Addr& from) {
  std::vector<std::string> got;
  std::vector<uint8_t> buf(100);
  for (int i = 0; i < 10; ++i) {
    auto r = ReadWithin(conn, buf, 200ms);
    if (r.err) break;
    if (r.addr.ip == from.ip) got.emplace_back(buf.begin(), buf.begin() + r.n);
  }
  return got;
}

TEST(NATScenario, DirectTrafficFollowsMappingAndFiltering) {
  struct Case {
    const char* name;
    NATType a, b;
    std::vector<std::string> aGets, bGets;
  };
  const Case cases[] = {
      // Full cone on both sides: the very first datagram gets through.
      {"full cone / full cone", Nat(EndpointIndependent, EndpointIndependent),
       Nat(EndpointIndependent, EndpointIndependent), {"b1", "b2"}, {"a1", "a2"}},
      // Port-restricted cones: a1 is filtered, but once B has sent to A's
      // mapping (which is A's reflexive address) both ways are open.
      {"port restricted / port restricted", Nat(EndpointIndependent, AddressAndPortDependent),
       Nat(EndpointIndependent, AddressAndPortDependent), {"b1", "b2"}, {"a2"}},
      // B's mapping towards A differs from its reflexive one, and A's filter
      // only admits B's reflexive port; B's reflexive mapping only admits the
      // reflector.
      {"port restricted / symmetric", Nat(EndpointIndependent, AddressAndPortDependent),
       Nat(AddressAndPortDependent, AddressAndPortDependent), {}, {}},
      // An address-restricted A admits B's new port from B's IP; A still
      // writes to B's reflexive mapping, which only the reflector may use.
      {"restricted / symmetric", Nat(EndpointIndependent, AddressDependent),
       Nat(AddressAndPortDependent, AddressAndPortDependent), {"b1", "b2"}, {}},
      // B maps per remote IP but filters nothing: A's datagrams to B's
      // reflexive mapping get in, and A admits B's IP.
      {"restricted / address-dependent mapping, open filter", Nat(EndpointIndependent, AddressDependent),
       Nat(AddressDependent, EndpointIndependent), {"b1", "b2"}, {"a1", "a2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Topology t(c.a, c.b);
    auto a = *t.hostA->ListenPacket("udp4", "0.0.0.0:0");
    auto b = *t.hostB->ListenPacket("udp4", "0.0.0.0:0");
    Addr aOut = t.Reflexive(a), bOut = t.Reflexive(b);
    EXPECT_EQ(aOut.ip, common::IP::V4(1, 2, 3, 101));
    EXPECT_EQ(bOut.ip, common::IP::V4(1, 2, 3, 102));

    auto send = [](const std::shared_ptr<common::PacketConn>& conn, std::string_view msg, const Addr& to) {
      EXPECT_FALSE(conn->WriteTo(Bytes(msg), to).err);
      std::this_thread::sleep_for(20ms);  // let the routers forward before the next step
    };
    send(a, "a1", bOut);
    send(b, "b1", aOut);
    send(a, "a2", bOut);
    send(b, "b2", aOut);
    EXPECT_EQ(Drain(a, bOut), c.aGets);
    EXPECT_EQ(Drain(b, aOut), c.bGets);
  }
}

TEST(NATScenario, HostsBehindOneRouterTalkDirectly) {
  Topology t(Nat(AddressAndPortDependent, AddressAndPortDependent), Nat(EndpointIndependent, EndpointIndependent));
  auto second = NewNet(NetConfig{});
  ASSERT_FALSE(t.lan1->AddNet(second));
  auto a = *t.hostA->ListenPacket("udp4", "0.0.0.0:0");
  auto s = *second->ListenPacket("udp4", "0.0.0.0:6000");
  auto sAddr = Addr::UDP(net::AddrIP((*second->InterfaceByName("eth0"))->Addrs()->at(0)), 6000);
  EXPECT_EQ(sAddr.ip, common::IP::V4(10, 1, 0, 2));
  ASSERT_FALSE(a->WriteTo(Bytes("inside"), sAddr).err);
  std::vector<uint8_t> buf(100);
  auto r = ReadWithin(s, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.addr.ip, common::IP::V4(10, 1, 0, 1));  // not translated
}

// Two hosts behind one router, one writing to the other's outside address:
// looped back only by a translator with hairpinning.
TEST(NATScenario, HairpinningThroughTheParent) {
  for (bool hairpin : {false, true}) {
    SCOPED_TRACE(hairpin ? "hairpinning" : "no hairpinning");
    NATType type = Nat(EndpointIndependent, EndpointIndependent);
    type.Hairpining = hairpin;
    Topology t(type, Nat(EndpointIndependent, EndpointIndependent));
    auto second = NewNet(NetConfig{});
    ASSERT_FALSE(t.lan1->AddNet(second));
    auto a = *t.hostA->ListenPacket("udp4", "0.0.0.0:0");
    auto s = *second->ListenPacket("udp4", "0.0.0.0:0");
    Addr aOut = t.Reflexive(a), sOut = t.Reflexive(s);
    ASSERT_FALSE(s->WriteTo(Bytes("hairpin"), aOut).err);
    auto got = Drain(a, sOut);
    if (hairpin) {
      EXPECT_EQ(got, std::vector<std::string>{"hairpin"});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

}  // namespace
}  // namespace vnet
