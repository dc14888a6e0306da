#pragma once
// Internal state and routines of the chipset thermal library, shared by its source units and tests.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "telemetry/common/RegisterKeys.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/pchthermal/PCHThermal.h"

// The register map of "PCHThermal_KeyValue.json"; the key table is the one list of keys and defaults.
struct PCHThermalRegisters {
    std::uint32_t DTS_TEMPERATURE;
    std::uint32_t HOT_TRIP_TEMPERATURE;
    std::uint32_t CAT_TRIP_TEMPERATURE;
    std::uint32_t THERMAL_THROTTLING;
    std::uint32_t PCH_CROSS_THR_CONFIG;
    std::uint32_t TBAR_BUS;
    std::uint32_t TBAR_DEVICE;
    std::uint32_t TBAR_FUNCTION;
    std::uint32_t TBAR_OFFSET;
};

namespace pchthermal {

using RegisterKey = telemetry::RegisterKey<PCHThermalRegisters>;
inline constexpr std::size_t kRegisterKeyCount = 9;
extern const RegisterKey kRegisterKeys[kRegisterKeyCount];

inline constexpr std::uint32_t kLpcDevice = telemetry::PciBdf(0, 31, 0);
inline constexpr std::uint32_t kPmcDevice = telemetry::PciBdf(0, 31, 2);
inline constexpr std::uint32_t kHostBridge = telemetry::PciBdf(0, 0, 0);
inline constexpr std::uint64_t kDefaultPwrmBase = 0xFE000000;

struct LibraryState {
    LibraryState();

    bool initialised = false;
    PCHThermalRegisters registers{};
    std::int32_t type = 0;
    std::uint64_t thermalBar = 0;  // 0: the chipset has none
    std::uint64_t mchBar = 0;
    std::uint64_t pwrmBase = kDefaultPwrmBase;
    struct Power {
        bool havePrevious = false;
        std::uint64_t previousTime = 0;  // ms, when the previous sample was asked for
        double previousAt = 0.0;         // ms, as of the previous counter read
        std::uint32_t previousCounter = 0;
        double lastPower = 0.0;  // W
    } power;
    telemetry::TraceHandle trace = nullptr;
};

// The library's state and the one lock that guards it; every operation holds it for its whole run.
LibraryState& State();
std::recursive_mutex& StateLock();
void ResetLibraryForTesting();

HaldenStatus InitialisePCHThermalData(const KeyValueNode* list, PCHThermalRegisters* registers);
// The type of a device identifier (the identifier 0xFFFF, no device, is type 0).
std::int32_t PchTypeOf(std::uint32_t deviceId);

// Register decoding of the older generation at the thermal bar, and the newer throttle read.
HaldenStatus GetDtsYRP(std::int32_t* temperature);
HaldenStatus GetHotTripTempYRP(std::int32_t* temperature);
HaldenStatus GetCatTripTempYRP(std::int32_t* temperature);
HaldenStatus GetThrottleTempYRP(ThrottleLevels* levels);
HaldenStatus GetThrottleTempMRP(ThrottleLevels* levels);
HaldenStatus GetCrossThrottleInfoYRP(std::uint64_t base, CrossThrottleInfo* info);
HaldenStatus GetCrossThrottleInfoHLN(std::uint64_t base, CrossThrottleInfo* info);

}  // namespace pchthermal

#define PCH_TRACE(level, ...) TELEMETRY_TRACE(::pchthermal::State().trace, (level), __VA_ARGS__)
