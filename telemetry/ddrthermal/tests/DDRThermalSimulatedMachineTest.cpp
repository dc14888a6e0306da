// The memory thermal library on the default simulated machine, on a clock the test moves.
#include <gtest/gtest.h>

#include "telemetry/ddrthermal/DDRThermal.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "testing/SimulatedMachineFixture.h"

namespace {

// Each test gets a freshly bound machine and a library initialised with its default register map.
// The library's state is process-wide, so SetUp clears what the test before left in it, and does
// so before the new machine is bound.
class DDRThermalSimulatedMachineTest : public vorn::test::SimulatedMachineFixture {
  protected:
    void SetUp() override {
        ddrthermal::ResetLibraryForTesting();
        BindMachine();
        ASSERT_EQ(InitDDRThermal(nullptr), 1u);
    }
};

TEST_F(DDRThermalSimulatedMachineTest, DimmTemperaturesArePlausible) {
    double hottest = 0;
    ASSERT_EQ(GetDDRdimmHotestAbsoluteMmio(0, &hottest), 1u);
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
        for (std::uint8_t dimm = 0; dimm < 2; ++dimm) {
            double temperature = 0;
            ASSERT_EQ(GetDDRdimmTemperartureMmio(0, channel, dimm, &temperature), 1u);
            EXPECT_GT(temperature, 25.0);
            EXPECT_LT(temperature, 85.0);
            // The temperature byte counts in half degrees, so one count of slack is allowed
            // between a DIMM and the hottest value, which was read separately.
            EXPECT_LE(temperature, hottest + 0.5);
            // A value above the accepted range, so a getter that succeeds without writing is
            // caught.
            std::uint32_t status = 9;
            ASSERT_EQ(GetDDRdimmStatusMmio(0, channel, dimm, &status), 1u);
            EXPECT_LE(status, 3u);
        }
    }
}

// The first argument picks the source, 1 for the register and 2 for the sideband. The machine
// answers differently through each, which shows that the right one was used.
TEST_F(DDRThermalSimulatedMachineTest, FrequenciesFromRegisterAndSideband) {
    std::uint32_t fromRegister = 0, fromSideband = 0;
    ASSERT_EQ(GetMemoryFrequency(1, 0, &fromRegister), 1u);
    ASSERT_EQ(GetMemoryFrequency(2, 1, &fromSideband), 1u);
    EXPECT_EQ(fromRegister, 2133u);
    EXPECT_EQ(fromSideband, 1600u);
}

TEST_F(DDRThermalSimulatedMachineTest, PowerIsPositiveAndAveraged) {
    DDRRAPLLimits limits{};
    ASSERT_EQ(GetDDRRaplLimitsMmio(0, &limits), 1u);
    EXPECT_GT(limits.power1, 0.0);
    // A window of 1 s or less would make the energy reading report no average, and the last checks
    // would fail.
    EXPECT_GT(limits.window1, 1.0);
    DdrEnergyReading reading{};
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    EXPECT_GT(reading.energy, 0.0);
    for (int i = 0; i < 5; ++i) {
        // Run is the fixture's here, not the library's locking helper; without elapsed time every
        // power would be 0.
        Run(1.0);
        ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    }
    // The profile's memory power at rest (2 W) and the traffic of its CPUs half busy (a twentieth
    // of its 76.8 GB/s when fully busy, 160 uJ a MB).
    const double watts = 2.0 + 0.05 * 76800 * 0.5 * 160e-6;
    // The sum comes to 2.0 + 0.3072 = 2.3072 W.
    EXPECT_NEAR(reading.power, watts, 0.05);
    // The load is steady and the first power seeds the average, so it needs no time to settle.
    EXPECT_NEAR(reading.ewma, watts, 0.05);
    double throttled = -1;
    ASSERT_EQ(GetRaplPerfStatus(0, &throttled), 1u);
    // A first call only sets the baseline, so this is 0 whatever the counter holds.
    EXPECT_EQ(throttled, 0.0);
}

// Mostly statuses are checked, not values: the point is that each access is answered. The loops
// cover the machine's two channels, though the library accepts four.
TEST_F(DDRThermalSimulatedMachineTest, EveryRegisterTheLibraryReadsIsDeclared) {
    double value = 0;
    std::uint32_t word = 0;
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
        for (std::uint8_t dimm = 0; dimm < 2; ++dimm) {
            EXPECT_EQ(GetDDRThrottleDurationMmmio(0, channel, dimm, &value), 1u);
            EXPECT_EQ(GetDDRPowerBudgetMmio(0, channel, dimm, 0, &value), 1u);
            EXPECT_EQ(GetDdrPowerThreshold(0, channel, dimm, 0, &value), 1u);
            EXPECT_EQ(GetDdrTempThresholdMmio(0, channel, dimm, 1, &value), 1u);
        }
        EXPECT_EQ(GetDDRminPowerBudgetMmmio(0, channel, &value), 1u);
    }
    EXPECT_EQ(GetDDRHaverineStatusMmmio(0, &word), 1u);
    EXPECT_EQ(GetDdrPtmCtlStatus(0, &word), 1u);
    EXPECT_EQ(GetPmPdwnConfig(0, &word), 1u);
    EXPECT_EQ(GetDDRThrottleCounterMsr(0, &word), 1u);
    DDRRAPLLimits limits{};
    EXPECT_EQ(GetDDRRaplLimitsMsr(0, &limits), 1u);
    // These are the four accepted algorithms, which between them read different registers.
    for (std::int32_t algo : {1, 2, 3, 4}) EXPECT_EQ(GetMemoryFrequency(algo, 0, &word), 1u) << algo;
}

}  // namespace
