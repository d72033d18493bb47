// The allocations of one io thread, keyed by five-tuple: those of its UDP
// socket and of the TCP and TLS connections handed to it.
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "common/timer.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "turn/allocation/allocation.h"
#include "turn/allocation/channel_offload.h"
#include "turn/allocation/expiry_timer.h"
#include "turn/allocation/five_tuple.h"
#include "turn/allocation/live_relay_ports.h"
#include "turn/allocation/peer_policy.h"
#include "turn/allocation/quota.h"
#include "turn/allocation/relay_address_generator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace turn::allocation {

// The relay port a new allocation asks for.
enum class RelayPort : uint8_t {
  kAny,   // whichever the generator opens
  kEven,  // an even one (EVEN-PORT), kMaxEvenPortBinds sockets tried at most
};

// How often, by default, a manager reads what its channel offload relayed.
inline constexpr std::chrono::seconds kOffloadReadInterval{10};

struct ManagerConfig {
  std::shared_ptr<logging::LeveledLogger> LeveledLogger;  // of the manager and its allocations
  // Opens the relay sockets (its AllocatePacketConn and
  // AllocateEvenPacketConn; AllocateConn is never called). Shared with the
  // other managers of the same configuration.
  std::shared_ptr<allocation::RelayAddressGenerator> RelayAddressGenerator;

  // Zero means the protocol's value (300 s); tests set short ones.
  common::Timer::Duration PermissionTimeout{};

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
  // Counts the allocations (by the transport of their origin), their
  // permissions, channel bindings and relayed traffic; null: nothing is
  // counted.
  std::shared_ptr<metrics::Metrics> Metrics{};
  // The most bytes of relayed data per second of each allocation, each way
  // on its own budget (client to peer, peer to client), with a burst of one
  // second; what is beyond it is dropped. 0: no limit; above
  // kMaxBytesPerSecond: that.
  uint64_t MaxBytesPerSecond = 0;
  // Where bound channels of allocations without a byte rate are relayed
  // outside the relay loops (the XDP fast path); null: none. Shared by all
  // managers of a server.
  std::shared_ptr<allocation::ChannelOffload> ChannelOffload{};
  // How often the counts of the channels the offload holds are read into the
  // allocations and the metrics (besides when each binding ends); zero means
  // kOffloadReadInterval.
  common::Timer::Duration OffloadReadInterval{};
  // The io thread that owns the manager; by default the one making it (io
  // thread 0 off the io threads).
  common::OwnerThread Owner{};
  // The time of the allocations' lifetimes, permissions and channel
  // bindings and of the relay loops' log rate limits (RelayLogLimits);
  // null: the real clock. Tests advance their own.
  std::shared_ptr<common::TimeSource> Clock{};
};

