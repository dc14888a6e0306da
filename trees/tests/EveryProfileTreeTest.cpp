// Every shipped machine profile, each in this process on a clock the test moves: every reader the
// program makes (CPU, chipset, C-state, topology, memory, NVMe, battery, discrete graphics, both
// VPUs, scheduling feedback, the NEVA service's values and the temperature probes) over the
// profile's machine and devices, the client tree built over what they offer, two polls of every
// leaf a second apart; no leaf a reader offers answers "Invalid", and no value repeats its unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/PlatformFamilies.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/devices/Batteries.h"
#include "platform/devices/SimulatedStorage.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/vendor/levelzero/SimulatedGpuDriver.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/NevaService.h"
#include "platform/vendor/probes/SimulatedProbes.h"
#include "program/Subsystems.h"
#include "readers/cpu/CPUReader.h"
#include "readers/devices/BatteryReader.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/NEVAReader.h"
#include "readers/devices/NVMeReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/PHIDGETReader.h"
#include "readers/devices/TopoReader.h"
#include "readers/devices/VNTReader.h"
#include "readers/memory/MEMReader.h"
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

// The Level Zero loader and its driver keep the first machine they met for the rest of the
// process: the discrete graphics are read on the first profile with discrete GPUs that a process
// runs (ctest runs each profile in a process of its own).
bool levelZeroServes(const std::string& profile) {
    static const std::string first = profile;
    return first == profile;
}

