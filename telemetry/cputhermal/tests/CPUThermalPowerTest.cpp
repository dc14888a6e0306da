#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using namespace cputhermal;

constexpr double kEnergyUnit = 1.0 / 16384.0;  // J per count of kUnits
// kLimits with PL2 disabled, its field still at 50 W.
constexpr std::uint64_t kDisabledPl2Limits = 0x00420190'00DC8118;

// Serves the package power units and the PECI limits: `pl1Word` for PL1, PL2 at 50 W.
void ServePeciLimits(RegisterFake& machine, std::uint32_t pl1Word) {
    machine.pcode = [pl1Word](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        if (word == 0x1E03) return 0x000A0E03;
        if (word == 0x1A03) return pl1Word;
        if (word == 0x1B03) return 0x00428190;
        return 0;
    };
}

TEST_F(CpuThermalTest, PowerUnitDecodes) {
    struct Case {
        std::int32_t algo;
        double power, time, energy;
    };
    const Case cases[] = {
        {0, 0.125, 1.0 / 1024, kEnergyUnit},
        {1, 0.125, 1.0 / 1024, kEnergyUnit},
        {2, 0.125, 1.0, kEnergyUnit},
        {3, 0.032, 1.0, 16.384},
    };
    for (const Case& c : cases) {
        PowerSkuUnits units{};
        ASSERT_EQ(GetPackagePowerSkuUnitMsr(c.algo, &units), 1u) << c.algo;
        EXPECT_DOUBLE_EQ(units.powerUnit, c.power) << c.algo;
        EXPECT_DOUBLE_EQ(units.timeUnit, c.time) << c.algo;
        EXPECT_DOUBLE_EQ(units.energyUnit, c.energy) << c.algo;
    }
}

TEST_F(CpuThermalTest, PowerUnitNullAndFailure) {
    EXPECT_EQ(GetPackagePowerSkuUnitMsr(0, nullptr), 5u);
    EXPECT_EQ(GetPackagePowerSkuUnitMsrAlgo1(nullptr), 4u);
    machine.failingMsr.insert(0x606);
    PowerSkuUnits units{1, 2, 3};
    EXPECT_EQ(GetPackagePowerSkuUnitMsr(0, &units), 0u);
    EXPECT_DOUBLE_EQ(units.powerUnit, 1);
    EXPECT_DOUBLE_EQ(units.timeUnit, 2);
    EXPECT_DOUBLE_EQ(units.energyUnit, 3);
}

TEST_F(CpuThermalTest, PeciUnitsAndCalibration) {
    Init();
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return word == 0x1E03 ? 0x000A0E03u : 0u; };
    PowerSkuUnits units{};
    ASSERT_EQ(GetPackagePECIPowerSkuUnitAlgo1(&units), 1u);
    EXPECT_DOUBLE_EQ(units.powerUnit, 0.125);
    EXPECT_DOUBLE_EQ(units.timeUnit, 1.0 / 1024);
    EXPECT_DOUBLE_EQ(units.energyUnit, 1000.0 / 16384);
    machine.pcode = [](std::uint32_t, std::uint32_t) { return 0u; };
    ASSERT_EQ(GetPackagePECIPowerSkuUnitAlgo1(&units), 1u);
    EXPECT_DOUBLE_EQ(units.powerUnit, 0.0);
    double calibration = 0;
    ASSERT_EQ(GetCalibration(&calibration), 1u);
    EXPECT_DOUBLE_EQ(calibration, 1000.0 / 16384);
}

TEST_F(CpuThermalTest, PowerSku) {
    Init();
    // High: time exponent 3, fraction 2, max power 0x190; low: min 0x50, TDP 0x118.
    machine.msr[0x614] = (std::uint64_t{(2u << 21) | (3u << 16) | 0x190} << 32) | (0x50u << 16) | 0x118;
    PowerSkuInfo sku{};
    ASSERT_EQ(GetPackagePowerSkuMsr(0, &sku), 1u);
    EXPECT_DOUBLE_EQ(sku.maxTime, 12.0 / 1024);
    EXPECT_DOUBLE_EQ(sku.maxPower, 50.0);
    EXPECT_DOUBLE_EQ(sku.minPower, 10.0);
    EXPECT_DOUBLE_EQ(sku.tdpPower, 35.0);
}

class PowerReadingTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        Init();
    }
    // Advances the clock and the counters by the energy of the given watts.
    void Run(std::uint64_t ms, double packageW, double coreW, double graphicsW) {
        auto add = [&](std::uint32_t msr, double watts) {
            const auto counts = static_cast<std::uint32_t>(watts * ms / 1000.0 / kEnergyUnit + 0.5);
            machine.msr[msr] = static_cast<std::uint32_t>(machine.msr[msr] + counts);
        };
        add(0x611, packageW);
        add(0x639, coreW);
        add(0x641, graphicsW);
        machine.Advance(ms);
    }
    // The two readings that start the clock and take the counters' baseline.
    void Start(CPUPowerInfo& info) {
        GetCPUPowerInfoMsr(0, &info);
        Run(5, 0, 0, 0);
        GetCPUPowerInfoMsr(0, &info);
    }
    // Start, then a second of 30 W in the package, 20 W in the cores and 5 W in the graphics.
    void StartAndRunASecond(CPUPowerInfo& info) {
        Start(info);
        Run(1000, 30.0, 20.0, 5.0);
    }
};

TEST_F(PowerReadingTest, PackageCoreAndGraphicsPowerFromTheCounters) {
    CPUPowerInfo info{};
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);  // the first sample starts the clock
    Run(5, 0, 0, 0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);  // the counters' baseline
    Run(1000, 30.0, 20.0, 5.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.packagePower, 30.0, 0.01);
    EXPECT_NEAR(info.corePower, 20.0, 0.01);
    EXPECT_NEAR(info.graphicsPower, 5.0, 0.01);
    EXPECT_NEAR(info.restPower, 5.0, 0.02);
    EXPECT_NEAR(info.avgPackagePower, 30.0, 0.01);  // the first average starts at the reading

    // The average moves by elapsed / window towards the new reading: 1 s of 28 s.
    Run(1000, 10.0, 5.0, 1.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.packagePower, 10.0, 0.01);
    EXPECT_NEAR(info.avgPackagePower, 30.0 + (10.0 - 30.0) / 28.0, 0.01);
}

// Graphics at rest draw nothing: once their counter stops, the graphics power reads 0 W, not the
// last power it had. A counter that cannot be read repeats the stored power.
TEST_F(PowerReadingTest, StoppedGraphicsReadZeroAndAFailedReadRepeatsTheStoredPower) {
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.graphicsPower, 5.0, 0.01);
    machine.failingMsr.insert(0x641);
    Run(1000, 30.0, 20.0, 5.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.graphicsPower, 5.0, 0.01) << "the stored power";
    machine.failingMsr.erase(0x641);
    Run(1000, 25.0, 20.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.graphicsPower, 2.5, 0.01) << "5 J over the two seconds since the last read";
    for (int second = 0; second < 3; ++second) {
        Run(1000, 25.0, 20.0, 0.0);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
        EXPECT_EQ(info.graphicsPower, 0.0) << second;
        EXPECT_NEAR(info.restPower, 5.0, 0.02) << second;
        EXPECT_NEAR(info.packagePower, 25.0, 0.01) << second;
    }
}

TEST_F(PowerReadingTest, ReadingsCloserThanTwoMillisecondsReadNoRegister) {
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    const CPUPowerInfo first = info;
    Run(1, 60.0, 40.0, 10.0);
    machine.registerAccesses = 0;
    CPUPowerInfo second{};
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &second), 1u);
    EXPECT_EQ(machine.registerAccesses, 0);
    EXPECT_EQ(std::memcmp(&first, &second, 8 * sizeof(double)), 0);
}

