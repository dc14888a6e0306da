// The discrete graphics reader through the system's Level Zero loader, the simulated discrete-GPU
// driver library and the real driver host: readerq on the default machine, whose profile has
// devices 0x56A0, 0x4905 and 0x4904.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hardware/PlexaAccess.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/vendor/levelzero/SimulatedGpuDriver.h"
#include "platform/win/Modules.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/tests/Readerq.h"
#include "testing/DriverHost.h"

namespace {

using vorn::test::readerq;

using nlohmann::json;

std::string value(const std::map<std::string, std::string>& lines, const char* label) {
    const auto it = lines.find(label);
    return it == lines.end() ? "<none>" : it->second;
}

class DGReaderDriverTest : public ::testing::Test {
  protected:
    vorn::test::DriverHost host{"pellor-s"};
};

TEST_F(DGReaderDriverTest, FindsTheSupportedDevicesAndSetsALimitThroughTheLoader) {
    const auto lines = readerq("DG", {{"feature", "DG_DEVICES"}});
    EXPECT_EQ(value(lines, "Init"), "0");
    EXPECT_EQ(value(lines, "Value"), "2");
    EXPECT_EQ(value(readerq("DG", {{"feature", "DG_DEVID"}, {"devNum", 0}}), "Value"), "22176");
    const auto set = readerq("DG", {{"feature", "SET_PL1"}, {"devNum", 0}, {"value", 25}});
    EXPECT_EQ(value(set, "GetValue"), "0");
    EXPECT_EQ(value(set, "Value"), "Invalid");
    EXPECT_EQ(value(readerq("DG", {{"feature", "PL1_POW"}, {"devNum", 0}}), "Value"), "25.00")
        << "a later process sees it";
}

TEST_F(DGReaderDriverTest, AFailingZeInitLeavesNoReader) {
    const auto lines = readerq("DG", {{"feature", "DG_DEVICES"}}, "QUORL_DGPU_FAILURES=zeInit=0x78000001");
    EXPECT_EQ(value(lines, "Init"), "1");
    EXPECT_EQ(value(lines, "Value"), "<none>");
}

// The default machine with its first card's temperatures following its power at once, so the
// values below are the model's settled ones whenever the reader reads them.
nlohmann::json cardsThatHeatAtOnce() {
    auto profile = vorn::platform::MachineProfile::load("pellor-s").raw();
    profile["discrete_gpus"]["3:0.0"]["time_constant_s"] = 1e-6;
    return profile;
}

// The reader in this process over the system loader and the driver host.
class DGReaderInProcessTest : public ::testing::Test {
  protected:
    vorn::test::DriverHost host{cardsThatHeatAtOnce()};
    void SetUp() override {
        // Test executables live outside the executables' folder, where the platform finds the driver.
        ::setenv("ZE_ENABLE_ALT_DRIVERS", VORN_BIN_DIR "/" QUORL_DGPU_LIBRARY, 1);
        access = vorn::PlexaAccess::getInstance();
        ASSERT_EQ(access->initialize(), 1u);
        settings.pollingTime = 1000;
        reader = std::make_unique<vorn::api::DGReader>("DG", settings, access, nullptr);
        ASSERT_EQ(reader->Init(), 0);
        auto library = vorn::win::LoadLibraryA(VORN_BIN_DIR "/" QUORL_DGPU_LIBRARY);
        ASSERT_NE(library, nullptr);
        fail = reinterpret_cast<quorl_dgpu_fail_t>(vorn::win::GetProcAddress(library, "quorlDgpuFail"));
        ASSERT_NE(fail, nullptr);
        // Work in flight on device 0 (bus 3) throughout, as a graphics workload keeps it busy.
        const auto state = vorn::platform::stateDirectory();
        work = std::make_unique<vorn::platform::GraphicsLoadReporter>(
            state, [clock = vorn::platform::MachineClock::shared(state)] { return clock->nowNs(); });
        work->begin(vorn::platform::graphics_engine::discrete(3, 0, 0));
    }
    void TearDown() override {
        reader.reset();
        access->terminate();
    }
    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string text;
        const std::int32_t result = reader->GetValue(request, text);
        return {result, text};
    }
    std::string limit(const char* feature) { return ask({{"feature", feature}, {"devNum", 0}}).second; }

    vorn::PlexaAccess* access = nullptr;
    vorn::AppSettings settings;
    std::unique_ptr<vorn::api::DGReader> reader;
    quorl_dgpu_fail_t fail = nullptr;
    std::unique_ptr<vorn::platform::GraphicsLoadReporter> work;
};

