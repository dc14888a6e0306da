/*
 * Checks how the library starts up on a simulated machine and how its calls behave at the edges:
 * register number defaults and overrides, discovery of the two bars, the bus clock, refusal of
 * calls, and trace texts. Tests set up the machine first, then run Init, then look at State() or
 * call a facade; the order matters because start-up reads the machine and keeps the results. Loops
 * that start the library repeatedly reset it first, so no row inherits state. The trace tests at
 * the end share one global line collector, which they attach and detach around the calls they
 * observe.
 */
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sdk/trace/Trace.h"
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using cputhermal::kRegisterKeys;
using cputhermal::State;

// The sets drop duplicates, so a repeated name or two keys sharing a field would lower a count.
// The size check closes the other gap: 86 fields of four bytes fill the structure exactly, so a
// field added without a key is noticed.
TEST(CpuThermalRegisterTable, HoldsEightySevenDistinctKeysAndEightySixFields) {
    std::set<std::string> names;
    std::set<const std::uint32_t*> fields;
    CPUThermalRegisters registers{};
    for (const auto& key : kRegisterKeys) {
        names.insert(key.key);
        // A key may have no field, in which case there is nothing to store. Members are told apart
        // by their address inside one local object.
        if (key.field != nullptr) fields.insert(&(registers.*key.field));
    }
    EXPECT_EQ(names.size(), 87u);
    EXPECT_EQ(fields.size(), 86u);
    EXPECT_EQ(sizeof(CPUThermalRegisters), 86 * sizeof(std::uint32_t));
}

TEST_F(CpuThermalTest, NullListInitialisesEveryDefault) {
    Init();
    for (const auto& key : kRegisterKeys) {
        if (key.field == nullptr) continue;
        // This compares the state with the table that filled it, so it cannot notice a wrong
        // number in the table. The two literal checks after the loop pin actual values.
        EXPECT_EQ(State().registers.*key.field, key.defaultValue) << key.key;
    }
    EXPECT_EQ(State().registers.MSR_TURBO_POWER_LIMIT, 0x610u);
    EXPECT_EQ(State().registers.PP0_POWER_LIMIT, 0u);
}

// All rows look at the same field, whose default is 0x610, so a row expecting 0x610 states that
// its list had no effect on it.
TEST_F(CpuThermalTest, OverridesAreExactCaseSensitiveAndTheLastOneWins) {
    struct Case {
        const char* what;
        KeyValueList list;
        std::uint32_t expectedPowerLimitMsr;
    };
    const Case cases[] = {
        {"exact key", KeyValueList{{"MSR_TURBO_POWER_LIMIT", 0x611}}, 0x611},
        {"lower case changes nothing", KeyValueList{{"msr_turbo_power_limit", 0x611}}, 0x610},
        {"prefix changes nothing", KeyValueList{{"MSR_TURBO_POWER", 0x611}}, 0x610},
        {"last one wins", KeyValueList{{"MSR_TURBO_POWER_LIMIT", 0x611}, {"MSR_TURBO_POWER_LIMIT", 0x612}},
         0x612},
        {"unknown names skipped", KeyValueList{{"NOT_A_KEY", 1}, {"MSR_TURBO_POWER_LIMIT", 0x613}}, 0x613},
        {"ignored key", KeyValueList{{"MSR_PERF_RATIO_STATUS", 0x611}}, 0x610},
    };
    for (const Case& c : cases) {
        // Without a reset, the 0x611 from the first row could still be in place when the next row
        // expects the default.
        cputhermal::ResetLibraryForTesting();
        Init(c.list.head());
        EXPECT_EQ(State().registers.MSR_TURBO_POWER_LIMIT, c.expectedPowerLimitMsr) << c.what;
    }
}