TEST_F(PowerReadingTest, APollReadsTheUnitsAndLimitsOnceAndItsCountersAfresh) {
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    machine.log.clear();
    PowerLimitInfo limits{};
    PowerSkuInfo sku{};
    {
        const plexa::PollScope poll;
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
        ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
        ASSERT_EQ(GetPackagePowerSkuMsr(0, &sku), 1u);
        EXPECT_EQ(machine.Count("msrr 0x606 "), 1u);
        EXPECT_EQ(machine.Count("msrr 0x610 "), 1u);
        for (const char* counter : {"msrr 0x611 ", "msrr 0x639 ", "msrr 0x641 "})
            EXPECT_EQ(machine.Count(counter), 1u) << counter;
    }
    EXPECT_NEAR(info.packagePower, 30.0, 0.01);
    EXPECT_NEAR(info.corePower, 20.0, 0.01);
    EXPECT_NEAR(info.graphicsPower, 5.0, 0.01);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 35.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 50.0);

    // The next poll reads the registers again and sees what changed in between.
    machine.msr[0x610] = 0x00428190'00DC8140;  // PL1 40 W
    Run(1000, 30.0, 20.0, 5.0);
    {
        const plexa::PollScope poll;
        ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    }
    EXPECT_DOUBLE_EQ(limits.pl1Power, 40.0);
    EXPECT_EQ(machine.Count("msrr 0x610 "), 2u);
    EXPECT_EQ(machine.Count("msrr 0x611 "), 2u);
}

TEST_F(PowerReadingTest, EnergyCounterWrapCountsAcrossZero) {
    double power = 0;
    machine.msr[0x611] = 0xFFFFFF00;
    ASSERT_EQ(GetPackagePowerAlgo1(false, &power, kEnergyUnit), 1u);
    machine.msr[0x611] = 0x00000100;
    machine.Advance(10);
    ASSERT_EQ(GetPackagePowerAlgo1(false, &power, kEnergyUnit), 1u);
    EXPECT_DOUBLE_EQ(power, 0x200 * kEnergyUnit / 10 * 1000);
}

TEST_F(PowerReadingTest, CoreAndGraphicsSpikesRepeatTheLastPowerPackageDoesNot) {
    struct Case {
        const char* what;
        std::uint32_t msr;
        HaldenStatus (*reader)(bool, double*, double);
        std::uint64_t limits;
        double spikeW;
        bool capped;
    };
    const Case cases[] = {
        {"core over PL2", 0x639, GetIACorePowerMsrAlgo1, kLimits, 60.0, true},
        {"graphics over PL2", 0x641, GetGTCorePowerMsrAlgo1, kLimits, 60.0, true},
        {"core over twice PL1 without PL2", 0x639, GetIACorePowerMsrAlgo1, 0x00DC8118, 75.0, true},
        {"core under twice PL1 without PL2", 0x639, GetIACorePowerMsrAlgo1, 0x00DC8118, 65.0, false},
        {"package over PL2", 0x611, GetPackagePowerAlgo1, kLimits, 60.0, false},
        // A disabled PL2 (its field at 50 W) caps nothing: twice PL1 does.
        {"core over a disabled PL2", 0x639, GetIACorePowerMsrAlgo1, kDisabledPl2Limits, 65.0, false},
        {"graphics over a disabled PL2", 0x641, GetGTCorePowerMsrAlgo1, kDisabledPl2Limits, 65.0, false},
        {"core over twice PL1 beside a disabled PL2", 0x639, GetIACorePowerMsrAlgo1, kDisabledPl2Limits, 75.0,
         true},
        // Held at PL2 (50 W), a count above it over the interval is the limit, not a spike.
        {"core at PL2, a count above", 0x639, GetIACorePowerMsrAlgo1, kLimits, 50.0 + kEnergyUnit * 15,
         false},
        // Neither limit enabled (fields 50 W and 35 W): nothing holds the cores.
        {"core over disabled PL1 and PL2", 0x639, GetIACorePowerMsrAlgo1, 0x00420190'00DC0118, 120.0, false},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x610] = c.limits;
        double power = 0;
        c.reader(false, &power, kEnergyUnit);
        auto step = [&](double watts) {
            machine.msr[c.msr] += static_cast<std::uint32_t>(watts / 1000.0 * 100 / kEnergyUnit);
            machine.Advance(100);
            EXPECT_EQ(c.reader(false, &power, kEnergyUnit), 1u) << c.what;
            return power;
        };
        EXPECT_NEAR(step(20.0), 20.0, 0.01) << c.what;
        EXPECT_NEAR(step(c.spikeW), c.capped ? 20.0 : c.spikeW, 0.01) << c.what;
    }
}

// Watts as the monitor would read them, to two places.
std::string Watts(double watts) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", watts);
    return text;
}

