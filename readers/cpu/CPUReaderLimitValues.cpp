/*
 * Turns hardware words and records that have already been read into the text or JSON that the
 * reader's feature names answer with. For a status feature, statusDecoding chooses the reading,
 * mask and bit names, and decodeStatus later applies them to the word. For other values, callOf
 * tells the caller what to read for a name, and answer looks up the same constant table to print
 * the resulting record as one field or as an object. The last functions pick a workload level out
 * of a JSON status and name a power plan. No state is kept between calls, so the caller carries
 * the decoding or the record from one step to the next.
 */
#include "readers/cpu/CPUReaderLimitValues.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/win/Power.h"
#include "readers/base/ReaderBase.h"

namespace vorn::api::cpuvalues {

using nlohmann::json;

// ---- Limit reasons and thermal status ----

namespace {

// The position in the list is the bit number, nullptr marks a bit without a name, and bits past
// the end of the list have none either. The mask paired with a table in statusDecoding selects
// exactly its named bits, so the two must be changed together: here 0x3F53 covers bits 0, 1, 4, 6
// and 8 to 13.
constexpr BitNames kIaMsr = {
    "ProcHot", "Thermal Event",    nullptr,  nullptr,    "Gt Driver", nullptr,           "VR Thermal Alert",
    nullptr,   "EDP/ICCMax Limit", "IA PL1", "RAPL PL1", "RAPL PL2",  "Max Turbo Limit", "Turbo Transition"};
// Goes with mask 0x3DF3, which leaves out the unnamed bits 2, 3 and 9. Several bits carry other
// names here than in kIaMsr, so the table must follow the word that was read.
constexpr BitNames kIaMmio = {"ProcHot",         "Thermal Event",    nullptr,
                              nullptr,           "RSR_LIMIT",        "RATL",
                              "VR_THERMALERT",   "VR_TDC",           "Other (IccMax/PL4/etc)",
                              nullptr,           "PBM_PL1",          "PBM_PL2",
                              "MAX_TURBO_LIMIT", "TURBO_ATTENUATION"};
// Goes with mask 0x1DF3. The last name is bit 12.
constexpr BitNames kGtW = {"ProcHot",
                           "Thermal",
                           nullptr,
                           nullptr,
                           "RSR_LIMIT",
                           "RATL",
                           "VR_THERMALERT",
                           "VR_TDC",
                           "Other (IccMax/PL4/etc)",
                           nullptr,
                           "PBM_PL1",
                           "PBM_PL2",
                           "Inefficient operation"};
// Goes with mask 0x7DFF: bit 9 is the one gap up to bit 14.
constexpr BitNames kGtMmio = {"ProcHot",
                              "Thermal Event",
                              "PBM DDR",
                              "PCS LIMIT",
                              "RSR_LIMIT: Reserved",
                              "RATL",
                              "VR_THERMALERT",
                              "VR_TDC",
                              "Other (IccMax/PL4/etc)",
                              nullptr,
                              "PBM_PL1",
                              "PBM_PL2",
                              "INEFFICIENT_OPERATION",
                              "MAX TURBO LIMIT",
                              "MSPE"};
// Goes with mask 0x0F53 and ends at bit 11, two bits before kIaMsr.
constexpr BitNames kGtMsr = {
    "ProcHot", "Thermal Event",    nullptr,  nullptr,    "Gt Driver", nullptr, "VR Thermal Alert",
    nullptr,   "EDP/ICCMax Limit", "Gt PL1", "RAPL PL1", "RAPL PL2"};
// In the three thermal tables only even bits have names. This one goes with mask 0x0555, bits 0 to
// 10.
constexpr BitNames kIaThermW = {"Thermal Monitor Status",
                                nullptr,
                                "ProcHot Status",
                                nullptr,
                                "Out Of Spec(CRIT_TEMP_STATUS)",
                                nullptr,
                                "Threshold 1 Status",
                                nullptr,
                                "Threshold 2 Status",
                                nullptr,
                                "Power Limitation Status"};
// Goes with mask 0x1555, which adds bit 12 to the bits of kIaThermW.
constexpr BitNames kIaTherm = {"Thermal Monitor Status",
                               nullptr,
                               "ProcHot Status",
                               nullptr,
                               "Critical Thermal Event status(OutOfSpec)",
                               nullptr,
                               "Threshold 1 Status",
                               nullptr,
                               "Threshold 2 Status",
                               nullptr,
                               "Power Limitation Status",
                               nullptr,
                               "PMAX_STATUS"};
// Goes with mask 0x5555, the even bits from 0 to 14.
constexpr BitNames kGtTherm = {"Thermal Monitor Status", nullptr, "ProcHot Status",           nullptr,
                               "Out Of Spec status",     nullptr, "Threshold 1 Status",       nullptr,
                               "Threshold 2 Status",     nullptr, "Power Limitation Status",  nullptr,
                               "Current Limit Status",   nullptr, "Cross Domain Limit Status"};

// True for the families whose clip reasons come from the memory-mapped words. Family 1 and every
// number outside 0 to 3 take the MSR path instead.
bool graphicsFamily(std::int32_t family) {
    return family == 0 || family == 2 || family == 3;
}

}  // namespace

// Fills out for the four status names and returns false for any other, leaving out untouched. An
// unknown family is not refused: each name has a last branch that still gives a decoding.
bool statusDecoding(std::string_view feature, std::int32_t family, StatusDecoding& out) {
    const bool soc = graphicsFamily(family);
    if (feature == "IA_CLIP_REASON") {
        // Families without the memory-mapped word read the limit-reasons MSR, as the graphics
        // clip reason does there.
        if (soc) {
            out = {StatusReading::IaClipMmio, 5, 0x3DF3, &kIaMmio, 16, "Not Clipped", "Invalid"};
        } else {
            // Family 1 differs from the remaining families only in the second value; the mask and
            // the names are the same.
            out = {
                StatusReading::IaClipMsr, family == 1 ? 2 : 0, 0x3F53, &kIaMsr, 16, "Not Clipped", "Invalid"};
        }
        return true;
    }
    if (feature == "GT_CLIP_REASON") {
        if (soc) {
            out = {StatusReading::GtClipMmio, 5, 0x7DFF, &kGtMmio, 15, "Not Clipped", "Invalid"};
        } else if (family == 1) {
            // Same reading as the branch below, but family 1 assigns the bits differently and so
            // needs its own mask and names.
            out = {StatusReading::GtClipMsr, 0, 0x1DF3, &kGtW, 15, "Not Clipped", "Invalid"};
        } else {
            out = {StatusReading::GtClipMsr, 0, 0x0F53, &kGtMsr, 15, "Not Clipped", "Invalid"};
        }
        return true;
    }
    if (feature == "IA_THERMAL_STATUS") {
        if (family == 1) {
            out = {StatusReading::IaThermal, 0, 0x0555, &kIaThermW, 14, "None", "None"};
        } else if (soc) {
            out = {StatusReading::IaThermal, 0, 0x1555, &kIaTherm, 14, "None", "None"};
        } else {
            // With mask 0 and no table, a successful reading in these families shows "None"
            // whatever the word holds.
            out = {StatusReading::IaThermal, 0, 0, nullptr, 14, "None", "None"};
        }
        return true;
    }
    if (feature == "GT_THERMAL_STATUS") {
        if (family >= 0 && family <= 3) {
            // Family 1 shares this table with the others, unlike in the core thermal status above.
            out = {StatusReading::GtThermal, 0, 0x5555, &kGtTherm, 14, "None", "None"};
        } else {
            out = {StatusReading::GtThermal, 0, 0, nullptr, 14, "None", "None"};
        }
        return true;
    }
    return false;
}

// Writes the names of the set bits, each followed by a semicolon, or one fixed text. With the
// kIaMsr decoding, word 0x0C01 has bits 0, 10 and 11 set and gives "ProcHot;RAPL PL1;RAPL PL2;".
// The fixed texts replace output but the names are appended to it, so output must arrive empty.
std::int32_t decodeStatus(const StatusDecoding& decoding, HaldenStatus status, std::uint64_t word,
                          std::string& output) {
    // 1 is the status of a successful read; with any other value the word is not looked at.
    if (status != 1) {
        output = decoding.failure;
        return ReaderBase::kFailure;
    }
    // Masking comes before the test for zero, so a word with only unnamed bits set counts as no
    // reason at all: 0x0004 under mask 0x3F53 becomes 0 and gives "Not Clipped".
    const std::uint64_t masked = word & decoding.mask;
    if (masked == 0 || decoding.names == nullptr) {
        output = decoding.none;
        return ReaderBase::kSuccess;
    }
    // lastBit is included, so the name table must have an entry for it. A lastBit beyond the
    // highest mask bit does no harm, as those bits are already cleared.
    for (std::int32_t bit = 0; bit <= decoding.lastBit; ++bit) {
        const char* name = (*decoding.names)[static_cast<std::size_t>(bit)];
        if (((masked >> bit) & 1u) != 0 && name != nullptr) {
            output += name;
            output += ';';
        }
    }
    return ReaderBase::kSuccess;
}

// ---- Library values ----

namespace {

// How fieldText prints the double that an entry's field function returns.
enum class Form : std::uint8_t {
    None,     // an object name: selects no field
    Flag,     // "Yes" / "No"
    Clamp,    // 0 / 1
    Real,     // "%f"
    Integer,  // truncated toward zero
    Fixed2,   // two decimals, "0" for zero
};

using Field = double (*)(const Reading&);

// One served name: source, algo and argument say what has to be read, field picks the number out
// of the record, and form says how to print it. Several names share a source and differ only in
// field and form, so the field must belong to the part of Reading that its source fills.
struct Entry {
    std::string_view name;
    Source source;
    std::int32_t algo;
    std::int32_t argument;
    Field field;
    Form form;
    bool disabledOnFailure;  // "Disabled" rather than "Invalid"
};

// Fields, by record.
constexpr double pl1On(const Reading& r) {
    // Flags are returned as double so that every field fits the one Field signature; Form::Flag
    // turns them back into words.
    return r.limits.pl1Enabled;
}
constexpr double pl2On(const Reading& r) {
    return r.limits.pl2Enabled;
}
constexpr double pl1Clamp(const Reading& r) {
    return r.limits.pl1Clamp;
}
constexpr double pl2Clamp(const Reading& r) {
    return r.limits.pl2Clamp;
}
constexpr double pl1Power(const Reading& r) {
    return r.limits.pl1Power;
}
constexpr double pl1Time(const Reading& r) {
    return r.limits.pl1TimeWindow;
}
constexpr double pl2Power(const Reading& r) {
    return r.limits.pl2Power;
}
constexpr double pl2Time(const Reading& r) {
    return r.limits.pl2TimeWindow;
}
constexpr double psysOn(const Reading& r) {
    return r.psys.enabled;
}
constexpr double psysClamp(const Reading& r) {
    return r.psys.clamp;
}
constexpr double psysPower(const Reading& r) {
    return r.psys.power;
}
constexpr double psysTime(const Reading& r) {
    return r.psys.timeWindow;
}
constexpr double pl3Power(const Reading& r) {
    return r.pl3.power;
}
constexpr double pl3Time(const Reading& r) {
    // Divided by 1000 just as in pl3Object, so the single name and the object show the same time:
    // a window of 5000 gives 5. Change both together.
    return r.pl3.timeWindow / 1000;
}
constexpr double pl3On(const Reading& r) {
    return r.pl3.enabled;
}
constexpr double pl3Duty(const Reading& r) {
    return r.pl3.dutyCycle;
}
constexpr double pl3Lock(const Reading& r) {
    return r.pl3.locked;
}
// What values[0] holds depends on the source. For the VrTdc entries it is the power limit and
// values[1] is the tau.
constexpr double value0(const Reading& r) {
    return r.values[0];
}
constexpr double value1(const Reading& r) {
    return r.values[1];
}
constexpr double word0(const Reading& r) {
    // For TurboActivation this is the maximum ratio, and the plain ratio is in words[1].
    return r.words[0];
}
constexpr double word1(const Reading& r) {
    return r.words[1];
}
constexpr double zero(const Reading&) {
    // Stands in for the names that answer only with an object, so field is never null and can be
    // called without a test.
    return 0;
}
constexpr double lpm(const Reading& r) {
    return r.platform.LPMSupported;
}
constexpr double minOp(const Reading& r) {
    return r.platform.minimumOperatingFrequency;
}
constexpr double maxNonTurbo(const Reading& r) {
    return r.platform.maximumNonTurboFrequency;
}
constexpr double tdpSupported(const Reading& r) {
    return r.platform.ConfigTDPSupported;
}
constexpr double tdpLevels(const Reading& r) {
    return r.platform.numberofConfigTDPLevels;
}
constexpr double tdpLocked(const Reading& r) {
    return r.tdpControl.configTdpLocked;
}
constexpr double tdpCurrent(const Reading& r) {
    return r.tdpControl.currentTdpLevel;
}
constexpr double skuTdp(const Reading& r) {
    return r.sku.tdpPower;
}
constexpr double levelFreq(const Reading& r) {
    // The ratio counts steps of 100 MHz: 28 gives 2800.
    return r.tdpLevel.tdpRatio * 100.0;
}
constexpr double levelMin(const Reading& r) {
    return r.tdpLevel.minPower;
}
constexpr double levelMax(const Reading& r) {
    return r.tdpLevel.maxPower;
}
constexpr double levelTdp(const Reading& r) {
    return r.tdpLevel.tdp;
}
constexpr double sliceFreq(const Reading& r) {
    return r.gfx.curSliceGfxFreq;
}
constexpr double unsliceFreq(const Reading& r) {
    return r.gfx.curUnsliceGfxFreq;
}
constexpr double gfxDts(const Reading& r) {
    return r.gfxDts;
}
constexpr double rp0(const Reading& r) {
    return r.gfxCaps.MaxP0Freq;
}
constexpr double rp1(const Reading& r) {
    return r.gfxCaps.MaxP1Freq;
}
constexpr double rpn(const Reading& r) {
    return r.gfxCaps.MaxPNFreq;
}

using S = Source;
using F = Form;

// Every name these features serve; the configurable-TDP names by their base name.
constexpr Entry kEntries[] = {
    // Package limits over MSR, MMIO and PECI.
    {"MSR_PKG_PL1_ENABLE_STATUS", S::TurboMsr, 0, 0, pl1On, F::Flag, false},
    {"MSR_PKG_PL1_CRITICAL_CLAMP", S::TurboMsr, 0, 0, pl1Clamp, F::Clamp, false},
    {"MSR_PKG_PL1_POWER", S::TurboMsr, 0, 0, pl1Power, F::Real, false},
    {"MSR_PKG_PL1_TIME", S::TurboMsr, 0, 0, pl1Time, F::Real, false},
    {"MSR_PKG_PL2_ENABLE_STATUS", S::TurboMsr, 0, 0, pl2On, F::Flag, false},
    {"MSR_PKG_PL2_POWER", S::TurboMsr, 0, 0, pl2Power, F::Real, false},
    {"MSR_PKG_PL2_TIME", S::TurboMsr, 0, 0, pl2Time, F::Real, false},
    {"GetPLInfoFromMSR", S::TurboMsr, 0, 0, zero, F::None, false},
    {"MMIO_PKG_PL1_ENABLE_STATUS", S::TurboMmio, 0, 0, pl1On, F::Flag, false},
    {"MMIO_PKG_PL1_CRITICAL_CLAMP", S::TurboMmio, 0, 0, pl1Clamp, F::Clamp, false},
    {"MMIO_PKG_PL1_POWER", S::TurboMmio, 0, 0, pl1Power, F::Real, false},
    {"MMIO_PKG_PL1_TIME", S::TurboMmio, 0, 0, pl1Time, F::Real, false},
    {"MMIO_PKG_PL2_ENABLE_STATUS", S::TurboMmio, 0, 0, pl2On, F::Flag, false},
    {"MMIO_PKG_PL2_POWER", S::TurboMmio, 0, 0, pl2Power, F::Real, false},
    {"MMIO_PKG_PL2_TIME", S::TurboMmio, 0, 0, pl2Time, F::Real, false},
    {"GetPLInfoFromMMIO", S::TurboMmio, 0, 0, zero, F::None, false},
    {"PECI_PKG_PL1_ENABLE_STATUS", S::TurboPeci, 0, 0, pl1On, F::Flag, false},
    {"PECI_PKG_PL1_CRITICAL_CLAMP", S::TurboPeci, 0, 0, pl1Clamp, F::Clamp, false},
    {"PECI_PKG_PL1_POWER", S::TurboPeci, 0, 0, pl1Power, F::Real, false},
    {"PECI_PKG_PL1_TIME", S::TurboPeci, 0, 0, pl1Time, F::Real, false},
    {"PECI_PKG_PL2_ENABLE_STATUS", S::TurboPeci, 0, 0, pl2On, F::Flag, false},
    {"PECI_PKG_PL2_POWER", S::TurboPeci, 0, 0, pl2Power, F::Real, false},
    {"PECI_PKG_PL2_TIME", S::TurboPeci, 0, 0, pl2Time, F::Real, false},
    {"GetPKGPLInfoFromPECI", S::TurboPeci, 0, 0, zero, F::None, false},
    // Platform limits.
    {"MSR_PSYS_PL1_ENABLE_STATUS", S::SystemMsr, 0, 0, pl1On, F::Flag, false},
    {"MSR_PSYS_PL1_CRITICAL_CLAMP", S::SystemMsr, 0, 0, pl1Clamp, F::Clamp, false},
    {"MSR_PSYS_PL1_POWER", S::SystemMsr, 0, 0, pl1Power, F::Real, false},
    {"MSR_PSYS_PL1_TIME", S::SystemMsr, 0, 0, pl1Time, F::Real, false},
    {"MSR_PSYS_PL2_ENABLE_STATUS", S::SystemMsr, 0, 0, pl2On, F::Flag, false},
    {"MSR_PSYS_PL2_POWER", S::SystemMsr, 0, 0, pl2Power, F::Real, false},
    {"MSR_PSYS_PL2_CRITICAL_CLAMP", S::SystemMsr, 0, 0, pl2Clamp, F::Clamp, false},
    {"MSR_PSYS_PL2_TIME", S::SystemMsr, 0, 0, pl2Time, F::Real, false},
    {"GetSystemTurboPowerLimit", S::SystemMsr, 0, 0, zero, F::None, false},
    {"PECI_PSYS_PL1_ENABLE_STATUS", S::PsysPeci1, 0, 0, psysOn, F::Flag, false},
    {"PECI_PSYS_PL1_CRITICAL_CLAMP", S::PsysPeci1, 0, 0, psysClamp, F::Clamp, false},
    {"PECI_PSYS_PL1_POWER", S::PsysPeci1, 0, 0, psysPower, F::Real, false},
    {"PECI_PSYS_PL1_TIME", S::PsysPeci1, 0, 0, psysTime, F::Real, false},
    {"GetPsysPeciPowerLimit1", S::PsysPeci1, 0, 0, zero, F::None, false},
    {"PECI_PSYS_PL2_ENABLE_STATUS", S::PsysPeci2, 0, 0, psysOn, F::Flag, false},
    {"PECI_PSYS_PL2_CRITICAL_CLAMP", S::PsysPeci2, 0, 0, psysClamp, F::Clamp, false},
    {"PECI_PSYS_PL2_POWER", S::PsysPeci2, 0, 0, psysPower, F::Real, false},
    {"PECI_PSYS_PL2_TIME", S::PsysPeci2, 0, 0, psysTime, F::Real, false},
    {"GetPsysPeciPowerLimit2", S::PsysPeci2, 0, 0, zero, F::None, false},
    // PL3. The package names show the one PL3 reading there is, as their platform twins do.
    {"MSR_PSYS_PL3_POWER", S::Pl3Msr, 0, 0, pl3Power, F::Real, false},
    {"MSR_PSYS_PL3_TIME", S::Pl3Msr, 0, 0, pl3Time, F::Real, false},
    {"MSR_PSYS_PL3_ENABLE_STATUS", S::Pl3Msr, 0, 0, pl3On, F::Flag, false},
    {"MSR_PSYS_PL3_DUTY_CYCLE", S::Pl3Msr, 0, 0, pl3Duty, F::Real, false},
    {"MSR_PSYS_PL3_LOCK_STATUS", S::Pl3Msr, 0, 0, pl3Lock, F::Flag, false},
    {"MSR_PKG_PL3_POWER", S::Pl3Msr, 0, 0, pl3Power, F::Real, false},
    {"MSR_PKG_PL3_TIME", S::Pl3Msr, 0, 0, pl3Time, F::Real, false},
    {"MSR_PKG_PL3_ENABLE_STATUS", S::Pl3Msr, 0, 0, pl3On, F::Flag, false},
    {"MSR_PKG_PL3_DUTY_CYCLE", S::Pl3Msr, 0, 0, pl3Duty, F::Real, false},
    {"MSR_PKG_PL3_LOCK_STATUS", S::Pl3Msr, 0, 0, pl3Lock, F::Flag, false},
    {"GetPsysPL3FromMSR", S::Pl3Msr, 0, 0, zero, F::None, false},
    {"PECI_PSYS_PL3_POWER", S::Pl3Peci, 0, 0, pl3Power, F::Real, false},
    {"PECI_PSYS_PL3_TIME", S::Pl3Peci, 0, 0, pl3Time, F::Real, false},
    {"PECI_PSYS_PL3_ENABLE_STATUS", S::Pl3Peci, 0, 0, pl3On, F::Flag, false},
    {"PECI_PSYS_PL3_DUTY_CYCLE", S::Pl3Peci, 0, 0, pl3Duty, F::Real, false},
    {"GetPL3FromPECI", S::Pl3Peci, 0, 0, zero, F::None, false},
    // Per-plane limits: the core plane in the PL1 fields, the graphics plane in the PL2 fields.
    {"MSR_PP0_PL_ENABLE_STATUS", S::PlaneMsr, 0, 0, pl1On, F::Flag, false},
    {"MSR_PP0_PL_POWER", S::PlaneMsr, 0, 0, pl1Power, F::Real, false},
    {"MSR_PP0_PL_TIME", S::PlaneMsr, 0, 0, pl1Time, F::Real, false},
    {"MSR_PP1_PL_ENABLE_STATUS", S::PlaneMsr, 0, 0, pl2On, F::Flag, false},
    {"MSR_PP1_PL_POWER", S::PlaneMsr, 0, 0, pl2Power, F::Real, false},
    {"MSR_PP1_PL_TIME", S::PlaneMsr, 0, 0, pl2Time, F::Real, false},
    {"PECI_PP0_PL_ENABLE_STATUS", S::PlanePeci, 0, 0, pl1On, F::Flag, false},
    {"PECI_PP0_PL_POWER", S::PlanePeci, 0, 0, pl1Power, F::Real, false},
    {"PECI_PP0_PL_TIME", S::PlanePeci, 0, 0, pl1Time, F::Real, false},
    {"PECI_PP1_PL_ENABLE_STATUS", S::PlanePeci, 0, 0, pl2On, F::Flag, false},
    {"PECI_PP1_PL_POWER", S::PlanePeci, 0, 0, pl2Power, F::Real, false},
    {"PECI_PP1_PL_TIME", S::PlanePeci, 0, 0, pl2Time, F::Real, false},
    // PL4 and its offsets. The PECI PL4 reading leaves PL4 in the record's last field.
    {"PECI_PL4_POWER", S::Pl4Peci, 0, 0, pl2Time, F::Real, false},
    {"MSR_PL4_POWER", S::Pl4Msr, 0, 0, value0, F::Integer, false},
    {"PECI_PL4_OFFSET", S::Pl4OffsetPeci, 0, 0, value0, F::Real, false},
    {"MMIO_PL4_OffSET", S::Pl4OffsetMmio, 0, 0, value0, F::Real, false},
    // Current limits, voltage regulators, Tj average.
    {"MSR_ICC_MAX", S::IccMsr, 0, 0, value0, F::Real, false},
    {"PECI_ICC_MAX", S::IccPeci, 0, 0, value0, F::Real, false},
    {"VCCIN_IMAX", S::FivrIccMax, 0, 0, value0, F::Fixed2, false},
    {"IA_VR_IMAX", S::VrImax, 0, 0, value0, F::Fixed2, false},
    {"GT_VR_IMAX", S::VrImax, 0, 1, value0, F::Fixed2, false},
    {"SA_VR_IMAX", S::VrImax, 0, 2, value0, F::Fixed2, false},
    {"GTU_VR_IMAX", S::VrImax, 0, 3, value0, F::Fixed2, false},
    {"CLR_VR_IMAX", S::VrImax, 0, 4, value0, F::Fixed2, false},
    {"IA_VR_TDC_POWERLIMIT", S::VrTdc, 0, 0, value0, F::Real, true},
    {"IA_VR_TDC_TAU", S::VrTdc, 0, 0, value1, F::Real, true},
    {"GT_VR_TDC_POWERLIMIT", S::VrTdc, 0, 1, value0, F::Real, true},
    {"GT_VR_TDC_TAU", S::VrTdc, 0, 1, value1, F::Real, true},
    {"SA_VR_TDC_POWERLIMIT", S::VrTdc, 0, 2, value0, F::Real, true},
    {"SA_VR_TDC_TAU", S::VrTdc, 0, 2, value1, F::Real, true},
    {"GTU_VR_TDC_POWERLIMIT", S::VrTdc, 0, 3, value0, F::Real, true},
    {"GTU_VR_TDC_TAU", S::VrTdc, 0, 3, value1, F::Real, true},
    {"CLR_VR_TDC_POWERLIMIT", S::VrTdc, 0, 4, value0, F::Real, true},
    {"CLR_VR_TDC_TAU", S::VrTdc, 0, 4, value1, F::Real, true},
    {"VCCIN_VR_TDC_POWERLIMIT", S::VrTdc, 2, 0, value0, F::Real, true},
    {"VCCIN_TDC_TAU", S::VrTdc, 2, 0, value1, F::Real, true},
    {"PSYS_PMAX", S::PsysPmax, 0, 0, value0, F::Real, true},
    {"TJAVG_TEMP", S::TjAvgTemp, 0, 0, value0, F::Real, false},
    {"TJAVG_TAU", S::TjAvgTau, 0, 0, value0, F::Real, false},
    // Platform information, configurable TDP, turbo ratios.
    {"LPM_SUPPORT_STATUS", S::PlatformInfo, 0, 0, lpm, F::Integer, false},
    {"MIN_OP_FREQ", S::PlatformInfo, 0, 0, minOp, F::Integer, false},
    {"MAX_NONTURBO_FREQ", S::PlatformInfo, 0, 0, maxNonTurbo, F::Integer, false},
    {"CONFIG_TDP_STATUS", S::PlatformInfo, 0, 0, tdpSupported, F::Integer, false},
    {"TDP_LEVELS", S::PlatformInfo, 0, 0, tdpLevels, F::Integer, false},
    {"TURBO_ACT_RATIO", S::TurboActivation, 0, 0, word1, F::Integer, false},
    {"MAX_TURBO_ACT_RATIO", S::TurboActivation, 0, 0, word0, F::Integer, false},
    {"CONFIG_TDP_LOCK_STATUS", S::TdpControl, 0, 0, tdpLocked, F::Integer, false},
    {"CUR_TDP_LEVEL", S::TdpControl, 0, 0, tdpCurrent, F::Integer, false},
    {"NOMINAL_TDP_FREQ", S::NominalFreq, 0, 0, word0, F::Integer, false},
    {"PKG_TDP_POWER", S::PowerSku, 0, 0, skuTdp, F::Real, false},
    {"CTDP_FREQ", S::ConfigTdp, 0, 0, levelFreq, F::Integer, false},
    {"CTDP_PKG_MIN_POWER", S::ConfigTdp, 0, 0, levelMin, F::Real, false},
    {"CTDP_PKG_MAX_POWER", S::ConfigTdp, 0, 0, levelMax, F::Real, false},
    {"CTDP_PKG_TDP", S::ConfigTdp, 0, 0, levelTdp, F::Real, false},
    {"GetTurboRatioLmtMsr_Solver", S::TurboRatios, 0, 0, zero, F::None, false},
    // Graphics, target voltages, RC6, EDRAM.
    {"IA_TARGET_VOLTAGE", S::IaTargetVoltage, 0, 0, value0, F::Real, false},
    {"GT_TARGET_VOLTAGE", S::GtTargetVoltage, 0, 0, value0, F::Real, false},
    {"CUR_UNSLICE_GFX_FREQ", S::GfxFrequency, 6, 0, unsliceFreq, F::Integer, false},
    {"CUR_SLICE_GFX_FREQ", S::GfxFrequency, 6, 0, sliceFreq, F::Integer, false},
    {"GFX_DTS", S::GfxDts, 3, 0, gfxDts, F::Integer, false},
    {"PSTATE_LIMIT", S::GfxPStateLimit, 0, 0, word0, F::Integer, false},
    {"GFX_P0_FREQ", S::GfxCapability, 0, 0, rp0, F::Integer, false},
    {"GFX_P1_FREQ", S::GfxCapability, 0, 0, rp1, F::Integer, false},
    {"GFX_PN_FREQ", S::GfxCapability, 0, 0, rpn, F::Integer, false},
    {"GetGfxPStateCaps", S::GfxCapability, 0, 0, zero, F::Integer, false},
    {"RC6", S::Rc6, 0, 0, word0, F::Integer, false},
    {"EDRAM_FREQ", S::EdramFreq, 0, 0, value0, F::Real, false},
};

// The match is exact, including upper and lower case, and the first hit wins, so a second entry
// with the same name would never be reached. The pointer leads into the constant table and stays
// valid; null means the name is unknown.
const Entry* findEntry(std::string_view name) {
    for (const Entry& entry : kEntries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string realText(double value) {
    // Room for any double: the largest has 309 digits before the point, and six decimals, a sign
    // and the terminator still fit. 45 becomes "45.000000".
    char text[512];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

std::string integerText(double value) {
    // Truncated toward zero; what lies beyond a 64-bit integer saturates.
    if (std::isnan(value)) return "0";
    // Converting a double outside the range of a 64-bit integer is undefined, so the value is
    // first held to a limit just below 2^63, about 9.22e18. Within the limit only the fraction is
    // lost: -3.7 gives "-3".
    constexpr double kLimit = 9.2e18;
    const double bounded = value > kLimit ? kLimit : (value < -kLimit ? -kLimit : value);
    return std::to_string(static_cast<std::int64_t>(bounded));
}

std::string fieldText(const Entry& entry, const Reading& reading) {
    // The field function runs before the form is looked at, so even a Form::None entry needs one.
    const double value = entry.field(reading);
    switch (entry.form) {
        case Form::Flag:
            return value != 0 ? "Yes" : "No";
        // A clamp is a 0 or 1 and prints as an integer, not as "Yes" or "No" like a flag.
        case Form::Clamp:
        case Form::Integer:
            return integerText(value);
        case Form::Real:
            return realText(value);
        case Form::Fixed2:
            return ReaderBase::formatFixed(value, 2, "");
        case Form::None:
            break;
    }
    // Reached only for Form::None, which answer filters out before calling, so that an existing
    // text is not replaced by an empty one.
    return {};
}

const char* yesNo(std::uint8_t flag) {
    return flag != 0 ? "Yes" : "No";
}

// The object for the MSR, MMIO and PECI package limits alike. The keys are what clients look up,
// so they must not change; the order of the assignments does not matter, because json sorts its
// keys.
json packageLimitsObject(const PowerLimitInfo& r) {
    json o = json::object();
    o["PowerLimit1Enabled"] = yesNo(r.pl1Enabled);
    o["criticalClampPL1"] = static_cast<unsigned>(r.pl1Clamp);
    o["PowerLimit1"] = r.pl1Power;
    o["PowerLimit1Time"] = r.pl1TimeWindow;
    o["PowerLimit2Enabled"] = yesNo(r.pl2Enabled);
    o["PowerLimit2"] = r.pl2Power;
    o["PowerLimit2Time"] = r.pl2TimeWindow;
    return o;
}

// Unlike packageLimitsObject it includes the PL2 clamp and stores the PL1 time under a key of its
// own, so the two functions cannot be merged without changing an answer.
json systemLimitsObject(const PowerLimitInfo& r) {
    json o = json::object();
    o["PowerLimit1Enabled"] = yesNo(r.pl1Enabled);
    o["criticalClampPL1"] = static_cast<unsigned>(r.pl1Clamp);
    o["PowerLimit1"] = r.pl1Power;
    o["eMSRPsysPL1Time"] = r.pl1TimeWindow;
    o["PowerLimit2Enabled"] = yesNo(r.pl2Enabled);
    o["PowerLimit2"] = r.pl2Power;
    o["criticalClampPL2"] = static_cast<unsigned>(r.pl2Clamp);
    o["PowerLimit2Time"] = r.pl2TimeWindow;
    return o;
}

// Serves both platform limits over PECI. Nothing in the object tells limit 1 from limit 2; only
// the requested name does.
json psysObject(const PsysLimitInfo& r) {
    json o = json::object();
    o["PsysPowerLimitEnabled"] = yesNo(r.enabled);
    o["PsysPowerLimitClamp"] = static_cast<unsigned>(r.clamp);
    o["PsysPowerLimitPower"] = r.power;
    o["PsysPowerLimitTime"] = r.timeWindow;
    return o;
}

// The lock flag is not part of the object; it can be had only through the two PL3 lock status
// names.
json pl3Object(const PlatformPowerLimitInfo& r) {
    json o = json::object();
    o["PowerLimit3"] = r.power;
    o["PowerLimit3Time"] = r.timeWindow / 1000;
    o["PowerLimit3Enabled"] = yesNo(r.enabled);
    o["dutyCyclePL3"] = r.dutyCycle;
    return o;
}

json turboRatiosObject(const CoreActFrq& r) {
    json o = json::object();
    o["PNFreq"] = static_cast<std::int32_t>(r.PNFreq);
    o["LFMFreq"] = static_cast<std::int32_t>(r.LFMFreq);
    o["HFMFreq"] = static_cast<std::int32_t>(r.HFMFreq);
    // The keys count from 1 while the array counts from 0: coreFrq[0] is written as "Core1Frq" and
    // coreFrq[15] as "Core16Frq".
    for (std::size_t i = 0; i < 16; ++i) {
        o["Core" + std::to_string(i + 1) + "Frq"] = static_cast<std::int32_t>(r.coreFrq[i]);
    }
    return o;
}

// Holds the same three numbers that GFX_P0_FREQ, GFX_P1_FREQ and GFX_PN_FREQ give one at a time.
json gfxCapsObject(const GfxPStateCapability& r) {
    json o = json::object();
    o["MaxP0Freq"] = static_cast<std::int32_t>(r.MaxP0Freq);
    o["MaxP1Freq"] = static_cast<std::int32_t>(r.MaxP1Freq);
    o["MaxPNFreq"] = static_cast<std::int32_t>(r.MaxPNFreq);
    return o;
}

// The object form of a source: the request member that asks for it and the object; whether the
// name's own field is written after it (a single-value name asked with the member).
struct ObjectForm {
    // Null means the source has no object form. An empty string means the object is given without
    // being asked for.
    const char* member = nullptr;
    json object;
    bool fieldAfter = false;
};

// Chosen by source and not by name, so every name of a source offers the whole object. The object
// is built on each call; answer decides whether it is used.
ObjectForm objectForm(Source source, const Reading& r) {
    switch (source) {
        case Source::TurboMsr:
            // fieldAfter makes a single-value name end with its own field even when "param" is
            // present. GetPLInfoFromMSR shares this source but has Form::None, so its object
            // stays.
            return {"param", packageLimitsObject(r.limits), true};
        case Source::TurboMmio:
        case Source::TurboPeci:
            return {"param", packageLimitsObject(r.limits), false};
        case Source::SystemMsr:
            return {"param", systemLimitsObject(r.limits), false};
        case Source::PsysPeci1:
        case Source::PsysPeci2:
            return {"param", psysObject(r.psys), false};
        case Source::Pl3Msr:
            return {"param", pl3Object(r.pl3), false};
        case Source::Pl3Peci:
            // Same fields as the MSR case, but here a single-value name asked with "param" still
            // ends with its own field.
            return {"param", pl3Object(r.pl3), true};
        case Source::Pl4Peci:
            // PL4 sits in the PL2 time window of this record, the same place the PECI_PL4_POWER
            // entry reads.
            return {"param", json{{"PowerLimit4", r.limits.pl2TimeWindow}}, false};
        case Source::TurboRatios:
            // The object is the only answer of its name.
            return {"", turboRatiosObject(r.turbo), false};
        case Source::GfxCapability:
            // This object is asked for with "solver", not with "param".
            return {"solver", gfxCapsObject(r.gfxCaps), false};
        default:
            return {};
    }
}

}  // namespace

// First step for a library value: gives the caller the source, algo and argument to read with. The
// record is then passed to answer. When the name is unknown it returns false and leaves out as it
// was.
bool callOf(std::string_view feature, Call& out) {
    const Entry* entry = findEntry(feature);
    if (entry == nullptr) return false;
    out = {entry->source, entry->algo, entry->argument};
    return true;
}

// Takes the level from the last character: a name ending in 2 gives 2, while one ending in 0 or in
// a letter gives 0. It does not check what kind of name it has, so "RC6" would give 6; call it
// only for configurable-TDP names.
std::int32_t configTdpLevel(std::string_view feature) {
    if (feature.empty()) return 0;
    const char last = feature.back();
    return last >= '1' && last <= '9' ? last - '0' : 0;
}

// Second step for a library value. servedName decides the failure text and the object form, base
// decides the field that is printed. Both are normally found in the same table, but only an
// unknown servedName is an error; an unknown base just writes no field.
std::int32_t answer(std::string_view servedName, std::string_view base, const json& request,
                    const Reading& reading, std::string& output) {
    const Entry* entry = findEntry(base);
    const Entry* served = findEntry(servedName);
    if (served == nullptr) {
        output = ReaderBase::kInvalid;
        return ReaderBase::kFailure;
    }
    if (reading.status != 1) {
        // The names marked for it, such as the VR TDC ones, say "Disabled" here; the return code
        // is a failure either way.
        output = served->disabledOnFailure ? "Disabled" : ReaderBase::kInvalid;
        return ReaderBase::kFailure;
    }
    ObjectForm form = objectForm(served->source, reading);
    if (form.member != nullptr) {
        // Only the presence of the member counts, not its value. The request is tested for being
        // an object before the lookup, and an empty member name skips the request altogether.
        const bool asked = form.member[0] == '\0' || (request.is_object() && request.contains(form.member));
        if (asked) {
            output = form.object.dump();
            // Without the return the field below replaces the object text. MSR_PKG_PL1_POWER asked
            // with "param" therefore ends as something like "45.000000", while MMIO_PKG_PL1_POWER
            // keeps the object.
            if (!form.fieldAfter) return ReaderBase::kSuccess;
        }
    }
    // A name that selects no field leaves the text as it is.
    if (entry != nullptr && entry->source == served->source && entry->form != Form::None) {
        // Runs only when both names share a source, because only the part of the record belonging
        // to that source has been filled. A name such as GetPLInfoFromMSR asked without "param"
        // ends in success with output unchanged.
        output = fieldText(*entry, reading);
    }
    return ReaderBase::kSuccess;
}

// ---- Workloads and the power plan ----

namespace {

// Only its length is used below. The start of the feature is not compared with it, so the caller
// must already have matched the prefix.
constexpr std::string_view kCpuWorkloadPrefix = "CPU_WORKLOAD_";

// Null and {} count as empty; an empty array does not.
bool emptyStatus(const json& status) {
    return status.is_null() || (status.is_object() && status.empty());
}

// The status "pwr-level" as a decimal integer; 0 when it has none.
std::string levelText(const json& status) {
    // find is meant for objects, so any other kind of value is turned away first.
    if (!status.is_object()) return "0";
    const auto level = status.find("pwr-level");
    if (level == status.end() || !level->is_number()) return "0";
    // An integer is printed straight from the JSON and keeps all its digits, without a detour
    // through double. A fraction is cut instead: 2.9 gives "2".
    if (level->is_number_integer()) return level->dump();
    return integerText(level->get<double>());
}

}  // namespace

// Gives the status level if the core named in the feature is listed in "core-range". The core
// number is checked before the status, so a bad name fails even when no workload is set.
std::int32_t cpuWorkloadLevel(std::string_view feature, const json& status, std::string& output) {
    // The core number follows the prefix; any other suffix is no core.
    std::int64_t core = 0;
    // The size test keeps substr from throwing when the feature is shorter than the prefix, and
    // leaves digits empty if nothing follows it.
    const std::string_view digits = feature.size() > kCpuWorkloadPrefix.size()
                                        ? feature.substr(kCpuWorkloadPrefix.size())
                                        : std::string_view();
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), core);
    // The whole suffix must have been read: "CPU_WORKLOAD_12" gives core 12, but for
    // "CPU_WORKLOAD_12a" from_chars stops before the "a" and the name is refused. A number too
    // large for 64 bits is reported through error.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        output = ReaderBase::kInvalid;
        return ReaderBase::kFailure;
    }
    // No workload at all is a valid state here, so it answers "0" with success, unlike a core
    // missing from the list below.
    if (emptyStatus(status)) {
        output = "0";
        return ReaderBase::kSuccess;
    }
    // Points into status, which outlives this call. It stays null when "core-range" is missing or
    // is not an array, and the core then counts as not listed.
    const json* range = nullptr;
    if (status.is_object()) {
        if (const auto it = status.find("core-range"); it != status.end() && it->is_array()) range = &*it;
    }
    if (range != nullptr) {
        for (const json& element : *range) {
            // The type is tested first, so strings are skipped instead of making get throw, and
            // 2.0 does not match core 2.
            if (element.is_number_integer() && element.get<std::int64_t>() == core) {
                output = levelText(status);
                return ReaderBase::kSuccess;
            }
        }
    }
    // Same text as for an empty status; only the return code shows that a workload exists but does
    // not cover this core.
    output = "0";
    return ReaderBase::kFailure;
}

// Has no core list to search. An empty status is a failure here although the text is again "0", so
// callers that need to tell the cases apart must look at the return code.
std::int32_t gfxWorkloadLevel(const json& status, std::string& output) {
    if (emptyStatus(status)) {
        output = "0";
        return ReaderBase::kFailure;
    }
    output = levelText(status);
    return ReaderBase::kSuccess;
}

// Compares parsed GUIDs, not text, so the case of the letters in the table has no effect. The
// result is a string literal that the caller need not copy or free.
const char* powerPlanName(const win::GUID& scheme) {
    static constexpr std::pair<const char*, const char*> kSchemes[] = {
        {"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", "High Performance"},
        {"{381B4222-F694-41F0-9685-FF5BB260DF2E}", "Balanced"},
        {"{A1841308-3541-4FAB-BC81-F71556F20B4A}", "Power Saver"},
    };
    for (const auto& [text, name] : kSchemes) {
        win::GUID known{};
        // The parse result is tested first, so a table text that cannot be parsed is skipped and
        // its GUID is not compared.
        if (win::guidFromText(text, known) && known == scheme) return name;
    }
    // Any scheme outside the table ends up here, whatever its own name is.
    return "Custom";
}

}  // namespace vorn::api::cpuvalues
