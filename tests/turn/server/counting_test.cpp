// What request handling counts into the metrics: answers by method and
// result, authentication failures by reason, datagrams dropped by reason,
// data relayed to peers, and the allocation, permission and binding gauges,
// along the road of one client.
#include "common/ip_prefix.h"
#include "support/metrics_scrape.h"
#include "turn/server/fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace turn::server::testing {
namespace {

using testsupport::Changes;
using testsupport::Scrape;
using Series = std::map<std::string, double>;

// Builds the series key as the scrape spells it, so label order and quoting must match exactly.
// Doubled braces are fmt's escape for literal ones: Requests("binding", "success") gives
// turn_requests_total{method="binding",result="success"}.
std::string Requests(std::string_view method, std::string_view result) {
  return fmt::format(R"(turn_requests_total{{method="{}",result="{}"}})", method, result);
}
std::string AuthFailures(std::string_view reason) {
  return fmt::format(R"(turn_auth_failures_total{{reason="{}"}})", reason);
}
std::string Dropped(std::string_view reason) {
  return fmt::format(R"(turn_dropped_datagrams_total{{reason="{}"}})", reason);
}
// Send indications and ChannelData both raise this series and the byte series below; the steps
// expect no separate count for the two ways of sending.
const std::string kToPeerDatagrams =
    R"(turn_relayed_datagrams_total{direction="client_to_peer",family="ipv4",transport="udp"})";
const std::string kToPeerBytes =
    R"(turn_relayed_bytes_total{direction="client_to_peer",family="ipv4",transport="udp"})";

// Turns counting on for the handler fixture and adds what the refusal steps need: a denied network
// and a second valid user.
class MetricsCountingTest : public HandlerTest {
 protected:
  void SetUp() override {
    // Must be set before UseManager(), which hands counts to the new manager; the gauges for
    // allocations, permissions and bindings are expected from there. NewRequest() passes the same
    // object to the handlers, so one scrape sees both.
    counts = std::make_shared<metrics::Metrics>();
    // Every peer but those in 198.51.100.0/24.
    auto policy = std::make_shared<allocation::PeerPolicy>();
    const auto denied = *common::IPPrefix::Parse("198.51.100.0/24");
    policy->Deny(std::span(&denied, 1));
    UseManager(policy);
    // This user has a valid key of its own, so a request signed by it passes the integrity check
    // and is refused with 441 for not owning the allocation, not with a bad_integrity failure.
    users.emplace("other", TestKey("other", kRealm, "other-password"));
  }

  // Returns an encoded ChannelData frame. Number and Data have to be set before Encode(), which
  // fills Raw from them. The byte counter is expected to grow by size alone, without the frame's
  // header: Frame(0x4000, 7) adds 7.
  std::vector<uint8_t> Frame(uint16_t number, size_t size) {
    proto::ChannelData c;
    const std::vector<uint8_t> data(size, 0x5A);
    c.Number = number;
    c.Data = data;
    c.Encode();
    return c.Raw;
  }

