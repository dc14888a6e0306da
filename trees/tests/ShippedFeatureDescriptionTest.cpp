/*
 * Holds the shipped feature description, a JSON file read from VORN_BIN_DIR, to the code that
 * depends on it. Its "Client" block maps a reader's request name to groups of parallel arrays,
 * while "Server" holds lists by level whose keys are built from suffixes. The first tests compare
 * names, units and array lengths with the registered reader kinds and with what the CPU reader
 * serves. The last one builds a whole client tree from the file over fake readers. Each test loads
 * the file for itself, so the tests share no state and run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/AppHelpers.h"
#include "program/Subsystems.h"
#include "readers/cpu/CPUReader.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::FakeReader;

// Callers enter the result through at(), which throws on an absent block, so a description without
// "Client" or "Server" fails the test instead of passing as empty.
json shipped() {
    json description;
    readJsonFile(MonitorTreeView::kFeatureFileName, description, VORN_BIN_DIR);
    return description;
}

// A group that has the right name but lacks the short name does not end the search, so groups may
// share a name. The [] lookup on a const object requires a matching group to have
// "FeatureShortName".
bool hasShortName(const json& groups, const std::string& groupName, const std::string& shortName) {
    for (const auto& g : groups) {
        if (g.value("Name", "") != groupName) continue;
        for (const auto& s : g["FeatureShortName"]) {
            if (s == shortName) return true;
        }
    }
    return false;
}

// A temperature's unit names the scale its reader answers in: the drive's thresholds are kelvin
// as the drive stores them, the battery's tenths of a kelvin, the drive's composite and current
// temperatures degrees Celsius.
TEST(ShippedFeatureDescription, TemperatureUnitsNameTheScaleOfTheValue) {
    // This has to be a copy: at() returns a reference into the temporary that shipped() returns,
    // which is gone after this statement.
    const json client = shipped().at("Client");
    const struct {
        const char* reader;
        const char* shortName;
        const char* unit;
    } cases[] = {{"NVMe", "$CRI_TEMP", "Kelvin"},
                 {"NVMe", "$WAR_TEM", "Kelvin"},
                 {"NVMe", "$COM_TEMP", "Degree C"},
                 {"NVMe", "$CURR_TEMP", "Degree C"},
                 {"Battery", "TEMP", "0.1 Kelvin"}};
    for (const auto& c : cases) {
        // Stays in place when no group lists the short name, so the comparison below fails and
        // prints it.
        std::string unit = "(missing)";
        for (const auto& g : client.at(c.reader)) {
            const json& names = g.at("FeatureShortName");
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The position in the short names selects the unit: a name at index 3 takes
                // FeatureUnits[3]. If several groups list the name, the last one decides.
                if (names[i] == c.shortName) unit = g.at("FeatureUnits").at(i).get<std::string>();
            }
        }
        EXPECT_EQ(unit, c.unit) << c.reader << " " << c.shortName;
    }
}

// Comparing the two sets catches both a block without a reader kind and a reader kind without a
// block; their order in the file does not matter.
TEST(ShippedFeatureDescription, OneClientBlockPerReaderKindWithParallelArrays) {
    const json description = shipped();
    std::set<std::string> kinds;
    for (const auto& kind : vorn::readers()) kinds.emplace(kind.requestName);
    std::set<std::string> keys;
    for (const auto& [key, groups] : description.at("Client").items()) {
        keys.insert(key);
        for (const auto& g : groups) {
            ASSERT_TRUE(g.at("Name").is_string()) << key;
            // "Features" sets the length that the other four arrays must match, since entries
            // belong together by index alone.
            const std::size_t n = g.at("Features").size();
            for (const char* array : {"FeatureShortName", "FeatureTypes", "FeatureUnits", "FeatureDesc"}) {
                EXPECT_EQ(g.at(array).size(), n) << key << " " << g["Name"] << " " << array;
                for (const auto& entry : g.at(array)) EXPECT_TRUE(entry.is_string());
            }
        }
    }
    EXPECT_EQ(keys, kinds);
}

// The server blocks: every level's lists run parallel and hold texts, and the static and common
// names are ones the CPU reader serves on a server.
TEST(ShippedFeatureDescription, ServerBlocksHaveParallelListsOfTexts) {
    const json server = shipped().at("Server");
    // The lookups below go by name and would not notice a third block.
    EXPECT_EQ(server.size(), 2u);
    const struct {
        const char* block;
        std::vector<const char*> levels;
    } blocks[] = {{"CPU", {"Package", "Core", "Thread"}}, {"MEM", {"Memory", "MC-Channel", "Slot"}}};
    for (const auto& b : blocks) {
        const json& block = server.at(b.block);
        // A std::string, so that level + suffix concatenates: "Core" gives "Core", "CoreTypes",
        // "CoreUnits", "CoreShortNames" and "CoreDesc". The empty suffix has the base list's own
        // entries checked for being texts.
        for (const std::string level : b.levels) {
            const std::size_t n = block.at(level).size();
            EXPECT_GT(n, 0u) << b.block << " " << level;
            for (const char* suffix : {"", "Types", "Units", "ShortNames", "Desc"}) {
                const json& list = block.at(level + suffix);
                EXPECT_EQ(list.size(), n) << b.block << " " << level << suffix;
                for (const auto& entry : list) EXPECT_TRUE(entry.is_string());
            }
        }
        for (const char* prefix : {"Common", "Static"}) {
            const json& names = block.at(std::string(prefix) + "Features");
            const json& shortNames = block.at(std::string(prefix) + "FeatureShortNames");
            EXPECT_EQ(names.size(), shortNames.size()) << b.block << " " << prefix;
        }
    }
    // The check runs one way: the reader may serve names that the file does not list.
    std::set<std::string> served;
    for (const auto& binding : api::CPUReader::serverFeatures()) served.emplace(binding.name);
    for (const char* key : {"CommonFeatureShortNames", "StaticFeatureShortNames"}) {
        for (const auto& name : server.at("CPU").at(key)) EXPECT_TRUE(served.count(name)) << name;
    }
}

// The groups and short names that the rewrite looks for are where it looks for them.
TEST(ShippedFeatureDescription, HoldsTheGroupsTheRewriteExpands) {
    const json client = shipped().at("Client");
    const struct {
        const char* key;
        const char* group;
        const char* shortName;
    } rows[] = {
        {"CPU", "CPU-Info", "$CORE_ACTIVE_FREQ"},
        {"CPU", "CPU Workload", "CPU_WORKLOAD"},
        {"Topology", "CPU Topology", "$PHYCORE"},
        {"NVMe", "NVMe", "$POW_STATE"},
        {"VNT", "VNT", "PERF_CPBLTY"},
        {"VNT", "VNT", "ENER_EFF_CPBLTY"},
        {"PHIDGET", "$PHIDGET", "PHIDGET_COUNT"},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(hasShortName(client[row.key], row.group, row.shortName)) << row.shortName;
    std::set<std::string> cpuGroups;
    for (const auto& g : client["CPU"]) cpuGroups.insert(g["Name"].get<std::string>());
    for (const char* name :
         {"CommonInfo", "LogicalCores", "CPU-Info", "$HWP", "Config TDP", "$Gfx Component"})
        EXPECT_TRUE(cpuGroups.contains(name)) << name;
    // The scheduling-feedback reader reads the class number behind these exact display texts.
    EXPECT_EQ(client["VNT"][0]["Features"],
              json::array({"Performance capability", "Energy Efficiency capability"}));
}

// Every block of the shipped description builds with a reader behind every key.
TEST(ShippedFeatureDescription, BuildsWithEveryReader) {
    ReaderMap readers;
    // Holds the same objects as readers under their concrete type, so the test can set answers and
    // later inspect the requests.
    std::map<std::string, std::shared_ptr<FakeReader>> fakes;
    for (const auto& kind : vorn::readers()) {
        auto fake = std::make_shared<FakeReader>();
        fake->defaultAnswer = {0, "1"};
        fakes[std::string(kind.requestName)] = fake;
        readers[std::string(kind.requestName)] = fake;
    }
    // The keys used here must be request names from readers(), because [] on the map would
    // otherwise insert a null pointer. Capabilities and answers are set before the view is
    // created.
    fakes["CPU"]->capabilities = R"({"$HWP":1,"$Gfx Component":1,"$CORE_ACTIVE_FREQ":1,"$PKG_GT_POWER":1})";
    fakes["KORU"]->capabilities = R"({"Information":{"a":{"name":"Version","unit":"","value":"1"}}})";
    fakes["NVMe"]->answer("PRODUCT_ID_LIST", R"({"ProductId":["Drive"]})");
    fakes["VNT"]->answer("CLASSES", R"({"0":4,"1":4})");
    MonitorTreeViewInputs inputs;
    inputs.topology = test::topologyOf(8, 16, 16, 8, 1);
    inputs.searchRoot = VORN_BIN_DIR;
    MonitorTreeView view(readers, inputs);
    ASSERT_EQ(view.CreateTreeView(json(), {}), 0);
    const json tree = json::parse(view.getTreeString());
    EXPECT_EQ(tree[0]["Treelist"].size(), vorn::readers().size());
    // Exactly one request each: neither a reader left out of the tree nor one asked twice passes.
    for (const auto& [key, fake] : fakes) EXPECT_EQ(fake->uidRequests.size(), 1u) << key;
    // Client leaves carry no location key for the memory reader.
    for (const auto& [uid, param] : fakes["Memory"]->uidRequests[0]["UIDs"].items())
        EXPECT_FALSE(param.contains("pkg"));
    EXPECT_TRUE(view.getCommonData().is_array());
}

}  // namespace
}  // namespace vorn
