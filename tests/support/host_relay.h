// Relay sockets on the host's loopback, for tests that relay real
// datagrams: a relay address generator that opens each relay socket on
// 127.0.0.1 (at the port asked for; 0 for any) and reports the socket's own
// address as the relayed address, and an allocation manager that uses it.
#pragma once

#include "logging/logger.h"
#include "net/host_udp_conn.h"
#include "turn/allocation/manager.h"
#include "turn/allocation/relay_address_generator.h"
#include "turn/relay_address_generator_static.h"
#include "vnet/net.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace testsupport {

class LoopbackRelayGenerator final : public turn::allocation::RelayAddressGenerator {
 public:
  common::Result<turn::allocation::RelayPacketConn> AllocatePacketConn(std::string_view network,
                                                                       uint16_t requestedPort) override {
    auto conn = net::HostUDPConn::Listen(network, fmt::format("127.0.0.1:{}", requestedPort));
    if (!conn) return common::Fail(conn.error());
    return turn::allocation::RelayPacketConn{*conn, (*conn)->LocalAddr()};
  }
  common::Result<turn::allocation::RelayConn> AllocateConn(std::string_view, uint16_t) override {
    return common::Fail(common::Error::New("TODO"));
  }
  common::Error Validate() override { return {}; }
};

// The static generator on 127.0.0.1 through the host network, as a server
// that listens on loopback is configured.
inline std::shared_ptr<turn::RelayAddressGeneratorStatic> LoopbackGenerator() {
  auto g = std::make_shared<turn::RelayAddressGeneratorStatic>();
  g->RelayAddress = common::IP::V4(127, 0, 0, 1);
  g->Address = "127.0.0.1";
  g->Net = vnet::NewNet();
  return g;
}

// Null only if the manager cannot be made, which a test then reports. The
// generator defaults to a LoopbackRelayGenerator; policy and quota to none;
// the clock to the real one; the rate of each allocation to no limit.
inline std::shared_ptr<turn::allocation::Manager> NewLoopbackRelayManager(
    std::shared_ptr<logging::LeveledLogger> log, std::shared_ptr<const turn::allocation::PeerPolicy> policy = {},
    std::shared_ptr<turn::allocation::AllocationQuota> quota = {},
    std::shared_ptr<turn::allocation::RelayAddressGenerator> generator = {},
    std::shared_ptr<metrics::Metrics> counts = {}, std::shared_ptr<common::TimeSource> clock = {},
    uint64_t maxBytesPerSecond = 0) {
  auto m = turn::allocation::NewManager(turn::allocation::ManagerConfig{
      .LeveledLogger = std::move(log),
      .RelayAddressGenerator = generator ? std::move(generator) : std::make_shared<LoopbackRelayGenerator>(),
      .PeerPolicy = std::move(policy),
      .Quota = std::move(quota),
      .Metrics = std::move(counts),
      .MaxBytesPerSecond = maxBytesPerSecond,
      .Clock = std::move(clock),
  });
  return m ? *m : nullptr;
}

}  // namespace testsupport
