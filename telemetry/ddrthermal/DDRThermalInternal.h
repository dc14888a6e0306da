#pragma once
// Internal state of the memory thermal library, shared by its source files and its tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "telemetry/common/RegisterKeys.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/ddrthermal/DDRThermal.h"

// The register map of "DDRThermal_KeyValue.json"; the key table is the one list of keys and defaults.
struct DDRThermalRegisters {
    std::uint32_t MCHBAR;
    std::uint32_t MEM_FREQ;
    std::uint32_t PWM_RDDATA_COUNT;
    std::uint32_t PWM_WRDATA_COUNT;
    std::uint32_t PWM_COMMAND_COUNT;
    std::uint32_t DDR_PTM_CTL;
    std::uint32_t RAPL_CHANNEL_POWER_FLOOR;
    std::uint32_t DIMM_IDLE_ENERGY;
    std::uint32_t DIMM_PD_ENERGY;
    std::uint32_t DIMM_ACT_ENERGY;
    std::uint32_t PM_DIMM_RD_ENERGY;
    std::uint32_t DIMM_WR_ENERGY;
    std::uint32_t DRAM_RAPL_LIMIT;
    std::uint32_t DRAM_RAPL_LIMIT_MSR;
    std::uint32_t MSR_POWER_SKU_UNIT;
    std::uint32_t DDR_WARM_BUDGET;
    std::uint32_t DDR_THROTTLE_DURATION;
    std::uint32_t DIMM_TEMPERATURE;
    std::uint32_t DIMM_TEMPERATURE_STATUS;
    std::uint32_t PDWN_CONFIG;
    std::uint32_t DDR_THERM_HAVERINE_STATUS;
    std::uint32_t DDR_RAPL_PERF_STATUS;
    std::uint32_t DDR_DIMM_HOTTEST_ABSOLUTE;
    std::uint32_t DDR_WARM_THRESHOLD;
    std::uint32_t DDR_ENERGY_STATUS;
    std::uint32_t DDR_ENERGY_SCALE_FACTOR;
    std::uint32_t DDR_RAPL_PERF_STATUS_MSR;
    std::uint32_t DDR_CH0_PORT;
    std::uint32_t DDR_CH1_PORT;
    std::uint32_t DDR_FREQ_OFFSET;
    std::uint32_t DDR_REFRESH_OFFSET;
    std::uint32_t DDR_TYPE_OFFSET;
    std::uint32_t DDR_DYNAMIC_SELF_REFRESH_OFFSET;
    std::uint32_t DDR_BTHMASK_OFFSET;
    std::uint32_t DDR_BTHMASK_PORT;
};

namespace ddrthermal {

using RegisterKey = telemetry::RegisterKey<DDRThermalRegisters>;
inline constexpr std::size_t kRegisterKeyCount = 35;
extern const RegisterKey kRegisterKeys[kRegisterKeyCount];

inline constexpr std::uint32_t kHostBridge = telemetry::PciBdf(0, 0, 0);
inline constexpr unsigned kChannels = 4;  // the throttle-duration table's channels
inline constexpr unsigned kDimmsPerChannel = 2;

struct LibraryState {
    LibraryState();

    bool initialised = false;
    DDRThermalRegisters registers{};
    std::uint64_t mchBase = 0;
    telemetry::TraceHandle trace = nullptr;

    // Power state: the PL1 window and the energy sample are reset by each initialisation.
    double pl1TimeWindow = 0.0;  // s
    bool haveEnergySample = false;
    double lastEnergyTime = 0.0;  // ms, as of the counter's read
    std::uint32_t lastEnergyCounter = 0;
    double ewma = 0.0;  // W
    bool haveRaplPerfStatus = false;
    std::uint32_t previousRaplPerfStatus = 0;  // counts of 1/1024 s
    std::array<bool, kChannels * kDimmsPerChannel> haveDuration{};
    std::array<std::uint16_t, kChannels * kDimmsPerChannel> previousDuration{};  // 1/1024 s
};

// The library's state and the one lock that guards it; every operation holds it for its whole run.
LibraryState& State();
std::recursive_mutex& StateLock();

// Every getter: the library's lock, and a refusal before the first successful initialisation
// (there is no base to read at).
template <class Body>
HaldenStatus Run(const void* output, Body&& body) {
    if (output == nullptr) return telemetry::kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return telemetry::kFailure;
    return body();
}
void ResetLibraryForTesting();

HaldenStatus GetDDRThermalData(const KeyValueNode* list, DDRThermalRegisters* registers);
HaldenStatus ReadMch32(std::uint32_t offset, std::uint32_t* value);
// The same read of a status, configuration or limit register, whose reply the calling thread's
// poll shares among the values that come from it; counters use ReadMch32.
HaldenStatus ReadSharedMch32(std::uint32_t offset, std::uint32_t* value);

}  // namespace ddrthermal

#define DDR_TRACE(level, ...) TELEMETRY_TRACE(::ddrthermal::State().trace, (level), __VA_ARGS__)
