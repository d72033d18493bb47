/*
 * Drives a virtual host's network stack through its interfaces, listening, dialing and name
 * lookup. Most tests link no router, so their datagrams stay on loopback inside one net; the last
 * one adds a router to get an Ethernet address and a resolver. Tests build their own nets, so
 * ports taken in one leave the others alone. Error texts are compared in full because they tell
 * which stage refused the call.
 */
#include "common/packet_conn.h"
#include "vnet/net.h"
#include "vnet/router.h"
#include "vnet/vnet.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using testing::Bytes;
using testing::ReadWithin;
using testing::UDP;

TEST(VNetStack, NewFacadeHasLoopbackAndEthernetWithConsecutiveMACs) {
  auto net = NewNet(NetConfig{});
  EXPECT_TRUE(net->IsVirtual());
  auto ifs = net->Interfaces();
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(ifs[0]->Name(), "lo0");
  EXPECT_EQ(ifs[0]->Index(), 1);
  EXPECT_EQ(ifs[0]->MTU(), 16384);
  EXPECT_EQ(ifs[0]->Flags(), 21u);
  auto lo = ifs[0]->Addrs();
  ASSERT_TRUE(lo.has_value());
  ASSERT_EQ(lo->size(), 1u);
  EXPECT_EQ(std::get<net::IPNet>((*lo)[0]).String(), "127.0.0.1/8");

  EXPECT_EQ(ifs[1]->Name(), "eth0");
  EXPECT_EQ(ifs[1]->Index(), 2);
  EXPECT_EQ(ifs[1]->MTU(), 1500);
  EXPECT_EQ(ifs[1]->Flags(), 17u);
  // eth0 exists from the start but has no address until a router assigns one.
  EXPECT_EQ(ifs[1]->Addrs().error().Text(), "no address assigned");
  // Twelve characters cover the first four bytes with their colons; the rest changes from net to
  // net.
  EXPECT_EQ(net::HardwareAddrString(ifs[1]->HardwareAddr()).substr(0, 12), "be:ef:ed:91:");

  auto next = NewNet(NetConfig{});
  auto mac1 = ifs[1]->HardwareAddr(), mac2 = (*next->InterfaceByName("eth0"))->HardwareAddr();
  ASSERT_EQ(mac2.size(), 6u);
  // The bytes are packed into one number, highest first, so that a carry still compares right: an
  // ending of 00:ff followed by 01:00 differs by 1.
  uint64_t a = 0, b = 0;
  for (int i = 0; i < 6; ++i) {
    a = a << 8 | mac1[i];
    b = b << 8 | mac2[i];
  }
  EXPECT_EQ(b, a + 1);

  EXPECT_EQ(net->InterfaceByName("eth1").error().Text(), "interface eth1 not found");
}

TEST(VNetStack, StaticIPsSkipWhatIsNotAnIP) {
  auto net = NewNet(NetConfig{{"1.2.3.4", "bogus", "1.2.3.5"}, "1.2.3.6"});
  auto ips = net->getStaticIPs();
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[2], IP::V4(1, 2, 3, 6));
}

TEST(VNetStack, ListenPicksPortsAndRefusesTakenOnes) {
  auto net = NewNet(NetConfig{});
  auto conn = net->ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto local = (*conn)->LocalAddr();
  EXPECT_EQ(local.ip, IP::V4(127, 0, 0, 1));
  // Port 0 asks for a free port, picked from 5000 to 5999.
  EXPECT_GE(local.port, 5000);
  EXPECT_LE(local.port, 5999);

  // The pick above may itself have been 5000, and then this listen fails rightly. Either way the
  // port is taken afterwards: dropping the returned handle does not close the connection.
  ASSERT_TRUE(net->ListenPacket("udp", "127.0.0.1:5000").has_value() || local.port == 5000);
  auto again = net->ListenPacket("udp", "127.0.0.1:5000");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "listen udp 127.0.0.1:5000: bind: address already in use");

  // All IPv4 addresses: 127.0.0.1 counts; the port is free on every one.
  auto any = net->ListenPacket("udp4", "0.0.0.0:0");
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  EXPECT_NE((*any)->LocalAddr().port, local.port);
  EXPECT_NE((*any)->LocalAddr().port, 5000);
}

TEST(VNetStack, ListenErrors) {
  auto net = NewNet(NetConfig{});
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"udp6", "127.0.0.1:0", "unknown network udp6"},
      {"udp", "10.1.1.1:0", "listen udp 10.1.1.1:0: bind: can't assign requested address"},
      {"udp", ":1234", "no router linked"},
      {"udp", "example.com:1234", "no router linked"},
      {"udp", "127.0.0.1:http", "invalid port number"},
      {"udp", "127.0.0.1:70000", "invalid port number"},
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = net->ListenPacket(c.network, c.address);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().Text(), c.error) << c.address;
  }
  // localhost matches in any letter case and resolves without a router.
  auto upper = net->ListenPacket("udp", "LOCALHOST:0");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ((*upper)->LocalAddr().ip, IP::V4(127, 0, 0, 1));
}

