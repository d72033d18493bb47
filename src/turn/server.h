// The TURN server: serves the datagram sockets and stream listeners of its
// configuration until Close.
#pragma once

#include "common/error.h"
#include "logging/logger.h"
#include "logging/rate_limit.h"
#include "turn/server_config.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace turn {

namespace server {
class Alternates;
class NonceIssuer;
}
namespace allocation {
class AllocationQuota;
class LiveRelayPorts;
class Manager;
}
class StreamAdmission;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Prefer NewServer, which checks the configuration, draws the nonce key
  // and starts the tasks.
  Server(ServerConfig config, std::unique_ptr<server::NonceIssuer> nonces);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every datagram socket, then every listener of the configuration,
  // in order; a failure does not stop the others. Failures are combined into
  // one error: "Server failed to close; Close error (<first>) ; Close error
  // (<second>) ". The read loops end by themselves on their failing reads;
  // each io thread's manager closes its allocations (posted to that thread).
  // Accepted connections are not closed. Calling Close again closes the
  // sockets again.
  common::Error Close();

  // The lifetime given to channel bindings (10 minutes unless configured).
  std::chrono::nanoseconds ChannelBindTimeout() const { return channelBindTimeout; }

  // Stream connections open now, over all listeners; of them, those that
  // have not yet delivered a whole frame; and those closed at once after
  // their accept, for any of the reasons of metrics::Refusal.
  size_t TCPConnections() const;
  size_t UnframedTCPConnections() const;
  uint64_t RefusedTCPConnections() const { return refusedTCP.load(std::memory_order_relaxed); }

  // The allocations open now, on every io thread (each holds a place in the
  // shared quota from its creation until it is closed).
  uint64_t AllocationCount() const;

  // Starts a drain: from now on every new Allocate is refused with 486
  // (Allocation Quota Reached), or sent to an alternate server (300) when
  // the configuration names one for the client, while the allocations open
  // go on as before (Refresh, permissions, channels, data) until they end.
  // For good; safe from any thread. Ending the process once AllocationCount() is zero, or
  // at a deadline, is the caller's part.
  void Drain();
  bool Draining() const;

  // Whether the allocations open fill ServerConfig::TotalQuota (never
  // without one): new Allocates are refused until one of them ends. One
  // atomic read; safe from any thread.
  bool TotalQuotaReached() const;

 private:
  struct tasks;
  friend struct tasks;
  friend common::Result<std::shared_ptr<Server>> NewServer(ServerConfig config);

  // One manager per io thread and relay address generator.
  common::Error makeManagers();

  const std::shared_ptr<logging::LeveledLogger> log;
  const turn::AuthHandler authHandler;
  const turn::AuthKeysHandler authKeysHandler;
  const std::string realm;
  const std::chrono::nanoseconds channelBindTimeout;
  const std::chrono::nanoseconds maxAllocationLifetime;
  const std::unique_ptr<server::NonceIssuer> nonces;
  const std::shared_ptr<const allocation::PeerPolicy> peerPolicy;
  // Shared by the managers of all sockets and listeners, so that allocations
  // on different sockets and io threads may relay to each other at the
  // server's own IPs.
  const std::shared_ptr<allocation::LiveRelayPorts> liveRelayPorts;
  // Shared by the managers of all sockets and listeners.
  const std::shared_ptr<allocation::AllocationQuota> quota;
  const uint64_t maxBytesPerSecond;  // of each allocation and way; 0: no limit
  const std::shared_ptr<allocation::ChannelOffload> channelOffload;  // null: none
  // Where Allocates go that the quota turns away: for clients over UDP and
  // TCP, and over TLS.
  const std::unique_ptr<const server::Alternates> alternates;
  const std::unique_ptr<const server::Alternates> tlsAlternates;
  const std::vector<PacketConnConfig> packetConnConfigs;
  const std::vector<ListenerConfig> listenerConfigs;
  // The cap, the unframed budget and the per-source share of the stream
  // connections of all listeners.
  const std::unique_ptr<StreamAdmission> admission;
  const std::chrono::nanoseconds tcpFirstFrameTimeout;
  const std::chrono::nanoseconds tcpIdleTimeout;
  std::atomic<uint64_t> refusedTCP{0};
  logging::RateLimitedLog refusedTCPConnections;  // "TCP connection limit"
  // Every datagram can fail, and sources are free to forge over UDP: the
  // read loops' error lines are rate-limited (a few a second, then one line
  // with the count of those suppressed).
  logging::RateLimitedLog datagramErrors;
  const std::shared_ptr<metrics::Metrics> metrics;  // may be null
  // The distinct generators of the configuration (usually one), and the
  // allocation managers: managers[thread * generators.size() + g] serves the
  // clients of io thread `thread` whose sockets use generators[g]. Every
  // client's work runs on one io thread (its UDP socket's, or the one its
  // connection was accepted onto), so each manager is that thread's alone.
  std::vector<std::shared_ptr<RelayAddressGenerator>> generators;
  std::vector<std::shared_ptr<allocation::Manager>> managers;
  const std::shared_ptr<common::TimeSource> clock;  // never null
};

// Checks the configuration, builds the server and starts one task per socket
// and per listener; returns once all are started. A failed check starts and
// closes nothing.
common::Result<std::shared_ptr<Server>> NewServer(ServerConfig config);

// The long-term credential key of RFC 5389 section 15.4 (without SASLprep):
// MD5 of "username:realm:password", byte for byte as given. 16 bytes.
std::vector<uint8_t> GenerateAuthKey(std::string_view username, std::string_view realm, std::string_view password);

}  // namespace turn
