#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/CommandTable.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/tests/AlertTestSupport.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

// The alert handler over a controller of fakes, as the dispatcher calls it. The readers poll
// every 500 ms of the manual clock (the polling time), the sampler too, the summary every second.
class AlertConsumerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.tree.index[13].param["type"] = "string";
        // The names the rows' display expressions give their value by.
        rig.tree.staticData = {
            {"A", "$12$"},         {"a", "$12$"},    {"C", "$12$"}, {"P", "$12$"}, {"Package Power", "$12$"},
            {"Pkg&Power", "$12$"}, {"Never", "$12$"}};
        AppSettings settings = rig.settings;
        settings.alertPath = folder.makeFolder("alert").string() + "/";
        rig.setSettings(settings);
        controller = std::make_shared<CommonController>(rig.dependencies(folder.path()));
        alerts = std::make_shared<AlertCmdHandler>(controller);
        monitor = std::make_shared<MonitorCmdHandler>(controller);
    }
    void TearDown() override { controller->shutdown(); }

    // Runs a command; returns its replies (pushed summaries left out).
    std::vector<json> run(const json& body, bool expectThrow = false) {
        const std::size_t before = rig.capture.size();
        json request = body;
        CommMsg msg = test::request(body, connection);
        auto& handler = body["Command"] == "GetMonitorData" ? static_cast<ICommandHandler&>(*monitor)
                                                            : static_cast<ICommandHandler&>(*alerts);
        if (expectThrow) {
            EXPECT_ANY_THROW(handler.handleCommand(request, msg)) << body;
        } else {
            EXPECT_NO_THROW(handler.handleCommand(request, msg)) << body;
        }
        std::vector<json> replies;
        const auto all = rig.capture.messages();
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i]["Command"] != "AlertSummary") replies.push_back(all[i]);
        }
        return replies;
    }
    // The one reply of a command: its "Data" on success, else its message.
    json answer(const std::string& name, json args = nullptr, bool expectThrow = false) {
        json body{{"Command", name}};
        if (!args.is_null()) body["params"] = {{"Args", std::move(args)}};
        const auto replies = run(body, expectThrow);
        if (replies.size() != 1u) return "replies: " + std::to_string(replies.size());
        const json& reply = replies[0];
        if (reply["CommandStatus"]["Status"] == "Success") return reply.value("Data", json("no data"));
        return reply["CommandStatus"]["Message"];
    }
    std::vector<json> summaries() const {
        std::vector<json> out;
        for (const auto& message : rig.capture.messages()) {
            if (message["Command"] == "AlertSummary") out.push_back(message);
        }
        return out;
    }
    std::set<std::int32_t> alertSelection() const {
        const auto selections = controller->getSelections();
        const auto it = selections.find(2);
        return it == selections.end() ? std::set<std::int32_t>{} : it->second;
    }
    // Starts alerts and waits until both pollers, the sampler and the summary thread wait.
    void start() {
        const long blocked = rig.clock->begun();
        ASSERT_EQ(answer("StartAlert", "run"), "no data");
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 4));
    }
    // Half a second on: the pollers and the sampler turn, and on whole seconds the summary.
    void halfSecond() {
        const long blocked = rig.clock->begun();
        rig.clock->advance(500ms);
        elapsed += 500ms;
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3 + (elapsed % 1000ms == 0ms ? 1 : 0)));
    }

    TempFolder folder{"vorn-alerts"};
    EngineRig rig;
    CommConnectionHandle connection = reinterpret_cast<CommConnectionHandle>(0x51);
    std::shared_ptr<CommonController> controller;
    std::shared_ptr<AlertCmdHandler> alerts;
    std::shared_ptr<MonitorCmdHandler> monitor;
    std::chrono::milliseconds elapsed{0};
};

TEST_F(AlertConsumerTest, TheHandlerServesExactlyTheAlertCommands) {
    std::size_t names = 0;
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Alert) continue;
        ++names;
        EXPECT_TRUE(alerts->serves(std::string(entry.name))) << entry.name;
    }
    EXPECT_EQ(alerts->size(), names);
}

TEST_F(AlertConsumerTest, AnswersTheListCommands) {
    run({{"Command", "GetMonitorData"}});
    EXPECT_EQ(answer("GetAlertFileName"), json::array({""}));
    EXPECT_EQ(answer("LoadAlertsData"), json::array());
    EXPECT_EQ(answer("AddToAlertList", "(Package Power>1),1,($12$>1)"), 1);
    EXPECT_EQ(answer("AddToAlertList", "(Package Power>1),1,($12$>1)"),
              "AddToAlertList Row Already exist in the table");
    EXPECT_EQ(answer("UpdateAlertList", "(Package Power>2),3,($12$>2),1"),
              json({{"AlertExpression", "(Package Power>2)"},
                    {"AlertExpressionWithUID", "($12$>2)"},
                    {"Level", 3},
                    {"RowIndex", "1"}}));
    EXPECT_EQ(answer("LoadAlertsData")[0]["AlertExpression"], "(Package Power>2)");
    EXPECT_EQ(answer("GetParamType", "13"), 1);
    EXPECT_EQ(answer("GetParamType", "12"), 2);
    EXPECT_EQ(answer("GetParamType", "999", /*expectThrow=*/true),
              "GetParamType GetParamTypeRequest Failed: the monitor tree holds no uid 999");
    EXPECT_EQ(answer("GetParamType", nullptr, /*expectThrow=*/true),
              "GetParamType GetParamTypeRequest Failed");

    controller->selectParam(12, FeatureConsumer::Alert, true);
    EXPECT_EQ(answer("RemoveFromAlertList", "12,3"), 3);
    EXPECT_TRUE(alertSelection().empty());
    EXPECT_EQ(answer("LoadAlertsData").size(), 1u);
    EXPECT_EQ(answer("RemoveFromAlertList", "12,1"), 1);
    EXPECT_EQ(answer("LoadAlertsData"), json::array());
}

