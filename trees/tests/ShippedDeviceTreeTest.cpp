// The shipped client tree over device readers of the simulated machines in this process: what a
// user sees, under the tree's names and units, for the drives of the default machine, the VPUs of
// pellor-p and the memory workload's leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "platform/devices/SimulatedStorage.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/NVMeReader.h"
#include "readers/memory/MEMReader.h"
#include "telemetry/common/TelemetryHardware.h"
#include "testing/SimulatedMachineHardware.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/MachineTreeSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Leaf {
    std::string group;
    std::string name;
    std::string unit;
    std::string value;
};

// The leaves of the shipped tree over `readers`, in tree order, with what one poll read.
std::vector<Leaf> poll(const ReaderMap& readers, test::SimulatedPackage& machine) {
    MonitorTreeViewInputs inputs;
    inputs.topology = TopologyNumbers::of(&machine.topology);
    inputs.searchRoot = VORN_BIN_DIR;
    MonitorTreeView view(readers, inputs);
    EXPECT_EQ(view.CreateTreeView(json(), {}), 0);
    std::vector<json> params;
    test::collectParams(json::parse(view.getTreeString()), params);
    std::map<std::int32_t, std::string> values;
    for (const auto& [key, reader] : readers) reader->GetFeatureValues(values);
    std::vector<Leaf> leaves;
    for (const json& param : params) {
        const auto value = values.find(param.at("uid").get<std::int32_t>());
        leaves.push_back({param.at("groupName"), param.at("name"), param.at("unit"),
                          value != values.end() ? value->second : "<not polled>"});
    }
    return leaves;
}

const Leaf* find(const std::vector<Leaf>& leaves, const std::string& group, const std::string& name) {
    for (const Leaf& leaf : leaves) {
        if (leaf.group == group && leaf.name == name) return &leaf;
    }
    return nullptr;
}

// Each drive of the default machine once, with its own values: the drive attached directly and
// the two members of the maker's RAID volume, which share their product name and so carry their
// drive number in their groups' names (an alert names a value by its group and its name).
TEST(ShippedDeviceTree, EachDriveOnceWithItsOwnValues) {
    test::SimulatedPackage machine("pellor-s");
    platform::devices::SimulatedStorage::instance().useProfileDrives();
    auto nvme = std::make_shared<api::NVMeReader>(
        "NVMe", AppSettings{}, nullptr, nullptr, fs::path(VORN_BIN_DIR) / api::NVMeReader::kKeyValueFileName);
    ASSERT_EQ(nvme->Init(), 0);
    const std::vector<Leaf> leaves = poll({{"NVMe", nvme}}, machine);

    struct Drive {
        std::string group;
        std::map<std::string, std::pair<std::string, std::string>> values;  // name -> value, unit
    };
    std::vector<Drive> drives;
    for (const Leaf& leaf : leaves) {
        // A group follows the one before it; a name seen again starts another drive.
        if (drives.empty() || drives.back().group != leaf.group || drives.back().values.count(leaf.name) != 0)
            drives.push_back({leaf.group, {}});
        drives.back().values[leaf.name] = {leaf.value, leaf.unit};
    }
    const struct {
        const char* group;
        const char* composite;  // degrees C: the drives are at 311, 315 and 318 K
        const char* warning;    // kelvin as the drive stores it
        const char* firmware;
    } expected[] = {
        {"Lumeno QN710 512GB", "38", "357", "QN71F102"},
        {"Lumeno QN810 1TB [1]", "42", "358", "QN81F204"},
        {"Lumeno QN810 1TB [2]", "45", "358", "QN81F204"},
    };
    ASSERT_EQ(drives.size(), std::size(expected));
    for (std::size_t d = 0; d < drives.size(); ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(drives[d].group, expected[d].group);
        auto& v = drives[d].values;
        EXPECT_EQ(v["Composite Temperature"],
                  std::make_pair(std::string(expected[d].composite), std::string("Degree C")));
        EXPECT_EQ(v["Current Temperature"],
                  std::make_pair(std::string(expected[d].composite), std::string("Degree C")));
        EXPECT_EQ(v["Warning Temperature"],
                  std::make_pair(std::string(expected[d].warning), std::string("Kelvin")));
        EXPECT_EQ(v["Firmware Version"].first, expected[d].firmware);
        // A power state's maximum power, in watts as the drive's descriptor gives it.
        EXPECT_EQ(v["Power State 0"], std::make_pair(std::string("8.250000"), std::string("Watts")));
    }
    platform::devices::SimulatedStorage::instance().useProfileDrives();
}

