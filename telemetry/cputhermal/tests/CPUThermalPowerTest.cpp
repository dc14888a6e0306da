#include <cstring>

#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using namespace cputhermal;

constexpr double kEnergyUnit = 1.0 / 16384.0;  // J per count of kUnits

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
    // The two readings that start the clock and take the counters' baseline, then a second of
    // 30 W in the package, 20 W in the cores and 5 W in the graphics.
    void StartAndRunASecond(CPUPowerInfo& info) {
        GetCPUPowerInfoMsr(0, &info);
        Run(5, 0, 0, 0);
        GetCPUPowerInfoMsr(0, &info);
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

TEST_F(PowerReadingTest, AShortWindowLeavesTheAveragesUntouched) {
    machine.msr[0x610] = 0x00428190'00008118;  // PL1 window of one time unit
    CPUPowerInfo info{};
    StartAndRunASecond(info);
    info.avgPackagePower = -7;
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.packagePower, 30.0, 0.01);
    EXPECT_DOUBLE_EQ(info.avgPackagePower, -7);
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
    const Case cases[] = {
        {half, eight, 1, 8.0},
        {eight, half, 1, 8.0},
        {twentyEight, eight, 1, 8.0},
        {0x8118, 0x8118, 5, 0},  // both windows far below a second
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.mmio[kMchBar + 0x59A0] = c.mmioWord;
        machine.pcode = [&](std::uint32_t word, std::uint32_t) -> std::uint32_t {
            if (word == 0x1E03) return 0x000A0E03;
            if (word == 0x1A03) return c.peciWord;
            if (word == 0x1B03) return 0x00428190;
            return 0;
        };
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
    }
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(99, nullptr), 4u);
    CPUPowerInfo info{};
    info.avgPackagePower = 3;
    ASSERT_EQ(GetCPUPowerInfoMmioPeci(99, &info), 1u);
    EXPECT_DOUBLE_EQ(info.avgPackagePower, 0.0);
}

}  // namespace
}  // namespace cputhermal_test