// Every refusal names what was typed and changes nothing: the list and the alert selection read
// back as they were.
TEST_F(AlertConsumerTest, BadInputAnswersItsErrorAndKeepsTheList) {
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(a>1),1,($12$>1)"), 1);
    controller->selectParam(12, FeatureConsumer::Alert, true);
    const json list = answer("LoadAlertsData");
    const json typeError = "[json.exception.type_error.302] type must be string, but is number";
    const json nullError = "[json.exception.type_error.302] type must be string, but is null";
    const std::string level = ": a level is 1 (information), 2 (warning) or 3 (error)";
    const std::string rowIndex = ": a row index is a whole number from 1 to 2147483647";
    const std::string uid = ": a uid is a whole number from 0 to 2147483647";
    const std::string paramType = "GetParamType GetParamTypeRequest Failed: Invalid uid ";
    // Parentheses a million and 80,000 deep: refused with the bound, and the next request is served.
    const auto deep = [](std::size_t depth) {
        return std::string(depth, '(') + "$12$>0" + std::string(depth, ')');
    };
    const std::string tooDeep = "…\" (a text of ";
    const std::string deepReason = " bytes): its parentheses nest deeper than 1000 levels";
    // An expression of a megabyte is shown once, cut, and so are the condition and constant of it
    // that cannot be read.
    const std::string ones(1'000'000, '1');
    const std::string cut = "…\" (a text of ";
    const struct {
        const char* command;
        json args;
        std::string message;
        bool throws = false;  // passed on to the dispatcher after the reply
    } cases[] = {
        {"AddToAlertList", 5, "AddToAlertList " + typeError.get<std::string>()},
        {"AddToAlertList", nullptr, "AddToAlertList " + nullError.get<std::string>()},
        {"AddToAlertList", "(A>1),1", "AddToAlertList Invalid argument"},
        {"AddToAlertList", "(A>1),high,($12$>1)", "AddToAlertList Invalid level \"high\"" + level},
        // Once taken as level 1, a duplicate of the row.
        {"AddToAlertList", "(a>1),1e300,($12$>1)", "AddToAlertList Invalid level \"1e300\"" + level},
        {"AddToAlertList", "(a>1),1.5,($12$>1)", "AddToAlertList Invalid level \"1.5\"" + level},
        {"AddToAlertList", "(a>1),2abc,($12$>1)", "AddToAlertList Invalid level \"2abc\"" + level},
        {"AddToAlertList", "(a>1),0,($12$>1)", "AddToAlertList Invalid level \"0\"" + level},
        {"AddToAlertList", "(a>1),4,($12$>1)", "AddToAlertList Invalid level \"4\"" + level},
        {"AddToAlertList", "(a>1),-1,($12$>1)", "AddToAlertList Invalid level \"-1\"" + level},
        {"AddToAlertList", "(A>2),99999999999999999999,($12$>2)",
         "AddToAlertList Invalid level \"99999999999999999999\"" + level},
        {"AddToAlertList", "A,1,(($12$>0)",
         "AddToAlertList Invalid expression \"(($12$>0)\": a \"(\" is not closed"},
        {"AddToAlertList", "A,1,($12$>0)||",
         "AddToAlertList Invalid expression \"($12$>0)||\": \"&&\" or \"||\" has no condition after it"},
        {"AddToAlertList", "A,1,()", "AddToAlertList Invalid expression \"()\": \"()\" holds no condition"},
        // A control character is shown by its code, and the reason after it stays.
        {"AddToAlertList", std::string("(a>0),1,($12$>0\0)", 17),
         "AddToAlertList Invalid expression \"($12$>0\\u0000)\": \"$12$>0\\u0000\": the constant "
         "\"0\\u0000\" is no "
         "number"},
        {"AddToAlertList", "A,1," + deep(1000000),
         "AddToAlertList Invalid expression \"" + std::string(64, '(') + tooDeep + "2000006" + deepReason},
        {"UpdateAlertList", "A,1," + deep(80000) + ",1",
         "UpdateAlertList Invalid expression \"" + std::string(64, '(') + tooDeep + "160006" + deepReason},
        {"AddToAlertList", "(a>1),1,($12$>" + ones + "x)",
         "AddToAlertList Invalid expression \"($12$>" + std::string(58, '1') + cut +
             "1000008 bytes): \"$12$>" + std::string(59, '1') + cut + "1000006 bytes): the constant \"" +
             std::string(64, '1') + cut + "1000001 bytes) is no number"},
        {"UpdateAlertList", "(a>1),1,($12$>" + ones + "x),1",
         "UpdateAlertList Invalid expression \"($12$>" + std::string(58, '1') + cut +
             "1000008 bytes): \"$12$>" + std::string(59, '1') + cut + "1000006 bytes): the constant \"" +
             std::string(64, '1') + cut + "1000001 bytes) is no number"},
        {"AddToAlertList", "(a>1)," + ones + ",($12$>1)",
         "AddToAlertList Invalid level \"" + std::string(64, '1') + cut + "1000000 bytes)" + level},
        {"UpdateAlertList", "(A>1),1,($12$>1)", "UpdateAlertList Invalid argument"},
        {"UpdateAlertList", "(A>1),1,($12$>1),first",
         "UpdateAlertList Invalid row index \"first\"" + rowIndex},
        {"UpdateAlertList", "(A>1),7,($12$>1),1", "UpdateAlertList Invalid level \"7\"" + level},
        {"UpdateAlertList", "(A>1),1,($12$>1),1.5", "UpdateAlertList Invalid row index \"1.5\"" + rowIndex},
        {"UpdateAlertList", "(A>2),1,($12$>2),-99999999999",
         "UpdateAlertList Invalid row index \"-99999999999\"" + rowIndex},
        {"UpdateAlertList", "(A>1),1,($12$!1),1",
         "UpdateAlertList Invalid expression \"($12$!1)\": \"$12$!1\" has no operator after its uid: the "
         "operators are <, >, =, @ and #"},
        // An index that holds no row is no update.
        {"UpdateAlertList", "(A>3),1,($12$>3),2", "UpdateAlertList Row does not exist in the table"},
        {"RemoveFromAlertList", "12", "RemoveFromAlertList Invalid argument"},
        {"RemoveFromAlertList", "12,x", "RemoveFromAlertList Invalid row index \"x\"" + rowIndex},
        // Once taken as row 1 and row 2.
        {"RemoveFromAlertList", "12,1.5", "RemoveFromAlertList Invalid row index \"1.5\"" + rowIndex},
        {"RemoveFromAlertList", "12,2abc", "RemoveFromAlertList Invalid row index \"2abc\"" + rowIndex},
        {"RemoveFromAlertList", "12,1,x", "RemoveFromAlertList Invalid row index \"x\"" + rowIndex},
        {"RemoveFromAlertList", "12abc,1", "RemoveFromAlertList Invalid uid \"12abc\"" + uid},
        {"RemoveFromAlertList", "12,99999999999",
         "RemoveFromAlertList Invalid row index \"99999999999\"" + rowIndex},
        {"RemoveFromAlertList", json::array({12, 1}),
         "RemoveFromAlertList [json.exception.type_error.302] type must be string, but is array"},
        // Once the type of uid 7 and 5.
        {"GetParamType", "12abc", paramType + "\"12abc\"" + uid, true},
        {"GetParamType", "12.9", paramType + "\"12.9\"" + uid, true},
        {"GetParamType", "12e0", paramType + "\"12e0\"" + uid, true},
        {"GetParamType", "-12", paramType + "\"-12\"" + uid, true},
        // One spelling per number, as every request reads it: no "+", no leading zero.
        {"GetParamType", "+12", paramType + "\"+12\"" + uid, true},
        {"GetParamType", "012", paramType + "\"012\"" + uid, true},
        {"AddToAlertList", "(a>1),+1,($12$>1)", "AddToAlertList Invalid level \"+1\"" + level},
        {"AddToAlertList", "(a>1),01,($12$>1)", "AddToAlertList Invalid level \"01\"" + level},
        {"AddToAlertList", "(a>1),1,($+12$>1)",
         "AddToAlertList Invalid expression \"($+12$>1)\": \"$+12$\" names no uid: a uid is a whole number "
         "from 0 to 2147483647"},
        {"AddToAlertList", "(a>1),1,($012$>1)",
         "AddToAlertList Invalid expression \"($012$>1)\": \"$012$\" names no uid: a uid is a whole number "
         "from 0 to 2147483647"},
        {"AddToAlertList", "(a>1),1,($12$>+1)",
         "AddToAlertList Invalid expression \"($12$>+1)\": \"$12$>+1\": the constant \"+1\" is no number"},
        {"RemoveFromAlertList", "+12,1", "RemoveFromAlertList Invalid uid \"+12\"" + uid},
        {"RemoveFromAlertList", "12,+1", "RemoveFromAlertList Invalid row index \"+1\"" + rowIndex},
        {"RemoveFromAlertList", "12,01", "RemoveFromAlertList Invalid row index \"01\"" + rowIndex},
        {"UpdateAlertList", "(A>1),1,($12$>1),+1", "UpdateAlertList Invalid row index \"+1\"" + rowIndex},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.command, c.args, c.throws), c.message) << c.command << " " << c.args;
        EXPECT_EQ(answer("LoadAlertsData"), list) << c.command << " " << c.args;
        EXPECT_EQ(alertSelection(), std::set<std::int32_t>{12}) << c.command << " " << c.args;
    }
}

