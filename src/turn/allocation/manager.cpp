#include "turn/allocation/manager.h"

#include "common/runtime.h"
#include "turn/allocation/errors.h"

#include <algorithm>
#include <vector>

namespace turn::allocation {

common::Result<std::shared_ptr<Manager>> NewManager(ManagerConfig config) {
  if (!config.RelayAddressGenerator) return common::Fail(errRelayAddressGeneratorMustBeSet);
  if (!config.LeveledLogger) return common::Fail(errLeveledLoggerMustBeSet);
  return std::make_shared<Manager>(std::move(config));
}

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
      clock(common::OrRealClock(config.Clock)) {
  allocations.reserve(64);
}

Manager::~Manager() = default;

std::shared_ptr<Allocation> Manager::GetAllocation(const FiveTuple& fiveTuple) const {
  return owner.Run([&] {
    auto it = allocations.find(fiveTuple);
    return it == allocations.end() ? nullptr : it->second;
  });
}

common::Result<QuotaPlace> Manager::AcquireQuota(std::string_view username) {
  if (!quota) return QuotaPlace();
  return quota->Acquire(username);
}

common::Result<std::shared_ptr<Allocation>> Manager::CreateAllocation(const FiveTuple& fiveTuple,
                                                                      std::shared_ptr<common::PacketConn> turnSocket,
                                                                      RelayPort port,
                                                                      common::Timer::Duration lifetime,
                                                                      AllocationOrigin origin, QuotaPlace place,
                                                                      proto::AddressFamily family) {
  return owner.Run([&] {
    return create(fiveTuple, std::move(turnSocket), port, lifetime, std::move(origin), std::move(place), family);
  });
}

common::Result<std::shared_ptr<Allocation>> Manager::create(const FiveTuple& fiveTuple,
                                                            std::shared_ptr<common::PacketConn> turnSocket,
                                                            RelayPort port, common::Timer::Duration lifetime,
                                                            AllocationOrigin origin, QuotaPlace place,
                                                            proto::AddressFamily family) {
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
  a->owner = owner;
  a->permissionTimeout = permissionTimeout;
  a->relayLogs = relayLogs;
  a->clock = clock;
  a->peerPolicy = peerPolicy;
  a->liveRelayPorts = liveRelayPorts;
  a->origin = std::move(origin);
  // On any failure below, the place goes back with the dropped allocation.
  a->quotaPlace = std::move(place);

  const std::string_view network = RelayNetwork(family);
  auto relay = port == RelayPort::kEven ? relayAddressGenerator->AllocateEvenPacketConn(network, kMaxEvenPortBinds)
                                         : relayAddressGenerator->AllocatePacketConn(network, 0);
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
  a->expiresAt = clock->Now() + lifetime;
  a->lifetimeTimer = std::make_unique<ExpiryTimer>(
      lifetime,
      [manager = weak_from_this(), weak = std::weak_ptr<Allocation>(a)] {
        auto m = manager.lock();
        auto self = weak.lock();
        if (m && self) m->deleteAllocationIfCurrent(self, EndReason::kExpired);
      },
      clock);

  a->metrics = metrics;
  if (metrics) metrics->AllocationOpened(a->origin.Transport, FamilyOf(a->RelayAddr.ip));
  a->createdAt = clock->Now();
  if (maxBytesPerSecond != 0) {
    // Both ways start with a full second's burst.
    a->toPeerLimit = ByteRateLimit(maxBytesPerSecond, a->createdAt);
    a->toClientLimit = ByteRateLimit(maxBytesPerSecond, a->createdAt);
  }
  allocations.insert_or_assign(fiveTuple, a);
  a->logCreated();

  // The relay loop owns its allocation until it ends: a deletion drops the
  // table's reference while the loop is still winding down on its closed
  // relay socket, and the loop then still reads the allocation's members.
  // It runs on the owner thread, which opened the relay socket.
  common::Spawn(owner.Executor(),
                [](std::shared_ptr<Allocation> self, std::shared_ptr<Manager> m) -> asio::awaitable<void> {
                  co_await self->packetHandler(std::move(m));
                }(a, shared_from_this()));
  return a;
}

void Manager::DeleteAllocation(const FiveTuple& fiveTuple, EndReason why) {
  owner.Run([&] {
    auto it = allocations.find(fiveTuple);
    if (it == allocations.end()) return;
    std::shared_ptr<Allocation> a = std::move(it->second);
    allocations.erase(it);
    closeDeleted(a, why);
  });
}

void Manager::deleteAllocationIfCurrent(const std::shared_ptr<Allocation>& a, EndReason why) {
  owner.Check();
  auto it = allocations.find(a->GetFiveTuple());
  if (it == allocations.end() || it->second != a) return;
  allocations.erase(it);
  closeDeleted(a, why);
}

void Manager::DeleteAllocationsOn(const common::PacketConn& turnSocket) {
  owner.Run([&] {
    std::vector<std::shared_ptr<Allocation>> gone;
    std::erase_if(allocations, [&](const auto& entry) {
      if (entry.second->TurnSocket.get() != &turnSocket) return false;
      gone.push_back(entry.second);
      return true;
    });
    for (const auto& a : gone) closeDeleted(a, EndReason::kSocketFailed);
  });
}

void Manager::closeDeleted(const std::shared_ptr<Allocation>& a, EndReason why) {
  if (auto err = a->Close(endReason(why))) log->Errorf("Failed to close allocation: {}", err);
}

common::Error Manager::Close() {
  return owner.Run([&]() -> common::Error {
    for (const auto& [key, a] : allocations) {
      if (auto err = a->Close(EndReason::kServerStop)) return err;
    }
    return {};
  });
}

}  // namespace turn::allocation
