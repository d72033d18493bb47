#include "turn/allocation/manager.h"

#include "common/runtime.h"
#include "turn/allocation/errors.h"

#include <algorithm>

namespace turn::allocation {

common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config) {
  if (!config.RelayAddressGenerator) return common::Fail(errRelayAddressGeneratorMustBeSet);
  if (!config.LeveledLogger) return common::Fail(errLeveledLoggerMustBeSet);
  return std::make_shared<Manager>(std::move(config));
}

Manager::Manager(ManagerConfig config)
    : log(std::move(config.LeveledLogger)),
      relayAddressGenerator(std::move(config.RelayAddressGenerator)),
      permissionTimeout(config.PermissionTimeout > common::Timer::Duration::zero() ? config.PermissionTimeout
                                                                                   : kPermissionTimeout),
      reservationTimeout(config.ReservationTimeout > common::Timer::Duration::zero() ? config.ReservationTimeout
                                                                                     : kReservationTimeout),
      peerPolicy(std::move(config.PeerPolicy)),
      liveRelayPorts(config.LiveRelayPorts ? std::move(config.LiveRelayPorts) : std::make_shared<LiveRelayPorts>()),
      quota(std::move(config.Quota)),
      metrics(std::move(config.Metrics)),
      transport(config.Transport),
      relayLogs(std::make_shared<RelayLogLimits>(config.Clock)),
      clock(common::OrRealClock(config.Clock)) {
  allocations.reserve(64);
}

Manager::~Manager() = default;

std::shared_ptr<Allocation> Manager::GetAllocation(const FiveTuple& fiveTuple) const {
  std::shared_lock l(lock);
  auto it = allocations.find(fiveTuple);
  return it == allocations.end() ? nullptr : it->second;
}

common::Result<QuotaPlace> Manager::AcquireQuota(std::string_view username) {
  if (!quota) return QuotaPlace();
  return quota->Acquire(username);
}

common::Result<std::shared_ptr<Allocation>> Manager::CreateAllocation(const FiveTuple& fiveTuple,
                                                                      std::shared_ptr<common::PacketConn> turnSocket,
                                                                      RelayPort port,
                                                                      common::Timer::Duration lifetime,
                                                                      AllocationOrigin origin, QuotaPlace place) {
  if (fiveTuple.SrcAddr.empty()) return common::Fail(errNilFiveTupleSrcAddr);
  if (fiveTuple.DstAddr.empty()) return common::Fail(errNilFiveTupleDstAddr);
  if (!turnSocket) return common::Fail(errNilTurnSocket);
  // A negative lifetime would expire at once, like zero.
  if (lifetime <= common::Timer::Duration::zero()) return common::Fail(errLifetimeZero);
  if (GetAllocation(fiveTuple)) {
    return common::Fail(
        common::Error::Wrap(fmt::format("allocation attempt created with duplicate FiveTuple {}", fiveTuple),
                            errDupeFiveTuple));
  }

  auto a = NewAllocation(std::move(turnSocket), fiveTuple, log);
  a->permissionTimeout = permissionTimeout;
  a->relayLogs = relayLogs;
  a->clock = clock;
  a->peerPolicy = peerPolicy;
  a->liveRelayPorts = liveRelayPorts;
  a->origin = std::move(origin);
  // On any failure below, the place goes back with the dropped allocation.
  a->quotaPlace = std::move(place);

  auto relay = port == RelayPort::kEven ? relayAddressGenerator->AllocateEvenPacketConn("udp4", kMaxEvenPortBinds)
                                         : relayAddressGenerator->AllocatePacketConn("udp4", 0);
  if (!relay) return common::Fail(relay.error());
  if (!relay->conn) return common::Fail(common::Error::New("relay address generator returned no socket"));
  a->RelaySocket = std::move(relay->conn);
  a->RelayAddr = relay->relayAddr;
  // Counted in until the allocation closes.
  liveRelayPorts->Add(a->RelayAddr);
  a->relayPortLive = true;
  log->Debugf("listening on relay addr: {}", a->RelayAddr);

  // Armed before the allocation is published; the shortest lifetime that
  // reaches here is a second, so it cannot fire before the insertion.
  a->expiresAt.store(clock->Now() + lifetime, std::memory_order_relaxed);
  a->lifetimeTimer = std::make_unique<ExpiryTimer>(
      lifetime,
      [manager = weak_from_this(), weak = std::weak_ptr<Allocation>(a)] {
        auto m = manager.lock();
        auto self = weak.lock();
        if (m && self) m->deleteAllocationIfCurrent(self);
      },
      clock);

  // Counted before it is published, so that its Close, which may come at
  // once from another thread, always finds it counted.
  a->metrics = metrics;
  a->transport = transport;
  if (metrics) metrics->AllocationOpened(transport);
  {
    std::unique_lock l(lock);
    allocations.insert_or_assign(fiveTuple, a);
  }

  // The relay loop owns its allocation until it ends: a deletion drops the
  // table's reference while the loop is still winding down on its closed
  // relay socket, and the loop then still reads the allocation's members.
  // A host relay socket is read on its own io thread (the one that opened
  // it: the thread serving this request).
  common::BatchReader* batch = a->RelaySocket->Batch();
  common::Spawn(batch ? batch->GetExecutor() : common::Executor(),
                [](std::shared_ptr<Allocation> self, std::shared_ptr<Manager> m) -> asio::awaitable<void> {
                  co_await self->packetHandler(std::move(m));
                }(a, shared_from_this()));
  return a;
}