TEST_F(AlertConsumerTest, AlertsRunAndSummariseEverySecond) {
    run({{"Command", "GetMonitorData"}});
    // The fake reader's value text "12:<poll>" reads as the number 12.
    ASSERT_EQ(answer("AddToAlertList", "(Pkg&Power>1),2,($12$>1)"), 1);
    ASSERT_EQ(answer("AddToAlertList", "(Never>100),1,($12$>100)"), 2);
    start();
    EXPECT_TRUE(controller->consumerRunning(FeatureConsumer::Alert));
    EXPECT_EQ(alertSelection(), std::set<std::int32_t>{12});
    for (int i = 0; i < 8; ++i) halfSecond();
    ASSERT_EQ(answer("StopAlert"), "no data");
    EXPECT_EQ(controller->alertThreadsAlive(), 0);
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_TRUE(alertSelection().empty());

    const auto pushed = summaries();
    ASSERT_EQ(pushed.size(), 5u);  // at once, then each second
    EXPECT_TRUE(pushed[0]["Data"].is_null());
    EXPECT_EQ(pushed[0]["CommandStatus"]["Message"], "AlertSummary Success");
    int last = 0;
    for (std::size_t i = 1; i < pushed.size(); ++i) {
        ASSERT_EQ(pushed[i]["Data"].size(), 1u) << pushed[i];
        const json& element = pushed[i]["Data"][0];
        EXPECT_EQ(element["AlertExpressionName"], "(Pkg&amp;Power>1)");
        EXPECT_EQ(element["AlertExpression"], "Expression1");
        const int count = std::stoi(element["Count"].get<std::string>());
        EXPECT_GT(count, last);
        last = count;
    }
    const json name = answer("GetAlertFileName");
    const std::string path = name[0].get<std::string>();
    const std::string page = test::readFile(path);
    EXPECT_EQ(test::occurrences(page, "orange !important;\">Warning"), 8u);
    EXPECT_NE(page.find("<th>Expression1</th><th>(Pkg&amp;Power&gt;1)</th><th>Warning</th><th>8</th>"),
              std::string::npos);
    EXPECT_EQ(test::xmllint(path), "");
}

TEST_F(AlertConsumerTest, AFailedStartKeepsTheListAndLeavesNothingRunning) {
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    EXPECT_EQ(answer("StartAlert", nullptr, /*expectThrow=*/true), "StartAlert StartAlertRequest Failed");
    EXPECT_FALSE(controller->consumerRunning(FeatureConsumer::Alert));
    EXPECT_EQ(controller->alertThreadsAlive(), 0);
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_EQ(answer("LoadAlertsData").size(), 1u);
    EXPECT_EQ(answer("GetAlertFileName"), json::array({""}));
}

