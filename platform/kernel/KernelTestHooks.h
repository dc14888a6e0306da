#pragma once
// Failures a test forces on the kernel framework (not reachable from a client).

namespace vorn::kernel {

// The next `count` pool allocations (ExAllocatePool*, ExAllocateFastMutex, ExAllocateEvent)
// fail; 0 ends it.
void failNextPoolAllocations(unsigned count);

// Thread waits (KeDelayExecutionThread) made at DISPATCH_LEVEL or above since the process
// started: a driver bug a real system stops on; the stand-in busy-waits and counts it.
unsigned waitsAtRaisedIrql();

}  // namespace vorn::kernel
