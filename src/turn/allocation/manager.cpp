/*
 * Keeps the table of allocations, keyed by five-tuple, and opens and closes them with their
 * relays. Lookup, creation and deletion go through owner.Run, while the timer callbacks already
 * fire on the owner thread and check that. Creation opens the relay sockets, enters the allocation
 * in the table and then spawns one loop per relay. An allocation that expires, is deleted or loses
 * its socket leaves the table before it is closed. With a channel offload configured, a repeating
 * timer also has each allocation read its offloaded counts.
 */
#include "turn/allocation/manager.h"

#include "common/runtime.h"
#include "turn/allocation/errors.h"

#include <algorithm>
#include <vector>

namespace turn::allocation {

common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config) {
  if (!config.RelayAddressGenerator) return common::Fail(errRelayAddressGeneratorMustBeSet);
  if (!config.LeveledLogger) return common::Fail(errLeveledLoggerMustBeSet);
  auto m = std::make_shared<Manager>(std::move(config));
  // Kept out of the constructor because it uses weak_from_this, which is empty until a shared_ptr
  // owns the manager; the timer callback would then never find it.
  m->startOffloadReads();
  return m;
}

// A zero or negative permission timeout or read interval falls back to its default. Without a set
// of live relay ports in the config the manager makes its own, which then holds only the ports of
// its own relays.
Manager::Manager(ManagerConfig config)
    : owner(config.Owner),
      log(std::move(config.LeveledLogger)),
      relayAddressGenerator(std::move(config.RelayAddressGenerator)),
      permissionTimeout(config.PermissionTimeout > common::Timer::Duration::zero() ? config.PermissionTimeout
                                                                                   : kPermissionTimeout),
      peerPolicy(std::move(config.PeerPolicy)),
      liveRelayPorts(config.LiveRelayPorts ? std::move(config.LiveRelayPorts) : std::make_shared<LiveRelayPorts>()),
      quota(std::move(config.Quota)),
      metrics(std::move(config.Metrics)),
      relayLogs(std::make_shared<RelayLogLimits>(config.Clock)),
      maxBytesPerSecond(config.MaxBytesPerSecond),
      channelOffload(std::move(config.ChannelOffload)),
      offloadReadInterval(config.OffloadReadInterval > common::Timer::Duration::zero() ? config.OffloadReadInterval
                                                                                       : kOffloadReadInterval),
      clock(common::OrRealClock(config.Clock)) {
  allocations.reserve(64);
}

Manager::~Manager() = default;

// Returns null when nothing is stored under the five-tuple. create calls this from inside its own
// owner.Run, so Run must accept nested calls on the owner thread.
std::shared_ptr<Allocation> Manager::GetAllocation(const FiveTuple& fiveTuple) const {
  return owner.Run([&] {
    auto it = allocations.find(fiveTuple);
    return it == allocations.end() ? nullptr : it->second;
  });
}

// Without a quota the caller gets an empty place, so it can pass the result to CreateAllocation
// the same way in both cases. Unlike the table's methods, this runs on the calling thread.
common::Result<QuotaPlace> Manager::AcquireQuota(std::string_view username) {
  if (!quota) return QuotaPlace();
  return quota->Acquire(username);
}

common::Result<std::shared_ptr<Allocation>> Manager::CreateAllocation(const FiveTuple& fiveTuple,
                                                                      std::shared_ptr<common::PacketConn> turnSocket,
                                                                      RelayPort port,
                                                                      common::Timer::Duration lifetime,
                                                                      AllocationOrigin origin, QuotaPlace place,
                                                                      proto::AddressFamily family,
                                                                      std::optional<proto::AddressFamily> additional) {
  // Capturing by reference and moving from the arguments works because Run hands back create's
  // result, so the lambda has finished before they go out of scope.
  return owner.Run([&] {
    return create(fiveTuple, std::move(turnSocket), port, lifetime, std::move(origin), std::move(place), family,
                  additional);
  });
}

