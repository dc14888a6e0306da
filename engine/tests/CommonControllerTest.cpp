/*
 * These tests run a CommonController on the test doubles of EngineRig, with its database in a
 * temporary folder. The tree must be built before parameters are selected. A selection is kept per
 * consumer and as a union, and is passed on to the reader that owns the uid. Started readers poll
 * on threads that wait on the rig's clock, so a test first waits until those waits have begun and
 * then advances the time itself. Replies are read back from the rig's capture.
 */
#include <gtest/gtest.h>

#include "engine/CommonController.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

constexpr auto Monitor = FeatureConsumer::Monitor;
constexpr auto Log = FeatureConsumer::Log;
constexpr auto Graph = FeatureConsumer::Graph;
// The key under which getSelections holds the union of all consumers' selections.
constexpr std::int32_t kAll = 5;

class ControllerTest : public ::testing::Test {
  protected:
    // The rig and the folder are declared before the controller, so they are ready when this
    // initializer uses them and outlive the controller at the end.
    ControllerTest() : controller(std::make_unique<CommonController>(rig.dependencies(folder.path()))) {
        controller->createMonitorTreeView();
    }
    // A consumer without an entry gives an empty set, so a test need not tell "never selected"
    // from "nothing left".
    std::set<std::int32_t> set(std::int32_t consumer) {
        const auto selections = controller->getSelections();
        const auto it = selections.find(consumer);
        return it == selections.end() ? std::set<std::int32_t>{} : it->second;
    }

    TempFolder folder{"vorn-engine"};
    EngineRig rig;
    std::unique_ptr<CommonController> controller;
};

TEST_F(ControllerTest, ReadersComeFromTheClientBlockAndAnAbsentOneIsSkipped) {
    EXPECT_EQ(controller->readerKeys(), (std::vector<std::string>{"CPU", "PCH"}));
    EXPECT_FALSE(controller->serverSku());
}

// A plain TEST, because ControllerTest builds its controller before a test body could change the
// rig.
TEST(ControllerConstruction, AServerTakesTheServerBlock) {
    TempFolder folder("vorn-engine");
    EngineRig rig;
    rig.client = false;
    CommonController controller(rig.dependencies(folder.path()));
    EXPECT_TRUE(controller.serverSku());
    EXPECT_EQ(controller.readerKeys(), std::vector<std::string>{"CPU"});
}

TEST(ControllerConstruction, FailsWithTheCauseOfABadFeatureFile) {
    TempFolder folder("vorn-engine");
    EngineRig rig;
    auto deps = rig.dependencies(folder.path());
    // The rig is a client by default, so features with only a server block lack the one it needs.
    deps.loadFeatures = [] { return json{{"Server", json::object()}}; };
    // The braces matter: with round ones this statement would declare a variable named deps.
    EXPECT_THROW(CommonController{deps}, std::exception);
    deps.loadFeatures = []() -> json { throw std::runtime_error("monitor_features.json: does not exist"); };
    try {
        CommonController controller(deps);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The loader's own message must come through unchanged, so that the cause can be seen.
        EXPECT_STREQ(e.what(), "monitor_features.json: does not exist");
    }
    // A failed construction leaves no database file behind.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Vorn.db"));
}

TEST_F(ControllerTest, SelectingAGroupSelectsItsLeavesAndNotItself) {
    // Uid 10 is a group with the leaves 12, 13 and 14. Only these enter the sets, and the reader
    // is told of each one.
    controller->selectParam(10, Monitor, true);
    EXPECT_EQ(set(0), (std::set<std::int32_t>{12, 13, 14}));
    EXPECT_EQ(set(kAll), (std::set<std::int32_t>{12, 13, 14}));
    EXPECT_EQ(rig.cpu->told(),
              (std::vector<std::pair<std::int32_t, bool>>{{12, true}, {13, true}, {14, true}}));
}

