#include "turn/allocation/allocation.h"

#include "common/packet_conn.h"
#include "logging/escape.h"
#include "stun/message.h"
#include "turn/allocation/addr_helpers.h"
#include "turn/allocation/errors.h"
#include "turn/allocation/manager.h"
#include "turn/proto/attributes.h"
#include "turn/proto/channel_data.h"

#include <algorithm>
#include <array>

namespace turn::allocation {

namespace {

// The room a Data indication needs around a full buffer: header, an IPv6
// XOR-PEER-ADDRESS and the DATA attribute header.
constexpr size_t kDataIndicationOverhead = stun::messageHeaderSize + 4 + 20 + 4;

constexpr stun::MessageType kDataIndication = stun::NewType(stun::MethodData, stun::ClassIndication);

}  // namespace

Allocation::Allocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                       std::shared_ptr<logging::LeveledLogger> log)
    : TurnSocket(std::move(turnSocket)), fiveTuple(std::move(fiveTuple)), log(std::move(log)) {}

Allocation::~Allocation() {
  for (Relay& relay : relays) releaseRelayPort(relay);
}

std::shared_ptr<Allocation> NewAllocation(std::shared_ptr<common::PacketConn> turnSocket, FiveTuple fiveTuple,
                                          std::shared_ptr<logging::LeveledLogger> log) {
  return std::make_shared<Allocation>(std::move(turnSocket), std::move(fiveTuple), std::move(log));
}

Allocation::PermissionKey Allocation::permissionKey(const common::Addr& addr) {
  if (addr.net != common::Network::kUDP && addr.net != common::Network::kTCP) return std::nullopt;
  return addr.ip;
}

std::optional<Allocation::PeerKey> Allocation::peerKey(const common::Addr& addr) {
  if (addr.net != common::Network::kUDP) return std::nullopt;
  return PeerKey{addr.ip, addr.port};
}

const std::shared_ptr<Permission>* Allocation::permissionFor(const common::Addr& addr) const {
  auto it = permissions.find(permissionKey(addr));
  return it == permissions.end() ? nullptr : &it->second;
}

const std::shared_ptr<ChannelBind>* Allocation::bindingByNumber(uint16_t number) const {
  auto it = bindingsByNumber.find(number);
  return it == bindingsByNumber.end() ? nullptr : &it->second;
}

const std::shared_ptr<ChannelBind>* Allocation::bindingByPeer(const common::Addr& addr) const {
  const auto k = peerKey(addr);
  if (!k) return nullptr;
  auto it = bindingsByPeer.find(*k);
  return it == bindingsByPeer.end() ? nullptr : &it->second;
}

std::shared_ptr<Permission> Allocation::GetPermission(const common::Addr& addr) const {
  return owner.Run([&]() -> std::shared_ptr<Permission> {
    const auto* p = permissionFor(addr);
    return p ? *p : nullptr;
  });
}

size_t Allocation::PermissionCount() const {
  return owner.Run([&]() -> size_t {
    return permissions.size();
  });
}

common::Error Allocation::AddPermission(std::shared_ptr<Permission> p) {
  return owner.Run([&]() -> common::Error {
    const PermissionKey key = permissionKey(p->Addr);
    if (auto it = permissions.find(key); it != permissions.end()) {
      it->second->refresh(permissionTimeout);
      return {};
    }
    if (permissions.size() >= kMaxPermissions) return errTooManyPermissions;
    installPermission(key, std::move(p));
    return {};
  });
}

void Allocation::installPermission(PermissionKey key, std::shared_ptr<Permission> p) {
  p->allocation = weak_from_this();
  p->start(permissionTimeout);
  const bool added = permissions.insert_or_assign(key, std::move(p)).second;
  if (added && metrics && permissionsCounted) metrics->PermissionAdded();
}

void Allocation::RemovePermission(const common::Addr& addr) {
  owner.Run([&] {
    const bool removed = permissions.erase(permissionKey(addr)) > 0;
    if (removed && metrics && permissionsCounted) metrics->PermissionRemoved();
  });
}

