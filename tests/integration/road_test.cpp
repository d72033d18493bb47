// The whole road of one allocation through the turn-server binary, driven
// over loopback UDP by our own client.
#include "integration/process.h"
#include "integration/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace integration {
namespace {

using ::testing::HasSubstr;
using turn::proto::ChannelNumber;
using turn::proto::Lifetime;
using turn::proto::PeerAddress;

const std::string kBinary = TURN_SERVER_BINARY;

stun::MessageType Type(stun::Method m, stun::MessageClass c) { return stun::NewType(m, c); }

// Waits until the server has printed the trace line of `m` with `prefix`
// ("Inbound STUN: " or "Outbound STUN: ").
bool Traced(Process& p, std::string_view prefix, const stun::Message& m) {
  // The closing space and newline pin the match to the end of the line, so a longer trace that
  // merely starts with the same text does not count.
  return p.WaitForStdout(std::string(prefix) + m.String() + " \n", 5s);
}

// GoogleTest builds a new fixture object for each test, so allocations, nonces and output of one
// test's server do not leak into the next.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(kBinary, {"-public-ip", "127.0.0.1", "-users", "user=pass", "-allow-peers", "127.0.0.0/8"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why Server() may
    // dereference the pointer unchecked.
    ASSERT_NE(server_.process, nullptr) << "turn-server did not start";
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the process can be null here.
    if (server_.process) {
      server_.process->Signal(SIGTERM);
      server_.process->Wait(10s);
    }
  }

  Process& Server() { return *server_.process; }
  uint16_t Port() const { return server_.port; }

  RunningServer server_;
};

