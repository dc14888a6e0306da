// The battery reader over the simulated batteries: enumeration, the values of each battery, and
// what a removed battery and a bad request answer.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/devices/Batteries.h"
#include "platform/machine/MachineClock.h"
#include "readers/devices/BatteryReader.h"

namespace {

using nlohmann::json;
using vorn::api::BatteryReader;
using vorn::platform::ManualClock;
using vorn::platform::devices::SimulatedBatteries;

// Over exactly one hour a rate in mW changes the charge by the same number of mWh, which keeps the
// expected values easy to work out.
constexpr std::int64_t kHourNs = 3'600'000'000'000;

// A complete battery description; `members` replaces entries of the same name and adds those the
// defaults lack, such as "tag", "removed" or "power_state".
json battery(json members = json::object()) {
    json b = {{"name", "Main Battery"},
              {"manufacturer", "Lumeno"},
              {"chemistry", "LION"},
              {"designed_capacity_mwh", 57000},
              {"full_charged_capacity_mwh", 54000},
              {"cycle_count", 120},
              {"capacity_mwh", 40000},
              {"rate_mw", -8000},
              {"voltage_mv", 11800},
              {"temperature_dk", 3012}};
    b.update(members);
    return b;
}

class BatteryReaderTest : public ::testing::Test {
  protected:
    // The simulated batteries are one instance shared by the whole process, so the clock and the
    // profile's batteries are put back for later tests. The reader goes first, while the batteries
    // it was started on are still in place.
    void TearDown() override {
        reader_.reset();
        SimulatedBatteries::instance().setClock(vorn::platform::MachineClock::monotonic());
        SimulatedBatteries::instance().useProfileBatteries();
    }
    // Installs the clock and the batteries before it builds the reader, and leaves Init to the
    // test, since some tests expect it to fail. A further call replaces the reader, so a reference
    // from an earlier call must not be used after it.
    BatteryReader& start(const json& batteries) {
        SimulatedBatteries::instance().setClock(clock_);
        vorn::platform::devices::setSimulatedBatteries(batteries);
        reader_ = std::make_unique<BatteryReader>("Battery", vorn::AppSettings{}, nullptr, nullptr);
        return *reader_;
    }
    // Asks the reader of the latest start() and checks the status, 0 unless the test expects
    // another. A wrong status is reported but does not end the test, and the text is returned
    // either way.
    std::string value(const std::string& feature, const std::string& group, std::int32_t expected = 0) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(json{{"feature", feature}, {"groupName", group}}, out), expected)
            << feature << " of " << group << ": " << out;
        return out;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(5 * kHourNs);
    std::unique_ptr<BatteryReader> reader_;
};

// Follows two batteries, one discharging and one charging, through their fixed values and then
// through an hour of simulated time. The group name's number is the battery's place in the array.
TEST_F(BatteryReaderTest, TwoBatteriesInEnumerationOrder) {
    auto& reader = start(json::array(
        {battery(),
         battery({{"name", "Second"}, {"chemistry", "LiP"}, {"rate_mw", 5000}, {"capacity_mwh", 20000}})}));
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("BATTERY_COUNT", ""), "2");
    EXPECT_EQ(value("NAME", "Battery0"), "Main Battery");
    EXPECT_EQ(value("NAME", "Battery1"), "Second");
    EXPECT_EQ(value("MANUFACTURER", "Battery1"), "Lumeno");
    EXPECT_EQ(value("CHEMISTRY", "Battery0"), "LION");
    EXPECT_EQ(value("CHEMISTRY", "Battery1"), "LiP");
    EXPECT_EQ(value("DESIGN_CAP", "Battery0"), "57000");
    EXPECT_EQ(value("FULL_CHARGE_CAP", "Battery0"), "54000");
    EXPECT_EQ(value("CYCLE_COUNT", "Battery0"), "120");
    EXPECT_EQ(value("TEMP", "Battery0"), "3012");
    EXPECT_EQ(value("VOLT", "Battery0"), "11800");
    EXPECT_EQ(value("CURR_RATE", "Battery0"), "-8000");
    EXPECT_EQ(value("CURR_RATE", "Battery1"), "5000");
    // Neither battery sets "power_state", so the expected state goes with the sign of the rate:
    // negative is discharging, positive is charging on line power.
    EXPECT_EQ(value("CURR_STATE", "Battery0"), "Discharging;");
    EXPECT_EQ(value("CURR_STATE", "Battery1"), "Charging;Power on line");
    EXPECT_EQ(value("EST_TIME_LEFT", "Battery0"), "18000");  // 40 Wh at 8 W
    // The largest 32-bit unsigned value, expected here for the battery that is charging and so has
    // no time to run out.
    EXPECT_EQ(value("EST_TIME_LEFT", "Battery1"), "4294967295");
    // The text set beforehand shows that the reader writes an empty string and does not merely
    // leave the output alone.
    std::string supported = "before";
    reader.GetSupportedFeatures(supported);
    EXPECT_EQ(supported, "");

    // The charge follows the clock: an hour later one battery lost 8 Wh, the other gained 5 Wh.
    EXPECT_EQ(value("CURR_CAP", "Battery0"), "40000");
    clock_->advanceNs(kHourNs);
    EXPECT_EQ(value("CURR_CAP", "Battery0"), "32000");
    EXPECT_EQ(value("CURR_CAP", "Battery1"), "25000");
    // 32000 mWh at 8000 mW last 4 hours, which is 14400 seconds.
    EXPECT_EQ(value("EST_TIME_LEFT", "Battery0"), "14400");
}