// The four averages of a reading, named, as text.
std::map<std::string, std::string> Averages(const CPUPowerInfo& info) {
    return {{"package", Watts(info.avgPackagePower)},
            {"core", Watts(info.avgCorePower)},
            {"graphics", Watts(info.avgGraphicsPower)},
            {"rest", Watts(info.avgRestPower)}};
}

// Limits of 0 (none read) at either end of an interval held the cores and graphics to nothing there:
// no power over that interval is a spike, whatever the other end's cap.
TEST_F(PowerReadingTest, AnEndWithoutLimitsCapsNoCoreOrGraphicsPower) {
    struct Case {
        const char* what;
        std::uint32_t msr;
        HaldenStatus (*reader)(bool, double*, double);
        std::uint64_t before, after;
        double spikeW;
        double expectedW;
    };
    const Case cases[] = {
        {"core, limits at both ends", 0x639, GetIACorePowerMsrAlgo1, kLimits, kLimits, 75.0, 20.0},
        {"core, limits gone at the end", 0x639, GetIACorePowerMsrAlgo1, kLimits, 0, 75.0, 75.0},
        {"core, limits set at the end", 0x639, GetIACorePowerMsrAlgo1, 0, kLimits, 75.0, 75.0},
        {"core, no limits at either end", 0x639, GetIACorePowerMsrAlgo1, 0, 0, 75.0, 75.0},
        {"graphics, limits at both ends", 0x641, GetGTCorePowerMsrAlgo1, kLimits, kLimits, 75.0, 20.0},
        {"graphics, limits gone at the end", 0x641, GetGTCorePowerMsrAlgo1, kLimits, 0, 75.0, 75.0},
        {"graphics, limits set at the end", 0x641, GetGTCorePowerMsrAlgo1, 0, kLimits, 75.0, 75.0},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x610] = c.before;
        double power = 0;
        ASSERT_EQ(c.reader(false, &power, kEnergyUnit), 1u) << c.what;  // the baseline
        auto step = [&](double watts) {
            machine.msr[c.msr] += static_cast<std::uint32_t>(watts / 1000.0 * 100 / kEnergyUnit);
            machine.Advance(100);
            EXPECT_EQ(c.reader(false, &power, kEnergyUnit), 1u) << c.what;
            return Watts(power);
        };
        EXPECT_EQ(step(20.0), "20.00") << c.what;
        machine.msr[0x610] = c.after;
        EXPECT_EQ(step(c.spikeW), Watts(c.expectedW)) << c.what;
    }
}

