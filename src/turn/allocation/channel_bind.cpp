/*
 * Creates channel bindings and runs their expiry. start arms a one-shot timer that asks the owning
 * allocation to remove the binding by number, and refresh moves that expiry only while it is still
 * pending. The allocation is held weakly throughout, so neither a binding nor its timer keeps it
 * alive.
 */
#include "turn/allocation/channel_bind.h"

#include "turn/allocation/allocation.h"

#include <string>

namespace turn::allocation {

namespace {

// The hexadecimal digits of the bytes of an address's text form, as the
// binding failure lines print the peer.
std::string hexText(const common::Addr& addr) {
  std::string out;
  // Two zero-padded digits per byte, so the text "1.2" becomes "312e32". The unsigned type keeps
  // bytes above 0x7f from being formatted as negative numbers.
  for (unsigned char c : addr.String()) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// Yields a default five-tuple once the allocation is gone, so the failure line can still be
// logged.
FiveTuple ownerFiveTuple(const std::weak_ptr<Allocation>& owner) {
  if (auto a = owner.lock()) return a->GetFiveTuple();
  return {};
}

}  // namespace

ChannelBind::ChannelBind(uint16_t number, common::Addr peer, std::shared_ptr<logging::LeveledLogger> log)
    : Peer(peer), Number(number), log(std::move(log)) {}

std::shared_ptr<ChannelBind> NewChannelBind(uint16_t number, common::Addr peer,
                                            std::shared_ptr<logging::LeveledLogger> log) {
  return std::make_shared<ChannelBind>(number, peer, std::move(log));
}

void ChannelBind::start(common::Timer::Duration lifetime) {
  std::shared_ptr<common::TimeSource> clock;
  // Without a live allocation the clock stays null, which the timer takes as the real clock.
  if (auto a = allocation.lock()) clock = a->Clock();
  // The callback holds copies instead of `this`, because removing the binding may destroy it while
  // the callback still needs the number and peer for its log line.
  lifetimeTimer = std::make_unique<ExpiryTimer>(
      lifetime,
      [owner = allocation, number = Number, peer = Peer, log = log] {
        auto a = owner.lock();
        if (!a) return;
        if (!a->RemoveChannelBind(number)) {
          log->Errorf("Failed to remove ChannelBind for {} {} {}", number, hexText(peer), a->GetFiveTuple());
        }
      },
      std::move(clock));
}

void ChannelBind::refresh(common::Timer::Duration lifetime) {
  if (lifetimeTimer && lifetimeTimer->ResetIfPending(lifetime)) return;
  // Checked before the arguments are built, so the hex text and the five-tuple lookup cost nothing
  // when errors are not logged.
  if (!log->Enabled(logging::LogLevel::kError)) return;
  log->Errorf("Failed to reset ChannelBind timer for {} {} {}", Number, hexText(Peer), ownerFiveTuple(allocation));
}

}  // namespace turn::allocation
