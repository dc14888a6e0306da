#include <gtest/gtest.h>

#include <thread>

#include "app/CommandTable.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

// The monitor handler over a controller of fakes; requests go through handleCommand as the
// dispatcher sends them.
class MonitorTest : public ::testing::Test {
  protected:
    explicit MonitorTest(bool client = true) { rig.client = client; }

    void SetUp() override {
        controller = std::make_shared<CommonController>(rig.dependencies(folder.path()));
        handler = std::make_shared<MonitorCmdHandler>(controller);
    }

    // Runs a command; returns the replies it sent.
    std::vector<json> run(const json& body, bool expectThrow = false) {
        const std::size_t before = rig.capture.size();
        json request = body;
        CommMsg msg = test::request(body, connection);
        if (expectThrow) {
            EXPECT_ANY_THROW(handler->handleCommand(request, msg)) << body;
        } else {
            EXPECT_NO_THROW(handler->handleCommand(request, msg)) << body;
        }
        const auto all = rig.capture.messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }
    std::set<std::int32_t> set(std::int32_t consumer) {
        const auto selections = controller->getSelections();
        const auto it = selections.find(consumer);
        return it == selections.end() ? std::set<std::int32_t>{} : it->second;
    }
    static json command(const std::string& name, json args = nullptr) {
        json body{{"Command", name}};
        if (!args.is_null()) body["params"] = {{"Args", std::move(args)}};
        return body;
    }
    // Starts the monitor and waits until the two pollers and the push thread wait on the clock.
    void startMonitor() {
        const auto replies = run(command("StartMonitor"));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "StartMonitor Success");
        ASSERT_TRUE(rig.clock->waitForBegun(static_cast<long>(controller->readerKeys().size()) + 1));
    }
    // Moves the clock one display period and waits for the push that follows and the end of its
    // turn.
    json nextPush() {
        const auto turns = controller->monitorPushTurns();
        const std::size_t before = rig.capture.size();
        rig.clock->advance(1000ms);
        if (!rig.capture.waitForCount(before + 1) || !waitForPushTurns(turns + 1)) return nullptr;
        return rig.capture.last();
    }
    // Moves the clock one display period and waits until the push turn of the period has ended
    // (its push, if any, has been sent).
    void periodWithoutPush() {
        const auto turns = controller->monitorPushTurns();
        const long blocked = rig.clock->begun();
        rig.clock->advance(1000ms);
        ASSERT_TRUE(waitForPushTurns(turns + 1));
        // Pollers (two turns each) and the push thread block again: the period's values are in.
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));
    }
    // Waits (real time, bounded) until the push thread has ended `count` turns.
    bool waitForPushTurns(std::uint64_t count) {
        for (int i = 0; i < 20000 && controller->monitorPushTurns() < count; ++i)
            std::this_thread::sleep_for(1ms);
        return controller->monitorPushTurns() >= count;
    }

    TempFolder folder{"vorn-engine"};
    EngineRig rig;
    CommConnectionHandle connection = reinterpret_cast<CommConnectionHandle>(0x51);
    std::shared_ptr<CommonController> controller;
    std::shared_ptr<MonitorCmdHandler> handler;
};

TEST_F(MonitorTest, TheHandlerServesExactlyTheMonitorCommands) {
    std::size_t names = 0;
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Monitor) continue;
        ++names;
        EXPECT_TRUE(handler->serves(std::string(entry.name))) << entry.name;
    }
    EXPECT_EQ(handler->size(), names);
    // A name without an operation is left unanswered, and the handler goes on.
    json request{{"Command", "StartLogging"}};
    CommMsg msg = test::request(request);
    EXPECT_NO_THROW(handler->handleCommand(request, msg));
    EXPECT_EQ(rig.capture.size(), 0u);
}

