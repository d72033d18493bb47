// A manager whose relay sockets are FakePacketConns, with a listening socket
// that captures what is sent to clients.
#pragma once

#include "common/clock.h"
#include "support/addr.h"
#include "support/capturing_logger.h"
#include "support/eventually.h"
#include "support/fake_packet_conn.h"
#include "turn/allocation/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace turn::allocation::testing {

using namespace std::chrono_literals;

using testsupport::CapturingLogger;
using testsupport::Datagram;
using testsupport::Eventually;
using testsupport::FakePacketConn;
using testsupport::UDP;

// A relay address generator whose AllocatePacketConn is `fn`.
class FuncRelayGenerator final : public RelayAddressGenerator {
 public:
  using Func = std::function<common::Result<RelayPacketConn>(std::string_view network, uint16_t requestedPort)>;
  explicit FuncRelayGenerator(Func fn) : fn_(std::move(fn)) {}

  // Runs `fn` on the calling thread and takes no lock, so a function that touches shared state has
  // to guard it itself.
  common::Result<RelayPacketConn> AllocatePacketConn(std::string_view network, uint16_t requestedPort) override {
    return fn_(network, requestedPort);
  }
  // Relays here are datagram sockets only; a test that asks for a stream relay gets this error
  // instead of a connection.
  common::Result<RelayConn> AllocateConn(std::string_view, uint16_t) override {
    return common::Fail(common::Error::New("unused"));
  }
  common::Error Validate() override { return {}; }

 private:
  Func fn_;
};

inline std::shared_ptr<RelayAddressGenerator> Generator(FuncRelayGenerator::Func fn) {
  return std::make_shared<FuncRelayGenerator>(std::move(fn));
}

class ManagerFixture : public ::testing::Test {
 protected:
  // A derived fixture that needs its own configuration overrides this and assigns `manager`
  // itself, as the tests use that member directly.
  void SetUp() override { manager = NewManagerWith({}); }

  void TearDown() override {
    // Closes only `manager`; others made with NewManagerWith are left to the test. The result is
    // dropped because a test may have closed it already or made a socket's close fail.
    if (manager) (void)manager->Close();
  }

  // On the fixture's clock unless `config` has one.
  std::shared_ptr<Manager> NewManagerWith(ManagerConfig config) {
    config.LeveledLogger = log;
    if (!config.Clock) config.Clock = clock;
    // The function captures the fixture, so a manager must not open relays after the fixture is
    // gone.
    config.RelayAddressGenerator = Generator([this](std::string_view network,
                                                    uint16_t port) -> common::Result<RelayPacketConn> {
      std::lock_guard lock(mu);
      // Recorded before the failure check, so refused calls count too: two failing creations leave
      // two requests and no socket.
      requests.push_back({std::string(network), port});
      if (allocateError && (failNetwork.empty() || failNetwork == network)) return common::Fail(allocateError);
      // A requested port is granted as is and leaves `nextPort` alone. With port 0 the calls get
      // 50000, then 50001; a failed call has returned above and uses up no number.
      uint16_t got = port != 0 ? port : nextPort++;
      const bool v6 = network == "udp6";
      // The local address is IPv4 even for "udp6"; only the relay address returned below carries
      // the family.
      auto conn = std::make_shared<FakePacketConn>(common::Addr::UDP(common::IP::V4Unspecified(), got));
      // Kept in opening order, including sockets the manager closes later, so tests can still
      // check their close counts.
      relaySockets.push_back(conn);
      return RelayPacketConn{conn, common::Addr::UDP(v6 ? publicIP6 : publicIP, got)};
    });
    auto m = NewManager(std::move(config));
    EXPECT_TRUE(m.has_value());
    return *m;
  }

  // Equal ports give equal tuples, so a test can call this again to look up or delete what it
  // created.
  FiveTuple Tuple(uint16_t clientPort = 5000) const {
    return FiveTuple{kProtocolUnspecified, common::Addr::UDP(common::IP::V4(192, 0, 2, 10), clientPort),
                     UDP("0.0.0.0:3478")};
  }

  // Reads `transport`, `family` and `additional` at the call, so set them first. A failure is
  // recorded and yields null.
  std::shared_ptr<Allocation> Create(const FiveTuple& t, std::chrono::nanoseconds lifetime = std::chrono::minutes(10)) {
    auto a = manager->CreateAllocation(t, turnSocket, RelayPort::kAny, lifetime, AllocationOrigin{.Transport = transport},
                                       {}, family, additional);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }

  // `a` must not be null; the result is null if the relay socket is not a fake.
  std::shared_ptr<FakePacketConn> RelaySocketOf(const std::shared_ptr<Allocation>& a) {
    return std::dynamic_pointer_cast<FakePacketConn>(a->RelaySocket());
  }

  size_t RelaySocketCount() {
    std::lock_guard lock(mu);
    return relaySockets.size();
  }

  const common::IP publicIP = common::IP::V4(203, 0, 113, 1);
  const common::IP publicIP6 = *common::IP::Parse("2001:db8::1");  // of the "udp6" relays
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();
  // The time of the managers' lifetimes, permissions, bindings and log limits.
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<FakePacketConn> turnSocket = std::make_shared<FakePacketConn>(UDP("0.0.0.0:3478"));
  std::shared_ptr<Manager> manager;
  metrics::Transport transport = metrics::Transport::kUDP;  // of the allocations Create makes
  proto::AddressFamily family = proto::AddressFamily::kIPv4;  // of their relays
  std::optional<proto::AddressFamily> additional;              // of their second relays, if any

  std::mutex mu;
  struct Request {
    std::string network;
    uint16_t port;
  };
  std::vector<Request> requests;
  std::vector<std::shared_ptr<FakePacketConn>> relaySockets;
  // Set to 50001, it makes an even-port search close its first socket and keep 50002.
  uint16_t nextPort = 50000;
  common::Error allocateError;  // what the generator fails with, if set
  std::string failNetwork;      // the network it fails for; empty: every one
};

}  // namespace turn::allocation::testing
