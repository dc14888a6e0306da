#pragma once
// Failures a test forces on the kernel framework (not reachable from a client).

namespace vorn::kernel {

// The next `count` pool allocations (ExAllocatePool*, ExAllocateFastMutex, ExAllocateEvent)
// fail; 0 ends it.
void failNextPoolAllocations(unsigned count);

}  // namespace vorn::kernel