TEST_F(MonitorTest, GetMonitorDataRepliesTheTreeAndSelectsTheWorkspaceMarks) {
    rig.tree.monitorMarks = {12};
    rig.tree.graphMarks = {{13, 2}};
    const auto replies = run(command("GetMonitorData"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["Data"], json({{"Name", "Monitor All"}}));
    EXPECT_FALSE(replies[0].contains("TableHeader"));
    EXPECT_EQ(set(0), std::set<std::int32_t>{12});
    EXPECT_EQ(set(1), std::set<std::int32_t>{12});
    EXPECT_EQ(set(3), std::set<std::int32_t>{13});
    EXPECT_EQ(controller->getGraphSelection(), (std::map<std::int32_t, std::int32_t>{{13, 2}}));
}

// The tree's compact text reaches the client byte for byte inside the reply.
TEST_F(MonitorTest, GetMonitorDataRepliesTheTreeTextAsItIs) {
    rig.tree.treeText =
        R"([{"Index":"0","Name":"Température \"max\"","Treelist":[{"Index":3,"x":1.5e-07}]}])";
    run(command("GetMonitorData"));
    EXPECT_EQ(
        rig.capture.texts().back(),
        R"({"Command":"GetMonitorData","CommandStatus":{"Message":"GetMonitorData Success","Status":"Success"},)"
        R"("Data":[{"Index":"0","Name":"Température \"max\"","Treelist":[{"Index":3,"x":1.5e-07}]}]})");
}

TEST_F(MonitorTest, AFailedTreeBuildAnswersTheError) {
    rig.tree.createResult = 1;
    const auto replies = run(command("GetMonitorData"), /*expectThrow=*/true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "GetMonitorData GetMonitorDataRequest Failed");
    EXPECT_EQ(replies[0]["CommandStatus"]["Status"], "error");
}

