#pragma once
// C-state residency library: the share of time-stamp-counter ticks that a logical CPU (core
// values) or the package spent in each C-state since the previous reading, in percent. A
// procedural library: free functions that return a status (1 success) and write their results
// through output pointers.
#include <cstdint>

#include "telemetry/common/TelemetryStatus.h"

// Percent; the library writes C0, C1, C3, C6 and C7.
struct CoreCStateResidency {
    double C0, C1, C2, C3, C4, C5, C6, C7;
};

// Percent; the library writes every state but C4 and C5.
struct PkgCStateResidency {
    double C0, C1, C2, C3, C4, C5, C6, C7, C8, C9, C10;
};

// The library's tables have room for this many logical CPUs; its users serve no more.
inline constexpr std::uint32_t kCStateMaxCpus = 2036;

HaldenStatus InitCStateLib(std::uint32_t ignored, std::uint32_t logicalProcessorCount);
// Algo 0 and 1 select the first algorithm, 2 the second; a logical CPU outside the count given
// to the initialisation is refused with 2.
HaldenStatus getCoreCStateResidencyInfo(std::int32_t Algo, std::int32_t cpu, CoreCStateResidency* residency);
HaldenStatus getPkgCStateResidencyInfo(std::int32_t Algo, PkgCStateResidency* residency);

// Whether the residency counter of core C-state `state` (1, 3, 6 or 7; read on logical CPU 0) or
// of package C-state `state` (0, 2, 3, 6, 7, 8, 9 or 10) answers on this machine. A state whose
// counter does not answer is measured as 0 % for ever; a state computed from the others (core C0,
// package C1) or unknown has none, and answers false.
bool IsCoreCStateCounted(unsigned state);
bool IsPkgCStateCounted(unsigned state);
