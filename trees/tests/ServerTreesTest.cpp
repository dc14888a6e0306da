// The server CPU and memory trees: numbering, leaf parameters, uid maps handed to the readers, the
// static and common-information leaves, and what a bad description or reader answer leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::FakeReader;

// The lists of one level: display texts, short names, and types and units named after them.
void level(json& block, const std::string& name, const std::vector<std::string>& features,
           const std::vector<std::string>& shortNames) {
    block[name] = features;
    block[name + "ShortNames"] = shortNames;
    block[name + "Types"] = json::array();
    block[name + "Units"] = json::array();
    block[name + "Desc"] = json::array();
    for (const auto& s : shortNames) {
        block[name + "Types"].push_back("t" + s);
        block[name + "Units"].push_back("u" + s);
        block[name + "Desc"].push_back("d" + s);
    }
}

// The worked examples: package features A, B, core C, thread D, static S, common F; memory package
// feature A, channel feature B, slot feature C.
json exampleDescription() {
    json cpu;
    level(cpu, "Package", {"A", "B"}, {"a", "b"});
    level(cpu, "Core", {"C"}, {"c"});
    level(cpu, "Thread", {"D"}, {"d"});
    cpu["StaticFeatures"] = {"S"};
    cpu["StaticFeatureShortNames"] = {"s"};
    cpu["CommonFeatures"] = {"F"};
    cpu["CommonFeatureShortNames"] = {"f"};
    cpu["Features"] = {"Component", "A"};
    json mem;
    level(mem, "Memory", {"A"}, {"a"});
    level(mem, "MC-Channel", {"B"}, {"b"});
    level(mem, "Slot", {"C"}, {"c"});
    mem["Features"] = {"Component", "Mem"};
    return {{"Client", json::object()}, {"Server", {{"CPU", cpu}, {"MEM", mem}}}};
}

// A memory reader with the given geometry; `populated` lists the (controller, channel, slot)
// places that answer present. Every controller and channel is present unless listed as absent.
struct MemoryGeometry {
    std::string controllers = "2";
    std::string channels = "2";
    std::string slots = "1";
    std::vector<std::array<int, 3>> populated;
    std::vector<int> absentControllers;
};

class ScriptedMemoryReader : public FakeReader {
  public:
    explicit ScriptedMemoryReader(MemoryGeometry geometry) : geometry_(std::move(geometry)) {
        answer("MC", geometry_.controllers).answer("CNL", geometry_.channels).answer("SLOT", geometry_.slots);
    }
    std::int32_t GetValue(json request, std::string& output) override {
        const std::string feature = request.value("feature", "");
        if (feature == "MCVALID" || feature == "CNLVALID" || feature == "SLOTVALID") {
            asked.push_back(feature);
            valueRequests.push_back(request);
            const int mc = request.value("mc", -1);
            for (int absent : geometry_.absentControllers) {
                if (absent == mc) return 1;
            }
            if (feature != "SLOTVALID") return 0;
            for (const auto& place : geometry_.populated) {
                if (place == std::array<int, 3>{mc, request.value("ch", -1), request.value("sl", -1)})
                    return 0;
            }
            return 1;
        }
        return FakeReader::GetValue(std::move(request), output);
    }

  private:
    MemoryGeometry geometry_;
};

class ThrowingReader : public FakeReader {
  public:
    void SetUIDstoFeatures(json) override { throw std::runtime_error("refused"); }
};

struct ServerFixture : ::testing::Test {
    test::TempFolder folder{"vorn-server-trees"};
    std::shared_ptr<FakeReader> cpu = std::make_shared<FakeReader>();
    std::shared_ptr<FakeReader> mem;
    ReaderMap readers;
    MonitorTreeViewInputs inputs;