TEST_F(MonitorTest, GetCommonDataBuildsTheTreeOnce) {
    auto replies = run(command("GetCommonData"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["Data"][0]["pluginName"], "CPU Component");
    const auto first = rig.lastTree;
    run(command("GetCommonData"));
    EXPECT_EQ(rig.lastTree, first);
}

// Valid text is written as it is; text with a byte that is not UTF-8 is written again with that
// byte dropped (and the rest escaped, which the reply's envelope reads back as the characters).
TEST_F(MonitorTest, GetCommonDataDropsOnlyBytesThatAreNotUtf8) {
    struct Case {
        const char* title;
        std::string name;
        std::string data;
    };
    const Case cases[] = {
        {"valid", "Temp\xC3\xA9rature 45\xC2\xB0", "[{\"pluginName\":\"Temp\xC3\xA9rature 45\xC2\xB0\"}]"},
        {"an invalid byte", "Temp\xC3\xA9rature\xFF 45\xC2\xB0",
         "[{\"pluginName\":\"Temp\xC3\xA9rature 45\xC2\xB0\"}]"},
        {"a cut sequence", "\xE2\x82 \xE2\x82\xAC", "[{\"pluginName\":\" \xE2\x82\xAC\"}]"},
    };
    for (const auto& c : cases) {
        rig.tree.commonData = json::array({{{"pluginName", c.name}}});
        run(command("GetMonitorData"));  // a new tree, holding the case's data
        run(command("GetCommonData"));
        EXPECT_EQ(rig.capture.texts().back(),
                  R"({"Command":"GetCommonData","CommandStatus":{"Message":"GetCommonData Success",)"
                  R"("Status":"Success"},"Data":)" +
                      c.data + "}")
            << c.title;
    }
}

TEST_F(MonitorTest, AddToMonitorListTextSelectsMonitorAndLogAnArrayTheConsumerOnly) {
    run(command("GetMonitorData"));
    auto replies = run(command("AddToMonitorList", "12"));
    EXPECT_EQ(replies.at(0)["CommandStatus"]["Message"], "AddToMonitorList Success");
    EXPECT_EQ(set(0), std::set<std::int32_t>{12});
    EXPECT_EQ(set(1), std::set<std::int32_t>{12});
    run(command("AddToMonitorList", json::array({"13", 14})));
    EXPECT_EQ(set(0), (std::set<std::int32_t>{12, 13, 14}));
    EXPECT_EQ(set(1), std::set<std::int32_t>{12});
    replies = run(command("RemoveFromMonitorList", "12"));
    EXPECT_EQ(replies.at(0)["CommandStatus"]["Message"], "RemoveFromMonitorList Success");
    EXPECT_EQ(set(0), (std::set<std::int32_t>{13, 14}));
    EXPECT_TRUE(set(1).empty());
}

TEST_F(MonitorTest, BadInputAnswersTheErrorAndSelectsNothing) {
    run(command("GetMonitorData"));
    const std::vector<std::pair<std::string, json>> cases = {
        {"AddToMonitorList", command("AddToMonitorList")},
        {"AddToMonitorList", command("AddToMonitorList", 12)},
        {"AddToMonitorList", command("AddToMonitorList", "12x")},
        {"AddToMonitorList", command("AddToMonitorList", "")},
        {"AddToMonitorList", command("AddToMonitorList", " 12")},
        {"AddToMonitorList", json{{"Command", "AddToMonitorList"}, {"params", json::array({"12"})}}},
        {"RemoveFromMonitorList", command("RemoveFromMonitorList", "abc")},
        {"RemoveFromMonitorList", command("RemoveFromMonitorList", json::array({"12"}))},
    };
    for (const auto& [name, body] : cases) {
        const auto replies = run(body);
        ASSERT_EQ(replies.size(), 1u) << body;
        const std::string failure =
            name == "AddToMonitorList" ? "AddToMonitorList Failed" : "RemoveFromMonitorListRequest Failed";
        EXPECT_EQ(replies[0]["CommandStatus"]["Message"], name + " " + failure) << body;
        EXPECT_EQ(replies[0]["CommandStatus"]["Status"], "error") << body;
        EXPECT_TRUE(controller->getSelections().empty()) << body;
    }
    EXPECT_TRUE(rig.cpu->told().empty());
}

// A removal of something that is no uid is refused and keeps the selection.
TEST_F(MonitorTest, ARemovalOfNoUidKeepsTheSelection) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "12"));
    const json notUids[] = {"-1", "+12",   "12.0", "1e1", "12x", "", "2147483648", "9223372036854775808",
                            12,   nullptr, "012",  "-0",  "+0"};
    for (const json& bad : notUids) {
        const auto replies = run(command("RemoveFromMonitorList", bad));
        ASSERT_EQ(replies.size(), 1u) << bad;
        EXPECT_EQ(replies[0].dump(),
                  R"({"Command":"RemoveFromMonitorList","CommandStatus":{"Message":"RemoveFromMonitorList )"
                  R"(RemoveFromMonitorListRequest Failed","Status":"error"}})")
            << bad;
        EXPECT_EQ(set(0), std::set<std::int32_t>{12}) << bad;
        EXPECT_EQ(set(1), std::set<std::int32_t>{12}) << bad;
    }
}

// A list the client kept from an earlier tree: the uids this tree knows are selected, the stale
// ones are left out, and the request succeeds.
TEST_F(MonitorTest, StaleUidsAreLeftOutOfAList) {
    run(command("GetMonitorData"));
    const json list = json::array({"99", "12", 13, "14", 2147483647});
    auto replies = run(command("AddToMonitorList", list));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "AddToMonitorList Success");
    EXPECT_EQ(set(0), (std::set<std::int32_t>{12, 13, 14}));
    EXPECT_TRUE(set(1).empty());
    EXPECT_EQ(rig.cpu->told(),
              (std::vector<std::pair<std::int32_t, bool>>{{12, true}, {13, true}, {14, true}}));

    // One stale uid alone selects or removes nothing and is no failure.
    for (const char* name : {"AddToMonitorList", "RemoveFromMonitorList"}) {
        replies = run(command(name, "99"));
        ASSERT_EQ(replies.size(), 1u) << name;
        EXPECT_EQ(replies[0]["CommandStatus"]["Message"], std::string(name) + " Success");
        EXPECT_EQ(set(0), (std::set<std::int32_t>{12, 13, 14})) << name;
    }
    EXPECT_EQ(rig.cpu->told().size(), 3u);
    EXPECT_TRUE(rig.pch->told().empty());
}

