/*
 * Counts places with an atomic total and a locked per-user map. Acquire reserves in the total
 * first, then under the user's name, and hands out a QuotaPlace that undoes both through release.
 */
#include "turn/allocation/quota.h"

#include "turn/allocation/errors.h"

namespace turn::allocation {

QuotaPlace::QuotaPlace(QuotaPlace&& other) noexcept
    : quota_(std::move(other.quota_)), user_(std::move(other.user_)) {
  other.quota_.reset();
}

QuotaPlace& QuotaPlace::operator=(QuotaPlace&& other) noexcept {
  if (this != &other) {
    // Gives back the place held so far, which would otherwise stay counted forever.
    Release();
    quota_ = std::move(other.quota_);
    user_ = std::move(other.user_);
    other.quota_.reset();
  }
  return *this;
}

void QuotaPlace::Release() {
  if (!quota_) return;
  quota_->release(user_);
  // Makes a second Release, such as the destructor's, do nothing.
  quota_.reset();
}

common::Result<QuotaPlace> AllocationQuota::Acquire(std::string_view user) {
  if (Draining()) return common::Fail(errDraining);
  uint64_t n = count_.load(std::memory_order_relaxed);
  do {
    // With total_ 10 and two threads both reading 9, one stores 10; the other's exchange fails,
    // reloads n as 10 and is refused here.
    if (total_ != 0 && n >= total_) return common::Fail(errTotalQuotaReached);
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));

  if (perUser_ == 0) return QuotaPlace(shared_from_this(), {});
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(user);
    if (it == users_.end()) {
      users_.emplace(std::string(user), 1);
    } else if (it->second >= perUser_) {
      // Undoes the reservation in the total made above.
      count_.fetch_sub(1, std::memory_order_relaxed);
      return common::Fail(errUserQuotaReached);
    } else {
      ++it->second;
    }
  }
  // An empty user name is counted like any other; the place marks it as
  // counted by holding the quota.
  return QuotaPlace(shared_from_this(), std::string(user));
}

void AllocationQuota::release(const std::string& user) {
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (perUser_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return;
  // Dropping the entry at zero keeps Users() to those holding places.
  if (--it->second == 0) users_.erase(it);
}

uint64_t AllocationQuota::OfUser(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second;
}

size_t AllocationQuota::Users() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

}  // namespace turn::allocation
