#pragma once
// The CPU reader's limit, platform-information, graphics and workload values: which library
// reading serves each name and how a reading turns into the value text or JSON object. Nothing
// here touches hardware, so the tests feed these functions the readings they need.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn::win {
struct GUID;
}

namespace vorn::api::cpuvalues {

// ---- Limit reasons and thermal status ----

enum class StatusReading : std::uint8_t {
    IaClipMmio,  // GetCpuClippingCauseMMIO
    IaClipMsr,   // GetCpuClippingCauseMsr
    GtClipMmio,  // GetGtClippingCauseMMIO
    GtClipMsr,   // GetGtClippingCauseMsr
    IaThermal,   // GetIAThermalStatus
    GtThermal,   // GetGTThermalStatus
};

using BitNames = std::array<const char*, 17>;  // by bit number; null for a bit never printed

struct StatusDecoding {
    StatusReading reading;
    std::int32_t algo;
    std::uint32_t mask;
    const BitNames* names;  // null with mask 0
    std::int32_t lastBit;   // the last bit examined
    const char* none;       // the answer when no examined bit is set
    const char* failure;    // the answer when the reading failed
};

// How "IA_CLIP_REASON", "GT_CLIP_REASON", "IA_THERMAL_STATUS" or "GT_THERMAL_STATUS" is read and
// named on a platform family; false for any other name.
bool statusDecoding(std::string_view feature, std::int32_t family, StatusDecoding& out);
// The names of the set bits, each followed by ";", or the word for nothing set (result 0); the
// failure word with 1 when `status` is not 1.
std::int32_t decodeStatus(const StatusDecoding& decoding, HaldenStatus status, std::uint64_t word,
                          std::string& output);

// ---- Library values (power, current and platform limits, platform information, graphics) ----

enum class Source : std::uint8_t {
    TurboMsr,
    TurboMmio,
    TurboPeci,
    SystemMsr,
    PsysPeci1,
    PsysPeci2,
    Pl3Msr,
    Pl3Peci,
    PlaneMsr,
    PlanePeci,
    Pl4Peci,
    Pl4Msr,
    Pl4OffsetPeci,
    Pl4OffsetMmio,
    IccMsr,
    IccPeci,
    FivrIccMax,
    VrImax,
    VrTdc,
    PsysPmax,
    TjAvgTemp,
    TjAvgTau,
    PlatformInfo,
    TurboActivation,
    TdpControl,
    NominalFreq,
    PowerSku,
    ConfigTdp,
    TurboRatios,
    IaTargetVoltage,
    GtTargetVoltage,
    GfxFrequency,
    GfxDts,
    GfxPStateLimit,
    GfxCapability,
    Rc6,
    EdramFreq,
};

// One library call: the function, its Algo and its rail (VR readings) or level (configurable TDP).
struct Call {
    Source source;
    std::int32_t algo;
    std::int32_t argument;
};

// What one call filled: its status and whichever record belongs to the call.
struct Reading {
    HaldenStatus status = 0;
    PowerLimitInfo limits{};
    PlatformPowerLimitInfo pl3{};
    PsysLimitInfo psys{};
    CPUPlatformInfo platform{};
    ConfigTdpControl tdpControl{};
    ConfigTdpLevel tdpLevel{};
    PowerSkuInfo sku{};
    CoreActFrq turbo{};
    GfxFrequency gfx{};
    GfxPStateCapability gfxCaps{};
    std::uint32_t words[2]{};  // one word; turbo activation: ratio, lock
    std::int32_t gfxDts = 0;
    double values[2]{};  // one value; VR TDC: limit, time window
};

// The call that serves a name of these features (the configurable-TDP names by their base name,
// with `argument` 0); false for a name that is not one of them.
bool callOf(std::string_view feature, Call& out);
// The configurable-TDP level of a "CTDP_" name: its last character as a digit 1 to 9; 0 when the
// name does not end in one.
std::int32_t configTdpLevel(std::string_view feature);
// The answer from one reading of callOf(`served`) for `request`: `served` is the table name the
// request reached, `base` the name that selects the field (they differ only for configurable-TDP
// levels, whose base name is the level name without its "_<digit>"). A base that selects no field
// leaves the text as it was.
std::int32_t answer(std::string_view served, std::string_view base, const nlohmann::json& request,
                    const Reading& reading, std::string& output);

// ---- Workloads and the power plan ----

// "CPU_WORKLOAD_<core>" from the CPU workload's status (null or empty while none runs).
std::int32_t cpuWorkloadLevel(std::string_view feature, const nlohmann::json& status, std::string& output);
// "GFX_WORKLOAD" from the graphics workload's status.
std::int32_t gfxWorkloadLevel(const nlohmann::json& status, std::string& output);
// The name of a power scheme: "High Performance", "Balanced", "Power Saver" or "Custom".
const char* powerPlanName(const win::GUID& scheme);

}  // namespace vorn::api::cpuvalues