// A list with an element that is no uid is refused whole: its good uids are not chosen either.
TEST_F(MonitorTest, AnElementThatIsNoUidRefusesTheWholeList) {
    run(command("GetMonitorData"));
    const json notUids[] = {1.5,
                            "abc",
                            nullptr,
                            "2147483648",
                            -5,
                            "-1",
                            "+12",
                            "012",
                            "-0",
                            json::object({{"a", 1}}),
                            json::array({"21"}),
                            4294967308u,
                            9223372036854775808u,
                            true};
    for (const json& bad : notUids) {
        const auto replies = run(command("AddToMonitorList", json::array({"12", bad, 13})));
        ASSERT_EQ(replies.size(), 1u) << bad;
        EXPECT_EQ(replies[0].dump(),
                  R"({"Command":"AddToMonitorList","CommandStatus":{"Message":"AddToMonitorList )"
                  R"(AddToMonitorList Failed","Status":"error"}})")
            << bad;
        EXPECT_TRUE(controller->getSelections().empty()) << bad;
    }
    const auto replies =
        run(command("AddToMonitorList", json::array({json::object({{"a", 1}}), -1, 9223372036854775808u})));
    EXPECT_EQ(replies.at(0)["CommandStatus"]["Message"], "AddToMonitorList AddToMonitorList Failed");
    EXPECT_EQ(run(command("AddToMonitorList", "-1")).at(0)["CommandStatus"]["Message"],
              "AddToMonitorList AddToMonitorList Failed");
    EXPECT_TRUE(controller->getSelections().empty());
    EXPECT_TRUE(rig.cpu->told().empty());
}

TEST_F(MonitorTest, PushesOnlyBetweenMonitorViewAndOtherView) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", json::array({"12", "21"})));
    controller->selectParam(13, FeatureConsumer::Log, true);  // never pushed
    startMonitor();
    periodWithoutPush();
    EXPECT_EQ(rig.capture.size(), 3u);  // GetMonitorData, AddToMonitorList, StartMonitor

    EXPECT_TRUE(run(command("MonitorView")).empty());
    json push = nextPush();
    ASSERT_FALSE(push.is_null());
    EXPECT_EQ(push["Command"], "StartMonitor");
    EXPECT_EQ(push["CommandStatus"], json({{"Status", "Success"}, {"Message", ""}}));
    ASSERT_EQ(push["Data"].size(), 2u);
    EXPECT_EQ(push["Data"][0]["Key"], 12);
    EXPECT_EQ(push["Data"][1]["Key"], 21);
    EXPECT_TRUE(push["Data"][0]["Value"].get<std::string>().starts_with("12:"));
    EXPECT_EQ(rig.capture.connections().back(), connection);

    EXPECT_TRUE(run(command("OtherView")).empty());
    const std::size_t before = rig.capture.size();
    periodWithoutPush();
    EXPECT_EQ(rig.capture.size(), before);
    run(command("MonitorView"));
    EXPECT_FALSE(nextPush().is_null());
}

TEST_F(MonitorTest, NothingSelectedOrSampledSendsNothing) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "31"));  // its reader is absent: never sampled
    startMonitor();
    run(command("MonitorView"));
    const std::size_t before = rig.capture.size();
    periodWithoutPush();
    EXPECT_EQ(rig.capture.size(), before);
}