common::Error Allocation::AddChannelBind(std::shared_ptr<ChannelBind> c, common::Timer::Duration lifetime) {
  return owner.Run([&]() -> common::Error {
    const auto* byNumber = bindingByNumber(c->Number);
    const auto* byAddr = bindingByPeer(c->Peer);
    // RFC 5766 section 11.2: a number stays bound to one peer and a peer to one
    // number for the binding's life.
    if ((byNumber ? byNumber->get() : nullptr) != (byAddr ? byAddr->get() : nullptr)) {
      return errSameChannelDifferentPeer;
    }

    if (byNumber) {
      // The binding stays although its permission may not come back: a
      // binding outlives its permission anyway (only the binding is consulted
      // for channel data).
      const std::shared_ptr<ChannelBind> bound = *byNumber;
      bound->refresh(lifetime);
      (void)AddPermission(NewPermission(bound->Peer, log));
      return {};
    }

    if (bindingsByNumber.size() >= kMaxChannelBindings) return errTooManyChannelBindings;
    const PermissionKey key = permissionKey(c->Peer);
    auto permission = permissions.find(key);
    if (permission == permissions.end() && permissions.size() >= kMaxPermissions) return errTooManyPermissions;

    c->allocation = weak_from_this();
    c->start(lifetime);
    const bool bound = bindingsByNumber.emplace(c->Number, c).second;
    if (bound && metrics && channelBindingsCounted) metrics->ChannelBound();
    if (auto k = peerKey(c->Peer)) bindingsByPeer.emplace(*k, c);
    if (permission != permissions.end()) {
      permission->second->refresh(permissionTimeout);
    } else {
      installPermission(key, NewPermission(c->Peer, log));
    }
    offloadChannel(*c);
    return {};
  });
}

bool Allocation::RemoveChannelBind(uint16_t number) {
  return owner.Run([&]() -> bool {
    auto it = bindingsByNumber.find(number);
    if (it == bindingsByNumber.end()) return false;
    if (auto k = peerKey(it->second->Peer)) {
      if (auto p = bindingsByPeer.find(*k); p != bindingsByPeer.end() && p->second == it->second) {
        bindingsByPeer.erase(p);
      }
    }
    reclaimChannel(*it->second);
    bindingsByNumber.erase(it);
    if (metrics && channelBindingsCounted) metrics->ChannelUnbound();
    return true;
  });
}

std::shared_ptr<ChannelBind> Allocation::GetChannelByNumber(uint16_t number) const {
  return owner.Run([&]() -> std::shared_ptr<ChannelBind> {
    const auto* c = bindingByNumber(number);
    return c ? *c : nullptr;
  });
}

std::shared_ptr<ChannelBind> Allocation::GetChannelByAddr(const common::Addr& addr) const {
  return owner.Run([&]() -> std::shared_ptr<ChannelBind> {
    const auto* c = bindingByPeer(addr);
    return c ? *c : nullptr;
  });
}

namespace {

// Re-arms `timer` for `lifetime` and moves `expiresAt` along; false when the
// timer had fired or been stopped already.
bool rearm(ExpiryTimer* timer, std::chrono::steady_clock::time_point& expiresAt, common::Timer::Duration lifetime,
           const std::shared_ptr<common::TimeSource>& clock) {
  if (!timer || !timer->ResetIfPending(lifetime)) return false;
  expiresAt = common::OrRealClock(clock)->Now() + lifetime;
  return true;
}

}  // namespace

size_t Allocation::openRelayOf(proto::AddressFamily f) const {
  for (size_t i = 0; i < relayCount; ++i) {
    if (relays[i].open && proto::FamilyOf(relays[i].addr.ip) == f) return i;
  }
  return kMaxRelays;
}

size_t Allocation::openRelayCount() const {
  return static_cast<size_t>(std::count_if(relays.begin(), relays.begin() + relayCount,
                                           [](const Relay& relay) { return relay.open; }));
}