// Limits lowered under averages that stand above the new PL2: every average follows the power
// down, by elapsed / window each reading, and comes to rest at the new power.
TEST_F(PowerReadingTest, AveragesAboveANewPL2FollowThePowerDown) {
    CPUPowerInfo info{};
    Start(info);
    Run(1000, 45.0, 40.0, 2.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    const std::map<std::string, std::string> started = {
        {"package", "45.00"}, {"core", "40.00"}, {"graphics", "2.00"}, {"rest", "3.00"}};
    EXPECT_EQ(Averages(info), started);

    machine.msr[0x610] = 0x004280C8'00DC80A0;  // PL2 25 W, PL1 20 W, the same 28 s window
    Run(1000, 20.0, 15.0, 1.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    const std::map<std::string, std::string> oneSecond = {{"package", Watts(45.0 + (20.0 - 45.0) / 28)},
                                                          {"core", Watts(40.0 + (15.0 - 40.0) / 28)},
                                                          {"graphics", Watts(2.0 + (1.0 - 2.0) / 28)},
                                                          {"rest", Watts(3.0 + (4.0 - 3.0) / 28)}};
    EXPECT_EQ(Averages(info), oneSecond);
    for (int second = 0; second < 300; ++second) {
        Run(1000, 20.0, 15.0, 1.0);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    }
    const std::map<std::string, std::string> settled = {
        {"package", "20.00"}, {"core", "15.00"}, {"graphics", "1.00"}, {"rest", "4.00"}};
    EXPECT_EQ(Averages(info), settled);
}

// A single sample above PL2 (50 W) is a spike: a first one starts the average at PL2, a later one
// does not lift the average above PL2; the package power itself is reported as it is.
TEST_F(PowerReadingTest, ASpikeAbovePL2NeitherStartsNorLiftsTheAverage) {
    struct Step {
        double packageW;
        std::string power;
        std::string average;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a first sample above PL2", {{80.0, "80.00", "50.00"}, {30.0, "30.00", Watts(50.0 - 20.0 / 28)}}},
        {"a spike under an average near PL2",
         {{49.0, "49.00", "49.00"}, {200.0, "200.00", "49.00"}, {30.0, "30.00", Watts(49.0 - 19.0 / 28)}}},
        {"a sample above PL2 that keeps the average under it",
         {{30.0, "30.00", "30.00"}, {58.0, "58.00", "31.00"}}},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        CPUPowerInfo info{};
        Start(info);
        for (const Step& step : c.steps) {
            Run(1000, step.packageW, 10.0, 0.0);
            ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u) << c.what;
            EXPECT_EQ(Watts(info.packagePower), step.power) << c.what;
            EXPECT_EQ(Watts(info.avgPackagePower), step.average) << c.what << " after " << step.packageW;
        }
    }
}

// Graphics at rest leave their counter at 0; the first interval of a graphics load counts from that
// 0, so the reading that first holds the graphics in the package holds them in the graphics too,
// and the rest of the package stays where it was.
TEST_F(PowerReadingTest, TheFirstIntervalOfGraphicsCountsFromACounterAtZero) {
    machine.msr[0x641] = 0;
    CPUPowerInfo info{};
    Start(info);
    const auto powers = [&] {
        return std::vector<std::string>{Watts(info.packagePower), Watts(info.corePower),
                                        Watts(info.graphicsPower), Watts(info.restPower)};
    };
    Run(1000, 24.0, 20.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(powers(), (std::vector<std::string>{"24.00", "20.00", "0.00", "4.00"}));
    Run(1000, 30.0, 20.0, 6.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(powers(), (std::vector<std::string>{"30.00", "20.00", "6.00", "4.00"}));
}

// The core reader's first sample above the cap has no power of its own to repeat: it leaves the
// core power at nothing (0) until a sample under the cap is taken.
TEST_F(PowerReadingTest, AFirstCoreSampleAboveTheCapLeavesNoCorePower) {
    CPUPowerInfo info{};
    Start(info);
    Run(1000, 48.0, 60.0, 0.0);  // cores above the 50 W cap
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.packagePower), "48.00");
    EXPECT_EQ(Watts(info.corePower), "0.00");
    Run(1000, 48.0, 44.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.corePower), "44.00");
    EXPECT_EQ(Watts(info.restPower), "4.00");
}