TEST_F(MonitorTest, StopMonitorAnswersWithoutTheClockAndNothingIsPushedAfter) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "12"));
    startMonitor();
    run(command("MonitorView"));
    ASSERT_FALSE(nextPush().is_null());
    const auto replies = run(command("StopMonitor"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "StopMonitor Success");
    EXPECT_FALSE(controller->monitorPushActive());
    EXPECT_EQ(controller->pollingThreadCount(), 0u);
    EXPECT_TRUE(controller->getValueMap().empty());
    const std::size_t after = rig.capture.size();
    rig.clock->advance(10s);
    EXPECT_EQ(rig.capture.size(), after);
}

TEST_F(MonitorTest, ASecondStartIsAnsweredAtOnceAndLeavesOnePushThread) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "12"));
    startMonitor();
    run(command("MonitorView"));
    const auto replies = run(command("StartMonitor"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "StartMonitor Success");
    const std::size_t before = rig.capture.size();
    periodWithoutPush();
    EXPECT_EQ(rig.capture.size(), before + 1);  // one push, not two
    run(command("StopMonitor"));
}

TEST_F(MonitorTest, ABadValueTextIsSentReplaced) {
    rig.cpu->setValueText(std::string("4\xff W"));
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "12"));
    startMonitor();
    run(command("MonitorView"));
    const json push = nextPush();
    ASSERT_FALSE(push.is_null());
    EXPECT_EQ(push["Data"][0]["Value"], "4\xEF\xBF\xBD W");
}

TEST_F(MonitorTest, ANonPositivePeriodFailsTheStart) {
    rig.settings.displayRefreshTime = 0;
    const auto replies = run(command("StartMonitor"), /*expectThrow=*/true);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "StartMonitor StartMonitorRequest Failed");
    EXPECT_FALSE(controller->consumerRunning(FeatureConsumer::Monitor));
    EXPECT_FALSE(controller->readersRunning());
}

TEST_F(MonitorTest, ThePushIsCompactJsonOfTheMonitoredValuesInUidOrder) {
    rig.cpu->setValueText("say \"hi\" \\ \x01 45 C");
    rig.pch->setValueText("7.250000 W");
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", json::array({"21", "14", "12"})));
    controller->selectParam(13, FeatureConsumer::Log, true);  // sampled, never pushed
    startMonitor();
    run(command("MonitorView"));
    ASSERT_FALSE(nextPush().is_null());
    EXPECT_EQ(
        rig.capture.texts().back(),
        R"({"Command":"StartMonitor","CommandStatus":{"Message":"","Status":"Success"},"Data":[)"
        R"({"Key":12,"Value":"say \"hi\" \\ \u0001 45 C"},{"Key":14,"Value":"say \"hi\" \\ \u0001 45 C"},)"
        R"({"Key":21,"Value":"7.250000 W"}]})");
    run(command("StopMonitor"));
}

// The push keeps its own list of the monitored uids; every change of the Monitor selection while
// it runs shows in the next push.
TEST_F(MonitorTest, SelectionChangesWhileMonitoringShowInTheNextPush) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", "12"));
    startMonitor();
    run(command("MonitorView"));
    const auto keys = [](const json& push) {
        std::vector<std::int32_t> uids;
        for (const auto& value : push.at("Data")) uids.push_back(value.at("Key").get<std::int32_t>());
        return uids;
    };
    json push = nextPush();
    ASSERT_FALSE(push.is_null());
    EXPECT_EQ(keys(push), (std::vector<std::int32_t>{12}));

    run(command("AddToMonitorList", json::array({"21", "14"})));
    // A period in which the readers sample the new uids.
    periodWithoutPush();
    push = nextPush();
    ASSERT_FALSE(push.is_null());
    EXPECT_EQ(keys(push), (std::vector<std::int32_t>{12, 14, 21}));

    run(command("RemoveFromMonitorList", "14"));
    push = nextPush();
    ASSERT_FALSE(push.is_null());
    EXPECT_EQ(keys(push), (std::vector<std::int32_t>{12, 21}));
    run(command("StopMonitor"));
}

