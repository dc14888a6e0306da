#pragma once
// The process-wide variables a kernel unit reads. The program writes them before it calls a setup
// stub; from then on they are only read. The names are C symbols because the units, written in
// assembler, address them directly.

#include <cstdint>

extern "C" {
extern std::uint64_t kernelSegment;          // base of the 10 MiB segment (T - 0x500000)
extern std::uint64_t kernelCentre;           // the centre T, a power of two
extern std::uint64_t kernelAuxPage;          // the aux page; no unit uses it
extern void (*kernelThrottleCallback)();     // called by in-place units with a throttle tail
extern std::uint32_t kernelThrottlePeriod;   // calls between two sleeps
extern std::uint64_t kernelThrottleSleepNs;  // length of each sleep
extern void* kernelEndMarkerHook;            // called only by end markers, which never run

// The throttle callback as the units call it: saves every register the C++ ABI lets a callee
// change (the vector, opmask and x87 state, rsi and rdi), then runs throttleCallback.
void throttleThunk();
}
