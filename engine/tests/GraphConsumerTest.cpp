/*
 * Sends JSON commands through the graph and monitor handlers and checks the replies, the graph's
 * selection, the stored columns and rows, and the live pushes. Graph 1 is live: pollers read the
 * fake readers, and a thread stores and pushes the selected values. Graph 2 plots chosen columns
 * of a CSV log from the log folder. SetUp loads the monitor tree first, because a parameter is
 * added by a uid that the tree must know. The live tests depend on an order of calls: note how
 * many waits have begun, move the manual clock, then wait for the count or the message that shows
 * the turn is over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/CommandFactoryImpl.h"
#include "app/ServiceManager.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/GraphStore.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

// The graph and monitor handlers over a controller of fakes (polling every 500 ms); requests go
// through handleCommand as the dispatcher sends them.
class GraphTest : public ::testing::Test {
  protected:
    // Written without the settings lock, as no controller exists yet. It has to happen before
    // SetUp builds one, so that the log folder is known from the first request.
    GraphTest() { rig.settings.logPath = logFolder.string() + "/"; }

    void SetUp() override {
        // Both handlers share one controller, so a tree loaded through the monitor handler is the
        // one the graph handler looks uids up in.
        controller = std::make_shared<CommonController>(rig.dependencies(folder.path()));
        graph = std::make_shared<GraphCmdHandler>(controller);
        monitor = std::make_shared<MonitorCmdHandler>(controller);
        // Loads the tree. Its reply stays in the capture, so tests that count all messages start
        // from one.
        run(command("GetMonitorData"));
    }

    // Runs a command; returns what it sent.
    std::vector<json> run(const json& body, bool expectThrow = false) {
        // A command that fails both sends an error reply and passes its exception on; expectThrow
        // says which of the two endings is due. A mismatch is reported but the replies are still
        // returned.
        auto outcome = test::runRequest(*graph, *monitor, rig.capture, body, connection);
        EXPECT_EQ(outcome.threw, expectThrow) << body;
        return std::move(outcome.sent);
    }
    // command("AddParamToGraph1", "12,1") gives
    // {"Command":"AddParamToGraph1","params":{"Args":"12,1"}}. With null arguments "params" is
    // left out altogether, which is itself one of the bad inputs tested below.
    static json command(const std::string& name, json args = nullptr) {
        json body{{"Command", name}};
        if (!args.is_null()) body["params"] = {{"Args", std::move(args)}};
        return body;
    }
    // The reply must hold both keys: on a const JSON object operator[] neither adds a missing key
    // nor throws for it.
    static std::string messageOf(const json& reply) {
        return reply["CommandStatus"]["Message"].get<std::string>();
    }
    // The store is reached only inside withGraphStore's callback, so the list is copied out there
    // and compared afterwards.
    std::vector<std::int32_t> columns() {
        std::vector<std::int32_t> result;
        controller->withGraphStore([&](GraphStore& store) { result = store.columns(); });
        return result;
    }
    // The uids selected for the graph, found under key 3; no entry counts as none. These are
    // leaves only, while getGraphSelection() also holds groups and gives each uid its direction.
    std::set<std::int32_t> graphSet() {
        const auto selections = controller->getSelections();
        const auto it = selections.find(3);
        return it == selections.end() ? std::set<std::int32_t>{} : it->second;
    }
    // The stored rows as a points message; null when none.
    json stored() {
        // The text starts as "null" so that it parses to a null value when the store has no rows
        // and leaves it as it was. The window is a day in milliseconds, far wider than any test's
        // time span, so it covers all rows.
        std::string text = "null";
        controller->withGraphStore(
            [&](GraphStore& store) { store.GetGraphDataForNMinutes(false, text, 24 * 3'600'000); });
        return json::parse(text);
    }
    // StartGraph1; waits until both pollers and the live-graph thread wait on the clock.
    void startGraph() {
        // Read before the start, because the three threads may reach their waits before the reply
        // is checked. An ASSERT that fails in here leaves this helper only, not the test that
        // called it.
        const long blocked = rig.clock->begun();
        const auto replies = run(command("StartGraph1"));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(messageOf(replies[0]), "StartGraph1 Success");
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));
    }
    // Moves the clock and waits for the next message.
    json advanceForPush(std::chrono::milliseconds step) {
        // The size is taken before the clock moves; taken afterwards it could already include the
        // push, and the wait would look for one more. A timeout gives null, which callers test
        // for.
        const std::size_t before = rig.capture.size();
        rig.clock->advance(step);
        if (!rig.capture.waitForCount(before + 1)) return nullptr;
        return rig.capture.last();
    }

    // The order of these members matters. They are destroyed from last to first, so the handlers
    // and the controller go before the rig their callbacks point into, and the temporary folder
    // goes last. The log folder is made inside `folder`, which must therefore be built before it.
    TempFolder folder{"vorn-graph-engine"};
    std::filesystem::path logFolder = folder.makeFolder("log");
    EngineRig rig;
    // A made-up handle, never a real connection; the tests compare it to see that replies and
    // pushes go back to whoever asked.
    CommConnectionHandle connection = reinterpret_cast<CommConnectionHandle>(0x52);
    std::shared_ptr<CommonController> controller;
    std::shared_ptr<GraphCmdHandler> graph;
    std::shared_ptr<MonitorCmdHandler> monitor;
};

// The size and the names together fix the set: ten commands are served and these are ten different
// names, so "StopGraph2" is not one of them.
TEST_F(GraphTest, TheHandlerServesTheTenCommandsAndStopGraph2IsUnanswered) {
    EXPECT_EQ(graph->size(), 10u);
    for (const char* name :
         {"AddParamToGraph1", "AddParamToGraph2", "RemoveParamFromGraph1", "RemoveParamFromGraph2",
          "StartGraph1", "StartGraph2", "StopGraph1", "GetGraphPoints", "LoadGraph2File", "GetGraph2Details"})
        EXPECT_TRUE(graph->serves(name)) << name;
}

// Through the dispatcher, which answers a handler that fails before replying: "StopGraph2" reaches
// the graph handler and gets no reply at all, and the next request is served.
TEST_F(GraphTest, AStopGraph2RequestThroughTheDispatcherIsNotAnswered) {
    // The dispatcher runs over the fixture's own graph handler, so its replies still land in the
    // rig's capture.
    auto table = std::make_unique<CommandFactoryImpl>();
    table->addHandler(CommandHandlerKind::Graph, graph);
    ServiceManager dispatcher(std::move(table));
    // In this mode an answer the dispatcher makes itself goes to the registered observer. That
    // keeps the two sources apart: observer.texts for the dispatcher, rig.capture for the handler.
    dispatcher.setMode(ServiceManager::kObserverMode);
    struct Observer final : VornObserver {
        std::vector<std::string> texts;
        void sendResultMsg(CommMsg message) override { texts.push_back(message.data()); }
    } observer;
    dispatcher.registerObserver(&observer);
    const auto send = [&](const json& body) {
        const std::string text = body.dump();
        dispatcher.processCommand(CommMsg(connection, static_cast<std::int64_t>(text.size()), text.data()));
    };
    // Loaded up front so that the last request has a column 4 to choose; P4 is the fourth name
    // after the difference time.
    folder.write("log/run.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1,P2,P3,P4\r\n");
    run(command("LoadGraph2File", (logFolder / "run.csv").string()));
    const std::size_t before = rig.capture.size();
    send(command("StopGraph2"));
    // Arguments must make no difference: this form is met with the same silence as the bare one.
    send(json{{"Command", "StopGraph2"}, {"params", {{"Args", "1"}}}});
    EXPECT_EQ(observer.texts, std::vector<std::string>{});
    EXPECT_EQ(rig.capture.size(), before);
    // Shows that the unanswered requests left the dispatcher able to serve: exactly one message
    // comes, and it is the handler's.
    send(command("AddParamToGraph2", "4"));
    EXPECT_EQ(observer.texts, std::vector<std::string>{});
    ASSERT_EQ(rig.capture.size(), before + 1);
    EXPECT_EQ(rig.capture.last()["CommandStatus"]["Message"], "AddParamToGraph2 Success");
    // The observer is declared after the dispatcher and so is destroyed first; without this call
    // the dispatcher would be left with a pointer to a dead object.
    dispatcher.unregisterObserver(&observer);
}

TEST_F(GraphTest, AParameterJoinsWithItsColumnOnceAndAGroupAsItsLeaves) {
    // The controller works on a copy of the script, so the unit shows up only after the tree is
    // loaded again.
    rig.tree.index[12].param["unit"] = "W";
    run(command("GetMonitorData"));
    auto replies = run(command("AddParamToGraph1", "12,1"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["Data"], json({{"UID", "12"}, {"GraphDirection", "1"}, {"Unit", "W"}}));
    EXPECT_EQ(columns(), (std::vector<std::int32_t>{12}));

    // Uid 12 is already in the graph. The second add is refused and must not overwrite the
    // direction 1 given first.
    replies = run(command("AddParamToGraph1", "12,2"), true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(messageOf(replies[0]), "AddParamToGraph1 AddParamToGraphRequest Failed");
    EXPECT_EQ(controller->getGraphSelection(), (std::map<std::int32_t, std::int32_t>{{12, 1}}));

    // The group's leaves get columns (12 keeps its own) and enter the selection with 0.
    replies = run(command("AddParamToGraph1", "10,2"));
    EXPECT_EQ(replies[0]["Data"]["UID"], "10");
    EXPECT_EQ(columns(), (std::vector<std::int32_t>{12, 13, 14}));
    EXPECT_EQ(graphSet(), (std::set<std::int32_t>{12, 13, 14}));
    EXPECT_EQ(controller->getGraphSelection(),
              (std::map<std::int32_t, std::int32_t>{{10, 2}, {12, 1}, {13, 0}, {14, 0}}));

    // A list may mix groups and leaves. Group 10 takes 12, 13 and 14 out with it; 21 was never
    // added, yet naming it is no error. The reply repeats the list as it was sent.
    replies = run(command("RemoveParamFromGraph1", "10,21"));
    EXPECT_EQ(replies[0]["Data"], json({{"UID", "10,21"}}));
    EXPECT_TRUE(columns().empty());
    EXPECT_TRUE(graphSet().empty());
    // Added again, a parameter keeps its first direction in the pushes; the reply shows the new one.
    replies = run(command("AddParamToGraph1", "12,5"));
    EXPECT_EQ(replies[0]["Data"]["GraphDirection"], "5");
    EXPECT_EQ(controller->getGraphSelection().at(12), 1);
    // This has to take uid 12 out of the live graph although the command names graph 2: the add
    // that follows would be refused while 12 is still selected.
    replies = run(command("RemoveParamFromGraph2", "12"));
    EXPECT_EQ(replies[0]["Data"], json({{"UID", "12"}}));
    // Every list of the requests is cut alike: a final "," adds no empty field.
    replies = run(command("AddParamToGraph1", "12,1,"));
    EXPECT_EQ(replies[0]["Data"], json({{"UID", "12"}, {"GraphDirection", "1"}, {"Unit", "W"}}));
    EXPECT_EQ(graphSet(), (std::set<std::int32_t>{12}));
    replies = run(command("RemoveParamFromGraph1", "12,"));
    // The reply gives back the argument with its final comma, although the comma was ignored when
    // the list was cut.
    EXPECT_EQ(replies[0]["Data"], json({{"UID", "12,"}}));
    EXPECT_TRUE(graphSet().empty());
    EXPECT_TRUE(columns().empty());
}

// A uid the tree does not hold is removed as nothing: the request succeeds, and the known uids
// beside it are deselected and lose their columns.
TEST_F(GraphTest, RemovingUnknownUidsSucceedsAndStillRemovesTheKnownOnes) {
    struct Case {
        const char* command;
        const char* args;
        std::set<std::int32_t> graphedAfter;
    };
    // 2147483647 is the largest 32-bit signed number, so it is a well-formed uid that merely names
    // nothing in the tree. The last column gives what must remain from a start with 12 and 13.
    const Case cases[] = {
        {"RemoveParamFromGraph1", "99999", {12, 13}},
        {"RemoveParamFromGraph1", "12,99999", {13}},
        {"RemoveParamFromGraph1", "99999,2147483647,13", {12}},
        {"RemoveParamFromGraph2", "99999", {12, 13}},
        // A final "," adds no empty uid, as "AddParamToGraph1" reads "12,1,".
        {"RemoveParamFromGraph1", "12,", {13}},
        {"RemoveParamFromGraph1", "99999,13,", {12}},
    };
    for (const auto& c : cases) {
        // Puts back what the previous case removed. Only missing uids are added, since adding one
        // that is still graphed would be refused: after the case that leaves 13, just 12 is added.
        for (const std::int32_t uid : {12, 13}) {
            if (graphSet().count(uid) == 0) run(command("AddParamToGraph1", std::to_string(uid) + ",1"));
        }
        ASSERT_EQ(graphSet(), (std::set<std::int32_t>{12, 13})) << c.args;
        const auto replies = run(command(c.command, c.args));
        ASSERT_EQ(replies.size(), 1u) << c.args;
        // Compares the exact text. The keys come in alphabetical order because nlohmann::json
        // keeps an object's keys sorted.
        EXPECT_EQ(rig.capture.texts().back(),
                  std::string(R"({"Command":")") + c.command + R"(","CommandStatus":{"Message":")" +
                      c.command + R"( Success","Status":"Success"},"Data":{"UID":")" + c.args + R"("}})")
            << c.args;
        // Selection and columns must shrink together: a column left behind would go on being
        // stored, and a selected uid without one would have nowhere to go.
        EXPECT_EQ(graphSet(), c.graphedAfter) << c.args;
        EXPECT_EQ(columns(), std::vector<std::int32_t>(c.graphedAfter.begin(), c.graphedAfter.end()))
            << c.args;
    }
}

// One starting state serves all the cases: uid 12 graphed with direction 1 and run.csv loaded with
// no column chosen. Each bad request is followed by a check of that whole state, so a case that
// changes something is caught at itself and not further down.
TEST_F(GraphTest, BadInputAnswersTheErrorAndChangesNothing) {
    run(command("AddParamToGraph1", "12,1"));
    const std::string inside = (logFolder / "run.csv").string();
    folder.write("log/run.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\n");
    folder.write("outside.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\n");
    // The link lies inside the log folder but leads out of it, so a check of the path's text alone
    // would let it through. The cases try three ways out: a direct path, one with "..", and this
    // link.
    std::filesystem::create_symlink(folder.path() / "outside.csv", logFolder / "link.csv");
    run(command("LoadGraph2File", inside));
    struct Case {
        json request;
        std::string message;
    };
    // The texts are compared whole, including their middle word, which does not follow from the
    // command: "LoadGraph2File" is answered with "RemoveParamFromGraphRequest". A client that
    // matches on them depends on that.
    const std::string addFailed = "AddParamToGraph1 AddParamToGraphRequest Failed";
    const std::string removeFailed = "RemoveParamFromGraph1 RemoveParamFromGraphRequest Failed";
    const std::string pointsFailed = "GetGraphPoints StartGraphRequest Failed";
    const std::string loadFailed = "LoadGraph2File RemoveParamFromGraphRequest Failed";
    // Lists are refused as a whole: "12,x" starts with a uid that is graphed, yet 12 must stay.
    // Numbers too large for 32 bits, such as 99999999999, are refused rather than cut down.
    // Arguments of the wrong JSON type, 13 instead of "13,1", get the same error as unreadable
    // text.
    const std::vector<Case> cases = {
        {command("AddParamToGraph1", 13), addFailed},
        {command("AddParamToGraph1"), addFailed},
        {command("AddParamToGraph1", "abc"), addFailed},
        {command("AddParamToGraph1", "13"), addFailed},
        {command("AddParamToGraph1", "13,x"), addFailed},
        {command("AddParamToGraph1", "999,1"), addFailed},
        {command("AddParamToGraph1", "99999999999,1"), addFailed},
        {command("RemoveParamFromGraph1", "abc"), removeFailed},
        {command("RemoveParamFromGraph1", "12,x"), removeFailed},
        {command("RemoveParamFromGraph1", ""), removeFailed},
        // A negative uid names nothing; an empty field names one uid less than the list says.
        {command("AddParamToGraph1", "-1,1"), addFailed},
        {command("RemoveParamFromGraph1", "99999,-4,13"), removeFailed},
        {command("RemoveParamFromGraph1", "12,,13"), removeFailed},
        {command("RemoveParamFromGraph1", ",12"), removeFailed},
        {command("RemoveParamFromGraph1", "12,,"), removeFailed},
        // One spelling per number, as everywhere: no "+", no leading zero, no "-0".
        {command("AddParamToGraph1", "+13,1"), addFailed},
        {command("AddParamToGraph1", "013,1"), addFailed},
        {command("AddParamToGraph1", "13,+1"), addFailed},
        {command("AddParamToGraph1", "13,01"), addFailed},
        {command("AddParamToGraph1", "13,-0"), addFailed},
        {command("RemoveParamFromGraph1", "+12"), removeFailed},
        {command("RemoveParamFromGraph1", "012"), removeFailed},
        {command("RemoveParamFromGraph1", "99999,+12"), removeFailed},
        {command("RemoveParamFromGraph2", "+12"), "RemoveParamFromGraph2 RemoveParamFromGraphRequest Failed"},
        {command("RemoveParamFromGraph2", "012"), "RemoveParamFromGraph2 RemoveParamFromGraphRequest Failed"},
        {command("GetGraphPoints", "+5"), pointsFailed},
        {command("GetGraphPoints", "05"), pointsFailed},
        {command("AddParamToGraph2", "+1"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "01"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "-0"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("RemoveParamFromGraph2", "-1"), "RemoveParamFromGraph2 RemoveParamFromGraphRequest Failed"},
        {command("RemoveParamFromGraph2", "12,13"),
         "RemoveParamFromGraph2 RemoveParamFromGraphRequest Failed"},
        {command("GetGraphPoints", "0"), pointsFailed},
        {command("GetGraphPoints", "-3"), pointsFailed},
        {command("GetGraphPoints", "abc"), pointsFailed},
        {command("GetGraphPoints", "99999999999"), pointsFailed},
        {command("GetGraphPoints", 5), pointsFailed},
        {command("LoadGraph2File", (folder.path() / "outside.csv").string()), loadFailed},
        {command("LoadGraph2File", (logFolder / ".." / "outside.csv").string()), loadFailed},
        {command("LoadGraph2File", (logFolder / "link.csv").string()), loadFailed},
        {command("LoadGraph2File", 7), loadFailed},
        {command("LoadGraph2File", (logFolder / "missing.csv").string()), loadFailed},
        {command("AddParamToGraph2", "-1x"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "abc"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        // The file's columns are -1 (relative time), 0 and 1.
        {command("AddParamToGraph2", "2"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "-2"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "-3"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
        {command("AddParamToGraph2", "2147483647"), "AddParamToGraph2 AddParamToGraphRequest Failed"},
    };
    for (const auto& c : cases) {
        // A failure gives exactly one message: no success reply may have gone out before the error
        // was found.
        const auto replies = run(c.request, true);
        ASSERT_EQ(replies.size(), 1u) << c.request;
        EXPECT_EQ(messageOf(replies[0]), c.message) << c.request;
        EXPECT_EQ(replies[0]["CommandStatus"]["Status"], "error") << c.request;
        EXPECT_EQ(columns(), (std::vector<std::int32_t>{12})) << c.request;
        EXPECT_EQ(graphSet(), (std::set<std::int32_t>{12})) << c.request;
        EXPECT_EQ(controller->getGraphSelection(), (std::map<std::int32_t, std::int32_t>{{12, 1}}))
            << c.request;
        controller->withGraphStore([&](GraphStore& store) {
            // The store keeps the resolved path, so the expected one is resolved too; the
            // temporary folder may itself be reached through a link. A refused load must leave the
            // earlier file in place.
            EXPECT_EQ(store.offlineFilePath(), std::filesystem::canonical(inside).string()) << c.request;
            EXPECT_TRUE(store.offlineColumns().empty()) << c.request;
        });
    }
}

TEST_F(GraphTest, TheLiveGraphPushesAndStoresEachCycleThenPausesASecond) {
    // One uid from each reader, so a cycle has to join the values of both pollers: 12 belongs to
    // "CPU" and 21 to "PCH".
    run(command("AddParamToGraph1", "12,1"));
    run(command("AddParamToGraph1", "21,0"));
    startGraph();
    // Taken before the clock moves; the three threads that wake at 500 ms each begin one more
    // wait, which gives the plus three below.
    long blocked = rig.clock->begun();
    const json push = advanceForPush(500ms);
    ASSERT_FALSE(push.is_null());
    // The pollers wait for their next turn, the live graph in its pause.
    ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));
    EXPECT_EQ(push["Command"], "PlayGraph1");
    EXPECT_EQ(push["CommandStatus"], json({{"Status", "Success"}, {"Message", "PlayGraph1 Success"}}));
    ASSERT_EQ(push["Data"].size(), 2u);
    EXPECT_EQ(push["Data"][0]["Key"], 12);
    EXPECT_EQ(push["Data"][0]["Direction"], 1);
    EXPECT_EQ(push["Data"][1]["Key"], 21);
    // All elements of a cycle carry one time stamp, here the clock's starting time in milliseconds
    // plus the 500 it was moved.
    EXPECT_EQ(push["Data"][0]["Info"], push["Data"][1]["Info"]);
    EXPECT_EQ(push["Data"][0]["Info"], std::to_string(1'800'000'000'000 + 500));
    // Only the uid part is checked. The number after the colon counts the reader's polls, and how
    // many came before this cycle is not what the test is about.
    EXPECT_TRUE(push["Data"][0]["Value"].get<std::string>().starts_with("12:"));
    EXPECT_EQ(rig.capture.connections().back(), connection);
    // The row in the database must match what was pushed, so that points read back later agree
    // with those already drawn.
    const json row = stored();
    ASSERT_EQ(row["Data"].size(), 2u);
    EXPECT_EQ(row["Data"][0]["Value"], push["Data"][0]["Value"]);
    EXPECT_EQ(row["Data"][1]["Value"], push["Data"][1]["Value"]);
    EXPECT_EQ(row["Data"][0]["DateTime"], push["Data"][0]["DateTime"]);

    // The next turn is due at 1000 ms but the pause after the push lasts until 1500 ms.
    const std::size_t before = rig.capture.size();
    blocked = rig.clock->begun();
    rig.clock->advance(500ms);
    ASSERT_TRUE(rig.clock->waitForBegun(blocked + 2));  // the pollers' next turn
    EXPECT_EQ(rig.capture.size(), before);
    // At 1500 ms the pause ends and the overdue turn runs. Two stored cycles of two values make
    // the four elements expected next.
    EXPECT_FALSE(advanceForPush(500ms).is_null());
    EXPECT_EQ(stored()["Data"].size(), 4u);

    // Stopping answers three times: its own success, a "StopGraph2" message with an empty text,
    // and its own success again. The number and the order are both checked.
    const auto replies = run(command("StopGraph1"));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(messageOf(replies[0]), "StopGraph1 Success");
    EXPECT_EQ(replies[1],
              json::parse(R"({"Command":"StopGraph2","CommandStatus":{"Message":"","Status":"Success"}})"));
    EXPECT_EQ(messageOf(replies[2]), "StopGraph1 Success");
    // The thread is over by the time the command returns. That is why the size can be compared
    // directly after a jump of ten seconds, with no wait for a late push.
    EXPECT_FALSE(controller->graphThreadActive());
    const std::size_t after = rig.capture.size();
    rig.clock->advance(10s);
    EXPECT_EQ(rig.capture.size(), after);
}

// The group was added with direction 2, but its leaves joined with 0, and it is their direction
// that the pushes show.
TEST_F(GraphTest, AGroupIsPushedAndStoredAsItsLeaves) {
    run(command("AddParamToGraph1", "10,2"));
    startGraph();
    const json push = advanceForPush(500ms);
    ASSERT_EQ(push["Data"].size(), 3u);
    for (const auto& element : push["Data"]) EXPECT_EQ(element["Direction"], 0) << element;
    const json row = stored();
    ASSERT_EQ(row["Data"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The same uid is a number in the live push and a string in the points read from the
        // store, so one side is converted before comparing.
        EXPECT_EQ(row["Data"][i]["Key"], std::to_string(push["Data"][i]["Key"].get<int>()));
        EXPECT_EQ(row["Data"][i]["Value"], push["Data"][i]["Value"]);
    }
    run(command("StopGraph1"));
}

// With nothing selected a turn comes to nothing: no row, no message.
TEST_F(GraphTest, AnEmptySelectionStoresAndPushesNothing) {
    startGraph();
    const long blocked = rig.clock->begun();
    rig.clock->advance(500ms);
    ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));  // no pause: the thread waits for its next turn
    EXPECT_EQ(rig.capture.size(), 2u);                  // GetMonitorData, StartGraph1
    EXPECT_TRUE(stored().is_null());
}

TEST_F(GraphTest, GetGraphPointsRepliesThenPushesThePointsTwice) {
    // Nothing is stored yet, so both pushes after the reply are plain null rather than messages
    // with empty data.
    auto replies = run(command("GetGraphPoints", "5"));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(messageOf(replies[0]), "GetGraphPoints Success");
    EXPECT_TRUE(replies[1].is_null());
    EXPECT_TRUE(replies[2].is_null());
    EXPECT_EQ(rig.capture.connections().back(), connection);  // before any Start: the request's

    run(command("AddParamToGraph1", "12,1"));
    // Rows are stored directly, at 60,000, 120,000 and 180,000 ms, so no thread or clock is
    // involved.
    controller->withGraphStore([](GraphStore& store) {
        for (std::int64_t t = 1; t <= 3; ++t) store.storeCycle({t * 60'000, "d", {{12, std::to_string(t)}}});
    });
    replies = run(command("GetGraphPoints", "1"));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[1], replies[2]);
    // One minute before the newest row is 120,000 ms. The row at exactly that time is left out,
    // which leaves the one at 180,000.
    ASSERT_EQ(replies[1]["Data"].size(), 1u);  // newer than a minute before the newest
    EXPECT_EQ(replies[1]["Data"][0]["Value"], "3");

    // A read past the cap is answered by the error alone.
    controller->withGraphStore([](GraphStore& store) {
        // The value alone is as long as the whole cap, so anything put around it goes over. It
        // lies a minute after the third row, which puts it alone in the window of one minute.
        store.storeCycle({240'000, "d", {{12, std::string(GraphStore::kMaxAnswerBytes, 'x')}}});
    });
    // The points are read before the first reply is sent; otherwise a success would precede the
    // error.
    replies = run(command("GetGraphPoints", "1"), true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(messageOf(replies[0]), "GetGraphPoints StartGraphRequest Failed");
}

// Guards against a deadlock: stopping must not need the store while the graph thread is queued for
// it. The holder keeps the store busy until the stop is under way, so the turn cannot have
// finished first.
TEST_F(GraphTest, StopGraph1EndsTheThreadWhileAStoreWaitsForTheDatabase) {
    run(command("AddParamToGraph1", "12,1"));
    startGraph();
    std::promise<void> locked;
    std::thread holder([&] {
        controller->withGraphStore([&](GraphStore&) {
            locked.set_value();
            // Held until StopGraph1 has cleared the running flag (bounded).
            for (int i = 0; i < 20'000 && controller->consumerRunning(FeatureConsumer::Graph); ++i)
                std::this_thread::sleep_for(1ms);
        });
    });
    // The clock may move only once the holder has the store; sooner, the turn could store its row
    // before the stop.
    locked.get_future().wait();
    rig.clock->advance(500ms);  // the turn comes due and waits for the database
    const auto replies = run(command("StopGraph1"));
    holder.join();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(messageOf(replies[0]), "StopGraph1 Success");
    EXPECT_FALSE(controller->graphThreadActive());
    // The waiting turn got the store after the running flag was cleared and must then store
    // nothing.
    EXPECT_TRUE(stored().is_null());
}

TEST_F(GraphTest, TheWorkspaceGraphMarksComeBackWithTheirColumns) {
    // A marked leaf, a marked group and a uid the tree does not hold. The group brings in its leaf
    // 21 with direction 0, and 999 is dropped without failing the load.
    rig.tree.graphMarks = {{13, 2}, {20, 1}, {999, 1}};
    const auto replies = run(command("GetMonitorData"));
    EXPECT_EQ(messageOf(replies[0]), "GetMonitorData Success");
    EXPECT_EQ(graphSet(), (std::set<std::int32_t>{13, 21}));
    EXPECT_EQ(controller->getGraphSelection(),
              (std::map<std::int32_t, std::int32_t>{{13, 2}, {20, 1}, {21, 0}}));
    EXPECT_EQ(columns(), (std::vector<std::int32_t>{13, 21}));
    // Loaded again, the marks keep their columns.
    run(command("GetMonitorData"));
    EXPECT_EQ(columns(), (std::vector<std::int32_t>{13, 21}));
}

TEST_F(GraphTest, TheOfflineGraphPlotsTheChosenColumnsOfALog) {
    // The quoted cell holds a comma, so the row must be read by CSV rules; cut at every comma, P2
    // would give only a part of it.
    folder.write("log/run.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\r\n"
                 "14/12/2026,03:00:00:000,0,0,1.5,\"a,b\"\r\n");
    run(command("LoadGraph2File", (logFolder / "run.csv").string()));
    auto replies = run(command("GetGraph2Details"));
    // The names start at the difference time, which is index 0; that makes P1 index 1 and P2 index
    // 2. Date and time are not offered as columns, since they go into each point's "Info".
    EXPECT_EQ(replies[0]["Data"], json({{"Name", "CSV"}, {"Row", {"Diff time(mS)", "P1", "P2"}}}));
    replies = run(command("AddParamToGraph2", "2"));
    // The uid comes back as a number here, while the graph 1 commands reply with text.
    EXPECT_EQ(replies[0]["Data"], json({{"UID", 2}}));
    replies = run(command("StartGraph2"));
    EXPECT_EQ(replies[0]["Data"],
              json::array({{{"Key", "2"}, {"Value", "a,b"}, {"Info", "14/12/2026 03:00:00:000"}}}));
    // A log removed since it was loaded has no points to give.
    std::filesystem::remove(logFolder / "run.csv");
    // The rows are read when the graph starts, not when the log is loaded, so a successful load
    // does not promise points.
    replies = run(command("StartGraph2"), true);
    EXPECT_EQ(messageOf(replies.at(0)), "StartGraph2 StartGraphRequest Failed");
}

// A log of no line (prepared, never started) is taken, but its details and its columns are
// refused: it has no columns to plot. The header line alone gives its columns and no point.
TEST_F(GraphTest, AnEmptyLogHasNoDetailsAndAHeaderAloneHasNoPoints) {
    const std::string noPoints =
        R"({"Command":"StartGraph2","CommandStatus":{"Message":"StartGraph2 StartGraphRequest Failed",)"
        R"("Status":"error"}})";
    // Nothing was loaded yet, so there are no columns to describe.
    EXPECT_EQ(messageOf(run(command("GetGraph2Details"), true).at(0)),
              "GetGraph2Details RemoveParamFromGraphRequest Failed")
        << "nothing loaded";
    EXPECT_EQ(run(command("StartGraph2"), true).at(0).dump(), noPoints) << "nothing loaded";
    EXPECT_EQ(messageOf(run(command("LoadGraph2File", (logFolder / "missing.csv").string()), true).at(0)),
              "LoadGraph2File RemoveParamFromGraphRequest Failed");
    // A refused load must not leave a half-set file behind: the answer is the same as with nothing
    // loaded.
    EXPECT_EQ(run(command("StartGraph2"), true).at(0).dump(), noPoints) << "after a refused load";
    folder.write("log/empty.csv", "");
    EXPECT_EQ(messageOf(run(command("LoadGraph2File", (logFolder / "empty.csv").string())).at(0)),
              "LoadGraph2File Success");
    EXPECT_EQ(messageOf(run(command("GetGraph2Details"), true).at(0)),
              "GetGraph2Details RemoveParamFromGraphRequest Failed");
    // Even 0 and -1, which name the time columns of a normal log, are refused when the file has no
    // header to take them from.
    for (const char* index : {"1", "0", "-1"}) {
        EXPECT_EQ(messageOf(run(command("AddParamToGraph2", index), true).at(0)),
                  "AddParamToGraph2 AddParamToGraphRequest Failed")
            << index;
    }
    controller->withGraphStore([](GraphStore& store) { EXPECT_TRUE(store.offlineColumns().empty()); });
    folder.write("log/header.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\r\n");
    run(command("LoadGraph2File", (logFolder / "header.csv").string()));
    auto replies = run(command("GetGraph2Details"));
    const std::string details =
        "{\"Command\":\"GetGraph2Details\",\"CommandStatus\":{\"Message\":"
        "\"GetGraph2Details Success\",\"Status\":\"Success\"},\"Data\":{\"Name\":"
        "\"CSV\",\"Row\":[\"Diff time(mS)\",\"P1\"]}}";
    EXPECT_EQ(replies.at(0).dump(), details);
    // P1 can be chosen from the header alone. Without rows the start then succeeds with null data,
    // unlike the failures above.
    run(command("AddParamToGraph2", "1"));
    replies = run(command("StartGraph2"));
    EXPECT_EQ(replies.at(0)["Data"].dump(), "null");
}

// Before "GetToolInfo" (the settings name no log folder yet) a log of the user's log folder, where
// the log consumer writes it, is loaded; one outside it is refused.
TEST_F(GraphTest, BeforeGetToolInfoALogOfTheUsersLogFolderIsLoaded) {
    AppSettings settings = rig.settings;
    // With an empty log path in the settings the controller has to fall back on the user's
    // folders.
    settings.logPath.clear();
    rig.setSettings(settings);
    // The home lies inside the temporary folder, so the fallback is exercised without touching the
    // real one.
    const UserFolders user = userFoldersBelow((folder.path() / "home" / "Documents").string() + "/");
    folder.write("home/Documents/Vornhome/log/run.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\r\n");
    // Set after SetUp has built the controller; it takes effect because the rig looks the function
    // up at each call.
    rig.userFolders = [user] { return user; };
    auto replies = run(command("LoadGraph2File", user.log + "run.csv"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(messageOf(replies[0]), "LoadGraph2File Success");
    replies = run(command("GetGraph2Details"));
    EXPECT_EQ(replies.at(0)["Data"], json({{"Name", "CSV"}, {"Row", {"Diff time(mS)", "P1"}}}));
    replies = run(command("LoadGraph2File", (logFolder / "run.csv").string()), /*expectThrow=*/true);
    EXPECT_EQ(messageOf(replies.at(0)), "LoadGraph2File RemoveParamFromGraphRequest Failed");
}

