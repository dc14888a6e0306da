/*
 * Answers CPU feature requests as texts, from vendor libraries, registers and per-package
 * samplers. Init must run first: it builds the samplers, starts the client libraries with register
 * lists read from JSON files, and binds feature names to getter methods. After that GetValue
 * serves single requests under getterMutex_, and GetFeatureValues walks the selection, reading
 * snapshot rows and the five package power rows once as groups. SetUIDstoFeatures hands the table
 * to the base class and notes which UIDs are package power. A separate path turns platform traits
 * into a JSON object of capability names.
 */
#include "readers/cpu/CPUReader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "hardware/CPU.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "hardware/SampleRecords.h"
#include "hardware/Topology.h"
#include "sdk/os/OsPowerScheme.h"
#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/common/KeyValueNode.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/pstate/PStateLib.h"

namespace vorn::api {

using nlohmann::json;

// ---- Tables ----

std::span<const CPUReader::Binding> CPUReader::clientFeatures() {
    // One getter may stand under several names and tell them apart by the name in the request, as
    // getPkgPower does for its five. The table is static, so the returned span stays valid after
    // the call. Names must match the request's text exactly, including odd spellings such as
    // "MMIO_PL4_OffSET".
    static constexpr Binding kTable[] = {
        {"CPUID", &CPUReader::getCpuId},
        {"STEPPING", &CPUReader::getStepping},
        {"GRAPHICS_ID", &CPUReader::getGraphicsId},
        {"HOST_ID", &CPUReader::getHostId},
        {"FW_VERSION", &CPUReader::getFirmwareVersion},
        {"CPU_NAME", &CPUReader::getCpuName},
        {"CPU_BRAND", &CPUReader::getCpuBrand},
        {"TJMAX", &CPUReader::getTjMax},
        {"TSC_FREQ", &CPUReader::getTscFrequency},
        {"CPU_THROT", &CPUReader::getThrottle},
        {"CLIENT_CORE_DTS", &CPUReader::getCoreDts},
        {"CLIENT_CORE_FREQ", &CPUReader::getCoreFrequency},
        {"CLIENT_CORE_PSTATE", &CPUReader::getPStateRequestRatio},
        {"CUR_PSTATE_RATIO", &CPUReader::getCurrentPStateRatio},
        {"TURBO_CAPABILITY", &CPUReader::getTurboCapability},
        {"CORE_TYPE", &CPUReader::getCoreType},
        {"QPE", &CPUReader::getQpe},
        {"CORE_IPC", &CPUReader::getCoreIpc},
        {"LFM", &CPUReader::getFreqLimits},
        {"HFM", &CPUReader::getFreqLimits},
        {"PN_FREQ", &CPUReader::getFreqLimits},
        {"CORE_ACTIVE_FREQ", &CPUReader::getCoreActiveFrequency},
        {"CUR_PSTATE", &CPUReader::getCurrentPState},
        {"HWP_CAP", &CPUReader::getHwpSupport},
        {"HWP_CAP_VER", &CPUReader::getHwpVersion},
        {"HWP_HIGH_PERF", &CPUReader::getHwpCapability},
        {"HWP_GUARANTEED_PERF", &CPUReader::getHwpCapability},
        {"HWP_EFF_PERF", &CPUReader::getHwpCapability},
        {"HWP_LOW_PERF", &CPUReader::getHwpCapability},
        {"P_HWP_HIGH_PERF", &CPUReader::getHwpCapability},
        {"P_HWP_GUARANTEED_PERF", &CPUReader::getHwpCapability},
        {"P_HWP_EFF_PERF", &CPUReader::getHwpCapability},
        {"P_HWP_LOW_PERF", &CPUReader::getHwpCapability},
        {"E_HWP_HIGH_PERF", &CPUReader::getHwpCapability},
        {"E_HWP_GUARANTEED_PERF", &CPUReader::getHwpCapability},
        {"E_HWP_EFF_PERF", &CPUReader::getHwpCapability},
        {"E_HWP_LOW_PERF", &CPUReader::getHwpCapability},
        {"OSPM_MIN_PERF", &CPUReader::getOsRequest},
        {"OSPM_MAX_PERF", &CPUReader::getOsRequest},
        {"OSPM_DESIRED_PERF", &CPUReader::getOsRequest},
        {"OSPM_ENERGY_PERF", &CPUReader::getOsRequest},
        {"OSPM_ACTIVITY_WINDOW", &CPUReader::getOsRequest},
        {"P_OSPM_MIN_PERF", &CPUReader::getOsRequest},
        {"P_OSPM_MAX_PERF", &CPUReader::getOsRequest},
        {"P_OSPM_DESIRED_PERF", &CPUReader::getOsRequest},
        {"P_OSPM_ENERGY_PERF", &CPUReader::getOsRequest},
        {"P_OSPM_ACTIVITY_WINDOW", &CPUReader::getOsRequest},
        {"E_OSPM_MIN_PERF", &CPUReader::getOsRequest},
        {"E_OSPM_MAX_PERF", &CPUReader::getOsRequest},
        {"E_OSPM_DESIRED_PERF", &CPUReader::getOsRequest},
        {"E_OSPM_ENERGY_PERF", &CPUReader::getOsRequest},
        {"E_OSPM_ACTIVITY_WINDOW", &CPUReader::getOsRequest},
        {"HDC_STATUS", &CPUReader::getHdcStatus},
        {"HDC_THREAD_ENABLE", &CPUReader::getHdcConfig},
        {"HDC_IDLE_DURATION", &CPUReader::getHdcConfig},
        {"HDC_DIRECT_CTL", &CPUReader::getHdcConfig},
        {"HDC_MIN_ACT_TIME", &CPUReader::getHdcConfig},
        {"EPP_FREQ_CLIP_DURATION", &CPUReader::getClipDuration},
        {"CLIENT_MSR_PKG_TEMP", &CPUReader::getPackageTemperature},
        {"CLIENT_MMIO_PKG_TEMP", &CPUReader::getPackageTemperature},
        {"PKG_TEMP_GREATER_THAN_TJMAX", &CPUReader::getPackageTemperature},
        {"TCC_OFF_TEMP", &CPUReader::getTccOffset},
        {"TJMAX_TEMP", &CPUReader::getTjMaxTemperature},
        {"ACOUSTIC_MITIGATION_RAMPUP", &CPUReader::getAcoustic},
        {"ACOUSTIC_MITIGATION_RAMPDOWN", &CPUReader::getAcoustic},
        {"ACOUSTIC_MITIGATION_PREWAKE", &CPUReader::getAcoustic},
        {"IA_VR_SLEW_RATE", &CPUReader::getVrSlewRate},
        {"GT_VR_SLEW_RATE", &CPUReader::getVrSlewRate},
        {"SA_VR_SLEW_RATE", &CPUReader::getVrSlewRate},
        {"VCCIN_SLEW_RATE", &CPUReader::getVrSlewRate},
        {"IA_DC_LOADLINE", &CPUReader::getVrLoadLine},
        {"IA_AC_LOADLINE", &CPUReader::getVrLoadLine},
        {"GT_DC_LOADLINE", &CPUReader::getVrLoadLine},
        {"GT_AC_LOADLINE", &CPUReader::getVrLoadLine},
        {"SA_DC_LOADLINE", &CPUReader::getVrLoadLine},
        {"SA_AC_LOADLINE", &CPUReader::getVrLoadLine},
        {"VCCIN_DC_LOADLINE", &CPUReader::getVrLoadLine},
        {"VCCIN_AC_LOADLINE", &CPUReader::getVrLoadLine},
        {"IA_PS1_CUTOFF", &CPUReader::getVrCutoff},
        {"IA_PS2_CUTOFF", &CPUReader::getVrCutoff},
        {"IA_PS3_CUTOFF", &CPUReader::getVrCutoff},
        {"GT_PS1_CUTOFF", &CPUReader::getVrCutoff},
        {"GT_PS2_CUTOFF", &CPUReader::getVrCutoff},
        {"GT_PS3_CUTOFF", &CPUReader::getVrCutoff},
        {"SA_PS1_CUTOFF", &CPUReader::getVrCutoff},
        {"SA_PS2_CUTOFF", &CPUReader::getVrCutoff},
        {"SA_PS3_CUTOFF", &CPUReader::getVrCutoff},
        {"VCCIN_PS1_CUTOFF", &CPUReader::getVrCutoff},
        {"VCCIN_PS2_CUTOFF", &CPUReader::getVrCutoff},
        {"VCCIN_PS3_CUTOFF", &CPUReader::getVrCutoff},
        {"VR_OFFSET", &CPUReader::getVrOffsetSlope},
        {"VR_SLOPE", &CPUReader::getVrOffsetSlope},
        {"TCC_OFF_CLAMP", &CPUReader::getTccOffsetInfo},
        {"TCC_OFF_TAU", &CPUReader::getTccOffsetInfo},
        {"PSYS_ENABLE_STATUS", &CPUReader::getPsysEnable},
        {"TCONTROL_OFF", &CPUReader::getTControlOffset},
        {"THERMAL_MARGINING", &CPUReader::getThermalMargining},
        {"RDTSC", &CPUReader::getRdtsc},
        {"IA_VR_MAX_VOLT", &CPUReader::getVrMaxVoltage},
        {"GT_VR_MAX_VOLT", &CPUReader::getVrMaxVoltage},
        {"SA_VR_MAX_VOLT", &CPUReader::getVrMaxVoltage},
        {"VCCIN_VR_MAX_VOLT", &CPUReader::getVrMaxVoltage},
        {"VNT_ENABLE", &CPUReader::getVnt},
        {"PKG_EWMA_POWER", &CPUReader::getPkgPower},
        {"PKG_IA_POWER", &CPUReader::getPkgPower},
        {"PKG_GT_POWER", &CPUReader::getPkgPower},
        {"REST_PKG_POWER", &CPUReader::getPkgPower},
        {"CPUPKG_POWER", &CPUReader::getPkgPower},
        {"EFF_EWMA_PECIMMIO", &CPUReader::getPeciMmioPower},
        {"MSR_PSYS_POWER", &CPUReader::getPlatformPower},
        {"PSYS_EWMA_POWER", &CPUReader::getPlatformPower},
        {"PECI_PSYS_POWER", &CPUReader::getPsysPeciPower},
        {"SA_POWER", &CPUReader::getSaPower},
        {"EDRAM_POWER", &CPUReader::getEdramPower},
        {"IA_CLIP_REASON", &CPUReader::getLimitStatus},
        {"GT_CLIP_REASON", &CPUReader::getLimitStatus},
        {"LPM_SUPPORT_STATUS", &CPUReader::getLibraryValue},
        {"MIN_OP_FREQ", &CPUReader::getLibraryValue},
        {"MAX_NONTURBO_FREQ", &CPUReader::getLibraryValue},
        {"TURBO_ACT_RATIO", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL1_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL1_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL1_POWER", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL1_TIME", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL2_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL2_POWER", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL2_TIME", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL1_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL1_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL1_POWER", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL1_TIME", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL2_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL2_POWER", &CPUReader::getLibraryValue},
        {"MMIO_PKG_PL2_TIME", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL3_POWER", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL3_TIME", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL3_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL3_DUTY_CYCLE", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL3_LOCK_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL3_POWER", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL3_TIME", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL3_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL3_DUTY_CYCLE", &CPUReader::getLibraryValue},
        {"MSR_PKG_PL3_LOCK_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL3_POWER", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL3_TIME", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL3_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL3_DUTY_CYCLE", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL1_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL1_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL1_POWER", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL1_TIME", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL2_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL2_POWER", &CPUReader::getLibraryValue},
        {"PECI_PKG_PL2_TIME", &CPUReader::getLibraryValue},
        {"MSR_PP0_PL_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PP0_PL_POWER", &CPUReader::getLibraryValue},
        {"MSR_PP0_PL_TIME", &CPUReader::getLibraryValue},
        {"MSR_PP1_PL_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PP1_PL_POWER", &CPUReader::getLibraryValue},
        {"MSR_PP1_PL_TIME", &CPUReader::getLibraryValue},
        {"PECI_PP0_PL_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PP0_PL_POWER", &CPUReader::getLibraryValue},
        {"PECI_PP0_PL_TIME", &CPUReader::getLibraryValue},
        {"PECI_PP1_PL_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PP1_PL_POWER", &CPUReader::getLibraryValue},
        {"PECI_PP1_PL_TIME", &CPUReader::getLibraryValue},
        {"MSR_ICC_MAX", &CPUReader::getLibraryValue},
        {"PECI_ICC_MAX", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL1_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL1_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL1_POWER", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL1_TIME", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL2_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL2_POWER", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL2_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"MSR_PSYS_PL2_TIME", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL1_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL1_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL1_POWER", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL1_TIME", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL2_ENABLE_STATUS", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL2_CRITICAL_CLAMP", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL2_POWER", &CPUReader::getLibraryValue},
        {"PECI_PSYS_PL2_TIME", &CPUReader::getLibraryValue},
        {"PECI_PL4_POWER", &CPUReader::getLibraryValue},
        {"IA_VR_IMAX", &CPUReader::getLibraryValue},
        {"GT_VR_IMAX", &CPUReader::getLibraryValue},
        {"SA_VR_IMAX", &CPUReader::getLibraryValue},
        {"GTU_VR_IMAX", &CPUReader::getLibraryValue},
        {"CLR_VR_IMAX", &CPUReader::getLibraryValue},
        {"VCCIN_IMAX", &CPUReader::getLibraryValue},
        {"IA_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"IA_VR_TDC_TAU", &CPUReader::getLibraryValue},
        {"GT_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"GT_VR_TDC_TAU", &CPUReader::getLibraryValue},
        {"SA_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"SA_VR_TDC_TAU", &CPUReader::getLibraryValue},
        {"GTU_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"GTU_VR_TDC_TAU", &CPUReader::getLibraryValue},
        {"CLR_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"CLR_VR_TDC_TAU", &CPUReader::getLibraryValue},
        {"VCCIN_VR_TDC_POWERLIMIT", &CPUReader::getLibraryValue},
        {"VCCIN_TDC_TAU", &CPUReader::getLibraryValue},
        {"PSYS_PMAX", &CPUReader::getLibraryValue},
        {"TJAVG_TEMP", &CPUReader::getLibraryValue},
        {"TJAVG_TAU", &CPUReader::getLibraryValue},
        {"PECI_PL4_OFFSET", &CPUReader::getLibraryValue},
        {"MMIO_PL4_OffSET", &CPUReader::getLibraryValue},
        {"MSR_PL4_POWER", &CPUReader::getLibraryValue},
        {"IA_THERMAL_STATUS", &CPUReader::getLimitStatus},
        {"GT_THERMAL_STATUS", &CPUReader::getLimitStatus},
        {"CONFIG_TDP_STATUS", &CPUReader::getLibraryValue},
        {"TDP_LEVELS", &CPUReader::getLibraryValue},
        {"CONFIG_TDP_LOCK_STATUS", &CPUReader::getLibraryValue},
        {"CUR_TDP_LEVEL", &CPUReader::getLibraryValue},
        {"NOMINAL_TDP_FREQ", &CPUReader::getLibraryValue},
        {"MAX_TURBO_ACT_RATIO", &CPUReader::getLibraryValue},
        {"PKG_TDP_POWER", &CPUReader::getLibraryValue},
        {"CTDP_FREQ", &CPUReader::getConfigTdpLevel},
        {"CTDP_PKG_MIN_POWER", &CPUReader::getConfigTdpLevel},
        {"CTDP_PKG_MAX_POWER", &CPUReader::getConfigTdpLevel},
        {"CTDP_PKG_TDP", &CPUReader::getConfigTdpLevel},
        {"IA_TARGET_VOLTAGE", &CPUReader::getLibraryValue},
        {"GT_TARGET_VOLTAGE", &CPUReader::getLibraryValue},
        {"CUR_UNSLICE_GFX_FREQ", &CPUReader::getLibraryValue},
        {"CUR_SLICE_GFX_FREQ", &CPUReader::getLibraryValue},
        {"GFX_DTS", &CPUReader::getLibraryValue},
        {"PSTATE_LIMIT", &CPUReader::getLibraryValue},
        {"GFX_P0_FREQ", &CPUReader::getLibraryValue},
        {"GFX_P1_FREQ", &CPUReader::getLibraryValue},
        {"GFX_PN_FREQ", &CPUReader::getLibraryValue},
        {"RC6", &CPUReader::getLibraryValue},
        {"EDRAM_FREQ", &CPUReader::getLibraryValue},
        {"isHWPSupported", &CPUReader::getHwpSupport},
        {"OSPMRequestedHWPCapabilities", &CPUReader::getOsRequest},
        {"GetPLInfoFromMSR", &CPUReader::getLibraryValue},
        {"GetSystemTurboPowerLimit", &CPUReader::getLibraryValue},
        {"GetPsysPL3FromMSR", &CPUReader::getLibraryValue},
        {"GetPLInfoFromMMIO", &CPUReader::getLibraryValue},
        {"GetPKGPLInfoFromPECI", &CPUReader::getLibraryValue},
        {"GetPsysPeciPowerLimit1", &CPUReader::getLibraryValue},
        {"GetPsysPeciPowerLimit2", &CPUReader::getLibraryValue},
        {"GetPL3FromPECI", &CPUReader::getLibraryValue},
        {"GetTurboRatioLmtMsr_Solver", &CPUReader::getLibraryValue},
        {"GetGfxPStateCaps", &CPUReader::getLibraryValue},
        {"CPU_WORKLOAD", &CPUReader::getCpuWorkload},
        {"GFX_WORKLOAD", &CPUReader::getGfxWorkload},
        {"ACTIVE_DURATION_IN_CYCLE", &CPUReader::getNoReading},
        {"IDLE_DURATION_IN_CYCLE", &CPUReader::getNoReading},
        {"START_DELAY", &CPUReader::getNoReading},
        {"CUR_CYCLE_NUMBER", &CPUReader::getNoReading},
        {"WORKLOAD", &CPUReader::getNoReading},
        {"POWER_PLAN", &CPUReader::getPowerPlan},
    };
    // A row added or dropped by accident stops the build; a deliberate change has to update this
    // number. It checks the count alone, not that names are unique.
    static_assert(std::size(kTable) == 254);
    return kTable;
}

// The table for isClientSku 0. Its first three names are bound to a getter that answers an empty
// text with success; the rest share the identity getter. Unlike the client names, these get no
// numeric IDs in registerFeatures.
std::span<const CPUReader::Binding> CPUReader::serverFeatures() {
    // Every identity name answers its own value of the requested package.
    static constexpr Binding kTable[] = {
        {"CPU_POWER", &CPUReader::getEmptyServerValue},
        {"CPU_USAGE", &CPUReader::getEmptyServerValue},
        {"CPU_TSTATUS", &CPUReader::getEmptyServerValue},
        {"CMN_ID", &CPUReader::getPackageIdentity},
        {"CMN_BRAND", &CPUReader::getPackageIdentity},
        {"CMN_CODE", &CPUReader::getPackageIdentity},
        {"CMN_TYPE", &CPUReader::getPackageIdentity},
        {"CMN_SEGMENT", &CPUReader::getPackageIdentity},
        {"CMN_PPIN", &CPUReader::getPackageIdentity},
        {"CMN_BASE_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_MIN_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_MAX_TURBO_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_UNCORE_MIN_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_UNCORE_MAX_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_L2_CACHE", &CPUReader::getPackageIdentity},
        {"CMN_L3_CACHE", &CPUReader::getPackageIdentity},
        {"CMN_COTHREAD", &CPUReader::getPackageIdentity},
        {"CMN_MICROCODE_UPDATE_REVISION", &CPUReader::getPackageIdentity},
        {"CMN_P_CORE", &CPUReader::getPackageIdentity},
        {"CMN_L_CORE", &CPUReader::getPackageIdentity},
        {"CMN_UPLIFT", &CPUReader::getPackageIdentity},
        {"CMN_UPLIFT_FREQ", &CPUReader::getPackageIdentity},
        {"CMN_OCVOLT_OVRD_SUPPORTED", &CPUReader::getPackageIdentity},
        {"CMN_OCVOLT_OVRD_DISABLED", &CPUReader::getPackageIdentity},
        {"CMN_PLATFORM_ID", &CPUReader::getPackageIdentity},
        {"CMN_PLATFORM_INFO", &CPUReader::getPackageIdentity},
        {"CMN_THERMAL_DESIGN_POWER", &CPUReader::getPackageIdentity},
        {"CMN_PL1_LONG_DUR", &CPUReader::getPackageIdentity},
        {"CMN_PL2_SHORT_DUR", &CPUReader::getPackageIdentity},
        {"CMN_CONFIG_TDP_LVL_SUPPORTED", &CPUReader::getPackageIdentity},
        {"CMN_CONFIG_TDP_LVL_1", &CPUReader::getPackageIdentity},
        {"CMN_CONFIG_TDP_LVL_2", &CPUReader::getPackageIdentity},
        {"CMN_CURRENT_CONFIG_TDP_LEVEL", &CPUReader::getPackageIdentity},
        {"CMN_TPROCHOT", &CPUReader::getPackageIdentity},
        {"CMN_TCC_OFFSET", &CPUReader::getPackageIdentity},
        {"CMN_TCONTROL", &CPUReader::getPackageIdentity},
        {"CMN_CAPID", &CPUReader::getPackageIdentity},
    };
    static_assert(std::size(kTable) == 37);
    return kTable;
}

// A name's position here is its numeric ID, handed out by registerFeatures. The order is therefore
// part of the contract: getPkgPower relies on PKG_EWMA_POWER to CPUPKG_POWER standing at 69 to 73,
// so a name inserted earlier would shift them. Client features missing from this list have no ID
// of their own.
std::span<const std::string_view> CPUReader::featureIdNames() {
    static constexpr std::string_view kTable[] = {
        "LFM",
        "HFM",
        "PN_FREQ",
        "HWP_HIGH_PERF",
        "HWP_GUARANTEED_PERF",
        "HWP_EFF_PERF",
        "HWP_LOW_PERF",
        "P_HWP_HIGH_PERF",
        "P_HWP_GUARANTEED_PERF",
        "P_HWP_EFF_PERF",
        "P_HWP_LOW_PERF",
        "E_HWP_HIGH_PERF",
        "E_HWP_GUARANTEED_PERF",
        "E_HWP_EFF_PERF",
        "E_HWP_LOW_PERF",
        "OSPM_MIN_PERF",
        "OSPM_MAX_PERF",
        "OSPM_DESIRED_PERF",
        "OSPM_ENERGY_PERF",
        "OSPM_ACTIVITY_WINDOW",
        "P_OSPM_MIN_PERF",
        "P_OSPM_MAX_PERF",
        "P_OSPM_DESIRED_PERF",
        "P_OSPM_ENERGY_PERF",
        "P_OSPM_ACTIVITY_WINDOW",
        "E_OSPM_MIN_PERF",
        "E_OSPM_MAX_PERF",
        "E_OSPM_DESIRED_PERF",
        "E_OSPM_ENERGY_PERF",
        "E_OSPM_ACTIVITY_WINDOW",
        "HDC_THREAD_ENABLE",
        "HDC_IDLE_DURATION",
        "HDC_DIRECT_CTL",
        "HDC_MIN_ACT_TIME",
        "CLIENT_MSR_PKG_TEMP",
        "CLIENT_MMIO_PKG_TEMP",
        "ACOUSTIC_MITIGATION_RAMPUP",
        "ACOUSTIC_MITIGATION_RAMPDOWN",
        "ACOUSTIC_MITIGATION_PREWAKE",
        "IA_VR_SLEW_RATE",
        "GT_VR_SLEW_RATE",
        "SA_VR_SLEW_RATE",
        "VCCIN_SLEW_RATE",
        "IA_DC_LOADLINE",
        "IA_AC_LOADLINE",
        "GT_DC_LOADLINE",
        "GT_AC_LOADLINE",
        "SA_DC_LOADLINE",
        "SA_AC_LOADLINE",
        "VCCIN_DC_LOADLINE",
        "VCCIN_AC_LOADLINE",
        "IA_PS1_CUTOFF",
        "IA_PS2_CUTOFF",
        "IA_PS3_CUTOFF",
        "GT_PS1_CUTOFF",
        "GT_PS2_CUTOFF",
        "GT_PS3_CUTOFF",
        "SA_PS1_CUTOFF",
        "SA_PS2_CUTOFF",
        "SA_PS3_CUTOFF",
        "VCCIN_PS1_CUTOFF",
        "VCCIN_PS2_CUTOFF",
        "VCCIN_PS3_CUTOFF",
        "TCC_OFF_CLAMP",
        "TCC_OFF_TAU",
        "IA_VR_MAX_VOLT",
        "GT_VR_MAX_VOLT",
        "SA_VR_MAX_VOLT",
        "VCCIN_VR_MAX_VOLT",
        "PKG_EWMA_POWER",
        "PKG_IA_POWER",
        "PKG_GT_POWER",
        "REST_PKG_POWER",
        "CPUPKG_POWER",
        "MSR_PSYS_POWER",
        "PSYS_EWMA_POWER",
        "VR_OFFSET",
        "VR_SLOPE",
        "LPM_SUPPORT_STATUS",
        "MIN_OP_FREQ",
        "MAX_NONTURBO_FREQ",
        "CONFIG_TDP_STATUS",
        "TDP_LEVELS",
        "TURBO_ACT_RATIO",
        "MAX_TURBO_ACT_RATIO",
        "CONFIG_TDP_LOCK_STATUS",
        "CUR_TDP_LEVEL",
        "MSR_PKG_PL1_ENABLE_STATUS",
        "MSR_PKG_PL1_CRITICAL_CLAMP",
        "MSR_PKG_PL1_POWER",
        "MSR_PKG_PL1_TIME",
        "MSR_PKG_PL2_ENABLE_STATUS",
        "MSR_PKG_PL2_POWER",
        "MSR_PKG_PL2_TIME",
        "MMIO_PKG_PL1_ENABLE_STATUS",
        "MMIO_PKG_PL1_CRITICAL_CLAMP",
        "MMIO_PKG_PL1_POWER",
        "MMIO_PKG_PL1_TIME",
        "MMIO_PKG_PL2_ENABLE_STATUS",
        "MMIO_PKG_PL2_POWER",
        "MMIO_PKG_PL2_TIME",
        "MSR_PSYS_PL1_ENABLE_STATUS",
        "MSR_PSYS_PL1_CRITICAL_CLAMP",
        "MSR_PSYS_PL1_POWER",
        "MSR_PSYS_PL1_TIME",
        "MSR_PSYS_PL2_ENABLE_STATUS",
        "MSR_PSYS_PL2_POWER",
        "MSR_PSYS_PL2_CRITICAL_CLAMP",
        "MSR_PSYS_PL2_TIME",
        "PECI_PSYS_PL1_ENABLE_STATUS",
        "PECI_PSYS_PL1_CRITICAL_CLAMP",
        "PECI_PSYS_PL1_POWER",
        "PECI_PSYS_PL1_TIME",
        "PECI_PSYS_PL2_ENABLE_STATUS",
        "PECI_PSYS_PL2_POWER",
        "PECI_PSYS_PL2_CRITICAL_CLAMP",
        "PECI_PSYS_PL2_TIME",
        "MSR_PSYS_PL3_POWER",
        "MSR_PSYS_PL3_TIME",
        "MSR_PSYS_PL3_ENABLE_STATUS",
        "MSR_PSYS_PL3_DUTY_CYCLE",
        "MSR_PSYS_PL3_LOCK_STATUS",
        "MSR_PKG_PL3_POWER",
        "MSR_PKG_PL3_TIME",
        "MSR_PKG_PL3_ENABLE_STATUS",
        "MSR_PKG_PL3_DUTY_CYCLE",
        "MSR_PKG_PL3_LOCK_STATUS",
        "PECI_PSYS_PL3_POWER",
        "PECI_PSYS_PL3_TIME",
        "PECI_PSYS_PL3_ENABLE_STATUS",
        "PECI_PSYS_PL3_DUTY_CYCLE",
        "PECI_PL4_POWER",
        "PECI_PKG_PL1_ENABLE_STATUS",
        "PECI_PKG_PL1_CRITICAL_CLAMP",
        "PECI_PKG_PL1_POWER",
        "PECI_PKG_PL1_TIME",
        "PECI_PKG_PL2_ENABLE_STATUS",
        "PECI_PKG_PL2_POWER",
        "PECI_PKG_PL2_TIME",
        "MSR_PP0_PL_ENABLE_STATUS",
        "MSR_PP0_PL_POWER",
        "MSR_PP0_PL_TIME",
        "MSR_PP1_PL_ENABLE_STATUS",
        "MSR_PP1_PL_POWER",
        "MSR_PP1_PL_TIME",
        "PECI_PP0_PL_ENABLE_STATUS",
        "PECI_PP0_PL_POWER",
        "PECI_PP0_PL_TIME",
        "PECI_PP1_PL_ENABLE_STATUS",
        "PECI_PP1_PL_POWER",
        "PECI_PP1_PL_TIME",
        "IA_VR_IMAX",
        "GT_VR_IMAX",
        "SA_VR_IMAX",
        "GTU_VR_IMAX",
        "CLR_VR_IMAX",
        "IA_VR_TDC_POWERLIMIT",
        "IA_VR_TDC_TAU",
        "GT_VR_TDC_POWERLIMIT",
        "GT_VR_TDC_TAU",
        "SA_VR_TDC_POWERLIMIT",
        "SA_VR_TDC_TAU",
        "GTU_VR_TDC_POWERLIMIT",
        "GTU_VR_TDC_TAU",
        "CLR_VR_TDC_POWERLIMIT",
        "CLR_VR_TDC_TAU",
        "VCCIN_VR_TDC_POWERLIMIT",
        "VCCIN_TDC_TAU",
        "CTDP_FREQ",
        "CTDP_PKG_MIN_POWER",
        "CTDP_PKG_MAX_POWER",
        "CTDP_PKG_TDP",
        "CUR_UNSLICE_GFX_FREQ",
        "CUR_SLICE_GFX_FREQ",
        "GFX_P0_FREQ",
        "GFX_P1_FREQ",
        "GFX_PN_FREQ",
    };
    // The IDs run from 0 to 176.
    static_assert(std::size(kTable) == 177);
    return kTable;
}

// Maps a request's name to the name its getter is registered under. The part may stand anywhere in
// the name and the first match wins: "CTDP_FREQ_1" goes to "CTDP_FREQ", and a name containing
// "VNTENABLECHECK" goes to "VNT_ENABLE". Other names come back unchanged as a view of the caller's
// text, so the result must not outlive the argument.
std::string_view CPUReader::routeFeature(std::string_view feature) {
    static constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
        {"CORE_ACTIVE_FREQ", "CORE_ACTIVE_FREQ"},
        {"CTDP_FREQ", "CTDP_FREQ"},
        {"CTDP_PKG_MIN_POWER", "CTDP_PKG_MIN_POWER"},
        {"CTDP_PKG_MAX_POWER", "CTDP_PKG_MAX_POWER"},
        {"CTDP_PKG_TDP", "CTDP_PKG_TDP"},
        {"CPU_WORKLOAD", "CPU_WORKLOAD"},
        {"VNTENABLECHECK", "VNT_ENABLE"},
    };
    for (const auto& [part, entry] : kRoutes) {
        if (feature.find(part) != std::string_view::npos) return entry;
    }
    return feature;
}

// ---- Capabilities ----

namespace {

// Shared by family 1 and the families 0, 2 and 3. The leading "$" belongs to the capability name;
// the feature tables above carry the names without it.
const char* const kCapW1[] = {"$VCCIN_SLEW_RATE",   "$VCCIN_DC_LOADLINE", "$VCCIN_AC_LOADLINE",
                              "$VCCIN_PS1_CUTOFF",  "$VCCIN_PS2_CUTOFF",  "$VCCIN_PS3_CUTOFF",
                              "$VCCIN_VR_MAX_VOLT", "$PECI_PL4_OFFSET",   "$MMIO_PL4_OffSET",
                              "$IA_THERMAL_STATUS", "$GT_THERMAL_STATUS"};
// Added for family 1 alone, and there only together with the psys flag.
const char* const kCapW2[] = {
    "$HWP",        "$HWP_HIGH_PERF",     "$HWP_GUARANTEED_PERF", "$HWP_EFF_PERF",   "$HWP_LOW_PERF",
    "$HDC_STATUS", "$HDC_THREAD_ENABLE", "$HDC_IDLE_DURATION",   "$HDC_DIRECT_CTL", "$HDC_MIN_ACT_TIME"};
// G1 is W1 followed by these; the graphics names only on a part with integrated graphics.
const char* const kCapG1[] = {"$HWP"};
const char* const kCapGraphics[] = {"$Gfx Component", "$PKG_GT_POWER", "$GFX_WORKLOAD"};
// G2: each of these with the prefix "$P_" and then with "$E_".
const char* const kCapG2[] = {"HWP_HIGH_PERF",     "HWP_GUARANTEED_PERF", "HWP_EFF_PERF",
                              "HWP_LOW_PERF",      "OSPM_MIN_PERF",       "OSPM_MAX_PERF",
                              "OSPM_DESIRED_PERF", "OSPM_ENERGY_PERF",    "OSPM_ACTIVITY_WINDOW"};
// The same nine names as G2 without the core-type prefix, for parts that are not hybrid: such a
// part has one set of values, so "$HWP_HIGH_PERF" stands in place of "$P_HWP_HIGH_PERF" and
// "$E_HWP_HIGH_PERF".
const char* const kCapG3[] = {"$HWP_HIGH_PERF",     "$HWP_GUARANTEED_PERF", "$HWP_EFF_PERF",
                              "$HWP_LOW_PERF",      "$OSPM_MIN_PERF",       "$OSPM_MAX_PERF",
                              "$OSPM_DESIRED_PERF", "$OSPM_ENERGY_PERF",    "$OSPM_ACTIVITY_WINDOW"};
// For families other than 0 to 3. It names the IA, GT and SA rails one by one where W1 has a
// single VCCIN set.
const char* const kCapS1[] = {"$IA_VR_SLEW_RATE", "$GT_VR_SLEW_RATE", "$SA_VR_SLEW_RATE", "$IA_DC_LOADLINE",
                              "$IA_AC_LOADLINE",  "$GT_DC_LOADLINE",  "$GT_AC_LOADLINE",  "$SA_DC_LOADLINE",
                              "$SA_AC_LOADLINE",  "$IA_PS1_CUTOFF",   "$IA_PS2_CUTOFF",   "$IA_PS3_CUTOFF",
                              "$GT_PS1_CUTOFF",   "$GT_PS2_CUTOFF",   "$GT_PS3_CUTOFF",   "$SA_PS1_CUTOFF",
                              "$SA_PS2_CUTOFF",   "$SA_PS3_CUTOFF",   "$IA_VR_MAX_VOLT",  "$GT_VR_MAX_VOLT",
                              "$SA_VR_MAX_VOLT"};
// Added in every family once the psys flag is set; P2 or P3 then follows by family.
const char* const kCapP1[] = {"$TCC_OFF_CLAMP",
                              "$TCC_OFF_TAU",
                              "$PSYS_ENABLE_STATUS",
                              "$TCONTROL_OFF",
                              "$THERMAL_MARGINING",
                              "$MSR_PSYS_POWER",
                              "$PSYS_EWMA_POWER",
                              "$PECI_PSYS_POWER",
                              "$SA_POWER",
                              "$EDRAM_POWER",
                              "$MSR_PSYS_PL3_POWER",
                              "$MSR_PSYS_PL3_TIME",
                              "$MSR_PSYS_PL3_ENABLE_STATUS",
                              "$MSR_PSYS_PL3_DUTY_CYCLE",
                              "$MSR_PSYS_PL3_LOCK_STATUS",
                              "$MSR_PSYS_PL1_ENABLE_STATUS",
                              "$MSR_PSYS_PL1_CRITICAL_CLAMP",
                              "$MSR_PSYS_PL1_POWER",
                              "$MSR_PSYS_PL1_TIME",
                              "$MSR_PSYS_PL2_ENABLE_STATUS",
                              "$MSR_PSYS_PL2_POWER",
                              "$MSR_PSYS_PL2_CRITICAL_CLAMP",
                              "$MSR_PSYS_PL2_TIME",
                              "$PECI_PSYS_PL1_ENABLE_STATUS",
                              "$PECI_PSYS_PL1_CRITICAL_CLAMP",
                              "$PECI_PSYS_PL1_POWER",
                              "$PECI_PSYS_PL1_TIME",
                              "$PECI_PSYS_PL2_ENABLE_STATUS",
                              "$PECI_PSYS_PL2_CRITICAL_CLAMP",
                              "$PECI_PSYS_PL2_POWER",
                              "$PECI_PSYS_PL2_TIME",
                              "$PECI_PL4_POWER",
                              "$MSR_PL4_POWER",
                              "$PSYS_PMAX",
                              "$TJAVG_TEMP",
                              "$TJAVG_TAU"};
// The current-limit names that go with P1 for families 0 to 3: VCCIN, IA and GT.
const char* const kCapP2[] = {
    "$VCCIN_IMAX",   "$VCCIN_VR_TDC_POWERLIMIT", "$VCCIN_TDC_TAU", "$IA_VR_IMAX",
    "$GT_VR_IMAX",   "$IA_VR_TDC_POWERLIMIT",    "$IA_VR_TDC_TAU", "$GT_VR_TDC_POWERLIMIT",
    "$GT_VR_TDC_TAU"};
// The counterpart of P2 for the other families, with SA, GTU and CLR names and without VCCIN.
const char* const kCapP3[] = {"$IA_VR_IMAX",     "$GT_VR_IMAX",
                              "$SA_VR_IMAX",     "$GTU_VR_IMAX",
                              "$CLR_VR_IMAX",    "$IA_VR_TDC_POWERLIMIT",
                              "$IA_VR_TDC_TAU",  "$GT_VR_TDC_POWERLIMIT",
                              "$GT_VR_TDC_TAU",  "$SA_VR_TDC_POWERLIMIT",
                              "$SA_VR_TDC_TAU",  "$GTU_VR_TDC_POWERLIMIT",
                              "$GTU_VR_TDC_TAU", "$CLR_VR_TDC_POWERLIMIT",
                              "$CLR_VR_TDC_TAU"};
// The alternative to P1: these names appear only when the psys flag is clear, so the two groups
// are never in one object.
const char* const kCapN1[] = {"$VR_OFFSET",
                              "$VR_SLOPE",
                              "$MSR_PKG_PL3_POWER",
                              "$MSR_PKG_PL3_TIME",
                              "$MSR_PKG_PL3_ENABLE_STATUS",
                              "$MSR_PKG_PL3_DUTY_CYCLE",
                              "$MSR_PKG_PL3_LOCK_STATUS",
                              "$MSR_PP0_PL_ENABLE_STATUS",
                              "$MSR_PP0_PL_POWER",
                              "$MSR_PP0_PL_TIME",
                              "$MSR_PP1_PL_ENABLE_STATUS",
                              "$MSR_PP1_PL_POWER",
                              "$MSR_PP1_PL_TIME",
                              "$PECI_PP0_PL_ENABLE_STATUS",
                              "$PECI_PP0_PL_POWER",
                              "$PECI_PP0_PL_TIME",
                              "$PECI_PP1_PL_ENABLE_STATUS",
                              "$PECI_PP1_PL_POWER",
                              "$PECI_PP1_PL_TIME",
                              "$MSR_ICC_MAX",
                              "$PECI_ICC_MAX"};

// The array is taken by reference so that its length is deduced and cannot disagree with the
// table. A name that is already present is just set to 1 again, so groups may overlap.
template <std::size_t N>
void addGroup(json& object, const char* const (&names)[N]) {
    for (const char* name : names) object[name] = 1;
}

}  // namespace

// Depends on its inputs alone, so it can be checked without hardware. It adds a group by family,
// then single names by flag, then the psys or non-psys groups. Family 2, hybrid, with graphics but
// no turbo, P-state or psys gives 11 names from W1, 1 from G1, 3 for graphics, 18 prefixed ones,
// GT_CLIP_REASON, CORE_TYPE and 21 from N1: 56 keys.
std::string CPUReader::capabilityObject(const CapabilityInputs& in) {
    // nlohmann's object keeps its keys in byte order, which is the order the trees expect.
    json object = json::object();
    // These three families share the W1 and P2 groups with family 1 but list their HWP names
    // whatever the psys flag says.
    const bool gfxFamily = in.family == 0 || in.family == 2 || in.family == 3;
    if (in.family == 1) {
        addGroup(object, kCapW1);
        if (in.psys) addGroup(object, kCapW2);
    } else if (gfxFamily) {
        addGroup(object, kCapW1);
        addGroup(object, kCapG1);
        if (in.graphics) addGroup(object, kCapGraphics);
        if (in.hybrid) {
            // Nine names under two prefixes make 18 keys, so P-cores and E-cores are listed
            // separately.
            for (const char* prefix : {"$P_", "$E_"}) {
                for (const char* name : kCapG2) object[std::string(prefix) + name] = 1;
            }
        } else {
            addGroup(object, kCapG3);
        }
    } else {
        addGroup(object, kCapS1);
    }
    // A part without graphics has no graphics limit reasons to tell.
    if (in.graphics) object["$GT_CLIP_REASON"] = 1;
    if (in.hybrid) object["$CORE_TYPE"] = 1;
    if (in.turbo) object["$CORE_ACTIVE_FREQ"] = 1;
    if (in.pstate) object["$CUR_PSTATE"] = 1;
    if (in.psys) {
        addGroup(object, kCapP1);
        // The split matches the family split above: W1 goes with P2, S1 goes with P3.
        if (in.family == 1 || gfxFamily) {
            addGroup(object, kCapP2);
        } else {
            addGroup(object, kCapP3);
        }
    } else {
        addGroup(object, kCapN1);
    }
    return object.dump();
}

// ---- Register files ----

std::uint32_t CPUReader::parseRegisterValue(const std::string& text) {
    // The qualifier is needed: without it the name would resolve to this member function and the
    // call would recurse without end.
    return api::parseRegisterValue(text);
}

namespace {

// Node names hold 63 characters and a terminator.
constexpr std::size_t kMaxRegisterKey = sizeof(KeyValueNode::name) - 1;

// Returns a reference into `document`, which must therefore outlive it. A wrong shape throws
// instead of giving an empty list, so a damaged file cannot pass for one without overrides.
const json& platformBlocks(const json& document) {
    if (!document.is_object() || !document.contains("Platforms")) {
        throw std::runtime_error("Platforms key does not exist");
    }
    // The const operator[] requires the key to exist, so the check for "Platforms" has to come
    // first.
    const json& platforms = document["Platforms"];
    if (!platforms.is_array()) throw std::runtime_error("Platforms key value is not in required format");
    return platforms;
}

// The "Registers" object of a block that belongs to `platform`, or null.
const json* registersOf(const json& block, const std::string& platform) {
    // A block of the wrong shape, of another platform or without its own "PlatformName" is passed
    // over with null, not reported. The comparison is exact, so case matters.
    if (!block.is_object()) return nullptr;
    const auto name = block.find("PlatformName");
    if (name == block.end() || !name->is_string() || name->get_ref<const std::string&>() != platform) {
        return nullptr;
    }
    const auto registers = block.find("Registers");
    if (registers == block.end() || !registers->is_object()) return nullptr;
    // Points into the document, so the result stays usable only as long as the document is alive
    // and unchanged.
    return &*registers;
}

// New nodes go in front of the list, so the list runs against the order of visiting.
void prepend(CPUReader::RegisterList& list, const std::string& key, const json& text) {
    // The value is read before the key's length is checked, so a value that is not text throws
    // even when its key would then be dropped.
    const std::uint32_t value = CPUReader::parseRegisterValue(text.get<std::string>());
    // A key of 64 or more characters is left out without a message. linkNodes copies names without
    // checking their length, so this limit is what keeps them inside the node's name field with
    // room for the terminator.
    if (key.size() > kMaxRegisterKey) return;
    list.insert(list.begin(), {key, value});
}

}  // namespace

// Collects into an object first, so a key appears once in the list however many blocks set it. If
// "COMMON" has A="1" and B="2" and the family has B="3", the merged object holds A="1" and B="3".
// The object is visited in byte order and each entry goes in front, so the list reads B, then A.
CPUReader::RegisterList CPUReader::thermalRegisters(const json& document, const std::string& family) {
    const json& platforms = platformBlocks(document);
    json merged = json::object();
    // "COMMON" is applied first so that the family's values overwrite it, wherever the blocks
    // stand in the file. Among blocks of the same name, the later one wins.
    for (const std::string& platform : {std::string("COMMON"), family}) {
        for (const json& block : platforms) {
            const json* registers = registersOf(block, platform);
            if (registers == nullptr) continue;
            for (const auto& [key, value] : registers->items()) merged[key] = value.get<std::string>();
        }
    }
    RegisterList list;
    for (const auto& [key, value] : merged.items()) prepend(list, key, value);
    return list;
}

// Unlike thermalRegisters, this reads the family's blocks alone, without "COMMON", and merges
// nothing. A key set in two blocks therefore stays in the list twice, with the later block's value
// nearer the head.
CPUReader::RegisterList CPUReader::frequencyRegisters(const json& document, const std::string& family) {
    const json& platforms = platformBlocks(document);
    RegisterList list;
    for (const json& block : platforms) {
        const json* registers = registersOf(block, family);
        if (registers == nullptr) continue;
        for (const auto& [key, value] : registers->items()) prepend(list, key, value);
    }
    return list;
}

namespace {

// The list as linked nodes, head first; null for an empty list.
KeyValueNode* linkNodes(const CPUReader::RegisterList& list, std::unique_ptr<KeyValueNode[]>& storage) {
    if (list.empty()) return nullptr;
    // The links point into this heap array. Moving the unique_ptr elsewhere leaves the array in
    // place, so the head stays valid as long as some owner holds the storage; callers must keep it
    // beyond this call.
    storage = std::make_unique<KeyValueNode[]>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        KeyValueNode& node = storage[i];
        // Zeroing the node first supplies the name's terminator, because the copy below brings
        // over the characters alone.
        std::memset(&node, 0, sizeof(node));
        std::memcpy(node.name, list[i].first.data(), list[i].first.size());
        node.value = list[i].second;
        // The last node ends the list with null. For three entries, node 0 links to 1, node 1 to
        // 2, and node 2 to nothing.
        node.next = i + 1 < list.size() ? &storage[i + 1] : nullptr;
    }
    return storage.get();
}

}  // namespace

// Returns 0 once the library has started and 1 when it refuses. A document without a usable
// "Platforms" array throws out of here and ends up as the error text in Init.
std::int32_t CPUReader::loadThermalRegisters() {
    json document;
    readJsonFile(kThermalFile, document);
    std::unique_ptr<KeyValueNode[]> nodes;
    KeyValueNode* head = linkNodes(thermalRegisters(document, settings_.platformFamilyName), nodes);
    const HaldenStatus status = InitCPUThermalLib(head);
    // The library was handed raw pointers into these nodes, so the reader takes ownership before
    // looking at the status; as a local, the array would be freed on return. An empty list adds a
    // null entry, which does no harm.
    registerNodes_.push_back(std::move(nodes));
    if (status != 1) return 1;
    // The flag and the bus clock are set only after a successful start, since the clock is asked
    // of the library just started.
    flags_ |= kFlagThermalFile;
    GetBusClock(&busClock_);
    return 0;
}

// A file that cannot be opened gives 1, while malformed JSON or a bare `null` throws. The caller
// treats both as a failed start, with its own text in the first case and the exception's text in
// the second.
std::int32_t CPUReader::loadFrequencyRegisters() {
    std::ifstream file(kFrequencyFile, std::ios::binary);
    if (!file.good()) return 1;
    const json document = json::parse(file);
    if (document.is_null()) throw std::runtime_error("Json object is null");
    std::unique_ptr<KeyValueNode[]> nodes;
    KeyValueNode* head = linkNodes(frequencyRegisters(document, settings_.platformFamilyName), nodes);
    // Two configurations are chained, frequency first and graphics second, and only the first
    // carries the register list. These four structures live on the stack for the length of this
    // call, whereas the register nodes are kept in registerNodes_.
    FreqAlgoConfig frequency{1, FREQ_MODE_BOTH, head};
    FreqAlgoConfig graphics{2, 0, nullptr};
    FreqAlgoNode second{&graphics, nullptr};
    FreqAlgoNode first{&frequency, &second};
    const HaldenStatus status = InitFreqLib(&first);
    registerNodes_.push_back(std::move(nodes));
    if (status != 1) return 1;
    flags_ |= kFlagFrequencyFile;
    return 0;
}

// ---- Support checks ----

bool CPUReader::vntSupported(std::uint32_t leaf6Eax, std::optional<std::uint64_t> msr17D1) {
    // Both CPUID bits must be set, and at least one of the register's two low bits. EAX 0x880000
    // has bits 19 and 23, so with register value 1 the answer is true; with register value 4, or
    // with EAX 0x80000, it is false. A register that could not be read counts as not enabled.
    const bool reported = ((leaf6Eax >> 19) & 1u) != 0 && ((leaf6Eax >> 23) & 1u) != 0;
    const bool enabled = msr17D1.has_value() && (*msr17D1 & 0x3u) != 0;
    return reported && enabled;
}

bool CPUReader::checkVntSupport() {
    // A call that fails leaves EAX at 6, whose bits 19 and 23 are clear.
    std::uint32_t regs[4] = {6, 0, 0, 0};
    access_->hardware().ReadCPUID(CPU_ANY, 6, 0, regs);
    std::uint64_t msr = 0;
    // The register is read even when CPUID reports no support.
    const bool read = access_->readMsr(static_cast<std::int32_t>(CPU_ANY), 0x17D1, &msr);
    // A failed read is passed on as no value, so the zero that `msr` starts with is not presented
    // as the register's content.
    return vntSupported(regs[0], read ? std::optional<std::uint64_t>(msr) : std::nullopt);
}

// ---- The reader ----

CPUReader::CPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                     SamplerClocks clocks)
    : ReaderBase(std::move(name), std::move(settings), access, topology), samplerClocks_(std::move(clocks)) {}

// Defined in this file, which includes PackageSampler.h, because destroying the owned samplers
// needs their complete type.
CPUReader::~CPUReader() = default;

// Returns 0 on success and lets no exception out. On failure initError_ holds the reason, with
// "not available" filled in when the failing step left no text; it is cleared first so that the
// reason of an earlier attempt does not linger.
std::int32_t CPUReader::Init() {
    initError_.clear();
    try {
        const std::int32_t result = initialise();
        if (result != 0 && initError_.empty()) initError_ = "not available";
        return result;
    } catch (const std::exception& e) {
        // The engine's start must go on without this reader.
        initError_ = e.what();
    } catch (...) {
        initError_ = "unknown error";
    }
    return 1;
}

// The order matters: samplers first, then on a client the libraries, then the feature names, and
// last the values read through them. A failure on the way returns before registerFeatures, so a
// reader whose libraries did not start has no features bound by it.
std::int32_t CPUReader::initialise() {
    if (access_ == nullptr || topology_ == nullptr) {
        initError_ = "no hardware access or topology";
        return 1;
    }
    packageCount_ = topology_->getPackageCount();
    // A negative count would turn into a huge unsigned size and make the resize below fail, so it
    // is raised to 0.
    const auto logicalProcessors =
        static_cast<std::size_t>(std::max(topology_->getLogicalProcessorCount(), 0));
    // samplers_ and samples_ grow together, so index p means package p in both. Each record gets a
    // slot for every logical processor the topology counts, not just those of its own package,
    // which lets a system-wide processor index address it directly.
    for (std::int32_t p = 0; p < packageCount_; ++p) {
        auto sampler = std::make_unique<PackageSampler>(p, createCpuModel(p, access_, topology_), access_,
                                                        topology_, samplerClocks_);
        sampler->setCounterSource(PackageSampler::kSourceAperfMperf);
        sampler->init(true);
        samplers_.push_back(std::move(sampler));
        auto samples = std::make_shared<CPUExtSamples>();
        samples->cores.resize(logicalProcessors);
        samples_.push_back(std::move(samples));
    }
    ipcPasses_.assign(samplers_.size(), IpcPass{});

    // The libraries report success as 1, while this class's own methods report it as 0; that is
    // why the tests below compare with 1 in one place and 0 in another.
    if (settings_.isClientSku == 1) {
        if (access_->hardware().InitCPUUtility() != 1) {
            initError_ = "CPU utility library failed to start";
            return 1;
        }
        // The P-state library is optional: if it does not start, the flag stays clear and
        // GetSupportedFeatures leaves out "$CUR_PSTATE". The utility, thermal and frequency
        // libraries, by contrast, end the start when they fail.
        if (PStateInitialize() == 1) flags_ |= kFlagPState;
        if (loadThermalRegisters() != 0) {
            initError_ = "CPU thermal library failed to start";
            return 1;
        }
        // The library's first power reading only starts its clock and the next one only takes the
        // counters' baseline; starting both clocks here lets the second poll show a power.
        CPUPowerInfo unused{};
        GetCPUPowerInfoMsr(0, &unused);
        GetPlatformPowerInfoMsr(0, &unused);
        if (loadFrequencyRegisters() != 0) {
            initError_ = std::string(kFrequencyFile) + ": frequency library not started";
            return 1;
        }
    }
    registerFeatures();
    vntSupported_ = checkVntSupport();
    if (settings_.isClientSku == 1) initialiseValues();
    // The table gets its full number of rows before the call, because the library writes into the
    // vector's memory and is told its size as the limit.
    pstates_.assign(PSTATE_CONTROL_TABLE_ROWS, PStateEntry{});
    pstateCount_ = 0;
    GetPStateInfo(pstates_.data(), &pstateCount_, static_cast<std::uint32_t>(pstates_.size()));
    return 0;
}

// Binds each name of the chosen table to a call of its getter. A setting of 1 takes the client
// table and 0 the server table; any other value leaves the span empty, so no feature is registered
// and requests by name find nothing from here.
void CPUReader::registerFeatures() {
    std::span<const Binding> table;
    if (settings_.isClientSku == 1) {
        table = clientFeatures();
    } else if (settings_.isClientSku == 0) {
        table = serverFeatures();
    }
    for (const Binding& binding : table) {
        const Getter getter = binding.getter;
        // The function stored in the base class holds `this`, so the reader has to stay at its
        // address once the names are registered. The getter is a member pointer copied into the
        // closure.
        registerFeature(std::string(binding.name), [this, getter](json request, std::string& output) {
            return (this->*getter)(std::move(request), output);
        });
    }
    if (settings_.isClientSku == 1) {
        const auto names = featureIdNames();
        for (std::size_t id = 0; id < names.size(); ++id) {
            // The ID is the index in featureIdNames, so "LFM" gets 0 and "PKG_EWMA_POWER" gets 69.
            // emplace keeps the first entry if a name were listed twice.
            featureIds_.emplace(std::string(names[id]), static_cast<std::int32_t>(id));
        }
    }
}

// An unknown name gives 0, which is also the ID of "LFM". A getter that needs to tell the two
// apart must check the range it expects, as getPkgPower does.
std::int32_t CPUReader::featureId(const std::string& name) const {
    const auto it = featureIds_.find(name);
    return it == featureIds_.end() ? 0 : it->second;
}

// A null request asks for the whole snapshot instead of one feature. A request that lacksServerRow
// picks out returns kNotOffered and leaves the output as it was. What remains is routed by the
// base class to the registered getter.
std::int32_t CPUReader::GetValue(json request, std::string& output) {
    const plexa::PollScope poll;
    // Held until the getter has finished, so getters run one at a time and may use the reader's
    // state without locks of their own. Code that calls GetValue must not hold this mutex itself.
    std::lock_guard lock(getterMutex_);
    if (request.is_null()) return readSnapshot(output);
    if (lacksServerRow(request)) return kNotOffered;
    return ReaderBase::GetValue(std::move(request), output);
}

namespace {

// The order of this array is shared by powerUids_, powerFields, the texts of packagePowerTexts and
// the IDs 69 to 73. Index 1, for example, is PKG_IA_POWER in each of them, so a change here has to
// be made in all.
constexpr std::string_view kPowerFeatures[5] = {"PKG_EWMA_POWER", "PKG_IA_POWER", "PKG_GT_POWER",
                                                "REST_PKG_POWER", "CPUPKG_POWER"};

// The fields of one reading in the order of kPowerFeatures.
std::array<double, 5> powerFields(const CPUPowerInfo& info) {
    return {info.avgPackagePower, info.corePower, info.graphicsPower, info.restPower, info.packagePower};
}

}  // namespace

// Polls the selected UIDs in one pass with three outcomes: package power rows are only marked and
// read together at the end, snapshot rows share one snapshot, and the rest go through GetValue one
// by one. Rows not reached keep whatever text `values` already holds.
std::int32_t CPUReader::GetFeatureValues(std::map<std::int32_t, std::string>& values) {
    const plexa::PollScope poll;
    const PollReadingScope pollReadings(*this);
    // Works on a copy, so SetUIDstoFeatures can replace the UIDs during a poll without changing
    // the group halfway through.
    std::array<std::int32_t, 5> powerUids;
    {
        std::lock_guard lock(powerUidMutex_);
        std::copy(std::begin(powerUids_), std::end(powerUids_), powerUids.begin());
    }
    std::array<bool, 5> powerSelected{};
    {
        // The lock covers beginPoll alone. It has to be released before the loop, because GetValue
        // takes the same mutex for each value, and this also lets single requests in between two
        // values.
        std::lock_guard lock(getterMutex_);
        beginPoll();
    }
    // One snapshot serves every snapshot row of the poll (rates over microseconds mean nothing),
    // and its text goes once, under the first UID that asks for it: each of its rows names its own
    // UID, where the engine files it.
    bool snapshotTaken = false;
    std::optional<std::int32_t> carrier;
    std::vector<std::int32_t> snapshotUids;
    for (auto& [uid, request] : selectedRequests()) {
        // Checked before each row, so a stop request lets the value under way finish and skips the
        // later ones.
        if (pollStopRequested()) break;
        bool power = false;
        for (std::size_t k = 0; k < powerUids.size(); ++k) {
            // Marks the slot that belongs to this UID and remembers to leave the row out of the
            // loop; readPackagePowerGroup fills it in afterwards.
            if (powerUids[k] == uid) power = powerSelected[k] = true;
        }
        if (power) continue;
        if (answersWithSnapshot(request)) {
            snapshotUids.push_back(uid);
            if (!snapshotTaken) {
                // Set before the attempt, so a snapshot that fails is not tried again for the next
                // row of the same poll. In that case no carrier is set and the snapshot rows get
                // no text here.
                snapshotTaken = true;
                std::string text;
                // With snapshot rows 11, 12 and 15, the text is stored under 11, and 12 and 15 are
                // merely listed. markUnansweredRows then gets the list together with the carrier,
                // to deal with rows the text did not answer.
                if (GetValue(json(), text) == kSuccess) {
                    values[uid] = std::move(text);
                    carrier = uid;
                }
            }
            continue;
        }
        std::string text;
        // The result code is dropped on purpose of the text: a failed getter still leaves its
        // text, such as the failure word, and that is what the row shows. A row answered with
        // kNotOffered gets an empty text.
        GetValue(std::move(request), text);
        values[uid] = std::move(text);
    }
    if (carrier) markUnansweredRows(*carrier, snapshotUids, values);
    // A stopped poll skips the power group and still reports 0, so being stopped does not count as
    // a failure. Otherwise the poll's result is that of the power group; failures of single rows
    // show in their texts.
    const std::int32_t result =
        pollStopRequested() ? 0 : readPackagePowerGroup(powerUids, powerSelected, values);
    std::lock_guard lock(getterMutex_);
    endPoll();
    return result;
}

// Answers the selected power rows from a single library reading, so the figures shown together
// belong to the same moment. Returns 1 when the reading fails and then leaves `values` untouched,
// so those rows keep their last texts.
std::int32_t CPUReader::readPackagePowerGroup(const std::array<std::int32_t, 5>& uids,
                                              const std::array<bool, 5>& selected,
                                              std::map<std::int32_t, std::string>& values) {
    // Without a selected power row the library is not asked at all.
    if (std::find(selected.begin(), selected.end(), true) == selected.end()) return 0;
    std::array<std::string, 5> texts;
    {
        // packagePowerTexts changes the two "measured" flags, which getPkgPower also changes from
        // within GetValue, so both have to run under this mutex. It is released before the texts
        // are handed out.
        std::lock_guard lock(getterMutex_);
        CPUPowerInfo info{};
        if (GetCPUPowerInfoMsr(0, &info) != 1) return 1;
        texts = packagePowerTexts(info);
    }
    for (std::size_t k = 0; k < uids.size(); ++k) {
        if (selected[k]) values[uids[k]] = std::move(texts[k]);
    }
    return 0;
}

// Turns one reading into five texts in the order of kPowerFeatures. With average 0, cores 0,
// graphics 1.5, rest 8 and package 12 on a first rate, the package counts as measured and the
// cores do not, so the texts are "-", "-", "1.500000", "-" and "12.000000".
std::array<std::string, 5> CPUReader::packagePowerTexts(const CPUPowerInfo& info) {
    // Called here for its effect on the flag; the returned text is not used. Both flags have to be
    // brought up to date before the loop below reads them.
    powerText(info.packagePower, packagePowerMeasured_);
    // Running cores never draw exactly nothing: a zero is a core power not taken yet, and the rest
    // of the package is unknown without it.
    powerText(info.corePower, corePowerMeasured_);
    const auto fields = powerFields(info);
    std::array<std::string, 5> texts;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const bool needsCores = kPowerFeatures[k] == "PKG_IA_POWER" || kPowerFeatures[k] == "REST_PKG_POWER";
        // A missing package reading hides all five values, while a missing core reading hides just
        // the two that depend on it.
        const bool shown = packagePowerMeasured_ && (corePowerMeasured_ || !needsCores);
        // No average yet (none is taken over a time window under a second) is no value.
        if (!shown) {
            texts[k] = "-";
        } else {
            texts[k] =
                kPowerFeatures[k] == "PKG_EWMA_POWER" ? averageText(fields[k]) : std::to_string(fields[k]);
        }
    }
    return texts;
}

// The flag is sticky: before the first positive reading a zero shows as "-", afterwards a zero
// shows as "0.000000". The caller keeps one flag per quantity, so package and cores become valid
// independently.
std::string CPUReader::powerText(double watts, bool& measured) {
    // A running package never draws exactly nothing: a zero before any rate is the reading
    // without a baseline.
    if (watts > 0.0) measured = true;
    return measured ? std::to_string(watts) : std::string("-");
}

// Keeps no memory, in contrast to powerText: a zero average reads "-" even after earlier averages
// were positive.
std::string CPUReader::averageText(double watts) {
    return watts > 0.0 ? std::to_string(watts) : std::string("-");
}

// Finds the UIDs of the five package power features before the argument is moved to the base
// class. -1 stands for a feature the new table does not have, and entries of the wrong shape are
// passed over, so a malformed table leaves the slots at -1.
void CPUReader::SetUIDstoFeatures(json argument) {
    // The UID table is replaced as a whole, so a package-power UID of the previous table is
    // forgotten with it.
    std::array<std::int32_t, 5> uids = {-1, -1, -1, -1, -1};
    if (argument.is_object()) {
        const auto table = argument.find("UIDs");
        if (table != argument.end() && table->is_object()) {
            for (const auto& [key, entry] : table->items()) {
                if (!entry.is_object()) continue;
                const auto feature = entry.find("feature");
                const auto uid = entry.find("uid");
                if (feature == entry.end() || !feature->is_string() || uid == entry.end() ||
                    !uid->is_number_integer()) {
                    continue;
                }
                // Read as 64 bits and checked before narrowing: 4294967303 would otherwise become
                // UID 7 and mark the wrong row.
                const auto value = uid->get<std::int64_t>();
                if (value < INT32_MIN || value > INT32_MAX) continue;
                // There is one slot per feature. If two entries name the same feature, the later
                // one in key order takes it, and keys are ordered as text, so "10" comes before
                // "9". The other UID is then polled as an ordinary row through getPkgPower.
                for (std::size_t k = 0; k < uids.size(); ++k) {
                    if (feature->get_ref<const std::string&>() == kPowerFeatures[k]) {
                        uids[k] = static_cast<std::int32_t>(value);
                    }
                }
            }
        }
    }
    // A server tree hands its uid map itself (no "UIDs"): the reader keeps it as the snapshot's
    // key table, as it is.
    ReaderBase::SetUIDstoFeatures(std::move(argument));
    // Locked just for the copy, after the base class has taken the new table; the scan above works
    // on locals and needs no lock.
    std::lock_guard lock(powerUidMutex_);
    std::copy(uids.begin(), uids.end(), std::begin(powerUids_));
}

// Gathers the platform traits and leaves the choice of names to capabilityObject. A trait that
// cannot be read, or a missing access or topology, counts as absent, so its names are left out.
// The P-state flag is set during Init, so this is to be asked after it.
void CPUReader::GetSupportedFeatures(std::string& output) {
    CapabilityInputs in;
    in.family = settings_.platformFamily;
    in.hybrid = topology_ != nullptr && topology_->getHybridFlag() == 1;
    std::uint32_t turbo = 0;
    // Two conditions: the call itself must succeed with 1, and the flag it fills in must be
    // non-zero.
    in.turbo =
        access_ != nullptr && access_->hardware().IsTurboSupportEnabled(CPU_ANY, &turbo) == 1 && turbo != 0;
    in.pstate = (flags_ & kFlagPState) != 0;
    std::uint8_t psys = 0;
    in.psys = IsPsysEnabled(0, &psys) == 1 && psys == 1;
    // An absent PCI function answers all ones.
    std::uint32_t graphicsIds = 0xFFFFFFFFu;
    // Reads the first four configuration bytes of bus 0, device 2, function 0, whose low half is
    // the vendor ID in the PCI layout. 0x12345678 gives 0x5678 and counts as graphics; a low half
    // of 0xFFFF or 0 does not. Since the variable starts as all ones, an untouched buffer also
    // reads as absent.
    in.graphics =
        access_ != nullptr &&
        access_->hardware().PCIRead(telemetry::PciBdf(0, 2, 0), 0, &graphicsIds, sizeof graphicsIds) == 1 &&
        (graphicsIds & 0xFFFFu) != 0xFFFFu && (graphicsIds & 0xFFFFu) != 0;
    output = capabilityObject(in);
}

// ---- Getters ----

std::int32_t CPUReader::getCpuId(json, std::string& output) {
    // Comes from the settings, not from a CPUID call made here; an ID of 255 would read "0xFF".
    output = toHexString(settings_.processorId);
    return kSuccess;
}

// The single-request path for the five power names; the poll uses readPackagePowerGroup instead.
// Both go through packagePowerTexts, so they share its rules and its "measured" flags.
std::int32_t CPUReader::getPkgPower(json request, std::string& output) {
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    CPUPowerInfo info{};
    // The range is tested first, so a name outside the group, including an unknown one with ID 0,
    // fails without touching the library. The index below then lies between 0 and 4: ID 70 gives
    // index 1, PKG_IA_POWER.
    if (id < 69 || id > 73 || GetCPUPowerInfoMsr(0, &info) != 1) {
        output = kInvalid;
        return kFailure;
    }
    output = packagePowerTexts(info)[static_cast<std::size_t>(id - 69)];
    return kSuccess;
}

// Success with an empty text, as opposed to the failure word: the name is known, but this getter
// has no value for it.
std::int32_t CPUReader::getEmptyServerValue(json, std::string& output) {
    output.clear();
    return kSuccess;
}

}  // namespace vorn::api

namespace vorn {

// Builds the reader without starting it, so the caller still has to call Init. Without a context
// the process-wide topology is used. A null access or topology is accepted here and reported by
// Init as an error text.
std::shared_ptr<api::IReaderApi> createCpuReader(const std::string& name, const AppSettings& settings,
                                                 PlexaAccess* access, PlatformContext* context) {
    Topology* topology = context != nullptr ? context->getTopology() : Topology::getInstance();
    return std::make_shared<api::CPUReader>(name, settings, access, topology);
}

}  // namespace vorn
