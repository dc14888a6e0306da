// The chipset thermal library on the default simulated machine, on a clock the test moves.
#include <gtest/gtest.h>

#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"
#include "testing/SimulatedMachineFixture.h"

namespace {

// Each test gets a freshly reset library on a bound machine. Initialisation comes last because it
// reads the chipset's registers and fails when it finds none.
class PCHThermalSimulatedMachineTest : public vorn::test::SimulatedMachineFixture {
  protected:
    void SetUp() override {
        pchthermal::ResetLibraryForTesting();
        BindMachine();
        ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    }
};

TEST_F(PCHThermalSimulatedMachineTest, IdentityAndBases) {
    std::uint32_t id = 0;
    std::int32_t type = -1;
    ASSERT_EQ(GetPCHDid(0, &id), 1u);
    ASSERT_EQ(GetPCHType(&type), 1u);
    // The expected type is worked out from the identifier just read, so this checks that the two
    // getters agree and does not fix one chipset.
    EXPECT_EQ(type, pchthermal::PchTypeOf(id));
    EXPECT_EQ(pchthermal::State().mchBar, 0xFED10000u);
    EXPECT_EQ(pchthermal::State().pwrmBase, 0xFE000000u);
}

TEST_F(PCHThermalSimulatedMachineTest, TemperaturesArePlausibleAndFollowThePackage) {
    std::int32_t minimum = 0, maximum = 0;
    ASSERT_EQ(GetPCHMinTempMRP(&minimum), 1u);
    ASSERT_EQ(GetPCHMaxTempMRP(&maximum), 1u);
    EXPECT_GT(minimum, 15);
    EXPECT_LT(maximum, 100);
    EXPECT_LT(minimum, maximum);
    const auto package = machine.power().packageC;
    Run(30.0);
    std::int32_t warmer = 0;
    ASSERT_EQ(GetPCHMaxTempMRP(&warmer), 1u);
    // A rise is demanded only when the package itself warmed by more than 4 degrees. The getter
    // returns whole degrees, so a smaller change might not show.
    if (machine.power().packageC > package + 4) {
        EXPECT_GT(warmer, maximum);
    }
    ThrottleLevels levels{};
    EXPECT_EQ(GetThrottleTemperature(3, &levels), 1u);
    CrossThrottleInfo cross{9, 9, 9};
    ASSERT_EQ(GetCrossThrottleInfo(2, &cross), 1u);
    EXPECT_EQ(cross.bit26, 0);
}

TEST_F(PCHThermalSimulatedMachineTest, PowerIsPositive) {
    double power = -1.0;
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    // The first sample only records a baseline and leaves the output alone. Run(1.0) then provides
    // the interval that the second sample needs to give a power.
    EXPECT_EQ(power, -1.0);
    Run(1.0);
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    EXPECT_GT(power, 0.0);
    EXPECT_LT(power, 10.0);
}

}  // namespace