// The alert folder is missing: the run is refused as a log is, nothing runs, no summary comes and
// no report is named.
TEST_F(AlertConsumerTest, AReportThatCannotBeOpenedRefusesTheRun) {
    AppSettings settings = rig.settings;
    settings.alertPath = (folder.path() / "missing").string() + "/";
    rig.setSettings(settings);
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),3,($12$>1)"), 1);
    // The answer names the report it could not open, and why.
    const std::string refusal = answer("StartAlert", "run", /*expectThrow=*/true);
    const std::string named =
        "StartAlert StartAlertRequest Failed: the alert report cannot be opened: " + settings.alertPath +
        "VornAlerts_";
    EXPECT_EQ(refusal.rfind(named, 0), 0u) << refusal;
    EXPECT_EQ(refusal.substr(refusal.size() - 32), ".html: No such file or directory") << refusal;
    EXPECT_FALSE(controller->consumerRunning(FeatureConsumer::Alert));
    EXPECT_EQ(controller->alertThreadsAlive(), 0);
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_TRUE(summaries().empty());
    EXPECT_EQ(answer("GetAlertFileName"), json::array({""}));
    EXPECT_EQ(answer("LoadAlertsData").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

// Before "GetToolInfo" (the settings name no alert folder yet) the report lands in the user's
// alert folder, as the log does; while the user's documents folder is unknown StartAlert is
// refused, as GetLogHeaderServer is, and the expressions stay.
TEST_F(AlertConsumerTest, BeforeGetToolInfoTheReportGoesToTheUsersAlertFolder) {
    AppSettings settings = rig.settings;
    settings.alertPath.clear();
    rig.setSettings(settings);
    const UserFolders user = userFoldersBelow((folder.path() / "home" / "Documents").string() + "/");
    std::filesystem::create_directories(user.alert);
    rig.userFolders = [user] { return user; };
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    start();
    ASSERT_EQ(answer("StopAlert"), "no data");
    const std::string path = answer("GetAlertFileName")[0];
    EXPECT_EQ(path.rfind(user.alert + "VornAlerts_", 0), 0u) << path;
    EXPECT_NE(test::readFile(path).find("<div id=\"page2\""), std::string::npos) << path;

    rig.userFolders = []() -> UserFolders { throw std::runtime_error("no home"); };
    EXPECT_EQ(answer("StartAlert", "run", /*expectThrow=*/true), "StartAlert StartAlertRequest Failed");
    EXPECT_FALSE(controller->consumerRunning(FeatureConsumer::Alert));
    EXPECT_EQ(controller->alertThreadsAlive(), 0);
    EXPECT_EQ(answer("LoadAlertsData").size(), 1u);
    EXPECT_EQ(answer("GetAlertFileName"), json::array({path}));
}

// StartAlert answers after its first summary: a client always sees the push, then the reply.
TEST_F(AlertConsumerTest, TheFirstSummaryComesBeforeTheStartReply) {
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    for (int round = 0; round < 20; ++round) {
        const std::size_t before = rig.capture.size();
        json request{{"Command", "StartAlert"}, {"params", {{"Args", "run"}}}};
        CommMsg msg = test::request(request, connection);
        alerts->handleCommand(request, msg);
        const auto sent = rig.capture.messages();
        ASSERT_GE(sent.size(), before + 2) << round;
        EXPECT_EQ(sent[before]["Command"], "AlertSummary") << round;
        EXPECT_EQ(sent[before + 1]["Command"], "StartAlert") << round;
        ASSERT_EQ(answer("StopAlert"), "no data");
    }
}

TEST_F(AlertConsumerTest, RepeatedStartsNeverLeaveTwoWorkers) {
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    start();
    EXPECT_EQ(controller->alertThreadsAlive(), 2);
    // Again without Stop: the workers are replaced, the first report left unfinished.
    const std::string first = answer("GetAlertFileName")[0];
    ASSERT_EQ(answer("StartAlert", "run"), "no data");
    EXPECT_EQ(controller->alertThreadsAlive(), 2);
    ASSERT_EQ(answer("StopAlert"), "no data");
    ASSERT_EQ(answer("StartAlert", "run"), "no data");
    EXPECT_EQ(controller->alertThreadsAlive(), 2);
    ASSERT_EQ(answer("StopAlert"), "no data");
    EXPECT_EQ(controller->alertThreadsAlive(), 0);
    EXPECT_EQ(test::readFile(first).find("<div id=\"page2\""), std::string::npos);
}

TEST_F(AlertConsumerTest, StopAlertRacingAStoreFinishes) {
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    for (int round = 0; round < 10; ++round) {
        start();
        halfSecond();
        // The sampler may be inside its store or waiting for the lock when Stop comes.
        rig.clock->advance(500ms);
        ASSERT_EQ(answer("StopAlert"), "no data");
        EXPECT_EQ(controller->alertThreadsAlive(), 0);
        elapsed = 0ms;
    }
}

TEST_F(AlertConsumerTest, AWorkspacesAlertsComeBackThroughGetMonitorData) {
    rig.tree.index[15] = test::leafNode(15, "Package Power Limit", "Package", "CPU");
    rig.tree.staticData = {{"Package Power", "$12$"}, {"Package Power Limit", "$15$"}};
    controller->setWorkspaceJson(
        json{{"VornWorkSpace",
              {{"ALERTSCHECKED",
                {{"Condition",
                  {{{"exp", "(Package Power Limit>5)&&(Package Power>1)"}, {"lvl", "2"}},
                   {{"exp", "(Package Power@W)"}, {"lvl", "1"}}}}}}}}});
    run({{"Command", "GetMonitorData"}});
    const json list = answer("LoadAlertsData");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["AlertExpressionwithuid"], "($15$>5)&&($12$>1)");
    EXPECT_EQ(list[1]["AlertExpressionwithuid"], "($12$@W)");
    const json saved = controller->getAlertsForWorkspace();
    EXPECT_EQ(saved["Condition"].size(), 2u);
    ASSERT_EQ(saved["Features"].size(), 2u);
    EXPECT_EQ(saved["Features"][0]["name"], "Package Power");
    EXPECT_EQ(saved["Features"][1]["name"], "Package Power Limit");
    // Every GetMonitorData starts the list again from the workspace.
    run({{"Command", "GetMonitorData"}});
    EXPECT_EQ(answer("LoadAlertsData").size(), 2u);
}

