// A channel binding: a channel number bound to one peer address
// (RFC 5766 section 11).
#pragma once

#include "common/addr.h"
#include "common/timer.h"
#include "turn/allocation/channel_offload.h"
#include "turn/allocation/expiry_timer.h"
#include "logging/logger.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace turn::allocation {

class Allocation;

class ChannelBind {
 public:
  ChannelBind(uint16_t number, common::Addr peer, std::shared_ptr<logging::LeveledLogger> log);

  ChannelBind(const ChannelBind&) = delete;
  ChannelBind& operator=(const ChannelBind&) = delete;

  const common::Addr Peer;  // the peer's UDP address
  const uint16_t Number;    // the channel number

  // Arms the expiry: when it fires, the owner removes the binding.
  void start(common::Timer::Duration lifetime);
  // Re-arms the expiry; logs when the timer was no longer pending.
  void refresh(common::Timer::Duration lifetime);

 private:
  friend class Allocation;

  std::weak_ptr<Allocation> allocation;          // set when installed
  std::unique_ptr<ExpiryTimer> lifetimeTimer;  // set by start, before the binding is visible
  std::shared_ptr<logging::LeveledLogger> log;
  // Set while the allocation's ChannelOffload holds the binding's route:
  // the route as added, and the relay it goes through.
  std::optional<OffloadRoute> offloaded;
  size_t offloadedRelay = 0;
  OffloadCounts offloadCounted;  // what of the offload's counts the allocation has counted
};

std::shared_ptr<ChannelBind> NewChannelBind(uint16_t number, common::Addr peer,
                                            std::shared_ptr<logging::LeveledLogger> log);

}  // namespace turn::allocation