std::vector<common::Addr> Allocation::RelayAddrs() const {
  return owner.Run([&] {
    std::vector<common::Addr> open;
    for (size_t i = 0; i < relayCount; ++i) {
      if (relays[i].open) open.push_back(relays[i].addr);
    }
    return open;
  });
}

bool Allocation::HasRelay(proto::AddressFamily f) const {
  return owner.Run([&] { return openRelayOf(f) != kMaxRelays; });
}

common::PacketConn* Allocation::RelaySocketFor(const common::Addr& peer) const {
  owner.Check();
  const size_t index = openRelayOf(proto::FamilyOf(peer.ip));
  return index == kMaxRelays ? nullptr : relays[index].socket.get();
}

void Allocation::Refresh(common::Timer::Duration lifetime) {
  owner.Run([&] {
    // A closed allocation has no open relay left to renew.
    bool failed = openRelayCount() == 0;
    for (size_t i = 0; i < relayCount; ++i) {
      Relay& relay = relays[i];
      if (relay.open && !rearm(relay.lifetimeTimer.get(), relay.expiresAt, lifetime, clock)) failed = true;
    }
    if (failed) log->Errorf("Failed to reset allocation timer for {}", fiveTuple);
  });
}

bool Allocation::RefreshRelay(proto::AddressFamily f, common::Timer::Duration lifetime) {
  return owner.Run([&] {
    const size_t index = openRelayOf(f);
    if (index == kMaxRelays) return false;
    if (!rearm(relays[index].lifetimeTimer.get(), relays[index].expiresAt, lifetime, clock)) {
      log->Errorf("Failed to reset allocation timer for {}", fiveTuple);
    }
    return true;
  });
}

common::Timer::Duration Allocation::RemainingLifetime() const {
  return owner.Run([&]() -> common::Timer::Duration {
    const auto now = common::OrRealClock(clock)->Now();
    common::Timer::Duration left = common::Timer::Duration::zero();
    for (size_t i = 0; i < relayCount; ++i) {
      if (relays[i].open) left = std::max(left, relays[i].expiresAt - now);
    }
    return left;
  });
}

std::string_view EndReasonText(EndReason why) {
  switch (why) {
    case EndReason::kDeleted:
      return "deleted";
    case EndReason::kExpired:
      return "expired";
    case EndReason::kConnectionClosed:
      return "connection_closed";
    case EndReason::kSocketFailed:
      return "socket_failed";
    case EndReason::kServerStop:
      return "server_stop";
  }
  return "unknown";
}

// One line each for the start and the end of a session, in key=value form
// for abuse and incident work; the user name is client input, so quoted and
// escaped. Formatted only when info is on.
void Allocation::logCreated() const {
  if (!log || !log->Enabled(logging::LogLevel::kInfo)) return;
  log->Infof("allocation created: user={} transport={} client={} server={} relayed={}",
             logging::Quoted(origin.Username), metrics::TransportName(origin.Transport), fiveTuple.SrcAddr, fiveTuple.DstAddr,
             relayedText());
}

std::string Allocation::relayedText() const {
  std::string text = fmt::format("{}", relays[0].addr);
  for (size_t i = 1; i < relayCount; ++i) text += fmt::format(",{}", relays[i].addr);
  return text;
}

void Allocation::logEnded(EndReason why) const {
  if (!log || !log->Enabled(logging::LogLevel::kInfo)) return;
  const auto lived = std::chrono::duration<double>(common::OrRealClock(clock)->Now() - createdAt).count();
  log->Infof(
      "allocation ended: reason={} user={} transport={} client={} server={} relayed={} duration={:.3f}s "
      "client_to_peer_bytes={} client_to_peer_datagrams={} peer_to_client_bytes={} peer_to_client_datagrams={}",
      EndReasonText(why), logging::Quoted(origin.Username), metrics::TransportName(origin.Transport), fiveTuple.SrcAddr,
      fiveTuple.DstAddr, relayedText(), lived, toPeer.bytes, toPeer.datagrams, toClient.bytes, toClient.datagrams);
}

