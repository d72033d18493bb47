// One client's relayed transport address (RFC 5766 section 5), or two of
// them, one per address family (a dual allocation, RFC 8656): the relay
// sockets, the permissions and channel bindings that let peers through, the
// lifetimes, and the relay loops that forward what peers send to the client.
#pragma once

#include "common/addr.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/ip.h"
#include "common/packet_conn.h"
#include "common/runtime.h"
#include "common/timer.h"
#include "turn/allocation/expiry_timer.h"
#include "logging/logger.h"
#include "logging/rate_limit.h"
#include "metrics/metrics.h"
#include "turn/allocation/channel_bind.h"
#include "turn/allocation/channel_offload.h"
#include "turn/allocation/five_tuple.h"
#include "turn/allocation/live_relay_ports.h"
#include "turn/allocation/peer_policy.h"
#include "turn/allocation/permission.h"
#include "turn/allocation/quota.h"
#include "turn/allocation/rate_limit.h"
#include "stun/message.h"
#include "turn/proto/attributes.h"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace turn::allocation {

class Manager;

// Size of the relay loop's receive buffer: a peer datagram larger than this
// is dropped, never relayed cut short.
inline constexpr size_t kRelayBufferSize = 1500;

// The most permissions (peer IPs) one allocation holds; installing one more
// fails with errTooManyPermissions.
inline constexpr size_t kMaxPermissions = 1000;

// The most channel bindings one allocation holds; binding one more (a new
// number) fails with errTooManyChannelBindings, a refresh always succeeds.
// The channel numbers alone would allow 16,384 (about 13.6 MB).
inline constexpr size_t kMaxChannelBindings = 1000;

// Who made an allocation, and with which request. Later requests on the
// five-tuple are checked against it: they must be signed by the same user
// (RFC 5766 section 4), and an Allocate that repeats the transaction ID is a
// retransmission whose lost answer is sent again.
struct AllocationOrigin {
  std::string Username{};
  std::string Realm{};
  stun::TransactionIDBytes TransactionID{};
  std::string ReservationToken{};  // handed out with the answer; empty if none
  // The transport the client is served over (for the metrics).
  metrics::Transport Transport = metrics::Transport::kUDP;
};

// Why an allocation ended, as its session line says.
enum class EndReason : uint8_t {
  kDeleted,           // a Refresh with lifetime 0, or a direct Close
  kExpired,           // its lifetime ran out
  kConnectionClosed,  // the TCP or TLS connection it was made over ended
  kSocketFailed,      // its relay socket or the listening socket it is served through failed
  kServerStop,        // the server is closing
};
std::string_view EndReasonText(EndReason why);

// Application data relayed one way over an allocation's life.
struct Traffic {
  uint64_t bytes = 0;
  uint64_t datagrams = 0;
};

// The relay loops' log lines that a peer or a client can cause for every
// datagram (a client that stops reading fills its queue; any peer may send
// to a relay socket): a few a second per kind pass, then one line counts
// the rest. One set per manager, shared by its allocations, so the lines
// stay bounded however many allocations fail at once.
struct RelayLogLimits {
  explicit RelayLogLimits(std::shared_ptr<common::TimeSource> clock = {})
      : sendFailures("Failed to send from allocation", logging::RateLimiter::kDefaultBurst,
                     logging::RateLimiter::kDefaultWindow, clock),
        noPermission("No Permission or Channel exists", logging::RateLimiter::kDefaultBurst,
                     logging::RateLimiter::kDefaultWindow, std::move(clock)) {}

  logging::RateLimitedLog sendFailures;
  logging::RateLimitedLog noPermission;
};