// -1 plots the relative time; an index before it names no column and is refused.
TEST_F(GraphTest, TheOfflineGraphTakesNegativeIndexes) {
    // The relative time is 250 and the difference 0, so the value plotted for -1 shows which of
    // the two columns was read.
    folder.write("log/run.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1\r\n"
                 "14/12/2026,03:00:00:000,250,0,1.5\r\n");
    run(command("LoadGraph2File", (logFolder / "run.csv").string()));
    EXPECT_EQ(messageOf(run(command("AddParamToGraph2", "-3"), true).at(0)),
              "AddParamToGraph2 AddParamToGraphRequest Failed");
    // The replies are compared as text to see that the index is written as a bare number, with its
    // minus sign.
    for (const char* index : {"-1", "1"}) {
        const auto replies = run(command("AddParamToGraph2", index));
        ASSERT_EQ(replies.size(), 1u) << index;
        EXPECT_EQ(
            rig.capture.texts().back(),
            std::string(R"({"Command":"AddParamToGraph2","CommandStatus":{"Message":"AddParamToGraph2 )") +
                R"(Success","Status":"Success"},"Data":{"UID":)" + index + "}}")
            << index;
    }
    // One row with two chosen columns gives two points under the same time, the column chosen
    // first coming first. Keys and values are strings, the values just as the log spells them.
    run(command("StartGraph2"));
    EXPECT_EQ(
        rig.capture.texts().back(),
        R"({"Command":"StartGraph2","CommandStatus":{"Message":"StartGraph2 Success","Status":"Success"},)"
        R"("Data":[{"Info":"14/12/2026 03:00:00:000","Key":"-1","Value":"250"},)"
        R"({"Info":"14/12/2026 03:00:00:000","Key":"1","Value":"1.5"}]})");
}

