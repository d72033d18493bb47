// The TURN server on the virtual network: a client behind the strictest NAT
// (address-and-port-dependent mapping and filtering) reaches a peer on the
// WAN through an allocation, with Send/Data indications and with ChannelData.
#include "stun/attributes.h"
#include "stun/integrity.h"
#include "stun/message.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"
#include "turn/relay_address_generator_static.h"
#include "turn/server.h"
#include "vnet/net.h"
#include "vnet/router.h"

#include "vnet/test_util.h"

#include <gtest/gtest.h>

namespace vnet {
namespace {

using namespace std::chrono_literals;
using common::Addr;
using common::IP;
using testing::Bytes;
using testing::ReadWithin;

// The server's AuthHandler accepts only this user, and both ends sign with the one key derived
// from these three values.
constexpr std::string_view kUser = "user", kRealm = "vnet.example", kPass = "pass";

struct TurnOnVNet : ::testing::Test {
  std::shared_ptr<Router> wan, lan;
  std::shared_ptr<Net> serverNet, peerNet, clientNet;
  std::shared_ptr<turn::Server> server;
  std::shared_ptr<common::PacketConn> peer, client;
  const Addr serverAddr = Addr::UDP(IP::V4(1, 2, 3, 4), 3478);
  const Addr peerAddr = Addr::UDP(IP::V4(1, 2, 3, 5), 9000);
  const std::vector<uint8_t> key = turn::GenerateAuthKey(kUser, kRealm, kPass);

  void SetUp() override {
    wan = *NewRouter({.Name = "wan", .CIDR = "1.2.3.0/24"});
    // With filtering by address and port, the client hears only from endpoints it has sent to. It
    // sends only to serverAddr, so a datagram coming straight from the peer would not get in.
    lan = *NewRouter({.Name = "lan",
                      .CIDR = "10.0.0.0/24",
                      .StaticIP = "1.2.3.100",
                      .NATType = NATType{NATModeNAPT, AddressAndPortDependent, AddressAndPortDependent, false,
                                         false, 0ns}});
    serverNet = NewNet(NetConfig{.StaticIP = "1.2.3.4"});
    peerNet = NewNet(NetConfig{.StaticIP = "1.2.3.5"});
    clientNet = NewNet(NetConfig{});
    ASSERT_FALSE(wan->AddNet(serverNet));
    ASSERT_FALSE(wan->AddNet(peerNet));
    ASSERT_FALSE(wan->AddRouter(lan));
    ASSERT_FALSE(lan->AddNet(clientNet));
    // Starting wan is enough: lan was attached as its child above and is not started separately.
    ASSERT_FALSE(wan->Start());

    auto listening = serverNet->ListenPacket("udp4", serverAddr.String());
    ASSERT_TRUE(listening.has_value()) << listening.error().Text();
    auto generator = std::make_shared<turn::RelayAddressGeneratorStatic>();
    // RelayAddress is what clients are told, while the relay sockets themselves bind to the
    // wildcard address on serverNet.
    generator->RelayAddress = IP::V4(1, 2, 3, 4);
    generator->Address = "0.0.0.0";
    generator->Net = serverNet;
    turn::ServerConfig config;
    config.Realm = std::string(kRealm);
    // The handler reads key through this, so the server must not outlive the fixture; TearDown
    // closes it. For an unknown user it returns no key.
    config.AuthHandler = [this](std::string_view user, std::string_view, const Addr&) {
      return user == kUser ? std::optional(key) : std::nullopt;
    };
    config.PacketConnConfigs.push_back({*listening, generator});
    auto s = turn::NewServer(std::move(config));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = *s;

    peer = *peerNet->ListenPacket("udp4", peerAddr.String());
    client = *clientNet->ListenPacket("udp4", "0.0.0.0:0");
  }

  void TearDown() override {
    // SetUp can fail before the server exists, hence the check. The server is closed while the
    // network below it still runs.
    if (server) server->Close();
    wan->Stop();
  }

