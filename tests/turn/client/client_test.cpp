#include "turn/client/client.h"

#include "stun/hex.h"
#include "stun/stun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using turn::client::Client;
using turn::client::Credentials;

stun::Message Challenge(std::string_view realm, std::string_view nonce) {
  auto m = stun::Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse),
                       stun::ErrorCodeAttribute(stun::CodeUnauthorized), stun::Realm(realm), stun::Nonce(nonce));
  EXPECT_TRUE(m);
  return *m;
}

// Decodes what was built, as the server would see it.
stun::Message Received(const stun::Message& sent) {
  stun::Message m;
  EXPECT_FALSE(m.Write(sent.Raw));
  return m;
}

// The key is MD5("alice:example.org:wonderland"); a request signed with it
// carries the learned realm and nonce and verifies, FINGERPRINT last when
// asked; a new nonce in the same realm is taken, an answer without realm
// or nonce changes nothing.
TEST(Credentials, SignWithWhatTheChallengeTaught) {
  const auto key = testutil::Hex("72f86f2053703faa0f521ce71cfe6f59");
  Credentials creds("alice", "wonderland", /*fingerprint=*/true);
  ASSERT_TRUE(creds.Learn(Challenge("example.org", "n1")));
  EXPECT_EQ(std::vector<uint8_t>(creds.Key().begin(), creds.Key().end()), key);

  auto stale = stun::Build(stun::TransactionID, stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse),
                           stun::ErrorCodeAttribute(stun::CodeStaleNonce), stun::Nonce("n2"));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(creds.Learn(*stale)) << "no realm";
  ASSERT_TRUE(creds.Learn(Challenge("example.org", "n2")));

  stun::Message built;
  ASSERT_FALSE(creds.BuildRequest(built, stun::MethodCreatePermission,
                                  turn::proto::PeerAddress(common::IP::V4(192, 0, 2, 1), 0)));
  stun::Message m = Received(built);
  EXPECT_EQ(m.Type, stun::NewType(stun::MethodCreatePermission, stun::ClassRequest));
  stun::Username user;
  stun::Realm realm;
  stun::Nonce nonce;
  ASSERT_FALSE(user.GetFrom(m) || realm.GetFrom(m) || nonce.GetFrom(m));
  EXPECT_EQ(user.Value, "alice");
  EXPECT_EQ(realm.Value, "example.org");
  EXPECT_EQ(nonce.Value, "n2");
  EXPECT_FALSE(stun::MessageIntegrity(key).Check(m));
  EXPECT_FALSE(stun::Fingerprint.Check(m));
}

// Plays the server: each Send is answered with the messages queued for it,
// built from the request; Receive hands them out and then times out.
struct ScriptedTransport final : turn::client::Transport {
  std::function<std::vector<std::vector<uint8_t>>(const stun::Message&)> answer;
  std::deque<std::vector<uint8_t>> pending;

  common::Error Send(std::span<const uint8_t> message) override {
    stun::Message m;
    if (common::Error err = m.Write(message)) return err;
    for (auto& d : answer(m)) pending.push_back(std::move(d));
    return {};
  }
  common::Result<size_t> Receive(std::span<uint8_t> buf, std::chrono::milliseconds) override {
    if (pending.empty()) return common::Fail(common::Error::NewTimeout("nothing"));
    const auto d = std::move(pending.front());
    pending.pop_front();
    std::copy(d.begin(), d.end(), buf.begin());
    return d.size();
  }
};

std::vector<uint8_t> SuccessFor(const stun::Message& request, auto... setters) {
  auto m = stun::Build(&request, stun::NewType(request.Type.Method, stun::ClassSuccessResponse), setters...);
  EXPECT_TRUE(m);
  return m->Raw;
}

// What arrives before an answer (ChannelData, an answer to another
// transaction) is kept for Receive in order; Allocate goes through the
// challenge and learns the relayed address.
TEST(Client, AllocateKeepsWhatIsNotItsAnswer) {
  const std::vector<uint8_t> channelData = {0x40, 0x00, 0x00, 0x02, 'h', 'i', 0x00, 0x00};
  const std::vector<uint8_t> otherAnswer = [] {
    auto m = stun::Build(stun::TransactionID, stun::BindingSuccess);
    return m->Raw;
  }();
  ScriptedTransport t;
  int sent = 0;
  t.answer = [&](const stun::Message& req) -> std::vector<std::vector<uint8_t>> {
    ++sent;
    if (!req.Contains(stun::AttrMessageIntegrity)) {
      auto challenge = stun::Build(&req, stun::NewType(stun::MethodAllocate, stun::ClassErrorResponse),
                                   stun::ErrorCodeAttribute(stun::CodeUnauthorized), stun::Realm("r"),
                                   stun::Nonce("n"));
      return {channelData, challenge->Raw};
    }
    return {otherAnswer, SuccessFor(req, turn::proto::RelayedAddress(common::IP::V4(203, 0, 113, 5), 50000))};
  };
  Client client(t, Credentials("alice", "pw"));
  auto answer = client.Allocate();
  ASSERT_TRUE(answer);
  EXPECT_EQ(turn::client::ErrorCode(*answer), 0);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(client.Relayed(), common::Addr::UDP(common::IP::V4(203, 0, 113, 5), 50000));

  auto first = client.Receive(10ms);
  auto second = client.Receive(10ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, channelData);
  EXPECT_EQ(*second, otherAnswer);
  auto none = client.Receive(10ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Timeout());
}

// An Allocate the server does not challenge, and one it never answers.
TEST(Client, AllocateFailsWithoutChallengeOrAnswer) {
  ScriptedTransport t;
  t.answer = [](const stun::Message& req) -> std::vector<std::vector<uint8_t>> { return {SuccessFor(req)}; };
  Client unchallenged(t, Credentials("alice", "pw"));
  EXPECT_FALSE(unchallenged.Allocate());
  EXPECT_TRUE(unchallenged.Relayed().empty());

  t.answer = [](const stun::Message&) -> std::vector<std::vector<uint8_t>> { return {}; };
  Client silent(t, Credentials("alice", "pw"));
  auto answer = silent.Allocate();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Timeout());
}

}  // namespace
