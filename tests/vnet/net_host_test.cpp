/*
 * Exercises a Net built without a configuration, which works on the host's own sockets and
 * interfaces instead of a simulated network. Each test makes its own Net and leaves the choice of
 * ports to the system, so the tests share no state. Between them they check binding and its error
 * text, the interface list, the card operations such a Net refuses, and one datagram sent from
 * Dial to a listener.
 */
#include "common/runtime.h"
#include "vnet/errors.h"
#include "vnet/net.h"

#include <gtest/gtest.h>

namespace vnet {
namespace {

TEST(NetHost, ListenPacketOnAllIPv4AddressesWithHostPort) {
  auto net = NewNet();
  EXPECT_FALSE(net->IsVirtual());
  auto conn = net->ListenPacket("udp4", "0.0.0.0:0");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto local = (*conn)->LocalAddr();
  EXPECT_EQ(local.net, common::Network::kUDP);
  EXPECT_EQ(local.ip, common::IP::V4Unspecified());
  EXPECT_NE(local.port, 0);
  // The relay address generator reaches SetLocalAddr through this interface.
  EXPECT_NE(std::dynamic_pointer_cast<common::LocalAddrSetter>(*conn), nullptr);
  (*conn)->Close();
}

TEST(NetHost, SecondListenOnSamePortFailsWithAddressInUse) {
  auto net = NewNet();
  auto first = net->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // Port 0 was requested, so the real port is known only from LocalAddr; first stays in scope and
  // keeps it taken.
  std::string addr = (*first)->LocalAddr().String();
  auto second = net->ListenPacket("udp4", addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "listen udp4 " + addr + ": bind: Address already in use");
}

TEST(NetHost, CardOperationsAreDisabled) {
  auto net = NewNet();
  auto ifc = net->getInterface("eth0");
  ASSERT_FALSE(ifc.has_value());
  EXPECT_EQ(ifc.error(), errVNetDisabled);
  EXPECT_EQ(ifc.error().Text(), "vnet is not enabled");
  EXPECT_EQ(net->setRouter(nullptr), errVNetDisabled);
  EXPECT_TRUE(net->getStaticIPs().empty());
  net->onInboundChunk(nullptr);  // dropped, no effect
}

TEST(NetHost, InterfacesIncludeLoopback) {
  auto net = NewNet();
  bool loopback = false;
  for (const auto& ifc : net->Interfaces()) {
    if (!(ifc->Flags() & net::kFlagLoopback)) continue;
    loopback = ifc->AnyAddr([](const net::InterfaceAddr& a) { return net::AddrIP(a).IsLoopback(); });
    auto by_name = net->InterfaceByName(ifc->Name());
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(*by_name, ifc);
  }
  EXPECT_TRUE(loopback);
  EXPECT_EQ(net->InterfaceByName("no-such-if0").error().Text(), "interface no-such-if0 not found");
}

TEST(NetHost, DialReachesListener) {
  auto net = NewNet();
  auto server = net->ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  auto client = net->Dial("udp", (*server)->LocalAddr().String());
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::array<uint8_t, 3> msg{1, 2, 3};
  // The write comes first because the read below sets no deadline: it ends only with a datagram or
  // an error.
  ASSERT_FALSE((*client)->Write(msg).err);
  std::vector<uint8_t> buf(10);
  auto r = common::RunSync((*server)->ReadFrom(buf));
  EXPECT_EQ(r.n, 3u);
  // The source port the listener sees must be the one Dial bound for the client.
  EXPECT_EQ(r.addr.port, (*client)->LocalAddr().port);
}

}  // namespace
}  // namespace vnet