// Limits lowered in the middle of an interval: the cores drew up to the old limits for part of it,
// so their power over it is no spike, and the rest of the package of that reading stays whole.
TEST_F(PowerReadingTest, AnIntervalAcrossLoweredLimitsIsNoSpike) {
    CPUPowerInfo info{};
    Start(info);
    Run(1000, 48.0, 44.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    machine.msr[0x610] = 0x004280C8'00DC80A0;  // PL2 25 W, PL1 20 W
    Run(1000, 34.0, 30.0, 0.0);                // half a second at 48 W, half at 20 W
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.corePower), "30.00");
    EXPECT_EQ(Watts(info.restPower), "4.00");
    // From then on the new cap holds.
    Run(1000, 20.0, 30.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.corePower), "30.00") << "the last power, repeated";
    Run(1000, 20.0, 16.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.corePower), "16.00");
}

TEST_F(PowerReadingTest, PowerModesTwoAndThree) {
    CPUPowerInfo info{};
    // Mode 2 leaves the result per millisecond; mode 3 reports without remembering.
    GetCPUPowerInfoMsr(2, &info);
    EXPECT_EQ(State().powerMode, 2u);
    double power = 0;
    GetPackagePowerAlgo1(false, &power, kEnergyUnit);
    Run(1000, 30.0, 0, 0);
    GetPackagePowerAlgo1(false, &power, kEnergyUnit);
    EXPECT_NEAR(power, 0.030, 1e-4);
    State().powerMode = 3;
    Run(1000, 50.0, 0, 0);
    GetPackagePowerAlgo1(false, &power, kEnergyUnit);
    EXPECT_NEAR(power, 50.0, 0.01);
    EXPECT_NEAR(State().packageEnergy.lastPower, 0.030, 1e-4);
}

// A PL1 window under a second (a power workload sets 0.25 s for its run) takes no average: the
// averages read 0 (none), whatever the caller held and whether or not one was taken before (it
// would stand for the whole run); given a window again, they start afresh at the powers.
TEST_F(PowerReadingTest, AShortWindowHasNoAverage) {
    struct Case {
        const char* what;
        bool averagedFirst;  // a second under the 28 s window before the window is shortened
        std::uint64_t limits;
    };
    const std::map<std::string, std::string> none = {
        {"package", "0.00"}, {"core", "0.00"}, {"graphics", "0.00"}, {"rest", "0.00"}};
    const std::map<std::string, std::string> afresh = {
        {"package", "40.00"}, {"core", "30.00"}, {"graphics", "2.00"}, {"rest", "8.00"}};
    const Case cases[] = {
        {"one time unit from the start", false, 0x00428190'00008118},
        {"0.25 s from the start", false, 0x00428190'00108118},
        {"0.25 s after an average", true, 0x00428190'00108118},
        {"0.875 s after an average", true, 0x00428190'00D28118},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        CPUPowerInfo info{};
        if (c.averagedFirst) {
            machine.msr[0x610] = kLimits;
            StartAndRunASecond(info);
            ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u) << c.what;
            EXPECT_EQ(Watts(info.avgPackagePower), "30.00") << c.what;
            machine.msr[0x610] = c.limits;
        } else {
            machine.msr[0x610] = c.limits;
            StartAndRunASecond(info);
            ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u) << c.what;
        }
        Run(1000, 54.0, 45.0, 1.0);
        info.avgPackagePower = info.avgCorePower = info.avgGraphicsPower = info.avgRestPower = -7;
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u) << c.what;
        EXPECT_EQ(Watts(info.packagePower), "54.00") << c.what;
        EXPECT_EQ(Averages(info), none) << c.what;
        // Within 2 ms the stored averages are repeated.
        CPUPowerInfo again{};
        again.avgPackagePower = again.avgCorePower = again.avgGraphicsPower = again.avgRestPower = -7;
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &again), 1u) << c.what;
        EXPECT_EQ(Averages(again), none) << c.what;
        // The 28 s window again: the first average is the power, not one from before the run.
        machine.msr[0x610] = kLimits;
        Run(1000, 40.0, 30.0, 2.0);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u) << c.what;
        EXPECT_EQ(Averages(info), afresh) << c.what;
    }
}

