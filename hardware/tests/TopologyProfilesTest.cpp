// The topology wrapper over the SDK's topology library on every shipped machine profile, with the
// driver's dispatch in process, and on one machine after another within one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"

namespace vorn {
namespace {

using platform::MachineProfile;

std::vector<std::string> shippedProfiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(MachineProfile::profilesDirectory())) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The topology of the machine in place answers what its profile describes. The driver serves no
// processor of another vendor, so there the topology is refused.
void expectTopologyOf(const std::string& name) {
    SCOPED_TRACE(name);
    std::unique_ptr<test::SimulatedPackage> machine;
    if (MachineProfile::load(name).vendor() != "GenuineQuorl") {
        EXPECT_THROW(machine = std::make_unique<test::SimulatedPackage>(name), std::runtime_error);
        return;
    }
    ASSERT_NO_THROW(machine = std::make_unique<test::SimulatedPackage>(name));
    const MachineProfile& profile = MachineProfile::current();
    const Topology& topology = machine->topology;

    EXPECT_EQ(topology.getLogicalProcessorCount(), static_cast<std::int32_t>(profile.logicalCpuCount()));
    EXPECT_EQ(topology.getPackageCount(), static_cast<std::int32_t>(profile.packages()));
    // The machine's cores in the order of their first processor, each with its processors.
    std::map<unsigned, std::vector<std::int32_t>> threadsOf;  // global core -> processors
    std::map<unsigned, bool> bigByType;                       // global core -> a big core
    for (const auto& cpu : profile.logicalCpus()) {
        threadsOf[cpu.globalCore].push_back(static_cast<std::int32_t>(cpu.index));
        const auto& type = profile.coreTypes()[cpu.coreType];
        bigByType[cpu.globalCore] = profile.hybrid() ? type.cpuidCoreType != 0x20 : type.threads == 2;
    }
    std::vector<unsigned> cores;
    for (const auto& [core, threads] : threadsOf) cores.push_back(core);
    std::sort(cores.begin(), cores.end(),
              [&](unsigned a, unsigned b) { return threadsOf[a][0] < threadsOf[b][0]; });
    // Also where the legacy leaves tell no cores apart by themselves: the OS view splits them.
    EXPECT_EQ(topology.getCoreCount(-1), static_cast<std::int32_t>(cores.size()));
    // Each core lists the processors it has, each processor under one core (a hybrid part without
    // SMT lists one for its big cores too), and the big cores are those of the big type.
    std::set<std::int32_t> listed;
    std::int32_t big = 0;
    for (std::size_t k = 0; k < cores.size(); ++k) {
        const auto core = static_cast<std::int32_t>(k);
        const auto threads = topology.getCoreThreads(core);
        EXPECT_EQ(threads, threadsOf[cores[k]]) << "core " << k;
        for (const std::int32_t t : threads) EXPECT_TRUE(listed.insert(t).second) << "processor " << t;
        EXPECT_EQ(topology.isBigCore(core), bigByType[cores[k]]) << "core " << k;
        if (bigByType[cores[k]]) ++big;
    }
    EXPECT_EQ(static_cast<std::int32_t>(listed.size()), topology.getLogicalProcessorCount());
    EXPECT_EQ(topology.getBigCoreCount(), big);
    for (unsigned package = 0; package < profile.packages(); ++package) {
        const auto p = static_cast<std::int32_t>(package);
        EXPECT_EQ(topology.getCoreCount(p), static_cast<std::int32_t>(profile.coresPerPackage())) << package;
        const auto first = std::find_if(profile.logicalCpus().begin(), profile.logicalCpus().end(),
                                        [&](const auto& cpu) { return cpu.package == package; });
        ASSERT_NE(first, profile.logicalCpus().end());
        EXPECT_EQ(topology.getOsThreadForLogicalCore(p, 0), static_cast<std::int32_t>(first->index))
            << package;
    }
}

class TopologyOnEveryProfile : public ::testing::TestWithParam<std::string> {};

TEST_P(TopologyOnEveryProfile, ComesUpInProcess) {
    expectTopologyOf(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shipped, TopologyOnEveryProfile, ::testing::ValuesIn(shippedProfiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Each machine put in place after another is enumerated as itself: a smaller one first, then
// larger ones, a hybrid one, one the driver refuses, one with two processor groups, and the first
// again.
TEST(TopologyWithinOneProcess, FollowsEachMachinePutInPlace) {
    for (const char* name :
         {"pellor-s", "wendro", "orvane-s", "wendro-groups-40-24", "orvane-ps", "pellor-s"}) {
        expectTopologyOf(name);
    }
}

}  // namespace
}  // namespace vorn
