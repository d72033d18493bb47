// The allocations made through one listening socket or stream listener,
// keyed by five-tuple, and the relay-port reservations of EVEN-PORT.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "common/timer.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "turn/allocation/allocation.h"
#include "turn/allocation/expiry_timer.h"
#include "turn/allocation/five_tuple.h"
#include "turn/allocation/live_relay_ports.h"
#include "turn/allocation/peer_policy.h"
#include "turn/allocation/quota.h"
#include "turn/allocation/relay_address_generator.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace turn::allocation {

// How long a reservation made for an EVEN-PORT allocation lives.
inline constexpr std::chrono::seconds kReservationTimeout{30};

// The relay port a new allocation asks for.
enum class RelayPort : uint8_t {
  kAny,   // whichever the generator opens
  kEven,  // an even one (EVEN-PORT), kMaxEvenPortBinds sockets tried at most
};

struct ManagerConfig {
  std::shared_ptr<logging::LeveledLogger> LeveledLogger;  // of the manager and its allocations
  // Opens the relay sockets (its AllocatePacketConn and
  // AllocateEvenPacketConn; AllocateConn is never called). Shared with the
  // other managers of the same configuration.
  std::shared_ptr<allocation::RelayAddressGenerator> RelayAddressGenerator;

  // Zero means the protocol's values (300 s, 30 s); tests set short ones.
  common::Timer::Duration PermissionTimeout{};
  common::Timer::Duration ReservationTimeout{};

  // Which peers the allocations may relay to and from; null allows every
  // peer. Shared, read-only, by all managers of a server.
  std::shared_ptr<const allocation::PeerPolicy> PeerPolicy{};
  // The ports of the server's open relay sockets, which the policy lets
  // peers at the server's own IPs reach. One for all managers of a server,
  // so that allocations of different sockets and threads reach each other;
  // null: the manager makes one of its own.
  std::shared_ptr<allocation::LiveRelayPorts> LiveRelayPorts{};
  // The server's allocation quotas, shared by all its managers; null means
  // no limit.
  std::shared_ptr<AllocationQuota> Quota{};
  // Counts the allocations (as made over `Transport`), their permissions,
  // channel bindings and relayed traffic; null: nothing is counted.
  std::shared_ptr<metrics::Metrics> Metrics{};
  metrics::Transport Transport = metrics::Transport::kUDP;
  // The time of the allocations' lifetimes, permissions, channel bindings
  // and reservations and of the relay loops' log rate limits
  // (RelayLogLimits); null: the real clock. Tests advance their own.
  std::shared_ptr<common::TimeSource> Clock{};
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Prefer NewManager, which checks the configuration.
  explicit Manager(ManagerConfig config);
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The allocation of that five-tuple, or null.
  std::shared_ptr<Allocation> GetAllocation(const FiveTuple& fiveTuple) const;

  // A place in the quotas for one more allocation of `username`, or
  // errTotalQuotaReached / errUserQuotaReached. An empty place without
  // quotas.
  common::Result<QuotaPlace> AcquireQuota(std::string_view username);

  // Opens a relay socket ("udp4", on a port as `port` asks), counts its port
  // in the live relay ports, arms the lifetime, registers the allocation and
  // starts its relay loop. No even port found is errNoEvenPort (wrapped).
  // `turnSocket` is the listening socket through which the client is served.
  // The allocation keeps `origin` and holds `place` until it is closed.
  common::Result<std::shared_ptr<Allocation>> CreateAllocation(const FiveTuple& fiveTuple,
                                                               std::shared_ptr<common::PacketConn> turnSocket,
                                                               RelayPort port,
                                                               common::Timer::Duration lifetime,
                                                               AllocationOrigin origin = {}, QuotaPlace place = {});

  // Removes and closes the allocation of that five-tuple, if any.
  void DeleteAllocation(const FiveTuple& fiveTuple);

  // Closes every allocation; stops at the first failure and returns it. The
  // entries leave the table as their relay loops end.
  common::Error Close();

  // Records for 30 seconds that `token` reserves `port`.
  void CreateReservation(std::string token, uint16_t port);
  // The port reserved by the newest live reservation of `token`.
  std::optional<uint16_t> GetReservation(std::string_view token) const;

 private:
  struct reservation {
    std::string token;
    uint16_t port;
  };

  friend class Allocation;

  void removeReservation(const std::string& token, uint64_t timerId);
  // DeleteAllocation, but only while the five-tuple's entry is `a`: a relay
  // loop or timer of an allocation that is already gone must not delete a
  // newer allocation of the same five-tuple.
  void deleteAllocationIfCurrent(const std::shared_ptr<Allocation>& a);
  void closeDeleted(const std::shared_ptr<Allocation>& a);

  mutable std::shared_mutex lock;  // guards allocations, reservations and reservationTimers
  const std::shared_ptr<logging::LeveledLogger> log;
  // Keyed by five-tuple with the fingerprint's notion of equality.
  std::unordered_map<FiveTuple, std::shared_ptr<Allocation>, FiveTupleKeyHash, FiveTupleKeyEqual> allocations;
  std::vector<reservation> reservations;  // newest last
  std::unordered_map<uint64_t, std::unique_ptr<ExpiryTimer>> reservationTimers;
  uint64_t nextReservationTimer = 0;
  const std::shared_ptr<allocation::RelayAddressGenerator> relayAddressGenerator;
  const common::Timer::Duration permissionTimeout;
  const common::Timer::Duration reservationTimeout;
  const std::shared_ptr<const PeerPolicy> peerPolicy;
  const std::shared_ptr<LiveRelayPorts> liveRelayPorts;  // never null
  const std::shared_ptr<AllocationQuota> quota;
  const std::shared_ptr<metrics::Metrics> metrics;
  const metrics::Transport transport;
  const std::shared_ptr<RelayLogLimits> relayLogs;
  const std::shared_ptr<common::TimeSource> clock;  // never null
};

common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config);

}  // namespace turn::allocation