// An hour of a log at one row a second with four chosen columns: far more than the live graph's
// 2 MB of counted bytes, and answered whole.
TEST_F(GraphTest, StartGraph2AnswersAnHourOfFourColumns) {
    std::string log = "Date,Time,Relative Time(mS),Diff time(mS),P1(W),P2(W),P3(C),P4(MHz)\r\n";
    // Each cell tells its own place: row 3599, column 4 gives "35994.25". A swapped row or column
    // therefore shows up as a wrong value.
    const auto cell = [](int row, int column) { return std::to_string(row * 10 + column) + ".25"; };
    for (int row = 0; row < 3600; ++row) {
        // The text is 12 characters, as in "00:59:59:000", plus the terminating zero, so 16 bytes
        // hold it.
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d:000", row / 3600, row / 60 % 60, row % 60);
        log += "14/12/2026," + std::string(time) + "," + std::to_string(row * 1000) + ",1000";
        for (int column = 1; column <= 4; ++column) log += "," + cell(row, column);
        log += "\r\n";
    }
    folder.write("log/hour.csv", log);
    run(command("LoadGraph2File", (logFolder / "hour.csv").string()));
    for (const char* index : {"1", "2", "3", "4"}) run(command("AddParamToGraph2", index));

    const auto replies = run(command("StartGraph2"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(messageOf(replies[0]), "StartGraph2 Success");
    const json& points = replies[0]["Data"];
    // Points run row by row and by column within a row, so row r and column c are at 4 * r + c -
    // 1. The last one is 4 * 3599 + 3 = 14399.
    ASSERT_EQ(points.size(), 4u * 3600u);
    EXPECT_EQ(points[0], json({{"Key", "1"}, {"Value", "1.25"}, {"Info", "14/12/2026 00:00:00:000"}}));
    EXPECT_EQ(points[4 * 3599 + 3],
              json({{"Key", "4"}, {"Value", "35994.25"}, {"Info", "14/12/2026 00:59:59:000"}}));
    // Checks a sample instead of all 14,400. The step 997 leaves 1 when divided by 4, so
    // successive samples move through the four columns while they spread over the hour.
    for (std::size_t i = 0; i < points.size(); i += 997)
        EXPECT_EQ(points[i]["Value"], cell(static_cast<int>(i / 4), static_cast<int>(i % 4) + 1)) << i;
}

}  // namespace
}  // namespace vorn