// Several keys start from the same number but keep separate fields. Moving TEMPERATURE_TARGET to
// 0x1A3 must leave the other two at 0x1A2, and moving MSR_ICCMAX must leave MSR_PLATFORM_POWER_4
// at 0x601.
TEST_F(CpuThermalTest, ASharedDefaultIsOverriddenPerKey) {
    KeyValueList list{{"TEMPERATURE_TARGET", 0x1A3}, {"MSR_ICCMAX", 0x602}};
    Init(list.head());
    EXPECT_EQ(State().registers.TEMPERATURE_TARGET, 0x1A3u);
    EXPECT_EQ(State().registers.MSR_IA32_TEMP_OFFSET, 0x1A2u);
    EXPECT_EQ(State().registers.MSR_TEMPERATURE_TARGET, 0x1A2u);
    EXPECT_EQ(State().registers.MSR_ICCMAX, 0x602u);
    EXPECT_EQ(State().registers.MSR_PLATFORM_POWER_4, 0x601u);
}

// The comparison has to stop at the end of the array, because no terminator will stop it. A name
// made up only of the letter A matches no key, so the entry is skipped and the default stays.
TEST_F(CpuThermalTest, ANameFillingTheWholeArrayIsReadNoFurther) {
    KeyValueList list{{"MSR_TURBO_POWER_LIMIT", 0x611}};
    std::memset(list.nodes[0].name, 'A', sizeof(list.nodes[0].name));  // no terminator
    Init(list.head());
    EXPECT_EQ(State().registers.MSR_TURBO_POWER_LIMIT, 0x610u);
}

TEST_F(CpuThermalTest, OverriddenPowerLimitMsrIsTheOneRead) {
    KeyValueList list{{"MSR_TURBO_POWER_LIMIT", 0x611}};
    // The low 15 bits of 0x8050 are 0x50, or 80, and 80 units of 0.125 W make 10 W; bit 15 is the
    // enable bit. Only a read of 0x611 can give this value, which shows that the override reaches
    // the facade and not just the table.
    machine.msr[0x611] = 0x00000000'00DC8050;  // PL1 10 W
    Init(list.head());
    PowerLimitInfo limits{};
    ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 10.0);
}

TEST_F(CpuThermalTest, MchBarDiscovery) {
    // The library starts whatever the register holds; a bar with no base (0) is one the bridge
    // does not decode, and GetMCHBarAddress refuses to hand it out.
    struct Case {
        std::uint64_t registerValue;
        // The base is the register without its enable bit: 0xFED10001 gives 0xFED10000. The second
        // row lies above 4 GiB and shows that the upper half of the register is kept.
        std::uint64_t base;
    };
    const Case cases[] = {
        {0xFED10001, 0xFED10000}, {0x00000001'FED18001, 0x00000001'FED18000},
        {0xFED10000, 0},                            // enable bit clear: the bar is not decoded
        {0x00000000, 0},          {0x00000001, 0},  // enabled but zero
    };
    for (const Case& c : cases) {
        cputhermal::ResetLibraryForTesting();
        machine.SetPci(kHostBridge, 0x48, c.registerValue, 8);
        EXPECT_EQ(InitCPUThermalLib(nullptr), 1u) << std::hex << c.registerValue;
        EXPECT_TRUE(State().initialised);
        EXPECT_EQ(State().mchBar, c.base);
        std::uint64_t base = 0;
        // Start-up succeeds in every row, so this status is how a caller learns that there is no
        // base to use.
        EXPECT_EQ(GetMCHBarAddress(&base), c.base != 0 ? 1u : 5u);
        EXPECT_EQ(base, c.base);
    }
}

