// The shipped client tree over the CPU and chipset readers of the default simulated machine in this
// process, on a clock the test moves and under loads the test sets: the values the user sees under
// the tree's names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"
#include "readers/cpu/CPUReader.h"
#include "readers/devices/PCHReader.h"
#include "telemetry/freq/FreqSystem.h"
#include "testing/SimulatedMachineHardware.h"
#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/MachineTreeSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ShippedClientTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* file : {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile})
            fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder_.path() / file);
        telemetry::BindHardware(&hardware_);
        freq::BindSystem(&frequency_);
        idle();
        AppSettings settings;
        settings.isClientSku = 1;
        settings.platformFamily = 2;
        settings.platformFamilyName = "PELLOR";
        settings.platformDisplayName = "Pellor S Quorl Processor";
        cpu_ = std::make_shared<api::CPUReader>("CPU", settings, &access_, &machine_.topology);
        ASSERT_EQ(cpu_->Init(), 0) << cpu_->initError();
        chipset_ = std::make_shared<api::PCHReader>("PCH", settings, &access_, &machine_.topology,
                                                    fs::path(VORN_BIN_DIR) / "PCHThermal_KeyValue.json");
        ASSERT_EQ(chipset_->Init(), 0);
        view_ = build(json(), {});
        params_ = paramsOf(*view_);
    }
    void TearDown() override {
        view_.reset();
        chipset_.reset();
        cpu_.reset();
        freq::BindSystem(nullptr);
        telemetry::BindHardware(nullptr);
    }

    // A view of the shipped description over the two readers, marked from `workspace`.
    std::unique_ptr<MonitorTreeView> build(json workspace, std::vector<std::string> flags) {
        MonitorTreeViewInputs inputs;
        inputs.topology = TopologyNumbers::of(&machine_.topology);
        inputs.searchRoot = VORN_BIN_DIR;
        auto view = std::make_unique<MonitorTreeView>(ReaderMap{{"CPU", cpu_}, {"PCH", chipset_}}, inputs);
        EXPECT_EQ(view->CreateTreeView(std::move(workspace), std::move(flags)), 0);
        return view;
    }
    static std::vector<json> paramsOf(const MonitorTreeView& view) {
        std::vector<json> params;
        test::collectParams(json::parse(view.getTreeString()), params);
        return params;
    }

    void idle() { machine_.machine().testAccess().setBusy(std::vector<double>{0.0}); }
    void busy() { machine_.machine().testAccess().setBusy(std::vector<double>{1.0}); }
    // Moves the machine's time on in steps of 10 ms, as its power model follows it.
    void run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            machine_.advanceMs(10);
            machine_.machine().power();
        }
    }

    // The parameter of the CPU leaf `name` in group `group`; null when the tree has none.
    json leaf(const std::string& group, const std::string& name) const {
        for (const json& param : params_) {
            if (param.value("groupName", "") == group && param.value("name", "") == name) return param;
        }
        return json();
    }
    // The leaf's value as its reader answers it now: a number with six decimals.
    double value(const json& param) {
        std::string text;
        EXPECT_EQ(cpu_->GetValue(param, text), 0) << param.dump();
        const auto point = text.find('.');
        EXPECT_TRUE(point != std::string::npos && text.size() - point == 7) << text;
        return std::stod(text);
    }

    test::ScopedWorkingFolder folder_;
    test::SimulatedPackage machine_{"pellor-s"};
    test::SimulatedMachineHardware hardware_{machine_.machine(), machine_.clock};
    test::MachineFreqSystem frequency_{hardware_};
    PlexaAccess access_{hardware_};
    std::shared_ptr<api::CPUReader> cpu_;
    std::shared_ptr<api::PCHReader> chipset_;
    std::unique_ptr<MonitorTreeView> view_;
    std::vector<json> params_;
};

// "Package Power" is the power the package draws now; the averaged power has a name of its own and
// lags behind a change of load.
TEST_F(ShippedClientTreeTest, PackagePowerFollowsTheLoadAtOnceAndTheAverageLags) {
    const json now = leaf("Power", "Package Power");
    const json averaged = leaf("Power", "Averaged Package Power");
    ASSERT_FALSE(now.is_null());
    ASSERT_FALSE(averaged.is_null());
    EXPECT_EQ(now["unit"], "Watts");
    EXPECT_EQ(averaged["unit"], "Watts");

    // The first reading takes the counters' baseline: no power before an interval.
    run(1.0);
    std::string first;
    EXPECT_EQ(cpu_->GetValue(now, first), 0);
    EXPECT_EQ(first, "-");
    run(1.0);
    const double idleW = machine_.machine().power().packageW;
    EXPECT_NEAR(value(now), idleW, 0.05 * idleW);
    EXPECT_NEAR(value(averaged), idleW, 0.05 * idleW);

    // Eight seconds of full load, read once a second as a poll would.
    busy();
    for (int second = 1; second <= 8; ++second) {
        run(1.0);
        const double drawn = machine_.machine().power().packageW;
        ASSERT_GT(drawn, 5 * idleW);
        EXPECT_NEAR(value(now), drawn, 0.05 * drawn) << second;
        EXPECT_LT(value(averaged), 0.5 * drawn) << second;
    }

    // The load ends: the package power drops with it, the average only slowly.
    idle();
    run(1.0);
    EXPECT_NEAR(value(now), idleW, 0.1 * idleW);
    EXPECT_GT(value(averaged), 3 * idleW);
}

