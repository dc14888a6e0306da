// The chipset thermal library on the default simulated machine, on a clock the test moves.
#include <gtest/gtest.h>

#include "platform/machine/Machine.h"
#include "telemetry/cputhermal/tests/SimulatedMachineHardware.h"
#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;

MachineProfile FixedLoad(double load) {
  auto document = MachineProfile::load("pellor-s").raw();
  document["load"] = load;
  return MachineProfile::fromJson(document, "pellor-s");
}

class PCHThermalSimulatedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pchthermal::ResetLibraryForTesting();
    telemetry::BindHardware(&hardware);
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
  }
  void TearDown() override { telemetry::BindHardware(nullptr); }

  void Run(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
      clock->advanceNs(10'000'000);
      machine.power();
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000'000'000);
  Machine machine{FixedLoad(0.5), clock};
  cputhermal_test::SimulatedMachineHardware hardware{machine, clock};
};

TEST_F(PCHThermalSimulatedMachineTest, IdentityAndBases) {
  std::uint32_t id = 0;
  std::int32_t type = -1;
  ASSERT_EQ(GetPCHDid(0, &id), 1u);
  ASSERT_EQ(GetPCHType(&type), 1u);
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
  EXPECT_EQ(power, -1.0);
  Run(1.0);
  ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
  EXPECT_GT(power, 0.0);
  EXPECT_LT(power, 10.0);
}

}  // namespace