// With no base, a facade backed by an MSR still works, while those that need the bar return 5 and
// leave the output alone.
TEST_F(CpuThermalTest, ABarWithItsEnableBitClearLeavesRegisterValuesAndReadsNothingThroughIt) {
    machine.SetPci(kHostBridge, 0x48, kMchBar, 8);
    machine.mmio[kMchBar + 0x5994] = 0x20;
    // Values are also planted one byte below the bar, where a base formed by subtracting the
    // enable bit instead of testing it would point. The word at 0x59A0 decodes to 35 W (0x118 is
    // 280, times 0.125), the same as the MSR result expected below, so the access counts have to
    // tell the two sources apart.
    machine.mmio[kMchBar - 1 + 0x5994] = 0x20;
    machine.mmio[kMchBar - 1 + 0x59A0] = 0x00DC8118;
    Init();
    // Cleared after Init, so the counts at the end cover only the calls made below.
    machine.log.clear();
    PowerLimitInfo limits{};
    ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 35.0);
    std::uint32_t limit = 7;
    EXPECT_EQ(GetGfxPStateLimits(0, &limit), 5u);
    EXPECT_EQ(limit, 7u);
    EXPECT_EQ(SetGfxPStateLimits(0, 400), 5u);
    std::uint32_t reply = 0;
    EXPECT_EQ(cputhermal::ReadPcodeMailBox(0x5, 0, 0, &reply), 5u);
    EXPECT_EQ(machine.Count("mmior"), 0u);
    EXPECT_EQ(machine.Count("mmiow"), 0u);
    EXPECT_GT(machine.Count("msrr"), 0u);
}

// A failed read is different from a register holding zero: zero lets start-up go on without a
// base, while a failure ends it with status 0. Later facade calls then answer 5, as before any
// start-up.
TEST_F(CpuThermalTest, FailedMchBarReadFailsInitialisation) {
    machine.failPci = true;
    EXPECT_EQ(InitCPUThermalLib(nullptr), 0u);
    EXPECT_FALSE(State().initialised);
    PowerLimitInfo limits{};
    EXPECT_EQ(GetTurboPowerLimitMsr(0, &limits), 5u);
}