// A workspace whose alerts name values this tree does not have, or a value several leaves share,
// keeps its other alerts working: each such row is kept with its reason and left out of the run.
TEST_F(AlertConsumerTest, AWorkspaceRowThatNamesNoValueCostsNoOtherRow) {
    rig.tree.index[15] = test::leafNode(15, "Package Power Limit", "Package", "CPU");
    rig.tree.staticData = {{"Package_Package Power(W)", "$12$"},
                           {"Package_Package Power Limit(W)", "$15$"},
                           {"Drive_Temperature(C)", nullptr}};
    const struct {
        const char* expression;
        const char* withUids;  // when it comes back to run
        const char* status;    // when it is left out
    } rows[] = {
        {"(Package_Package Power(W)>1)", "($12$>1)", nullptr},
        {"(Battery0_Time Left(Minutes)<5)", nullptr,
         "Left out: \"Battery0_Time Left(Minutes)\" is no value of this machine"},
        {"(Drive_Temperature(C)>50)", nullptr,
         "Left out: \"Drive_Temperature(C)\" names several values; none is chosen by guess"},
        {"(Package_Package Power(W)>1) && (Package_Package Power Limit(W)>1)", nullptr,
         "Left out: the expression cannot be read (a blank stands between its conditions)"},
        {"(Package_Package Power Limit(W)>5)&&(Package_Package Power(W)>1)", "($15$>5)&&($12$>1)", nullptr},
        // The reason names the value alone, without the operator and the constant.
        {"(Battery0_Time Left>0)", nullptr, "Left out: \"Battery0_Time Left\" is no value of this machine"},
        {"(Package_Package Power(W)>1)&&(Nope_Thing (W) >= 3)", nullptr,
         "Left out: \"Nope_Thing (W)\" is no value of this machine"},
        {"(Package_Package Power(W)>1)||(Gone_Text(Unit)@low)", nullptr,
         "Left out: \"Gone_Text(Unit)\" is no value of this machine"},
    };
    json conditions = json::array();
    for (const auto& row : rows) conditions.push_back({{"exp", row.expression}, {"lvl", "2"}});
    controller->setWorkspaceJson(json{{"VornWorkSpace", {{"ALERTSCHECKED", {{"Condition", conditions}}}}}});
    run({{"Command", "GetMonitorData"}});
    const json list = answer("LoadAlertsData");
    ASSERT_EQ(list.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].expression);
        EXPECT_EQ(list[i]["AlertExpression"], rows[i].expression);
        EXPECT_EQ(list[i]["Level"], "2");
        EXPECT_EQ(list[i]["AlertExpressionwithuid"], rows[i].withUids ? rows[i].withUids : "");
        EXPECT_EQ(list[i].value("Status", json()), rows[i].status ? json(rows[i].status) : json());
    }
    // The valid rows run and hold (the fake reader's "<uid>:<poll>" reads as the uid); the others
    // cost nothing.
    start();
    EXPECT_EQ(alertSelection(), (std::set<std::int32_t>{12, 15}));
    for (int i = 0; i < 4; ++i) halfSecond();
    const auto pushed = summaries();
    ASSERT_FALSE(pushed.empty());
    json held = json::array();
    for (const json& entry : pushed.back()["Data"]) held.push_back(entry["RowIndex"]);
    EXPECT_EQ(held, json::array({"1", "5"}));
    ASSERT_EQ(answer("StopAlert"), "no data");
    // Saved again, the rows left out keep their display expressions.
    const json saved = controller->getAlertsForWorkspace();
    ASSERT_EQ(saved["Condition"].size(), std::size(rows));
    EXPECT_EQ(saved["Condition"][1]["exp"], rows[1].expression);
    // A row changed by the client is no longer left out.
    EXPECT_EQ(answer("UpdateAlertList", "(Package_Package Power(W)>1),1,($12$>1),2")["RowIndex"], "2");
    EXPECT_FALSE(answer("LoadAlertsData")[1].contains("Status"));
}

