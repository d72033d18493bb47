// Which accepted stream connections (TURN over TCP or TLS) a server keeps:
// the cap on open connections, a budget for those that have not yet
// delivered a whole frame, and the share of one source in both. Without the
// share, one address reopening silent connections holds every slot; without
// the budget, many sources doing so starve the connections already in use.
#pragma once

#include "common/ip.h"
#include "common/ip_prefix.h"
#include "metrics/metrics.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <unordered_map>

namespace turn {

// The share of one source when ServerConfig::MaxTCPConnectionsPerIP is 0:
// the smaller of 64 and a tenth of the cap (at least 1); 64 without a cap.
size_t DefaultTCPConnectionsPerIP(size_t maxConnections);

// The limits derived from the cap and the share (0 means no limit for the
// cap and the budget; the share is always a number).
struct StreamLimits {
  size_t connections = 0;        // open connections in all
  size_t unframed = 0;           // of them without a whole first frame: half the cap, at least 1
  size_t perSource = 0;          // open connections of one source
  size_t perSourceUnframed = 0;  // of them without a first frame: the share, at most half the budget

  static StreamLimits Of(size_t maxConnections, size_t perSource);
};

class StreamAdmission {
 public:
  // A source: an IPv4 address, or the /64 of an IPv6 address (a host is
  // commonly given a whole /64).
  using SourceKey = common::IPKey;
  static SourceKey SourceOf(const common::IP& ip);

  // Why a connection was refused, and the limit it met (for the log line).
  struct Refused {
    metrics::Refusal reason;
    size_t limit;
  };

  // One admitted connection's place: counted as unframed until Framed(),
  // given back by Release() or the destructor. Move-only; the admission
  // must outlive it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(o.owner_), source_(o.source_), unframed_(o.unframed_) { o.owner_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { Release(); }

    // The connection's first whole frame has arrived: it leaves the
    // unframed budget. Later calls cost one test.
    void Framed() {
      if (unframed_) framedSlow();
    }
    void Release();

   private:
    friend class StreamAdmission;
    Ticket(StreamAdmission* owner, SourceKey source) : owner_(owner), source_(source), unframed_(true) {}
    void framedSlow();

    StreamAdmission* owner_ = nullptr;
    SourceKey source_{};
    bool unframed_ = false;
  };

  explicit StreamAdmission(StreamLimits limits) : limits_(limits) {}
  StreamAdmission(const StreamAdmission&) = delete;
  StreamAdmission& operator=(const StreamAdmission&) = delete;

  // Counts a connection from `source` in, or says which limit it meets: the
  // source's share first (the source is the cause, whatever else is full),
  // then the cap, then the unframed budget.
  std::expected<Ticket, Refused> Admit(const common::IP& source);

  // Connections open now (all), and those without a whole first frame.
  size_t Open() const;
  size_t Unframed() const;
  // Sources holding a connection now.
  size_t Sources() const;

  const StreamLimits& Limits() const { return limits_; }

 private:
  struct Held {
    uint32_t open = 0;
    uint32_t unframed = 0;
  };
  struct SourceHash {
    size_t operator()(const SourceKey& k) const noexcept;
  };

  void framed(const SourceKey& source);
  void release(const SourceKey& source, bool unframed);

  const StreamLimits limits_;
  // Accepts and closes happen on every io thread; a lock per accept and per
  // close (never per frame) guards the counts. An entry lives only while its
  // source holds a connection, so the table is bounded by the open
  // connections.
  mutable std::mutex mu_;
  std::unordered_map<SourceKey, Held, SourceHash> sources_;
  size_t open_ = 0;
  size_t unframed_ = 0;
};

}  // namespace turn