void Manager::DeleteAllocation(const FiveTuple& fiveTuple) {
  std::shared_ptr<Allocation> a;
  {
    std::unique_lock l(lock);
    auto it = allocations.find(fiveTuple);
    if (it == allocations.end()) return;
    a = std::move(it->second);
    allocations.erase(it);
  }
  closeDeleted(a);
}

void Manager::deleteAllocationIfCurrent(const std::shared_ptr<Allocation>& a) {
  {
    std::unique_lock l(lock);
    auto it = allocations.find(a->GetFiveTuple());
    if (it == allocations.end() || it->second != a) return;
    allocations.erase(it);
  }
  closeDeleted(a);
}

void Manager::closeDeleted(const std::shared_ptr<Allocation>& a) {
  // The manager's lock is not held while the allocation closes.
  if (auto err = a->Close()) log->Errorf("Failed to close allocation: {}", err);
}

common::Error Manager::Close() {
  std::unique_lock l(lock);
  for (const auto& [key, a] : allocations) {
    if (auto err = a->Close()) return err;
  }
  return {};
}

void Manager::CreateReservation(std::string token, uint16_t port) {
  std::unique_lock l(lock);
  const uint64_t id = nextReservationTimer++;
  reservationTimers.emplace(id, std::make_unique<ExpiryTimer>(
                                    reservationTimeout,
                                    [manager = weak_from_this(), token, id] {
                                      if (auto m = manager.lock()) m->removeReservation(token, id);
                                    },
                                    clock));
  reservations.push_back(reservation{std::move(token), port});
}

void Manager::removeReservation(const std::string& token, uint64_t timerId) {
  std::unique_lock l(lock);
  for (auto it = reservations.rbegin(); it != reservations.rend(); ++it) {
    if (it->token == token) {
      reservations.erase(std::next(it).base());
      break;
    }
  }
  // This runs inside that timer's own expiry, which tolerates the timer
  // being destroyed under it.
  reservationTimers.erase(timerId);
}

std::optional<uint16_t> Manager::GetReservation(std::string_view token) const {
  std::shared_lock l(lock);
  for (auto it = reservations.rbegin(); it != reservations.rend(); ++it) {
    if (it->token == token) return it->port;
  }
  return std::nullopt;
}

}  // namespace turn::allocation
