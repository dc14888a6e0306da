// The chipset thermal library through the hardware access library and the real driver host.
#include <chrono>
#include <thread>

#include "telemetry/fakes/DriverHostFixture.h"
#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace {

class PCHThermalDriverTest : public telemetry_test::DriverHostFixture {};

TEST_F(PCHThermalDriverTest, TemperaturesAndPowerOnTheDefaultMachine) {
  StartWith(0.5);
  pchthermal::ResetLibraryForTesting();
  ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
  std::uint32_t id = 0;
  ASSERT_EQ(GetPCHDid(0, &id), 1u);
  EXPECT_EQ(id, std::stoul(profile_.at("pci").at("0:31.0").at("device").get<std::string>(), nullptr, 16));
  std::int32_t minimum = 0, maximum = 0;
  ASSERT_EQ(GetPCHMinTempMRP(&minimum), 1u);
  ASSERT_EQ(GetPCHMaxTempMRP(&maximum), 1u);
  EXPECT_GT(minimum, 15);
  EXPECT_LT(maximum, 100);
  EXPECT_LE(minimum, maximum);
  double power = -1.0;
  ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
  EXPECT_GT(power, 0.0);
  EXPECT_LT(power, 10.0);
}

}  // namespace