    ServerFixture() {
        inputs.isServer = true;
        inputs.searchRoot = folder.path();
        packages(1, 2, 4, 2);
        memory(MemoryGeometry{"2", "2", "1", {{0, 1, 0}}, {}});
        write(exampleDescription());
    }
    void packages(int count, int cores, int logical, int threadsPerCore) {
        inputs.topology.packageCount = count;
        inputs.topology.packages.assign(static_cast<std::size_t>(count), {cores, logical, threadsPerCore});
    }
    void memory(MemoryGeometry geometry) {
        mem = std::make_shared<ScriptedMemoryReader>(std::move(geometry));
        readers = {{"CPU", cpu}, {"MEM", mem}};
    }
    void write(const json& description) {
        folder.write(MonitorTreeView::kFeatureFileName, description.dump());
    }
    std::unique_ptr<MonitorTreeView> build() {
        auto view = std::make_unique<MonitorTreeView>(readers, inputs);
        EXPECT_EQ(view->CreateTreeView(json(), {}), 0);
        return view;
    }
    static std::vector<std::pair<int, std::string>> nodes(const DataSet& data) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& [uid, node] : data) out.emplace_back(uid, node->getName());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ServerFixture, WorkedExamplesNumberEveryNodeAndHandEachReaderItsMap) {
    auto view = build();
    DataSet data;
    view->buildIndex(data);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "root"},
        {2, "StaticMon"},
        {3, "CPU"},
        {4, "CPU 0"},
        {5, "A"},
        {6, "B"},
        {7, "Core 0"},
        {8, "C"},
        {9, "Thread 0"},
        {10, "D"},
        {11, "Thread 1"},
        {12, "D"},
        {13, "Core 1"},
        {14, "C"},
        {15, "Thread 0"},
        {16, "D"},
        {17, "Thread 1"},
        {18, "D"},
        {19, "S"},
        {23, "MEM"},
        {24, "MEM 0"},
        {25, "A"},
        {26, "MC0 - Channel 0"},
        {27, "B"},
        {28, "MC0 - Channel 1"},
        {29, "B"},
        {30, "Slot 0"},
        {31, "C"},
        {32, "MC1 - Channel 2"},
        {33, "B"},
        {34, "MC1 - Channel 3"},
        {35, "B"},
    };
    EXPECT_EQ(nodes(data), expected);
    // 20 to 22 are the CPU's common information; the memory's follows the memory tree.
    const auto common = view->getCommonInfoNode()->getChildren();
    ASSERT_EQ(common.size(), 2u);
    EXPECT_EQ(common[0]->index, 20);
    EXPECT_EQ(common[0]->getToolTip(), "CPU");
    EXPECT_EQ(common[0]->getChildren().at(0)->getName(), "Processor: [CPU_0]");
    EXPECT_EQ(common[0]->getChildren().at(0)->index, 21);
    EXPECT_EQ(common[0]->getChildren().at(0)->getChildren().at(0)->index, 22);
    EXPECT_EQ(common[1]->getName(), "MEM");
    EXPECT_EQ(common[1]->index, 36);
    EXPECT_EQ(common[1]->getChildren().at(0)->getName(), "Memory: [MEM_0]");

    ASSERT_EQ(cpu->uidRequests.size(), 1u);
    // A core's own leaves are filed in the core's object, its threads' leaves in theirs.
    EXPECT_EQ(cpu->uidRequests[0], json::parse(R"({"0": {"a": {"key": 5}, "b": {"key": 6},
                  "0": {"c": {"key": 8}, "0": {"d": {"key": 10}}, "1": {"d": {"key": 12}}},
                  "1": {"c": {"key": 14}, "0": {"d": {"key": 16}}, "1": {"d": {"key": 18}}}}})"));
    ASSERT_EQ(mem->uidRequests.size(), 1u);
    EXPECT_EQ(mem->uidRequests[0], json::parse(R"({"0": {"a": {"key": 25},
                  "0": {"0": {"b": {"key": 27}}, "1": {"b": {"key": 29}, "0": {"c": {"key": 31}}}},
                  "1": {"0": {"b": {"key": 33}}, "1": {"b": {"key": 35}}}}})"));

    // The headers list the columns that have rows: the leaves' features after the header's own
    // entries (here none of them names a feature but "A").
    EXPECT_EQ(view->getTableHeader(), (json{{"CPU", {"Component", "A", "B", "C", "D"}},
                                            {"MEM", {"Component", "Mem", "A", "B", "C"}}}));
    EXPECT_EQ(view->getSystemData(), json::parse(R"([{"Index":19,"Name":"S","Value":"-"}])"));
}

