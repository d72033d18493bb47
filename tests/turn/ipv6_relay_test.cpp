// IPv6 relays through the server over real loopback sockets: clients of
// either family, relays of either family, peers on 127.0.0.1 and ::1.
#include "turn/server.h"

#include "net/host_udp_conn.h"
#include "stun/stun.h"
#include "support/loopback_udp.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"
#include "turn/relay_address_generator_static.h"
#include "vnet/net.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

namespace turn {
namespace {

using namespace std::chrono_literals;
using proto::AddressFamily;
using testsupport::LoopbackUdpSocket;

const common::IP kLoopback4 = common::IP::V4(127, 0, 0, 1);
const common::IP kLoopback6 = *common::IP::Parse("::1");

// Relays of the families given, on loopback, reported at their own
// addresses.
std::shared_ptr<RelayAddressGeneratorStatic> LoopbackGenerator(bool ipv4, bool ipv6) {
  auto g = std::make_shared<RelayAddressGeneratorStatic>();
  if (ipv4) g->RelayAddress = kLoopback4;
  g->Address = "127.0.0.1";
  if (ipv6) g->RelayAddress6 = kLoopback6;
  g->Address6 = "[::1]";
  g->Net = vnet::NewNet();
  return g;
}

// A server listening on 127.0.0.1 and on ::1 (ports of the OS's choosing)
// whose relays are those of `gen`; user "user", password "pass".
class Ipv6Server {
 public:
  explicit Ipv6Server(std::shared_ptr<RelayAddressGeneratorStatic> gen) {
    auto v4 = net::HostUDPConn::Listen("udp4", "127.0.0.1:0");
    auto v6 = net::HostUDPConn::Listen("udp6", "[::1]:0");
    if (!v4 || !v6) return;
    port4 = (*v4)->LocalAddr().port;
    port6 = (*v6)->LocalAddr().port;
    ServerConfig config{.Realm = "realm"};
    config.PacketConnConfigs.push_back({*v4, gen});
    config.PacketConnConfigs.push_back({*v6, gen});
    config.AuthHandler = [key = key](std::string_view, std::string_view, const common::Addr&) {
      return std::optional<std::vector<uint8_t>>(key);
    };
    auto s = NewServer(std::move(config));
    if (s) server = *s;
  }
  ~Ipv6Server() {
    if (server) (void)server->Close();
  }

  std::shared_ptr<Server> server;
  uint16_t port4 = 0, port6 = 0;
  const std::vector<uint8_t> key = GenerateAuthKey("user", "realm", "pass");
};

// A client on a loopback socket of its family, speaking to the server's
// socket of that family.
class LoopbackClient {
 public:
  LoopbackClient(const Ipv6Server& s, bool ipv6)
      : sock(ipv6), server(common::Addr::UDP(ipv6 ? kLoopback6 : kLoopback4, ipv6 ? s.port6 : s.port4)), key(s.key) {}

  // Sends `req` and decodes the next datagram; an empty message when none
  // comes.
  stun::Message Transact(const stun::Message& req) {
    stun::Message answer;
    EXPECT_TRUE(sock.SendTo(server, req.Raw));
    auto got = sock.Recv(5s);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_FALSE(answer.Write(*got));
    }
    return answer;
  }

  // A request of `method` with the setters and the credentials, answered.
  template <typename... S>
  stun::Message Request(stun::Method method, const S&... setters) {
    stun::Message req;
    EXPECT_FALSE(req.Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest), setters...,
                           stun::Username("user"), stun::Realm("realm"), nonce, stun::MessageIntegrity(key)));
    return Transact(req);
  }

  // The challenge, then the signed Allocate with the setters.
  template <typename... S>
  stun::Message Allocate(const S&... setters) {
    stun::Message req;
    EXPECT_FALSE(req.Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassRequest),
                           proto::RequestedTransport(proto::ProtoUDP)));
    EXPECT_FALSE(nonce.GetFrom(Transact(req)));
    return Request(stun::MethodAllocate, proto::RequestedTransport(proto::ProtoUDP), setters...);
  }

  LoopbackUdpSocket sock;
  common::Addr server;
  std::vector<uint8_t> key;
  stun::Nonce nonce;
};

int Code(const stun::Message& m) {
  if (m.Type.Class == stun::ClassSuccessResponse) return 0;
  stun::ErrorCodeAttribute code;
  if (code.GetFrom(m)) return -1;
  return static_cast<int>(code.Code);
}

bool IsV6(const common::IP& ip) { return !ip.IsV4(); }