// One check for a row, added, updated or restored from a workspace: a row the add takes comes
// back from a save and a load as it went in, neither left out nor watching another value; one the
// restore would leave out or change is refused by the add with the restore's reason.
TEST_F(AlertConsumerTest, AnAddedRowIsCheckedAsARestoredOneIs) {
    rig.tree.index[15] = test::leafNode(15, "Package Power Limit", "Package", "CPU");
    rig.tree.staticData = {{"Package_Package Power(W)", "$12$"},
                           {"Package_Package Power Limit(W)", "$15$"},
                           {"Drive_Temperature(C)", nullptr}};
    // Asked before any "GetMonitorData": the names come from the tree the check makes.
    const std::string refused = "AddToAlertList Invalid display expression: ";
    const struct {
        std::string args;
        json answer;
    } cases[] = {
        {"(Package_Package Power(W)>1),2,($12$>1)", 1},
        {"(Package_Package Power(W) > 2),2,($12$>2)", 2},  // blanks do not count
        {",1,($12$>1)", "AddToAlertList Expression is null"},
        {"(Package_Package Power(W)>1),1,($15$>1)",
         "AddToAlertList The expression with uids \"($15$>1)\" is not the display expression's \"($12$>1)\""},
        {"(Package_Package Power(W)>1),1,($12$>5)",
         "AddToAlertList The expression with uids \"($12$>5)\" is not the display expression's \"($12$>1)\""},
        {"(A>0),1,($12$>0)", refused + "\"A\" is no value of this machine"},
        {"(Package_Package Power(W)>0) ,2,($12$>0)",
         refused + "the expression cannot be read (a blank stands between its conditions)"},
        {"(Drive_Temperature(C)>50),1,($12$>50)",
         refused + "\"Drive_Temperature(C)\" names several values; none is chosen by guess"},
        // A display expression that cannot be read is refused as such, with what cannot be read
        // in it, whatever the expression with uids beside it says.
        {"(Package_Package Power(W)>3 5),1,($12$>35)",
         refused + "the expression cannot be read (\"$12$>3 5\": the constant \"3 5\" is no number)"},
        {"(Package_Package Power(W)>-0),1,($12$>0)",
         refused + "the expression cannot be read (\"$12$>-0\": the constant \"-0\" is no number)"},
        {"((Package_Package Power(W)>1),1,($12$>1)",
         refused + "the expression cannot be read (a \"(\" is not closed)"},
        {"(Package_Package Power(W)>1)||,1,($12$>1)",
         refused + "the expression cannot be read (\"&&\" or \"||\" has no condition after it)"},
        {"(Package_Package Power(W)>1\x1b),1,($12$>1)",
         refused +
             "the expression cannot be read (\"$12$>1\\u001b\": the constant \"1\\u001b\" is no number)"},
        // What the store refuses first keeps its own reason.
        {"(A>0),9,($12$>0)",
         "AddToAlertList Invalid level \"9\": a level is 1 (information), 2 (warning) or 3 (error)"},
        // A text of a megabyte is shown once, cut to its first 64 bytes and its length.
        {"(" + std::string(1'000'000, 'Q') + ">0),1,($12$>0)",
         refused + "\"" + std::string(64, 'Q') + "…\" (a text of 1000000 bytes) is no value of this machine"},
        {"(Package_Package Power(W)>1" + std::string(1'000'000, 'Y') + "),1,($12$>1)",
         refused + "the expression cannot be read (\"$12$>1" + std::string(58, 'Y') +
             "…\" (a text of 1000006 bytes): the constant \"1" + std::string(63, 'Y') +
             "…\" (a text of 1000001 bytes) is no number)"},
        {"(Package_Package Power(W)@x),1,($12$@" + std::string(1'000'000, 'x') + ")",
         "AddToAlertList The expression with uids \"($12$@" + std::string(58, 'x') +
             "…\" (a text of 1000007 bytes) is not the display expression's \"($12$@x)\""},
    };
    for (const auto& c : cases) EXPECT_EQ(answer("AddToAlertList", c.args), c.answer) << c.args;
    EXPECT_EQ(
        answer("UpdateAlertList", "(Package_Package Power Limit(W)>1),1,($12$>1),1"),
        "UpdateAlertList The expression with uids \"($12$>1)\" is not the display expression's \"($15$>1)\"");
    EXPECT_EQ(answer("UpdateAlertList",
                     "(Package_Package Power Limit(W)>1),3,($15$>1),1")["AlertExpressionWithUID"],
              "($15$>1)");

    // Saved and loaded, the rows the add took come back as they were.
    const json before = answer("LoadAlertsData");
    ASSERT_EQ(before.size(), 2u);
    const json saved = controller->getAlertsForWorkspace();
    controller->setWorkspaceJson(json{{"VornWorkSpace", {{"ALERTSCHECKED", saved}}}});
    run({{"Command", "GetMonitorData"}});
    const json after = answer("LoadAlertsData");
    ASSERT_EQ(after.size(), 2u) << after;
    const auto blankless = [](std::string text) {
        std::erase(text, ' ');
        return text;
    };
    for (std::size_t i = 0; i < 2; ++i) {
        for (const char* key : {"AlertExpression", "Level"})
            EXPECT_EQ(after[i][key], before[i][key]) << i << key;
        // Worked out again from the display expression, whose blanks it keeps.
        EXPECT_EQ(blankless(after[i]["AlertExpressionwithuid"]),
                  blankless(before[i]["AlertExpressionwithuid"]))
            << i;
        EXPECT_FALSE(after[i].contains("Status")) << after[i];
    }
}

