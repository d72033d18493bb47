// The server's counters and gauges, and their Prometheus text exposition.
//
// Counting is meant for the relay path, so an update is one relaxed add to a
// cell that only the calling thread writes: every Metrics object holds one
// row of cells per thread slot, each row on cache lines of its own, and a
// scrape sums the rows. There is no lock, no map and no string per update;
// every label value comes from a fixed enum.
//
// A server holds a `Metrics*` that may be null (metrics off) and tests it
// before each update:
// `if (metrics_) metrics_->Relayed(Transport::kUDP, Family::kIPv4, Direction::kClientToPeer, n);`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace metrics {

// The transport between client and server that an allocation was made over.
enum class Transport : uint8_t { kUDP, kTCP, kTLS };
inline constexpr size_t kTransports = 3;
// Its label value, also the name the logs give it: "udp", "tcp", "tls".
std::string_view TransportName(Transport t);

// The address family of a relay socket (the relayed address), and so of the
// peers it serves: a relay socket carries only peers of its own family.
enum class Family : uint8_t { kIPv4, kIPv6 };
inline constexpr size_t kFamilies = 2;

// The stream transports, for connection counts.
enum class Stream : uint8_t { kTCP, kTLS };
inline constexpr size_t kStreams = 2;

// Why a stream connection was closed at once after its accept: the cap on
// open connections, the share of its source (an IPv4 address, an IPv6 /64),
// or the budget of connections that have not yet delivered a whole frame.
enum class Refusal : uint8_t { kCap, kPerIP, kUnframed };
inline constexpr size_t kRefusals = 3;

enum class Direction : uint8_t { kClientToPeer, kPeerToClient };
inline constexpr size_t kDirections = 2;

// The request methods a server answers; kOther for any other method number.
enum class Method : uint8_t { kBinding, kAllocate, kRefresh, kCreatePermission, kChannelBind, kOther };
inline constexpr size_t kMethods = 6;

// The method of a STUN message type's method number (RFC 5389, RFC 5766).
constexpr Method MethodFromStun(uint16_t method) {
  switch (method) {
    case 0x001:
      return Method::kBinding;
    case 0x003:
      return Method::kAllocate;
    case 0x004:
      return Method::kRefresh;
    case 0x008:
      return Method::kCreatePermission;
    case 0x009:
      return Method::kChannelBind;
    default:
      return Method::kOther;
  }
}

// Why a request with MESSAGE-INTEGRITY failed to authenticate. A request
// without it (answered with a 401 challenge) is the normal first step of a
// client and not a failure; it shows in the requests counter.
enum class AuthFailure : uint8_t {
  kMissingAttribute,    // NONCE, REALM or USERNAME absent: 400
  kStaleNonce,          // unknown, forged, another client's or expired nonce: 438
  kUnknownUser,         // the AuthHandler does not know the user: 400
  kExpiredCredentials,  // time-limited credentials past their expiry: 400, as an unknown user
  kBadIntegrity,        // MESSAGE-INTEGRITY does not verify (wrong password): 400
  kWrongUser,           // signed by another user than the allocation's owner: 441
};
inline constexpr size_t kAuthFailures = 6;

// Why a datagram or frame from a client or a peer was dropped unanswered.
enum class Drop : uint8_t {
  kMalformed,     // neither a STUN message nor ChannelData that decodes
  kNoAllocation,  // no allocation for its five-tuple
  kNoPermission,  // no permission or channel binding for the peer, or no relay of its family
  kDeniedPeer,    // the peer policy denies the peer address
  kOversized,     // larger than the relay can carry
  kQueueFull,     // a send or write queue was full
  kRateLimited,   // relayed data beyond its allocation's rate in that direction
};
inline constexpr size_t kDrops = 7;

// What a reload reads again: the users file, the shared secrets, the TLS
// certificate and key.
enum class ReloadKind : uint8_t { kUsers, kSecrets, kCertificate };
inline constexpr size_t kReloadKinds = 3;

// The error codes counted under their own label value; any other code is
// counted as "other".
inline constexpr std::array<uint16_t, 14> kErrorCodes{300, 400, 401, 403, 420, 437, 438,
                                                      440, 441, 442, 443, 486, 500, 508};
