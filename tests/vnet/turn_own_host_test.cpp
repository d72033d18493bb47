// The TURN server on a public address of the virtual network, with the
// program's peer policy: its relays reach the relay sockets of its other
// allocations at its own IP (both sides of a call relayed by one server),
// and no other service of its own host, in either direction. Loopback stays
// governed by the policy's ranges.
#include "common/ip_prefix.h"
#include "stun/attributes.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "turn/allocation/peer_policy.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "vnet/net.h"
#include "vnet/router.h"

#include "vnet/test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vnet {
namespace {

using common::Addr;
using common::IP;
using testing::Bytes;
using testing::ReadWithin;

constexpr std::string_view kUser = "user", kRealm = "vnet.example", kPass = "pass";

// A TURN client on its own virtual host, with one allocation on `server`.
class Client {
 public:
  Client(std::shared_ptr<common::PacketConn> conn, Addr server, std::vector<uint8_t> key)
      : conn_(std::move(conn)), server_(server), integrity_(std::move(key)) {}

  // Sends a request of `method` with the setters (signed once a nonce is
  // known) and returns the answer; a first Allocate learns the nonce.
  template <typename... S>
  stun::Message Request(stun::Method method, const S&... setters) {
    stun::Message req;
    const stun::MessageType type(method, stun::ClassRequest);
    if (nonce_.Value.empty()) {
      EXPECT_FALSE(req.Build(stun::TransactionID, type, setters...));
    } else {
      EXPECT_FALSE(req.Build(stun::TransactionID, type, setters..., stun::Username(kUser), stun::Realm(kRealm),
                             nonce_, integrity_));
    }
    EXPECT_FALSE(conn_->WriteTo(req.Raw, server_).err);
    stun::Message resp;
    EXPECT_FALSE(resp.Write(Receive()));
    EXPECT_EQ(resp.TransactionID, req.TransactionID);
    return resp;
  }

  // Allocates and returns the relayed address.
  Addr Allocate() {
    const turn::proto::RequestedTransport udp(turn::proto::ProtoUDP);
    auto challenge = Request(stun::MethodAllocate, udp);
    EXPECT_FALSE(nonce_.GetFrom(challenge));
    auto allocated = Request(stun::MethodAllocate, udp);
    EXPECT_EQ(allocated.Type, stun::MessageType(stun::MethodAllocate, stun::ClassSuccessResponse));
    turn::proto::RelayedAddress relayed;
    EXPECT_FALSE(relayed.GetFrom(allocated));
    return Addr::UDP(relayed.IP, relayed.Port);
  }

  // The answer's error code, or 0 for a success answer.
  template <typename... S>
  int Answer(stun::Method method, const S&... setters) {
    auto resp = Request(method, setters...);
    if (resp.Type.Class == stun::ClassSuccessResponse) return 0;
    stun::ErrorCodeAttribute code;
    EXPECT_FALSE(code.GetFrom(resp));
    return static_cast<int>(code.Code);
  }

  int Permit(const IP& ip) { return Answer(stun::MethodCreatePermission, turn::proto::PeerAddress(ip, 0)); }

  void Send(const Addr& peer, std::string_view text) {
    stun::Message send;
    ASSERT_FALSE(send.Build(stun::TransactionID, stun::MessageType(stun::MethodSend, stun::ClassIndication),
                            turn::proto::PeerAddress(peer.ip, peer.port), turn::proto::Data(Bytes(text))));
    ASSERT_FALSE(conn_->WriteTo(send.Raw, server_).err);
  }

  void SendChannelData(turn::proto::ChannelNumber number, std::string_view text) {
    turn::proto::ChannelData frame;
    frame.Number = number;
    frame.Data = Bytes(text);
    frame.Encode();
    ASSERT_FALSE(conn_->WriteTo(frame.Raw, server_).err);
  }

  // The next Data indication: the peer it names and its payload.
  std::pair<Addr, std::string> ReceiveData() {
    stun::Message data;
    EXPECT_FALSE(data.Write(Receive()));
    EXPECT_EQ(data.Type, stun::MessageType(stun::MethodData, stun::ClassIndication));
    turn::proto::PeerAddress peer;
    turn::proto::Data value;
    EXPECT_FALSE(peer.GetFrom(data));
    EXPECT_FALSE(value.GetFrom(data));
    return {Addr::UDP(peer.IP, peer.Port), std::string(value.Value.begin(), value.Value.end())};
  }

  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(1500);
    auto r = ReadWithin(conn_, buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    buf.resize(r.err ? 0 : r.n);
    return buf;
  }