common::Result<std::shared_ptr<Allocation>> Manager::create(const FiveTuple& fiveTuple,
                                                            std::shared_ptr<common::PacketConn> turnSocket,
                                                            RelayPort port, common::Timer::Duration lifetime,
                                                            AllocationOrigin origin, QuotaPlace place,
                                                            proto::AddressFamily family,
                                                            std::optional<proto::AddressFamily> additional) {
  if (fiveTuple.SrcAddr.empty()) return common::Fail(errNilFiveTupleSrcAddr);
  if (fiveTuple.DstAddr.empty()) return common::Fail(errNilFiveTupleDstAddr);
  if (!turnSocket) return common::Fail(errNilTurnSocket);
  // A negative lifetime would expire at once, like zero.
  if (lifetime <= common::Timer::Duration::zero()) return common::Fail(errLifetimeZero);
  // The insertion below would replace an existing entry without notice, so this check is what
  // keeps a live allocation from being pushed out of the table.
  if (GetAllocation(fiveTuple)) {
    return common::Fail(
        common::Error::Wrap(fmt::format("allocation attempt created with duplicate FiveTuple {}", fiveTuple),
                            errDupeFiveTuple));
  }

  auto a = NewAllocation(std::move(turnSocket), fiveTuple, log);
  a->owner = owner;
  a->permissionTimeout = permissionTimeout;
  a->relayLogs = relayLogs;
  a->clock = clock;
  a->peerPolicy = peerPolicy;
  a->liveRelayPorts = liveRelayPorts;
  a->origin = std::move(origin);
  // On any failure below, the place goes back with the dropped allocation.
  a->quotaPlace = std::move(place);

  // Armed before the allocation is published; the shortest lifetime that
  // reaches here is a second, so it cannot fire before the insertion.
  if (common::Error err = openRelay(*a, family, port, lifetime)) return common::Fail(err);
  // The second relay is best effort: if it fails, the allocation goes on with the first. openRelay
  // takes a slot only after the socket is there, so a failure leaves no half-filled relay behind.
  if (additional) {
    if (common::Error err = openRelay(*a, *additional, port, lifetime)) {
      log->Debugf("allocation {} goes on without its {} relay: {}", fiveTuple, RelayNetwork(*additional), err);
    }
  }

  a->metrics = metrics;
  // Counted once under each family it relays.
  for (size_t i = 0; metrics && i < a->relayCount; ++i) {
    // The family comes from the relay's actual address, not from the requested one.
    metrics->AllocationOpened(a->origin.Transport, MetricsFamilyOf(a->relays[i].addr.ip));
  }
  a->createdAt = clock->Now();
  // Zero means no limit. Each direction has its own limit at the full rate: 1000 allows about 1000
  // bytes a second each way, not 1000 shared between them.
  if (maxBytesPerSecond != 0) {
    // Both ways start with a full second's burst.
    a->toPeerLimit = ByteRateLimit(maxBytesPerSecond, a->createdAt);
    a->toClientLimit = ByteRateLimit(maxBytesPerSecond, a->createdAt);
  } else {
    // The offload does not keep a byte rate: a limited allocation relays
    // every channel itself.
    a->channelOffload = channelOffload;
  }
  // From here on lookups find the allocation, so its relays, limits and metrics are set up above.
  allocations.insert_or_assign(fiveTuple, a);
  a->logCreated();

  // Each relay loop owns its allocation until it ends: a deletion drops the
  // table's reference while the loop is still winding down on its closed
  // relay socket, and the loop then still reads the allocation's members.
  // It runs on the owner thread, which opened the relay socket.
  for (size_t i = 0; i < a->relayCount; ++i) {
    // The lambda captures nothing and takes its state as parameters, which are moved into the
    // coroutine frame. Captures would live in the temporary lambda object and dangle once the
    // coroutine outlived this statement.
    common::Spawn(owner.Executor(),
                  [](std::shared_ptr<Allocation> self, std::shared_ptr<Manager> m,
                     size_t index) -> asio::awaitable<void> { co_await self->packetHandler(std::move(m), index); }(
                      a, shared_from_this(), i));
  }
  return a;
}

common::Error Manager::openRelay(Allocation& a, proto::AddressFamily family, RelayPort port,
                                 common::Timer::Duration lifetime) {
  const std::string_view network = RelayNetwork(family);
  auto opened = port == RelayPort::kEven ? relayAddressGenerator->AllocateEvenPacketConn(network, kMaxEvenPortBinds)
                                          : relayAddressGenerator->AllocatePacketConn(network, 0);
  if (!opened) return opened.error();
  // A generator may report success without a socket; that is turned into an error before a relay
  // slot is used.
  if (!opened->conn) return common::Error::New("relay address generator returned no socket");

  // The index stays the relay's identity from here on: its expiry timer and its packet loop both
  // refer to it by this number.
  const size_t index = a.relayCount++;
  Allocation::Relay& relay = a.relays[index];
  relay.socket = std::move(opened->conn);
  relay.addr = opened->relayAddr;
  relay.open = true;
  // Counted in until the relay or the allocation closes.
  liveRelayPorts->Add(relay.addr);
  relay.portLive = true;
  log->Debugf("listening on relay addr: {}", relay.addr);

  // The same deadline the timer below is armed for, on the same clock: at 100 s with a lifetime of
  // 600 s it is 700 s.
  relay.expiresAt = clock->Now() + lifetime;
  // The allocation owns the relay and the relay owns this timer, so a strong reference in the
  // callback would form a cycle and keep the allocation alive. If the manager or the allocation is
  // gone, the expiry does nothing.
  relay.lifetimeTimer = std::make_unique<ExpiryTimer>(
      lifetime,
      [manager = weak_from_this(), weak = a.weak_from_this(), index] {
        auto m = manager.lock();
        auto self = weak.lock();
        if (m && self) m->relayExpired(self, index);
      },
      clock);
  return {};
}