  // Sends a request built from `setters` and returns the decoded answer.
  template <typename... S>
  stun::Message Roundtrip(const S&... setters) {
    stun::Message req;
    // Setters are applied in the order given. Message integrity covers only what precedes it, so
    // callers must pass it last, after the username, realm and nonce.
    EXPECT_FALSE(req.Build(stun::TransactionID, setters...));
    EXPECT_FALSE(client->WriteTo(req.Raw, serverAddr).err);
    std::vector<uint8_t> buf(1500);
    auto r = ReadWithin(client, buf);
    stun::Message resp;
    EXPECT_FALSE(r.err) << r.err.Text();
    // EXPECT does not end the function, so a failed read returns an empty message here instead of
    // decoding a buffer that was never filled.
    if (r.err) return resp;
    EXPECT_EQ(r.addr, serverAddr);
    EXPECT_FALSE(resp.Write(std::span(buf.data(), r.n)));
    // The transaction ID ties the answer to this request; a stray datagram read in its place would
    // show up here.
    EXPECT_EQ(resp.TransactionID, req.TransactionID);
    return resp;
  }

  // Reads one datagram at the peer; returns its payload and sender.
  std::pair<std::string, Addr> PeerReceives() {
    std::vector<uint8_t> buf(1500);
    auto r = ReadWithin(peer, buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    return {std::string(buf.begin(), buf.begin() + r.n), r.addr};
  }

  // Reads one datagram at the client, cut to its real length. The source must be the server's
  // listening address even for data that began at the peer, because the server wraps it before
  // passing it on.
  std::vector<uint8_t> ClientReceives() {
    std::vector<uint8_t> buf(1500);
    auto r = ReadWithin(client, buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.addr, serverAddr);
    buf.resize(r.n);
    return buf;
  }
};

// Runs one session whose steps build on each other: the challenge supplies nonce and realm for
// signing, the allocation supplies the relay address, and the permission opens it to the peer. The
// channel is bound last, because from then on the peer's data arrives as ChannelData and no longer
// as Data indications.
TEST_F(TurnOnVNet, ClientBehindSymmetricNATRelaysToPeer) {
  const stun::MessageType allocate(stun::MethodAllocate, stun::ClassRequest);
  const turn::proto::RequestedTransport udp(turn::proto::ProtoUDP);

  // Unauthenticated: challenged with 401, a nonce and the realm.
  auto challenge = Roundtrip(allocate, udp);
  EXPECT_EQ(challenge.Type, stun::MessageType(stun::MethodAllocate, stun::ClassErrorResponse));
  stun::ErrorCodeAttribute code;
  ASSERT_FALSE(code.GetFrom(challenge));
  EXPECT_EQ(int(code.Code), 401);
  stun::Nonce nonce;
  stun::Realm realm;
  ASSERT_FALSE(nonce.GetFrom(challenge));
  ASSERT_FALSE(realm.GetFrom(challenge));
  EXPECT_EQ(realm.Value, kRealm);

  const stun::Username user(kUser);
  const stun::MessageIntegrity integrity(key);
  auto allocated = Roundtrip(allocate, udp, user, realm, nonce, integrity);
  ASSERT_EQ(allocated.Type, stun::MessageType(stun::MethodAllocate, stun::ClassSuccessResponse));
  // The answer is signed as well; checking it with the client's key shows that both ends derived
  // the same one.
  EXPECT_FALSE(integrity.Check(allocated));
  turn::proto::RelayedAddress relayed;
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(relayed.GetFrom(allocated));
  ASSERT_FALSE(mapped.GetFrom(allocated));
  EXPECT_EQ(relayed.IP, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(mapped.IP, IP::V4(1, 2, 3, 100));  // the client's outside address
  const Addr relayAddr = Addr::UDP(relayed.IP, relayed.Port);

  // A TURN permission is held for the IP address alone; the port matters when this attribute is
  // reused for the Send indication and the channel binding.
  const turn::proto::PeerAddress peerAttr(peerAddr.ip, peerAddr.port);
  auto permitted = Roundtrip(stun::MessageType(stun::MethodCreatePermission, stun::ClassRequest), peerAttr, user,
                             realm, nonce, integrity);
  ASSERT_EQ(permitted.Type, stun::MessageType(stun::MethodCreatePermission, stun::ClassSuccessResponse));

  // Send indication out, Data indication back.
  stun::Message send;
  const turn::proto::Data out(Bytes("via send"));
  ASSERT_FALSE(send.Build(stun::TransactionID, stun::MessageType(stun::MethodSend, stun::ClassIndication), peerAttr,
                          out));
  // Indications get no answer, so Roundtrip does not fit; only the arrival at the peer shows that
  // this one was relayed.
  ASSERT_FALSE(client->WriteTo(send.Raw, serverAddr).err);
  auto [payload, from] = PeerReceives();
  EXPECT_EQ(payload, "via send");
  // The peer must see the relay address as the sender, not the translator's 1.2.3.100.
  EXPECT_EQ(from, relayAddr);

  ASSERT_FALSE(peer->WriteTo(Bytes("reply one"), relayAddr).err);
  stun::Message data;
  ASSERT_FALSE(data.Write(ClientReceives()));
  EXPECT_EQ(data.Type, stun::MessageType(stun::MethodData, stun::ClassIndication));
  turn::proto::PeerAddress dataPeer;
  turn::proto::Data dataValue;
  ASSERT_FALSE(dataPeer.GetFrom(data));
  ASSERT_FALSE(dataValue.GetFrom(data));
  // The datagram itself came from the server, so the attribute inside is what tells the client who
  // sent the data.
  EXPECT_EQ(Addr::UDP(dataPeer.IP, dataPeer.Port), peerAddr);
  EXPECT_EQ(std::string(dataValue.Value.begin(), dataValue.Value.end()), "reply one");

  // ChannelData both ways once the channel is bound.
  const turn::proto::ChannelNumber channel(0x4000);
  // 0x4000 is the lowest channel number TURN allows. Its top two bits are 01, while a STUN message
  // starts with 00, which lets a receiver tell the two apart on one socket.
  auto bound = Roundtrip(stun::MessageType(stun::MethodChannelBind, stun::ClassRequest), channel, peerAttr, user,
                         realm, nonce, integrity);
  ASSERT_EQ(bound.Type, stun::MessageType(stun::MethodChannelBind, stun::ClassSuccessResponse));

  turn::proto::ChannelData frame;
  frame.Number = channel;
  frame.Data = Bytes("via channel");
  // Encode builds Raw from Number and Data, so both must be set before it.
  frame.Encode();
  ASSERT_FALSE(client->WriteTo(frame.Raw, serverAddr).err);
  auto [payload2, from2] = PeerReceives();
  EXPECT_EQ(payload2, "via channel");
  EXPECT_EQ(from2, relayAddr);

  ASSERT_FALSE(peer->WriteTo(Bytes("reply two"), relayAddr).err);
  auto raw = ClientReceives();
  // Checked before decoding, since a Data indication here would mean that the server ignored the
  // binding.
  ASSERT_TRUE(turn::proto::IsChannelData(raw));
  turn::proto::ChannelData back;
  ASSERT_FALSE(back.Decode(std::span<const uint8_t>(raw)));
  EXPECT_EQ(uint16_t(back.Number), 0x4000);
  EXPECT_EQ(std::string(back.Data.begin(), back.Data.end()), "reply two");
}

// A stranger without a permission is not relayed to the client.
TEST_F(TurnOnVNet, PeerWithoutPermissionIsNotRelayed) {
  // Allocates as in the test above but never asks for a permission, so the relay address exists
  // while the peer is not admitted.
  const stun::MessageType allocate(stun::MethodAllocate, stun::ClassRequest);
  const turn::proto::RequestedTransport udp(turn::proto::ProtoUDP);
  auto challenge = Roundtrip(allocate, udp);
  stun::Nonce nonce;
  ASSERT_FALSE(nonce.GetFrom(challenge));
  const stun::Username user(kUser);
  const stun::Realm realm(kRealm);
  const stun::MessageIntegrity integrity(key);
  auto allocated = Roundtrip(allocate, udp, user, realm, nonce, integrity);
  turn::proto::RelayedAddress relayed;
  ASSERT_FALSE(relayed.GetFrom(allocated));

  // The write succeeds all the same: a UDP sender is not told that the server discards its
  // datagram.
  ASSERT_FALSE(peer->WriteTo(Bytes("uninvited"), Addr::UDP(relayed.IP, relayed.Port)).err);
  std::vector<uint8_t> buf(1500);
  // Silence is the expected result, so a passing run waits out the full 200ms; any datagram
  // reaching the client ends the read without a timeout and fails the test.
  EXPECT_TRUE(ReadWithin(client, buf, 200ms).err.Timeout());
}

}  // namespace
}  // namespace vnet