// A poll over many processors whose reads are slow: it writes its first value, then waits in the
// second read until the poll's stop is requested (at most a few seconds) and goes on.
class ProcessorWalkReader final : public api::IReaderApi {
  public:
    static constexpr int kProcessors = 384;

    ProcessorWalkReader() { name_ = "PCH"; }
    std::int32_t Init() override { return 0; }
    std::int32_t GetValue(json, std::string& output) override {
        output = "1";
        return 0;
    }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override {
        for (int cpu = 0; cpu < kProcessors; ++cpu) {
            if (api::pollStopRequested()) break;
            if (cpu == 1) {
                std::unique_lock lock(mutex_);
                inSecondRead_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, api::pollStop(), 5s, [] { return false; });
            }
            values[1000 + cpu] = "1200 MHz";
            ++written_;
        }
        return 0;
    }
    void SetUIDstoFeatures(json) override {}
    void GetSupportedFeatures(std::string& output) override { output = "{}"; }
    void UpdateComponentFeatureSet(std::int32_t, bool) override {}

    bool waitForSecondRead() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return inSecondRead_; });
    }
    int written() const { return written_.load(); }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool inSecondRead_ = false;
    std::atomic<int> written_{0};
};

TEST(MonitorStopTest, StopMonitorEndsAPollInFlightAfterTheReadUnderWay) {
    TempFolder folder{"vorn-engine"};
    EngineRig rig;
    const auto walker = std::make_shared<ProcessorWalkReader>();
    EngineDependencies deps = rig.dependencies(folder.path());
    deps.getReader = [&rig, walker](const std::string& key, std::shared_ptr<api::IReaderApi>& out) {
        if (key == "CPU")
            out = rig.cpu;
        else if (key == "PCH")
            out = walker;
        else
            return 2005;
        return 0;
    };
    const auto controller = std::make_shared<CommonController>(std::move(deps));
    MonitorCmdHandler handler(controller);
    const auto connection = reinterpret_cast<CommConnectionHandle>(0x51);
    test::runRequest(handler, rig.capture, {{"Command", "GetMonitorData"}}, connection);
    test::runRequest(handler, rig.capture, {{"Command", "StartMonitor"}}, connection);
    ASSERT_TRUE(walker->waitForSecondRead());

    const auto stop = test::runRequest(handler, rig.capture, {{"Command", "StopMonitor"}}, connection);
    ASSERT_EQ(stop.sent.size(), 1u);
    EXPECT_EQ(stop.sent[0]["CommandStatus"]["Message"], "StopMonitor Success");
    EXPECT_EQ(walker->written(), 2) << "the read in flight ends the poll: no processor after it";
    EXPECT_EQ(controller->pollingThreadCount(), 0u);
    EXPECT_TRUE(controller->getValueMap().empty());
}

// A reader whose polls the test can hold, as a reader held behind a lock that a workload stop
// keeps: a held poll waits until the test lets it go or its poll is stopped. It writes
// "<uid>:<poll>" for every selected uid.
class GateReader final : public api::IReaderApi {
  public:
    GateReader() { name_ = "PCH"; }
    std::int32_t Init() override { return 0; }
    std::int32_t GetValue(json, std::string& output) override {
        output = "1";
        return 0;
    }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override {
        std::unique_lock lock(mutex_);
        ++polls_;
        if (closed_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, api::pollStop(), [&] { return !closed_; });
            held_ = false;
        }
        for (const auto& [uid, on] : selected_) {
            if (on) values[uid] = std::to_string(uid) + ":" + std::to_string(polls_);
        }
        written_ = polls_;
        changed_.notify_all();
        return 0;
    }
    void SetUIDstoFeatures(json) override {}
    void GetSupportedFeatures(std::string& output) override { output = "{}"; }
    void UpdateComponentFeatureSet(std::int32_t uid, bool selected) override {
        std::lock_guard lock(mutex_);
        selected_[uid] = selected;
    }
    int polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    // Waits until poll `poll` has written its values.
    bool waitForWrites(int poll) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return written_ >= poll; });
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::int32_t, bool> selected_;
    bool closed_ = false;
    bool held_ = false;
    int polls_ = 0;
    int written_ = 0;
};

