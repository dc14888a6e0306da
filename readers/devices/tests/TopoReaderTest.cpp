// The topology reader on simulated machines in this process: the topology through the driver's
// dispatch in place of the device, CPUID through the hardware seam bound to the same machine.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "hardware/tests/SimulatedPackage.h"
#include "readers/devices/TopoReader.h"
#include "testing/SimulatedMachineHardware.h"

namespace {

using vorn::AppSettings;
using vorn::api::TopoReader;

// The seam over the machine, with an identification query that can be made to fail.
class TopologyHardware : public vorn::test::SimulatedMachineHardware {
  public:
    using SimulatedMachineHardware::SimulatedMachineHardware;
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override {
        return failCpuid ? 5 : SimulatedMachineHardware::ReadCPUID(cpu, leaf, subleaf, regs);
    }
    bool failCpuid = false;
};

struct TopologyMachine {
    explicit TopologyMachine(const char* profile, const nlohmann::json& changes = nlohmann::json::object())
        : package(profile, changes) {}
    vorn::test::SimulatedPackage package;
    TopologyHardware hardware{package.machine(), package.clock};
    vorn::PlexaAccess access{hardware};
    TopoReader reader{"Topology", AppSettings{}, &access, &package.topology};

    std::pair<std::int32_t, std::string> read(const nlohmann::json& request) {
        std::string out = "untouched";
        const std::int32_t status = reader.GetValue(request, out);
        return {status, out};
    }
};

using Answer = std::pair<std::int32_t, std::string>;

TEST(TopoReaderTest, AnswersOnAHybridMachine) {
    TopologyMachine m("orvane-s");  // 6 big cores of two threads, then 8 small cores of one
    ASSERT_EQ(m.reader.Init(), 0);
    const std::pair<const char*, Answer> cases[] = {
        {"TOTAL_PROC", {0, "1"}},
        {"TOTAL_PHY_CORES", {0, "14"}},
        {"TOTAL_LOG_CORES", {0, "20"}},
        {"HT_CAPABILITY", {0, "HT Enabled"}},  // the counts are read now, not left from earlier readings
        {"PHYCORE_0", {0, "0;1"}},
        {"PHYCORE_5", {0, "10;11"}},
        {"PHYCORE_6", {0, "12"}},
        {"PHYCORE_3x", {0, "6;7"}},
        {"PHYCORE_ 2", {0, "4;5"}},
        {"PHYCORE_14", {0, "invalid"}},
        {"PHYCORE_-1", {0, "invalid"}},
        {"PHYCORE_99", {0, "invalid"}},
        {"PHYCORE_", {1, "Invalid"}},
        {"PHYCORE", {1, "Invalid"}},
        {"XPHYCORE_3", {1, "Invalid"}},
        {"PHYCORE_99999999999", {1, "Invalid"}},
        {"CORES", {1, "Invalid"}},
    };
    const auto before = m.hardware.requests();
    for (const auto& [feature, answer] : cases) EXPECT_EQ(m.read({{"feature", feature}}), answer) << feature;
    EXPECT_EQ(m.hardware.requests() - before, 1u);  // the CPUID of HT_CAPABILITY
    EXPECT_EQ(m.read(nlohmann::json::object()), Answer(1, "Invalid"));
    std::string text = "given";
    m.reader.GetSupportedFeatures(text);
    EXPECT_EQ(text, "given");
}

TEST(TopoReaderTest, OneThreadPerCoreIsNoMultithreading) {
    TopologyMachine m("orvane-n");  // small cores only
    ASSERT_EQ(m.reader.Init(), 0);
    EXPECT_EQ(m.read({{"feature", "HT_CAPABILITY"}}).second.rfind("HT ", 0), 0u);
    EXPECT_NE(m.read({{"feature", "HT_CAPABILITY"}}).second, "HT Enabled");
    EXPECT_EQ(m.read({{"feature", "PHYCORE_1"}}), Answer(0, "1"));
}

// A processor with the legacy identification leaves alone (no core leaf): the reader and the
// topology group agree with the machine, four cores of two threads, and every core row has its pair.
TEST(TopoReaderTest, LegacyLeavesAnswerTheMachinesCores) {
    TopologyMachine m("pellor-s-legacy");
    ASSERT_EQ(m.reader.Init(), 0);
    const std::pair<const char*, Answer> cases[] = {
        {"TOTAL_PROC", {0, "1"}},      {"TOTAL_PHY_CORES", {0, "4"}},
        {"TOTAL_LOG_CORES", {0, "8"}}, {"HT_CAPABILITY", {0, "HT Enabled"}},
        {"PHYCORE_0", {0, "0;1"}},     {"PHYCORE_1", {0, "2;3"}},
        {"PHYCORE_3", {0, "6;7"}},     {"PHYCORE_4", {0, "invalid"}},
    };
    for (const auto& [feature, answer] : cases) EXPECT_EQ(m.read({{"feature", feature}}), answer) << feature;
    // The topology group has a row per core of the first package.
    EXPECT_EQ(m.package.topology.getCoreCount(0), 4);
}

// A processor that reports no second logical processor has no multithreading; only an
// identification query that fails is "invalid data".
TEST(TopoReaderTest, OneCoreOfOneThreadIsHtDisabled) {
    TopologyMachine m("pellor-s",
                      {{"topology", {{"cores", {{{"type", "big"}, {"threads", 1}, {"count", 1}}}}}}});
    ASSERT_EQ(m.reader.Init(), 0);
    const std::pair<const char*, Answer> cases[] = {
        {"TOTAL_PHY_CORES", {0, "1"}},
        {"TOTAL_LOG_CORES", {0, "1"}},
        {"HT_CAPABILITY", {0, "HT Disabled"}},
        {"PHYCORE_0", {0, "0"}},
    };
    for (const auto& [feature, answer] : cases) EXPECT_EQ(m.read({{"feature", feature}}), answer) << feature;
    m.hardware.failCpuid = true;
    EXPECT_EQ(m.read({{"feature", "HT_CAPABILITY"}}), Answer(0, "invalid data"));
}

}  // namespace