common::Error Allocation::Close(EndReason why) {
  return owner.Run([&]() -> common::Error {
    if (closed) return {};
    closed = true;
    // What the offload relayed belongs in the session's end line.
    reclaimChannels(kMaxRelays);
    logEnded(why);

    for (const auto& [key, p] : permissions) {
      if (p->lifetimeTimer) p->lifetimeTimer->Stop();
      if (metrics && permissionsCounted) metrics->PermissionRemoved();
    }
    permissionsCounted = false;
    for (const auto& [number, c] : bindingsByNumber) {
      if (c->lifetimeTimer) c->lifetimeTimer->Stop();
      if (metrics && channelBindingsCounted) metrics->ChannelUnbound();
    }
    channelBindingsCounted = false;
    // Deleting an allocation frees its place in the quotas at once, not when
    // the relay loop lets go of it.
    quotaPlace.Release();
    common::Error err;
    for (size_t i = 0; i < relayCount; ++i) {
      if (common::Error closeErr = shutRelay(relays[i]); closeErr && !err) err = closeErr;
    }
    return err;
  });
}

common::Error Allocation::shutRelay(Relay& relay) {
  if (!relay.open) return {};  // closed alone before
  relay.open = false;
  if (metrics) metrics->AllocationClosed(origin.Transport, MetricsFamilyOf(relay.addr.ip));
  if (relay.lifetimeTimer) relay.lifetimeTimer->Stop();
  common::Error err = relay.socket ? relay.socket->Close() : common::Error();
  releaseRelayPort(relay);
  return err;
}

void Allocation::closeRelay(size_t index, std::string_view why) {
  owner.Check();
  reclaimChannels(index);
  Relay& relay = relays[index];
  if (common::Error err = shutRelay(relay)) log->Errorf("Failed to close relay {}: {}", relay.addr, err);
  log->Debugf("relay {} of allocation {} ended ({})", relay.addr, fiveTuple, why);
}

void Allocation::offloadChannel(ChannelBind& c) {
  if (!channelOffload || origin.Transport != metrics::Transport::kUDP) return;
  if (!fiveTuple.SrcAddr.ip.IsV4() || !fiveTuple.DstAddr.ip.IsV4() || !c.Peer.ip.IsV4()) return;
  const size_t index = openRelayOf(proto::AddressFamily::kIPv4);
  if (index == kMaxRelays || !relays[index].socket) return;
  OffloadRoute route{
      .client = fiveTuple.SrcAddr,
      .listening = fiveTuple.DstAddr,
      .relay = relays[index].socket->LocalAddr(),
      .peer = c.Peer,
      .number = c.Number,
  };
  if (common::Error err = channelOffload->Add(route)) {
    log->Debugf("channel {} of allocation {} stays in user space: {}", c.Number, fiveTuple, err);
    return;
  }
  c.offloaded = route;
  c.offloadedRelay = index;
  c.offloadCounted = {};
}

void Allocation::reclaimChannel(ChannelBind& c) {
  if (!c.offloaded || !channelOffload) return;
  countOffloaded(c, channelOffload->Remove(*c.offloaded));
  c.offloaded.reset();
}

void Allocation::readOffloaded() {
  owner.Check();
  if (!channelOffload || closed) return;
  for (const auto& [number, c] : bindingsByNumber) {
    if (c->offloaded) countOffloaded(*c, channelOffload->Read(*c->offloaded));
  }
}