// Result index 0 is success, 1..14 the codes above, 15 any other code.
inline constexpr size_t kResults = kErrorCodes.size() + 2;

constexpr size_t ResultIndex(int errorCode) {
  for (size_t i = 0; i < kErrorCodes.size(); ++i) {
    if (kErrorCodes[i] == errorCode) return i + 1;
  }
  return kResults - 1;
}

// What the build_info metric reports, and the start time it gives as
// process_start_time_seconds (unless set: the process's start as
// /proc/self/stat gives it, or the moment the Metrics object is made where
// that cannot be read).
struct Options {
  std::string version{};
  std::string revision{};
  std::chrono::system_clock::time_point startTime{};
  // Read at every scrape and added to turn_trace_lines_dropped_total, for a
  // count that is kept elsewhere (a program's output queue counts its own
  // drops). Runs on the HTTP responder's thread: cheap and thread-safe.
  std::function<uint64_t()> traceLinesDropped{};
};

namespace detail {

// Cell offsets within a row: one cell per label combination.
inline constexpr size_t kAllocationsNow = 0;
inline constexpr size_t kAllocationsCreated = kAllocationsNow + kTransports * kFamilies;
inline constexpr size_t kPermissionsNow = kAllocationsCreated + kTransports * kFamilies;
inline constexpr size_t kChannelBindingsNow = kPermissionsNow + 1;
inline constexpr size_t kRelayedDatagrams = kChannelBindingsNow + 1;
inline constexpr size_t kRelayedBytes = kRelayedDatagrams + kTransports * kFamilies * kDirections;
inline constexpr size_t kRequests = kRelayedBytes + kTransports * kFamilies * kDirections;
inline constexpr size_t kAuthFailuresCells = kRequests + kMethods * kResults;
inline constexpr size_t kDropped = kAuthFailuresCells + kAuthFailures;
inline constexpr size_t kConnectionsNow = kDropped + kDrops;
inline constexpr size_t kConnectionsRefused = kConnectionsNow + kStreams;
inline constexpr size_t kTraceLinesDropped = kConnectionsRefused + kStreams * kRefusals;
inline constexpr size_t kCells = kTraceLinesDropped + 1;

// Gauges are kept as unsigned cells that wrap: a thread may take away more
// than it added, and the sum over all rows is still the exact value.
struct alignas(64) Row {
  std::array<std::atomic<uint64_t>, kCells> cells{};
};

// The calling thread's row: -1 until the thread first counts. Row 0 is
// shared by the threads that found every other row taken, and is updated
// with atomic read-modify-writes; rows 1.. belong to one thread each.
inline constinit thread_local int32_t tlsRow = -1;

// Takes a row for the calling thread (released when the thread exits).
int32_t AcquireRow();

// The number of rows every Metrics object holds (the same for all).
size_t RowCount();

}  // namespace detail

class Metrics {
 public:
  explicit Metrics(Options options = {});
  ~Metrics();

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // An allocation made over transport `t` opened (counted now and in the
  // total) or closed a relay of family `f`. An allocation with relays of
  // both families (RFC 8656 dual allocation) counts once under each, and
  // closes each on its own when one relay goes before the other.
  void AllocationOpened(Transport t, Family f) {
    Bump(detail::kAllocationsNow + Index(t) * kFamilies + Index(f), 1);
    Bump(detail::kAllocationsCreated + Index(t) * kFamilies + Index(f), 1);
  }
  void AllocationClosed(Transport t, Family f) {
    Bump(detail::kAllocationsNow + Index(t) * kFamilies + Index(f), uint64_t(-1));
  }

  void PermissionAdded() { Bump(detail::kPermissionsNow, 1); }
  void PermissionRemoved() { Bump(detail::kPermissionsNow, uint64_t(-1)); }
  void ChannelBound() { Bump(detail::kChannelBindingsNow, 1); }
  void ChannelUnbound() { Bump(detail::kChannelBindingsNow, uint64_t(-1)); }

