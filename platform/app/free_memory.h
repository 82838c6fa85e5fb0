#pragma once
// Giving freed heap memory back to the system. The allocator keeps the pages of freed blocks for
// later allocations; after a burst has come and gone (a large queue drained) a program may hand
// them back so its resident size falls to what it still uses.

namespace platform {

// Returns the free pages of every heap arena to the system. Costs a walk over the heap: call it
// after a large release, not after each one.
void returnFreeMemoryToSystem();

}  // namespace platform