// The monitor with the chipset reader ("PCH", uid 21) held at will; the processor reader ("CPU",
// uids 12 to 14) polls every turn.
class MonitorFreshnessTest : public MonitorTest {
  protected:
    void SetUp() override {
        // The readers poll once a display period, as the push sends.
        rig.settings.pollingTime = 1000;
        EngineDependencies deps = rig.dependencies(folder.path());
        deps.getReader = [this](const std::string& key, std::shared_ptr<api::IReaderApi>& out) {
            if (key == "CPU")
                out = rig.cpu;
            else if (key == "PCH")
                out = gate;
            else
                return 2005;
            return 0;
        };
        controller = std::make_shared<CommonController>(std::move(deps));
        handler = std::make_shared<MonitorCmdHandler>(controller);
    }
    void TearDown() override {
        gate->open();
        controller->shutdown();
    }
    static std::map<std::int32_t, std::string> values(const json& push) {
        std::map<std::int32_t, std::string> out;
        for (const auto& value : push.at("Data"))
            out[value.at("Key").get<std::int32_t>()] = value.at("Value");
        return out;
    }
    // Moves the clock one display period and waits until its push turn has ended and the
    // processor reader has polled (the chipset reader too unless it is held); returns the messages
    // the period sent.
    std::vector<json> period(bool chipsetHeld = false) {
        const auto turns = controller->monitorPushTurns();
        const std::size_t before = rig.capture.size();
        const int polls = rig.cpu->polls();
        const int chipsetPolls = gate->polls();
        const long blocked = rig.clock->begun();
        rig.clock->advance(1000ms);
        EXPECT_TRUE(waitForPushTurns(turns + 1));
        EXPECT_TRUE(rig.cpu->waitForPolls(polls + 1));
        if (!chipsetHeld) {
            EXPECT_TRUE(gate->waitForWrites(chipsetPolls + 1));
        }
        // The pollers that are not held and the push thread wait on the clock again.
        EXPECT_TRUE(rig.clock->waitForBegun(blocked + (chipsetHeld ? 2 : 3)));
        const auto all = rig.capture.messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    // A value pushed while the poll numbered `poll` ran: that poll's text or the one before it,
    // as the push and the poll of one instant run side by side.
    static void expectValueOf(const std::map<std::int32_t, std::string>& pushed, std::int32_t uid, int poll) {
        const std::string& text = pushed.at(uid);
        const std::string prefix = std::to_string(uid) + ":";
        EXPECT_TRUE(text == prefix + std::to_string(poll) || text == prefix + std::to_string(poll - 1))
            << text << " pushed during poll " << poll;
    }

    std::shared_ptr<GateReader> gate = std::make_shared<GateReader>();
};

// Every period sends one push, and each holds the latest value of every monitored value.
TEST_F(MonitorFreshnessTest, EveryPushIsWholeOnceAPeriod) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", json::array({"12", "14", "21"})));
    startMonitor();
    run(command("MonitorView"));
    for (int i = 0; i < 5; ++i) {
        const auto sent = period();
        ASSERT_EQ(sent.size(), 1u) << "period " << i;
        const auto pushed = values(sent[0]);
        ASSERT_EQ(pushed.size(), 3u) << sent[0];
        expectValueOf(pushed, 12, rig.cpu->polls());
        // One poll wrote both processor values.
        EXPECT_EQ(pushed.at(14), "14:" + pushed.at(12).substr(3));
        expectValueOf(pushed, 21, gate->polls());
    }
}

