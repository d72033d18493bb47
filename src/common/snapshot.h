// A value replaced whole while other threads read it: the settings a reload
// swaps in (the program's users, its shared secrets) are read by every io
// thread's request handling at the same time as the main thread replaces
// them, so each reader must see one complete version, old or new.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

// An atomically replaceable std::shared_ptr<const T>. A reader takes a copy
// and keeps that version for as long as it holds it, whatever is stored
// meanwhile; a version is destroyed when its last holder drops it. Store
// never waits for readers, and a reader waits at most for one pointer swap.
//
// Read() is the per-request path: it takes no lock and touches no shared
// reference count while the snapshot is unchanged, keeping a copy per thread
// and refreshing it (under the lock, once) only after a Store.
template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current version. Thread-safe.
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  // Replaces the version; Load and Read calls that start after it returns
  // see `next`. Thread-safe.
  void Store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mu_);
      current_.swap(next);
      version_.fetch_add(1, std::memory_order_release);
    }
    // `next` now holds the old version, dropped here outside the lock.
  }

  // The current version as this thread last took it. The reference stays
  // valid until this thread's next Read of any Snapshot<T>, so it is for use
  // within one call, not to be kept. Thread-safe.
  const T& Read() const {
    ThreadCopy& copy = threadCopy;
    const uint64_t version = version_.load(std::memory_order_acquire);
    if (copy.owner != id_ || copy.version != version) {
      std::lock_guard lock(mu_);
      copy.owner = id_;
      copy.version = version_.load(std::memory_order_relaxed);
      copy.value = current_;
    }
    return *copy.value;
  }

 private:
  // One per thread and T; `owner` tells which snapshot it copies, by a
  // process-unique number rather than an address that a later snapshot
  // could reuse.
  struct ThreadCopy {
    uint64_t owner = 0;
    uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  static inline thread_local ThreadCopy threadCopy;

  static uint64_t nextID() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  const uint64_t id_ = nextID();
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;  // guarded by mu_
  std::atomic<uint64_t> version_{0};  // bumped under mu_ by Store
};

}  // namespace common