// The display expression, its names turned into uids, and the expression with uids are compared
// as the alerts read them, by the add and the update alike: another spelling of one operator or
// constant is taken and stored as sent, and comes back from a save and a load with its display
// expression whole; another value, operator, constant or connective is refused.
TEST_F(AlertConsumerTest, ARowsTwoExpressionsAreComparedAsTheyAreRead) {
    rig.tree.index[5] = test::leafNode(5, "Core Temperature", "CPU0", "CPU");
    rig.tree.index[7] = test::leafNode(7, "IA Clip Reason", "Miscellaneous", "CPU");
    const std::string t = "CPU0_Core Temperature(Degree C)";
    const std::string r = "Miscellaneous_IA Clip Reason";
    rig.tree.staticData = {{t, "$5$"}, {r, "$7$"}};
    const struct {
        std::string display;
        std::string withUids;
        std::string refusal;   // empty when the row is taken
        std::string restored;  // the expression with uids a load works out again
    } cases[] = {
        {"(" + t + "=5)", "($5$==5)", "", "($5$=5)"},
        {"(" + t + "==5)", "($5$=5)", "", "($5$==5)"},
        {"(" + t + ">90.0)", "($5$>90)", "", "($5$>90.0)"},
        {"(" + t + " > 90.0)", "($5$>90)", "", "($5$ > 90.0)"},
        {"(" + t + ">1)&&(" + t + "<9)", "($5$>1)&($5$<9)", "", "($5$>1)&&($5$<9)"},
        // A text is looked for as it stands, blanks and all.
        {"(" + r + "@Not Clipped)", "($7$@Not Clipped)", "", "($7$@Not Clipped)"},
        {"( " + r + " #Not Clipped)", "($7$#Not Clipped)", "", "( $7$ #Not Clipped)"},
        {"(" + r + "@Not Clipped)", "($7$@NotClipped)",
         R"x(The expression with uids "($7$@NotClipped)" is not the display expression's "($7$@Not Clipped)")x",
         ""},
        {"(" + r + "#0x 0)", "($7$#0x0)",
         R"x(The expression with uids "($7$#0x0)" is not the display expression's "($7$#0x 0)")x", ""},
        {"(" + r + "@Clipped )", "($7$ @Clipped )",
         R"x(The expression with uids "($7$ @Clipped )" is not the display expression's "($7$@Clipped )")x",
         ""},
        {"(" + t + ">90.0)", "($6$>90)",
         R"x(The expression with uids "($6$>90)" is not the display expression's "($5$>90.0)")x", ""},
        {"(" + t + ">90)", "($5$>91)",
         R"x(The expression with uids "($5$>91)" is not the display expression's "($5$>90)")x", ""},
        {"(" + t + "==5)", "($5$=5.5)",
         R"x(The expression with uids "($5$=5.5)" is not the display expression's "($5$==5)")x", ""},
        {"(" + t + ">=90)", "($5$>90)",
         R"x(Invalid display expression: the expression cannot be read ("$5$>=90": ">=" is no operator: the operators are <, >, =, @ and #))x",
         ""},
        {"(" + t + ">90)", "($5$>=90)",
         R"x(Invalid expression "($5$>=90)": "$5$>=90": ">=" is no operator: the operators are <, >, =, @ and #)x",
         ""},
        {"(" + t + "<90)", "($5$>90)",
         R"x(The expression with uids "($5$>90)" is not the display expression's "($5$<90)")x", ""},
        {"(" + t + "@90)", "($5$=90)",
         R"x(The expression with uids "($5$=90)" is not the display expression's "($5$@90)")x", ""},
        {"(" + t + ">1)&&(" + t + "<9)", "($5$>1)||($5$<9)",
         R"x(The expression with uids "($5$>1)||($5$<9)" is not the display expression's "($5$>1)&&($5$<9)")x",
         ""},
    };
    ASSERT_EQ(answer("AddToAlertList", "(" + t + ">0),3,($5$>0)"), 1);
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.display + " " + c.withUids);
        // Row 1 is updated at level 2, a new row added at level 1: no two rows are alike.
        const json updated = answer("UpdateAlertList", c.display + ",2," + c.withUids + ",1");
        const json added = answer("AddToAlertList", c.display + ",1," + c.withUids);
        if (!c.refusal.empty()) {
            EXPECT_EQ(updated, "UpdateAlertList " + c.refusal);
            EXPECT_EQ(added, "AddToAlertList " + c.refusal);
            continue;
        }
        EXPECT_EQ(updated, json({{"AlertExpression", c.display},
                                 {"AlertExpressionWithUID", c.withUids},
                                 {"Level", 2},
                                 {"RowIndex", "1"}}));
        taken.push_back(i);
        EXPECT_EQ(added, taken.size() + 1);
    }

    // Stored as sent; saved and loaded, each display expression and level comes back whole. Row 1
    // holds the last row the update took, the others the rows the add took.
    ASSERT_FALSE(taken.empty());
    std::vector<std::pair<std::size_t, std::string>> rows{{taken.back(), "2"}};
    for (const std::size_t i : taken) rows.emplace_back(i, "1");
    // Before the save the expression with uids is the one sent, after the load the one worked out.
    const auto expectRows = [&](const json& list, bool loaded) {
        ASSERT_EQ(list.size(), rows.size()) << list;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& c = cases[rows[i].first];
            EXPECT_EQ(list[i]["AlertExpression"], c.display) << i;
            EXPECT_EQ(list[i]["Level"], rows[i].second) << i;
            EXPECT_EQ(list[i]["AlertExpressionwithuid"], loaded ? c.restored : c.withUids) << i;
            EXPECT_FALSE(list[i].contains("Status")) << list[i];
        }
    };
    expectRows(answer("LoadAlertsData"), false);
    const json saved = controller->getAlertsForWorkspace();
    controller->setWorkspaceJson(json{{"VornWorkSpace", {{"ALERTSCHECKED", saved}}}});
    run({{"Command", "GetMonitorData"}});
    expectRows(answer("LoadAlertsData"), true);
}

// Copies of one condition in a workspace are all kept: the first runs, the others are left out
// with the reason, and a save writes them all again.
TEST_F(AlertConsumerTest, CopiesOfOneWorkspaceRowAreAllKept) {
    rig.tree.staticData = {{"Package_Package Power(W)", "$12$"}};
    const json row = {{"exp", "(Package_Package Power(W)>1)"}, {"lvl", "2"}};
    controller->setWorkspaceJson(
        json{{"VornWorkSpace", {{"ALERTSCHECKED", {{"Condition", json::array({row, row, row})}}}}}});
    run({{"Command", "GetMonitorData"}});
    const json list = answer("LoadAlertsData");
    ASSERT_EQ(list.size(), 3u) << list;
    EXPECT_FALSE(list[0].contains("Status"));
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_EQ(list[i].value("Status", json()), "Left out: Row Already exist in the table") << i;
    EXPECT_EQ(controller->getAlertsForWorkspace()["Condition"].size(), 3u);
}