// Everything a manager does runs on its owner thread: the requests of its
// clients, the relay loops and timers of its allocations (their sockets and
// timers are made there). An io thread other than the owner must post its
// work to Executor(); a caller off the io threads (a test, a library user's
// own thread) has each call below run on the owner and waits for it.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Prefer NewManager, which checks the configuration.
  explicit Manager(ManagerConfig config);
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The owner thread's executor, for work posted from elsewhere.
  asio::any_io_executor Executor() const { return owner.Executor(); }

  // The allocation of that five-tuple, or null.
  std::shared_ptr<Allocation> GetAllocation(const FiveTuple& fiveTuple) const;

  // A place in the quotas for one more allocation of `username`, or
  // errTotalQuotaReached / errUserQuotaReached. An empty place without
  // quotas.
  common::Result<QuotaPlace> AcquireQuota(std::string_view username);

  // The address families of the relays its generator opens.
  RelayFamilies Families() const { return relayAddressGenerator->Families(); }

  // Opens a relay socket of `family` ("udp4" or "udp6", on a port as `port`
  // asks), counts its port in the live relay ports, arms the lifetime,
  // registers the allocation and starts its relay loop. No even port found
  // is errNoEvenPort (wrapped). `turnSocket` is the listening socket through
  // which the client is served. The allocation keeps `origin` and holds
  // `place` until it is closed.
  //
  // With `additional`, a dual allocation (RFC 8656): a second relay socket of
  // that family beside the first, on a port as `port` asks too, with the
  // same lifetime. Should it not open, the allocation is made with the first
  // alone (HasRelay says which it has).
  common::Result<std::shared_ptr<Allocation>> CreateAllocation(
      const FiveTuple& fiveTuple, std::shared_ptr<common::PacketConn> turnSocket, RelayPort port,
      common::Timer::Duration lifetime, AllocationOrigin origin = {}, QuotaPlace place = {},
      proto::AddressFamily family = proto::AddressFamily::kIPv4,
      std::optional<proto::AddressFamily> additional = std::nullopt);

  // Removes and closes the allocation of that five-tuple, if any; its
  // session line gives `why` (kDeleted: a Refresh with lifetime 0;
  // kConnectionClosed: the TCP or TLS connection ended).
  void DeleteAllocation(const FiveTuple& fiveTuple, EndReason why = EndReason::kDeleted);

  // Ends the relay of family `f` of the five-tuple's allocation (a Refresh
  // with lifetime 0 that names the family, RFC 8656 section 8): the relay
  // alone when the allocation has another one open, else the allocation.
  // False when it has no open relay of that family (or there is none).
  bool DeleteRelay(const FiveTuple& fiveTuple, proto::AddressFamily f);

  // Deletes and closes the allocations served through `turnSocket` (when
  // that socket has failed, nothing can reach them any more).
  void DeleteAllocationsOn(const common::PacketConn& turnSocket);

  // Closes every allocation; stops at the first failure and returns it. The
  // entries leave the table as their relay loops end.
  common::Error Close();

  // The server is closing: every allocation that ends from now on, however,
  // ends for kServerStop (closing the listening sockets ends some before
  // Close reaches them). Thread-safe.
  void MarkStopping() { stopping.store(true, std::memory_order_relaxed); }

 private:
  friend class Allocation;

  // CreateAllocation on the owner thread.
  common::Result<std::shared_ptr<Allocation>> create(const FiveTuple& fiveTuple,
                                                     std::shared_ptr<common::PacketConn> turnSocket, RelayPort port,
                                                     common::Timer::Duration lifetime, AllocationOrigin origin,
                                                     QuotaPlace place, proto::AddressFamily family,
                                                     std::optional<proto::AddressFamily> additional);
  // Opens the next relay of `a` (of `family`, on a port as `port` asks),
  // counts its port live and arms its lifetime.
  common::Error openRelay(Allocation& a, proto::AddressFamily family, RelayPort port,
                          common::Timer::Duration lifetime);
  // The lifetime of relay `index` of `a` ran out: the relay ends, and with
  // the last open one the allocation.
  void relayExpired(const std::shared_ptr<Allocation>& a, size_t index);
  // With an offload, arms offloadReads (NewManager, once the manager is
  // shared); readOffloaded counts what the offload relayed so far for every
  // allocation, then re-arms it.
  friend common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config);
  void startOffloadReads();
  void readOffloaded();
  // DeleteAllocation, but only while the five-tuple's entry is `a`: a relay
  // loop or timer of an allocation that is already gone must not delete a
  // newer allocation of the same five-tuple.
  void deleteAllocationIfCurrent(const std::shared_ptr<Allocation>& a, EndReason why);
  void closeDeleted(const std::shared_ptr<Allocation>& a, EndReason why);
  EndReason endReason(EndReason why) const {
    return stopping.load(std::memory_order_relaxed) ? EndReason::kServerStop : why;
  }

  const common::OwnerThread owner;
  const std::shared_ptr<logging::LeveledLogger> log;
  std::unordered_map<FiveTuple, std::shared_ptr<Allocation>, FiveTupleKeyHash, FiveTupleKeyEqual> allocations;
  const std::shared_ptr<allocation::RelayAddressGenerator> relayAddressGenerator;
  const common::Timer::Duration permissionTimeout;
  const std::shared_ptr<const PeerPolicy> peerPolicy;
  const std::shared_ptr<LiveRelayPorts> liveRelayPorts;  // never null
  const std::shared_ptr<AllocationQuota> quota;
  const std::shared_ptr<metrics::Metrics> metrics;
  const std::shared_ptr<RelayLogLimits> relayLogs;
  const uint64_t maxBytesPerSecond;  // 0: no limit
  const std::shared_ptr<allocation::ChannelOffload> channelOffload;  // null: none
  const common::Timer::Duration offloadReadInterval;
  // Made by NewManager when there is an offload; stopped by Close.
  std::unique_ptr<common::Timer> offloadReads;
  const std::shared_ptr<common::TimeSource> clock;  // never null
  std::atomic<bool> stopping{false};
};

common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config);

}  // namespace turn::allocation
