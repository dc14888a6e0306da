#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/devices/Batteries.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/tests/RawClient.h"
#include "testing/SimulatedMachineFixture.h"

namespace vorn::neva {
namespace {

using vorn::platform::devices::SimulatedBatteries;

class MachineNevaValuesTest : public vorn::test::SimulatedMachineFixture {
  protected:
    void TearDown() override {
        SimulatedBatteries::instance().setClock(vorn::platform::MachineClock::monotonic());
        SimulatedBatteries::instance().useProfileBatteries();
        SimulatedMachineFixture::TearDown();
    }
    // The fixture's machine, which outlives the source.
    std::shared_ptr<MachineNevaValues> source = std::make_shared<MachineNevaValues>(
        std::shared_ptr<vorn::platform::Machine>(std::shared_ptr<void>(), &machine));
};

TEST_F(MachineNevaValuesTest, ThePackageAndChipsetValuesComeFromTheMachine) {
    Run(1.0);
    const NevaValues v = source->values();
    EXPECT_EQ(v.platformName, "pellor-s");
    ASSERT_TRUE(v.packageTemperatureC && v.packagePowerW && v.chipsetTemperatureC);
    const auto power = machine.power();
    EXPECT_DOUBLE_EQ(*v.packageTemperatureC, power.packageC);
    EXPECT_DOUBLE_EQ(*v.packagePowerW, power.packageW);
    EXPECT_GT(*v.packagePowerW, 0.0);
    // The newer chipset's hottest sensor: a quarter of the package's rise over the ambient, plus
    // its offset, in whole degrees.
    EXPECT_GT(*v.chipsetTemperatureC, 0.0);
    EXPECT_LT(*v.chipsetTemperatureC, *v.packageTemperatureC + 15.0);
    EXPECT_EQ(v.tjMaxC, 100.0);
    ASSERT_TRUE(v.powerLimit1W);
    EXPECT_GT(*v.powerLimit1W, 0.0);
    EXPECT_TRUE(v.batteryChargePercent.empty());
}

TEST_F(MachineNevaValuesTest, TheValuesMoveWithTheMachine) {
    const NevaValues cold = source->values();
    Run(30.0);
    const NevaValues warm = source->values();
    EXPECT_GT(*warm.packageTemperatureC, *cold.packageTemperatureC + 1.0);
    EXPECT_GE(*warm.chipsetTemperatureC, *cold.chipsetTemperatureC);
}

TEST_F(MachineNevaValuesTest, BatteriesReportTheirChargeAsItMoves) {
    SimulatedBatteries::instance().setClock(clock);
    vorn::platform::devices::setSimulatedBatteries(nlohmann::json::array(
        {{{"full_charged_capacity_mwh", 50000}, {"capacity_mwh", 40000}, {"rate_mw", -10000}},
         {{"full_charged_capacity_mwh", 20000}, {"capacity_mwh", 20000}, {"removed", true}},
         {{"full_charged_capacity_mwh", 20000}, {"capacity_mwh", 5000}}}));
    EXPECT_EQ(source->values().batteryChargePercent, (std::vector<double>{80.0, 25.0}));
    clock->advanceNs(3600LL * 1'000'000'000);  // an hour at 10 W
    EXPECT_EQ(source->values().batteryChargePercent, (std::vector<double>{60.0, 25.0}));
}

TEST_F(MachineNevaValuesTest, StatusRepliesRefreshFromTheMachine) {
    NevaService service({}, source);
    test::RawClient client(service.port());
    ASSERT_TRUE(client.upgrade().starts_with("HTTP/1.1 101"));
    const auto temperature = [&] {
        const std::string reply = client.exchange("4444:status").value_or("");
        const auto at = reply.find("<temp>");
        return reply.substr(at + 6, reply.find("</temp>") - at - 6);
    };
    const std::string cold = temperature();
    EXPECT_EQ(cold, std::to_string(std::lround(machine.power().packageC)));
    Run(30.0);
    EXPECT_NE(temperature(), cold);
}

}  // namespace
}  // namespace vorn::neva
