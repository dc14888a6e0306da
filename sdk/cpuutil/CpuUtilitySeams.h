// Seams of the CPU utility library for tests and tools: the clock and the one-second wait of the
// bus-clock measurement, and the hardware access library's lifecycle.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/status/HaldenStatus.h"

struct CpuUtilityClock {
    std::function<HaldenStatus(std::uint64_t* milliseconds)> nowMs;
    std::function<void(std::uint32_t milliseconds)> waitMs;
};

// Replaces the OS layer's millisecond clock and the real sleep; an empty clock restores them.
void CpuUtilitySetClock(CpuUtilityClock clock);

struct CpuUtilityHardwareAccess {
    std::function<std::uint32_t()> initialize;
    std::function<std::uint32_t()> terminate;
};

// Replaces PlexaInitialize and PlexaTerminate; an empty record restores them.
void CpuUtilitySetHardwareAccess(CpuUtilityHardwareAccess access);

// Forgets the previous bus clock, as at load.
void CpuUtilityResetBusClock();