// A workspace stored before the averaged power had a name of its own marks "Power$Package Power": it
// now marks the power drawn now, and the averaged power starts unmarked.
TEST_F(ShippedClientTreeTest, AStoredPackagePowerMarkSelectsThePowerDrawnNow) {
    const json workspace = {{"VornWorkSpace",
                             {{"MONITORCHECKED", {{"Power$Package Power", ""}}},
                              {"GRAPHCHECKED", {{"Power$Package Power", 1}}}}}};
    const auto view = build(workspace, {"MONITORCHECKED", "GRAPHCHECKED"});
    std::int32_t now = -1;
    for (const json& param : paramsOf(*view)) {
        if (param["feature"] == "CPUPKG_POWER") now = param["uid"];
    }
    EXPECT_EQ(view->getMonitorSelection(), (std::unordered_set<std::int32_t>{now}));
    EXPECT_EQ(view->getCheckedSets(), (std::unordered_map<std::int32_t, int>{{now, 1}}));
}

// A poll of the whole tree answers every CPU and chipset leaf: the leaves of groups that are not
// one processor's ("CPU-Info", "Miscellaneous") take the first CPU, and the machine reports its
// low-frequency mode. A core's frequency is measured against the ACPI timer by the driver, which
// this machine in process has not: those leaves are left to the tests with the driver.
TEST_F(ShippedClientTreeTest, APollAnswersEveryLeafOfTheTree) {
    std::map<std::int32_t, std::string> values;
    run(1.0);
    ASSERT_EQ(cpu_->GetFeatureValues(values), 0);
    ASSERT_EQ(chipset_->GetFeatureValues(values), 0);
    run(1.0);
    ASSERT_EQ(cpu_->GetFeatureValues(values), 0);
    ASSERT_EQ(chipset_->GetFeatureValues(values), 0);

    std::map<std::string, std::string> byName;
    for (const json& param : params_) {
        const std::string key =
            param.at("groupName").get<std::string>() + "$" + param.at("name").get<std::string>();
        const auto found = values.find(param.at("uid").get<std::int32_t>());
        ASSERT_NE(found, values.end()) << key;
        if (param.at("feature") == "CLIENT_CORE_FREQ") continue;
        EXPECT_NE(found->second, "Invalid") << key;
        EXPECT_NE(found->second, "") << key;
        byName[key] = found->second;
    }
    EXPECT_EQ(byName["CPU-Info$Core Type"], "P Core");
    EXPECT_EQ(byName["CPU-Info$Turbo Capability"], "Supported and Enabled");
    EXPECT_EQ(byName["CPU-Info$Low Frequency Mode"], "800");
    EXPECT_EQ(byName["CPU-Info$High Frequency Mode"], "3000");
    EXPECT_EQ(byName["Miscellaneous$Thermal Throttling"], "0");
}

// The static page, which the console and the system-information file show: each reader's values
// once, the time-stamp counter's frequency in the unit the reader answers it in.
TEST_F(ShippedClientTreeTest, TheStaticPageListsEachValueOnceInItsUnit) {
    json keys = json::object();
    std::map<std::string, std::string> values;
    for (const json& component : view_->getCommonData()) {
        json& listed = keys[component.at("pluginName").get<std::string>()];
        for (const json& group : component.at("Information")) {
            for (const json& entry : group.at("Value")) {
                listed.push_back(entry.at("Key"));
                values[entry.at("Key")] = entry.at("Value");
            }
        }
    }
    const json expected = {
        {"CPU Component",
         {"Processor Name", "Processor Brand", "CPUID", "Stepping", "TjMax", "TSC Frequency",
          "Firmware Version"}},
        {"PCH Component", {"PCH ID"}},
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(values["TSC Frequency"], "3.00 GHz");
    EXPECT_EQ(values["TjMax"], "100 Degree C");
    EXPECT_EQ(values["PCH ID"], "0x7A06");
}

}  // namespace
}  // namespace vorn