// One case per process: the loader and its driver keep the first state folder they met.
TEST_F(DGReaderInProcessTest, RefusesBadInputAndFailedCallsThenHoldsASetLimit) {
    EXPECT_EQ(ask({{"feature", "DG_DEVICES"}}), std::make_pair(0, std::string("2")));
    const struct {
        const char* name;
        json request;
        const char* failingCall;
    } cases[] = {
        {"devNum at the count", {{"feature", "SET_PL1"}, {"devNum", 2}, {"value", 25}}, nullptr},
        {"negative devNum", {{"feature", "SET_PL1"}, {"devNum", -1}, {"value", 25}}, nullptr},
        {"devNum not a number", {{"feature", "SET_PL1"}, {"devNum", "x"}, {"value", 25}}, nullptr},
        {"value 0", {{"feature", "SET_PL1"}, {"devNum", 0}, {"value", 0}}, nullptr},
        {"value 3,000,000", {{"feature", "SET_PL2"}, {"devNum", 0}, {"value", 3000000}}, nullptr},
        {"limits unreadable", {{"feature", "SET_PL1"}, {"devNum", 0}, {"value", 25}}, "zesPowerGetLimits"},
        {"set refused", {{"feature", "SET_PL4"}, {"devNum", 0}, {"value", 25}}, "zesPowerSetLimits"},
    };
    for (const auto& c : cases) {
        if (c.failingCall != nullptr) fail(c.failingCall, ZE_RESULT_ERROR_DEVICE_LOST);
        EXPECT_EQ(ask(c.request), std::make_pair(1, std::string("Invalid"))) << c.name;
        if (c.failingCall != nullptr) fail(c.failingCall, ZE_RESULT_SUCCESS);
        EXPECT_EQ(limit("PL1_POW"), "150.00") << c.name;
        EXPECT_EQ(limit("PL2_POW"), "180.00") << c.name;
        EXPECT_EQ(limit("PL4_AC"), "300.00") << c.name;
    }
    fail("zesTemperatureGetState", ZE_RESULT_ERROR_DEVICE_LOST);
    EXPECT_EQ(ask({{"feature", "GPU_CORE_TEMP"}, {"devNum", 0}}), std::make_pair(1, std::string("Invalid")));
    fail("zesTemperatureGetState", ZE_RESULT_SUCCESS);

    // Values of the model of device 0 fully busy (demand 60 W, 30 degrees ambient, 0.35 degrees per
    // watt, 300-2400 MHz) before and after a sustained limit of 25 W; the registers come from the host.
    const struct {
        const char* feature;
        const char* before;
        const char* after;
    } model[] = {
        {"GPU_CORE_TEMP", "51.00", "38.75"},
        {"MEM_TEMP", "42.60", "35.25"},
        {"SOC_TEMP", "46.80", "37.00"},
        {"UNSLICE_GFX_FQE", "2400.00", "1038.89"},
        {"MEM_FREQ", "1000.00", "1000.00"},
        {"SLICE_GFX_FQE", "2400.00", "2400.00"},
        {"TJMAX", "105.00", "105.00"},
        {"FAN_SPEED", "1440", "950"},
        {"PL1_POW", "150.00", "25.00"},
        {"PL1_TIME", "28.00", "28.00"},
        {"PL1_EN", "Yes", "Yes"},
        {"GT_CLIP", "Not Clipped", "Pl1/PsysPl1;"},
        {"THERMAL_CLIP", "Not Clipped", "Power Limitation;"},
        {"PL1_CRITICAL_CLAMP", "0", "1"},
        {"THERMAL_MARGIN", "54.00", "66.25"},
    };
    for (const auto& c : model) EXPECT_EQ(limit(c.feature), c.before) << c.feature;
    // The model asks 60 W: the card's power settles at the new sustained limit.
    ASSERT_EQ(ask({{"feature", "SET_PL1"}, {"devNum", 0}, {"value", 25}}).first, 0);
    for (const auto& c : model) EXPECT_EQ(limit(c.feature), c.after) << c.feature;
    // Real time: the energy counter and the reader's clock are the machine's.
    std::string power;
    for (int i = 0; i < 3; ++i) {
        power = ask({{"feature", "DG_POWER"}, {"devNum", 0}}).second;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    power = ask({{"feature", "DG_POWER"}, {"devNum", 0}}).second;
    EXPECT_NEAR(std::stod(power), 25.0, 2.5) << power;
}

}  // namespace
