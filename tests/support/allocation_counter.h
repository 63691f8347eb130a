// The count kept by the counting allocator of support/thread_allocation_counter.h, for the source files of
// a test program other than the one that puts the allocator in.
#pragma once

#include <cstdint>

namespace quillon_test {

// The calls of operator new the calling thread has made so far.
uint64_t AllocationsOfThisThread();

}  // namespace quillon_test