TEST_F(ServerFixture, LeafParametersCarryTheirPlace) {
    auto view = build();
    DataSet data;
    view->buildIndex(data);
    // A value's names: its own, and its group's place in the tree from the package down.
    EXPECT_EQ(data.at(5)->getParam(), json::parse(R"({"reader":"CPU","feature":"a","uid":5,"type":"ta",
                                          "unit":"ua","pkg":0,"core":-1,"thread":-1,
                                          "name":"A","groupName":"CPU 0"})"));
    EXPECT_EQ(data.at(8)->getParam(), json::parse(R"({"reader":"CPU","feature":"c","uid":8,"type":"tc",
                                          "unit":"uc","pkg":0,"core":0,"thread":-1,
                                          "name":"C","groupName":"CPU 0/Core 0"})"))
        << "a core leaf names its core and no thread";
    EXPECT_EQ(data.at(18)->getParam(), json::parse(R"({"reader":"CPU","feature":"d","uid":18,"type":"td",
                                           "unit":"ud","pkg":0,"core":1,"thread":1,
                                           "name":"D","groupName":"CPU 0/Core 1/Thread 1"})"));
    // Static and common-information leaves get fresh parameters with only their own keys.
    EXPECT_EQ(data.at(19)->getParam(), json::parse(R"({"reader":"CPU","feature":"s","uid":19,"unit":""})"));
    EXPECT_EQ(view->getCommonInfoNode()->getChildren()[0]->getChildren()[0]->getChildren()[0]->getParam(),
              json::parse(R"({"reader":"CPU","name":"F","feature":"f","uid":22,"pkg":0,"unit":""})"));

    EXPECT_EQ(data.at(25)->getParam(),
              json::parse(R"({"reader":"MEM","feature":"a","uid":25,"type":"ta","unit":"ua","mem":0,"pkg":0,
                  "mcCnl":-1,"mc":-1,"memCtrlr":-1,"cnl":-1,"memChannel":-1,"slot":-1,"memSlot":-1,
                  "displayMemName":"MEM 0","name":"A","groupName":"MEM 0"})"));
    EXPECT_EQ(data.at(33)->getParam(),
              json::parse(R"({"reader":"MEM","feature":"b","uid":33,"type":"tb","unit":"ub","mem":0,"pkg":0,
                  "mcCnl":2,"mc":1,"memCtrlr":1,"cnl":0,"memChannel":0,"slot":-1,"memSlot":-1,
                  "displayMemName":"MEM 0","displayMC-CNLName":"MC1 - Channel 2",
                  "name":"B","groupName":"MEM 0/MC1 - Channel 2"})"));
    EXPECT_EQ(data.at(31)->getParam()["displaySlotName"], "Slot 0");
    EXPECT_EQ(data.at(31)->getParam()["groupName"], "MEM 0/MC0 - Channel 1/Slot 0");
    EXPECT_EQ(data.at(31)->getParam()["memSlot"], 0);
}

