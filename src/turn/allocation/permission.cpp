/*
 * Ties a permission's life to a timer that asks the owning allocation to remove it. The allocation
 * link must be set before start, which copies it into the callback.
 */
#include "turn/allocation/permission.h"

#include "turn/allocation/allocation.h"

namespace turn::allocation {

Permission::Permission(common::Addr addr, std::shared_ptr<logging::LeveledLogger> log)
    : Addr(addr), log(std::move(log)) {}

std::shared_ptr<Permission> NewPermission(common::Addr addr, std::shared_ptr<logging::LeveledLogger> log) {
  return std::make_shared<Permission>(addr, std::move(log));
}

void Permission::start(common::Timer::Duration lifetime) {
  // The expiry holds the owner weakly: a permission must not keep its
  // allocation alive.
  std::shared_ptr<common::TimeSource> clock;
  if (auto a = allocation.lock()) clock = a->Clock();
  lifetimeTimer = std::make_unique<ExpiryTimer>(
      lifetime,
      [owner = allocation, addr = Addr] {
        // Works on copies, not on the permission itself, which this removal may destroy.
        if (auto a = owner.lock()) a->RemovePermission(addr);
      },
      std::move(clock));
}

void Permission::refresh(common::Timer::Duration lifetime) {
  // A timer that already fired is not re-armed; the caller learns nothing, only the log does.
  if (lifetimeTimer && lifetimeTimer->ResetIfPending(lifetime)) return;
  FiveTuple fiveTuple;
  if (auto a = allocation.lock()) fiveTuple = a->GetFiveTuple();
  log->Errorf("Failed to reset permission timer for {} {}", Addr, fiveTuple);
}

}  // namespace turn::allocation
