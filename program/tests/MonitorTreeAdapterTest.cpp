/*
 * Checks that marks and alerts saved in a workspace pass through MonitorTreeAdapter into the
 * engine and out again. The fixture builds one CommonController whose callbacks lead back to the
 * fixture's own settings, readers, feature description and reply list, and shares it among the
 * monitor, alert and workspace handlers, so a workspace loaded through one shows in the others.
 * Commands go in as JSON through run, and answers come back through sender into replies, guarded
 * by the mutex. The first test drives an adapter directly; the others load a workspace, ask for
 * monitor data, then list the alerts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/WorkspaceCmdHandler.h"
#include "program/MonitorTreeAdapter.h"
#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReader;

// A group of one feature with its unit.
json oneFeature(const std::string& group, const std::string& name, const std::string& shortName,
                const std::string& unit) {
    json g = test::group(group, {name}, {shortName});
    g["FeatureUnits"] = json::array({unit});
    return g;
}

// Readers "CPU" (uid 2, group "CPU-Info" 3, "LFM" in MHz 4) and "PCH" (uid 5, group "PCH" 6,
// "Temp" in C 7). The saved alert names a leaf by group, name and unit; its expression by
// "<group>_<name>(<unit>)".
const json kAlerts = {
    {"Features",
     json::array({{{"reader", "CPU"}, {"groupName", "CPU-Info"}, {"name", "LFM"}, {"unit", "MHz"}},
                  {{"reader", "PCH"}, {"groupName", "PCH"}, {"name", "Temp"}, {"unit", "C"}}})},
    {"Condition", json::array({{{"exp", "(CPU-Info_LFM(MHz)>800)&&(PCH_Temp(C)>90)"}, {"lvl", "3"}},
                               {{"exp", "(PCH_Temp(C)>70)"}, {"lvl", "2"}}})}};

// The engine over the feature trees' real monitor tree view, through the adapter, with scripted
// readers and the workspace, monitor and alert handlers as the dispatcher calls them.
class MonitorTreeAdapterTest : public ::testing::Test {
  protected:
    MonitorTreeAdapterTest() {
        // The reader names match the keys of readers, and the short name $PCH_DTS is the key in
        // the PCH reader's scripted data.
        description = {{"Client",
                        {{"CPU", json::array({oneFeature("CPU-Info", "LFM", "LFM", "MHz")})},
                         {"PCH", json::array({oneFeature("PCH", "Temp", "$PCH_DTS", "C")})}}}};
        // Written to the folder that searchRoot names and also returned by loadFeatures, so that
        // view and engine work from one description.
        folder.write(MonitorTreeView::kFeatureFileName, description.dump());
        inputs.topology = test::topologyOf(2, 4, 4, 1, 1);
        inputs.searchRoot = folder.path();
        workspaces = folder.makeFolder("workspace");
        settings.pollingTime = 500;
        settings.displayRefreshTime = 1000;
        settings.logFormats = {"csv", "html"};
        settings.logFormatUserSelection = "csv";
        settings.logOption = {"Create New With Time Stamp", "Append To Existing File"};
        settings.logOptionSelection = "Create New With Time Stamp";
        settings.logFileName = "VornLog";

        EngineDependencies deps;
        deps.isClientSku = [] { return true; };
        deps.getSettings = [this] { return settings; };
        deps.getReader = [this](const std::string& key,
                                std::shared_ptr<api::IReaderApi>& out) -> std::int32_t {
            // A key outside readers gives a nonzero code and leaves out untouched; a known one
            // hands over a shared pointer and 0.
            const auto it = readers.find(key);
            if (it == readers.end()) return 2005;
            out = it->second;
            return 0;
        };
        deps.loadFeatures = [this] { return description; };
        // The parameter hides the member readers: the tree is built from the readers the engine
        // passes in.
        deps.makeTree = [this](const ReaderMap& readers) {
            return std::make_shared<MonitorTreeAdapter>(std::make_unique<MonitorTreeView>(readers, inputs));
        };
        deps.send = sender();
        deps.databaseFolder = folder.path();
        controller = std::make_shared<CommonController>(std::move(deps));
        monitor = std::make_shared<MonitorCmdHandler>(controller);
        alerts = std::make_shared<AlertCmdHandler>(controller);
        WorkspaceEnvironment env;
        env.getSettings = [this] { return settings; };
        // Writes to the member that both getSettings callbacks copy from, so the engine's next
        // read sees a setting the workspace changed.
        env.setSettings = [this](const AppSettings& s) { settings = s; };
        env.workspaceFolder = [this] { return workspaces; };
        env.send = sender();
        workspace = std::make_shared<WorkspaceCmdHandler>(controller, env);
    }
    // Runs before any member is destroyed, so the controller shuts down while the settings,
    // readers and replies its callbacks use still exist.
    ~MonitorTreeAdapterTest() override { controller->shutdown(); }

    ResponseSender sender() {
        return [this](CommMsg message) {
            std::lock_guard lock(mutex);
            replies.push_back(json::parse(message.data()));
            return true;
        };
    }
    // Runs a command through its handler; returns its one reply.
    json run(ICommandHandler& handler, const std::string& name, const std::string& args = "") {
        json body{{"Command", name}};
        if (!args.empty()) body["params"] = {{"Args", args}};
        const std::string text = body.dump();
        CommMsg msg(nullptr, static_cast<std::int64_t>(text.size()), text.data());
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = replies.size();
        }
        // The lock is not held here because sender takes the same mutex, which is not recursive: a
        // reply sent from this thread would otherwise deadlock.
        EXPECT_NO_THROW(handler.handleCommand(body, msg)) << name;
        std::lock_guard lock(mutex);
        // The reply must have arrived by the time handleCommand returns, as nothing waits for it.
        EXPECT_EQ(replies.size(), before + 1) << name;
        return replies.empty() ? json() : replies.back();
    }
    static std::string status(const json& reply) {
        // Needs CommandStatus.Message to be present: operator[] on a const json does not check for
        // a missing key.
        return reply["CommandStatus"]["Message"].get<std::string>();
    }
    // A workspace in the form a save writes, with the given sections.
    fs::path writeWorkspace(const std::string& name, const json& sections) {
        json document = {{"VornWorkSpace",
                          {{"Version", 1.0},
                           {"MONITORCHECKED", nullptr},
                           {"USERCHECKED",
                            {{"DisplayRefreshRate", 1000},
                             {"PollingTime", 500},
                             {"ResetControlsOnClose", false},
                             {"LogSettings",
                              {{"log",
                                {{"logType", "Default"},
                                 {"format", "csv"},
                                 {"syncPeriod", 1000},
                                 {"fileName", "VornLog"},
                                 {"fileOption", "Create New With Time Stamp"},
                                 {"logStaticData", 0}}}}}}}}}};
        // A given section replaces the default one of that name whole, or is added beside it;
        // MONITORCHECKED stays null unless overridden.
        for (const auto& [key, value] : sections.items()) document["VornWorkSpace"][key] = value;
        return folder.write(fs::path("workspace") / name, document.dump());
    }
    static json readJson(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }
    // The expressions LoadAlertsData lists, as {display, level, with uids}.
    std::vector<std::vector<std::string>> loadedAlerts() {
        const json reply = run(*alerts, "LoadAlertsData");
        std::vector<std::vector<std::string>> list;
        for (const auto& row : reply["Data"])
            list.push_back({row["AlertExpression"], row["Level"], row["AlertExpressionwithuid"]});
        return list;
    }

    test::TempFolder folder{"vorn-tree-adapter"};
    json description;
    MonitorTreeViewInputs inputs;
    fs::path workspaces;
    AppSettings settings;
    std::shared_ptr<FakeReader> cpu = std::make_shared<FakeReader>("{}");
    std::shared_ptr<FakeReader> pch = std::make_shared<FakeReader>(R"({"$PCH_DTS":1})");
    // Must stay below cpu and pch: members are initialised in declaration order, and this copies
    // both pointers.
    ReaderMap readers{{"CPU", cpu}, {"PCH", pch}};
    std::mutex mutex;  // guards replies
    std::vector<json> replies;
    std::shared_ptr<CommonController> controller;
    std::shared_ptr<MonitorCmdHandler> monitor;
    std::shared_ptr<AlertCmdHandler> alerts;
    std::shared_ptr<WorkspaceCmdHandler> workspace;
};

TEST_F(MonitorTreeAdapterTest, TheWorkspaceMarksOfTheTreeReachTheEngine) {
    MonitorTreeAdapter adapter(std::make_unique<MonitorTreeView>(readers, inputs));
    // Marks name a leaf as group$name. The graph mark carries a number, 2 here, that
    // getCheckedSets returns for the leaf.
    const json saved = {{"VornWorkSpace",
                         {{"MONITORCHECKED", {{"CPU-Info$LFM", ""}}},
                          {"GRAPHCHECKED", {{"PCH$Temp", 2}}},
                          {"ALERTSCHECKED", kAlerts}}}};
    ASSERT_EQ(adapter.CreateTreeView(saved, {"x.json", "MONITORCHECKED", "GRAPHCHECKED", "ALERTSCHECKED"}),
              0);
    MonitorIndex index;
    ASSERT_EQ(adapter.buildIndex(index), 0);
    ASSERT_TRUE(index.contains(4) && index.contains(7));
    EXPECT_EQ(index.at(4).name, "LFM");
    EXPECT_EQ(index.at(4).parentName, "CPU-Info");
    EXPECT_EQ(index.at(7).param["unit"], "C");
    EXPECT_EQ(index.at(6).children, std::vector<std::int32_t>{7});
    // The graph mark on Temp does not also select it for monitoring, so uid 4 stands alone.
    EXPECT_EQ(adapter.getMonitorSelection(), std::set<std::int32_t>{4});
    EXPECT_EQ(adapter.getCheckedSets(), (std::map<std::int32_t, std::int32_t>{{7, 2}}));
    // Each leaf's group_name(unit) text maps to its uid between dollar signs, the form the alert
    // expressions use. The outer parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(adapter.getStaticData(), (json{{"CPU-Info_LFM(MHz)", "$4$"}, {"PCH_Temp(C)", "$7$"}}));

    // Without the alert flag the tree still names its values, for the alerts a client adds.
    MonitorTreeAdapter unmarked(std::make_unique<MonitorTreeView>(readers, inputs));
    ASSERT_EQ(unmarked.CreateTreeView(saved, {"x.json", "MONITORCHECKED"}), 0);
    EXPECT_EQ(unmarked.getStaticData(), (json{{"CPU-Info_LFM(MHz)", "$4$"}, {"PCH_Temp(C)", "$7$"}}));
}

// A saved workspace's alerts come back as expressions over this tree's uids, and a save writes
// them again; a load of that save gives the same list.
TEST_F(MonitorTreeAdapterTest, AlertsOfAWorkspaceSurviveLoadAndSave) {
    const fs::path original = writeWorkspace("alerts.json", {{"ALERTSCHECKED", kAlerts}});
    // Each row is display text, level and uid form: PCH_Temp(C) has uid 7, so (PCH_Temp(C)>70)
    // becomes ($7$>70).
    const std::vector<std::vector<std::string>> expected = {
        {"(CPU-Info_LFM(MHz)>800)&&(PCH_Temp(C)>90)", "3", "($4$>800)&&($7$>90)"},
        {"(PCH_Temp(C)>70)", "2", "($7$>70)"}};

    // The argument is the file, then the sections to restore, parted by commas. Each round of this
    // test runs LoadWorkspace, GetMonitorData and LoadAlertsData in that order.
    ASSERT_EQ(status(run(*workspace, "LoadWorkspace", original.string() + ",ALERTSCHECKED")),
              "LoadWorkspace Success");
    ASSERT_EQ(status(run(*monitor, "GetMonitorData")), "GetMonitorData Success");
    EXPECT_EQ(loadedAlerts(), expected);

    const fs::path copy = workspaces / "copy.json";
    ASSERT_EQ(status(run(*workspace, "SaveWorkspace", copy.string())), "SaveWorkspace Success");
    const json kept = readJson(copy)["VornWorkSpace"]["ALERTSCHECKED"];
    // The save adds uidExp beside the two members read in. Both sides are compared as parsed JSON,
    // so spacing does not matter; the js delimiter is needed because the text itself contains a
    // parenthesis followed by a quote.
    EXPECT_EQ(
        kept["Condition"],
        json::parse(
            R"js([{"exp":"(CPU-Info_LFM(MHz)>800)&&(PCH_Temp(C)>90)","lvl":"3","uidExp":"($4$>800)&&($7$>90)"},
                               {"exp":"(PCH_Temp(C)>70)","lvl":"2","uidExp":"($7$>70)"}])js"));
    EXPECT_EQ(kept["Features"], kAlerts["Features"]);

    // Another workspace empties the list; the saved copy brings it back.
    const fs::path none = writeWorkspace("none.json", {{"MONITORCHECKED", nullptr}});
    // The section is asked for but absent from the file, which clears the alerts instead of
    // keeping the earlier ones.
    ASSERT_EQ(status(run(*workspace, "LoadWorkspace", none.string() + ",ALERTSCHECKED")),
              "LoadWorkspace Success");
    run(*monitor, "GetMonitorData");
    EXPECT_TRUE(loadedAlerts().empty());
    // This input has uidExp as well, unlike the first file, and must still give the same list.
    ASSERT_EQ(status(run(*workspace, "LoadWorkspace", copy.string() + ",ALERTSCHECKED")),
              "LoadWorkspace Success");
    run(*monitor, "GetMonitorData");
    EXPECT_EQ(loadedAlerts(), expected);
}

// A workspace with a member of another type than a save writes is refused whole: the tree keeps
// building from the workspace loaded before, so the monitor data still comes.
TEST_F(MonitorTreeAdapterTest, ARefusedWorkspaceLeavesTheTreeBuildingAsBefore) {
    const fs::path good =
        writeWorkspace("good.json", {{"GRAPHCHECKED", {{"PCH$Temp", 2}}}, {"ALERTSCHECKED", kAlerts}});
    ASSERT_EQ(status(run(*workspace, "LoadWorkspace", good.string() + ",GRAPHCHECKED,ALERTSCHECKED")),
              "LoadWorkspace Success");
    ASSERT_EQ(status(run(*monitor, "GetMonitorData")), "GetMonitorData Success");
    const auto alertsBefore = loadedAlerts();
    // Without this, the later comparison could pass on two empty lists.
    ASSERT_EQ(alertsBefore.size(), 2u);
    json badAlerts = kAlerts;
    badAlerts["Features"][0]["name"] = 123;
    // Each entry spoils one member: a graph mark as text, null or an array in place of a number,
    // an alert feature's name as a number, and Features as a number in place of a list. The text
    // "7" is refused although it reads as a number.
    const json refused[] = {
        {{"GRAPHCHECKED", {{"PCH$Temp", "7"}}}},
        {{"GRAPHCHECKED", {{"PCH$Temp", nullptr}}}},
        {{"GRAPHCHECKED", {{"PCH$Temp", json::array({1})}}}},
        {{"ALERTSCHECKED", badAlerts}},
        {{"ALERTSCHECKED", {{"Condition", json::array()}, {"Features", 5}}}},
    };
    for (const json& sections : refused) {
        SCOPED_TRACE(sections.dump());
        const fs::path bad = writeWorkspace("bad.json", sections);
        // A refusal is answered and raised again for the dispatcher, which sends nothing more.
        json body{{"Command", "LoadWorkspace"},
                  {"params", {{"Args", bad.string() + ",GRAPHCHECKED,ALERTSCHECKED"}}}};
        // The helper run is not used here, as it expects the handler not to throw.
        const std::string text = body.dump();
        CommMsg msg(nullptr, static_cast<std::int64_t>(text.size()), text.data());
        EXPECT_THROW(workspace->handleCommand(body, msg), std::runtime_error);
        std::string reply;
        {
            // The scope ends the lock before run takes the same mutex below.
            std::lock_guard lock(mutex);
            reply = status(replies.back());
        }
        // Searching backwards from position 0 makes this a starts-with test, so the wording after
        // the prefix is left open.
        EXPECT_EQ(reply.rfind("LoadWorkspace LoadWorkspaceRequest Failed: \"VornWorkSpace\".", 0), 0u)
            << reply;
        EXPECT_EQ(status(run(*monitor, "GetMonitorData")), "GetMonitorData Success");
        EXPECT_EQ(loadedAlerts(), alertsBefore);
    }
}

}  // namespace
}  // namespace vorn
