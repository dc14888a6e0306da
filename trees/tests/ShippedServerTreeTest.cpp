// The shipped server tree over the CPU reader of the simulated two-package server "wendro" in this
// process: every leaf of a package, core or thread gets its own row of a snapshot, once, and the
// common-information page shows each identity name's own value.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "readers/cpu/CPUReader.h"
#include "trees/MonitorTreeView.h"

namespace vorn {
namespace {

using nlohmann::json;

// Every leaf parameter of a rendered tree.
void collectLeafParams(const json& node, std::vector<json>& params) {
    if (node.is_object()) {
        if (const auto param = node.find("Param"); param != node.end() && param->is_object())
            params.push_back(*param);
        for (const auto& [key, value] : node.items()) collectLeafParams(value, params);
    } else if (node.is_array()) {
        for (const auto& value : node) collectLeafParams(value, params);
    }
}

class ShippedServerTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppSettings settings;
        settings.isClientSku = 0;
        settings.platformFamily = 1;
        settings.platformFamilyName = "WENDRO";
        cpu_ = std::make_shared<api::CPUReader>("CPU", settings, machine_.access, &machine_.topology);
        ASSERT_EQ(cpu_->Init(), 0) << cpu_->initError();
        MonitorTreeViewInputs inputs;
        inputs.isServer = true;
        inputs.topology = TopologyNumbers::of(&machine_.topology);
        inputs.searchRoot = VORN_BIN_DIR;
        view_ = std::make_unique<MonitorTreeView>(ReaderMap{{"CPU", cpu_}}, inputs);
        ASSERT_EQ(view_->CreateTreeView(json(), {}), 0);
    }

    test::SimulatedPackage machine_{"wendro"};
    std::shared_ptr<api::CPUReader> cpu_;
    std::unique_ptr<MonitorTreeView> view_;
};

// A core shows its SMT pair's frequency, utilisation and IPC; its threads their own. Each of these
// leaves is a row of its own in each poll's snapshot, and no uid is written twice.
TEST_F(ShippedServerTreeTest, EveryLeafGetsOneValuePerPoll) {
    std::vector<json> params;
    collectLeafParams(json::parse(view_->getTreeString()), params);
    std::map<std::int64_t, std::string> leaves;  // uid -> "pkg/core/thread/FEATURE"
    for (const json& param : params) {
        if (param.value("reader", "") != "CPU" || !param.contains("pkg")) continue;
        leaves[param["uid"].get<std::int64_t>()] =
            std::to_string(param["pkg"].get<int>()) + "/" + std::to_string(param["core"].get<int>()) + "/" +
            std::to_string(param["thread"].get<int>()) + "/" + param["feature"].get<std::string>();
    }
    // Two packages: 18 leaves each, 16 cores of 13 leaves, 32 threads of 3 leaves.
    ASSERT_EQ(leaves.size(), 2u * (18u + 16u * 13u + 32u * 3u));

    for (int poll = 0; poll < 2; ++poll) {
        machine_.advanceMs(1000);
        std::string text;
        ASSERT_EQ(cpu_->GetValue(json(), text), 0);
        std::map<std::int64_t, int> written;
        std::map<std::int64_t, std::string> values;
        for (const json& row : json::parse(text)) {
            const auto key = row["Key"].get<std::int64_t>();
            ++written[key];
            values[key] = row["Value"].get<std::string>();
        }
        std::set<std::string> unwritten;
        for (const auto& [uid, place] : leaves) {
            const auto found = written.find(uid);
            if (found == written.end()) {
                unwritten.insert(place.substr(place.find('/', place.find('/') + 1) + 1));
                continue;
            }
            EXPECT_EQ(found->second, 1) << place << " written twice in poll " << poll;
            written.erase(found);
        }
        EXPECT_TRUE(written.empty()) << "rows of no leaf: " << written.size();
        // This generation measures no core voltage and no IPC of a single thread: those leaves only.
        EXPECT_EQ(unwritten, (std::set<std::string>{"-1/VOLT", "0/IPC", "1/IPC"}));
        for (const auto& [uid, place] : leaves) {
            if (!place.starts_with("0/0/")) continue;
            const std::string& value = values[uid];
            if (place.ends_with("/FREQ")) {
                EXPECT_TRUE(value.ends_with(" MHz")) << place << ": " << value;
            }
            if (place.ends_with("/UTIL")) {
                EXPECT_TRUE(value.ends_with(" %")) << place << ": " << value;
            }
        }
        // Core 0's IPC is its own leaf's.
        for (const auto& [uid, place] : leaves) {
            if (place == "0/0/-1/IPC") {
                EXPECT_EQ(values.count(uid), 1u);
            }
        }
    }
}

// The identity page: each field its own text, only the revision field the microcode revision.
TEST_F(ShippedServerTreeTest, IdentityPageShowsEachFieldsOwnValue) {
    const json page = commonDataOf(*view_->getCommonInfoNode(), ReaderMap{{"CPU", cpu_}});
    const std::string dump = page.dump();
    const std::map<std::string, std::string> expected = {
        {"Processor ID", "0x806F8"},
        {"Processor Brand", "Quorl(R) Wendro(R) Processor"},
        {"Code Name", "Sorvel"},
        {"Base Frequency", "2000 MHz"},
        {"L2 Cache", "1280 KB"},
        {"Physical Cores", "16"},
        {"Logical Cores", "32"},
        {"Thermal Design Power", "205 W"},
        {"Microcode Update Revision", "00000119"},
        {"TjMax (PROCHOT)", "100 C"},
    };
    for (const auto& [name, value] : expected) {
        const std::string row = json{{"Key", name}, {"Value", value}}.dump();
        EXPECT_NE(dump.find(row.substr(1, row.size() - 2)), std::string::npos) << name << " in " << dump;
    }
    EXPECT_EQ(dump.find(R"("Processor Brand","Value":"00000119")"), std::string::npos);
}

}  // namespace
}  // namespace vorn