void Allocation::countOffloaded(ChannelBind& c, const OffloadCounts& total) {
  // Counters only grow; a total below what was counted (a route the offload
  // no longer holds reads zero) adds nothing.
  auto more = [](uint64_t now, uint64_t& counted) {
    const uint64_t added = now > counted ? now - counted : 0;
    counted = std::max(now, counted);
    return added;
  };
  OffloadCounts& counted = c.offloadCounted;
  const uint64_t toPeerDatagrams = more(total.toPeerDatagrams, counted.toPeerDatagrams);
  const uint64_t toPeerBytes = more(total.toPeerBytes, counted.toPeerBytes);
  const uint64_t toClientDatagrams = more(total.toClientDatagrams, counted.toClientDatagrams);
  const uint64_t toClientBytes = more(total.toClientBytes, counted.toClientBytes);
  toPeer.bytes += toPeerBytes;
  toPeer.datagrams += toPeerDatagrams;
  toClient.bytes += toClientBytes;
  toClient.datagrams += toClientDatagrams;
  if (metrics) {
    const metrics::Family family = MetricsFamilyOf(relays[c.offloadedRelay].addr.ip);
    metrics->RelayedMany(origin.Transport, family, metrics::Direction::kClientToPeer, toPeerDatagrams, toPeerBytes);
    metrics->RelayedMany(origin.Transport, family, metrics::Direction::kPeerToClient, toClientDatagrams,
                         toClientBytes);
  }
}

void Allocation::reclaimChannels(size_t index) {
  if (!channelOffload) return;
  for (const auto& [number, c] : bindingsByNumber) {
    if (c->offloaded && (index == kMaxRelays || c->offloadedRelay == index)) reclaimChannel(*c);
  }
}

void Allocation::releaseRelayPort(Relay& relay) {
  if (!relay.portLive) return;
  relay.portLive = false;
  liveRelayPorts->Remove(relay.addr);
}

namespace {

// What the relay loops of one thread build their messages in: a relayed
// datagram is encoded and sent before the loop takes the next one, so one set
// per thread serves every allocation on it, and an allocation keeps no
// buffers of its own. Made once per thread; a datagram then costs no
// allocation.
struct RelayScratch {
  proto::ChannelData channelData;
  stun::Message dataIndication;

  RelayScratch() {
    channelData.Raw.reserve(proto::channelDataHeaderSize + kRelayBufferSize);
    dataIndication.Raw.reserve(kDataIndicationOverhead + kRelayBufferSize);
    dataIndication.Attributes.reserve(2);
  }
};

RelayScratch& ThreadRelayScratch() {
  thread_local RelayScratch scratch;
  return scratch;
}

}  // namespace

void Allocation::relayToClient(const Relay& relay, std::span<const uint8_t> payload, const common::Addr& from) {
  metrics::Metrics* const counts = metrics.get();
  if (log->Enabled(logging::LogLevel::kDebug)) {
    log->Debugf("relay socket {} received {} bytes from {}", relay.socket->LocalAddr(), payload.size(), from);
  }

  // Nothing from a peer the policy denies reaches the client, whatever
  // permission or binding there is (the server's own listening ports among
  // them).
  if (!PeerAllowed(from)) {
    if (log->Enabled(logging::LogLevel::kDebug)) {
      log->Debugf("relay socket {} dropped a datagram from denied peer {}", relay.socket->LocalAddr(), from);
    }
    if (counts) counts->Dropped(metrics::Drop::kDeniedPeer);
    return;
  }

  // A binding takes precedence over the permission: a bound peer's data
  // goes out as ChannelData even after its permission has expired.
  // The relay loop runs on the owner thread: the tables are read directly.
  const auto* channel = bindingByPeer(from);
  if (!channel && !permissionFor(from)) {
    relayLogs->noPermission.Infof(*log, "No Permission or Channel exists for {} on allocation {}", from, relay.addr);
    if (counts) counts->Dropped(metrics::Drop::kNoPermission);
    return;
  }

  // Only data that would be relayed spends the budget, and what is over it
  // is dropped before it costs an encoding.
  if (!withinRate(toClientLimit, payload.size())) {
    if (log->Enabled(logging::LogLevel::kDebug)) {
      log->Debugf("relay socket {} dropped {} bytes from {}: over the allocation's rate", relay.socket->LocalAddr(),
                  payload.size(), from);
    }
    if (counts) counts->Dropped(metrics::Drop::kRateLimited);
    return;
  }

  RelayScratch& out = ThreadRelayScratch();
  if (channel) {
    out.channelData.Number = (*channel)->Number;
    out.channelData.Data = payload;
    out.channelData.Encode();
    sendToClient(out.channelData.Raw, "ChannelData", from, payload.size());
    return;
  }

  if (auto err = out.dataIndication.Build(stun::TransactionID, kDataIndication, proto::PeerAddress(from.ip, from.port),
                                          proto::Data(payload))) {
    relayLogs->sendFailures.Errorf(*log, "Failed to send DataIndication from allocation {} {}", from, err);
    return;
  }
  if (log->Enabled(logging::LogLevel::kDebug)) {
    log->Debugf("relaying message from {} to client at {}", from, fiveTuple.SrcAddr);
  }
  sendToClient(out.dataIndication.Raw, "DataIndication", from, payload.size());
}

