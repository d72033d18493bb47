// Counts heap allocations of every thread between Start and Stop, to show that
// a path allocates nothing per packet once warmed up. Sanitizer builds keep
// their runtime's own operator new: there nothing is counted, and tests skip.
#pragma once

#include <cstddef>

namespace testsupport {

bool AllocationCountingAvailable();

// Resets the count and starts counting.
void StartCountingAllocations();
// The same, counting only the calling thread's allocations: for a path that
// runs synchronously on it while io threads may be busy with something else
// (a relay loop starting). Stop on the same thread.
void StartCountingAllocationsOnThisThread();
void StopCountingAllocations();
size_t CountedAllocations();

}  // namespace testsupport

#define SKIP_WITHOUT_ALLOCATION_COUNTING()                                   \
  if (!::testsupport::AllocationCountingAvailable()) {                       \
    GTEST_SKIP() << "allocation counting needs the plain operator new";      \
  }