TEST_F(CpuThermalTest, GttmBarDiscovery) {
    struct Case {
        const char* what;
        bool present;
        std::uint64_t registerValue;
        // Zero stands for no graphics base, and Init succeeds all the same. All ones would mask to
        // 0x7FFFFC00000, so it has to be recognised before masking; 0xFFFF800000400000 keeps only
        // bit 22 and gives 0x400000.
        std::uint64_t base;
    };
    const Case cases[] = {
        {"masked to bits 42:22", true, kGttmBar | 0x3FFFFC, kGttmBar},
        {"high bits dropped", true, 0xFFFF8000'00400000, 0x00400000},
        {"all ones", true, ~std::uint64_t{0}, 0},
        {"absent device", false, 0, 0},
    };
    for (const Case& c : cases) {
        cputhermal::ResetLibraryForTesting();
        // The device is removed in every pass, so the absent row cannot see the register set by
        // the row before.
        machine.pci.erase(kGraphics);
        if (c.present) machine.SetPci(kGraphics, 0x10, c.registerValue, 8);
        Init();
        EXPECT_EQ(State().gttmBar, c.base) << c.what;
    }
}

// A measurement one away from 100 on either side is reported as 100, while 102 is reported as
// measured. If the measurement fails, its 133 is ignored and 100 is used.
TEST_F(CpuThermalTest, BusClockIsMeasuredOnceAndRoundedNearOneHundred) {
    struct Case {
        HaldenStatus status;
        double measured;
        double reported;
    };
    const Case cases[] = {
        {1, 101.0, 100.0}, {1, 99.0, 100.0}, {1, 102.0, 102.0}, {1, 100.0, 100.0}, {5, 133.0, 100.0}};
    for (const Case& c : cases) {
        cputhermal::ResetLibraryForTesting();
        machine.busClockStatus = c.status;
        machine.busClockMHz = c.measured;
        machine.busClockMeasurements = 0;
        Init();
        // The second start must reuse the first measurement; the count checked below would
        // otherwise be 2.
        Init();
        double out = 0;
        EXPECT_DOUBLE_EQ(GetBusClock(&out), c.reported) << c.measured;
        EXPECT_DOUBLE_EQ(out, c.reported);
        EXPECT_EQ(machine.busClockMeasurements, 1);
    }
}

// The status of the failing step is passed on unchanged, here 5, whereas a failed bar read makes
// Init return 0.
TEST_F(CpuThermalTest, CpuUtilityFailureIsReturned) {
    machine.initStatus = 5;
    EXPECT_EQ(InitCPUThermalLib(nullptr), 5u);
    EXPECT_FALSE(State().initialised);
}

TEST_F(CpuThermalTest, LogicalCoreCountFallsBackToOne) {
    machine.logicalCount = 16;
    Init();
    EXPECT_EQ(State().logicalCoreCount, 16u);
    // The failure is set after a good start to show that the call asks the machine again instead
    // of returning the stored 16, and that its fallback of 1 replaces the stored count.
    machine.logicalCountStatus = 5;
    EXPECT_EQ(GetLogicalCoreCount(), 1u);
    EXPECT_EQ(State().logicalCoreCount, 1u);
}

// Every facade that takes Algo, called with a valid output.
struct FacadeCall {
    const char* name;
    // True puts the facade in the test of calls made before start-up. Facades marked false are
    // skipped there but still take part in the unlisted Algo test.
    bool checksInit;
    HaldenStatus (*call)(std::int32_t);
};

// The table holds plain function pointers, and a lambda converts to one only if it captures
// nothing, so the outputs have to be globals. The loops check status and access counts, not what
// is left in these objects.
PowerLimitInfo g_limits;
PlatformPowerLimitInfo g_platformLimit;
PsysLimitInfo g_psys;
CPUPowerInfo g_info;
PowerSkuInfo g_sku;
PowerSkuUnits g_units;
double g_double;
std::uint8_t g_flag;

// Each lambda hides its facade's own output type behind one signature, so the same loops can drive
// them all. A row added here is picked up by those loops without further changes.
const FacadeCall kFacades[] = {
    {"GetPackagePowerSkuMsr", true, [](std::int32_t a) { return GetPackagePowerSkuMsr(a, &g_sku); }},
    {"GetCPUPowerInfoMsr", true, [](std::int32_t a) { return GetCPUPowerInfoMsr(a, &g_info); }},
    {"GetCPUPowerInfoMmioPeci", true, [](std::int32_t a) { return GetCPUPowerInfoMmioPeci(a, &g_info); }},
    {"GetTurboPowerLimitMsr", true, [](std::int32_t a) { return GetTurboPowerLimitMsr(a, &g_limits); }},
    {"GetTurboPowerLimitMMIO", true, [](std::int32_t a) { return GetTurboPowerLimitMMIO(a, &g_limits); }},
    {"GetPkgTurboPowerLimitPECIMMIO", true,
     [](std::int32_t a) { return GetPkgTurboPowerLimitPECIMMIO(a, &g_limits); }},
    {"GetPerPlaneTurboPowerLimitMsr", true,
     [](std::int32_t a) { return GetPerPlaneTurboPowerLimitMsr(a, &g_limits); }},
    {"GetPerPlaneTurboPowerLimitPECIMMIO", true,
     [](std::int32_t a) { return GetPerPlaneTurboPowerLimitPECIMMIO(a, &g_limits); }},
    {"GetSystemTurboPowerLimitMsr", true,
     [](std::int32_t a) { return GetSystemTurboPowerLimitMsr(a, &g_limits); }},
    {"GetPlatformPowerInfoMsr", true, [](std::int32_t a) { return GetPlatformPowerInfoMsr(a, &g_info); }},
    {"GetPlatformPowerLimitMsr", true,
     [](std::int32_t a) { return GetPlatformPowerLimitMsr(a, &g_platformLimit); }},
    {"GetPlatformPowerLimitPECIMMIO", true,
     [](std::int32_t a) { return GetPlatformPowerLimitPECIMMIO(a, &g_platformLimit); }},
    {"GetPlatformPower4Msr", true, [](std::int32_t a) { return GetPlatformPower4Msr(a, &g_double); }},
    {"GetPlatformPowerLimit4PECIMMIO", true,
     [](std::int32_t a) { return GetPlatformPowerLimit4PECIMMIO(a, &g_limits); }},
    {"getPl4OffsetMMIO", true, [](std::int32_t a) { return getPl4OffsetMMIO(a, &g_double); }},
    {"getPeciPl4OffsetMMIO", true, [](std::int32_t a) { return getPeciPl4OffsetMMIO(a, &g_double); }},
    {"GetPackagePowerSkuUnitMsr", false,
     [](std::int32_t a) { return GetPackagePowerSkuUnitMsr(a, &g_units); }},
    {"GetAvgPAlpaClipDurationPercentage", false,
     [](std::int32_t a) { return GetAvgPAlpaClipDurationPercentage(a, &g_double); }},
    {"GetPsysPeciMmioPowerLimit1", false,
     [](std::int32_t a) { return GetPsysPeciMmioPowerLimit1(a, &g_psys); }},
    {"GetPsysPeciMmioPowerLimit2", false,
     [](std::int32_t a) { return GetPsysPeciMmioPowerLimit2(a, &g_psys); }},
    {"GetPsysPeciPower", false, [](std::int32_t a) { return GetPsysPeciPower(a, &g_double); }},
    {"IsPsysEnabled", false, [](std::int32_t a) { return IsPsysEnabled(a, &g_flag); }},
    {"GetEDRAMPowerfromBiosMailBox", false,
     [](std::int32_t a) { return GetEDRAMPowerfromBiosMailBox(a, &g_double); }},
    {"GetSAPowerfromBiosMailBox", false,
     [](std::int32_t a) { return GetSAPowerfromBiosMailBox(a, &g_double); }},
};

TEST_F(CpuThermalTest, BeforeInitialisationCheckedFacadesReturnFiveWithoutAccess) {
    double bus = -1;
    // The bus clock has no status to return, so before start-up it reports 0.0 both as its result
    // and through the pointer, overwriting the -1.
    EXPECT_DOUBLE_EQ(GetBusClock(&bus), 0.0);
    EXPECT_DOUBLE_EQ(bus, 0.0);
    for (const FacadeCall& facade : kFacades) {
        if (!facade.checksInit) continue;
        // Algo 0 would be accepted by a started library, so getting 5 for it here shows that the
        // start-up check applies whatever Algo is passed.
        for (std::int32_t algo : {0, 1, 2, 3, 99}) {
            machine.registerAccesses = 0;
            EXPECT_EQ(facade.call(algo), 5u) << facade.name << " Algo " << algo;
            EXPECT_EQ(machine.registerAccesses, 0) << facade.name;
        }
    }
}

TEST_F(CpuThermalTest, AnUnlistedAlgoReturnsFiveWithoutAccess) {
    Init();
    for (const FacadeCall& facade : kFacades) {
        for (std::int32_t algo : {7, -1, 4, 98}) {
            // Zeroed before each call, which drops the accesses made by Init and lets a failure
            // name the one facade and Algo that touched a register.
            machine.registerAccesses = 0;
            EXPECT_EQ(facade.call(algo), 5u) << facade.name << " Algo " << algo;
            EXPECT_EQ(machine.registerAccesses, 0) << facade.name << " Algo " << algo;
        }
    }
}

TEST_F(CpuThermalTest, AlgoZeroAndOneSelectTheSameAlgorithm) {
    Init();
    PowerLimitInfo zero{};
    PowerLimitInfo one{};
    ASSERT_EQ(GetTurboPowerLimitMsr(0, &zero), 1u);
    ASSERT_EQ(GetTurboPowerLimitMsr(1, &one), 1u);
    // Compares the whole record byte by byte, so a difference in any field shows. Both records
    // start from {} so that members the facade does not write are equal too.
    EXPECT_EQ(std::memcmp(&zero, &one, sizeof(zero)), 0);
}

// Uses no fixture because the binding itself is under test. Binding null selects the production
// hardware, both at the start and after a fake has been bound.
TEST(CpuThermalProduction, WithNothingBoundTheLibraryUsesTheHardwareAccessLibrary) {
    telemetry::BindHardware(nullptr);
    EXPECT_EQ(&telemetry::Hardware(), &telemetry::ProductionHardware());
    RegisterFake machine;
    telemetry::BindHardware(&machine);
    EXPECT_EQ(&telemetry::Hardware(), &machine);
    // Also needed as clean-up: machine is local, and a binding left in place would point to a dead
    // object after the test.
    telemetry::BindHardware(nullptr);
    EXPECT_EQ(&telemetry::Hardware(), &telemetry::ProductionHardware());
}

}  // namespace
}  // namespace cputhermal_test

