#pragma once
// The frequency library: the running frequency of logical CPUs in MHz.
//
// Algorithm 1 measures one logical CPU, or every one, by one of three calculations: non-turbo (a
// general counter of unhalted core cycles against the ACPI power-management timer, measured by
// the driver), turbo (the fixed core-cycle and reference-cycle counters since the CPU's previous
// reading, times the bus clock and the maximum non-turbo ratio) or hybrid (turbo while the
// processor runs in its turbo P-state, else non-turbo). Algorithm 2 reads the graphics frequency
// field of the host bridge's registers (x 50 MHz), algorithm 4 another one (x 266.67 MHz).
//
// Every operation answers a HaldenStatus. The library keeps its state in module globals without
// a lock: one caller at a time (the reader's polling thread after start-up on the main thread).
#include <cstdint>

#include "sdk/status/HaldenStatus.h"
#include "telemetry/common/KeyValueNode.h"

// The CPU number that asks for every logical CPU.
inline constexpr std::int32_t FREQ_ALL_CPUS = 2036;

// Calculations of algorithm 1.
inline constexpr std::int32_t FREQ_CALC_NON_TURBO = 0;
inline constexpr std::int32_t FREQ_CALC_TURBO = 1;
inline constexpr std::int32_t FREQ_CALC_HYBRID = 2;

// Modes of algorithm 1: which calculations are set up.
inline constexpr std::int32_t FREQ_MODE_NON_TURBO = 0;
inline constexpr std::int32_t FREQ_MODE_TURBO = 1;
inline constexpr std::int32_t FREQ_MODE_BOTH = 2;

struct FreqAlgoConfig {
    std::int32_t algorithm;   // 1, 2 or 4; others are skipped
    std::int32_t mode;        // algorithm 1 only
    KeyValueNode* registers;  // overrides of the register map (algorithm 1 only); may be null
};

struct FreqAlgoNode {
    FreqAlgoConfig* config;
    FreqAlgoNode* next;
};

struct FrequencyRequest {
    std::int32_t calculation;  // in: algorithm 1's calculation; out: the MHz of algorithms 2 and 4
    std::int32_t cpu;          // logical CPU, or FREQ_ALL_CPUS
    std::uint32_t* frequency;  // out, MHz: one element, or one per logical CPU for FREQ_ALL_CPUS
};

// Brings up the libraries below and every configured algorithm; may be called again.
HaldenStatus InitFreqLib(FreqAlgoNode* algorithms);
// 5 before a successful InitFreqLib and for an unknown algorithm; 2 when the algorithm's set-up
// did not succeed, and for a CPU number outside the logical CPUs; 4 for a null request or output.
HaldenStatus GetFrequency(std::int32_t algorithm, FrequencyRequest* request);