// Owned, as all of its manager, by the manager's io thread: requests, the
// relay loop and the timers that touch an allocation all run there. The
// methods below, called off the io threads (a test), run there too.
class Allocation : public std::enable_shared_from_this<Allocation> {
 public:
  // Prefer NewAllocation. The manager opens the relays (with their lifetime
  // timers) before it publishes the allocation.
  Allocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
             std::shared_ptr<logging::LeveledLogger> log);
  ~Allocation();

  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  std::shared_ptr<common::PacketConn> TurnSocket;  // the server's listening socket

  // The first relayed transport address reported to the client (a dual
  // allocation's IPv4 one), and its socket, owned by the allocation. Both
  // are set before publication and never change; the socket is closed when
  // its relay ends.
  const common::Addr& RelayAddr() const { return relays[0].addr; }
  const std::shared_ptr<common::PacketConn>& RelaySocket() const { return relays[0].socket; }
  // The relayed transport addresses still open, the first relay's first.
  std::vector<common::Addr> RelayAddrs() const;
  // Whether a relay of family `f` is open.
  bool HasRelay(proto::AddressFamily f) const;
  // The open relay socket of the peer's address family, through which data
  // for `peer` leaves, or null when the allocation has none (a mismatch of
  // families, RFC 6156 section 6.2). On the owner thread.
  common::PacketConn* RelaySocketFor(const common::Addr& peer) const;

  const FiveTuple& GetFiveTuple() const { return fiveTuple; }
  const AllocationOrigin& Origin() const { return origin; }
  // Whether a request signed by this user and realm may act on the allocation.
  bool OwnedBy(std::string_view username, std::string_view realm) const {
    return username == origin.Username && realm == origin.Realm;
  }

  // The peer policy of the server: may the allocation relay to and from the
  // peer (Allows, which at the server's own IPs admits the server's open
  // relay ports) or install a permission for the IP (AllowsIP)? Always true
  // without a policy. Cheap enough for every packet.
  bool PeerAllowed(const common::Addr& peer) const {
    return !peerPolicy || peerPolicy->Allows(peer, liveRelayPorts.get());
  }
  bool PeerIPAllowed(const common::IP& ip) const { return !peerPolicy || peerPolicy->AllowsIP(ip); }

  // The permission installed for the address's IP, or null.
  std::shared_ptr<Permission> GetPermission(const common::Addr& addr) const;
  // Installs `p` for its peer IP, or refreshes the one already installed for
  // that IP (then `p` is dropped). A new IP beyond kMaxPermissions is
  // errTooManyPermissions and installs nothing.
  common::Error AddPermission(std::shared_ptr<Permission> p);
  // Removes the permission for the address's IP; does not stop its timer.
  void RemovePermission(const common::Addr& addr);
  size_t PermissionCount() const;

  // Installs `c` for `lifetime`, or refreshes the identical binding already
  // installed; either way installs or refreshes the peer's permission. A
  // number bound to another peer, or a peer bound to another number, is
  // errSameChannelDifferentPeer; a new binding when the allocation holds
  // kMaxChannelBindings is errTooManyChannelBindings; a peer IP without a
  // permission when the allocation holds kMaxPermissions is
  // errTooManyPermissions. Each changes nothing.
  common::Error AddChannelBind(std::shared_ptr<ChannelBind> c, common::Timer::Duration lifetime);
  // Removes the binding with that number; false when there is none.
  bool RemoveChannelBind(uint16_t number);
  // Both lookups are one hash lookup each, without allocation.
  std::shared_ptr<ChannelBind> GetChannelByNumber(uint16_t number) const;
  // The binding whose peer equals `addr` by AddrEqual, or null.
  std::shared_ptr<ChannelBind> GetChannelByAddr(const common::Addr& addr) const;

  // Re-arms the lifetime of each open relay.
  void Refresh(common::Timer::Duration lifetime);
  // Re-arms the lifetime of the relay of family `f` only (RFC 8656 section
  // 8); false when no relay of that family is open.
  bool RefreshRelay(proto::AddressFamily f, common::Timer::Duration lifetime);
  // The longest lifetime left from now among the open relays (zero once it
  // has run out).
  common::Timer::Duration RemainingLifetime() const;
  // The time of its timers; null: the real clock.
  const std::shared_ptr<common::TimeSource>& Clock() const { return clock; }

  // Stops every timer, gives the allocation's quota place back, closes the
  // relay sockets (which ends the relay loops) and takes their ports off the
  // server's live relay ports, and logs the session's end (info) with `why`.
  // Only the first call does anything; later ones succeed at once.
  common::Error Close(EndReason why = EndReason::kDeleted);

  // Counts one datagram of `bytes` application data that a handler relayed
  // from the client to a peer. On the owner thread: plain integers.
  void CountedToPeer(size_t bytes) {
    toPeer.bytes += bytes;
    ++toPeer.datagrams;
  }
  // Whether `bytes` of the client's data may go on to a peer within the
  // allocation's rate (ManagerConfig::MaxBytesPerSecond), taking them from
  // its client-to-peer budget if so. Reads the clock only when a rate is
  // set. On the owner thread: plain integers.
  bool WithinRateToPeer(size_t bytes) { return withinRate(toPeerLimit, bytes); }

  // What was relayed so far each way; on the owner thread.
  Traffic ToPeer() const { return toPeer; }
  Traffic ToClient() const { return toClient; }

 private:
  // `limit` lets `bytes` through (taking them); the clock is read only when
  // a rate is set.
  bool withinRate(ByteRateLimit& limit, size_t bytes) const {
    return !limit.Limited() || limit.Take(bytes, common::OrRealClock(clock)->Now());
  }
  friend class Manager;

  // RFC 5766 section 8: a permission covers every port of the peer IP, so the
  // key is the IP alone; addresses that are neither UDP nor TCP share nullopt.
  using PermissionKey = std::optional<common::IP>;
  static PermissionKey permissionKey(const common::Addr& addr);

  // A binding's peer: IP (IPv4-mapped equal to IPv4, as AddrEqual) and port.
  // Only UDP addresses have one.
  struct PeerKey {
    common::IP ip;
    uint16_t port = 0;
    friend bool operator==(const PeerKey&, const PeerKey&) = default;
  };
  struct PeerKeyHash {
    size_t operator()(const PeerKey& k) const noexcept { return k.ip.Hash() * 31 + k.port; }
  };
  static std::optional<PeerKey> peerKey(const common::Addr& addr);

  void installPermission(PermissionKey key, std::shared_ptr<Permission> p);
  // The table entries, looked up on the owner thread (the relay loop, and
  // the public methods once there): no hop, no reference count per packet.
  const std::shared_ptr<Permission>* permissionFor(const common::Addr& addr) const;
  const std::shared_ptr<ChannelBind>* bindingByNumber(uint16_t number) const;
  const std::shared_ptr<ChannelBind>* bindingByPeer(const common::Addr& addr) const;

  // One relayed transport address: its socket, its own lifetime (a Refresh
  // may renew or delete one family's relay of a dual allocation, RFC 8656
  // section 8), and its port in liveRelayPorts.
  struct Relay {
    common::Addr addr;
    std::shared_ptr<common::PacketConn> socket;
    std::unique_ptr<ExpiryTimer> lifetimeTimer;
    std::chrono::steady_clock::time_point expiresAt{};
    bool portLive = false;  // counted in liveRelayPorts
    bool open = false;      // from its opening until it or the allocation closes
  };
  // A dual allocation has two relays, the IPv4 one first; any other one.
  static constexpr size_t kMaxRelays = 2;

  // The index of the open relay of family `f`, or kMaxRelays for none.
  size_t openRelayOf(proto::AddressFamily f) const;
  size_t openRelayCount() const;
  // Ends relay `index` alone (its lifetime ran out, or a Refresh deleted
  // it) while the allocation goes on with its other relay.
  void closeRelay(size_t index, std::string_view why);
  // Stops the relay's timer, closes its socket and takes its port off the
  // live relay ports, once; returns the socket's failure to close.
  common::Error shutRelay(Relay& relay);

  // Hands a newly installed binding's route to channelOffload when the
  // offload may relay it (a UDP client, IPv4 throughout, no byte rate).
  void offloadChannel(ChannelBind& c);
  // Takes the binding's route back from the offload, if it holds it, and
  // counts what the offload relayed as relayed by the allocation.
  void reclaimChannel(ChannelBind& c);
  // Counts what the offload relayed for every binding it holds so far (the
  // manager's periodic read), keeping the routes there.
  void readOffloaded();
  // Counts the part of `total`, the offload's count for the binding since it
  // was added, that is not counted yet.
  void countOffloaded(ChannelBind& c, const OffloadCounts& total);
  // Reclaims every binding the offload holds on relay `index` (all relays:
  // kMaxRelays).
  void reclaimChannels(size_t index);

  // The relay loop of relay `index`: peer datagrams to the client, until the
  // relay socket fails; then it deletes the allocation through the manager.
  // A relay closed alone (its lifetime, or a Refresh) just ends.
  asio::awaitable<void> packetHandler(std::shared_ptr<Manager> m, size_t index);
  // Its two ways of reading: the batch path of a host socket, or ReadFrom.
  asio::awaitable<void> relayBatches(const Relay& relay, common::BatchReader& batch);
  asio::awaitable<void> relayReads(const Relay& relay);
  // Sends one peer datagram that reached `relay` on to the client, as
  // ChannelData or as a Data indication, or drops it.
  void relayToClient(const Relay& relay, std::span<const uint8_t> payload, const common::Addr& from);
  // Writes a frame for the client (ChannelData or a Data indication) and
  // counts it as relayed, or as dropped when the socket's queue is full.
  void sendToClient(std::span<const uint8_t> frame, std::string_view kind, const common::Addr& from,
                    size_t payloadSize);
  void dropOversized(const Relay& relay, const common::Addr& from);
  // The session lines (info): made, once published; ended, from Close.
  void logCreated() const;
  void logEnded(EndReason why) const;
  // The relayed addresses for the session lines: "IP:port", or two joined by
  // a comma for a dual allocation.
  std::string relayedText() const;
  // Takes the relay's port off liveRelayPorts, once.
  void releaseRelayPort(Relay& relay);

  const FiveTuple fiveTuple;
  const std::shared_ptr<logging::LeveledLogger> log;
  // Its manager's thread (set before publication); the public methods run
  // there, those called off the io threads posted and waited for.
  common::OwnerThread owner;

  std::unordered_map<PermissionKey, std::shared_ptr<Permission>> permissions;
  // The entries of `permissions` are counted in the metrics until Close
  // takes them all off at once. So each one is taken off exactly once, by
  // its removal or by Close.
  bool permissionsCounted = true;

  // Each binding is in both tables: one binding per number and per peer.
  std::unordered_map<uint16_t, std::shared_ptr<ChannelBind>> bindingsByNumber;
  std::unordered_map<PeerKey, std::shared_ptr<ChannelBind>, PeerKeyHash> bindingsByPeer;
  bool channelBindingsCounted = true;  // as permissionsCounted

  // Set by the manager before publication; null: nothing is counted.
  std::shared_ptr<metrics::Metrics> metrics;
  // Set by the manager before publication; never null once the relay loop runs.
  std::shared_ptr<RelayLogLimits> relayLogs;
  // Set by the manager before publication for an allocation without a byte
  // rate; null: every channel is relayed here.
  std::shared_ptr<ChannelOffload> channelOffload;

  // Opened by the manager before publication: relays[0] always, relays[1]
  // for a dual allocation.
  std::array<Relay, kMaxRelays> relays;
  size_t relayCount = 0;
  // The time of the lifetimes, permissions, bindings and expiresAt; null:
  // the real clock. Set by the manager before publication.
  std::shared_ptr<common::TimeSource> clock;
  common::Timer::Duration permissionTimeout = kPermissionTimeout;
  std::shared_ptr<const PeerPolicy> peerPolicy;  // null: every peer allowed
  // The server's open relay ports; each relay's address is counted in them
  // from the opening of its socket until its end (or the allocation's
  // destruction, whichever is first) while its portLive is set.
  std::shared_ptr<LiveRelayPorts> liveRelayPorts;
  AllocationOrigin origin;
  QuotaPlace quotaPlace;

  std::chrono::steady_clock::time_point createdAt{};  // on the clock above
  // Owned by the owner thread (the handlers and the relay loop): plain
  // integers, for the session's end line.
  Traffic toPeer;
  Traffic toClient;
  // The byte budgets of each way, set by the manager before publication;
  // without a rate they let everything through. Owned like the counts above.
  ByteRateLimit toPeerLimit;
  ByteRateLimit toClientLimit;
  bool closed = false;
};

std::shared_ptr<Allocation> NewAllocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                                          std::shared_ptr<logging::LeveledLogger> log);

}  // namespace turn::allocation