// The steps build on each other and cannot be reordered: the challenge yields the nonce and key,
// these open the allocation, and the permission and channel live inside it.
TEST_F(Road, OneAllocationFromChallengeToDeletion) {
  EchoPeer peer;
  TestClient client(Port(), "user", "pass");

  // 401 challenge, then the authenticated Allocate.
  stun::Message first;
  // Build, GetFrom, Write, Decode and Check return an error that converts to true on failure, so
  // ASSERT_FALSE means the call succeeded. This request carries no credentials, which is what
  // provokes the challenge.
  ASSERT_FALSE(first.Build(stun::TransactionID, Type(stun::MethodAllocate, stun::ClassRequest),
                           turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
  auto challenge = client.Transact(first);
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->Type, Type(stun::MethodAllocate, stun::ClassErrorResponse));
  stun::ErrorCodeAttribute code;
  ASSERT_FALSE(code.GetFrom(*challenge));
  EXPECT_EQ(static_cast<int>(code.Code), 401);
  // Must come before the first Authed call, which signs with the realm, nonce and key taken from
  // here.
  ASSERT_TRUE(client.LearnChallenge(*challenge));
  EXPECT_FALSE(client.Realm().empty());
  // The expected text is rendered from the client's copy of the message, so the server's decoding
  // has to agree with it.
  EXPECT_TRUE(Traced(Server(), "Inbound STUN: ", first));
  EXPECT_TRUE(Traced(Server(), "Outbound STUN: ", *challenge));

  auto allocate = client.Transact(
      client.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
  ASSERT_TRUE(allocate.has_value());
  ASSERT_EQ(allocate->Type, Type(stun::MethodAllocate, stun::ClassSuccessResponse));
  // Passes when the server signed its answer with the same key that the client derived from the
  // password.
  EXPECT_FALSE(stun::MessageIntegrity(client.Key()).Check(*allocate));
  turn::proto::RelayedAddress relayed;
  ASSERT_FALSE(relayed.GetFrom(*allocate));
  EXPECT_EQ(relayed.IP, common::IP::V4(127, 0, 0, 1));
  EXPECT_NE(relayed.Port, 0);
  Lifetime lifetime;
  ASSERT_FALSE(lifetime.GetFrom(*allocate));
  // The request named no lifetime, so this is the server's default.
  EXPECT_EQ(lifetime.Duration, 600s);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*allocate));
  // Nothing translates addresses on loopback, so the port the server saw is the client socket's
  // own.
  EXPECT_EQ(mapped.Port, client.Addr().port);
  EXPECT_TRUE(Traced(Server(), "Outbound STUN: ", *allocate));

  // CreatePermission, then a Send indication to the echo peer and the Data
  // indication back.
  auto permission = client.Transact(
      client.Authed(stun::MethodCreatePermission, PeerAddress(peer.Addr().ip, peer.Addr().port)));
  ASSERT_TRUE(permission.has_value());
  EXPECT_EQ(permission->Type, Type(stun::MethodCreatePermission, stun::ClassSuccessResponse));

  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  // An indication gets no response, so the echo is the proof of delivery: client to relay, relay
  // to peer, and back the same way. Without the permission above, the server would drop the data.
  client.SendIndication(peer.Addr(), hello);
  auto back = client.Recv();
  ASSERT_TRUE(back.has_value());
  stun::Message data;
  ASSERT_FALSE(data.Write(*back));
  EXPECT_EQ(data.Type, Type(stun::MethodData, stun::ClassIndication));
  PeerAddress from;
  ASSERT_FALSE(from.GetFrom(data));
  EXPECT_EQ(from.Port, peer.Addr().port);
  turn::proto::Data payload;
  ASSERT_FALSE(payload.GetFrom(data));
  EXPECT_TRUE(std::ranges::equal(payload.Value, hello));
  EXPECT_TRUE(Traced(Server(), "Outbound STUN: ", data));

  // ChannelBind, then ChannelData both ways.
  auto bind = client.Transact(client.Authed(stun::MethodChannelBind, ChannelNumber(0x4000),
                                            PeerAddress(peer.Addr().ip, peer.Addr().port)));
  // 0x4000 is the lowest channel number in TURN. Once bound, the peer's data comes back as
  // ChannelData instead of a Data indication.
  ASSERT_TRUE(bind.has_value());
  EXPECT_EQ(bind->Type, Type(stun::MethodChannelBind, stun::ClassSuccessResponse));

  const std::vector<uint8_t> frameData{1, 2, 3, 4, 5};
  client.SendChannelData(0x4000, frameData);
  auto frame = client.Recv();
  ASSERT_TRUE(frame.has_value());
  turn::proto::ChannelData channelData;
  ASSERT_FALSE(channelData.Decode(*frame));
  EXPECT_EQ(static_cast<uint16_t>(channelData.Number), 0x4000);
  EXPECT_TRUE(std::ranges::equal(channelData.Data, frameData));
  // Four header bytes and five data bytes make 9, rounded up to 12. The length field still says 5,
  // so the decoded data excludes the three padding bytes.
  EXPECT_EQ(frame->size(), 12u) << "ChannelData from the server is padded to four bytes";

  // Refresh, then Refresh with lifetime 0 ends the allocation.
  auto refresh = client.Transact(client.Authed(stun::MethodRefresh));
  ASSERT_TRUE(refresh.has_value());
  EXPECT_EQ(refresh->Type, Type(stun::MethodRefresh, stun::ClassSuccessResponse));
  ASSERT_FALSE(lifetime.GetFrom(*refresh));
  EXPECT_EQ(lifetime.Duration, 600s);

  auto end = client.Transact(client.Authed(stun::MethodRefresh, Lifetime(0s)));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Type, Type(stun::MethodRefresh, stun::ClassSuccessResponse));
  ASSERT_FALSE(lifetime.GetFrom(*end));
  EXPECT_EQ(lifetime.Duration, 0s);

  // The allocation is gone: its requests are no longer answered, and the
  // client may allocate again.
  EXPECT_FALSE(client.Transact(client.Authed(stun::MethodCreatePermission,
                                             PeerAddress(peer.Addr().ip, peer.Addr().port)),
                               500ms)
                   .has_value());
  // The log line shows that the request did arrive, so the silence above is not a lost datagram.
  EXPECT_TRUE(Server().WaitForStdout("no allocation found for"));
  // Same socket as before: TURN refuses a second Allocate while the old allocation still exists on
  // that address pair, so success confirms the deletion.
  auto again = client.Transact(
      client.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Type, Type(stun::MethodAllocate, stun::ClassSuccessResponse));
}

