/*
 * Replaces the global operator new and delete with malloc and free, counting calls to new while
 * counting is on. Starting clears the count and selects all threads or, through a thread-local
 * flag, just the caller. In sanitizer builds the replacement is left out and
 * AllocationCountingAvailable returns false.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOC_COUNTER_SANITIZED 1
#endif
#endif

namespace {

std::atomic<bool> counting = false;
std::atomic<bool> oneThread = false;
thread_local bool countedThread = false;
std::atomic<size_t> allocations = 0;

}  // namespace

#ifndef ALLOC_COUNTER_SANITIZED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed) && (countedThread || !oneThread.load(std::memory_order_relaxed))) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc(0) may return null without having failed, so at least one byte is requested.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace testsupport {

bool AllocationCountingAvailable() {
#ifdef ALLOC_COUNTER_SANITIZED
  return false;
#else
  return true;
#endif
}

void StartCountingAllocations() {
  allocations = 0;
  oneThread = false;
  counting = true;
}

void StartCountingAllocationsOnThisThread() {
  allocations = 0;
  oneThread = true;
  countedThread = true;
  // Set last, once the count is cleared and the thread chosen.
  counting = true;
}

void StopCountingAllocations() {
  counting = false;
  // Clears the flag of the calling thread only, hence the rule to stop where counting started.
  countedThread = false;
  oneThread = false;
}

size_t CountedAllocations() { return allocations.load(); }

}  // namespace testsupport