// Every reader kind of the program, made as the program makes it but over the test's machine.
class MachineReaders {
  public:
    MachineReaders(test::SimulatedPackage& machine, PlexaAccess& access, const AppSettings& settings,
                   const fs::path& workingFolder) {
        const auto clock = machine.clock;
        const auto& profile = machine.machine().profile().raw();
        platform::devices::SimulatedStorage::instance().useProfileDrives();
        platform::devices::SimulatedBatteries::instance().useProfileBatteries();
        platform::devices::SimulatedBatteries::instance().setClock(clock);
        platform::probes::useProfileProbes();

        add("CPU", std::make_shared<api::CPUReader>("CPU", settings, &access, &machine.topology));
        add("Topology", std::make_shared<api::TopoReader>("Topology", settings, &access, &machine.topology));
        add("PCH", std::make_shared<api::PCHReader>("PCH", settings, &access, &machine.topology,
                                                    fs::path(VORN_BIN_DIR) / "PCHThermal_KeyValue.json"));
        add("CState", std::make_shared<api::CStateReader>("CState", settings, &access, &machine.topology));

        // The NEVA service over this machine, on the port the reader's configuration names.
        neva_ = std::make_unique<neva::NevaService>(
            neva::NevaServiceOptions{},
            std::make_shared<neva::MachineNevaValues>(
                std::shared_ptr<platform::Machine>(&machine.machine(), [](platform::Machine*) {})));
        std::ofstream(workingFolder / "NEVAInfo.json")
            << json{{"NEVAServicePort", neva_->port()}, {"PollingPeriod", 600'000}}.dump();
        api::NEVAReader::Options options;
        options.executableFolder = VORN_BIN_DIR;
        options.workingFolder = workingFolder;
        add("KORU", std::make_shared<api::NEVAReader>(options));

        if (profile.contains("discrete_gpus") && levelZeroServes(machine.machine().profile().name())) {
            ::setenv("ZE_ENABLE_ALT_DRIVERS", VORN_BIN_DIR "/" QUORL_DGPU_LIBRARY, 1);
            add("DG", std::make_shared<api::DGReader>("DG", settings, &access, &machine.topology));
        }
        made_.insert("DG");
        add("NVMe",
            std::make_shared<api::NVMeReader>("NVMe", settings, &access, &machine.topology,
                                              fs::path(VORN_BIN_DIR) / api::NVMeReader::kKeyValueFileName));
        add("dVPU", std::make_shared<api::DVPUReader>("dVPU", settings, &access, &machine.topology));
        api::MEMReader::Sources memory;
        memory.registerFile = VORN_BIN_DIR "/DDRThermal_KeyValue.json";
        memory.workloadStatus = [] { return json{{"core-test", "Memory Read"}, {"pwr-level", 64}}; };
        add("Memory", std::make_shared<api::MEMReader>(
                          "MEM", settings, &access, &machine.topology,
                          [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, memory));
        add("VNT", std::make_shared<api::VNTReader>("VNT", settings, &access, &machine.topology, [this] {
                const auto cpu = readers_.find("CPU");
                return cpu != readers_.end() ? cpu->second : nullptr;
            }));
        add("Battery", std::make_shared<api::BatteryReader>("Battery", settings, &access, &machine.topology));
        // The probe reader waits a second for a board to attach: on a machine without boards it
        // would wait in vain.
        if (profile.contains("temperature_probes"))
            add("PHIDGET",
                std::make_shared<api::PHIDGETReader>("PHIDGET", settings, &access, &machine.topology));
        made_.insert("PHIDGET");
        add("iVPU", std::make_shared<api::IVPUReader>("IVPU", settings, &access, &machine.topology));
    }
    ~MachineReaders() {
        readers_.clear();
        neva_.reset();
    }
    MachineReaders(const MachineReaders&) = delete;
    MachineReaders& operator=(const MachineReaders&) = delete;

    ReaderMap& offered() { return readers_; }
    const std::set<std::string>& made() const { return made_; }

  private:
    // Kept as the reader factory keeps a reader: when its Init answers 0.
    void add(const std::string& key, std::shared_ptr<api::IReaderApi> reader) {
        made_.insert(key);
        if (reader->Init() == 0) readers_.emplace(key, std::move(reader));
    }

    std::unique_ptr<neva::NevaService> neva_;
    ReaderMap readers_;
    std::set<std::string> made_;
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

    {
        MachineReaders readers(machine, access, settings, folder.path());
        std::set<std::string> kinds;
        for (const auto& kind : vorn::readers()) kinds.emplace(kind.requestName);
        EXPECT_EQ(readers.made(), kinds) << "every reader kind of the program is made";
        ASSERT_TRUE(readers.offered().count("CPU")) << GetParam();

        MonitorTreeViewInputs inputs;
        inputs.topology = TopologyNumbers::of(&machine.topology);
        inputs.searchRoot = VORN_BIN_DIR;
        MonitorTreeView view(readers.offered(), inputs);
        ASSERT_EQ(view.CreateTreeView(json(), {}), 0);
        std::vector<json> params;
        test::collectParams(json::parse(view.getTreeString()), params);
        for (const json& param : params) {
            const auto reader = readers.offered().find(param.value("reader", ""));
            if (reader != readers.offered().end())
                reader->second->UpdateComponentFeatureSet(param.at("uid"), true);
        }

        std::map<std::int32_t, std::string> values;
        for (int poll = 0; poll < 2; ++poll) {
            for (int step = 0; step < 100; ++step) {
                machine.advanceMs(10);
                machine.machine().power();
            }
            values.clear();
            for (auto& [key, reader] : readers.offered()) reader->GetFeatureValues(values);
        }
        std::map<std::string, std::size_t> checked;
        for (const json& param : params) {
            const std::string feature = param.value("feature", "");
            const std::string where = GetParam() + ": " + param.value("reader", "") + " " +
                                      param.value("groupName", "") + "$" + param.value("name", "") + " (" +
                                      feature + ")";
            const auto found = values.find(param.at("uid").get<std::int32_t>());
            if (found == values.end()) {
                ADD_FAILURE() << where << " is not polled";
                continue;
            }
            // A core's frequency is measured against the ACPI timer by the driver, which this
            // machine in process has not.
            if (feature == "CLIENT_CORE_FREQ") continue;
            if (const auto absent = kWithoutTheHardware.find(GetParam());
                absent != kWithoutTheHardware.end() && absent->second.count(feature) != 0)
                continue;
            ++checked[param.value("reader", "")];
            EXPECT_NE(found->second, "Invalid") << where;
            const std::string unit = param.value("unit", "");
            const std::string& text = found->second;
            EXPECT_FALSE(!unit.empty() && text.size() > unit.size() &&
                         text.compare(text.size() - unit.size(), unit.size(), unit) == 0)
                << where << ": \"" << text << "\" under \"" << unit << "\"";
        }
        // Every reader that is offered has leaves in the tree, and they were read.
        for (const auto& [key, reader] : readers.offered())
            EXPECT_GT(checked[key], 0u) << GetParam() << " " << key;
        std::string offered;
        for (const auto& [key, reader] : readers.offered()) offered += key + " ";
        RecordProperty("offered", offered);
    }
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
