/*
 * Gathers hardware addresses, indexes, shifts and masks in one struct, so that they can come from
 * data. The struct holds the values, and the key table declared at the end ties them to their key
 * names. Code that talks to the hardware gets the struct through Registers() and hands a field to
 * an MSR or mailbox read, or uses it to cut or place bits in a word. The values must be filled in
 * before the first such read, since the struct itself sets none.
 */
#pragma once
// The register map of the CPU thermal library: one field per register key of "CPUThermalLib.json",
// each with its built-in default; the key table below is the one list of keys and defaults.
#include <cstddef>
#include <cstdint>

#include "telemetry/common/RegisterKeys.h"

// No member has an initialiser, so a default-initialised local object holds indeterminate values
// until its fields are assigned.
struct CPUThermalRegisters {
    std::uint32_t MMIO_MAILBOX_IN;
    std::uint32_t MMIO_MAILBOX_OUT;
    std::uint32_t MSR_CLK_MOD;
    std::uint32_t MSR_THERM_STS;
    std::uint32_t MSR_MISC_EN;
    std::uint32_t MSR_PERF_CTL;
    std::uint32_t MSR_TURBO_POWER_LIMIT;
    std::uint32_t MSR_TURBO_RATIO_LIMIT;
    std::uint32_t MSR_PACKAGE_POWER_SKU;
    std::uint32_t MSR_CONFIG_TDP_NOMINAL;
    std::uint32_t MSR_CONFIG_TDP_LEVEL1;
    std::uint32_t MSR_CONFIG_TDP_LEVEL2;
    std::uint32_t MSR_CONFIG_TDP_CONTROL;
    std::uint32_t MSR_TURBO_ACTIVATION_RATIO;
    std::uint32_t MSR_RING_PERF_STATUS;
    std::uint32_t MSR_IA32_PERF_STS;
    std::uint32_t MSR_RING_RATIO_LIMIT;
    std::uint32_t MSR_PACKAGE_RAPL_PERF_STATUS;
    std::uint32_t MSR_IA_PERF_LIMIT_REASONS;
    std::uint32_t MSR_GT_PERF_LIMIT_REASONS;
    std::uint32_t MSR_VR_MISC_CONFIG_OFFSET;
    std::uint32_t PACKEGE_POWER_LIMIT1_INDEX;
    std::uint32_t MMIO_MCHBAR_PCU;
    std::uint32_t MMIO_TURBO_POWER_LIMIT_1;
    std::uint32_t MMIO_TURBO_POWER_LIMIT_2;
    std::uint32_t MMIO_RP_STATE_LIMITS;
    std::uint32_t MMIO_RP_STATE_CAP;
    std::uint32_t EBT_MCHBAR_OFFSET;
    std::uint32_t GTMMBAR_OFFSET;
    std::uint32_t MMIO_CURRENT_PSTATE_EBBET_OFFSET;
    std::uint32_t GFX_PLL_FREQUENCY_EBBET;
    std::uint32_t MMIO_L4_CACHE_TEM_OFFSET;
    std::uint32_t MSR_IA32_TEMP_OFFSET;
    std::uint32_t MSR_PACKAGE_POWER_SKU_UNIT;
    std::uint32_t MSR_PACKAGE_TEMP;
    std::uint32_t MSR_PLATFORM_INFO;
    std::uint32_t MMIO_MCHBAR_PCU_NEW;
    std::uint32_t MSR_PLATFORM_POWER_LIMIT;
    std::uint32_t PLATFORM_POWER_LIMIT_PECI_INDEX;
    std::uint32_t MSR_ICCMAX;
    std::uint32_t ICCMAX_PECI_INDEX;
    // Read as an MSR address for the TCC offset and its time window. MSR_TEMPERATURE_TARGET is a
    // separate field, read for the T-control offset, so changing one leaves the other as it was.
    std::uint32_t TEMPERATURE_TARGET;
    std::uint32_t MBI_PUNIT;
    std::uint32_t DIGITAL_THERM_SENSOR_CTRL;
    std::uint32_t THERMOMETER_READ_REGISTER;
    std::uint32_t PUNIT_GPU_FREQ_STATUS;
    std::uint32_t CCK_PORT;
    std::uint32_t CCK_REGISTER;
    std::uint32_t PP0_POWER_LIMIT;
    std::uint32_t PP1_POWER_LIMIT;
    std::uint32_t MSR_SYSTEM_TURBO_POWER_LIMIT;
    std::uint32_t PLATFORM_POWER_LIMIT_PECI_INDEX_2;
    std::uint32_t MSR_PLATFORM_POWER_4;
    std::uint32_t PKG_HDC_CONFIG_CTL;
    std::uint32_t MISC_PWR_MGMT;
    std::uint32_t IA32_PM_ENABLE;
    std::uint32_t GFX_PLL_CLOCK_DEV;
    std::uint32_t IA32_HWP_CAPABILITIES;
    std::uint32_t MMIO_TEMP_VALUE;
    std::uint32_t GFXFREQ_LEVELS_MMIO;
    std::uint32_t MMIO_IA_CLIP_CAUSE;
    std::uint32_t MMIO_GT_CLIP_CAUSE;
    std::uint32_t IA32_HWP_REQUEST;
    std::uint32_t MSR_PACKAGE_THERMAL_MARGIN;
    std::uint32_t MSR_TEMPERATURE_TARGET;
    std::uint32_t MSR_RING_CLIP_REASON;
    // The mask is applied after the shift, so it must be right-aligned: shift 5 with mask 0x1F
    // selects bits 9 to 5.
    std::uint32_t IAVR_SHIFT;
    std::uint32_t IAVR_MASK;
    std::uint32_t GTVR_SHIFT;
    std::uint32_t GTVR_MASK;
    std::uint32_t SAVR_SHIFT;
    std::uint32_t SAVR_MASK;
    std::uint32_t GTUVR_SHIFT;
    std::uint32_t GTUVR_MASK;
    std::uint32_t VRCLR_SHIFT;
    std::uint32_t VRCLR_MASK;
    std::uint32_t HWIMON_DIS_SHIFT;
    std::uint32_t HWIMON_DIS_MASK;
    std::uint32_t SVID_DIS_SHIFT;
    std::uint32_t SVID_DIS_MASK;
    std::uint32_t PSYS_DIS_SHIFT;
    std::uint32_t PSYS_DIS_MASK;
    // Bit position of the 4-bit regulator address in the TDC command word.
    std::uint32_t VR_ADDRESS_SHIFT;
    std::uint32_t MSR_TURBO_RATIO_LIMIT_CORES;
    std::uint32_t MSR_PEBBLET_TURBO_RATIO_LIMIT;
    std::uint32_t MSR_PEBBLET_TURBO_RATIO_LIMIT_CORES;
};

namespace cputhermal {

using RegisterKey = telemetry::RegisterKey<CPUThermalRegisters>;

// The array's definition must keep this bound: surplus entries do not compile, and absent ones
// would be zero-filled.
inline constexpr std::size_t kRegisterKeyCount = 87;

// In the order in which a list node's name is compared with the keys.
extern const RegisterKey kRegisterKeys[kRegisterKeyCount];

}  // namespace cputhermal