  // One datagram of `bytes` application data relayed in direction `d`
  // through a relay socket of family `f`, for an allocation made over
  // transport `t`.
  void Relayed(Transport t, Family f, Direction d, size_t bytes) { RelayedMany(t, f, d, 1, bytes); }

  // `datagrams` datagrams of `bytes` application data in all, as Relayed;
  // also for those relayed outside the relay loops (counted when the
  // offload gives them back).
  void RelayedMany(Transport t, Family f, Direction d, uint64_t datagrams, uint64_t bytes) {
    const size_t cell = (Index(t) * kFamilies + Index(f)) * kDirections + Index(d);
    Bump(detail::kRelayedDatagrams + cell, datagrams);
    Bump(detail::kRelayedBytes + cell, bytes);
  }

  // A request was answered with a success response or with an error response
  // carrying `errorCode`.
  void RequestSucceeded(Method m) { Bump(detail::kRequests + Index(m) * kResults, 1); }
  void RequestFailed(Method m, int errorCode) {
    Bump(detail::kRequests + Index(m) * kResults + ResultIndex(errorCode), 1);
  }

  void AuthFailed(AuthFailure why) { Bump(detail::kAuthFailuresCells + Index(why), 1); }
  void Dropped(Drop why) { Bump(detail::kDropped + Index(why), 1); }

  void ConnectionOpened(Stream s) { Bump(detail::kConnectionsNow + Index(s), 1); }
  void ConnectionClosed(Stream s) { Bump(detail::kConnectionsNow + Index(s), uint64_t(-1)); }
  // A connection closed at once after its accept, for the reason given.
  void ConnectionRefused(Stream s, Refusal why) {
    Bump(detail::kConnectionsRefused + Index(s) * kRefusals + Index(why), 1);
  }

  void TraceLinesDropped(uint64_t n) { Bump(detail::kTraceLinesDropped, n); }

  // The notAfter time of the TLS certificate being served, set when it is
  // loaded and after each reload. Until it is set the gauge is not exposed
  // (a server without TLS has no certificate to expire).
  void SetCertificateExpiry(std::chrono::system_clock::time_point notAfter);

  // The server began to drain (refusing new allocations): turn_draining 1.
  void SetDraining(bool draining) { draining_.store(draining, std::memory_order_relaxed); }

  // The XDP fast path relays bound channels in the kernel: turn_xdp_active 1.
  void SetFastPathActive(bool active) { fastPathActive_.store(active, std::memory_order_relaxed); }

  // A reload of `kind` ended now, successfully or not (keeping what it had).
  // Not for the relay path: a few atomic stores.
  void RecordReload(ReloadKind kind, bool ok);

  // Appends the Prometheus text exposition (format 0.0.4) of every metric.
  void WriteExposition(std::string& out) const;

  // The content type of that text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  template <typename E>
  static constexpr size_t Index(E e) {
    return static_cast<size_t>(e);
  }

  // Forced inline: GCC otherwise keeps it out of line at -O2, which costs a
  // call per cell on the relay path.
  [[gnu::always_inline]] void Bump(size_t cell, uint64_t n) {
    int32_t row = detail::tlsRow;
    if (row < 0) row = detail::AcquireRow();
    std::atomic<uint64_t>& c = rows_[static_cast<size_t>(row)].cells[cell];
    if (row != 0) {
      // Only this thread writes this cell: a plain load and store, no locked
      // instruction. Scrapes read it concurrently, hence the atomic.
      c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      c.fetch_add(n, std::memory_order_relaxed);
    }
  }

  // The sum of one cell over all rows.
  uint64_t Sum(size_t cell) const;

  const Options options_;
  std::unique_ptr<detail::Row[]> rows_;

  // Set from the program's main thread, read by scrapes on the responder's
  // thread.
  // Milliseconds since the epoch; kNever until first set.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> certificateNotAfterMs_{kNever};
  std::atomic<bool> draining_{false};
  std::atomic<bool> fastPathActive_{false};
  struct LastReload {
    std::atomic<int64_t> atMs{kNever};
    std::atomic<bool> ok{true};
  };
  std::array<LastReload, kReloadKinds> reloads_{};
};

}  // namespace metrics