namespace cputhermal_test {
namespace {

// Points to a vector local to the running test, or is null when lines are to be dropped. A test
// must set it before it attaches the callback and clear it before the vector goes out of scope.
std::vector<std::string>* g_lines = nullptr;

// The callback receives no pointer of the caller's own, hence the global. Each message is copied
// into a string, so it does not matter what happens to the buffer afterwards.
void CollectLine(std::uint32_t, char* message, std::uint32_t) {
    if (g_lines != nullptr) g_lines->push_back(message);
}

TEST_F(CpuThermalTest, TracesThroughTheCpuThermalPackage) {
    std::vector<std::string> lines;
    g_lines = &lines;
    DebugHandle* handle = nullptr;
    ASSERT_EQ(DebugRegisterPackage("CPUThermalLib", &handle), 1u);
    ASSERT_EQ(DebugSetCallback(handle, CollectLine), 1u);
    Init();
    // Cleared by hand after a normal start, so the call below takes the refusal path on a machine
    // that is otherwise ready.
    cputhermal::State().initialised = false;
    PowerLimitInfo limits{};
    EXPECT_EQ(GetTurboPowerLimitMsr(0, &limits), 5u);
    // Collection stops before the callback is removed and the handle released, so nothing traced
    // by those calls is added.
    g_lines = nullptr;
    DebugSetCallback(handle, nullptr);
    DebugReleasePackage(handle);
    bool notInitialised = false;
    // Init ran with the callback attached, so its lines may be here as well; one matching line
    // anywhere is enough.
    for (const auto& line : lines)
        notInitialised |= line.find("CPUThermalLib not initialised") != std::string::npos;
    EXPECT_TRUE(notInitialised);
}

}  // namespace
}  // namespace cputhermal_test