TEST_F(ControllerTest, TheUnionKeepsAUidWhileAnyConsumerHasIt) {
    controller->selectParam(12, Monitor, true);
    controller->selectParam(12, Log, true);
    controller->selectParam(12, Monitor, false);
    EXPECT_EQ(set(kAll), std::set<std::int32_t>{12});
    // The reader is told again when Log joins, but not when Monitor leaves, since Log still holds
    // the uid. Only the last consumer's leaving sends "false".
    EXPECT_EQ(rig.cpu->told(), (std::vector<std::pair<std::int32_t, bool>>{{12, true}, {12, true}}));
    controller->selectParam(12, Log, false);
    EXPECT_TRUE(set(kAll).empty());
    EXPECT_EQ(rig.cpu->told().back(), (std::pair<std::int32_t, bool>{12, false}));
}

TEST_F(ControllerTest, UnknownUidsAndAbsentReadersAreHandled) {
    controller->selectParam(99, Monitor, true);
    // A uid that is not in the tree creates no entry, not even an empty one.
    EXPECT_TRUE(controller->getSelections().empty());
    controller->selectParam(31, Graph, true);  // its reader "DG" is absent
    // The selection is kept under Graph's key, 3, although no reader can be told of it.
    EXPECT_EQ(set(3), std::set<std::int32_t>{31});
    EXPECT_TRUE(rig.cpu->told().empty());
}

struct PeriodCase {
    std::int32_t display;
    std::int32_t polling;
    // The smaller of the two, so display 1000 and polling 500 give 500 ms.
    std::chrono::milliseconds expected;
};

class PollingPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PollingPeriodTest, TheShorterOfTheTwoPeriodsDrivesThePolling) {
    TempFolder folder("vorn-engine");
    EngineRig rig;
    rig.settings.displayRefreshTime = GetParam().display;
    rig.settings.pollingTime = GetParam().polling;
    CommonController controller(rig.dependencies(folder.path()));
    controller.createMonitorTreeView();
    controller.selectParam(12, Monitor, true);
    controller.startReaders(CommMsg());
    // First sample at once; then one per period.
    ASSERT_TRUE(rig.clock->waitForBegun(2));
    EXPECT_EQ(rig.cpu->polls(), 1);
    // One millisecond short of the period there must be no new poll; with 500 ms, the clock stands
    // at 499. The next step completes the period.
    rig.clock->advance(GetParam().expected - 1ms);
    EXPECT_EQ(rig.cpu->polls(), 1);
    rig.clock->advance(1ms);
    ASSERT_TRUE(rig.cpu->waitForPolls(2));
    // The shorter period drives the polling only; the setting itself stays as it was.
    EXPECT_EQ(controller.getSettings().displayRefreshTime, GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(Periods, PollingPeriodTest,
                         ::testing::Values(PeriodCase{1000, 500, 500ms}, PeriodCase{500, 1000, 500ms},
                                           PeriodCase{700, 700, 700ms}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, as in "Display1000Polling500".
                             return "Display" + std::to_string(info.param.display) + "Polling" +
                                    std::to_string(info.param.polling);
                         });

TEST_F(ControllerTest, ASecondStartOfTheReadersStartsNothing) {
    controller->selectParam(12, Monitor, true);
    controller->startReaders(CommMsg());
    ASSERT_TRUE(rig.clock->waitForBegun(2));
    // One thread for each reader, "CPU" and "PCH". The second start must neither add threads nor
    // cause another sample.
    EXPECT_EQ(controller->pollingThreadCount(), 2u);
    controller->startReaders(CommMsg());
    EXPECT_EQ(controller->pollingThreadCount(), 2u);
    EXPECT_EQ(rig.cpu->polls(), 1);
    EXPECT_EQ(controller->getValueMap(), (std::map<std::int32_t, std::string>{{12, "12:1"}}));
}

TEST_F(ControllerTest, OnlyTheLastConsumersStopStopsTheReaders) {
    json params;
    CommMsg start = test::request({{"Command", "StartMonitor"}});
    controller->selectParam(12, Monitor, true);
    // Starts the readers and the push thread, which is why three waits are expected below where
    // startReaders alone gives two.
    controller->StartMonitorRequest(params, start, Monitor);
    // Both pollers sampled and wait, and so does the push thread.
    ASSERT_TRUE(rig.clock->waitForBegun(3));
    // Another consumer stops while the monitor runs: nothing changes.
    controller->stopReaders(Log);
    // Log never started anything, so its stop must leave the monitor's readers and values alone.
    EXPECT_TRUE(controller->readersRunning());
    EXPECT_EQ(controller->pollingThreadCount(), 2u);
    EXPECT_FALSE(controller->getValueMap().empty());

    CommMsg stop = test::request({{"Command", "StopMonitor"}});
    controller->StopMonitorRequest(params, stop, Monitor);
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_EQ(controller->pollingThreadCount(), 0u);
    EXPECT_FALSE(controller->monitorPushActive());
    // The values are cleared on the stop, so old ones cannot be taken for samples of the next run.
    EXPECT_TRUE(controller->getValueMap().empty());
    // A new start samples afresh.
    controller->StartMonitorRequest(params, start, Monitor);
    // The reader double keeps counting across the restart: poll 1 was in the first run, poll 2 is
    // the first sample of the second.
    ASSERT_TRUE(rig.cpu->waitForPolls(2));
    EXPECT_EQ(controller->pollingThreadCount(), 2u);
}

TEST_F(ControllerTest, RepliesCarryTheCommandAndDataOnlyWhenThereIsSome) {
    const CommMsg msg = test::request({{"Command", "GetCommonData"}});
    // Empty data leaves "Data" out of the reply. Otherwise the text is parsed, so it arrives as
    // JSON and not as a string.
    controller->sendSuccess(msg, "");
    controller->sendSuccess(msg, R"({"a":1})");
    controller->sendError(msg, 1, "GetCommonDataRequest Failed");
    const auto sent = rig.capture.messages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(
        sent[0],
        json::parse(
            R"({"Command":"GetCommonData","CommandStatus":{"Status":"Success","Message":"GetCommonData Success"}})"));
    EXPECT_EQ(sent[1]["Data"], json::parse(R"({"a":1})"));
    EXPECT_EQ(
        sent[2],
        json::parse(
            R"({"Command":"GetCommonData","CommandStatus":{"Status":"error","Message":"GetCommonData GetCommonDataRequest Failed"}})"));
}

TEST_F(ControllerTest, TheTreeBuildFailuresRaiseTheirTexts) {
    // Any of the two steps can fail by a result other than 0, and each has its own text. The first
    // result is set back to 0 below so that the second step is reached.
    rig.tree.createResult = 1;
    try {
        controller->createMonitorTreeView();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Creating Monitor TreeView failed");
    }
    rig.tree.createResult = 0;
    rig.tree.indexResult = 1;
    try {
        controller->createMonitorTreeView();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Getting dataset failed");
    }
    // The tree gets the loaded workspace and its flags.
    rig.tree.indexResult = 0;
    controller->setWorkspaceJson(json{{"VornWorkSpace", json::object()}});
    controller->setWorkspaceFlags({"/w.json", "MONITORCHECKED"});
    controller->createMonitorTreeView();
    // Each build makes a new tree, so the workspace and flags set beforehand are looked up in the
    // latest one.
    EXPECT_EQ(rig.lastTree->flags_, (std::vector<std::string>{"/w.json", "MONITORCHECKED"}));
    EXPECT_EQ(rig.lastTree->workspace_, json({{"VornWorkSpace", json::object()}}));
}

TEST_F(ControllerTest, ShutdownStopsEverythingAndRemovesTheDatabase) {
    json params;
    CommMsg start = test::request({{"Command", "StartMonitor"}});
    controller->selectParam(12, Monitor, true);
    controller->StartMonitorRequest(params, start, Monitor);
    ASSERT_TRUE(rig.cpu->waitForPolls(1));
    // Shows that the file was there, so its absence after the shutdown means that it was removed.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "Vorn.db"));
    // Called while the readers and the push are still running, so the shutdown has to stop them
    // itself.
    controller->shutdown();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Vorn.db"));
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_EQ(controller->pollingThreadCount(), 0u);
    EXPECT_FALSE(controller->monitorPushActive());
    controller.reset();  // a second run of the steps does nothing
}

}  // namespace
}  // namespace vorn