void Allocation::sendToClient(std::span<const uint8_t> frame, std::string_view kind, const common::Addr& from,
                              size_t payloadSize) {
  metrics::Metrics* const counts = metrics.get();
  if (auto err = TurnSocket->WriteTo(frame, fiveTuple.SrcAddr).err) {
    relayLogs->sendFailures.Errorf(*log, "Failed to send {} from allocation {} {}", kind, from, err);
    if (counts && err.Is(common::errSendQueueFull)) counts->Dropped(metrics::Drop::kQueueFull);
  } else {
    toClient.bytes += payloadSize;
    ++toClient.datagrams;
    if (counts) counts->Relayed(origin.Transport, MetricsFamilyOf(from.ip), metrics::Direction::kPeerToClient, payloadSize);
  }
}

void Allocation::dropOversized(const Relay& relay, const common::Addr& from) {
  // A datagram longer than the buffer arrives cut short; relaying the part
  // that fitted would hand the client corrupted data as if it were whole.
  log->Debugf("relay socket {} dropped a datagram from {}: longer than {} bytes", relay.socket->LocalAddr(), from,
              kRelayBufferSize);
  if (metrics) metrics->Dropped(metrics::Drop::kOversized);
}

asio::awaitable<void> Allocation::packetHandler(std::shared_ptr<Manager> m, size_t index) {
  const Relay& relay = relays[index];
  if (common::BatchReader* batch = relay.socket->Batch()) {
    co_await relayBatches(relay, *batch);
  } else {
    co_await relayReads(relay);
  }
  // A relay socket that ends on its own has failed, and the allocation with
  // it; after a Close the table may still hold the allocation (Manager::Close
  // leaves that to the loops). A relay closed alone leaves the allocation be.
  if (relay.open || closed) m->deleteAllocationIfCurrent(shared_from_this(), EndReason::kSocketFailed);
}

// A host socket: datagrams land in its thread's buffers, and this frame holds
// no buffer of its own.
asio::awaitable<void> Allocation::relayBatches(const Relay& relay, common::BatchReader& batch) {
  co_await batch.ReadEach(kRelayBufferSize, [this, &relay](const common::Datagram& d) {
    if (d.truncated) {
      dropOversized(relay, d.addr);
    } else {
      relayToClient(relay, d.data, d.addr);
    }
  });
}

asio::awaitable<void> Allocation::relayReads(const Relay& relay) {
  std::array<uint8_t, kRelayBufferSize> buffer;
  for (;;) {
    common::ReadFromResult r = co_await relay.socket->ReadFrom(buffer);
    if (r.n > buffer.size() || (r.err && r.err.Is(common::errShortBuffer))) {
      dropOversized(relay, r.addr);
      continue;
    }
    if (r.err) co_return;
    relayToClient(relay, std::span<const uint8_t>(buffer.data(), r.n), r.addr);
  }
}

}  // namespace turn::allocation
