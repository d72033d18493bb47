// A fixture for request handling: a listening socket whose reads are fed by
// the test and whose writes are captured, a capturing logger, an allocation
// manager whose relay sockets are real loopback UDP sockets, and a client
// that builds requests with long-term credentials.
#pragma once

#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "support/fake_packet_conn.h"
#include "support/loopback_udp.h"
#include "common/clock.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "stun/stun.h"
#include "turn/allocation/manager.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"
#include "turn/server/nonce.h"
#include "turn/server/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace turn::server::testing {

using namespace std::chrono_literals;

using testsupport::CapturingLogger;
using testsupport::Eventually;
using testsupport::FakePacketConn;
using testsupport::LoopbackUdpSocket;

inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kPassword = "pass";
inline constexpr std::string_view kRealm = "example.org";

// MD5("user:realm:pass"), computed independently of the server.
std::vector<uint8_t> TestKey(std::string_view user, std::string_view realm, std::string_view password);

// A listening socket on 0.0.0.0:3478 (fake), a manager whose relay sockets
// are real UDP sockets on 127.0.0.1, a nonce issuer with a settable clock, a
// user table of one user, and helpers to send requests and read answers.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest();
  ~HandlerTest() override;

  // A request for `bytes` from the client, with the fixture's server state.
  Request NewRequest(std::span<const uint8_t> bytes);

  // Handles `bytes` as a datagram from `from` (the client by default).
  common::Error Handle(std::span<const uint8_t> bytes, std::optional<common::Addr> from = std::nullopt);
  common::Error Handle(const stun::Message& m, std::optional<common::Addr> from = std::nullopt) {
    return Handle(m.Raw, from);
  }

  // Whom the fixture's nonces are for: `from` over UDP to the listening
  // socket; the client by default.
  NonceHolder HolderOf(std::optional<common::Addr> from = std::nullopt) const {
    return {metrics::Transport::kUDP, from.value_or(client), conn->LocalAddr()};
  }
  // A nonce issued now to `from` (the client by default). A test that moves
  // the client gives it a nonce for its new address.
  std::string NonceFor(std::optional<common::Addr> from = std::nullopt) const {
    return std::string(nonces.Issue(HolderOf(from)).view());
  }

  // Builds a request of `method` with the setters, then USERNAME, REALM,
  // NONCE (`nonce`, issued to the client) and MESSAGE-INTEGRITY under the
  // user's key.
  template <typename... S>
  stun::Message Authed(stun::Method method, const S&... setters) {
    return AuthedAs(kUser, method, setters...);
  }
  // The same, signed by `user` (one of `users`).
  template <typename... S>
  stun::Message AuthedAs(std::string_view user, stun::Method method, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, stun::NewType(method, stun::ClassRequest), setters...,
                         stun::Username(user), stun::Realm(kRealm), stun::Nonce(nonce),
                         stun::MessageIntegrity(users.at(std::string(user)))));
    return m;
  }

  // Replaces the manager (closing the old one) by one with this policy and
  // quota, counting into `counts`, with the rate `maxBytesPerSecond`; the
  // client has no allocation then.
  void UseManager(std::shared_ptr<const allocation::PeerPolicy> policy,
                  std::shared_ptr<allocation::AllocationQuota> quota = {},
                  std::shared_ptr<allocation::RelayAddressGenerator> generator = {});

  // Builds a message of the type with the setters and nothing else.
  template <typename... S>
  static stun::Message Plain(stun::MessageType type, const S&... setters) {
    stun::Message m;
    EXPECT_FALSE(m.Build(stun::TransactionID, type, setters...));
    return m;
  }

  // Decodes the one datagram written since the last call; fails the test
  // when there is none or more than one.
  stun::Message TakeAnswer();
  // Asserts that nothing was written since the last TakeAnswer.
  void ExpectNoAnswer();

  // Makes an allocation for the client (authenticated Allocate).
  void Allocate();
  std::shared_ptr<allocation::Allocation> ClientAllocation() const;

  // ERROR-CODE of an answer, or -1.
  static int ErrorCodeOf(const stun::Message& m);

  // The time of the nonces and of the manager's timers.
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  std::shared_ptr<FakePacketConn> conn =
      std::make_shared<FakePacketConn>(common::Addr::UDP(common::IP::V4(0, 0, 0, 0), 3478));
  std::shared_ptr<allocation::Manager> manager;
  NonceIssuer nonces{NonceIssuer::Key{1, 2, 3}, clock};
  std::map<std::string, std::vector<uint8_t>, std::less<>> users;
  server::AuthHandler auth;
  server::AuthKeysHandler authKeys;  // none unless a test sets it
  common::Addr client = common::Addr::UDP(common::IP::V4(127, 0, 0, 1), 40000);
  std::chrono::nanoseconds channelBindTimeout = 10min;
  std::chrono::nanoseconds maxAllocationLifetime = kMaxAllocationLifetime;
  std::vector<uint8_t> key;
  std::string nonce;
  Scratch scratch;
  std::shared_ptr<metrics::Metrics> counts;  // what requests count into; null: nothing
  uint64_t maxBytesPerSecond = 0;             // of the allocations of UseManager; 0: no limit
  const Alternates* alternates = nullptr;     // where a server without room sends Allocates
};

}  // namespace turn::server::testing
