// Counts the heap allocations made by the calling thread between start() and
// stop(): every malloc, calloc, realloc and aligned_alloc, which is where
// operator new and g_malloc end up. In a plain build the test binary puts its
// own definitions of those functions in front of the C library's; under a
// sanitizer, which owns the allocator, it uses the sanitizer's allocation
// hook instead.
#pragma once

namespace gyrant_test {

class AllocationCounter {
public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter &) = delete;
  AllocationCounter &operator=(const AllocationCounter &) = delete;

  void start();
  // The allocations of this thread since start().
  long stop();
};

} // namespace gyrant_test