// Every CPU and memory value is named by a text no other value has: its group's place, its name
// and its unit; the same with a workspace load that asks for alerts and without one.
TEST_F(ServerFixture, EveryValueHasAnAlertNameOfItsOwn) {
    EXPECT_EQ(build()->getAlertUidMap().value("CPU 0/Core 1/Thread 1_D(ud)", json()), "$18$");
    const json workspace = {{"VornWorkSpace", {{"ALERTSCHECKED", {{"Condition", json::array()}}}}}};
    MonitorTreeView view(readers, inputs);
    ASSERT_EQ(view.CreateTreeView(workspace, {"ALERTSCHECKED"}), 0);
    const json names = view.getAlertUidMap();
    DataSet data;
    view.buildIndex(data);
    std::size_t values = 0;
    for (const auto& [uid, node] : data) {
        const json param = node->getParam();
        if (!node->isLeaf() || !param.contains("groupName")) continue;
        ++values;
        const std::string name =
            MonitorTreeView::alertNameOf(param["groupName"], param["name"], param["unit"]);
        EXPECT_EQ(names.value(name, json()), "$" + std::to_string(uid) + "$") << name;
    }
    EXPECT_EQ(values, 14u);  // every CPU and memory value; no static or common-information leaf
    EXPECT_EQ(names.size(), values);
    EXPECT_EQ(names.value("CPU 0/Core 1/Thread 1_D(ud)", json()), "$18$");
    EXPECT_EQ(names.value("MEM 0/MC0 - Channel 1/Slot 0_C(uc)", json()), "$31$");
}

// A core and its threads show values of the same names (frequency, utilisation, IPC): each leaf
// keeps a uid of its own in the map, so every row of the snapshot reaches its own leaf.
TEST_F(ServerFixture, CoreAndThreadLeavesOfOneNameKeepTheirOwnUids) {
    json description = exampleDescription();
    level(description["Server"]["CPU"], "Core", {"Frequency", "IPC"}, {"FREQ", "IPC"});
    level(description["Server"]["CPU"], "Thread", {"Frequency"}, {"FREQ"});
    write(description);
    packages(1, 1, 2, 2);
    auto view = build();
    ASSERT_EQ(cpu->uidRequests.size(), 1u);
    // CPU 3, CPU 0 4, A 5, B 6, Core 0 7, its leaves 8 and 9, Thread 0 10 with 11, Thread 1 12 with 13.
    EXPECT_EQ(cpu->uidRequests[0], json::parse(R"({"0": {"a": {"key": 5}, "b": {"key": 6},
                  "0": {"FREQ": {"key": 8}, "IPC": {"key": 9}, "0": {"FREQ": {"key": 11}},
                        "1": {"FREQ": {"key": 13}}}}})"));
}

TEST_F(ServerFixture, FlatRenderingOfBothSides) {
    auto view = build();
    const json tree = json::parse(view->getTreeString());
    ASSERT_EQ(tree.size(), 2u);
    const json& package = tree[0].at("CPU").at(0);
    EXPECT_EQ(package["data"]["Name"], "CPU 0");
    EXPECT_EQ(package["data"]["Index"], 4);
    EXPECT_EQ(package["data"]["Header"], "");
    EXPECT_EQ(package["data"]["ToolTip"], "");
    EXPECT_EQ(package["data"]["isSelected"], true);
    EXPECT_EQ(package["data"]["Features"][0],
              json::parse(R"({"GraphDirection":false,"GraphEnabled":"Yes","Index":5,"Name":"A",
                  "Param":{"reader":"CPU","feature":"a","uid":5,"type":"ta","unit":"ua","pkg":0,"core":-1,
                  "thread":-1,"name":"A","groupName":"CPU 0"},"Value":"","isSelected":true})"));
    EXPECT_EQ(package["children"][0]["data"]["Index"], 7);
    EXPECT_EQ(package["children"][0]["children"][0]["data"]["Name"], "Thread 0");
    EXPECT_FALSE(package["children"][0]["children"][0].contains("children"));

    const json& memory = tree[1].at("MEM").at(0);
    EXPECT_EQ(memory["data"]["Name"], "MEM 0");
    ASSERT_EQ(memory["children"].size(), 4u);
    EXPECT_FALSE(memory["children"][0].contains("children")) << "a channel without a populated slot";
    EXPECT_EQ(memory["children"][1]["children"][0]["data"]["Name"], "Slot 0");
}

