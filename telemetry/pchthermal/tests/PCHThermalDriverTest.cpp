// The chipset thermal library through the hardware access library and the real driver host.
#include <chrono>
#include <thread>

#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"
#include "testing/DriverHost.h"

namespace {

class PCHThermalDriverTest : public vorn::test::DriverHostTest {};

TEST_F(PCHThermalDriverTest, TemperaturesAndPowerOnTheDefaultMachine) {
    StartWith(0.5);
    // The library's state lasts as long as the process, so a register map or power baseline from
    // an earlier test would otherwise carry over into this one.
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
    // The first power call only stores the baseline and leaves this value alone, so the check for
    // a positive power below can pass only if the second call computed one.
    double power = -1.0;
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    // Well above the 2 ms minimum interval, and long enough for the energy counter to move.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    EXPECT_GT(power, 0.0);
    EXPECT_LT(power, 10.0);
}

// An older chipset: its type comes with a thermal device, whose bar holds the sensor.
TEST_F(PCHThermalDriverTest, SensorOfAnOlderChipsetThroughItsThermalBar) {
    // 0xA2C4 falls in none of the listed ranges and masks to 0x280, hence type 2. That type keeps
    // the default thermal device address, bus 0, device 20, function 2, which is why the device is
    // added at 0:20.2.
    StartWith(0.5, [](nlohmann::json& profile) {
        profile["pci"]["0:31.0"]["device"] = "0xA2C4";
        profile["pci"]["0:20.2"] = {{"vendor", "0x7A11"}, {"device", "0xA2B1"}, {"class", "0x118000"}};
    });
    pchthermal::ResetLibraryForTesting();
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    EXPECT_EQ(pchthermal::State().type, 2);
    EXPECT_NE(pchthermal::State().thermalBar, 0u);
    std::int32_t temperature = 0, hot = 0, catastrophic = 0;
    ASSERT_EQ(GetPCHTemp(0, &temperature), 1u);
    EXPECT_GT(temperature, 20);
    EXPECT_LT(temperature, 100);
    ASSERT_EQ(GetHotTripTemperature(0, &hot), 1u);
    ASSERT_EQ(GetCatTripTemperature(0, &catastrophic), 1u);
    EXPECT_GT(hot, temperature);
    EXPECT_GT(catastrophic, temperature);
    ThrottleLevels levels{};
    ASSERT_EQ(GetThrottleTemperature(0, &levels), 1u);
    std::int32_t level = -1;
    ASSERT_EQ(GetThrottleLevel(0, &levels, &level), 1u);
    // Level 0 means that the sensor is below T0L or that throttling is disabled; the starting
    // value of -1 shows that the call wrote it.
    EXPECT_EQ(level, 0);
}

}  // namespace