// A workspace row that the add refuses (an expression that cannot be read whole, a level other
// than 1, 2 or 3) is kept, left out with the add's reason; a level that is no whole number leaves
// nothing to keep.
TEST_F(AlertConsumerTest, AWorkspaceRowTheAddRefusesIsLeftOutWithItsReason) {
    rig.tree.staticData = {{"Package_Package Power(W)", "$12$"}};
    const json conditions =
        json::array({{{"exp", "(Package_Package Power(W)>=1)"}, {"lvl", "2"}},
                     {{"exp", "(Package_Package Power(W)>1)"}, {"lvl", "7"}},
                     {{"exp", "(Package_Package Power(W)>2)"}, {"lvl", "x"}},
                     {{"exp", "(Package_Package Power(W)>2.5)"}, {"lvl", "1.5"}},
                     {{"exp", "(Package_Package Power(W)>4)"}, {"lvl", 2}},
                     {{"exp", "(Package_Package Power(W)>3)"}, {"lvl", "3"}},
                     {{"exp", 123}, {"lvl", "2"}},
                     {{"exp", "(" + std::string(100'000, 'Q') + ">1)"}, {"lvl", "1"}},
                     {{"exp", "(Package_Package Power(W)>1" + std::string(100'000, 'Y') + ")"}, {"lvl", "1"}},
                     {{"exp", json::array({std::string(100'000, 'E')})}, {"lvl", "1"}}});
    controller->setWorkspaceJson(json{{"VornWorkSpace", {{"ALERTSCHECKED", {{"Condition", conditions}}}}}});
    run({{"Command", "GetMonitorData"}});
    const json list = answer("LoadAlertsData");
    ASSERT_EQ(list.size(), 10u) << list;
    // An expression that is no text is kept as its JSON, left out with its reason.
    EXPECT_EQ(list[6]["AlertExpression"], "123");
    EXPECT_EQ(list[6]["Level"], "2");
    EXPECT_EQ(list[6]["Status"], "Left out: \"exp\" takes a text, not 123");
    EXPECT_EQ(list[0]["AlertExpressionwithuid"], "");
    // A display expression that cannot be read is left out as the add refuses it.
    EXPECT_EQ(
        list[0]["Status"],
        "Left out: Invalid display expression: the expression cannot be read (\"$12$>=1\": \">=\" is no "
        "operator: the operators are <, >, =, @ and #)");
    EXPECT_EQ(list[1]["Level"], "7");
    EXPECT_EQ(list[1]["Status"],
              "Left out: Invalid level \"7\": a level is 1 (information), 2 (warning) or 3 (error)");
    // A level that is no whole number keeps its row, at no level, its reason naming what was read.
    EXPECT_EQ(list[2]["AlertExpression"], "(Package_Package Power(W)>2)");
    EXPECT_EQ(list[2]["Level"], "0");
    EXPECT_EQ(list[2]["Status"],
              "Left out: Invalid level \"x\": a level is 1 (information), 2 (warning) or 3 (error)");
    EXPECT_EQ(list[3]["Level"], "0");
    EXPECT_EQ(list[3]["Status"],
              "Left out: Invalid level \"1.5\": a level is 1 (information), 2 (warning) or 3 (error)");
    // A level written as a number is taken as its text.
    EXPECT_EQ(list[4]["AlertExpression"], "(Package_Package Power(W)>4)");
    EXPECT_EQ(list[4]["Level"], "2");
    EXPECT_FALSE(list[4].contains("Status"));
    EXPECT_EQ(list[5]["AlertExpression"], "(Package_Package Power(W)>3)");
    EXPECT_EQ(list[5]["AlertExpressionwithuid"], "($12$>3)");
    EXPECT_FALSE(list[5].contains("Status"));
    // A long display text is kept whole in the row and shown cut in its reason.
    EXPECT_EQ(list[7]["AlertExpression"], "(" + std::string(100'000, 'Q') + ">1)");
    EXPECT_EQ(list[7]["Status"], "Left out: \"" + std::string(64, 'Q') +
                                     "…\" (a text of 100000 bytes) is no value of this machine");
    EXPECT_EQ(list[8]["Status"],
              "Left out: Invalid display expression: the expression cannot be read (\"$12$>1" +
                  std::string(58, 'Y') + "…\" (a text of 100006 bytes): the constant \"1" +
                  std::string(63, 'Y') + "…\" (a text of 100001 bytes) is no number)");
    EXPECT_EQ(list[9]["Status"], "Left out: \"exp\" takes a text, not an array");
}

// Once the program is ending, the restore of a workspace's rows gives up instead of holding up
// the end: GetMonitorData answers a failure, and no row is restored.
TEST_F(AlertConsumerTest, TheProgramsEndStopsTheRestoreOfAWorkspacesRows) {
    rig.tree.staticData = {{"Package_Package Power(W)", "$12$"}};
    json conditions = json::array();
    for (int k = 0; k < 3; ++k)
        conditions.push_back({{"exp", "(Package_Package Power(W)>" + std::to_string(k) + ")"}, {"lvl", "1"}});
    controller->setWorkspaceJson(json{{"VornWorkSpace", {{"ALERTSCHECKED", {{"Condition", conditions}}}}}});
    rig.stopping = true;
    const auto replies = run({{"Command", "GetMonitorData"}}, /*expectThrow=*/true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "GetMonitorData GetMonitorDataRequest Failed");
    EXPECT_EQ(answer("LoadAlertsData"), json::array());
}

// A start that is refused opens no report, names what was named before and leaves a run that
// goes on as it was.
TEST_F(AlertConsumerTest, ARefusedStartOpensNothingAndKeepsTheRunningAlerts) {
    const auto reports = [this] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(folder.path() / "alert"))
            ++count;
        return count;
    };
    run({{"Command", "GetMonitorData"}});
    ASSERT_EQ(answer("AddToAlertList", "(A>1),1,($12$>1)"), 1);
    // Without "Args" a start is refused.
    EXPECT_EQ(answer("StartAlert", nullptr, /*expectThrow=*/true), "StartAlert StartAlertRequest Failed");
    EXPECT_EQ(reports(), 0u);
    EXPECT_EQ(answer("GetAlertFileName"), json::array({""}));
    EXPECT_TRUE(summaries().empty());

    start();
    const json named = answer("GetAlertFileName");
    ASSERT_EQ(reports(), 1u);
    ASSERT_EQ(answer("AddToAlertList", "(C>2),1,($12$>2)"), 2);
    EXPECT_EQ(answer("StartAlert", nullptr, /*expectThrow=*/true), "StartAlert StartAlertRequest Failed");
    EXPECT_EQ(reports(), 1u);
    EXPECT_EQ(answer("GetAlertFileName"), named);
    EXPECT_TRUE(controller->consumerRunning(FeatureConsumer::Alert));
    EXPECT_EQ(controller->alertThreadsAlive(), 2);
    EXPECT_EQ(answer("LoadAlertsData").size(), 2u);
    ASSERT_EQ(answer("StopAlert"), "no data");
    EXPECT_NE(test::readFile(named[0]).find("<div id=\"page2\""), std::string::npos);
}

}  // namespace
}  // namespace vorn