TEST_F(ServerFixture, PackagesWithoutThreadsAndManyPackagesInOrder) {
    // As many logical processors as cores: core groups only, as many as the smaller count.
    packages(1, 4, 3, 1);
    auto flat = build();
    const auto cpuPackage = flat->getRoot()->getChildren().at(1)->getChildren().at(0);
    const auto children = cpuPackage->getChildren();
    ASSERT_EQ(children.size(), 2u + 3u);
    for (std::size_t i = 2; i < children.size(); ++i) {
        EXPECT_EQ(children[i]->getName(), "Core " + std::to_string(i - 2));
        EXPECT_EQ(children[i]->childCount(), 1u) << "the core leaf and no thread group";
    }

    packages(11, 1, 1, 1);
    cpu->uidRequests.clear();
    auto many = build();
    const auto groups = many->getRoot()->getChildren().at(1)->getChildren();
    ASSERT_EQ(groups.size(), 11u);
    EXPECT_EQ(groups[2]->getName(), "CPU 2");
    EXPECT_EQ(groups[10]->getName(), "CPU 10");
    const auto common = many->getCommonInfoNode()->getChildren().at(0)->getChildren();
    ASSERT_EQ(common.size(), 11u);
    // Entry names in byte order: "]" sorts after the digits, so CPU_10 comes before CPU_1.
    std::vector<std::string> names;
    for (const TreeNode* node : common) names.push_back(node->getName());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names[1], "Processor: [CPU_10]");
    EXPECT_EQ(common[1]->getChildren().at(0)->getParam()["pkg"], 10);
    EXPECT_TRUE(cpu->uidRequests.at(0).contains("10"));
}

TEST_F(ServerFixture, ChannelsAreNumberedAcrossControllers) {
    memory(MemoryGeometry{"2", "3", "2", {{1, 2, 1}}, {}});
    auto view = build();
    const auto channels = view->getRoot()->getChildren().at(2)->getChildren().at(0)->getChildren();
    std::vector<std::string> names;
    for (const TreeNode* node : channels) names.push_back(node->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "MC0 - Channel 0", "MC0 - Channel 1", "MC0 - Channel 2",
                                               "MC1 - Channel 3", "MC1 - Channel 4", "MC1 - Channel 5"}));
    for (int k = 0; k < 3; ++k) {
        const json param = channels[static_cast<std::size_t>(4 + k)]->getChildren().at(0)->getParam();
        EXPECT_EQ(param["mcCnl"], 3 + k);
        EXPECT_EQ(param["cnl"], k);
        EXPECT_EQ(param["mc"], 1);
    }
    const json& map = mem->uidRequests.at(0).at("0");
    EXPECT_TRUE(map.at("1").contains("0") && map.at("1").contains("1") && map.at("1").contains("2"));
    EXPECT_TRUE(map.at("1").at("2").at("1").contains("c")) << "slot 1 of controller 1's third channel";
}

