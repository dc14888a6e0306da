#pragma once
// Internal state and routines of the frequency library, shared by its two source units and its
// tests.
#include <cstdint>
#include <memory>
#include <vector>

#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/freq/FreqRegisters.h"
#include "telemetry/freq/FreqSystem.h"

namespace freq {

inline constexpr double kPmTimerHz = 3579545.0;
inline constexpr std::uint64_t kTurboCounterRange = std::uint64_t{1} << 40;
// The event-select word that counts unhalted core cycles in user and kernel mode.
inline constexpr std::uint32_t kUnhaltedCoreCycles = 0x43003C;
// Readings of one all-CPU call after which every reading is accepted at once.
inline constexpr std::uint32_t kAgreementReadingLimit = 20;

struct FreqState {
    std::uint32_t initCount = 0;
    telemetry::TraceHandle trace = nullptr;
    bool ready1 = false, ready2 = false, ready4 = false;

    std::unique_ptr<FreqRegisters> registers;  // built by every algorithm-1 set-up
    std::int32_t mode = 0;
    std::uint16_t logicalCount = 0;

    // Per logical CPU: the pair chosen for the non-turbo calculation.
    std::vector<std::uint32_t> eventSelect, counterMsr;
    // Per logical CPU: the previous turbo readings (40 bits each).
    std::vector<std::uint64_t> previousCoreCycles, previousRefCycles;

    std::uint16_t pmTimerPort = 0;
    std::uint32_t maxNonTurboRatio = 0;  // MSR 0xCE 15:8
    std::uint32_t minPStateRatio = 0;    // MSR 0xCE 47:40
    double baseClkFrequency = 0.0;       // MHz

    std::uint8_t procTurbo = 0, autoThrottle = 0, pstate = 0, onDemandThrottle = 0;
    // The MCHBAR, shared by algorithms 2 and 4: read once it reads usable; its base is 0 while the
    // bar's enable bit is clear, and their readings then answer 5.
    bool mchBarRead = false;
    std::uint64_t mchBar = 0;
};

FreqState& State();

#define FREQ_TRACE(level, ...) \
    telemetry::TracePrint(::freq::State().trace, "CpuFreq", __func__, __LINE__, (level), __VA_ARGS__)

// Pure steps, for the tests.
// The increase of a 40-bit counter from `then` to `now`, across one wrap.
std::uint64_t TurboCounterDelta(std::uint64_t now, std::uint64_t then);
// The accepted value of three agreeing readings summing to `sum`: the mean, rounded down except
// when the remainder is 2; within 7 MHz of a multiple of 50 (at least 50), that multiple.
std::uint32_t AgreedFrequency(std::uint64_t sum);
// Each of the three readings lies within 1 MHz of their mean.
bool ReadingsAgree(const std::uint32_t window[3]);

// Steps of the set-up and the measurement (CpuFreq.cpp).
HaldenStatus GetPmTimerPort();
HaldenStatus SetupFreqCounters();
HaldenStatus InitialiseTurbo();
HaldenStatus GetFrequencyAlgo1(FrequencyRequest* request);
HaldenStatus GetFrequencyAlgo2(FrequencyRequest* request);
HaldenStatus GetFrequencyAlgo4(FrequencyRequest* request);
// Reads the MCHBAR into the state; 5 when it cannot be read or holds the enable bit alone.
HaldenStatus GetFreqMchBar();
HaldenStatus GetPStateTurboState(std::uint32_t cpu, std::uint8_t* turbo);

}  // namespace freq