namespace cputhermal_test {
namespace {

// Facades whose trace texts are their own: each case runs one call and names the lines it must
// trace and the common text it must not trace in their place.
struct TraceTextCase {
    const char* name;
    // Forced onto the state after a full Init, so a false case has its registers and bars in place
    // and differs only in this flag.
    bool initialised;
    std::uint32_t failingMsr;  // 0: none
    HaldenStatus (*call)();
    HaldenStatus status;
    // Each text must appear somewhere in the output, in any order. Matching is exact, including
    // the leading line break and the spelling: "retunr status" and "return status" count as
    // different texts.
    std::vector<std::string> traced;
    const char* notTraced;
};

// GoogleTest finds this by argument lookup and prints the case name in messages instead of the raw
// bytes of the structure.
void PrintTo(const TraceTextCase& c, std::ostream* os) {
    *os << c.name;
}

class CpuThermalTraceTexts : public CpuThermalTest, public ::testing::WithParamInterface<TraceTextCase> {};

TEST_P(CpuThermalTraceTexts, AreTheFacadesOwn) {
    const TraceTextCase& c = GetParam();
    // Init comes first because the steps below would disturb it: a failing MSR could affect
    // start-up, and start-up would set the flag again.
    Init();
    // The ratio is in the second byte: 0x2200 shifted right by 8 is 0x22, or 34. The requested
    // ratio has the same layout, with 0x20 giving 32.
    machine.msr[0x198] = 0x2200;  // current ratio 34
    machine.msr[0x199] = 0x2000;  // requested ratio 32
    machine.mmio[kMchBar + 0x5994] = 0x20;
    if (c.failingMsr != 0) machine.failingMsr.insert(c.failingMsr);
    cputhermal::State().initialised = c.initialised;
    std::vector<std::string> lines;
    g_lines = &lines;
    DebugHandle* handle = nullptr;
    ASSERT_EQ(DebugRegisterPackage("CPUThermalLib", &handle), 1u);
    // Attached only now, after Init, so the lines collected belong to the one call under test and
    // start-up texts cannot satisfy or break a case.
    ASSERT_EQ(DebugSetCallback(handle, CollectLine), 1u);
    const HaldenStatus status = c.call();
    g_lines = nullptr;
    DebugSetCallback(handle, nullptr);
    DebugReleasePackage(handle);
    EXPECT_EQ(status, c.status);
    std::string all;
    // The separator keeps a text from matching across the end of one line and the start of the
    // next, since none of the expected texts contains it.
    for (const auto& line : lines) all += line + "|";
    for (const auto& text : c.traced) EXPECT_NE(all.find(text), std::string::npos) << text << " in " << all;
    EXPECT_EQ(all.find(c.notTraced), std::string::npos) << c.notTraced << " in " << all;
}

// The last argument names each test after its case, so names must be unique and use only
// characters GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuThermalTraceTexts,
    ::testing::Values(TraceTextCase{"GtClipNotInitialised",
                                    false,
                                    0,
                                    [] {
                                        ClipCauseRecord r{};
                                        return GetGtClippingCauseMsr(0, &r);
                                    },
                                    5,
                                    {"\n CPUTHermalLib not initialised", "\n retunr status : 0x5"},
                                    "\n return status"},
                      TraceTextCase{"VrNotInitialised",
                                    false,
                                    0,
                                    [] {
                                        // The expected text differs from the common one only in
                                        // the case of one letter, CPUthermalLib against
                                        // CPUThermalLib, so the search has to stay case sensitive.
                                        double offset = 0, slope = 0;
                                        return GetVR(0, &offset, &slope);
                                    },
                                    5,
                                    {"\n CPUthermalLib not initialised", "\n return status : 0x5"},
                                    "CPUThermalLib not initialised"},
                      TraceTextCase{"GfxLimitsInitialised",
                                    true,
                                    0,
                                    [] {
                                        std::uint32_t limit = 0;
                                        return GetGfxPStateLimits(0, &limit);
                                    },
                                    1,
                                    {"\n retunr status : 0x1"},
                                    "\n return status"},
                      TraceTextCase{"GfxLimitsNotInitialised",
                                    false,
                                    0,
                                    [] {
                                        // The counterpart of GfxLimitsInitialised: the same facade
                                        // ends with "return status" when refused and "retunr
                                        // status" when it succeeds, so each case excludes the
                                        // other's text.
                                        std::uint32_t limit = 0;
                                        return GetGfxPStateLimits(0, &limit);
                                    },
                                    5,
                                    {"\n CPUThermalLib not initialised", "\n return status : 0x5"},
                                    "retunr"},
                      TraceTextCase{"CurrentRatioRead",
                                    true,
                                    0,
                                    [] {
                                        std::uint32_t ratio = 0;
                                        return GetCurrentPStateRatio(0, 0, &ratio);
                                    },
                                    1,
                                    {"\n retunr status : 0x1"},
                                    "\n return status"},
                      TraceTextCase{"CurrentRatioFailed",
                                    true,
                                    0x198,
                                    [] {
                                        // MSR 0x198 is made to fail, which gives status 0 and not
                                        // the 5 of a refused call, and also changes the spelling
                                        // of the closing line.
                                        std::uint32_t ratio = 0;
                                        return GetCurrentPStateRatio(0, 0, &ratio);
                                    },
                                    0,
                                    {"\n ReadMSR failed", "\n return status : 0x0"},
                                    "retunr"},
                      TraceTextCase{"RequestRatioRead",
                                    true,
                                    0,
                                    [] {
                                        std::uint32_t ratio = 0;
                                        return GetPStateRequestRatio(1, &ratio);
                                    },
                                    1,
                                    {"\n retunr status : 0x1"},
                                    "\n return status"},
                      TraceTextCase{"CoreDtsReadFailed",
                                    true,
                                    0x19C,
                                    [] {
                                        // The excluded "retunr status" is not part of the expected
                                        // "retunrn status", because an extra n comes before the
                                        // space; both checks can therefore hold at once. The
                                        // failure text is "ReadMsr", unlike the "ReadMSR" of the
                                        // ratio facade.
                                        std::uint32_t temp = 0;
                                        return GetCPUCoreDts(0, 3, &temp);
                                    },
                                    0,
                                    {"\n ReadMsr failed", "\n retunrn status : 0x0"},
                                    "retunr status"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cputhermal_test