 private:
  std::shared_ptr<common::PacketConn> conn_;
  Addr server_;
  stun::MessageIntegrity integrity_;
  stun::Nonce nonce_;
};

// Text of the next datagram at `conn`, and its source.
std::pair<std::string, Addr> NextDatagram(const std::shared_ptr<common::PacketConn>& conn) {
  std::vector<uint8_t> buf(1500);
  auto r = ReadWithin(conn, buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  return {std::string(buf.begin(), buf.begin() + (r.err ? 0 : r.n)), r.addr};
}

// The server at 1.2.3.4 listens on two sockets (two allocation managers);
// clients A and B each allocate through one of them. Services of the server's
// own host listen at 1.2.3.4:5353 and 127.0.0.1:5354; -allow-peers
// 127.0.0.0/8 is set, as for local trials.
struct TurnOwnHost : ::testing::Test {
  const IP serverIP = IP::V4(1, 2, 3, 4);
  const Addr listenA = Addr::UDP(serverIP, 3478), listenB = Addr::UDP(serverIP, 3479);
  const Addr service = Addr::UDP(serverIP, 5353), loopbackService = Addr::UDP(IP::V4(127, 0, 0, 1), 5354);
  std::shared_ptr<Router> wan;
  std::shared_ptr<Net> serverNet, outsiderNet;
  std::shared_ptr<turn::Server> server;
  std::shared_ptr<common::PacketConn> serviceConn, loopbackServiceConn, outsider;
  std::optional<Client> a, b;
  Addr relayA, relayB;

  void SetUp() override {
    wan = *NewRouter({.Name = "wan", .CIDR = "1.2.3.0/24"});
    serverNet = NewNet(NetConfig{.StaticIP = "1.2.3.4"});
    outsiderNet = NewNet(NetConfig{.StaticIP = "1.2.3.5"});
    auto netA = NewNet(NetConfig{.StaticIP = "1.2.3.10"});
    auto netB = NewNet(NetConfig{.StaticIP = "1.2.3.11"});
    for (const auto& n : {serverNet, outsiderNet, netA, netB}) ASSERT_FALSE(wan->AddNet(n));
    ASSERT_FALSE(wan->Start());

    auto policy = std::make_shared<turn::allocation::PeerPolicy>(turn::allocation::PeerPolicy::WithDefaultDenyList());
    policy->Allow(*common::ParseIPPrefixList("127.0.0.0/8"));
    const IP own[] = {serverIP};
    turn::ServerConfig config;
    config.Realm = std::string(kRealm);
    const auto key = turn::GenerateAuthKey(kUser, kRealm, kPass);
    config.AuthHandler = [key](std::string_view user, std::string_view, const Addr&) {
      return user == kUser ? std::optional(key) : std::nullopt;
    };
    for (const Addr& listening : {listenA, listenB}) {
      auto conn = serverNet->ListenPacket("udp4", listening.String());
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      auto generator = std::make_shared<turn::RelayAddressGeneratorStatic>();
      generator->RelayAddress = serverIP;
      generator->Address = "0.0.0.0";
      generator->Net = serverNet;
      config.PacketConnConfigs.push_back({*conn, generator});
      policy->DenyListeningAddress(listening, own);
    }
    config.PeerPolicy = policy;
    auto s = turn::NewServer(std::move(config));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = *s;

    serviceConn = *serverNet->ListenPacket("udp4", "0.0.0.0:5353");
    loopbackServiceConn = *serverNet->ListenPacket("udp4", loopbackService.String());
    outsider = *outsiderNet->ListenPacket("udp4", "1.2.3.5:9000");
    a.emplace(*netA->ListenPacket("udp4", "0.0.0.0:0"), listenA, key);
    b.emplace(*netB->ListenPacket("udp4", "0.0.0.0:0"), listenB, key);
    relayA = a->Allocate();
    relayB = b->Allocate();
    ASSERT_EQ(relayA.ip, serverIP);
    ASSERT_EQ(relayB.ip, serverIP);
  }

  void TearDown() override {
    if (server) server->Close();
    wan->Stop();
  }
};

TEST_F(TurnOwnHost, AllocationsRelayToEachOtherAtTheOwnIP) {
  EXPECT_EQ(a->Permit(serverIP), 0);
  EXPECT_EQ(b->Permit(serverIP), 0);

  a->Send(relayB, "a to b");
  EXPECT_EQ(b->ReceiveData(), std::pair(relayA, std::string("a to b")));
  b->Send(relayA, "b to a");
  EXPECT_EQ(a->ReceiveData(), std::pair(relayB, std::string("b to a")));

  // And over a channel bound to the other relay, both ways.
  const turn::proto::ChannelNumber channel(0x4000);
  ASSERT_EQ(a->Answer(stun::MethodChannelBind, channel, turn::proto::PeerAddress(relayB.ip, relayB.port)), 0);
  a->SendChannelData(channel, "a to b by channel");
  EXPECT_EQ(b->ReceiveData(), std::pair(relayA, std::string("a to b by channel")));
  b->Send(relayA, "b to a by channel");
  turn::proto::ChannelData back;
  auto raw = a->Receive();
  ASSERT_TRUE(turn::proto::IsChannelData(raw));
  ASSERT_FALSE(back.Decode(std::span<const uint8_t>(raw)));
  EXPECT_EQ(uint16_t(back.Number), 0x4000);
  EXPECT_EQ(std::string(back.Data.begin(), back.Data.end()), "b to a by channel");
}

// Each "marker" below travels behind the datagram that must be dropped, on a
// path that keeps order, so the marker arriving first shows the drop without
// waiting for a timeout.
TEST_F(TurnOwnHost, OtherPortsOfTheOwnIPAreDroppedBothWays) {
  // A permission is for the IP and succeeds; a binding to a port where no
  // relay socket is open could never carry data and is refused.
  EXPECT_EQ(a->Permit(serverIP), 0);
  EXPECT_EQ(b->Permit(serverIP), 0);
  EXPECT_EQ(a->Answer(stun::MethodChannelBind, turn::proto::ChannelNumber(0x4000),
                      turn::proto::PeerAddress(service.ip, service.port)),
            403);

  // Out: A's Send to the service is dropped; B sees A's next Send.
  a->Send(service, "to the service");
  a->Send(relayB, "marker out");
  EXPECT_EQ(b->ReceiveData().second, "marker out");
  ASSERT_FALSE(outsider->WriteTo(Bytes("outsider"), service).err);
  EXPECT_EQ(NextDatagram(serviceConn).first, "outsider");

  // In: what the service sends to A's relay is dropped although A holds a
  // permission for the IP; B's datagram sent after it arrives.
  ASSERT_FALSE(serviceConn->WriteTo(Bytes("from the service"), relayA).err);
  b->Send(relayA, "marker in");
  EXPECT_EQ(a->ReceiveData(), std::pair(relayB, std::string("marker in")));

  // A relay port stops being reachable when its allocation ends, also when
  // another socket of the host takes the port over.
  EXPECT_EQ(a->Permit(loopbackService.ip), 0);
  ASSERT_EQ(b->Answer(stun::MethodRefresh, turn::proto::Lifetime(std::chrono::seconds(0))), 0);
  std::shared_ptr<common::PacketConn> successor;
  for (int i = 0; i < 100 && !successor; ++i) {
    auto conn = serverNet->ListenPacket("udp4", fmt::format("0.0.0.0:{}", relayB.port));
    if (conn) {
      successor = *conn;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the relay loop closes the port
    }
  }
  ASSERT_NE(successor, nullptr);
  a->Send(relayB, "to the former relay");
  a->Send(loopbackService, "marker");  // allowed: 127.0.0.0/8 is open
  EXPECT_EQ(NextDatagram(loopbackServiceConn).first, "marker");
  ASSERT_FALSE(outsider->WriteTo(Bytes("outsider"), relayB).err);
  EXPECT_EQ(NextDatagram(successor).first, "outsider");
}

TEST_F(TurnOwnHost, LoopbackFollowsThePolicyRanges) {
  EXPECT_EQ(a->Permit(loopbackService.ip), 0);
  a->Send(loopbackService, "hello loopback");
  auto [text, from] = NextDatagram(loopbackServiceConn);
  EXPECT_EQ(text, "hello loopback");
  EXPECT_EQ(from.port, relayA.port);
  ASSERT_FALSE(loopbackServiceConn->WriteTo(Bytes("loopback reply"), from).err);
  EXPECT_EQ(a->ReceiveData(), std::pair(loopbackService, std::string("loopback reply")));
}

}  // namespace
}  // namespace vnet
