// Counts heap allocations made while armed, on any thread: operator new and the C allocator
// (replaced in plain builds, hooked through the sanitizer allocator in sanitizer builds). Shared
// by every crash-engine test that proves a crash-time path allocates nothing.
#pragma once

#include <cstdint>

class PMCrashAllocationCounter {
 public:
  PMCrashAllocationCounter();   // arms the counter
  ~PMCrashAllocationCounter();  // disarms it
  uint64_t count() const;
};
