// Every shipped machine profile, each in this process on a clock the test moves: the CPU, chipset,
// C-state and memory readers made for the profile's platform, the client tree built over what they
// offer, two polls of every leaf a second apart; no leaf a reader offers answers "Invalid".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/PlatformFamilies.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"
#include "readers/cpu/CPUReader.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/PCHReader.h"
#include "telemetry/cstate/CStateInternal.h"
#include "telemetry/freq/FreqSystem.h"
#include "testing/SimulatedMachineHardware.h"
#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/MachineTreeSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> shippedProfiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform::MachineProfile::profilesDirectory())) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The settings the platform detection gives the profile's machine.
AppSettings settingsOf(const platform::MachineProfile& profile) {
    AppSettings settings;
    settings.isClientSku = 1;
    settings.platformFamily = -1;
    const json detection = profile.raw().value("expected_detection", json::object());
    const std::string family = detection.value("family", "");
    for (const auto& f : PlatformFamilies) {
        if (f.name == family) settings.platformFamily = f.number;
    }
    settings.platformFamilyName = family;
    settings.platformVariant = detection.value("variant", 0);
    return settings;
}

// Leaves a reader offers without asking the part, that a part without the hardware answers
// "Invalid": the graphics RC6 class (the graphics mailbox), the graphics clip reasons and the
// graphics temperature on a part without integrated graphics.
const std::map<std::string, std::set<std::string>> kWithoutTheHardware = {
    {"pellor-s-nogfx", {"RC6", "GT_CLIP_REASON", "GFX_DTS"}},
};

class EveryProfileTreeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryProfileTreeTest, NoLeafAReaderOffersAnswersInvalid) {
    if (platform::MachineProfile::load(GetParam()).vendor() != "GenuineQuorl")
        GTEST_SKIP() << "the program does not start on another vendor's processor";
    test::ScopedWorkingFolder folder;
    for (const char* file : {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile})
        fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder.path() / file);
    test::SimulatedPackage machine(GetParam(), {{"load", 0.25}});
    const AppSettings settings = settingsOf(machine.machine().profile());
    if (settings.platformFamily < 0) GTEST_SKIP() << "not a platform the program knows";
    test::SimulatedMachineHardware hardware(machine.machine(), machine.clock);
    test::MachineFreqSystem frequency(hardware);
    PlexaAccess access(hardware);
    telemetry::BindHardware(&hardware);
    freq::BindSystem(&frequency);
    cstate::ResetLibraryForTesting();

    ReaderMap readers;
    const auto add = [&](const std::string& key, std::shared_ptr<api::IReaderApi> reader) {
        if (reader->Init() == 0) readers.emplace(key, std::move(reader));
    };
    add("CPU", std::make_shared<api::CPUReader>("CPU", settings, &access, &machine.topology));
    add("PCH", std::make_shared<api::PCHReader>("PCH", settings, &access, &machine.topology,
                                                fs::path(VORN_BIN_DIR) / "PCHThermal_KeyValue.json"));
    add("CState", std::make_shared<api::CStateReader>("CState", settings, &access, &machine.topology));
    ASSERT_TRUE(readers.count("CPU")) << GetParam();

    MonitorTreeViewInputs inputs;
    inputs.topology = TopologyNumbers::of(&machine.topology);
    inputs.searchRoot = VORN_BIN_DIR;
    {
        MonitorTreeView view(readers, inputs);
        ASSERT_EQ(view.CreateTreeView(json(), {}), 0);
        std::vector<json> params;
        test::collectParams(json::parse(view.getTreeString()), params);
        for (const json& param : params) {
            const auto reader = readers.find(param.value("reader", ""));
            if (reader != readers.end()) reader->second->UpdateComponentFeatureSet(param.at("uid"), true);
        }

        std::map<std::int32_t, std::string> values;
        for (int poll = 0; poll < 2; ++poll) {
            for (int step = 0; step < 100; ++step) {
                machine.advanceMs(10);
                machine.machine().power();
            }
            values.clear();
            for (auto& [key, reader] : readers) reader->GetFeatureValues(values);
        }
        std::size_t checked = 0;
        for (const json& param : params) {
            const auto found = values.find(param.at("uid").get<std::int32_t>());
            if (found == values.end()) continue;
            // A core's frequency is measured against the ACPI timer by the driver, which this
            // machine in process has not.
            if (param.value("feature", "") == "CLIENT_CORE_FREQ") continue;
            if (const auto absent = kWithoutTheHardware.find(GetParam());
                absent != kWithoutTheHardware.end() && absent->second.count(param.value("feature", "")) != 0)
                continue;
            ++checked;
            EXPECT_NE(found->second, "Invalid")
                << GetParam() << ": " << param.value("reader", "") << " " << param.value("groupName", "")
                << "$" << param.value("name", "") << " (" << param.value("feature", "") << ")";
        }
        EXPECT_GT(checked, 0u) << GetParam();
    }
    readers.clear();
    freq::BindSystem(nullptr);
    telemetry::BindHardware(nullptr);
    cstate::ResetLibraryForTesting();
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryProfileTreeTest, ::testing::ValuesIn(shippedProfiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace vorn