  // Two sockets on the same loopback address with different ports. One permission covers both,
  // while a channel is bound to address and port, which is what makes the conflict step possible.
  LoopbackUdpSocket peer, boundPeer;
};

// Walks one client through a table of datagrams and compares the metrics before and after each.
// The steps share the fixture's allocation state, so their order is part of the test: moving or
// removing one can change what later steps should expect.
TEST_F(MetricsCountingTest, EveryAnswerDropAndRelayIsCountedOnce) {
  const stun::MessageType allocate = stun::NewType(stun::MethodAllocate, stun::ClassRequest);
  const proto::RequestedTransport udp(proto::ProtoUDP);
  const stun::Realm realm(kRealm);
  const stun::Nonce goodNonce(nonce);
  const proto::PeerAddress peerAttr(peer.Addr().ip, peer.Addr().port);
  const proto::PeerAddress boundAttr(boundPeer.Addr().ip, boundPeer.Addr().port);
  const proto::PeerAddress stranger(common::IP::V4(192, 0, 2, 1), 9);
  const proto::PeerAddress denied(common::IP::V4(198, 51, 100, 1), 9);
  const std::vector<uint8_t> five(5, 1);
  // Longer than the 20-byte STUN header, so it is rejected for its content and not for being
  // short. A leading 0xFF is also outside the ChannelData range.
  const std::vector<uint8_t> garbage(30, 0xFF);

  struct Step {
    std::string what;
    std::function<void()> act;
    // Expected differences, not totals, and the complete set of them: a series that moves without
    // being listed here fails the step.
    Series changes;
  };
  // Failed authentications come first, while there is no allocation. The successful Allocate then
  // makes the second one answer 437 and lets permissions, channels and relaying work. Deletion
  // comes last and takes the three gauges down by 1, while turn_allocations_created_total stays as
  // it is.
  const std::vector<Step> steps = {
      {"binding", [&] { (void)Handle(Plain(stun::BindingRequest)); }, {{Requests("binding", "success"), 1}}},
      // A challenge is a normal first step, not an authentication failure.
      {"allocate without credentials", [&] { (void)Handle(Plain(allocate, udp)); },
       {{Requests("allocate", "401"), 1}}},
      {"wrong password",
       [&] {
         (void)Handle(Plain(allocate, udp, stun::Username(kUser), realm, goodNonce,
                            stun::MessageIntegrity(TestKey(kUser, kRealm, "wrong"))));
       },
       {{Requests("allocate", "400"), 1}, {AuthFailures("bad_integrity"), 1}}},
      {"unknown user",
       [&] {
         (void)Handle(Plain(allocate, udp, stun::Username("nobody"), realm, goodNonce, stun::MessageIntegrity(key)));
       },
       {{Requests("allocate", "400"), 1}, {AuthFailures("unknown_user"), 1}}},
      // A handler that refuses a name for its expiry; on the wire the same
      // 400 as an unknown user.
      {"expired credential",
       [&] {
         // Requests hold a pointer to authKeys, so assigning it here is enough for the next
         // Handle() to use it. "1:alice" is not in users, so without this handler the step would
         // count unknown_user.
         authKeys = [](std::string_view, std::string_view, const common::Addr&, std::span<LongTermKey>) {
           return AuthKeys::Expired();
         };
         (void)Handle(Plain(allocate, udp, stun::Username("1:alice"), realm, goodNonce, stun::MessageIntegrity(key)));
         // Put back so that later steps look their keys up in users again; otherwise their signed
         // requests would be refused as expired too.
         authKeys = nullptr;
       },
       {{Requests("allocate", "400"), 1}, {AuthFailures("expired_credentials"), 1}}},
      {"unknown nonce",
       [&] {
         (void)Handle(Plain(allocate, udp, stun::Username(kUser), realm, stun::Nonce("not-issued"),
                            stun::MessageIntegrity(key)));
       },
       {{Requests("allocate", "438"), 1}, {AuthFailures("stale_nonce"), 1}}},
      {"no USERNAME", [&] { (void)Handle(Plain(allocate, udp, realm, goodNonce, stun::MessageIntegrity(key))); },
       {{Requests("allocate", "400"), 1}, {AuthFailures("missing_attribute"), 1}}},
      {"allocate", [&] { (void)Handle(Authed(stun::MethodAllocate, udp)); },
       {{Requests("allocate", "success"), 1},
        {R"(turn_allocations{family="ipv4",transport="udp"})", 1},
        {R"(turn_allocations_created_total{family="ipv4",transport="udp"})", 1}}},
      {"second allocate", [&] { (void)Handle(Authed(stun::MethodAllocate, udp)); },
       {{Requests("allocate", "437"), 1}}},
      {"permission", [&] { (void)Handle(Authed(stun::MethodCreatePermission, peerAttr)); },
       {{Requests("create_permission", "success"), 1}, {"turn_permissions", 1}}},
      // Both peers are on 127.0.0.1, so the binding's permission is the one
      // installed above (a permission covers an IP).
      {"channel bind", [&] { (void)Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000), boundAttr)); },
       {{Requests("channel_bind", "success"), 1}, {"turn_channel_bindings", 1}}},
      {"channel bind conflict",
       [&] { (void)Handle(Authed(stun::MethodChannelBind, proto::ChannelNumber(0x4000), peerAttr)); },
       {{Requests("channel_bind", "400"), 1}}},
      {"send indication",
       [&] { (void)Handle(Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), peerAttr, proto::Data(five))); },
       {{kToPeerDatagrams, 1}, {kToPeerBytes, 5}}},
      {"permission for a denied peer", [&] { (void)Handle(Authed(stun::MethodCreatePermission, denied)); },
       {{Requests("create_permission", "403"), 1}}},
      {"permission signed by another user", [&] { (void)Handle(AuthedAs("other", stun::MethodCreatePermission, peerAttr)); },
       {{Requests("create_permission", "441"), 1}, {AuthFailures("wrong_user"), 1}}},
      {"send indication to a denied peer",
       [&] { (void)Handle(Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), denied, proto::Data(five))); },
       {{Dropped("denied_peer"), 1}}},
      {"send indication to a stranger",
       [&] { (void)Handle(Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), stranger, proto::Data(five))); },
       {{Dropped("no_permission"), 1}}},
      {"send indication without DATA",
       [&] { (void)Handle(Plain(stun::NewType(stun::MethodSend, stun::ClassIndication), peerAttr)); },
       {{Dropped("malformed"), 1}}},
      {"channel data", [&] { (void)Handle(Frame(0x4000, 7)); }, {{kToPeerDatagrams, 1}, {kToPeerBytes, 7}}},
      {"channel data on an unbound number", [&] { (void)Handle(Frame(0x4001, 7)); }, {{Dropped("no_permission"), 1}}},
      {"not STUN", [&] { (void)Handle(garbage); }, {{Dropped("malformed"), 1}}},
      {"a response", [&] { (void)Handle(Plain(stun::BindingSuccess)); }, {{Dropped("malformed"), 1}}},
      {"permission from another five-tuple",
       [&] {
         (void)Handle(Authed(stun::MethodCreatePermission, peerAttr),
                      common::Addr::UDP(client.ip, static_cast<uint16_t>(client.port + 1)));
       },
       {{Dropped("no_allocation"), 1}}},
      {"deletion", [&] { (void)Handle(Authed(stun::MethodRefresh, proto::Lifetime(0s))); },
       {{Requests("refresh", "success"), 1},
        {R"(turn_allocations{family="ipv4",transport="udp"})", -1},
        {"turn_permissions", -1},
        {"turn_channel_bindings", -1}}},
  };
  for (const auto& step : steps) {
    // A fresh baseline per step keeps the counts of earlier steps out of the difference.
    const auto before = Scrape(*counts);
    step.act();
    // The steps ignore their answers, so the recorded writes are thrown away here and do not pile
    // up.
    conn->ClearWrites();
    // Compares the whole map, so both a missing count and an extra one fail, and the step's name
    // tells which datagram did it.
    EXPECT_EQ(Changes(before, Scrape(*counts)), step.changes) << step.what;
  }
  // Shows that the counted data really went out: the Send payload reached peer and the 7 bytes
  // sent on channel 0x4000 reached boundPeer, without the frame header. A socket that received
  // nothing yields an empty vector, which fails the comparison instead of reading an empty
  // optional.
  EXPECT_EQ(peer.Recv().value_or(std::vector<uint8_t>{}), five);
  EXPECT_EQ(boundPeer.Recv().value_or(std::vector<uint8_t>{}).size(), 7u);
}

// An answer that cannot be sent was not given, and is not counted.
TEST_F(MetricsCountingTest, AnswerThatFailsToGoOutIsNotCounted) {
  // Taken before the requests, so the comparison below covers both of them.
  const auto before = Scrape(*counts);
  // Stays set for both requests: the Binding would be answered with success and the bare Allocate
  // with a 401 challenge, so both kinds of answer meet the failing write.
  conn->SetWriteError(common::Error::New("network unreachable"));
  (void)Handle(Plain(stun::BindingRequest));
  (void)Handle(Plain(stun::NewType(stun::MethodAllocate, stun::ClassRequest)));
  // An empty map means that no series moved at all, so the lost answers are not booked as drops or
  // authentication failures either.
  EXPECT_EQ(Changes(before, Scrape(*counts)), Series{});
}

}  // namespace
}  // namespace turn::server::testing
