/*
 * Builds monitor trees from a small feature description in a temporary folder and checks the
 * numbering, the rendering and the requests that reach the readers. The fixture scripts two fake
 * readers and writes the description; a test may then change the file, the readers or the saved
 * workspace, and compares the resulting view with what the fakes recorded. Uids are written out as
 * plain numbers, so a change to the shared description or to the numbering order shifts
 * expectations in several tests. The fakes last for one test, so their records pile up over
 * repeated builds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::FakeReader;
using test::group;

// Keys in byte order: "Battery" (no reader: its uid is consumed), "CPU", "PCH".
json smallDescription() {
    // The groups expand differently: CommonInfo leaves the main tree for the common information
    // node, $CORE_ACTIVE_FREQ becomes one value per core, and Config TDP turns into generated
    // CTDP1 values. LFM and Temp stay single values.
    return {{"Client",
             {{"PCH", json::array({group("PCH", {"Temp"}, {"$PCH_DTS"})})},
              {"CPU", json::array({group("CommonInfo", {"Name"}, {"CPU_NAME"}),
                                   group("CPU-Info", {"Active", "LFM"}, {"$CORE_ACTIVE_FREQ", "LFM"}),
                                   group("Config TDP", {"CTDP Features"}, {"C"})})},
              {"Battery", json::array({group("$Battery", {"Volt"}, {"VOLT"})})}}}};
}

struct ViewFixture : ::testing::Test {
    test::TempFolder folder{"vorn-trees"};
    // The tests hold the same objects as the reader map, so they can script answers and read the
    // records of a build. Both must be declared before the map, which is initialised from them.
    std::shared_ptr<FakeReader> cpu = std::make_shared<FakeReader>(R"({"$CORE_ACTIVE_FREQ":1})");
    std::shared_ptr<FakeReader> pch = std::make_shared<FakeReader>(R"({"$PCH_DTS":1})");
    ReaderMap readers{{"CPU", cpu}, {"PCH", pch}};
    MonitorTreeViewInputs inputs;

    ViewFixture() {
        // One TDP level makes the Config TDP group yield four values, uids 9 to 12.
        cpu->answer("TDP_LEVELS", "1").answer("CPU_NAME", "Quorl X");
        // Two cores, one of them big: this gives "1- pCore Active" and "2- eCore Active".
        inputs.topology = test::topologyOf(2, 4, 4, 1, 1);
        inputs.searchRoot = folder.path();
        writeDescription(smallDescription().dump());
    }
    void writeDescription(const std::string& text) { folder.write(MonitorTreeView::kFeatureFileName, text); }
    // A null workspace means that none was saved. The status is checked here, so a test that
    // expects failure constructs the view itself.
    std::unique_ptr<MonitorTreeView> build(json workspace = json(), std::vector<std::string> flags = {}) {
        auto view = std::make_unique<MonitorTreeView>(readers, inputs);
        EXPECT_EQ(view->CreateTreeView(std::move(workspace), std::move(flags)), 0);
        return view;
    }
    static std::vector<std::pair<int, bool>> selection(const json& request) {
        return request.at("Selection").get<std::vector<std::pair<int, bool>>>();
    }
};

// Numbers run depth first: CPU takes 3, its group CPU-Info 4, that group's values 5 to 7, and the
// next group 8. CommonInfo comes first in the CPU list yet is numbered after the whole main tree.
TEST_F(ViewFixture, UidsNodesAndReaderRequests) {
    auto view = build();
    DataSet data;
    EXPECT_EQ(view->buildIndex(data), 0);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "root"},
        {3, "CPU"},
        {4, "CPU-Info"},
        {5, "1- pCore Active"},
        {6, "2- eCore Active"},
        {7, "LFM"},
        {8, "Config TDP"},
        {9, "CTDP1-TDPFrequency"},
        {10, "CTDP1-PackageMinPower"},
        {11, "CTDP1-PackageMaxPower"},
        {12, "CTDP1-PackageTDP"},
        {13, "PCH"},
        {14, "PCH"},
        {15, "Temp"},
    };
    EXPECT_EQ(data.size(), expected.size());
    for (const auto& [uid, name] : expected) {
        ASSERT_TRUE(data.contains(uid)) << uid;
        EXPECT_EQ(data.at(uid)->getName(), name) << uid;
    }
    // uid 2 went to "Battery", which has no reader; 16 to 18 are the common information.
    EXPECT_FALSE(data.contains(1));
    EXPECT_FALSE(data.contains(2));
    EXPECT_EQ(view->lastUid(), 18);
    const TreeNode* cpuInfo = view->getCommonInfoNode()->getChildren().at(0);
    EXPECT_EQ(cpuInfo->index, 16);
    EXPECT_EQ(cpuInfo->getChildren().at(0)->getName(), "CPU 0");
    EXPECT_EQ(cpuInfo->getChildren().at(0)->getChildren().at(0)->getParam(),
              json::parse(R"({"feature":"CPU_NAME","groupName":"CPU 0","name":"Name","reader":"CPU","uid":18,
                              "unit":"u0"})"));

    ASSERT_EQ(cpu->uidRequests.size(), 1u);
    const json& request = cpu->uidRequests[0];
    // Two core values, LFM and four CTDP values make seven; group nodes and the common information
    // have no entry.
    EXPECT_EQ(request["UIDs"].size(), 7u);
    // The $ of the short name is gone and a core number has been added; type and unit come from
    // entry 0 of the group.
    EXPECT_EQ(request["UIDs"]["5"],
              json::parse(R"({"feature":"CORE_ACTIVE_FREQ_1","groupName":"CPU-Info","isBigCore":"1",
                              "name":"1- pCore Active","reader":"CPU","type":"t0","uid":5,"unit":"u0"})"));
    EXPECT_EQ(request["UIDs"]["12"]["feature"], "CTDP_PKG_TDP_1");
    EXPECT_EQ(selection(request),
              (std::vector<std::pair<int, bool>>{
                  {5, true}, {6, true}, {7, true}, {9, true}, {10, true}, {11, true}, {12, true}}));
    ASSERT_EQ(pch->uidRequests.size(), 1u);
    EXPECT_EQ(pch->uidRequests[0],
              json::parse(R"({"Selection":[[15,true]],"UIDs":{"15":{"feature":"PCH_DTS","groupName":"PCH",
                              "name":"Temp","reader":"PCH","type":"t0","uid":15,"unit":"u0"}}})"));
    // What the readers were asked, in order.
    EXPECT_EQ(cpu->asked, (std::vector<std::string>{"GetSupportedFeatures", "TDP_LEVELS"}));
    EXPECT_EQ(pch->asked, std::vector<std::string>{"GetSupportedFeatures"});

    // No workspace: every reader leaf starts selected for the monitor view.
    EXPECT_EQ(view->getMonitorSelection().size(), 8u);
    EXPECT_TRUE(view->getCheckedSets().empty());
    // Every value has its alert name, workspace or none: an added alert is checked against them.
    EXPECT_EQ(view->getAlertUidMap().value("PCH_Temp(u0)", json()), "$15$");
    EXPECT_TRUE(data.at(7)->isSelected());
}

TEST_F(ViewFixture, ClientRootRendering) {
    auto view = build();
    const json tree = json::parse(view->getTreeString());
    ASSERT_EQ(tree.size(), 1u);
    const json& root = tree[0];
    EXPECT_EQ(root["Header"], "Component,Type, Value, Unit");
    EXPECT_EQ(root["Name"], "Monitor All");
    // The root's index is text, while the CPU node below it carries a number.
    EXPECT_EQ(root["Index"], "0");
    EXPECT_EQ(root["isClosed"], "false");
    EXPECT_EQ(root["ToolTip"], "");
    EXPECT_EQ(root["isSelected"], 0);
    ASSERT_EQ(root["Treelist"].size(), 2u);
    EXPECT_EQ(root["Treelist"][0]["Name"], "CPU");
    EXPECT_EQ(root["Treelist"][0]["Index"], 3);
    EXPECT_FALSE(root["Treelist"][0].contains("TreeList"));  // reader nodes are not roots
    // LFM is the third row but the second entry of its group, hence u1: the two core rows before
    // it both come from entry 0.
    EXPECT_EQ(root["Treelist"][0]["Treelist"][0]["SubTreeList"][2]["Row"], "CPU-Info, LFM, NA, u1");

    // With no reader left, the root has no "Treelist" key at all. Comparing the raw text also pins
    // the key order.
    readers.clear();
    auto empty = build();
    EXPECT_EQ(empty->getTreeString(),
              R"([{"Header":"Component,Type, Value, Unit","Index":"0","Name":"Monitor All","ToolTip":"",)"
              R"("isClosed":"false","isSelected":0}])");
}

TEST_F(ViewFixture, RebuildGivesTheSameUids) {
    auto first = build();
    auto second =
        build(json{{"VornWorkSpace", {{"MONITORCHECKED", {{"CPU-Info$LFM", 1}}}}}}, {"MONITORCHECKED"});
    DataSet a, b;
    first->buildIndex(a);
    second->buildIndex(b);
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [uid, node] : a) EXPECT_EQ(b.at(uid)->getName(), node->getName());
    // Entry 0 is from the first build, entry 1 from the second. "Selection" is left out because
    // the second build's workspace marks LFM alone.
    EXPECT_EQ(cpu->uidRequests[0]["UIDs"], cpu->uidRequests[1]["UIDs"]);
}

TEST_F(ViewFixture, WorkspaceMarks) {
    // Monitor and graph marks are keyed by group$name, and CPU3$LFM matches no group, so it must
    // have no effect. Alerts use separate fields: LFM appears twice with different units to show
    // which entry counts, and Temp has an empty unit.
    const json saved = {
        {"VornWorkSpace",
         {{"MONITORCHECKED", {{"CPU-Info$LFM", 1}, {"CPU3$LFM", 1}}},
          {"GRAPHCHECKED", {{"PCH$Temp", 3}}},
          {"ALERTSCHECKED",
           {{"Features",
             json::array({{{"reader", "CPU"}, {"groupName", "CPU-Info"}, {"name", "LFM"}, {"unit", "MHz"}},
                          {{"reader", "CPU"}, {"groupName", "CPU-Info"}, {"name", "LFM"}, {"unit", "other"}},
                          {{"reader", "PCH"}, {"groupName", "PCH"}, {"name", "Temp"}, {"unit", ""}}})},
            {"Condition", json::array()}}}}}};
    {
        SCOPED_TRACE("a workspace without flags marks nothing");
        // Differs from having no workspace, where the reader values all start selected.
        auto view = build(saved, {});
        EXPECT_TRUE(view->getMonitorSelection().empty());
        for (const auto& [uid, flag] : selection(cpu->uidRequests.back())) EXPECT_FALSE(flag) << uid;
    }
    {
        SCOPED_TRACE("monitor flag only");
        auto view = build(saved, {"MONITORCHECKED"});
        EXPECT_EQ(view->getMonitorSelection(), std::unordered_set<std::int32_t>{7});
        EXPECT_TRUE(view->getCheckedSets().empty());
        // The values' own names, not the texts of the saved entries: alerts were not asked for.
        EXPECT_FALSE(view->getAlertUidMap().contains("CPU-Info_LFM(MHz)"));
        EXPECT_EQ(view->getAlertUidMap().size(), 8u);
        const auto flags = selection(cpu->uidRequests.back());
        for (const auto& [uid, flag] : flags) EXPECT_EQ(flag, uid == 7) << uid;
        EXPECT_EQ(selection(pch->uidRequests.back()), (std::vector<std::pair<int, bool>>{{15, false}}));
    }
    {
        SCOPED_TRACE("graph flag");
        auto view = build(saved, {"GRAPHCHECKED"});
        EXPECT_TRUE(view->getMonitorSelection().empty());
        EXPECT_EQ(view->getCheckedSets(), (std::unordered_map<std::int32_t, int>{{15, 3}}));
        // The graph needs the value although the monitor view does not select it, so the reader's
        // flag must be true. The saved number 3 stays with the view and is not sent.
        EXPECT_EQ(selection(pch->uidRequests.back()), (std::vector<std::pair<int, bool>>{{15, true}}));
        DataSet data;
        view->buildIndex(data);
        EXPECT_TRUE(data.at(15)->isGraphEnabled());
        EXPECT_FALSE(data.at(15)->isSelected());
    }
    {
        SCOPED_TRACE("alerts: every value by its own name, and by the first saved entry's unit");
        // The flag is given twice to show that a repeat does not change the resulting names.
        auto view = build(saved, {"ALERTSCHECKED", "ALERTSCHECKED"});
        const json names = view->getAlertUidMap();
        EXPECT_EQ(names.value("CPU-Info_LFM(u1)", json()), "$7$");
        EXPECT_EQ(names.value("CPU-Info_LFM(MHz)", json()), "$7$");
        EXPECT_FALSE(names.contains("CPU-Info_LFM(other)"));
        EXPECT_EQ(names.value("CPU-Info_1- pCore Active(u0)", json()), "$5$");
        EXPECT_EQ(names.value("PCH_Temp(u0)", json()), "$15$");
        // An empty saved unit leaves the parentheses out of the text.
        EXPECT_EQ(names.value("PCH_Temp", json()), "$15$");
        EXPECT_EQ(names.size(), 10u) << names;  // the seven CPU values, the PCH value, two saved texts
        EXPECT_TRUE(view->getMonitorSelection().empty());
        // An alert alone is enough to have the reader's flag set for uid 7.
        for (const auto& [uid, flag] : selection(cpu->uidRequests.back())) EXPECT_EQ(flag, uid == 7) << uid;
    }
    {
        SCOPED_TRACE("alerts: a text two values share names neither");
        json description = smallDescription();
        // The extra group takes 16, its Temp 17 and its Volt 18. Both Temp values produce the text
        // PCH_Temp(u0), so its entry is null instead of pointing at one of them; Volt stays unique
        // and keeps its uid.
        description["Client"]["PCH"].push_back(test::group("PCH", {"Temp", "Volt"}, {"$PCH_DTS", "V"}));
        writeDescription(description.dump());
        auto view = build(saved, {"ALERTSCHECKED"});
        const json names = view->getAlertUidMap();
        ASSERT_TRUE(names.contains("PCH_Temp(u0)"));
        EXPECT_TRUE(names["PCH_Temp(u0)"].is_null());
        EXPECT_TRUE(names["PCH_Temp"].is_null());
        EXPECT_EQ(names.value("PCH_Volt(u1)", json()), "$18$");
    }
}

TEST_F(ViewFixture, DescriptionThatCannotBeLoaded) {
    // Three ways to fail: no file at all, for which the empty text stands, JSON cut short, and
    // valid JSON that holds just null.
    for (const std::string text : {"", "{\"Client\":", "null"}) {
        if (text.empty()) {
            std::filesystem::remove(folder.path() / MonitorTreeView::kFeatureFileName);
        } else {
            writeDescription(text);
        }
        MonitorTreeView view(readers, inputs);
        EXPECT_EQ(view.CreateTreeView(json(), {}), 1) << text;
        EXPECT_EQ(view.getRoot(), nullptr);
        // Starts with a stale entry to show that buildIndex empties the map even when there is no
        // tree.
        DataSet data{{1, nullptr}};
        EXPECT_EQ(view.buildIndex(data), 0);
        EXPECT_TRUE(data.empty());
    }
    // Loading fails before a reader is consulted, so the fake has recorded no question.
    EXPECT_TRUE(cpu->asked.empty());
    // Back in place, the next view builds.
    writeDescription(smallDescription().dump());
    build();
}

// A build that fails leaves every reader's uid table as it was.
TEST_F(ViewFixture, FailedBuildsSendNoReaderRequests) {
    struct Row {
        const char* what;
        std::string pchCapabilities;
        std::string tdpLevels;
        json description;
    };
    json unitless = smallDescription();
    unitless["Client"]["PCH"][0]["FeatureUnits"] = json::array({7});
    json badName = smallDescription();
    badName["Client"]["CPU"].push_back(json{{"Name", 3}, {"Features", {"x"}}});
    const Row rows[] = {
        {"capability text not JSON", "not json", "1", smallDescription()},
        {"TDP_LEVELS not a number", R"({})", "NA", smallDescription()},
        {"unit not text", R"({"$PCH_DTS":1})", "1", unitless},
        {"group name not text", R"({"$PCH_DTS":1})", "1", badName},
    };
    for (const auto& row : rows) {
        // Capability text, answer and description are set anew for each row, so one row's bad
        // input does not carry over to the next.
        pch->capabilities = row.pchCapabilities;
        cpu->answer("TDP_LEVELS", row.tdpLevels);
        writeDescription(row.description.dump());
        MonitorTreeView view(readers, inputs);
        // Bad content surfaces as an exception, unlike an unloadable file, which gives status 1.
        EXPECT_ANY_THROW(view.CreateTreeView(json(), {})) << row.what;
        // PCH is numbered after CPU, so requests sent component by component could already have
        // reached the CPU reader when a PCH group fails. They must wait until the whole tree is
        // built.
        EXPECT_TRUE(cpu->uidRequests.empty()) << row.what;
        EXPECT_TRUE(pch->uidRequests.empty()) << row.what;
    }
}

TEST_F(ViewFixture, EmptyGroupListAndMissingClient) {
    writeDescription(R"({"Client":{"CPU":[]}})");
    auto view = build();
    ASSERT_EQ(cpu->uidRequests.size(), 1u);
    // A reader listed with no groups is still sent a request, with an empty selection and no
    // "UIDs" key.
    EXPECT_EQ(cpu->uidRequests[0], json::parse(R"({"Selection":[]})"));
    writeDescription(R"({"Other":{}})");
    auto none = build();
    // Without "Client" the build succeeds but sends nothing, so the count stays at the 1 left by
    // the build before. No number is handed out either: lastUid() is 1, and a first component
    // would take 2, as "Battery" does in the shared description.
    EXPECT_EQ(cpu->uidRequests.size(), 1u);
    EXPECT_EQ(none->lastUid(), 1);
}

TEST_F(ViewFixture, DeviceIndexBecomesDevNum) {
    auto dg = std::make_shared<FakeReader>();
    dg->answer("DG_DEVICES", "2");
    readers["DG"] = dg;
    // Replaces the shared description, so CPU and PCH have readers but no entry, and DG is the
    // first component to be numbered.
    writeDescription(json{{"Client", {{"DG", json::array({group("Power", {"P"}, {"DG_POWER"})})}}}}.dump());
    build();
    ASSERT_EQ(dg->uidRequests.size(), 1u);
    // devNum is a JSON number, unlike isBigCore, which is text; the string "1" would not compare
    // equal here.
    EXPECT_EQ(dg->uidRequests[0]["UIDs"]["5"]["devNum"], 1);
    EXPECT_FALSE(dg->uidRequests[0]["UIDs"]["5"].contains("isBigCore"));
}

}  // namespace
}  // namespace vorn