// The state is a set of bits: 1 is line power, 2 discharging, 4 charging and 8 critical. The texts
// come in a fixed order, critical first and line power last, and each but line power ends in a
// semicolon, so 8 | 2 gives "Critical;Discharging;". No bit at all gives "NA", still with status
// 0.
TEST_F(BatteryReaderTest, ChargeStateOfTheSecondBattery) {
    const struct {
        std::int64_t powerState;
        const char* text;
    } cases[] = {{2, "Discharging;"},
                 {1, "Power on line"},
                 {0, "NA"},
                 {8 | 2, "Critical;Discharging;"},
                 {15, "Critical;Charging;Discharging;Power on line"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.powerState);
        // Only the second battery gets the state, so an answer taken from the first one would show
        // up as a mismatch.
        ASSERT_EQ(start(json::array({battery(), battery({{"power_state", c.powerState}})})).Init(), 0);
        EXPECT_EQ(value("CURR_STATE", "Battery1"), c.text);
    }
}

// Init answers 1 when no usable battery is left: an empty list, a tag of 0 or a removed battery.
TEST_F(BatteryReaderTest, BatteriesWithoutATagOrPresenceAreNotCounted) {
    EXPECT_EQ(start(json::array()).Init(), 1);
    EXPECT_EQ(start(json::array({battery({{"tag", 0}})})).Init(), 1);
    EXPECT_EQ(start(json::array({battery({{"removed", true}})})).Init(), 1);
    auto& reader = start(json::array({battery({{"tag", 0}}), battery({{"name", "Tagged"}})}));
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("BATTERY_COUNT", ""), "1");
    // A skipped battery leaves no gap in the numbering: the second entry of the array becomes
    // Battery0.
    EXPECT_EQ(value("NAME", "Battery0"), "Tagged");
}

TEST_F(BatteryReaderTest, ARemovedBatteryAnswersNotAvailable) {
    auto& reader = start(json::array({battery(), battery()}));
    ASSERT_EQ(reader.Init(), 0);
    // Removed only after Init, so the reader still knows Battery1 and answers "NA" with status 1,
    // where an unknown group would give "Invalid".
    SimulatedBatteries::instance().setRemoved(1, true);
    for (const char* feature :
         {"NAME", "MANUFACTURER", "CHEMISTRY", "DESIGN_CAP", "FULL_CHARGE_CAP", "CYCLE_COUNT", "TEMP", "VOLT",
          "EST_TIME_LEFT", "CURR_RATE", "CURR_CAP", "CURR_STATE"})
        EXPECT_EQ(value(feature, "Battery1", 1), "NA") << feature;
    EXPECT_EQ(value("VOLT", "Battery0"), "11800");
    // A battery without a temperature sensor answers the same for TEMP.
    ASSERT_EQ(start(json::array({battery({{"temperature_dk", -1}})})).Init(), 0);
    EXPECT_EQ(value("TEMP", "Battery0", 1), "NA");
}

TEST_F(BatteryReaderTest, BadRequestsTouchNoBattery) {
    auto& reader = start(json::array({battery(), battery()}));
    ASSERT_EQ(reader.Init(), 0);
    // Taken after Init, so that only requests made by the calls below could change the count.
    const auto before = SimulatedBatteries::instance().controlCount();
    // With two batteries, Battery2 is the first number out of range. The others have a negative,
    // missing or trailing part in the name, a group that is no string, no group at all, or an
    // unknown feature on a valid battery.
    for (const json& request :
         {json{{"feature", "VOLT"}, {"groupName", "Battery9"}},
          json{{"feature", "VOLT"}, {"groupName", "Battery2"}},
          json{{"feature", "VOLT"}, {"groupName", "Battery-1"}},
          json{{"feature", "VOLT"}, {"groupName", "Battery"}},
          json{{"feature", "VOLT"}, {"groupName", "Bat"}},
          json{{"feature", "VOLT"}, {"groupName", "Battery1x"}}, json{{"feature", "VOLT"}, {"groupName", 1}},
          json{{"feature", "VOLT"}}, json{{"feature", "NO_SUCH"}, {"groupName", "Battery0"}}}) {
        std::string out;
        EXPECT_EQ(reader.GetValue(request, out), 1) << request.dump();
        EXPECT_EQ(out, "Invalid") << request.dump();
    }
    EXPECT_EQ(SimulatedBatteries::instance().controlCount(), before);
}

}  // namespace