// A reader held in its poll (behind a lock another thread keeps) neither delays nor thins the
// pushes: its last values go out with the others' new ones every period, and its new values once
// it polls again.
TEST_F(MonitorFreshnessTest, AHeldReadersLastValuesArePushed) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", json::array({"12", "21"})));
    startMonitor();
    run(command("MonitorView"));
    ASSERT_EQ(period().size(), 1u);
    const std::string last = "21:" + std::to_string(gate->polls());

    gate->close();
    for (int i = 0; i < 3; ++i) {
        const auto sent = period(/*chipsetHeld=*/true);
        ASSERT_TRUE(gate->waitUntilHeld());
        ASSERT_EQ(sent.size(), 1u) << "period " << i << " with the chipset held";
        const auto pushed = values(sent[0]);
        ASSERT_EQ(pushed.size(), 2u) << sent[0];
        expectValueOf(pushed, 12, rig.cpu->polls());
        EXPECT_EQ(pushed.at(21), last);
    }

    // Let go, the chipset's poll writes its values; the next push carries them.
    const int held = gate->polls();
    const long blocked = rig.clock->begun();
    gate->open();
    ASSERT_TRUE(gate->waitForWrites(held));
    // Its poller has written the values and waits on the clock again.
    ASSERT_TRUE(rig.clock->waitForBegun(blocked + 1));
    const auto sent = period();
    ASSERT_EQ(sent.size(), 1u);
    const auto pushed = values(sent[0]);
    ASSERT_EQ(pushed.size(), 2u) << sent[0];
    EXPECT_NE(pushed.at(21), last);
    EXPECT_GE(std::stoi(pushed.at(21).substr(3)), held);
}

// A reader that learns its values went stale (a workload it reports stopped) asks for a poll out
// of turn: it polls at once, without the clock, the next push carries what it read, and its
// schedule stays. While no poller runs, the request does nothing.
TEST_F(MonitorFreshnessTest, AReaderAskingPollsOutOfTurnOnItsSchedule) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", json::array({"12", "21"})));
    startMonitor();
    run(command("MonitorView"));
    ASSERT_EQ(period().size(), 1u);
    const int polls = rig.cpu->polls();
    const auto request = rig.cpu->pollRequester();
    request();
    const std::string fresh = "12:" + std::to_string(polls + 1);
    bool written = false;
    for (int i = 0; i < 20000 && !written; ++i) {
        written = controller->getValueMap()[12] == fresh;
        if (!written) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(written) << "the poll out of turn wrote its values";
    EXPECT_EQ(rig.cpu->polls(), polls + 1);

    const auto sent = period();
    ASSERT_EQ(sent.size(), 1u);
    expectValueOf(values(sent[0]), 12, polls + 2);
    EXPECT_EQ(rig.cpu->polls(), polls + 2) << "one poll on the schedule, as before";

    run(command("StopMonitor"));
    request();
    EXPECT_EQ(rig.cpu->polls(), polls + 2);
}

class ServerMonitorTest : public MonitorTest {
  protected:
    ServerMonitorTest() : MonitorTest(false) {}
};

TEST_F(ServerMonitorTest, GetMonitorDataAddsTheTablesAndStartSelectsEverything) {
    const auto replies = run(command("GetMonitorData"));
    EXPECT_EQ(
        rig.capture.texts().back(),
        R"({"Command":"GetMonitorData","CommandStatus":{"Message":"GetMonitorData Success","Status":"Success"},)"
        R"("Data":{"Name":"Monitor All"},"SystemData":{"System":"data"},"TableHeader":{"Header":"table"}})");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["TableHeader"], json({{"Header", "table"}}));
    EXPECT_EQ(replies[0]["SystemData"], json({{"System", "data"}}));
    EXPECT_EQ(replies[0]["CommandStatus"]["Message"], "GetMonitorData Success");
    startMonitor();
    EXPECT_EQ(set(0), (std::set<std::int32_t>{12, 13, 14, 21, 31}));
    EXPECT_EQ(set(1), (std::set<std::int32_t>{12, 13, 14, 21, 31}));
    run(command("StopMonitor"));
}

}  // namespace
}  // namespace vorn
