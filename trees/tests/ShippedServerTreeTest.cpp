// The shipped server tree over the CPU reader of the simulated two-package server "wendro" in this
// process: every leaf of a package, core or thread gets its own row of a snapshot, once, and the
// common-information page shows each identity name's own value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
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

// The shipped server tree over the CPU reader of a simulated machine with the server SKU.
class ServerTree {
  public:
    explicit ServerTree(const char* profile) : machine_(profile, {{"load", 0.5}}) {
        AppSettings settings;
        settings.isClientSku = 0;
        settings.platformFamily = 1;
        settings.platformFamilyName = "WENDRO";
        cpu_ = std::make_shared<api::CPUReader>("CPU", settings, machine_.access, &machine_.topology,
                                                machine_.clocks());
        if (cpu_->Init() != 0) throw std::runtime_error(cpu_->initError());
        MonitorTreeViewInputs inputs;
        inputs.isServer = true;
        inputs.topology = TopologyNumbers::of(&machine_.topology);
        inputs.searchRoot = VORN_BIN_DIR;
        view_ = std::make_unique<MonitorTreeView>(ReaderMap{{"CPU", cpu_}}, inputs);
        if (view_->CreateTreeView(json(), {}) != 0) throw std::runtime_error("no tree");
    }

    test::SimulatedPackage machine_;
    std::shared_ptr<api::CPUReader> cpu_;
    std::unique_ptr<MonitorTreeView> view_;
};

class ShippedServerTreeTest : public ::testing::Test {
  protected:
    ServerTree tree_{"wendro"};
    std::shared_ptr<api::CPUReader>& cpu_ = tree_.cpu_;
    std::unique_ptr<MonitorTreeView>& view_ = tree_.view_;
};

// A profile, the leaves its tree has, and the rows its processor generation leaves out ("core/thread/
// FEATURE", -1 for none).
struct ServerTreeCase {
    const char* profile;
    std::size_t leaves;
    std::set<std::string> unwritten;
};

void PrintTo(const ServerTreeCase& c, std::ostream* out) {
    *out << c.profile;
}

class ShippedServerTreeRowsTest : public ::testing::TestWithParam<ServerTreeCase> {
  protected:
    ServerTree tree_{GetParam().profile};
};

// A core shows its SMT pair's frequency, utilisation and IPC; its threads their own. Each of these
// leaves is a row of its own in each poll's snapshot, and no uid is written twice. A rate has
// nothing to show before the second poll. On hybrid parts the topology counts one thread a core, so
// their trees have no thread groups: every core's rows are written all the same.
TEST_P(ShippedServerTreeRowsTest, EveryLeafGetsOneValuePerPoll) {
    std::vector<json> params;
    collectLeafParams(json::parse(tree_.view_->getTreeString()), params);
    std::map<std::int64_t, std::string> leaves;  // uid -> "pkg/core/thread/FEATURE"
    for (const json& param : params) {
        if (param.value("reader", "") != "CPU" || !param.contains("pkg")) continue;
        leaves[param["uid"].get<std::int64_t>()] =
            std::to_string(param["pkg"].get<int>()) + "/" + std::to_string(param["core"].get<int>()) + "/" +
            std::to_string(param["thread"].get<int>()) + "/" + param["feature"].get<std::string>();
    }
    ASSERT_EQ(leaves.size(), GetParam().leaves);

    for (int poll = 0; poll < 2; ++poll) {
        tree_.machine_.advanceMs(1000);
        std::string text;
        ASSERT_EQ(tree_.cpu_->GetValue(json(), text), 0);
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
        EXPECT_EQ(unwritten, GetParam().unwritten);
        for (const auto& [uid, place] : leaves) {
            if (!place.starts_with("0/0/") && !place.starts_with("0/-1/")) continue;
            if (values.count(uid) == 0) continue;
            const std::string& value = values[uid];
            for (const char* rate : {"/FREQ", "/UTIL", "/IPC", "/C0", "/C1", "/C6", "/PWR"}) {
                if (poll == 0 && place.ends_with(rate)) {
                    EXPECT_EQ(value, "-") << place;
                }
            }
            if (poll == 0) continue;
            if (place.ends_with("/FREQ")) {
                EXPECT_TRUE(value.ends_with(" MHz")) << place << ": " << value;
            }
            if (place.ends_with("/UTIL") || place.ends_with("/C0")) {
                EXPECT_TRUE(value.ends_with(" %")) << place << ": " << value;
            }
            if (place.ends_with("/TEMP")) {
                EXPECT_TRUE(value.ends_with(" C")) << place << ": " << value;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ShippedServerTreeRowsTest,
                         ::testing::Values(
                             // Two packages: 18 leaves each, 16 cores of 12 leaves, 32 threads of 2 leaves.
                             // This generation measures no core voltage and no IPC of a single thread:
                             // the tree offers no leaf for them, and every leaf gets its row.
                             ServerTreeCase{"wendro", 2u * (18u + 16u * 12u + 32u * 2u), {}},
                             // Six big cores of two threads and eight small ones: 14 cores, no thread groups.
                             ServerTreeCase{"orvane-s", 18u + 14u * 12u, {}},
                             // Eight big cores of two threads and sixteen small ones: 24 cores.
                             ServerTreeCase{"quillet-s", 18u + 24u * 12u, {}}),
                         [](const auto& info) {
                             std::string name = info.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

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
