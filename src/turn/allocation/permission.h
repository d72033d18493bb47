// A permission lets datagrams from one peer IP through an allocation
// (RFC 5766 section 8).
#pragma once

#include "common/addr.h"
#include "common/timer.h"
#include "turn/allocation/expiry_timer.h"
#include "logging/logger.h"

#include <chrono>
#include <memory>

namespace turn::allocation {

class Allocation;

// How long a permission lasts from its installation or last refresh.
inline constexpr std::chrono::seconds kPermissionTimeout{300};

class Permission {
 public:
  Permission(common::Addr addr, std::shared_ptr<logging::LeveledLogger> log);

  Permission(const Permission&) = delete;
  Permission& operator=(const Permission&) = delete;

  // The peer address the permission was made for; only its IP counts.
  const common::Addr Addr;

  // Arms the expiry: when it fires, the owner removes this permission.
  void start(common::Timer::Duration lifetime);
  // Re-arms the expiry; logs when the timer was no longer pending.
  void refresh(common::Timer::Duration lifetime);

 private:
  friend class Allocation;

  std::weak_ptr<Allocation> allocation;          // set when installed
  std::unique_ptr<ExpiryTimer> lifetimeTimer;  // set by start, before the permission is visible
  std::shared_ptr<logging::LeveledLogger> log;
};

std::shared_ptr<Permission> NewPermission(common::Addr addr, std::shared_ptr<logging::LeveledLogger> log);

}  // namespace turn::allocation
