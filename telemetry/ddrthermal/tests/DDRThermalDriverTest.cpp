// The memory thermal library through the hardware access library and the real driver host.
#include <chrono>
#include <thread>

#include "telemetry/ddrthermal/DDRThermal.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "testing/DriverHost.h"

namespace {

class DDRThermalDriverTest : public vorn::test::DriverHostTest {};

TEST_F(DDRThermalDriverTest, DimmTemperaturesFrequencyAndPowerOnTheDefaultMachine) {
    StartWith(0.5);
    ddrthermal::ResetLibraryForTesting();
    ASSERT_EQ(InitDDRThermal(nullptr), 1u);
    for (std::uint8_t dimm = 0; dimm < 2; ++dimm) {
        double temperature = 0;
        ASSERT_EQ(GetDDRdimmTemperartureMmio(0, 0, dimm, &temperature), 1u);
        EXPECT_GT(temperature, 25.0);
        EXPECT_LT(temperature, 85.0);
    }
    std::uint32_t frequency = 0;
    ASSERT_EQ(GetMemoryFrequency(2, 0, &frequency), 1u);  // over the sideband
    EXPECT_EQ(frequency, 1600u);
    DdrEnergyReading reading{};
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    // The default machine's 2 W of DRAM at rest and the traffic of its processors half busy (a
    // twentieth of its 76.8 GB/s when fully busy, 160 uJ a MB); the interval is real time, so the
    // counter's steps give a little either way.
    EXPECT_NEAR(reading.power, 2.0 + 0.05 * 76800 * 0.5 * 160e-6, 0.3);
    EXPECT_GT(reading.ewma, 0.0);
}

}  // namespace
