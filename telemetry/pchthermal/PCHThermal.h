#pragma once
// Chipset thermal library: the platform controller hub's identity and type, its sensor
// temperature, trip points, throttle levels, cross-throttle configuration, minimum and maximum
// temperatures, and its power from the firmware's energy counter. A procedural library: free
// functions that return a status (1 success) and write their results through output pointers.
#include <cstdint>

#include "telemetry/common/KeyValueNode.h"
#include "telemetry/common/TelemetryStatus.h"

struct ThrottleLevels {
    std::uint8_t enable;  // throttling enabled
    std::int32_t T0L;     // degrees C
    std::int32_t T1L;
    std::int32_t T2L;
};

struct CrossThrottleInfo {
    std::uint8_t bit31;
    std::uint8_t bit26;
    std::uint8_t bits25to24;
};

HaldenStatus InitPCHThermalLib(const KeyValueNode* list);
HaldenStatus GetPCHDid(std::int32_t Algo, std::uint32_t* deviceId);
HaldenStatus GetPCHType(std::int32_t* type);
HaldenStatus GetPCHTemp(std::int32_t Algo, std::int32_t* temperature);
HaldenStatus GetHotTripTemperature(std::int32_t Algo, std::int32_t* temperature);
HaldenStatus GetCatTripTemperature(std::int32_t Algo, std::int32_t* temperature);
HaldenStatus GetThrottleTemperature(std::int32_t Algo, ThrottleLevels* levels);
HaldenStatus GetThrottleLevel(std::int32_t Algo, const ThrottleLevels* levels, std::int32_t* level);
HaldenStatus GetCrossThrottleInfo(std::int32_t Algo, CrossThrottleInfo* info);
HaldenStatus GetPCHPowerValue(std::int32_t Algo, double* power);
HaldenStatus GetPCHMinTempMRP(std::int32_t* temperature);
HaldenStatus GetPCHMaxTempMRP(std::int32_t* temperature);