TEST(VNetStack, PortSpaceExhausted) {
  auto net = NewNet(NetConfig{});
  // Binds the 1000 ports of the automatic range by number, so the request for port 0 has nothing
  // left to pick.
  for (int port = 5000; port <= 5999; ++port) {
    ASSERT_TRUE(net->ListenPacket("udp", fmt::format("127.0.0.1:{}", port)).has_value());
  }
  auto r = net->ListenPacket("udp", "127.0.0.1:0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "listen udp 127.0.0.1:0: port space exhausted");
}

TEST(VNetStack, ClosingFreesThePort) {
  auto net = NewNet(NetConfig{});
  auto a = net->ListenPacket("udp", "127.0.0.1:5100");
  ASSERT_TRUE(a.has_value());
  // A relay socket reports another address; closing must still free its port.
  std::dynamic_pointer_cast<common::LocalAddrSetter>(*a)->SetLocalAddr(UDP("1.2.3.4:5100"));
  // The handle is still held here, so it is Close that frees the port, not the release of the
  // connection.
  ASSERT_FALSE((*a)->Close());
  EXPECT_TRUE(net->ListenPacket("udp", "127.0.0.1:5100").has_value());
}

TEST(VNetStack, LoopbackDeliveryWithoutRouter) {
  auto net = NewNet(NetConfig{});
  auto a = *net->ListenPacket("udp", "127.0.0.1:0");
  auto b = *net->ListenPacket("udp", "0.0.0.0:0");
  ASSERT_FALSE(a->WriteTo(Bytes("ping"), UDP(fmt::format("127.0.0.1:{}", b->LocalAddr().port))).err);
  std::vector<uint8_t> buf(100);
  auto r = ReadWithin(b, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "ping");
  EXPECT_EQ(r.addr, a->LocalAddr());

  // A connection on 0.0.0.0 writing to loopback uses 127.0.0.1 as source.
  ASSERT_FALSE(b->WriteTo(Bytes("pong"), a->LocalAddr()).err);
  auto back = ReadWithin(a, buf);
  EXPECT_EQ(back.addr, UDP(fmt::format("127.0.0.1:{}", b->LocalAddr().port)));

  // No listener on that port: dropped, and the write still succeeds.
  EXPECT_FALSE(a->WriteTo(Bytes("void"), UDP("127.0.0.1:4999")).err);
}

TEST(VNetStack, NonLoopbackNeedsRouterAndEthAddress) {
  auto net = NewNet(NetConfig{});
  auto lo = *net->ListenPacket("udp", "127.0.0.1:0");
  EXPECT_EQ(lo->WriteTo(Bytes("x"), UDP("10.0.0.9:1")).err.Text(), "no router linked");
  auto any = *net->ListenPacket("udp", "0.0.0.0:0");
  EXPECT_EQ(any->WriteTo(Bytes("x"), UDP("10.0.0.9:1")).err.Text(), "something went wrong with locAddr");
}

TEST(VNetStack, DialGivesConnectedSocket) {
  auto net = NewNet(NetConfig{});
  auto server = *net->ListenPacket("udp", "127.0.0.1:7000");
  auto client = net->Dial("udp", "localhost:7000");
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ((*client)->RemoteAddr(), UDP("127.0.0.1:7000"));
  ASSERT_FALSE((*client)->Write(Bytes("hi")).err);
  std::vector<uint8_t> buf(10);
  auto r = ReadWithin(server, buf);
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(server->WriteTo(Bytes("back"), r.addr).err);
  auto back = common::RunSync((*client)->Read(buf));
  EXPECT_EQ(back.n, 4u);
  EXPECT_EQ(net->Dial("udp6", "127.0.0.1:7000").error().Text(), "unknown network udp6");
}

TEST(VNetStack, NamesResolveThroughTheRouter) {
  auto wan = *NewRouter(RouterConfig{.CIDR = "1.2.3.0/24"});
  ASSERT_FALSE(wan->AddHost("peer.example", "1.2.3.99"));
  auto net = NewNet(NetConfig{});
  // Links the router and gives eth0 its address. This must come before the lookups, which fail
  // with "no router linked" otherwise.
  ASSERT_FALSE(wan->AddNet(net));
  // The host was added in lower case, so this also shows that lookup ignores case.
  auto addr = net->ResolveUDPAddr("udp", "Peer.Example:3478");
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(*addr, UDP("1.2.3.99:3478"));
  EXPECT_EQ(net->ResolveUDPAddr("udp", "nobody.example:1").error().Text(),
            "lookup nobody.example on vnet resolver: host not found");
  // eth0 got the first address of the subnet.
  auto eth0 = *net->InterfaceByName("eth0");
  // The prefix length comes from the router's CIDR, not from the net's own configuration.
  EXPECT_EQ(std::get<net::IPNet>(eth0->Addrs()->at(0)).String(), "1.2.3.1/24");
}

}  // namespace
}  // namespace vnet
