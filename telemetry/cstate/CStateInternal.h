#pragma once
// Internal state of the C-state residency library, shared by its source units and its tests.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/cstate/CState.h"

namespace cstate {

inline constexpr std::uint32_t kMaxCpus = kCStateMaxCpus;
inline constexpr unsigned kCoreIndices = 5;
inline constexpr unsigned kPackageIndices = 9;
inline constexpr std::uint32_t kTscMsr = 0x10;

// Counter MSR by C-state index (0: none).
inline constexpr std::array<std::uint32_t, kCoreIndices> kCoreCounterMsr = {0, 0x660, 0x3FC, 0x3FD, 0x3FE};
inline constexpr std::array<std::uint32_t, kPackageIndices> kPackageCounterMsr = {
    0x658, 0, 0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632};

// One counter against the time-stamp counter between two readings.
struct CounterPair {
    std::uint64_t previousTsc = 0, previousCounter = 0;
    std::uint64_t currentTsc = 0, currentCounter = 0;
    std::uint64_t deltaTsc = 0, deltaCounter = 0;
    double ratio = 0.0;
};

// The values last reported and when they were computed (ms; 0: never).
template <std::size_t N>
struct Reported {
    std::uint64_t time = 0;
    std::array<double, N> values{};
};

struct LibraryState {
    bool initialised = false;
    std::uint32_t cpuCount = 0;
    std::vector<std::array<CounterPair, kCoreIndices>> cores;  // one per logical CPU
    std::array<CounterPair, kPackageIndices> package{};
    // Per algorithm (1 and 2): per logical CPU, and once for the package.
    std::array<std::vector<Reported<5>>, 2> coreReported{std::vector<Reported<5>>(kMaxCpus),
                                                         std::vector<Reported<5>>(kMaxCpus)};
    std::array<Reported<9>, 2> packageReported{};
    telemetry::TraceHandle trace = nullptr;
};

// The library's state and the one lock that guards it; every operation holds it for its whole run.
LibraryState& State();
std::mutex& StateLock();
void ResetLibraryForTesting();

// One counter reading against the time-stamp counter, both read in one list request so that they
// show one moment. A computation that takes several readings reads its time stamp and all its
// counters in one list, so every reading of the computation measures over the same ticks.
struct TimeStamp {
    HaldenStatus status;
    std::uint64_t value;
};
HaldenStatus getCoreCStateResidencyValue_JSR(std::uint32_t cpu, unsigned index, double* percent);
HaldenStatus getPkgCStateResidencyValue_JSR(unsigned index, double* percent);
HaldenStatus getCoreCStateResidencyInfoAlgo(int algo, std::uint32_t cpu, CoreCStateResidency* out);
HaldenStatus getPkgCStateResidencyInfoAlgo(int algo, PkgCStateResidency* out);

}  // namespace cstate

#define CS_TRACE(level, ...) TELEMETRY_TRACE(::cstate::State().trace, (level), __VA_ARGS__)