TEST_F(ServerFixture, CountAndPresenceAnswersShapeTheMemoryTree) {
    struct Case {
        const char* title;
        MemoryGeometry geometry;
        std::size_t packageChildren;  // package leaves + channel groups
        std::size_t presenceRequests;
    };
    const Case cases[] = {
        {"a count with trailing text", {"2 DIMMs", "1", "0", {}, {}}, 1 + 2, 2 + 2},
        {"a count that is not a number", {"x", "1", "1", {}, {}}, 1, 0},
        {"no controller", {"0", "2", "2", {}, {}}, 1, 0},
        {"negative counts", {"-1", "-3", "1", {}, {}}, 1, 0},
        {"an absent controller is not asked for its channels", {"2", "2", "0", {}, {0}}, 1 + 2, 2 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        memory(c.geometry);
        auto view = build();
        EXPECT_EQ(view->getRoot()->getChildren().at(2)->getChildren().at(0)->childCount(), c.packageChildren);
        std::size_t presence = 0;
        for (const auto& request : mem->valueRequests) {
            const std::string feature = request.value("feature", "");
            if (feature.find("VALID") != std::string::npos) ++presence;
            // A number that is not given is left out of the request.
            if (feature == "MCVALID") {
                EXPECT_FALSE(request.contains("ch") || request.contains("sl"));
            }
            if (feature == "CNLVALID") {
                EXPECT_FALSE(request.contains("sl"));
            }
        }
        EXPECT_EQ(presence, c.presenceRequests);
    }
}

// A package feature the memory reader answers with 4 (no value exists for this package: one its
// memory model cannot measure) gets no leaf; a failure (1) or a value keeps it, and no uid is spent
// on the missing leaf.
TEST_F(ServerFixture, APackageFeatureWithoutAValueGetsNoLeaf) {
    json description = exampleDescription();
    level(description["Server"]["MEM"], "Memory", {"A", "T", "R", "P"}, {"a", "t", "r", "p"});
    write(description);
    memory(MemoryGeometry{"0", "0", "0", {}, {}});
    mem->answer("t", "kept", 4).answer("r", "kept", 1).answer("p", "kept", 4);
    auto view = build();
    const TreeNode& package = *view->getRoot()->getChildren().at(2)->getChildren().at(0);
    std::vector<std::string> leaves;
    for (const TreeNode* child : package.getChildren()) leaves.push_back(child->getName());
    EXPECT_EQ(leaves, (std::vector<std::string>{"A", "R"}));
    EXPECT_EQ(package.getChildren().at(1)->index, package.getChildren().at(0)->index + 1);
    // Each package feature was asked for its own package.
    std::size_t asked = 0;
    for (const json& request : mem->valueRequests)
        if (request.value("feature", "") == "t") {
            EXPECT_EQ(request, (json{{"feature", "t"}, {"pkg", 0}}));
            ++asked;
        }
    EXPECT_EQ(asked, 1u);
}

// A core or thread feature that the CPU reader answers with 4 (no value exists there: one the
// processor generation does not measure per core or per thread) gets no leaf in any core or thread;
// each is asked once per package, at its first core and thread.
TEST_F(ServerFixture, ACoreOrThreadFeatureWithoutAValueGetsNoLeaf) {
    json description = exampleDescription();
    level(description["Server"]["CPU"], "Core", {"C", "V"}, {"c", "v"});
    level(description["Server"]["CPU"], "Thread", {"D", "I"}, {"d", "i"});
    write(description);
    packages(2, 2, 4, 2);
    cpu->answer("v", "kept", 4).answer("i", "kept", 4);
    auto view = build();
    std::vector<std::string> names;
    std::function<void(const TreeNode&)> walk = [&](const TreeNode& node) {
        for (const TreeNode* child : node.getChildren()) {
            if (child->isLeaf()) names.push_back(child->getName());
            walk(*child);
        }
    };
    walk(*view->getRoot()->getChildren().at(1));
    EXPECT_EQ(std::count(names.begin(), names.end(), "C"), 4);
    EXPECT_EQ(std::count(names.begin(), names.end(), "D"), 8);
    EXPECT_EQ(std::count(names.begin(), names.end(), "V"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "I"), 0);
    std::vector<json> asked;
    for (const json& request : cpu->valueRequests)
        if (request.value("feature", "") == "v" || request.value("feature", "") == "i")
            asked.push_back(request);
    EXPECT_EQ(asked, (std::vector<json>{{{"feature", "v"}, {"pkg", 0}, {"core", 0}},
                                        {{"feature", "i"}, {"pkg", 0}, {"core", 0}, {"thread", 0}},
                                        {{"feature", "v"}, {"pkg", 1}, {"core", 0}},
                                        {{"feature", "i"}, {"pkg", 1}, {"core", 0}, {"thread", 0}}}));
    EXPECT_EQ(view->getTableHeader()["CPU"], (json{"Component", "A", "B", "C", "D"}));
}

// A table's header lists exactly the columns that have rows: the header's own column of row names,
// the features some leaf shows in the header's order, and a shown feature the header lacks before
// the first feature after it in its own level's list.
TEST_F(ServerFixture, TheHeaderListsTheColumnsThatHaveRows) {
    json description = exampleDescription();
    json& block = description["Server"]["MEM"];
    level(block, "Memory", {"P", "N", "T"}, {"p", "n", "t"});
    level(block, "MC-Channel", {"T", "X"}, {"t", "x"});
    level(block, "Slot", {"Speed", "Size", "T", "X"}, {"sp", "sz", "t", "x"});
    block["Features"] = {"Component", "P", "N", "T", "X"};
    write(description);
    memory(MemoryGeometry{"1", "2", "1", {{0, 1, 0}}, {}});
    mem->answer("n", "kept", 4).answer("x", "kept", 4);
    auto view = build();
    EXPECT_EQ(view->getTableHeader()["MEM"], (json{"Component", "P", "Speed", "Size", "T"}));
}

TEST_F(ServerFixture, MissingReadersAndRefusingReaders) {
    // No memory reader: package groups only, the map handed to nobody, the CPU side unchanged.
    readers.erase("MEM");
    auto withoutMemory = build();
    EXPECT_EQ(withoutMemory->getRoot()->getChildren().at(2)->getChildren().at(0)->childCount(), 1u);
    EXPECT_EQ(cpu->uidRequests.size(), 1u);

    // A reader that refuses its map does not fail the build; the other reader still gets its own.
    cpu->uidRequests.clear();
    readers["MEM"] = std::make_shared<ThrowingReader>();
    auto refused = build();
    EXPECT_EQ(cpu->uidRequests.size(), 1u);
}

TEST_F(ServerFixture, ABadDescriptionFailsTheBuildAndNoReaderLearnsAMap) {
    struct Case {
        const char* title;
        const char* block;
        const char* key;
        json value;
    };
    const Case cases[] = {
        {"a short parallel list", "CPU", "CoreUnits", json::array()},
        {"a feature that is not text", "CPU", "Thread", json::array({7})},
        {"a short static short-name list", "CPU", "StaticFeatureShortNames", json::array()},
        {"a short memory slot list", "MEM", "SlotTypes", json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        json description = exampleDescription();
        description["Server"][c.block][c.key] = c.value;
        write(description);
        cpu->uidRequests.clear();
        mem->uidRequests.clear();
        MonitorTreeView view(readers, inputs);
        EXPECT_ANY_THROW(view.CreateTreeView(json(), {}));
        EXPECT_TRUE(cpu->uidRequests.empty());
        EXPECT_TRUE(mem->uidRequests.empty());
    }
}

TEST_F(ServerFixture, NothingIsBuiltWithoutAServerBlockOrAPackage) {
    inputs.topology.packageCount = 0;
    inputs.topology.packages.clear();
    auto noPackage = build();
    EXPECT_EQ(noPackage->getRoot()->childCount(), 1u) << "StaticMon only";
    EXPECT_EQ(noPackage->getTreeString(), "null");
    EXPECT_EQ(noPackage->getTableHeader(),
              (json{{"CPU", {"Component", "A"}}, {"MEM", {"Component", "Mem"}}}));
    EXPECT_TRUE(mem->valueRequests.empty());

    packages(1, 2, 4, 2);
    write(json{{"Server", {{"MEM", json::object()}}}});
    auto empty = build();
    EXPECT_EQ(empty->getRoot()->childCount(), 1u);
    EXPECT_TRUE(empty->getTableHeader().is_null());
    EXPECT_TRUE(mem->valueRequests.empty());
}

TEST(ServerUidMaps, AParameterOfTheWrongKindNamesTheSerialiser) {
    MonComposite group("g", 1, true, true, "");
    std::unique_ptr<TreeNode> leaf = std::make_unique<MonLeaf>("x", 2, true, true, "");
    json param;
    MonitorTreeView::makeMemParam("f", 2, 0, 0, 0, 0, -1, "t", "u", param);
    param["mc"] = "zero";
    leaf->setParam(param);
    group.add(leaf);
    json map;
    try {
        MonitorTreeView::SerializeServerMem(group, map);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SerializeServerMem error: ", 0), 0u) << e.what();
    }
    try {
        MonitorTreeView::SerializeServerCpu(group, map);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SerializeServerCpu error: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace vorn