// In the broken STUN message the header announces 8 bytes, an attribute header and four bytes of
// value, but the attribute claims 9.
TEST_F(Road, BadDatagramsAreLoggedAndTheNextRequestIsServed) {
  TestClient client(Port(), "user", "pass");
  // Not STUN; STUN with a broken attribute; a ChannelData frame without an
  // allocation; a response sent to the server; an oversized datagram.
  std::vector<std::vector<uint8_t>> bad = {
      {0xFF, 0xFF, 0xFF},
      {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x00, 0x06, 0x00, 0x09,
       'a', 'b', 'c', 'd'},
      {0x40, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00},
      std::vector<uint8_t>(3000, 0x00),
  };
  stun::Message response;
  ASSERT_FALSE(response.Build(stun::TransactionID, stun::BindingSuccess));
  // Added at run time because its transaction ID is random.
  bad.push_back(response.Raw);
  for (const auto& b : bad) client.SendRaw(b);

  stun::Message req;
  ASSERT_FALSE(req.Build(stun::TransactionID, stun::BindingRequest));
  // Transact matches by transaction ID and keeps other datagrams for Recv, so a stray reply to a
  // bad datagram would surface in the Recv check below.
  auto answer = client.Transact(req);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Type, stun::BindingSuccess);
  stun::XORMappedAddress mapped;
  ASSERT_FALSE(mapped.GetFrom(*answer));
  EXPECT_EQ(mapped.Port, client.Addr().port);
  EXPECT_FALSE(stun::Fingerprint.Check(*answer));

  for (const char* line : {
           "error when handling datagram: failed to create stun message from packet: unexpected EOF",
           "error when handling datagram: failed to create stun message from packet: BadFormat for attribute/value",
           "error when handling datagram: unable to handle ChannelData from 127.0.0.1:",
           "error when handling datagram: unhandled STUN packet Binding-success response from 127.0.0.1:",
       }) {
    EXPECT_TRUE(Server().WaitForStdout(line)) << line << "\n" << Server().Stdout();
  }
  EXPECT_FALSE(client.Recv(200ms).has_value()) << "bad datagrams are never answered";
  EXPECT_FALSE(Server().Exited());
}

TEST_F(Road, WrongPasswordGets400AndUnknownNonce438) {
  TestClient wrong(Port(), "user", "wrong");
  stun::Message first;
  ASSERT_FALSE(first.Build(stun::TransactionID, Type(stun::MethodAllocate, stun::ClassRequest),
                           turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
  auto challenge = wrong.Transact(first);
  ASSERT_TRUE(challenge.has_value());
  // Succeeds despite the wrong password: the key is computed locally, and the mismatch shows when
  // the server checks the integrity.
  ASSERT_TRUE(wrong.LearnChallenge(*challenge));
  auto refused =
      wrong.Transact(wrong.Authed(stun::MethodAllocate, turn::proto::RequestedTransport(turn::proto::ProtoUDP)));
  ASSERT_TRUE(refused.has_value());
  stun::ErrorCodeAttribute code;
  ASSERT_FALSE(code.GetFrom(*refused));
  EXPECT_EQ(static_cast<int>(code.Code), 400);
  EXPECT_TRUE(Server().WaitForStdout("integrity check failed"));

  // A nonce this server never issued.
  stun::Message stale;
  // Built by hand because Authed would insert the learned nonce. MessageIntegrity goes last since
  // it covers the attributes before it. The key is still the wrong one, so getting 438 rather than
  // 400 shows that the nonce is checked first.
  ASSERT_FALSE(stale.Build(stun::TransactionID, Type(stun::MethodAllocate, stun::ClassRequest),
                           turn::proto::RequestedTransport(turn::proto::ProtoUDP), stun::Username("user"),
                           stun::Realm(wrong.Realm()), stun::Nonce("00000000000000000000000000000000"),
                           stun::MessageIntegrity(wrong.Key())));
  auto answer = wrong.Transact(stale);
  ASSERT_TRUE(answer.has_value());
  // Overwrites the 400 left in code by the earlier answer.
  ASSERT_FALSE(code.GetFrom(*answer));
  EXPECT_EQ(static_cast<int>(code.Code), 438);
}

}  // namespace
}  // namespace integration
