// The CPU reader's limit-reason names, power- and current-limit texts and objects, platform and
// graphics values, workload levels and power-plan names, from readings the tests give.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win/Power.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/CPUReaderLimitValues.h"

namespace vorn::api::cpuvalues {
namespace {

using nlohmann::json;

// One decoding check: the processor family and feature choose a table, status is the outcome of
// the reading, word holds the raw bits, and text and result are what decodeStatus must give. A
// status of 1 counts as a good reading; the rows with 0, 5 or 6 expect result 1.
struct StatusCase {
    std::int32_t family;
    const char* feature;
    HaldenStatus status;
    std::uint64_t word;
    const char* text;
    std::int32_t result;
};

// Covers both steps: statusDecoding finds the mask and names for a feature and family, then
// decodeStatus turns the set bits into names, each followed by a semicolon. The same bit can
// differ by family: 0x0010 of IA_THERMAL_STATUS reads "Out Of Spec(CRIT_TEMP_STATUS);" for family
// 1 and "Critical Thermal Event status(OutOfSpec);" for family 2.
TEST(CpuReaderStatusNames, DecodeTheFamilysWordWithItsMaskAndTable) {
    // Several words carry bits that must add no name. For family 2, 0x10401 has bits 0, 10 and 16
    // set, yet gives two names, and 0xFFFF0000 gives "Not Clipped" for family 3. With no name to
    // show, clip reasons read "Not Clipped" and thermal status "None". After a failed reading,
    // clip reasons change to "Invalid" while thermal status still says "None", so there the result
    // is what tells failure from an idle processor.
    const StatusCase cases[] = {
        {1, "IA_CLIP_REASON", 1, 0x3F53,
         "ProcHot;Thermal Event;Gt Driver;VR Thermal Alert;EDP/ICCMax Limit;IA PL1;RAPL PL1;RAPL PL2;"
         "Max Turbo Limit;Turbo Transition;",
         0},
        {0, "IA_CLIP_REASON", 1, 0x0200, "Not Clipped", 0},
        {2, "IA_CLIP_REASON", 1, 0x10401, "ProcHot;PBM_PL1;", 0},
        {3, "IA_CLIP_REASON", 1, 0xFFFF0000, "Not Clipped", 0},
        {2, "GT_CLIP_REASON", 1, 0x400C, "PBM DDR;PCS LIMIT;MSPE;", 0},
        {1, "GT_CLIP_REASON", 1, 0x1002, "Thermal;Inefficient operation;", 0},
        {5, "GT_CLIP_REASON", 1, 0x0001, "ProcHot;", 0},
        {5, "GT_CLIP_REASON", 1, 0x0200, "Gt PL1;", 0},
        {5, "IA_CLIP_REASON", 1, 0x0400, "RAPL PL1;", 0},
        {5, "IA_THERMAL_STATUS", 1, 0x5555, "None", 0},
        {5, "GT_THERMAL_STATUS", 1, 0x5555, "None", 0},
        {3, "IA_THERMAL_STATUS", 1, 0x1001, "Thermal Monitor Status;PMAX_STATUS;", 0},
        {1, "IA_THERMAL_STATUS", 1, 0x1001, "Thermal Monitor Status;", 0},
        {1, "IA_THERMAL_STATUS", 1, 0x0010, "Out Of Spec(CRIT_TEMP_STATUS);", 0},
        {2, "IA_THERMAL_STATUS", 1, 0x0010, "Critical Thermal Event status(OutOfSpec);", 0},
        {0, "GT_THERMAL_STATUS", 1, 0x4000, "Cross Domain Limit Status;", 0},
        {0, "GT_THERMAL_STATUS", 1, 0xAAAA, "None", 0},
        {2, "IA_CLIP_REASON", 5, 0x1, "Invalid", 1},
        {5, "GT_CLIP_REASON", 6, 0x1, "Invalid", 1},
        {2, "IA_THERMAL_STATUS", 5, 0x1, "None", 1},
        {5, "GT_THERMAL_STATUS", 0, 0x1, "None", 1},
    };
    for (const auto& c : cases) {
        StatusDecoding decoding{};
        // Stops the test when no decoding is found, since decodeStatus would otherwise run on an
        // empty table.
        ASSERT_TRUE(statusDecoding(c.feature, c.family, decoding)) << c.feature;
        // A new string for each row, so that names from an earlier row cannot reach this
        // comparison.
        std::string text;
        EXPECT_EQ(decodeStatus(decoding, c.status, c.word, text), c.result) << c.feature << " " << c.family;
        EXPECT_EQ(text, c.text) << c.feature << " family " << c.family << " word " << c.word;
    }
    StatusDecoding unused{};
    // A feature without a status table is refused by the return value, which a caller has to check
    // before using the decoding.
    EXPECT_FALSE(statusDecoding("CPU_THROT", 2, unused));
}

// The family decides where the word is read from, not just how it is decoded. Clip reasons come by
// MMIO with algo 5 in the rows for families 0, 2 and 3, and by MSR for families 1 and 5. Family 1
// needs algo 2 for the IA word but 0 for the GT word, so the algo depends on feature and family
// together.
TEST(CpuReaderStatusNames, TheFamilyChoosesTheReading) {
    struct Case {
        const char* feature;
        std::int32_t family;
        StatusReading reading;
        std::int32_t algo;
    };
    const Case cases[] = {
        {"IA_CLIP_REASON", 0, StatusReading::IaClipMmio, 5},
        {"IA_CLIP_REASON", 3, StatusReading::IaClipMmio, 5},
        {"IA_CLIP_REASON", 1, StatusReading::IaClipMsr, 2},
        {"IA_CLIP_REASON", 5, StatusReading::IaClipMsr, 0},
        {"GT_CLIP_REASON", 2, StatusReading::GtClipMmio, 5},
        {"GT_CLIP_REASON", 1, StatusReading::GtClipMsr, 0},
        {"GT_CLIP_REASON", 5, StatusReading::GtClipMsr, 0},
        {"IA_THERMAL_STATUS", 5, StatusReading::IaThermal, 0},
        {"GT_THERMAL_STATUS", 1, StatusReading::GtThermal, 0},
    };
    for (const auto& c : cases) {
        StatusDecoding decoding{};
        ASSERT_TRUE(statusDecoding(c.feature, c.family, decoding));
        EXPECT_EQ(decoding.reading, c.reading) << c.feature << " " << c.family;
        EXPECT_EQ(decoding.algo, c.algo) << c.feature << " " << c.family;
    }
}

// PL1 15 W over 28 s, enabled with clamp; PL2 25 W over 0.00244140625 s, disabled.
Reading packageLimits() {
    Reading r;
    r.status = 1;
    // The four flags alternate between PL1 and PL2, and then come power and time for PL1, followed
    // by the same for PL2. PL1 has both flags set and PL2 neither, and the four numbers differ, so
    // a mix-up of the two limits shows in the expected texts.
    r.limits = {1, 0, 1, 0, 15.0, 28.0, 25.0, 0.00244140625};
    return r;
}

// Runs answer with one name in both of its name arguments and returns the result with the text.
// Features whose two names differ cannot be tested through this helper; the configurable-TDP
// checks call answer directly.
std::pair<std::int32_t, std::string> ask(const std::string& feature, const Reading& reading,
                                         const json& request = json::object()) {
    // Starts empty, so a feature for which answer writes nothing comes back as "", which several
    // tests expect together with result 0.
    std::string text;
    const std::int32_t result = answer(feature, feature, request, reading, text);
    return {result, text};
}

using Answer = std::pair<std::int32_t, std::string>;

// The same reading is shown in two forms: one field as text, or all fields as a JSON object when
// the request has a "param" member. The object's keys come out in the sorted order of nlohmann's
// default object type, where capitals sort before small letters, so criticalClampPL1 stands last.
TEST(CpuReaderLimitValues, PackageLimitsAsSingleValuesAndAsObjects) {
    const Reading r = packageLimits();
    const std::string object =
        R"({"PowerLimit1":15.0,"PowerLimit1Enabled":"Yes","PowerLimit1Time":28.0,"PowerLimit2":25.0,)"
        R"("PowerLimit2Enabled":"No","PowerLimit2Time":0.00244140625,"criticalClampPL1":1})";
    const json param = {{"param", 1}};
    struct Case {
        const char* feature;
        json request;
        const char* text;
    };
    // The presence of "param" asks for the object, whatever its value: null, false, text and an
    // empty array all work. Without it, the GetPLInfo names succeed with an empty text, and
    // "solver" is no substitute. Single numbers have six decimals, so 0.00244140625 s becomes
    // "0.002441", while the object keeps every digit.
    const Case cases[] = {
        {"GetPLInfoFromMSR", param, object.c_str()},
        {"GetPLInfoFromMMIO", param, object.c_str()},
        {"GetPKGPLInfoFromPECI", param, object.c_str()},
        {"GetPLInfoFromMSR", {{"param", nullptr}}, object.c_str()},
        {"GetPLInfoFromMSR", {{"param", "no"}}, object.c_str()},
        {"GetPLInfoFromMSR", {{"param", json::array()}}, object.c_str()},
        {"GetPLInfoFromMSR", {{"param", false}}, object.c_str()},
        {"GetPLInfoFromMSR", json::object(), ""},
        {"GetPLInfoFromMMIO", {{"solver", 1}}, ""},
        {"MSR_PKG_PL1_POWER", json::object(), "15.000000"},
        {"MSR_PKG_PL1_CRITICAL_CLAMP", json::object(), "1"},
        {"MSR_PKG_PL1_ENABLE_STATUS", json::object(), "Yes"},
        {"MSR_PKG_PL1_TIME", json::object(), "28.000000"},
        {"MSR_PKG_PL2_ENABLE_STATUS", json::object(), "No"},
        {"MSR_PKG_PL2_TIME", json::object(), "0.002441"},
        {"PECI_PKG_PL2_POWER", json::object(), "25.000000"},
        // The MSR reading answers a single-value name even with "param"; MMIO and PECI give the object.
        {"MSR_PKG_PL1_POWER", param, "15.000000"},
        {"MMIO_PKG_PL1_POWER", param, object.c_str()},
        {"PECI_PKG_PL1_CRITICAL_CLAMP", param, object.c_str()},
        // The per-plane reading has no object form; core plane in the PL1 fields, graphics in PL2.
        {"MSR_PP0_PL_POWER", param, "15.000000"},
        {"MSR_PP1_PL_POWER", json::object(), "25.000000"},
        {"PECI_PP1_PL_ENABLE_STATUS", json::object(), "No"},
        {"PECI_PP0_PL_TIME", json::object(), "28.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.feature, r, c.request), Answer(0, c.text)) << c.feature << " " << c.request.dump();
    }
}

// The platform objects use other key names than the package object, and clients see these names,
// so they must stay as they are. The turbo object puts the PL1 time under eMSRPsysPL1Time and also
// reports the PL2 clamp, which the package object leaves out.
TEST(CpuReaderLimitValues, PlatformLimitObjectsNameTheirOwnMembers) {
    Reading r = packageLimits();
    // The shared reading has this clamp at 0; setting it to 1 proves that the PL2 clamp is
    // reported from its own field.
    r.limits.pl2Clamp = 1;
    EXPECT_EQ(
        ask("GetSystemTurboPowerLimit", r, {{"param", 0}}).second,
        R"({"PowerLimit1":15.0,"PowerLimit1Enabled":"Yes","PowerLimit2":25.0,"PowerLimit2Enabled":"No",)"
        R"("PowerLimit2Time":0.00244140625,"criticalClampPL1":1,"criticalClampPL2":1,"eMSRPsysPL1Time":28.0})");
    EXPECT_EQ(ask("MSR_PSYS_PL2_CRITICAL_CLAMP", r), Answer(0, "1"));
    EXPECT_EQ(ask("MSR_PSYS_PL1_TIME", r), Answer(0, "28.000000"));

    // Power, enabled, clamp and time of the platform limit read through PECI. This one set of
    // fields serves both the PL1 and the PL2 names below.
    r.psys = {42.5, 1, 0, 0.25};
    EXPECT_EQ(ask("GetPsysPeciPowerLimit2", r, {{"param", 0}}).second,
              R"({"PsysPowerLimitClamp":0,"PsysPowerLimitEnabled":"Yes","PsysPowerLimitPower":42.5,)"
              R"("PsysPowerLimitTime":0.25})");
    // The reading still holds 15 W as PL1 in limits, so 42.5 shows that the PECI platform names
    // take their value from psys instead.
    EXPECT_EQ(ask("PECI_PSYS_PL1_POWER", r), Answer(0, "42.500000"));
    EXPECT_EQ(ask("PECI_PSYS_PL1_CRITICAL_CLAMP", r), Answer(0, "0"));
    EXPECT_EQ(ask("PECI_PSYS_PL2_ENABLE_STATUS", r), Answer(0, "Yes"));
}

// The PL3 time is stored in milliseconds and shown in seconds, both as a single value and in the
// object: 5000.0 gives 5.000000 and 5.0.
TEST(CpuReaderLimitValues, Pl3TimeIsInSecondsAndPackageNamesShowThePl3Reading) {
    Reading r;
    r.status = 1;
    // After the three flags come the duty cycle of 100, the power of 30 W and the time of 5000 ms.
    // The enabled and lock flags are both 1 and read "Yes".
    r.pl3 = {1, 0, 1, 100.0, 30.0, 5000.0};
    const std::string object =
        R"({"PowerLimit3":30.0,"PowerLimit3Enabled":"Yes","PowerLimit3Time":5.0,"dutyCyclePL3":100.0})";
    const std::pair<const char*, const char*> singles[] = {
        {"MSR_PSYS_PL3_TIME", "5.000000"},      {"MSR_PSYS_PL3_DUTY_CYCLE", "100.000000"},
        {"MSR_PSYS_PL3_LOCK_STATUS", "Yes"},    {"MSR_PSYS_PL3_POWER", "30.000000"},
        {"MSR_PKG_PL3_TIME", "5.000000"},       {"MSR_PKG_PL3_POWER", "30.000000"},
        {"MSR_PKG_PL3_ENABLE_STATUS", "Yes"},   {"MSR_PKG_PL3_DUTY_CYCLE", "100.000000"},
        {"MSR_PKG_PL3_LOCK_STATUS", "Yes"},     {"PECI_PSYS_PL3_TIME", "5.000000"},
        {"PECI_PSYS_PL3_ENABLE_STATUS", "Yes"},
    };
    for (const auto& [feature, text] : singles) EXPECT_EQ(ask(feature, r), Answer(0, text)) << feature;
    // Both object names give the same four members, and the lock status is not among them; it can
    // be had through the single-value names.
    EXPECT_EQ(ask("GetPsysPL3FromMSR", r, {{"param", 1}}), Answer(0, object));
    EXPECT_EQ(ask("GetPL3FromPECI", r, {{"param", 1}}), Answer(0, object));
    // With "param", this single-value MSR name turns into the object, unlike MSR_PKG_PL1_POWER,
    // which keeps its single value. The PECI name below also keeps its own value, so the rule has
    // to be looked up for each source.
    EXPECT_EQ(ask("MSR_PSYS_PL3_TIME", r, {{"param", 1}}), Answer(0, object)) << "the MSR PL3 object wins";
    EXPECT_EQ(ask("PECI_PSYS_PL3_TIME", r, {{"param", 1}}), Answer(0, "5.000000"))
        << "the PECI field follows";
    // Without "param" an object name writes no text but still succeeds, so an empty text here does
    // not mean a failed reading.
    EXPECT_EQ(ask("GetPsysPL3FromMSR", r), Answer(0, ""));
}

// Names that share a field can still differ in format: a whole number, six decimals, or two
// decimals with a plain "0". The checks change fields of one reading as they go, so their order
// matters.
TEST(CpuReaderLimitValues, Pl4OffsetsCurrentLimitsAndTheirFailureWords) {
    Reading r;
    r.status = 1;
    r.values[0] = 120.75;
    EXPECT_EQ(ask("MSR_PL4_POWER", r), Answer(0, "120"));
    EXPECT_EQ(ask("PECI_PL4_OFFSET", r), Answer(0, "120.750000"));
    EXPECT_EQ(ask("MMIO_PL4_OffSET", r), Answer(0, "120.750000"));
    // Tells truncation from rounding down: -0.75 cut toward zero is 0, whereas rounding down would
    // give -1.
    r.values[0] = -0.75;
    EXPECT_EQ(ask("MSR_PL4_POWER", r), Answer(0, "0")) << "truncated toward zero";
    // The PECI reading of PL4 delivers its power in the field named pl2TimeWindow. values[0] is
    // still -0.75 here, so 140.5 can only have come from that field.
    r.limits.pl2TimeWindow = 140.5;
    EXPECT_EQ(ask("PECI_PL4_POWER", r), Answer(0, "140.500000"));
    EXPECT_EQ(ask("PECI_PL4_POWER", r, {{"param", ""}}), Answer(0, R"({"PowerLimit4":140.5})"));

    // The maximum currents have two decimals, but zero is written as a bare "0". Negative zero
    // compares equal to zero and so gets no sign. The nearest double to 1.005 lies slightly below
    // it, which is why two decimals give 1.00 and not 1.01.
    const std::pair<double, const char*> fixed2[] = {
        {0.0, "0"}, {95.5, "95.50"}, {-0.0, "0"}, {1.005, "1.00"}};
    for (const auto& [amps, text] : fixed2) {
        r.values[0] = amps;
        EXPECT_EQ(ask("VCCIN_IMAX", r), Answer(0, text)) << amps;
        EXPECT_EQ(ask("GTU_VR_IMAX", r), Answer(0, text)) << amps;
    }
    // A TDC reading returns two numbers: the power limit in values[0] and the time constant in
    // values[1]. The names ending in TDC_TAU must pick the second.
    r.values[0] = 12.5;
    r.values[1] = 0.875;
    EXPECT_EQ(ask("SA_VR_TDC_POWERLIMIT", r), Answer(0, "12.500000"));
    EXPECT_EQ(ask("CLR_VR_TDC_TAU", r), Answer(0, "0.875000"));
    EXPECT_EQ(ask("VCCIN_TDC_TAU", r), Answer(0, "0.875000"));
    EXPECT_EQ(ask("MSR_ICC_MAX", r), Answer(0, "12.500000"));
    // Despite its TAU ending, this name shows values[0], as its reading is not one of the TDC
    // pairs.
    EXPECT_EQ(ask("TJAVG_TAU", r), Answer(0, "12.500000"));
}

// The failure word depends on the feature: PSYS_PMAX and the TDC names say "Disabled", the other
// names here "Invalid". The result is 1 in both cases.
TEST(CpuReaderLimitValues, AFailedReadingAnswersTheFailureWordForEveryName) {
    Reading failed;
    failed.status = 5;
    const std::pair<const char*, const char*> cases[] = {
        {"PSYS_PMAX", "Disabled"},        {"VCCIN_VR_TDC_POWERLIMIT", "Disabled"},
        {"IA_VR_TDC_TAU", "Disabled"},    {"TJAVG_TEMP", "Invalid"},
        {"VCCIN_IMAX", "Invalid"},        {"GT_VR_IMAX", "Invalid"},
        {"GetPLInfoFromMSR", "Invalid"},  {"GetPsysPL3FromMSR", "Invalid"},
        {"MSR_PKG_PL1_POWER", "Invalid"}, {"GetTurboRatioLmtMsr_Solver", "Invalid"},
        {"GetGfxPStateCaps", "Invalid"},  {"RC6", "Invalid"},
        {"MIN_OP_FREQ", "Invalid"},       {"EDRAM_FREQ", "Invalid"},
    };
    for (const auto& [feature, word] : cases) {
        // Asked both with and without the members that select an object, because failure comes
        // before the form of the request. GetPLInfoFromMSR without "param" gives an empty text
        // after a good reading, but must say "Invalid" here.
        EXPECT_EQ(ask(feature, failed, {{"param", 1}, {"solver", 1}}), Answer(1, word)) << feature;
        EXPECT_EQ(ask(feature, failed), Answer(1, word)) << feature;
    }
}

// callOf turns a feature name into the library reading behind it. In argument it passes the rail:
// 0 for IA, 1 for GT, 3 for GTU and 4 for CLR. The VCCIN names also pass 0 and are told apart from
// IA by algo 2.
TEST(CpuReaderLimitValues, CallsNameTheirRailAlgoAndLevel) {
    struct Case {
        const char* feature;
        Source source;
        std::int32_t algo;
        std::int32_t argument;
    };
    const Case cases[] = {
        {"IA_VR_IMAX", Source::VrImax, 0, 0},
        {"GT_VR_IMAX", Source::VrImax, 0, 1},
        {"CLR_VR_IMAX", Source::VrImax, 0, 4},
        {"IA_VR_TDC_TAU", Source::VrTdc, 0, 0},
        {"CLR_VR_TDC_TAU", Source::VrTdc, 0, 4},
        {"GTU_VR_TDC_POWERLIMIT", Source::VrTdc, 0, 3},
        {"VCCIN_TDC_TAU", Source::VrTdc, 2, 0},
        {"VCCIN_VR_TDC_POWERLIMIT", Source::VrTdc, 2, 0},
        {"CUR_SLICE_GFX_FREQ", Source::GfxFrequency, 6, 0},
        {"GFX_DTS", Source::GfxDts, 3, 0},
        {"MSR_PKG_PL3_LOCK_STATUS", Source::Pl3Msr, 0, 0},
        {"PECI_PL4_POWER", Source::Pl4Peci, 0, 0},
        {"CTDP_PKG_TDP", Source::ConfigTdp, 0, 0},
    };
    for (const auto& c : cases) {
        Call call{};
        ASSERT_TRUE(callOf(c.feature, call)) << c.feature;
        EXPECT_EQ(call.source, c.source) << c.feature;
        EXPECT_EQ(call.algo, c.algo) << c.feature;
        EXPECT_EQ(call.argument, c.argument) << c.feature;
    }
    Call unused{};
    // None of these names has a call here. CTDP_FREQ_2 is refused because callOf knows
    // configurable-TDP names without their level; the level is read separately by configTdpLevel.
    for (const char* name : {"CTDP_FREQ_2", "TJMAX", "CPU_WORKLOAD", "IA_CLIP_REASON", ""}) {
        EXPECT_FALSE(callOf(name, unused)) << name;
    }
    // The number after the last underscore is the level and is not limited to existing levels, so
    // 9 stays 9. A missing or non-numeric ending gives 0, which cannot be told from an explicit
    // _0.
    const std::pair<const char*, std::int32_t> levels[] = {{"CTDP_FREQ_2", 2}, {"CTDP_PKG_TDP_1", 1},
                                                           {"CTDP_FREQ_9", 9}, {"CTDP_FREQ_0", 0},
                                                           {"CTDP_FREQ_x", 0}, {"CTDP_FREQ", 0}};
    for (const auto& [name, level] : levels) EXPECT_EQ(configTdpLevel(name), level) << name;
}

// Every name with a call is a client name: the four configurable-TDP base names and the 122
// names of one library reading each.
TEST(CpuReaderLimitValues, EveryCallIsAClientName) {
    std::size_t withCall = 0;
    for (const auto& binding : CPUReader::clientFeatures()) {
        Call call{};
        // Counts client names that have a call. A name lost from either the client list or callOf
        // lowers the total, so adding or removing a reading means changing the expected number
        // too.
        withCall += callOf(binding.name, call) ? 1 : 0;
    }
    EXPECT_EQ(withCall, 126u);
}

// One reading is filled with the fields of several library calls, so that each name can be checked
// for taking the right one. MAX_TURBO_ACT_RATIO and NOMINAL_TDP_FREQ both show words[0], which is
// 20.
TEST(CpuReaderPlatformValues, PlatformConfigTdpAndTurboRatios) {
    Reading r;
    r.status = 1;
    r.platform = {1, 0, 2, 400, 2100};
    r.words[0] = 20;
    r.words[1] = 1;
    r.tdpControl = {1, 2};
    // The configurable-TDP names use the last two entries: 15.0 is the level's package power, and
    // the ratio 19 becomes a frequency of 1900 by multiplying by 100. The power of 65 W in sku
    // belongs to PKG_TDP_POWER and must not appear for CTDP_PKG_TDP.
    r.tdpLevel = {10.0, 35.0, 15.0, 19};
    r.sku = {0.0, 0.0, 0.0, 65.0};
    const std::pair<const char*, const char*> cases[] = {
        {"LPM_SUPPORT_STATUS", "0"},
        {"MIN_OP_FREQ", "400"},
        {"MAX_NONTURBO_FREQ", "2100"},
        {"CONFIG_TDP_STATUS", "1"},
        {"TDP_LEVELS", "2"},
        {"TURBO_ACT_RATIO", "1"},
        {"MAX_TURBO_ACT_RATIO", "20"},
        {"CONFIG_TDP_LOCK_STATUS", "1"},
        {"CUR_TDP_LEVEL", "2"},
        {"NOMINAL_TDP_FREQ", "20"},
        {"PKG_TDP_POWER", "65.000000"},
    };
    for (const auto& [feature, text] : cases) EXPECT_EQ(ask(feature, r), Answer(0, text)) << feature;

    std::string text;
    EXPECT_EQ(answer("CTDP_FREQ", "CTDP_FREQ", json::object(), r, text), 0);
    EXPECT_EQ(text, "1900");
    text.clear();
    EXPECT_EQ(answer("CTDP_PKG_TDP", "CTDP_PKG_TDP", json::object(), r, text), 0);
    EXPECT_EQ(text, "15.000000");
    // The second name chooses the field. When it matches none, answer leaves the caller's text
    // untouched and still returns 0, so a caller must not take whatever is in the text for a fresh
    // value.
    text = "kept";
    EXPECT_EQ(answer("CTDP_FREQ", "XCTDP_FREQ", json::object(), r, text), 0);
    EXPECT_EQ(text, "kept") << "a base name that selects no field";

    // Clears all core frequencies first, so that the cores not set below are known to be 0.
    r.turbo = {};
    for (std::uint32_t i = 0; i < 4; ++i) r.turbo.coreFrq[i] = 4800 - 100 * i;
    r.turbo.LFMFreq = 400;
    r.turbo.HFMFreq = 2100;
    r.turbo.PNFreq = 800;
    // This object needs no "solver" or "param" in the request, unlike the graphics capabilities.
    const auto [status, object] = ask("GetTurboRatioLmtMsr_Solver", r);
    EXPECT_EQ(status, 0);
    std::vector<std::string> order;
    // Keys are sorted as text, not by core number. "Core10Frq" comes before "Core1Frq" because the
    // digit 0 sorts before the letter F, so cores 10 to 16 lead and 1 to 9 follow.
    for (int i = 10; i <= 16; ++i) order.push_back("Core" + std::to_string(i) + "Frq");
    for (int i = 1; i <= 9; ++i) order.push_back("Core" + std::to_string(i) + "Frq");
    for (const char* key : {"HFMFreq", "LFMFreq", "PNFreq"}) order.emplace_back(key);
    std::size_t at = 0;
    for (const auto& key : order) {
        const std::size_t found = object.find('"' + key + '"');
        ASSERT_NE(found, std::string::npos) << key;
        // Each key must start after the one before it. The first passes against 0 because the
        // opening brace takes that position.
        EXPECT_GT(found, at) << key << " in " << object;
        at = found;
    }
    EXPECT_EQ(object.find(' '), std::string::npos);
    const json parsed = json::parse(object);
    // Sixteen cores and three named frequencies. Cores without a frequency stay in the object with
    // 0, as Core5Frq shows, instead of being left out.
    EXPECT_EQ(parsed.size(), 19u);
    EXPECT_EQ(parsed["Core1Frq"], 4800);
    EXPECT_EQ(parsed["Core4Frq"], 4500);
    EXPECT_EQ(parsed["Core5Frq"], 0);
    EXPECT_EQ(parsed["PNFreq"], 800);
}

// Here "solver" selects the object, again by its presence alone: null and 0 both work, and even
// the single-value name GFX_P1_FREQ then gives the object.
TEST(CpuReaderPlatformValues, GraphicsCapabilitiesFrequenciesAndVoltages) {
    Reading r;
    r.status = 1;
    r.gfxCaps = {1450, 700, 300};
    r.gfx = {1100, 900};
    r.values[0] = 0.75;
    r.words[0] = 3;
    // A negative reading, to show that the sign survives into the text.
    r.gfxDts = -5;
    const std::string object = R"({"MaxP0Freq":1450,"MaxP1Freq":700,"MaxPNFreq":300})";
    EXPECT_EQ(ask("GetGfxPStateCaps", r, {{"solver", nullptr}}), Answer(0, object));
    EXPECT_EQ(ask("GFX_P1_FREQ", r, {{"solver", 0}}), Answer(0, object));
    // Without "solver" the text is "0" and not empty as with the power-limit objects, and "param"
    // does not help.
    EXPECT_EQ(ask("GetGfxPStateCaps", r), Answer(0, "0"));
    EXPECT_EQ(ask("GetGfxPStateCaps", r, {{"param", 1}}), Answer(0, "0"));
    const std::pair<const char*, const char*> cases[] = {
        {"GFX_P0_FREQ", "1450"},
        {"GFX_P1_FREQ", "700"},
        {"GFX_PN_FREQ", "300"},
        {"CUR_SLICE_GFX_FREQ", "1100"},
        {"CUR_UNSLICE_GFX_FREQ", "900"},
        {"IA_TARGET_VOLTAGE", "0.750000"},
        {"GT_TARGET_VOLTAGE", "0.750000"},
        {"EDRAM_FREQ", "0.750000"},
        {"RC6", "3"},
        {"PSTATE_LIMIT", "3"},
        {"GFX_DTS", "-5"},
    };
    for (const auto& [feature, text] : cases) EXPECT_EQ(ask(feature, r), Answer(0, text)) << feature;
}

// The core number comes from the end of the feature name and is looked up in the running
// workload's core list; a match gives that workload's power level.
TEST(CpuReaderWorkloadValues, CpuLevelsFollowTheRunningWorkloadsCores) {
    // core-range lists the cores one by one and is not a pair of bounds.
    const json running = {{"core-test", "AVX2"}, {"core-range", {0, 1, 2, 3}}, {"pwr-level", 90}};
    struct Case {
        const char* feature;
        json status;
        const char* text;
        std::int32_t result;
    };
    // No workload, given as null or an empty object, is a normal "0" with result 0. A workload
    // that does not list the core, lists it as text, or has no list gives "0" with result 1. The
    // name is checked first: a missing, partly numeric or overflowing number gives "Invalid" even
    // when nothing runs.
    const Case cases[] = {
        {"CPU_WORKLOAD_2", running, "90", 0},
        {"CPU_WORKLOAD_0", running, "90", 0},
        {"CPU_WORKLOAD_7", running, "0", 1},
        {"CPU_WORKLOAD_2", nullptr, "0", 0},
        {"CPU_WORKLOAD_7", json::object(), "0", 0},
        {"CPU_WORKLOAD_2", {{"core-range", {2}}}, "0", 0},
        {"CPU_WORKLOAD_2", {{"pwr-level", 80}}, "0", 1},
        {"CPU_WORKLOAD_2", {{"core-range", {"2"}}, {"pwr-level", 80}}, "0", 1},
        {"CPU_WORKLOAD_x", running, "Invalid", 1},
        {"CPU_WORKLOAD_", nullptr, "Invalid", 1},
        {"CPU_WORKLOAD", nullptr, "Invalid", 1},
        {"CPU_WORKLOAD_2a", running, "Invalid", 1},
        {"CPU_WORKLOAD_99999999999999999999", running, "Invalid", 1},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(cpuWorkloadLevel(c.feature, c.status, text), c.result)
            << c.feature << " " << c.status.dump();
        EXPECT_EQ(text, c.text) << c.feature << " " << c.status.dump();
    }
}

TEST(CpuReaderWorkloadValues, GraphicsLevelAndPowerPlans) {
    // The result for an idle state is the reverse of the CPU levels: null or an empty object gives
    // 1 here. A workload that lacks pwr-level still succeeds with "0".
    const std::tuple<json, const char*, std::int32_t> cases[] = {
        {nullptr, "0", 1},
        {json::object(), "0", 1},
        {{{"pwr-level", 80}}, "80", 0},
        {{{"gfx-test", "x"}}, "0", 0},
    };
    for (const auto& [status, text, result] : cases) {
        std::string out;
        EXPECT_EQ(gfxWorkloadLevel(status, out), result) << status.dump();
        EXPECT_EQ(out, text) << status.dump();
    }

    // The fourth entry differs from Power Saver in its last digit alone, so the whole GUID has to
    // match before a plan gets its name; others read "Custom".
    const std::pair<const char*, const char*> schemes[] = {
        {"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", "High Performance"},
        {"{381B4222-F694-41F0-9685-FF5BB260DF2E}", "Balanced"},
        {"{A1841308-3541-4FAB-BC81-F71556F20B4A}", "Power Saver"},
        {"{A1841308-3541-4FAB-BC81-F71556F20B4B}", "Custom"},
        {"{00000000-0000-0000-0000-000000000000}", "Custom"},
    };
    for (const auto& [guid, name] : schemes) {
        win::GUID scheme{};
        ASSERT_TRUE(win::guidFromText(guid, scheme));
        // Compares the characters; a plain equality check on C strings would compare their
        // addresses.
        EXPECT_STREQ(powerPlanName(scheme), name) << guid;
    }
}

}  // namespace
}  // namespace vorn::api::cpuvalues