// A disabled PL2 caps neither the averages of the energy counters nor the MMIO/PECI average: both
// follow a package above its field (50 W), as the package draws without a short limit; the cores
// are held to twice PL1 (70 W) only.
TEST_F(PowerReadingTest, ADisabledPL2CapsNoAverage) {
    machine.msr[0x610] = kDisabledPl2Limits;
    CPUPowerInfo info{};
    Start(info);
    Run(1000, 68.0, 62.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.corePower), "62.00");
    EXPECT_EQ(Watts(info.restPower), "6.00");
    const std::map<std::string, std::string> started = {
        {"package", "68.00"}, {"core", "62.00"}, {"graphics", "0.00"}, {"rest", "6.00"}};
    EXPECT_EQ(Averages(info), started);
    Run(1000, 60.0, 55.0, 0.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_EQ(Watts(info.avgPackagePower), Watts(68.0 + (60.0 - 68.0) / 28));
    EXPECT_EQ(Watts(info.avgCorePower), Watts(62.0 + (55.0 - 62.0) / 28));

    ServePeciLimits(machine, 0x00DC8118);  // 28 s, as the MMIO copy
    CPUPowerInfo mmio{};
    GetCPUPowerInfoMmioPeci(0, &mmio);
    Run(5, 0, 0, 0);
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &mmio), 1u);  // baseline of the counter
    Run(1000, 87.0, 0, 0);
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &mmio), 1u);
    EXPECT_NEAR(mmio.avgPackagePower, 87.0, 0.9);
    // Enabled, the same field caps the first average.
    ResetLibraryForTesting();
    Init();
    machine.msr[0x610] = kLimits;
    ServePeciLimits(machine, 0x00DC8118);
    GetCPUPowerInfoMmioPeci(0, &mmio);
    Run(5, 0, 0, 0);
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &mmio), 1u);
    Run(1000, 87.0, 0, 0);
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &mmio), 1u);
    EXPECT_EQ(Watts(mmio.avgPackagePower), "50.00");
}

TEST_F(PowerReadingTest, ResetReturnsZeros) {
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    GetCPUPowerInfoMsr(0, &info);
    ASSERT_GT(info.packagePower, 0);
    Run(1000, 30.0, 20.0, 5.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(99, &info), 1u);
    const double zeros[8] = {};
    EXPECT_EQ(std::memcmp(&info, zeros, sizeof(zeros)), 0);
}

TEST_F(PowerReadingTest, FailedUnitsReportTheStoredValues) {
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    GetCPUPowerInfoMsr(0, &info);
    machine.failingMsr.insert(0x606);
    Run(1000, 60.0, 40.0, 10.0);
    CPUPowerInfo next{};
    GetCPUPowerInfoMsr(0, &next);
    EXPECT_NEAR(next.packagePower, 30.0, 0.01);
    EXPECT_NEAR(next.corePower, 20.0, 0.01);
}

