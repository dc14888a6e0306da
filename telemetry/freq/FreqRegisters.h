/*
 * Ties the text of each key to a struct field through a member pointer, so that one loop over the
 * table can fill in the defaults and another can apply overrides by name, neither naming a field.
 * The struct holds the resulting values and has no defaults of its own.
 */
#pragma once
// The register map of the frequency library: one field per key of "FreqKeyValue.json", each with
// its built-in default; kFreqRegisterKeys is the one list of keys and defaults.
#include <cstddef>
#include <cstdint>

namespace freq {

struct FreqRegisters {
    std::uint32_t NO_OF_PERF_COUNT;
    std::uint32_t EVT_SELECT_0, EVT_SELECT_1, EVT_SELECT_2, EVT_SELECT_3;
    std::uint32_t MSR_PERF_0, MSR_PERF_1, MSR_PERF_2, MSR_PERF_3;
    std::uint32_t TURBO_INIT_1, TURBO_INIT_2;
    std::uint32_t TURBO_VAL_1, TURBO_VAL_2;
    std::uint32_t MSR_TSC;
    std::uint32_t IOBASE_FUNCTION;
    std::uint32_t CPU_TYPE;
};

struct FreqRegisterKey {
    const char* name;
    std::uint32_t defaultValue;
    // Applied to a map as `map.*field`; this is what lets a matched name select the field to
    // write.
    std::uint32_t FreqRegisters::*field;
};

// A new field needs an entry here as well: without one it stays at the zero of the
// value-initialised map and no override can reach it.
inline constexpr FreqRegisterKey kFreqRegisterKeys[] = {
    {"NO_OF_PERF_COUNT", 4, &FreqRegisters::NO_OF_PERF_COUNT},
    {"EVT_SELECT_0", 0x186, &FreqRegisters::EVT_SELECT_0},
    {"EVT_SELECT_1", 0x187, &FreqRegisters::EVT_SELECT_1},
    {"EVT_SELECT_2", 0x188, &FreqRegisters::EVT_SELECT_2},
    {"EVT_SELECT_3", 0x189, &FreqRegisters::EVT_SELECT_3},
    {"MSR_PERF_0", 0xC1, &FreqRegisters::MSR_PERF_0},
    {"MSR_PERF_1", 0xC2, &FreqRegisters::MSR_PERF_1},
    {"MSR_PERF_2", 0xC3, &FreqRegisters::MSR_PERF_2},
    {"MSR_PERF_3", 0xC4, &FreqRegisters::MSR_PERF_3},
    {"TURBO_INIT_1", 0x38D, &FreqRegisters::TURBO_INIT_1},
    {"TURBO_INIT_2", 0x38F, &FreqRegisters::TURBO_INIT_2},
    {"TURBO_VAL_1", 0x30A, &FreqRegisters::TURBO_VAL_1},
    {"TURBO_VAL_2", 0x30B, &FreqRegisters::TURBO_VAL_2},
    {"MSR_TSC", 0x10, &FreqRegisters::MSR_TSC},
    {"IOBASE_FUNCTION", 2, &FreqRegisters::IOBASE_FUNCTION},
    {"CPU_TYPE", 0, &FreqRegisters::CPU_TYPE},
};
// Derived from the array, so it follows added entries; it is 16 for the keys above.
inline constexpr std::size_t kFreqRegisterKeyCount = sizeof(kFreqRegisterKeys) / sizeof(kFreqRegisterKeys[0]);

}  // namespace freq