void Manager::relayExpired(const std::shared_ptr<Allocation>& a, size_t index) {
  owner.Check();
  // The expiring relay still counts as open here. With two open, the first expiry closes just that
  // relay; the second finds a count of one and ends the whole allocation.
  if (a->openRelayCount() > 1) {
    a->closeRelay(index, "expired");
  } else {
    deleteAllocationIfCurrent(a, EndReason::kExpired);
  }
}

// Closes the relay of one family, and the whole allocation when it was the last one open. Returns
// false when the five-tuple is unknown or has no open relay of that family.
bool Manager::DeleteRelay(const FiveTuple& fiveTuple, proto::AddressFamily f) {
  return owner.Run([&] {
    auto it = allocations.find(fiveTuple);
    if (it == allocations.end()) return false;
    // A copy of the pointer, because the erase below drops the table's reference while the
    // allocation still has to be closed.
    const std::shared_ptr<Allocation> a = it->second;
    const size_t index = a->openRelayOf(f);
    // kMaxRelays is one past the last valid index and stands for "none found".
    if (index == Allocation::kMaxRelays) return false;
    if (a->openRelayCount() > 1) {
      a->closeRelay(index, "deleted");
    } else {
      allocations.erase(it);
      closeDeleted(a, EndReason::kDeleted);
    }
    return true;
  });
}

// An unknown five-tuple is ignored, so deleting twice is harmless.
void Manager::DeleteAllocation(const FiveTuple& fiveTuple, EndReason why) {
  owner.Run([&] {
    auto it = allocations.find(fiveTuple);
    if (it == allocations.end()) return;
    std::shared_ptr<Allocation> a = std::move(it->second);
    // Erased before closing, so that nothing the close sets off can find the allocation in the
    // table or delete it again.
    allocations.erase(it);
    closeDeleted(a, why);
  });
}

void Manager::deleteAllocationIfCurrent(const std::shared_ptr<Allocation>& a, EndReason why) {
  owner.Check();
  auto it = allocations.find(a->GetFiveTuple());
  // Compares the object as well as the key: after a deletion, a new allocation may be stored under
  // the same five-tuple, and a late expiry of the old one must not remove it.
  if (it == allocations.end() || it->second != a) return;
  allocations.erase(it);
  closeDeleted(a, why);
}

void Manager::DeleteAllocationsOn(const common::PacketConn& turnSocket) {
  owner.Run([&] {
    // Collected first and closed after the walk, since closing inside the predicate could touch
    // the table while it is being iterated. The list also keeps the allocations alive once their
    // entries are gone.
    std::vector<std::shared_ptr<Allocation>> gone;
    std::erase_if(allocations, [&](const auto& entry) {
      // Matches the very socket object, not an equal address.
      if (entry.second->TurnSocket.get() != &turnSocket) return false;
      gone.push_back(entry.second);
      return true;
    });
    for (const auto& a : gone) closeDeleted(a, EndReason::kSocketFailed);
  });
}

void Manager::closeDeleted(const std::shared_ptr<Allocation>& a, EndReason why) {
  // A failure is only logged: the allocation has already left the table, and the deletion stands.
  if (auto err = a->Close(endReason(why))) log->Errorf("Failed to close allocation: {}", err);
}

void Manager::startOffloadReads() {
  // Without an offload there is nothing to read, and offloadReads stays null, which Close allows
  // for.
  if (!channelOffload) return;
  // The timer fires on the owner thread, whichever thread makes it.
  offloadReads = std::make_unique<common::Timer>(
      owner.Executor(), offloadReadInterval,
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readOffloaded();
      },
      clock);
}

void Manager::readOffloaded() {
  owner.Check();
  for (const auto& [key, a] : allocations) a->readOffloaded();
  // Each read arms the next one, so the interval runs from the end of this walk; once stopping is
  // set the chain ends.
  if (!stopping.load(std::memory_order_relaxed)) offloadReads->Reset(offloadReadInterval);
}

common::Error Manager::Close() {
  return owner.Run([&]() -> common::Error {
    // Cancels the pending read before the allocations are closed.
    if (offloadReads) offloadReads->Stop();
    for (const auto& [key, a] : allocations) {
      // Entries are closed in place and stay in the table, unlike in the deletion paths.
      if (auto err = a->Close(EndReason::kServerStop)) return err;
    }
    return {};
  });
}

}  // namespace turn::allocation