// Each client family with each relay family: the relay is of the family
// asked for and XOR-MAPPED-ADDRESS is the client's own; a peer of the
// relay's family gets data by Send and by ChannelData and its answers come
// back as a Data indication (XOR-PEER-ADDRESS of its family) and as
// ChannelData; a peer of the other family is refused with 443 by
// CreatePermission and ChannelBind, and a Send indication to it is dropped.
TEST(Ipv6Relay, RoundTripsForEachClientAndRelayFamily) {
  if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  Ipv6Server s(LoopbackGenerator(true, true));
  ASSERT_TRUE(s.server && s.port4 != 0 && s.port6 != 0);
  LoopbackUdpSocket peer4(false), peer6(true);
  ASSERT_TRUE(peer4.ok() && peer6.ok());

  struct Case {
    const char* name;
    bool clientV6;
    std::optional<AddressFamily> requested;
    bool relayV6;
  };
  const Case cases[] = {
      {"IPv4 client, IPv6 relay", false, AddressFamily::kIPv6, true},
      {"IPv6 client, IPv6 relay", true, AddressFamily::kIPv6, true},
      {"IPv6 client without family: IPv4 relay", true, std::nullopt, false},
      {"IPv4 client asking IPv4", false, AddressFamily::kIPv4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(s, c.clientV6);
    ASSERT_TRUE(client.sock.ok());
    const stun::Message allocated = c.requested ? client.Allocate(proto::RequestedAddressFamily(*c.requested))
                                                : client.Allocate();
    ASSERT_EQ(Code(allocated), 0);
    proto::RelayedAddress relayed;
    stun::XORMappedAddress mapped;
    ASSERT_FALSE(relayed.GetFrom(allocated));
    ASSERT_FALSE(mapped.GetFrom(allocated));
    EXPECT_EQ(relayed.IP, c.relayV6 ? kLoopback6 : kLoopback4);
    EXPECT_EQ(common::Addr::UDP(mapped.IP, mapped.Port), client.sock.Addr());

    LoopbackUdpSocket& peer = c.relayV6 ? peer6 : peer4;
    LoopbackUdpSocket& other = c.relayV6 ? peer4 : peer6;
    const proto::PeerAddress peerAttr(peer.Addr().ip, peer.Addr().port);
    const proto::PeerAddress otherAttr(other.Addr().ip, other.Addr().port);
    EXPECT_EQ(Code(client.Request(stun::MethodCreatePermission, otherAttr)), 443);
    EXPECT_EQ(Code(client.Request(stun::MethodChannelBind, proto::ChannelNumber(0x4000), otherAttr)), 443);
    ASSERT_EQ(Code(client.Request(stun::MethodCreatePermission, peerAttr)), 0);

    // Send indications: the other family's is dropped, the peer's arrives
    // from the relay.
    const std::array<uint8_t, 3> ping{'p', 'i', 'n'};
    for (const auto* to : {&otherAttr, &peerAttr}) {
      stun::Message send;
      ASSERT_FALSE(send.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication), *to,
                              proto::Data(ping)));
      ASSERT_TRUE(client.sock.SendTo(client.server, send.Raw));
    }
    auto atPeer = peer.RecvFrom(5s);
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(atPeer->first, std::vector<uint8_t>(ping.begin(), ping.end()));
    EXPECT_EQ(atPeer->second, relayed.Port);

    const std::array<uint8_t, 4> pong{'p', 'o', 'n', 'g'};
    const common::Addr relayAddr = common::Addr::UDP(relayed.IP, relayed.Port);
    ASSERT_TRUE(peer.SendTo(relayAddr, pong));
    auto dataInd = client.sock.Recv(5s);
    ASSERT_TRUE(dataInd.has_value());
    stun::Message data;
    ASSERT_FALSE(data.Write(*dataInd));
    EXPECT_EQ(data.Type, stun::NewType(stun::MethodData, stun::ClassIndication));
    proto::PeerAddress from;
    proto::Data payload;
    ASSERT_FALSE(from.GetFrom(data));
    ASSERT_FALSE(payload.GetFrom(data));
    EXPECT_EQ(common::Addr::UDP(from.IP, from.Port), peer.Addr());
    EXPECT_EQ(IsV6(from.IP), c.relayV6);
    EXPECT_EQ(std::vector<uint8_t>(payload.Value.begin(), payload.Value.end()),
              std::vector<uint8_t>(pong.begin(), pong.end()));

    // ChannelData both ways.
    ASSERT_EQ(Code(client.Request(stun::MethodChannelBind, proto::ChannelNumber(0x4001), peerAttr)), 0);
    proto::ChannelData frame;
    frame.Number = 0x4001;
    frame.Data = ping;
    frame.Encode();
    ASSERT_TRUE(client.sock.SendTo(client.server, frame.Raw));
    atPeer = peer.RecvFrom(5s);
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(atPeer->first, std::vector<uint8_t>(ping.begin(), ping.end()));
    ASSERT_TRUE(peer.SendTo(relayAddr, pong));
    auto back = client.sock.Recv(5s);
    ASSERT_TRUE(back.has_value());
    proto::ChannelData got;
    ASSERT_FALSE(got.Decode(*back));
    EXPECT_EQ(got.Number, 0x4001);
    EXPECT_EQ(std::vector<uint8_t>(got.Data.begin(), got.Data.end()), std::vector<uint8_t>(pong.begin(), pong.end()));

    // Nothing reached the other family's peer.
    EXPECT_FALSE(other.Recv(100ms).has_value());
  }
}

