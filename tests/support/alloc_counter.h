// Counts heap allocations of every thread between Start and Stop, to show that
// a path allocates nothing per packet once warmed up. Sanitizer builds keep
// their runtime's own operator new: there nothing is counted, and tests skip.
#pragma once

#include <cstddef>

namespace testsupport {

bool AllocationCountingAvailable();

// Resets the count and starts counting.
void StartCountingAllocations();
void StopCountingAllocations();
size_t CountedAllocations();

}  // namespace testsupport

#define SKIP_WITHOUT_ALLOCATION_COUNTING()                                   \
  if (!::testsupport::AllocationCountingAvailable()) {                       \
    GTEST_SKIP() << "allocation counting needs the plain operator new";      \
  }
