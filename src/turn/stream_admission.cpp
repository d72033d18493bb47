/*
 * Derives the connection limits and keeps the counts that decide whether an accepted stream
 * connection may stay. Admit checks and counts under one lock and hands out a Ticket; the ticket
 * later calls back through framed and release, so each place is given back once, however the
 * connection ends. The totals and the per-source table change together under mu_.
 */
#include "turn/stream_admission.h"

#include <algorithm>

namespace turn {

namespace {

constexpr size_t kMaxDefaultPerSource = 64;

}  // namespace

size_t DefaultTCPConnectionsPerIP(size_t maxConnections) {
  if (maxConnections == 0) return kMaxDefaultPerSource;
  // A cap of 200 gives 20, 1024 gives 102 cut to 64, and 5 gives 0 raised to 1.
  return std::clamp<size_t>(maxConnections / 10, 1, kMaxDefaultPerSource);
}

StreamLimits StreamLimits::Of(size_t maxConnections, size_t perSource) {
  StreamLimits l;
  l.connections = maxConnections;
  // A cap of 1 must give 1 here, since 0 would mean no budget limit. With a cap of 1024 and a
  // share of 0, the budget is 512 and both per-source limits are 64.
  l.unframed = maxConnections == 0 ? 0 : std::max<size_t>(maxConnections / 2, 1);
  l.perSource = perSource == 0 ? DefaultTCPConnectionsPerIP(maxConnections) : perSource;
  // A source never fills the budget alone, even with a share set above it:
  // a newcomer from elsewhere still finds room.
  l.perSourceUnframed = l.unframed == 0 ? l.perSource : std::min(l.perSource, std::max<size_t>(l.unframed / 2, 1));
  return l;
}

StreamAdmission::SourceKey StreamAdmission::SourceOf(const common::IP& ip) {
  // Addresses for which no key can be made fall back to the same default key, so they share one
  // source's limits.
  SourceKey k = common::IPKey::Of(ip).value_or(SourceKey{});
  if (!k.v4) k.lo = 0;
  return k;
}

size_t StreamAdmission::SourceHash::operator()(const SourceKey& k) const noexcept {
  // The low word of an IPv6 key is zero; an IPv4 key has only the low word.
  const uint64_t x = (k.hi ^ (k.lo * 0x9E3779B97F4A7C15ull)) + (k.v4 ? 1 : 0);
  return static_cast<size_t>((x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull);
}

std::expected<StreamAdmission::Ticket, StreamAdmission::Refused> StreamAdmission::Admit(const common::IP& ip) {
  const SourceKey source = SourceOf(ip);
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  // Works on a copy, so a refused source leaves no entry in the table.
  const Held held = it == sources_.end() ? Held{} : it->second;
  if (held.open >= limits_.perSource) return std::unexpected(Refused{metrics::Refusal::kPerIP, limits_.perSource});
  if (held.unframed >= limits_.perSourceUnframed) {
    return std::unexpected(Refused{metrics::Refusal::kPerIP, limits_.perSourceUnframed});
  }
  if (limits_.connections != 0 && open_ >= limits_.connections) {
    return std::unexpected(Refused{metrics::Refusal::kCap, limits_.connections});
  }
  if (limits_.unframed != 0 && unframed_ >= limits_.unframed) {
    return std::unexpected(Refused{metrics::Refusal::kUnframed, limits_.unframed});
  }
  // The entry is made before any count is raised: if the insertion throws, the counts are
  // unchanged.
  if (it == sources_.end()) it = sources_.emplace(source, Held{}).first;
  ++it->second.open;
  ++it->second.unframed;
  ++open_;
  ++unframed_;
  return Ticket(this, source);
}

void StreamAdmission::framed(const SourceKey& source) {
  std::lock_guard lock(mu_);
  --unframed_;
  if (auto it = sources_.find(source); it != sources_.end()) --it->second.unframed;
}

// `unframed` tells whether the connection still counts in the unframed budget. Once framed() has
// run it must be false, or the unsigned counts would be lowered twice and could wrap.
void StreamAdmission::release(const SourceKey& source, bool unframed) {
  std::lock_guard lock(mu_);
  --open_;
  if (unframed) --unframed_;
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  --it->second.open;
  if (unframed) --it->second.unframed;
  if (it->second.open == 0) sources_.erase(it);
}

size_t StreamAdmission::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t StreamAdmission::Unframed() const {
  std::lock_guard lock(mu_);
  return unframed_;
}

size_t StreamAdmission::Sources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

StreamAdmission::Ticket& StreamAdmission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    // The place held so far is given back first, or it would stay counted after its owner is
    // overwritten.
    Release();
    owner_ = o.owner_;
    source_ = o.source_;
    unframed_ = o.unframed_;
    o.owner_ = nullptr;
  }
  return *this;
}

// A moved-from ticket can still have the flag set but has no owner, hence the test.
void StreamAdmission::Ticket::framedSlow() {
  unframed_ = false;
  if (owner_) owner_->framed(source_);
}

// Clearing the owner makes a second call, such as the destructor's after an explicit Release, do
// nothing.
void StreamAdmission::Ticket::Release() {
  if (!owner_) return;
  owner_->release(source_, unframed_);
  owner_ = nullptr;
  unframed_ = false;
}

}  // namespace turn