// pellor-p's integrated and discrete VPU: each value in the unit its leaf names, or the leaf names
// the scale the value is in; no value carries a unit of its own beside the leaf's.
TEST(ShippedDeviceTree, VpuValuesInTheUnitsTheirLeavesName) {
    test::SimulatedPackage machine("pellor-p");
    test::SimulatedMachineHardware hardware(machine.machine(), machine.clock);
    PlexaAccess access(hardware);
    auto integrated = std::make_shared<api::IVPUReader>("IVPU", AppSettings{}, &access, &machine.topology);
    auto discrete = std::make_shared<api::DVPUReader>("dVPU", AppSettings{}, &access, &machine.topology);
    ASSERT_EQ(integrated->Init(), 0);
    ASSERT_EQ(discrete->Init(), 0);
    const std::vector<Leaf> leaves = poll({{"iVPU", integrated}, {"dVPU", discrete}}, machine);

    const Leaf* frequency = find(leaves, "VPU Frequency", "VPU Frequency0");
    const Leaf* maximum = find(leaves, "VPU Maximum Frequency", "VPU Maximum Frequency0");
    ASSERT_TRUE(frequency && maximum);
    EXPECT_EQ(frequency->value, "1400.000000");
    EXPECT_EQ(frequency->unit, "MHz");
    // The maximum is the device's ratio, in steps of 50 MHz, and lies above the current frequency.
    EXPECT_EQ(maximum->value, "32");
    EXPECT_EQ(maximum->unit, "50 MHz");
    EXPECT_GE(std::stoi(maximum->value) * 50, std::stod(frequency->value));

    const Leaf* cardFrequency = find(leaves, "dVPU", "VPU Frequency");
    const Leaf* power = find(leaves, "dVPU", "VPU Power");
    const Leaf* package = find(leaves, "dVPU", "Package Power");
    const Leaf* ddr = find(leaves, "dVPU", "DDR Data Rate (MT/s)");
    ASSERT_TRUE(cardFrequency && power && package && ddr);
    EXPECT_EQ(cardFrequency->value, "700 MHz");
    EXPECT_EQ(cardFrequency->unit, "");
    EXPECT_EQ(package->unit, "Watts");
    // The card's estimate from its package power reading, in milliwatts like its rails, never
    // more than the package power leaves after those rails.
    const double watts = std::stoi(package->value);
    char estimate[32];
    std::snprintf(estimate, sizeof estimate, "%f",
                  std::max(0.0, std::min(watts * 0.5 * 7.382 * 0.8 * 0.8 * 700.0, watts * 1000.0 - 630.62)));
    EXPECT_EQ(power->value, estimate);
    EXPECT_EQ(power->unit, "mW");
    // The card's fixed text: its numbers are transfer rates, which the leaf names.
    EXPECT_EQ(ddr->value, "* 3733 now on M.2; trending 4266 eventually  * 4266 now on EVM");
    EXPECT_EQ(ddr->unit, "");

    for (const Leaf& leaf : leaves) {
        EXPECT_FALSE(!leaf.unit.empty() && leaf.value.ends_with(leaf.unit))
            << leaf.group << "$" << leaf.name << ": " << leaf.value << " under " << leaf.unit;
    }
}

// The memory workload's leaves name the buffer size its level is, in MiB: a "Memory Read" at
// level 64 reads 64 MiB under the read leaf and 0 under the others.
TEST(ShippedDeviceTree, MemoryWorkloadLeavesNameTheBufferSize) {
    test::SimulatedPackage machine("pellor-s");
    test::SimulatedMachineHardware hardware(machine.machine(), machine.clock);
    PlexaAccess access(hardware);
    // The DDR thermal library reads the machine's registers.
    telemetry::BindHardware(&hardware);
    json status;  // the running memory workload's request
    api::MEMReader::Sources sources;
    sources.registerFile = VORN_BIN_DIR "/DDRThermal_KeyValue.json";
    sources.memoryChips = [](std::string_view) { return std::optional<std::vector<std::string>>(); };
    sources.workloadStatus = [&status] { return status; };
    const auto clock = machine.clock;
    auto memory = std::make_shared<api::MEMReader>(
        "MEM", AppSettings{}, &access, &machine.topology,
        [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, sources);
    ASSERT_EQ(memory->Init(), 0);

    const struct {
        const char* test;
        int level;
        const char* write;
        const char* read;
        const char* both;
    } cases[] = {
        {"Memory Read", 64, "0", "64", "0"},
        {"Memory Write", 128, "128", "0", "0"},
        {"Memory Rd/Wr", 1024, "0", "0", "1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        status = {{"core-test", c.test}, {"pwr-level", c.level}};
        const std::vector<Leaf> leaves = poll({{"Memory", memory}}, machine);
        const std::pair<const char*, const char*> rows[] = {{"Memory Write Buffer", c.write},
                                                            {"Memory Read Buffer", c.read},
                                                            {"Memory Rd/Wr Buffer", c.both}};
        for (const auto& [name, value] : rows) {
            const Leaf* leaf = find(leaves, "Memory Workload", name);
            ASSERT_NE(leaf, nullptr) << name;
            EXPECT_EQ(leaf->value, value) << name;
            EXPECT_EQ(leaf->unit, "MiB") << name;
        }
    }
    memory.reset();
    telemetry::BindHardware(nullptr);
}

}  // namespace
}  // namespace vorn
