// Bounds on concurrent allocations: in all and per user, shared by every
// allocation manager of a server.
#pragma once

#include "common/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace turn::allocation {

class AllocationQuota;

// One allocation's place in the quota. Move-only; the place is given back by
// Release or when it is destroyed, whichever comes first. An empty place
// (default-constructed) holds nothing.
class QuotaPlace {
 public:
  QuotaPlace() = default;
  QuotaPlace(QuotaPlace&& other) noexcept;
  QuotaPlace& operator=(QuotaPlace&& other) noexcept;
  QuotaPlace(const QuotaPlace&) = delete;
  QuotaPlace& operator=(const QuotaPlace&) = delete;
  ~QuotaPlace() { Release(); }

  void Release();

 private:
  friend class AllocationQuota;
  QuotaPlace(std::shared_ptr<AllocationQuota> quota, std::string user)
      : quota_(std::move(quota)), user_(std::move(user)) {}

  std::shared_ptr<AllocationQuota> quota_;
  std::string user_;  // empty when the quota counts no users
};

// Counts the allocations that exist, in all and per user, and refuses a
// place beyond either limit (zero: no limit). The total is one atomic; the
// per-user counts are a map under a mutex, touched only when an allocation is
// made or ended, never per packet. A user has an entry only while holding at
// least one place, so the map never holds more entries than there are
// allocations. Make it with std::make_shared (places refer back to it).
class AllocationQuota : public std::enable_shared_from_this<AllocationQuota> {
 public:
  AllocationQuota(uint64_t perUser, uint64_t total) : perUser_(perUser), total_(total) {}

  AllocationQuota(const AllocationQuota&) = delete;
  AllocationQuota& operator=(const AllocationQuota&) = delete;

  // A place for one more allocation of `user`, or errDraining /
  // errTotalQuotaReached / errUserQuotaReached.
  common::Result<QuotaPlace> Acquire(std::string_view user);

  // From now on every Acquire fails with errDraining (new allocations are
  // refused, 486); the places held stay. For good: a drain ends with the
  // process.
  void Drain() { draining_.store(true, std::memory_order_relaxed); }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

  // Places held in all, by `user`, and the number of users holding any.
  uint64_t Total() const { return count_.load(std::memory_order_relaxed); }
  // Whether the places held fill the total limit, so that Acquire fails
  // with errTotalQuotaReached until one is given back; never without a limit.
  bool TotalReached() const { return total_ != 0 && Total() >= total_; }
  uint64_t OfUser(std::string_view user) const;
  size_t Users() const;

 private:
  friend class QuotaPlace;
  void release(const std::string& user);

  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const uint64_t perUser_;
  const uint64_t total_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;  // guards users_
  std::unordered_map<std::string, uint64_t, hash, std::equal_to<>> users_;
};

}  // namespace turn::allocation