// The families the server offers are its generator's: a family it has no
// public address for is 440, and an IPv6-only server hands an IPv6 relay to
// a request without a family attribute.
TEST(Ipv6Relay, FamiliesFollowTheGenerator) {
  if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  struct Case {
    const char* name;
    bool ipv4, ipv6;
    std::optional<AddressFamily> requested;
    int code;
    bool relayV6;
  };
  const Case cases[] = {
      {"IPv4 only, IPv6 asked", true, false, AddressFamily::kIPv6, 440, false},
      {"IPv4 only, no family", true, false, std::nullopt, 0, false},
      {"IPv6 only, IPv4 asked", false, true, AddressFamily::kIPv4, 440, false},
      {"IPv6 only, no family", false, true, std::nullopt, 0, true},
      {"IPv6 only, IPv6 asked", false, true, AddressFamily::kIPv6, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv6Server s(LoopbackGenerator(c.ipv4, c.ipv6));
    ASSERT_TRUE(s.server);
    LoopbackClient client(s, false);
    const stun::Message answer = c.requested ? client.Allocate(proto::RequestedAddressFamily(*c.requested))
                                             : client.Allocate();
    ASSERT_EQ(Code(answer), c.code);
    if (c.code != 0) continue;
    proto::RelayedAddress relayed;
    ASSERT_FALSE(relayed.GetFrom(answer));
    EXPECT_EQ(relayed.IP, c.relayV6 ? kLoopback6 : kLoopback4);
  }
}

// Every XOR-RELAYED-ADDRESS of an answer, in order.
std::vector<common::Addr> RelayedAddrs(stun::Message& m) {
  std::vector<common::Addr> all;
  (void)m.ForEach(stun::AttrXORRelayedAddress, [&](stun::Message& one) -> common::Error {
    proto::RelayedAddress relayed;
    if (common::Error err = relayed.GetFrom(one)) return err;
    all.push_back(common::Addr::UDP(relayed.IP, relayed.Port));
    return {};
  });
  return all;
}

// The ADDRESS-ERROR-CODE of an answer: its family and code; nullopt without one.
std::optional<std::pair<AddressFamily, int>> AddressError(const stun::Message& m) {
  proto::AddressErrorCode e;
  if (e.GetFrom(m)) return std::nullopt;
  return std::pair{e.Family, static_cast<int>(e.Code)};
}

// A Send indication of `payload` to `to`.
void SendTo(LoopbackClient& client, const common::Addr& to, std::span<const uint8_t> payload) {
  stun::Message send;
  ASSERT_FALSE(send.Build(stun::TransactionID, stun::NewType(stun::MethodSend, stun::ClassIndication),
                          proto::PeerAddress(to.ip, to.port), proto::Data(payload)));
  ASSERT_TRUE(client.sock.SendTo(client.server, send.Raw));
}

// The ChannelData that reaches the client next, or nullopt.
std::optional<std::pair<uint16_t, std::vector<uint8_t>>> NextChannelData(LoopbackClient& client) {
  auto got = client.sock.Recv(5s);
  proto::ChannelData frame;
  if (!got || frame.Decode(*got)) return std::nullopt;
  return std::pair{static_cast<uint16_t>(frame.Number), std::vector<uint8_t>(frame.Data.begin(), frame.Data.end())};
}

// One Allocate, two relays: an IPv6-only client reaches an IPv4 peer and
// an IPv6 peer through one dual allocation, by Send/Data and by ChannelData,
// each peer through the relay of its family. A Refresh that names IPv6
// renews or deletes that relay alone; then IPv6 peers are a family
// mismatch (443) while IPv4 goes on.
TEST(Ipv6Relay, DualAllocationCarriesBothFamilies) {
  if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  Ipv6Server s(LoopbackGenerator(true, true));
  ASSERT_TRUE(s.server);
  LoopbackClient client(s, true);
  LoopbackUdpSocket peer4(false), peer6(true);
  ASSERT_TRUE(client.sock.ok() && peer4.ok() && peer6.ok());

  stun::Message allocated = client.Allocate(proto::AdditionalAddressFamily(AddressFamily::kIPv6));
  ASSERT_EQ(Code(allocated), 0);
  EXPECT_FALSE(AddressError(allocated).has_value());
  const std::vector<common::Addr> relays = RelayedAddrs(allocated);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0].ip, kLoopback4);  // the IPv4 one first
  EXPECT_EQ(relays[1].ip, kLoopback6);

  const proto::PeerAddress attr4(peer4.Addr().ip, peer4.Addr().port), attr6(peer6.Addr().ip, peer6.Addr().port);
  ASSERT_EQ(Code(client.Request(stun::MethodCreatePermission, attr4, attr6)), 0);
  ASSERT_EQ(Code(client.Request(stun::MethodChannelBind, proto::ChannelNumber(0x4004), attr4)), 0);
  ASSERT_EQ(Code(client.Request(stun::MethodChannelBind, proto::ChannelNumber(0x4006), attr6)), 0);

  struct Way {
    LoopbackUdpSocket& peer;
    common::Addr relay;
    uint16_t channel;
  };
  const std::array<uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
  for (const Way& w : {Way{peer4, relays[0], 0x4004}, Way{peer6, relays[1], 0x4006}}) {
    SCOPED_TRACE(w.relay.ip.IsV4() ? "IPv4 peer" : "IPv6 peer");
    SendTo(client, w.peer.Addr(), hello);
    auto atPeer = w.peer.RecvFrom(5s);
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(atPeer->first, std::vector<uint8_t>(hello.begin(), hello.end()));
    EXPECT_EQ(atPeer->second, w.relay.port);  // left by the relay of its family

    proto::ChannelData frame;
    frame.Number = w.channel;
    frame.Data = hello;
    frame.Encode();
    ASSERT_TRUE(client.sock.SendTo(client.server, frame.Raw));
    atPeer = w.peer.RecvFrom(5s);
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(atPeer->second, w.relay.port);

    ASSERT_TRUE(w.peer.SendTo(w.relay, hello));
    auto back = NextChannelData(client);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, w.channel);
    EXPECT_EQ(back->second, std::vector<uint8_t>(hello.begin(), hello.end()));
  }

  // Per family: renewing IPv6 alone, then deleting it.
  const proto::RequestedAddressFamily ipv6(AddressFamily::kIPv6);
  EXPECT_EQ(Code(client.Request(stun::MethodRefresh, ipv6, proto::Lifetime(600s))), 0);
  EXPECT_EQ(Code(client.Request(stun::MethodRefresh, ipv6, proto::Lifetime(0s))), 0);
  EXPECT_EQ(Code(client.Request(stun::MethodRefresh, ipv6, proto::Lifetime(600s))), 443);
  EXPECT_EQ(Code(client.Request(stun::MethodCreatePermission, attr6)), 443);
  SendTo(client, peer6.Addr(), hello);
  EXPECT_FALSE(peer6.Recv(200ms).has_value());
  // IPv4 goes on.
  SendTo(client, peer4.Addr(), hello);
  EXPECT_TRUE(peer4.Recv(5s).has_value());
  EXPECT_EQ(Code(client.Request(stun::MethodRefresh, proto::Lifetime(0s))), 0);
  SendTo(client, peer4.Addr(), hello);
  EXPECT_FALSE(peer4.Recv(200ms).has_value());
}

// ADDITIONAL-ADDRESS-FAMILY on a server that relays one family only: the
// allocation is made with that family's relay, and ADDRESS-ERROR-CODE says
// which family is missing and why (440).
TEST(Ipv6Relay, DualRequestOnASingleFamilyServerSaysWhatIsMissing) {
  if (!testsupport::HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  struct Case {
    const char* name;
    bool ipv4, ipv6;
    common::IP relay;
    AddressFamily missing;
  };
  const Case cases[] = {
      {"IPv4 only", true, false, kLoopback4, AddressFamily::kIPv6},
      {"IPv6 only", false, true, kLoopback6, AddressFamily::kIPv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ipv6Server s(LoopbackGenerator(c.ipv4, c.ipv6));
    ASSERT_TRUE(s.server);
    LoopbackClient client(s, false);
    stun::Message answer = client.Allocate(proto::AdditionalAddressFamily(AddressFamily::kIPv6));
    ASSERT_EQ(Code(answer), 0);
    const std::vector<common::Addr> relays = RelayedAddrs(answer);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].ip, c.relay);
    const auto missing = AddressError(answer);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->first, c.missing);
    EXPECT_EQ(missing->second, 440);
  }
}

}  // namespace
}  // namespace turn