TEST_F(PowerReadingTest, MmioPeciAverageUsesTheTighterSensibleWindow) {
    struct Case {
        std::uint32_t mmioWord;  // PL1 word at MCHBAR + 0x59A0
        std::uint32_t peciWord;  // PL1 reply to PECI index 0x1A
        HaldenStatus status;
        double tau;
    };
    // Windows in units of 1/1024 s: Y = 9 gives 0.5 s, Y = 13 gives 8 s, Y = 14 Z = 3 gives 28 s.
    const std::uint32_t half = (9u << 17) | 0x8118;
    const std::uint32_t eight = (13u << 17) | 0x8118;
    const std::uint32_t twentyEight = 0x00DC8118;
    const std::uint32_t one = (10u << 17) | 0x8118;
    const Case cases[] = {
        {half, eight, 1, 8.0},
        {eight, half, 1, 8.0},
        {twentyEight, eight, 1, 8.0},
        // A window of a second is one to average over, beside one too short.
        {one, half, 1, 1.0},
        {half, one, 1, 1.0},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x610] = kLimits;
        machine.mmio[kMchBar + 0x59A0] = c.mmioWord;
        ServePeciLimits(machine, c.peciWord);
        CPUPowerInfo info{};
        GetCPUPowerInfoMmioPeci(0, &info);
        Run(5, 0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), c.status);  // baseline of the counter
        if (c.status != 1) continue;
        Run(1000, 30.0, 0, 0);
        // The mailbox transactions after each counter read take a few milliseconds of the clock.
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u);
        EXPECT_NEAR(info.avgPackagePower, 30.0, 0.3);
        const double first = info.avgPackagePower;
        Run(1000, 10.0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u);
        EXPECT_NEAR(info.avgPackagePower, first + (10.0 - first) / c.tau, 0.05);
        // Limits lowered under the average (PL2 5 W): it follows the power down all the same.
        machine.msr[0x610] = 0x00428028'00DC8020;
        const double before = info.avgPackagePower;
        Run(1000, 4.0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u);
        EXPECT_NEAR(info.avgPackagePower, before + (4.0 - before) / c.tau, 0.05);
        for (int second = 0; second < 100; ++second) {
            Run(1000, 4.0, 0, 0);
            ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u);
        }
        EXPECT_EQ(Watts(info.avgPackagePower), "4.00");
    }
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(99, nullptr), 4u);
    CPUPowerInfo info{};
    info.avgPackagePower = 3;
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(99, &info), 1u);
    EXPECT_DOUBLE_EQ(info.avgPackagePower, 0.0);
}

// MMIO and PECI windows both under a second (a power workload sets 0.25 s for its run) take no
// average: it reads 0 (none), whether or not one was taken before; given a window again, it starts
// afresh at the package power.
TEST_F(PowerReadingTest, MmioPeciAverageHasNoneUnderTwoShortWindows) {
    const std::uint32_t twentyEight = 0x00DC8118;
    const std::uint32_t quarter = (8u << 17) | 0x8118;  // 0.25 s in units of 1/1024 s
    const std::uint32_t unit = 0x8118;                  // one time unit
    struct Case {
        const char* what;
        bool averagedFirst;  // a second under 28 s windows before the windows are shortened
        std::uint32_t mmioWord, peciWord;
    };
    const Case cases[] = {
        {"0.25 s from the start", false, quarter, quarter},
        {"one time unit and 0.25 s from the start", false, unit, quarter},
        {"0.25 s after an average", true, quarter, quarter},
        {"0.25 s and one time unit after an average", true, quarter, unit},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x610] = kLimits;
        const auto windows = [&](std::uint32_t mmioWord, std::uint32_t peciWord) {
            machine.mmio[kMchBar + 0x59A0] = mmioWord;
            ServePeciLimits(machine, peciWord);
        };
        windows(c.averagedFirst ? twentyEight : c.mmioWord, c.averagedFirst ? twentyEight : c.peciWord);
        CPUPowerInfo info{};
        GetCPUPowerInfoMmioPeci(0, &info);
        Run(5, 0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u) << c.what;  // baseline of the counter
        Run(1000, 30.0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u) << c.what;
        EXPECT_EQ(Watts(info.avgPackagePower), c.averagedFirst ? "30.00" : "0.00") << c.what;
        windows(c.mmioWord, c.peciWord);
        for (int second = 0; second < 3; ++second) {
            Run(1000, 45.0, 0, 0);
            info.avgPackagePower = -7;
            ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u) << c.what;
            EXPECT_EQ(Watts(info.avgPackagePower), "0.00") << c.what;
        }
        // A window to average over again: the first average is the power.
        windows(twentyEight, twentyEight);
        Run(1000, 40.0, 0, 0);
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &info), 1u) << c.what;
        EXPECT_EQ(Watts(info.avgPackagePower), "40.00") << c.what;
    }
}

}  // namespace
}  // namespace cputhermal_test
