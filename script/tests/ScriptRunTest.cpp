// Runs of scripts: the exact messages of delays and loops, the row operations over the real
// workload controller with the test worker in place of every worker program, fake controls and
// log, and the stop of a run and of the handler, on clocks the test moves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "app/CommandFactoryImpl.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/LogCmdHandler.h"
#include "engine/tests/EngineFakes.h"
#include "hardware/tests/SimulatedPackage.h"
#include "script/tests/ScriptMessages.h"
#include "script/tests/ScriptTestSupport.h"
#include "testing/TestSupport.h"
#include "workloads/CPUWorkload.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadSelection.h"
#include "workloads/WorkloadsController.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::append;
using test::eventually;
using test::failure;
using test::kStarted;
using test::kStopped;
using test::kValidated;
using test::lineStatus;
using test::row;
using test::rowFails;
using test::rowStatus;
using test::rowSucceeds;
using test::runBegins;
using test::runError;
using test::scriptStatus;
using test::success;

class ScriptRunTest : public ::testing::Test {
  protected:
    ScriptRunTest() : h({}, clock) {}

    void load(const std::vector<json>& rows) {
        ASSERT_NE(h.hold(rows).find("LoadScript Success"), std::string::npos);
    }
    // Starts the held script; gives the replies that came until the run waits in its n-th delay
    // or has ended.
    void execute() {
        h.observer.clear();
        h.manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
    }
    // Waits until the run has sent `count` messages.
    std::vector<std::string> messages(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return h.observer.texts().size() >= count; }))
            << h.observer.texts().size();
        return h.observer.texts();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::ScriptHarness h;
};

TEST_F(ScriptRunTest, OneDelay) {
    const json delay = row("Delay", "", "1-Sec");
    load({delay});
    execute();
    ASSERT_TRUE(clock->waitForWaiting(1));
    std::vector<std::string> expected = {kStarted, kValidated, scriptStatus("Execution In-Progress"),
                                         rowStatus(0, "In progress"), lineStatus(delay, 0, "In Progress")};
    EXPECT_EQ(h.observer.texts(), expected);
    clock->advance(999);
    EXPECT_EQ(clock->waiting(), 1);
    clock->advance(1);
    append(expected, {rowStatus(0, "Success"), lineStatus(delay, 0, "Success"), kStopped,
                      scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
}

TEST_F(ScriptRunTest, ALoopOfTwoPasses) {
    const json loop = row("Start Loop", "", "2"), delay = row("Delay", "", "1-Sec"), end = row("Stop Loop");
    load({loop, delay, end});
    execute();
    json loopRow = loop;
    loopRow["Arg1"] = 1;
    std::vector<std::string> expected = {kStarted, kValidated, scriptStatus("Execution In-Progress"),
                                         rowStatus(0, "In progress"), lineStatus(loopRow, 0, "In Progress")};
    for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(clock->waitForBegun(pass));
        ASSERT_TRUE(clock->waitForWaiting(1));
        clock->advance(1000);
        append(expected, rowSucceeds(delay, 1));
        loopRow["Arg1"] = pass;
        append(expected, {rowStatus(0, "Success"), lineStatus(loopRow, 0, "Success")});
        if (pass == 1) {
            loopRow["Arg1"] = 2;
            append(expected, {rowStatus(0, "In progress"), lineStatus(loopRow, 0, "In Progress")});
        }
        auto sofar = messages(expected.size());
        sofar.resize(expected.size());  // the run goes on to the next pass meanwhile
        EXPECT_EQ(sofar, expected);
    }
    append(expected, {rowStatus(2, "Success"), lineStatus(end, 2, "Success"), kStopped,
                      scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
}

TEST_F(ScriptRunTest, RefusedScriptsAndSecondStarts) {
    load({row("Stop Loop")});
    execute();
    EXPECT_EQ(messages(2),
              (std::vector<std::string>{
                  kStarted, failure("ExecuteScripts", "Illegal stop loop found before start loop.")}));

    h.run("ScriptRemoveRows", json{0});
    load({row("Delay", "", "24-Hrs")});
    execute();
    ASSERT_TRUE(clock->waitForWaiting(1));
    EXPECT_EQ(h.run("ExecuteScripts"),
              std::vector<std::string>{failure("ExecuteScripts", "Script is already running.")});
    // Edits change the held script, not the run.
    EXPECT_EQ(h.run("ScriptRemoveRows", json{0}), std::vector<std::string>{success("ScriptRemoveRows")});
    const auto stop = h.run("StopScripts");
    EXPECT_EQ(stop.back(), kStopped);
}

// What the run could not carry out is refused by the checks, before the run begins: a level (of any
// test whose row offers levels), memory size or cards the workload catalogue does not offer. The
// add and the load refuse such rows already; the run's checks find them when the catalogue changed
// after the rows were taken, each "GetScriptData" gathering the choices anew.
TEST_F(ScriptRunTest, TheChecksRefuseWhatCannotRun) {
    // The memory test as the catalogue lists it: its buffer sizes in MiB.
    h.catalogue["Data"][1]["DropDownList"][0]["TableData"]["Row"] = {
        {"CoreCount", 4}, {"CoreStart", "Core 0"}, {"CoreEnd", "Core 3"}, {"DropDownList", {64, 128, 256}}};
    const json catalogue = h.catalogue;
    // The catalogue when the rows were taken: more levels, sizes and cards.
    json earlier = catalogue;
    earlier["Data"][0]["DropDownList"][1]["TableData"]["Row"]["stepping"] = 5;
    earlier["Data"][0]["DropDownList"][2]["TableData"]["Row"].update({{"min", 90}, {"stepping", 10}});
    earlier["Data"][1]["DropDownList"][0]["TableData"]["Row"]["DropDownList"] = {64, 65, 128, 256, 12345};
    earlier["Data"][2]["DropDownList"][0]["TableData"]["Row"].update({{"PackageEnd", "DG 5"}, {"min", 60}});
    earlier["Data"][3]["DropDownList"][0]["TableData"]["Row"].update({{"min", 75}, {"stepping", 25}});
    const json delay = row("Delay", "", "1-Sec");
    auto workload = [](const char* component, const char* test, const char* first, const char* last,
                       const char* level) {
        json start = row("Start Workload", component, test, first, last, level);
        json stop = start;
        stop["Command"] = "Stop Workload";
        stop["Arg4"] = "";
        return std::vector<json>{start, stop};
    };
    struct Case {
        std::vector<json> rows;
        std::string message;
    };
    const std::string steps = "the catalogue offers 50 to 100 in steps of 10.";
    const std::string sizes = "is not offered for Memory Read: the catalogue offers 64, 128, 256 MiB.";
    const std::string cards = "; this machine has cards 0 to 1.";
    const Case cases[] = {
        {workload("MEM", "Memory Read", "All Cores", "All Cores", "12345"),
         "Start Workload MEM: buffer size 12345 MiB " + sizes},
        {workload("MEM", "Memory Read", "Cores 0", "Cores 1", "65"),
         "Start Workload MEM: buffer size 65 MiB " + sizes},
        {workload("CPU", "AVX2", "All Cores", "All Cores", "55"),
         "Start Workload CPU: level 55 is not offered for AVX2: " + steps},
        {workload("DG", "GEMM", "DG 5", "DG 5", "70"),
         "Start Workload DG: the selection loads no card of this machine: cards 5" + cards},
        {workload("DG", "GEMM", "DG 1", "DG 2", "70"),
         "Start Workload DG: the selection names a card this machine lacks: cards 1 to 2" + cards},
        {workload("DG", "GEMM", "All Cores", "All Cores", "60"),
         "Start Workload DG: level 60 is not offered for discrete graphics: the catalogue offers 70 to 100 "
         "in steps of 10."},
        {workload("CPU", "Thermal Workload", "All Cores", "All Cores", "90"),
         "Start Workload CPU: level 90 is not offered for Thermal Workload: the catalogue offers 100."},
        {workload("GFX", "Gfx", "All Cores", "All Cores", "75"),
         "Start Workload GFX: level 75 is not offered for integrated graphics: the catalogue offers 100."},
        {workload("DG", "GEMM", "DG 0", "DG 0", "70"),
         "Start Workload DG: the catalogue offers no discrete graphics workload on this machine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        h.catalogue = earlier;
        load(c.rows);
        h.catalogue = catalogue;
        // The last case: a machine without discrete graphics, whose catalogue lists none.
        if (&c == &cases[std::size(cases) - 1]) h.catalogue["Data"].erase(2);
        ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        execute();
        const std::string quoted = json(c.message).dump();  // the message as the reply's text holds it
        EXPECT_EQ(messages(2),
                  (std::vector<std::string>{kStarted,
                                            failure("ExecuteScripts", quoted.substr(1, quoted.size() - 2))}));
        // Nothing more comes: the next run starts at once.
        std::vector<json> indices;
        for (std::size_t i = 0; i < c.rows.size(); ++i) indices.emplace_back(i);
        ASSERT_EQ(h.run("ScriptRemoveRows", json(indices)).size(), 1u);
        load({delay});
        execute();
        ASSERT_TRUE(clock->waitForWaiting(1));
        clock->advance(1000);
        std::vector<std::string> expected = runBegins();
        append(expected, rowSucceeds(delay, 0));
        append(expected, {kStopped, scriptStatus("Execution Successful")});
        EXPECT_EQ(messages(expected.size()), expected);
        ASSERT_EQ(h.run("ScriptRemoveRows", json{0}).size(), 1u);
    }
}

// A row whose command has no operation passes the check and fails the run when it is reached: the
// rows before it run, then it fails saying why, the failure path takes back what they set, and the
// script ends "Execution Failed", so a client that follows it does not wait for ever.
TEST(ScriptRunFailureTest, ARowWithoutOperationFailsTheRunWhenReached) {
    const json set = row("Set Control", "CPU", "Power", "Turbo", "Disable"),
               delay = row("Delay", "", "1-Sec");
    const json loop = row("Start Loop", "", "2"), end = row("Stop Loop");
    json loopRow = loop;
    loopRow["Arg1"] = 1;
    struct Case {
        const char* name;
        std::vector<json> rows;
        std::vector<std::string> before;  // what the rows before it send
        bool delayed;                     // a delay runs before it
        int resets;                       // the undo of "Set Control"
    };
    std::vector<std::string> setAndDelay = rowSucceeds(set, 0);
    append(setAndDelay, rowSucceeds(delay, 1));
    const Case cases[] = {
        {"None first", {row("None"), delay}, {}, false, 0},
        {"None after rows that ran", {set, delay, row("None"), delay}, setAndDelay, true, 1},
        {"None in a loop",
         {loop, row("None"), end},
         {rowStatus(0, "In progress"), lineStatus(loopRow, 0, "In Progress")},
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        test::ScriptHarness h({}, clock);
        ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        for (const json& r : c.rows)
            ASSERT_EQ(h.run("ScriptAddRow", r), std::vector<std::string>{success("ScriptAddRow")});
        h.observer.clear();
        h.manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
        if (c.delayed) {
            ASSERT_TRUE(clock->waitForWaiting(1));
            clock->advance(1000);
        }
        std::vector<std::string> expected = runBegins();
        append(expected, c.before);
        // The row says why it fails, and so does the run's error reply.
        const int at =
            static_cast<int>(std::find(c.rows.begin(), c.rows.end(), row("None")) - c.rows.begin());
        const auto fails = test::rowFails(row("None"), at, R"(A "None" row has nothing to run.)");
        append(expected, fails);
        EXPECT_TRUE(eventually([&] { return h.observer.texts().size() >= expected.size(); }));
        EXPECT_EQ(h.observer.texts(), expected);
        EXPECT_EQ(clock->nowMs(), c.delayed ? 1000 : 0);
        std::lock_guard lock(h.controls->mutex);
        EXPECT_EQ(h.controls->resets, c.resets);
    }
}

// "StopScripts" during a delay takes back what the script set while the delay still waits, then
// ends the delay. The run starts no further row, not even the end of the loop under way, and ends
// aborted, before the stop's reply, the one "StopScripts" message.
TEST_F(ScriptRunTest, StopScriptsDuringADelayStartsNoFurtherRow) {
    const json set = row("Set Control", "CPU", "Power", "Turbo", "Disable");
    const json loop = row("Start Loop", "", "100"), delay = row("Delay", "", "24-Hrs"),
               end = row("Stop Loop");
    load({set, loop, delay, end, delay, row("Reset Control", "CPU", "Power", "Turbo"), row("Start Log"),
          row("Stop Log")});
    int waitingAtReset = -1;
    h.controls->onReset = [&] { waitingAtReset = clock->waiting(); };
    execute();
    ASSERT_TRUE(clock->waitForWaiting(1));
    h.manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
    EXPECT_EQ(clock->nowMs(), 0);
    json loopRow = loop;
    loopRow["Arg1"] = 1;
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(set, 0));
    append(expected,
           {rowStatus(1, "In progress"), lineStatus(loopRow, 1, "In Progress"), rowStatus(2, "In progress"),
            lineStatus(delay, 2, "In Progress"), rowStatus(2, "User Aborted"), scriptStatus("User Aborted"),
            lineStatus(delay, 2, "User Aborted"), scriptStatus("User Aborted"), kStopped});
    EXPECT_EQ(h.observer.texts(), expected);
    {
        std::lock_guard lock(h.controls->mutex);
        EXPECT_EQ(h.controls->resets, 1);
        EXPECT_EQ(waitingAtReset, 1) << "the undo pass runs while the delay still waits";
        h.controls->onReset = nullptr;
    }
    std::lock_guard lock(h.logging->mutex);
    EXPECT_TRUE(h.logging->calls.empty());
}

// A loop of no pass cannot be held: its count is no choice of the loop's menu, from a file as from
// the add, and nothing runs of it.
TEST_F(ScriptRunTest, ALoopWithoutPassesIsRefused) {
    const json delay = row("Delay", "", "1-Sec");
    for (const char* count : {"0", "-1"}) {
        SCOPED_TRACE(count);
        const json loop = row("Start Loop", "", count);
        EXPECT_EQ(h.run("ScriptAddRow", loop),
                  std::vector<std::string>{failure("ScriptAddRow", "Specified component is not supported.")});
        const std::string quoted = json("The file holds a row that cannot be added: \"Data\"[0] \"Arg1\" \"" +
                                        std::string(count) + "\" is not offered by its menu.")
                                       .dump();
        EXPECT_EQ(h.hold({loop, delay, row("Stop Loop"), delay}),
                  failure("LoadScript", quoted.substr(1, quoted.size() - 2)));
    }
    // The held script, empty, runs to its end at once.
    execute();
    const std::vector<std::string> expected = {kStarted, kValidated, scriptStatus("Execution In-Progress"),
                                               kStopped, scriptStatus("Execution Successful")};
    EXPECT_EQ(messages(expected.size()), expected);
}

TEST_F(ScriptRunTest, SetAndResetControls) {
    const json set = row("Set Control", "CPU", "Power", "Turbo", "Disable");
    const json slider = row("Set Control", "CPU", "Power", "PL1", "5.5");
    const json ratio = row("Set Control", "CPU", "Power", "Ratio", "16");
    // A choice of words goes as its place in the list, as the page's own request sends it.
    const json interval = row("Set Control", "CPU", "Power", "Interval", "5 Min");
    const json reset = row("Reset Control", "CPU", "Power", "Turbo");
    load({set, slider, ratio, interval, reset});
    execute();
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(set, 0));
    append(expected, rowSucceeds(slider, 1));
    append(expected, rowSucceeds(ratio, 2));
    append(expected, rowSucceeds(interval, 3));
    append(expected, rowSucceeds(reset, 4));
    append(expected, {kStopped, scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
    std::lock_guard lock(h.controls->mutex);
    auto request = [](const char* control, double level, const char* test) {
        return json::array({{{"ScriptCall", 1},
                             {"control", control},
                             {"set_level", json::array({{{"level", level}, {"test", test}}})}}});
    };
    EXPECT_EQ(h.controls->sets,
              (std::vector<json>{request("power", 1.0, "turbo"), request("power", 5.5, "pl1"),
                                 request("power", 1.0, "ratio"), request("power", 2.0, "interval")}));
    EXPECT_EQ(h.controls->resets, 1);
    EXPECT_EQ(h.controls->clients,
              (std::vector<std::string>{R"({"Command":"StartControl"})", R"({"Command":"StartControl"})",
                                        R"({"Command":"StartControl"})", R"({"Command":"StartControl"})",
                                        R"({"Command":"ResetAllControl"})"}));
}

// A card's control row names its card, as the page's own request does; the add and the load ask the
// controls what "StartControl" asks of that request, its form included, and take the row only when
// the controls would.
TEST_F(ScriptRunTest, ACardRowSendsItsCardAndIsTakenAsItsRequestIs) {
    const auto card = [](const char* name, int device) {
        return json{{"Name", name},
                    {"controlInfo", "dg_gfx"},
                    {"TableData",
                     {{{"Name", "PL1 Power"},
                       {"param",
                        {{"Action", "Slider"},
                         {"Min", 1.0},
                         {"Max", 301.0},
                         {"Stepsize", 1.0},
                         {"commandInfo", "dg_pl1_power"},
                         {"deviceId", device}}}}}}};
    };
    {
        std::lock_guard lock(h.controls->mutex);
        h.controls->tree["Data"].push_back(
            {{"Name", "DG Component"}, {"DropDownList", {card("DG0", 0), card("DG1", 1)}}});
    }
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const json first = row("Set Control", "DG Component", "DG0", "PL1 Power", "1");
    const json second = row("Set Control", "DG Component", "DG1", "PL1 Power", "35");
    const auto request = [](double level, int device) {
        return json::array(
            {{{"ScriptCall", 1},
              {"control", "dg_gfx"},
              {"set_level",
               json::array({{{"deviceId", device}, {"level", level}, {"test", "dg_pl1_power"}}})}}});
    };
    EXPECT_EQ(h.run("ScriptAddRow", first), std::vector<std::string>{success("ScriptAddRow")});
    EXPECT_EQ(h.run("ScriptAddRow", second), std::vector<std::string>{success("ScriptAddRow")});
    execute();
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(first, 0));
    append(expected, rowSucceeds(second, 1));
    append(expected, {kStopped, scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
    {
        std::lock_guard lock(h.controls->mutex);
        EXPECT_EQ(h.controls->checks, (std::vector<json>{request(1.0, 0), request(35.0, 1)}));
        EXPECT_EQ(h.controls->sets, h.controls->checks);
    }
    // A request the controls would refuse refuses the row with their reason, added or loaded; the
    // reason of a refusal that reads on from a command's name reads on from the row's.
    const struct {
        std::string refusal;
        std::string reason;
    } refusals[] = {
        {": received message in wrong format", "received message in wrong format"},
        {"deviceId 1 refused: \"dg_gfx\" takes a card's deviceId, 0 to 0",
         "deviceId 1 refused: \"dg_gfx\" takes a card's deviceId, 0 to 0"},
    };
    // The error reply with its message as JSON writes it: a reason may hold quotes.
    const auto refused = [](const std::string& name, const std::string& message) {
        return json{{"Command", name},
                    {"CommandStatus", {{"Message", name + " " + message}, {"Status", "error"}}}}
            .dump();
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.refusal);
        {
            std::lock_guard lock(h.controls->mutex);
            h.controls->refusal = r.refusal;
        }
        // The controls are asked again once the choices are gathered again.
        ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        EXPECT_EQ(
            h.run("ScriptAddRow", second),
            std::vector<std::string>{refused("ScriptAddRow", "Set Control DG Component: " + r.reason + ".")});
        EXPECT_EQ(h.hold({row("Delay", "", "1-Sec"), second}),
                  refused("LoadScript",
                          "The file holds a row that cannot be added: \"Data\"[1] is refused by its "
                          "control: " +
                              r.reason + "."));
    }
    std::lock_guard lock(h.controls->mutex);
    EXPECT_EQ(h.controls->sets.size(), 2u);
}

TEST_F(ScriptRunTest, ControlValuesTheControlDoesNotOfferFailTheRow) {
    struct Case {
        const char* name;
        json row;
        std::string message;
        bool refuse = false;
    };
    const Case cases[] = {
        {"a drop-down value not listed", row("Set Control", "CPU", "Power", "Ratio", "12"),
         "Invalid control value."},
        {"above the slider", row("Set Control", "CPU", "Power", "PL1", "6.5"), "Invalid control value."},
        {"between two steps", row("Set Control", "CPU", "Power", "PL1", "5.25"), "Invalid control value."},
        {"no number", row("Set Control", "CPU", "Power", "PL1", "much"), "Invalid control value."},
        // Its entry stays in the choices, as the drop-down it was: its request goes out, and the
        // controls, which no longer have it, refuse it.
        {"a control the view no longer lists", row("Set Control", "CPU", "Power", "PL9", "5"),
         "PL1 is locked", true},
        {"the controls refuse", row("Set Control", "CPU", "Power", "PL1", "5"), "PL1 is locked", true},
    };
    // The control view when the row was taken: its control a drop-down that lists its value (the add
    // and the load refuse a value the control does not offer); the run's control view is another.
    const auto offering = [](const json& r) {
        json tree = test::testControlTree();
        json& controls = tree["Data"][0]["DropDownList"][0]["TableData"];
        const json param = {
            {"Action", "DropDown"}, {"DropDownValue", {r["Arg3"]}}, {"commandInfo", "earlier"}};
        const auto it = std::find_if(controls.begin(), controls.end(),
                                     [&](const json& control) { return control["Name"] == r["Arg2"]; });
        if (it == controls.end()) {
            controls.push_back({{"Name", r["Arg2"]}, {"param", param}});
        } else {
            (*it)["param"] = param;
        }
        return tree;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(h.controls->mutex);
            h.controls->sets.clear();
            h.controls->resets = 0;
            h.controls->answer = {!c.refuse, c.refuse ? "PL1 is locked" : ""};
            h.controls->tree = offering(c.row);
        }
        h.run("ScriptRemoveRows", json{0});
        load({c.row});
        {
            std::lock_guard lock(h.controls->mutex);
            h.controls->tree = test::testControlTree();
        }
        ASSERT_EQ(h.run("GetScriptData").size(), 1u);
        execute();
        std::vector<std::string> expected = runBegins();
        append(expected, rowFails(c.row, 0, c.message));
        EXPECT_EQ(messages(expected.size()), expected);
        std::lock_guard lock(h.controls->mutex);
        EXPECT_EQ(h.controls->sets.size(), c.refuse ? 1u : 0u);
        // What a refused request may have set is taken back.
        EXPECT_EQ(h.controls->resets, c.refuse ? 2 : 0);
    }
}

TEST_F(ScriptRunTest, LogRows) {
    const json start = row("Start Log"), stop = row("Stop Log");
    load({start, stop});
    execute();
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(start, 0));
    append(expected, rowSucceeds(stop, 1));
    append(expected, {kStopped, scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
    {
        std::lock_guard lock(h.logging->mutex);
        EXPECT_EQ(h.logging->calls,
                  (std::vector<std::string>{R"(header {"Command":"GetLogHeaderServer"})", "start", "stop"}));
        h.logging->running = true;
        h.logging->calls.clear();
    }
    // Logging that already runs refuses the row.
    execute();
    std::vector<std::string> refused = runBegins();
    append(refused, rowFails(start, 0, "An instance of Log is already running."));
    EXPECT_EQ(messages(refused.size()), refused);
}

// A log row runs its request as a command. "StopScripts" holds the command lock while it waits for
// the run to end, so a row that waits for that lock gives up: it starts nothing and reports that
// the user stopped it.
TEST_F(ScriptRunTest, AStopWhileALogRowWaitsForTheCommandLockEndsTheRun) {
    const json start = row("Start Log");
    load({start, row("Stop Log")});
    // The test holds the command lock, as a command from the user interface that runs meanwhile.
    ASSERT_TRUE(h.manager->runAsCommand(
        [&] {
            execute();
            ASSERT_TRUE(eventually([&] { return h.observer.texts().size() >= 5; }));
            h.manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
        },
        {}));
    std::vector<std::string> expected = runBegins();
    append(expected, {rowStatus(0, "In progress"), lineStatus(start, 0, "In Progress"),
                      rowStatus(0, "User Aborted"), scriptStatus("User Aborted"),
                      lineStatus(start, 0, "User Aborted"), scriptStatus("User Aborted"), kStopped});
    EXPECT_EQ(h.observer.texts(), expected);
    std::lock_guard lock(h.logging->mutex);
    EXPECT_TRUE(h.logging->calls.empty());
    EXPECT_FALSE(h.logging->running);
}

// A failing row's undo pass stops the log the script started; when a stop cuts that short (the
// stop holds the command lock the undo waits for), the stop's own undo pass stops it.
TEST_F(ScriptRunTest, AStopThatCutsShortTheUndoOfALogStillStopsIt) {
    h.controls->answer = {false, "PL1 is locked"};
    const json refused = row("Set Control", "CPU", "Power", "PL1", "5");
    load({row("Start Log"), row("Delay", "", "1-Sec"), refused, row("Stop Log")});
    execute();
    ASSERT_TRUE(clock->waitForWaiting(1));
    ASSERT_TRUE(h.manager->runAsCommand(
        [&] {
            clock->advance(1000);
            // The refused row has reported; its undo pass comes to the log next.
            json failed = refused;
            failed["Message"] = "PL1 is locked";
            const std::string reported = lineStatus(failed, 2, "Failed");
            ASSERT_TRUE(eventually([&] {
                const auto texts = h.observer.texts();
                return std::find(texts.begin(), texts.end(), reported) != texts.end();
            }));
            h.manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
        },
        {}));
    EXPECT_EQ(h.observer.texts().back(), kStopped);
    std::lock_guard lock(h.logging->mutex);
    EXPECT_FALSE(h.logging->running);
    EXPECT_EQ(h.logging->calls,
              (std::vector<std::string>{R"(header {"Command":"GetLogHeaderServer"})", "start", "stop"}));
}

TEST(ScriptRunWithoutControlsTest, ControlRowsFailWithoutControls) {
    auto clock = std::make_shared<ManualClock>();
    test::ScriptHarness h({}, clock, false);
    EXPECT_EQ(
        h.run("ScriptCommandSelected", row("Set Control")),
        std::vector<std::string>{failure("ScriptCommandSelected", "Specified component is not supported.")});
    for (const json& r : {row("Set Control", "CPU", "Power", "Turbo", "Disable"),
                          row("Reset Control", "CPU", "Power", "Turbo")}) {
        SCOPED_TRACE(r.dump());
        // Without controls the menus offer no control row: neither the add nor a file brings one.
        EXPECT_EQ(h.run("ScriptAddRow", r),
                  std::vector<std::string>{failure("ScriptAddRow", "Specified component is not supported.")});
        EXPECT_EQ(h.hold({r}),
                  failure("LoadScript", R"(The file holds a row that cannot be added: )"
                                        R"(\"Data\"[0] \"Component\" \"CPU\" is not offered by its menu.)"));
        // Nothing is held.
        EXPECT_EQ(h.run("ScriptRowsDragAndDrop", {{"previousIndex", 0}, {"currentIndex", 0}}),
                  std::vector<std::string>{failure("ScriptRowsDragAndDrop", "Invalid row index.")});
    }
}

// Keeps the first and the last messages of a long run and counts them all.
class KeptMessages {
  public:
    static constexpr std::size_t kKept = 12;

    ResponseSender sender() {
        return [this](CommMsg message) {
            std::lock_guard lock(mutex_);
            ++count_;
            if (first_.size() < kKept) first_.push_back(message.data());
            last_.push_back(message.data());
            if (last_.size() > kKept) last_.erase(last_.begin());
            if (endedLocked()) ended_.notify_all();
            return true;
        };
    }
    void clear() {
        std::lock_guard lock(mutex_);
        count_ = 0;
        first_.clear();
        last_.clear();
    }
    // Waits until the run's closing reply has come (bounded).
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, std::chrono::seconds(120), [&] { return endedLocked(); });
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return endedLocked();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<std::string> first() {
        std::lock_guard lock(mutex_);
        return first_;
    }
    std::vector<std::string> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    bool endedLocked() const {
        return !last_.empty() && (last_.back() == successfulEnd_ ||
                                  last_.back().find(" Error running the script.") != std::string::npos);
    }

    const std::string successfulEnd_ = scriptStatus("Execution Successful");
    std::mutex mutex_;  // guards every member below
    std::condition_variable ended_;
    std::size_t count_ = 0;
    std::vector<std::string> first_, last_;
};

// Loops nested 200,000 deep, far deeper than a thread's stack would carry one call per level. The
// sanitizer builds, whose JSON library runs many times slower, nest them 20,000 deep.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SCRIPT_TEST_SANITIZED 1
#endif
#endif
#if defined(VORN_ADDRESS_SANITIZER) || defined(VORN_SCRIPT_TEST_SANITIZED)
constexpr int kDeepLoops = 20000;
#else
constexpr int kDeepLoops = 200000;
#endif

// Loops nested far deeper than a thread's stack would carry one call per level run to their end.
TEST(ScriptDeepLoopTest, DeeplyNestedLoopsRunToTheirEnd) {
    constexpr int kDepth = kDeepLoops;
    test::TempFolder folder("vorn-script-deep");
    {
        std::ofstream file(folder.path() / "deep.json");
        file << R"({"Data":[)";
        for (int i = 0; i < kDepth; ++i) file << R"({"Command":"Start Loop","Arg1":"1"},)";
        for (int i = 0; i < kDepth; ++i) file << (i > 0 ? "," : "") << R"({"Command":"Stop Loop"})";
        file << "]}";
    }
    KeptMessages sent;
    ScriptDependencies deps;
    deps.workloadCatalogue = [] { return test::testCatalogue().dump(); };
    deps.logging = std::make_shared<test::FakeLogging>();
    deps.clock = std::make_shared<ManualClock>();
    deps.scriptFolder = [&] { return folder.path().string(); };
    deps.send = sent.sender();
    ScriptCmdHandler handler(deps);
    auto command = [&](json request) {
        CommMsg message(request.dump());
        handler.handleCommand(request, message);
    };
    command({{"Command", "GetScriptData"}});
    command({{"Command", "LoadScript"}, {"Args", "deep.json"}});
    ASSERT_EQ(sent.count(), 2u);
    ASSERT_TRUE(sent.last().back().starts_with(
        R"({"Command":"LoadScript","CommandStatus":{"Message":"LoadScript Success","Status":"Success"},"Data":[)"));
    sent.clear();
    command({{"Command", "ExecuteScripts"}});
    ASSERT_TRUE(sent.waitForEnd());

    json loop = row("Start Loop", "", "1");
    loop["Arg1"] = 1;
    const json end = row("Stop Loop");
    std::vector<std::string> first = runBegins();
    for (int level = 0; level < 5; ++level)
        append(first, {rowStatus(level, "In progress"), lineStatus(loop, level, "In Progress")});
    first.resize(KeptMessages::kKept);
    EXPECT_EQ(sent.first(), first);
    std::vector<std::string> last;
    for (int level = 2; level >= 0; --level) {
        const int stop = 2 * kDepth - 1 - level;
        append(last, {rowStatus(level, "Success"), lineStatus(loop, level, "Success"),
                      rowStatus(stop, "Success"), lineStatus(end, stop, "Success")});
    }
    append(last, {kStopped, scriptStatus("Execution Successful")});
    last.erase(last.begin(), last.end() - KeptMessages::kKept);
    EXPECT_EQ(sent.last(), last);
    // Each level: begun, its pass ended, its "Stop Loop" row done; each with both statuses.
    EXPECT_EQ(sent.count(), runBegins().size() + 6u * kDepth + 2u);
}

// ---- beside the monitoring engine ----

// The script's log rows and the user's monitor and log commands reach the one monitoring engine
// from two threads at once: the rows run their requests as commands do, one at a time with them.
TEST(ScriptEngineLogTest, LogRowsBesideTheUsersCommands) {
    test::TempFolder folder("vorn-script-log");
    fs::create_directory(folder.path() / "log");
    test::EngineRig rig;
    rig.settings.logPath = (folder.path() / "log").string() + "/";
    rig.settings.logFileName = "run";
    rig.settings.logFormatUserSelection = "csv";
    rig.settings.logOptionSelection = "Replace";
    rig.settings.appendTimeStamp = false;
    auto controller = std::make_shared<CommonController>(rig.dependencies(folder.path()));

    KeptMessages sent;
    std::unique_ptr<ServiceManager> manager;
    ScriptDependencies deps;
    deps.workloadCatalogue = [] { return test::testCatalogue().dump(); };
    deps.logging = engineScriptLogging(controller);
    deps.clock = std::make_shared<ManualClock>();
    deps.scriptFolder = [&] { return folder.path().string(); };
    deps.send = sent.sender();
    deps.asCommand = [&](const std::function<void()>& work, std::stop_token stop) {
        return manager->runAsCommand(work, std::move(stop));
    };
    auto factory = std::make_unique<CommandFactoryImpl>();
    factory->addHandler(CommandHandlerKind::Monitor, std::make_shared<MonitorCmdHandler>(controller));
    factory->addHandler(CommandHandlerKind::Log,
                        std::make_shared<LogCmdHandler>(controller, rig.capture.sender()));
    factory->addHandler(CommandHandlerKind::Script, std::make_shared<ScriptCmdHandler>(deps));
    manager = std::make_unique<ServiceManager>(std::move(factory));
    auto command = [&](json request) { manager->processCommand(CommMsg(request.dump())); };

    constexpr int kPasses = 50;
    command({{"Command", "GetScriptData"}});
    command({{"Command", "GetMonitorData"}});
    std::ofstream(folder.path() / "passes.json") << json{
        {"Data",
         {row("Start Loop", "", std::to_string(kPasses).c_str()), row("Start Log"), row("Stop Log"),
          row("Stop Loop")}}}.dump();
    command({{"Command", "LoadScript"}, {"Args", "passes.json"}});
    sent.clear();
    command({{"Command", "ExecuteScripts"}});
    int rounds = 0;
    while (!sent.ended()) {
        for (const char* name : {"StartMonitor", "StopMonitor", "StopLogging"}) command({{"Command", name}});
        ++rounds;
    }
    ASSERT_TRUE(sent.waitForEnd());
    EXPECT_GT(rounds, 0);
    // Per pass: the pass begun, both log rows, the pass ended; then the "Stop Loop" row and the end.
    EXPECT_EQ(sent.count(), runBegins().size() + kPasses * 12u + 2u + 2u);
    EXPECT_EQ(sent.last().back(), scriptStatus("Execution Successful"));
    EXPECT_FALSE(controller->isLogRunning());
    command({{"Command", "StopMonitor"}});
}

// ---- with the real workload controller ----

constexpr const char* kWorkerNames[] = {
    "plr_stress",  "peak_stress",          "ovnM_stress",           "ovnP_stress",           "ovnPS_stress",
    "ovnS_stress", "ovn_smallcore_stress", "ovnN_smallcore_stress", "ovnPS_smallcore_stress"};

bool alive(int pid) {
    return ::kill(pid, 0) == 0;
}

// A Pellor client whose workers are the test worker; the script's rows reach its workloads
// through a workload controller of the test's own.
class ScriptWorkloadTest : public ::testing::Test {
  protected:
    ScriptWorkloadTest() : package("pellor-s") {
        for (const char* name : kWorkerNames) fs::copy_file(VORN_TEST_WORKER, workers.path() / name);
        AppSettings settings;
        settings.platformFamily = 2;
        settings.platformVariant = 7;
        cpu = std::make_shared<CPUWorkload>(
            settings, package.access, &package.topology,
            CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>()});
        useVariant(7, cpu);
        harness = std::make_unique<test::ScriptHarness>(
            [this]() -> WorkloadsController& { return *controller; }, clock);
    }
    // A controller of that platform variant whose workloads are `cpuKind`, for "CPU", and
    // `gfxKind`, for "GFX", when given.
    void useVariant(std::int32_t variant, std::shared_ptr<api::IWorkloadApi> cpuKind,
                    std::shared_ptr<api::IWorkloadApi> gfxKind = nullptr) {
        WorkloadsController::Platform platform;
        platform.variant = variant;
        platform.getWorkload = [cpuKind, gfxKind](const std::string& kind,
                                                  std::shared_ptr<api::IWorkloadApi>& out) {
            out = kind == "CPU" ? cpuKind : kind == "GFX" ? gfxKind : nullptr;
            return out ? 0 : 1;
        };
        platform.packageCount = [] { return 1; };
        platform.logicalProcessorCount = [this] { return package.topology.getLogicalProcessorCount(); };
        controller = std::make_unique<WorkloadsController>(platform, [](CommMsg) { return true; });
    }
    ~ScriptWorkloadTest() override {
        harness.reset();
        cpu.reset();
    }

    void load(const std::vector<json>& rows) {
        ASSERT_NE(harness->hold(rows).find("LoadScript Success"), std::string::npos);
    }
    void execute() {
        harness->observer.clear();
        harness->manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
    }
    std::vector<std::string> messages(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return harness->observer.texts().size() >= count; }))
            << testing::PrintToString(harness->observer.texts());
        return harness->observer.texts();
    }
    std::vector<int> started() {
        std::vector<int> pids;
        for (const auto& line : test::readLines(workers.path() / "workers.log")) {
            if (line.at("event") == "start" && line.at("argv").size() > 2)
                pids.push_back(line.at("pid").get<int>());
        }
        return pids;
    }
    bool noneAlive() {
        return eventually([&] {
            for (int pid : started()) {
                if (alive(pid)) return false;
            }
            return true;
        });
    }

    test::SimulatedPackage package;
    test::TempFolder workers{"vorn-script-workers"};
    test::ScopedEnv log{"VORN_TEST_WORKER_LOG", (workers.path() / "workers.log").string()};
    std::shared_ptr<CPUWorkload> cpu;
    std::unique_ptr<WorkloadsController> controller;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::ScriptHarness> harness;
};

const json kStartAvx2 = row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90");
const json kStopAvx2 = row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "");

TEST_F(ScriptWorkloadTest, StartDelayStopLeavesNoWorker) {
    const json delay = row("Delay", "", "1-Sec");
    load({kStartAvx2, delay, kStopAvx2});
    execute();
    ASSERT_TRUE(clock->waitForWaiting(1));
    // All cores of the catalogue's range: one worker each.
    ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
    for (int pid : started()) EXPECT_TRUE(alive(pid));
    clock->advance(1000);
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(kStartAvx2, 0));
    append(expected, rowSucceeds(delay, 1));
    append(expected, rowSucceeds(kStopAvx2, 2));
    append(expected, {kStopped, scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
    EXPECT_TRUE(noneAlive());
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// A stop row's "Arg4" is kept and neither used nor checked: a file holding a text there loads,
// and its stop ends the run.
TEST_F(ScriptWorkloadTest, AStopRowsArg4IsNeitherUsedNorChecked) {
    const json stop = row("Stop Workload", "CPU", "AVX2", "All Cores", "All Cores", "not a level");
    load({kStartAvx2, stop});
    execute();
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(kStartAvx2, 0));
    append(expected, rowSucceeds(stop, 1));
    append(expected, {kStopped, scriptStatus("Execution Successful")});
    EXPECT_EQ(messages(expected.size()), expected);
    EXPECT_TRUE(noneAlive());
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

TEST_F(ScriptWorkloadTest, AFailingRowStopsWhatTheScriptStarted) {
    const json avx1 = row("Start Workload", "CPU", "AVX1", "All Cores", "All Cores", "90");
    const json stopAvx1 = row("Stop Workload", "CPU", "AVX1", "All Cores", "All Cores", "");
    load({kStartAvx2, avx1, stopAvx1, kStopAvx2});
    execute();
    std::vector<std::string> expected = runBegins();
    append(expected, rowSucceeds(kStartAvx2, 0));
    append(expected, rowFails(avx1, 1, "Trying to run a workload which is already running."));
    EXPECT_EQ(messages(expected.size()), expected);
    EXPECT_EQ(cpu->listedWorkers(), 0u);
    EXPECT_TRUE(noneAlive());
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// A workload whose every start ends with one code.
class StartsWith final : public api::IWorkloadApi {
  public:
    explicit StartsWith(std::int32_t code, const char* err = nullptr) : code_(code), err_(err) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override {
        if (err_ != nullptr) entry["err"] = err_;
        return code_;
    }
    std::int32_t Stop(json&) override { return 0; }
    json GetStatus() override { return nullptr; }

  private:
    std::int32_t code_;
    const char* err_;
};

// The CPU workload, whose first stops fail: the workload controller cannot take it back then.
class StopFailsAtFirst final : public api::IWorkloadApi {
  public:
    StopFailsAtFirst(std::shared_ptr<CPUWorkload> cpu, int failures)
        : cpu_(std::move(cpu)), failures_(failures) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override { return cpu_->Run(entry); }
    std::int32_t Stop(json& entry) override {
        if (failures_-- > 0) throw std::runtime_error("the stop failed");
        return cpu_->Stop(entry);
    }
    json GetStatus() override { return cpu_->GetStatus(); }

  private:
    std::shared_ptr<CPUWorkload> cpu_;
    int failures_;
};

// On Orvane S a Thermal Workload row also starts the graphics kind, whose start fails here: the
// row fails after its CPU workers started, and whatever of it still runs is taken back.
TEST_F(ScriptWorkloadTest, AStartRowThatFailsPartWayLeavesNothingRunning) {
    const json thermal = row("Start Workload", "CPU", "Thermal Workload", "All Cores", "All Cores", "100");
    const json stopThermal = row("Stop Workload", "CPU", "Thermal Workload", "All Cores", "All Cores", "");
    for (const int stopFailures : {0, 1}) {
        SCOPED_TRACE(stopFailures == 0 ? "the controller takes the start back" : "the script's undo does");
        useVariant(0, std::make_shared<StopFailsAtFirst>(cpu, stopFailures), std::make_shared<StartsWith>(1));
        fs::remove(workers.path() / "workers.log");
        load({thermal, stopThermal});
        execute();
        std::vector<std::string> expected = runBegins();
        append(expected, rowFails(thermal, 0, "Could not start the workload."));
        EXPECT_EQ(messages(expected.size()), expected);
        ASSERT_EQ(harness->run("ScriptRemoveRows", json::array({0, 1})).size(), 1u);
        EXPECT_EQ(cpu->listedWorkers(), 0u);
        EXPECT_TRUE(noneAlive());
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    }
}

TEST_F(ScriptWorkloadTest, AStartRefusedForAMissingWorkerProgramSaysSo) {
    // The workload's own reason follows the row's message, as the page's start answers it; the bare
    // launch error names none.
    const struct {
        std::int32_t code;
        const char* err;
        const char* message;
    } cases[] = {
        {2207, nullptr, "Workload program not found."},
        {2211, nullptr, "Workload program not found."},
        {2212, nullptr, "Could not start the workload."},
        {1, nullptr, "Could not start the workload."},
        {2217,
         ": every worker of AVX2 ended at once (the last with exit code 255: ERROR: processor lacks "
         "AVX-512F/VL.)",
         "Could not start the workload. every worker of AVX2 ended at once (the last with exit code 255: "
         "ERROR: processor lacks AVX-512F/VL.)"},
        {2216, " : AVX2 cannot run here", "Could not start the workload. AVX2 cannot run here"}};
    for (const auto& [code, err, message] : cases) {
        SCOPED_TRACE(code);
        useVariant(7, std::make_shared<StartsWith>(code, err));
        load({kStartAvx2, kStopAvx2});
        execute();
        std::vector<std::string> expected = runBegins();
        append(expected, rowFails(kStartAvx2, 0, message));
        EXPECT_EQ(messages(expected.size()), expected);
        ASSERT_EQ(harness->run("ScriptRemoveRows", json::array({0, 1})).size(), 1u);
    }
}

// A workload that records what each start and stop was asked, and runs while started.
class Records final : public api::IWorkloadApi {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override {
        std::lock_guard lock(mutex);
        starts.push_back(entry);
        running = true;
        return 0;
    }
    std::int32_t Stop(json& entry) override {
        std::lock_guard lock(mutex);
        stops.push_back(entry);
        running = false;
        return 0;
    }
    json GetStatus() override {
        std::lock_guard lock(mutex);
        return running ? json{{"Status", "Running"}} : json();
    }

    std::mutex mutex;  // guards every member
    std::vector<json> starts, stops;
    bool running = false;
};

// A test whose catalogue row offers no level, as the catalogue lists "pmax" where no level was
// measured: its row starts the workload at the level it gives.
TEST_F(ScriptWorkloadTest, ATestWithoutLevelsStartsAtTheLevelOfItsRow) {
    harness->catalogue["Data"][0]["DropDownList"].push_back(test::testWithoutLevels("pmax", 3, false));
    const auto records = std::make_shared<Records>();
    useVariant(7, records);
    const json start = row("Start Workload", "CPU", "pmax", "All Cores", "All Cores", "75");
    const json stop = row("Stop Workload", "CPU", "pmax", "All Cores", "All Cores", "");
    load({start, stop});
    execute();
    const auto expected = test::rowsSucceed({start, stop});
    EXPECT_EQ(messages(expected.size()), expected);
    std::lock_guard lock(records->mutex);
    ASSERT_EQ(records->starts.size(), 1u);
    EXPECT_EQ(records->starts[0].at("core-test"), "pmax");
    EXPECT_EQ(records->starts[0].at("pwr-level"), 75);
    EXPECT_EQ(records->stops.size(), 1u);
    EXPECT_FALSE(records->running);
}

// A row is checked as its start request would be: on a processor of the package worker, which runs
// "pmax" at 0 to 100, a "pmax" row whose catalogue row offers no level takes only those levels, when
// it is added and when it is loaded; "turbo-bin" runs at 100 whatever its row says.
TEST_F(ScriptWorkloadTest, ARowTakesOnlyTheLevelsItsWorkersTake) {
    AppSettings settings;
    settings.platformFamily = 6;
    settings.platformVariant = 7;
    settings.platformDisplayName = "Wendro Quorl Processor";
    cpu =
        std::make_shared<CPUWorkload>(settings, package.access, &package.topology,
                                      CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>()});
    useVariant(7, cpu);
    harness->catalogue["Data"][0]["DropDownList"].push_back(test::testWithoutLevels("pmax", 3, false));
    harness->catalogue["Data"][0]["DropDownList"].push_back(test::testWithoutLevels("turbo-bin", 4, false));
    ASSERT_EQ(harness->run("GetScriptData").size(), 1u);
    const auto refusal = [](const char* level) {
        return std::string("pmax at level ") + level +
               " cannot run on Wendro Quorl Processor: its worker program (peak_stress) has no load for it";
    };
    const struct {
        const char* test;
        const char* level;
        bool taken;
    } cases[] = {{"pmax", "0", true},        {"pmax", "100", true},         {"pmax", "101", false},
                 {"pmax", "-1", false},      {"pmax", "2147483647", false}, {"pmax", "-2147483648", false},
                 {"turbo-bin", "101", true}, {"turbo-bin", "0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " at " + c.level);
        const json start = row("Start Workload", "CPU", c.test, "All Cores", "All Cores", c.level);
        const std::string added =
            c.taken ? success("ScriptAddRow")
                    : failure("ScriptAddRow", "Start Workload CPU: " + refusal(c.level) + ".");
        EXPECT_EQ(harness->run("ScriptAddRow", start), std::vector<std::string>{added});
        const std::string loaded = harness->hold({start});
        if (c.taken) {
            EXPECT_NE(loaded.find("LoadScript Success"), std::string::npos) << loaded;
        } else {
            // The reply's message is JSON text: the quotes around "Data" are escaped there.
            EXPECT_EQ(loaded, failure("LoadScript",
                                      "The file holds a row that cannot be added: \\\"Data\\\"[0] is "
                                      "refused by its start: " +
                                          refusal(c.level) + "."));
        }
    }
    // What is taken runs: a row at 100 starts its workers and the stop ends them.
    const json start = row("Start Workload", "CPU", "pmax", "All Cores", "All Cores", "100");
    const json stop = row("Stop Workload", "CPU", "pmax", "All Cores", "All Cores", "");
    load({start, stop});
    execute();
    const auto expected = test::rowsSucceed({start, stop});
    EXPECT_EQ(messages(expected.size()), expected);
    EXPECT_TRUE(noneAlive());
}

// A workload whose start check refuses with the reason the test sets, and counts how often it is
// asked.
class ChecksAsTold final : public api::IWorkloadApi, public StartCheck {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json&) override { return 0; }
    std::int32_t Stop(json&) override { return 0; }
    json GetStatus() override { return nullptr; }
    std::int32_t checkStart(json&) override {
        std::lock_guard lock(mutex);
        ++checks;
        if (!refusal.empty()) throw SelectionRefused(refusal);
        return 0;
    }
    int checksSoFar() {
        std::lock_guard lock(mutex);
        return checks;
    }
    void refuseWith(std::string reason) {
        std::lock_guard lock(mutex);
        refusal = std::move(reason);
    }

  private:
    std::mutex mutex;  // guards every member
    std::string refusal;
    int checks = 0;
};

// A row's check answers for what its start would find now: what a start answered once (while a
// running start left it no processor) is not the answer to a later add or load of the same row,
// with no "GetScriptData" between. Within one load, a row the script repeats is asked once.
TEST_F(ScriptWorkloadTest, ARowsVerdictLastsOneAddOrLoad) {
    const auto check = std::make_shared<ChecksAsTold>();
    useVariant(7, check);
    const json delay = row("Delay", "", "1-Sec");
    const std::string refused = "Start Workload CPU: the selection loads no processor of this machine.";
    ASSERT_EQ(harness->run("GetScriptData").size(), 1u);

    check->refuseWith(": the selection loads no processor of this machine");
    EXPECT_EQ(harness->run("ScriptAddRow", kStartAvx2),
              std::vector<std::string>{failure("ScriptAddRow", refused)});
    check->refuseWith("");
    EXPECT_EQ(harness->run("ScriptAddRow", kStartAvx2), std::vector<std::string>{success("ScriptAddRow")});
    check->refuseWith(": the selection loads no processor of this machine");
    EXPECT_EQ(harness->run("ScriptAddRow", kStartAvx2),
              std::vector<std::string>{failure("ScriptAddRow", refused)});
    EXPECT_EQ(check->checksSoFar(), 3);

    std::ofstream(harness->scriptFolder() / "twice.json")
        << json{{"Data", {kStartAvx2, delay, kStartAvx2}}}.dump();
    EXPECT_EQ(
        harness->run("LoadScript", "twice.json"),
        std::vector<std::string>{failure("LoadScript",
                                         "The file holds a row that cannot be added: \\\"Data\\\"[0] is "
                                         "refused by its start: the selection loads no processor of this "
                                         "machine.")});
    EXPECT_EQ(check->checksSoFar(), 4);
    check->refuseWith("");
    const auto loaded = harness->run("LoadScript", "twice.json");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find("LoadScript Success"), std::string::npos) << loaded[0];
    EXPECT_EQ(check->checksSoFar(), 5);
    // The verdict of that load is not the next add's either.
    check->refuseWith(": the selection loads no processor of this machine");
    EXPECT_EQ(harness->run("ScriptAddRow", kStartAvx2),
              std::vector<std::string>{failure("ScriptAddRow", refused)});
    EXPECT_EQ(check->checksSoFar(), 6);
}

// A row added with a member beside its six fields runs as the row does once saved and loaded: an
// "internalCall" sent with a stop does not make it one of the undo pass's silent rows.
TEST_F(ScriptWorkloadTest, AnAddedRowRunsAsItsSavedForm) {
    const auto records = std::make_shared<Records>();
    useVariant(7, records);
    json stop = kStopAvx2;
    stop["internalCall"] = "1";
    ASSERT_EQ(harness->run("GetScriptData").size(), 1u);
    for (const json& r : {kStartAvx2, stop})
        ASSERT_EQ(harness->run("ScriptAddRow", r), std::vector<std::string>{success("ScriptAddRow")});
    execute();
    const auto expected = test::rowsSucceed({kStartAvx2, kStopAvx2});
    EXPECT_EQ(messages(expected.size()), expected);
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    // Nothing is left to take back: a stop answers at once.
    EXPECT_EQ(harness->run("StopScripts"), std::vector<std::string>{kStopped});
    std::lock_guard lock(records->mutex);
    EXPECT_EQ(records->stops.size(), 1u);
}

// The CPU workload, with a step the test runs at each stop before the workers are ended.
class StopHook final : public api::IWorkloadApi {
  public:
    StopHook(std::shared_ptr<CPUWorkload> cpu, std::function<void()> hook)
        : cpu_(std::move(cpu)), hook_(std::move(hook)) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override { return cpu_->Run(entry); }
    std::int32_t Stop(json& entry) override {
        if (hook_) hook_();
        return cpu_->Stop(entry);
    }
    json GetStatus() override { return cpu_->GetStatus(); }

  private:
    std::shared_ptr<CPUWorkload> cpu_;
    std::function<void()> hook_;
};

// "StopScripts" during a delay, with a "Stop Workload" row after it: the stop takes back the
// workload while the delay still waits, and the run starts no further row, whether the stop ends
// the delay or the delay runs out while the stop takes the workload back. The run ends aborted
// before the stop's reply, and nothing it started runs.
TEST_F(ScriptWorkloadTest, AStoppedRunStartsNoFurtherRow) {
    const json delay = row("Delay", "", "24-Hrs");
    const std::vector<std::string> delayEnds[] = {
        {rowStatus(1, "User Aborted"), scriptStatus("User Aborted"), lineStatus(delay, 1, "User Aborted")},
        {rowStatus(1, "Success"), lineStatus(delay, 1, "Success")}};
    for (const bool delayRunsOut : {false, true}) {
        SCOPED_TRACE(delayRunsOut ? "the delay runs out during the stop" : "the stop ends the delay");
        std::vector<std::string> expected = runBegins();
        append(expected, rowSucceeds(kStartAvx2, 0));
        append(expected, {rowStatus(1, "In progress"), lineStatus(delay, 1, "In Progress")});
        append(expected, delayEnds[delayRunsOut]);
        append(expected, {scriptStatus("User Aborted"), kStopped});
        std::function<void()> hook;
        if (delayRunsOut) {
            // The delay ends while the stop takes the workload back; the run then either begins
            // its next row or ends, which the stop waits to see.
            hook = [&] {
                clock->advance(25 * 3600 * 1000);
                const std::string aborted = scriptStatus("User Aborted"), next = rowStatus(2, "In progress");
                EXPECT_TRUE(eventually([&] {
                    const auto texts = harness->observer.texts();
                    return std::find(texts.begin(), texts.end(), aborted) != texts.end() ||
                           std::find(texts.begin(), texts.end(), next) != texts.end();
                }));
            };
        }
        useVariant(7, std::make_shared<StopHook>(cpu, hook));
        fs::remove(workers.path() / "workers.log");
        load({kStartAvx2, delay, kStopAvx2});
        execute();
        ASSERT_TRUE(clock->waitForWaiting(1));
        ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
        harness->manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
        EXPECT_EQ(harness->observer.texts(), expected);
        EXPECT_TRUE(noneAlive());
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
        // With no run active a stop takes back nothing more and answers.
        EXPECT_EQ(harness->run("StopScripts"), std::vector<std::string>{kStopped});
        ASSERT_EQ(harness->run("ScriptRemoveRows", json::array({0, 1, 2})).size(), 1u);
    }
}

// A CPU workload whose launch goes on until a launch's end is asked for (bounded): a start on a
// large machine launching hundreds of workers.
class LongLaunch final : public api::IWorkloadApi, public WorkerRun {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override {
        entered = true;
        ended = eventually([this] { return launchesEnded(); }, 60000);
        returned = true;
        return ended ? refuseStoppedStart(entry) : 0;
    }
    std::int32_t Stop(json&) override { return 0; }
    json GetStatus() override { return nullptr; }
    bool runEnded(std::uint32_t) override { return true; }
    bool held() const { return launchesEnded(); }
    std::atomic<bool> entered{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> returned{false};
};

// "StopScripts" while a start row launches its workers ends the launch, rather than wait for every
// worker: the row and the run end aborted, once, as a delay under way does, and later starts are
// no longer held. A row added meanwhile is checked without waiting for the launch.
TEST_F(ScriptWorkloadTest, AStopDuringARowsLaunchEndsTheLaunch) {
    auto launch = std::make_shared<LongLaunch>();
    useVariant(7, launch);
    load({kStartAvx2, row("Delay", "", "1-Sec"), kStopAvx2});
    execute();
    ASSERT_TRUE(eventually([&] { return launch->entered.load(); }));
    std::vector<std::string> begins = runBegins();
    append(begins, {rowStatus(0, "In progress"), lineStatus(kStartAvx2, 0, "In Progress")});
    EXPECT_EQ(harness->observer.texts(), begins);
    EXPECT_EQ(harness->run("ScriptAddRow", kStartAvx2), std::vector<std::string>{success("ScriptAddRow")});
    EXPECT_FALSE(launch->returned) << "the add waited for the launch";
    harness->observer.clear();
    const auto begun = std::chrono::steady_clock::now();
    harness->manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << "the launch went on";
    EXPECT_TRUE(launch->ended);
    EXPECT_EQ(harness->observer.texts(),
              (std::vector<std::string>{rowStatus(0, "User Aborted"), scriptStatus("User Aborted"),
                                        lineStatus(kStartAvx2, 0, "User Aborted"),
                                        scriptStatus("User Aborted"), kStopped}));
    EXPECT_FALSE(launch->held()) << "released with the stop";
}

TEST_F(ScriptWorkloadTest, AHandlerDestroyedDuringARunJoinsItsThread) {
    std::vector<std::string> sent;
    std::mutex sentMutex;
    ScriptDependencies deps;
    deps.workloads = [this]() -> WorkloadsController& { return *controller; };
    deps.workloadCatalogue = [] { return test::testCatalogue().dump(); };
    deps.logging = std::make_shared<test::FakeLogging>();
    deps.clock = clock;
    deps.scriptFolder = [this] { return workers.path().string(); };
    deps.send = [&](CommMsg response) {
        std::lock_guard lock(sentMutex);
        sent.push_back(response.getData());
        return true;
    };
    auto handler = std::make_unique<ScriptCmdHandler>(deps);
    auto command = [&](json request) {
        CommMsg message(request.dump());
        handler->handleCommand(request, message);
    };
    command({{"Command", "GetScriptData"}});
    for (const json& r : {kStartAvx2, row("Delay", "", "24-Hrs"), kStopAvx2})
        command({{"Command", "ScriptAddRow"}, {"Args", r}});
    command({{"Command", "ExecuteScripts"}});
    ASSERT_TRUE(clock->waitForWaiting(1));
    ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
    handler.reset();
    EXPECT_EQ(clock->waiting(), 0);
    EXPECT_TRUE(noneAlive());
}

// A CPU or memory row loads the first package alone ("pkg-range" [0]). On machines of one package
// and of several, hybrid or not, the catalogue's row spans every processor of the machine, and the
// core menus offer those of the first package: the first and the last of them, nothing past the
// last. A row across the whole menu is taken, one past it is not, and a row on either end runs,
// launching one worker.
TEST(ScriptCoreMenusTest, OfferTheProcessorsOfTheFirstPackage) {
    struct Case {
        const char* profile;
        std::int32_t family;
        std::int32_t variant;
        std::int32_t processors;  // of the machine: the catalogue's cores
        const char* first;
        const char* last;
        const char* past;  // the first core of the second package, or past the machine
        std::size_t offered;
    };
    const Case cases[] = {
        {"pellor-s", 2, 7, 16, "Cores 0", "Cores 15", "Cores 16", 16},
        {"orvane-s", 0, 0, 20, "Cores 0", "Cores 19", "Cores 20", 20},
        {"wendro", 1, 6, 64, "Cores 0", "Cores 31", "Cores 32", 32},
        {"wendro-384", 1, 6, 384, "Cores 0", "Cores 95", "Cores 96", 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        test::SimulatedPackage package(c.profile);
        test::TempFolder workers{"vorn-script-workers"};
        for (const char* name : kWorkerNames) fs::copy_file(VORN_TEST_WORKER, workers.path() / name);
        test::ScopedEnv log{"VORN_TEST_WORKER_LOG", (workers.path() / "workers.log").string()};
        AppSettings settings;
        settings.platformFamily = c.family;
        settings.platformVariant = c.variant;
        auto cpu = std::make_shared<CPUWorkload>(
            settings, package.access, &package.topology,
            CPUWorkload::Options{workers.path(), std::make_shared<ManualClock>()});
        WorkloadsController::Platform platform;
        platform.variant = c.variant;
        platform.getWorkload = [cpu](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
            out = kind == "CPU" ? cpu : nullptr;
            return out ? 0 : 1;
        };
        platform.packageCount = [&] { return package.topology.getPackageCount(); };
        platform.logicalProcessorCount = [&] { return package.topology.getLogicalProcessorCount(); };
        platform.processorsOfPackage = [&](std::int32_t p) { return packageProcessors(package.topology, p); };
        WorkloadsController controller(platform, [](CommMsg) { return true; });
        auto clock = std::make_shared<ManualClock>();
        test::ScriptHarness h([&]() -> WorkloadsController& { return controller; }, clock);
        // The catalogue's rows as it makes them on this machine: every processor of it.
        const json cores = {{"CoreCount", c.processors},
                            {"CoreStart", "Core 0"},
                            {"CoreEnd", "Core " + std::to_string(c.processors - 1)}};
        for (json& test : h.catalogue["Data"][0]["DropDownList"]) test["TableData"]["Row"].update(cores);
        h.catalogue["Data"][1]["DropDownList"][0]["TableData"]["Row"].update(cores);
        ASSERT_EQ(h.run("GetScriptData").size(), 1u);

        for (const char* component : {"CPU", "MEM"}) {
            SCOPED_TRACE(component);
            const char* test = component == std::string("CPU") ? "AVX2" : "Memory Read";
            const auto replies = h.run("ScriptCommandSelected", row("Start Workload", component, test));
            ASSERT_EQ(replies.size(), 1u);
            const json menu = json::parse(replies[0])["Data"]["Arg2"];
            ASSERT_EQ(menu.size(), c.offered + 1) << menu;
            EXPECT_EQ(menu[0], "All Cores");
            EXPECT_EQ(menu[1], c.first);
            EXPECT_EQ(menu.back(), c.last);
            EXPECT_EQ(json::parse(replies[0])["Data"]["Arg3"], menu);
        }
        const auto start = [](const char* from, const char* to) {
            return row("Start Workload", "CPU", "AVX2", from, to, "50");
        };
        EXPECT_EQ(h.run("ScriptAddRow", start(c.first, c.last)),
                  std::vector<std::string>{success("ScriptAddRow")});
        EXPECT_EQ(h.run("ScriptAddRow", start(c.first, c.past)),
                  std::vector<std::string>{failure("ScriptAddRow", "Specified component is not supported.")});
        // A file that names a core past the menu (saved where an earlier release offered every
        // processor) is refused with what the menu offers, so that the user knows what to change.
        const struct {
            const char* component;
            const char* test;
            const char* level;
            const char* what;
        } pasts[] = {
            {"CPU", "AVX2", "50", "the processors of the first package, the one a row's start loads"},
            {"MEM", "Memory Read", "1024",
             "the places of the first package's processors, the package a row's start loads"},
        };
        for (const auto& p : pasts) {
            SCOPED_TRACE(p.component);
            EXPECT_EQ(h.hold({row("Delay", "", "1-Sec"),
                              row("Start Workload", p.component, p.test, c.first, c.past, p.level)}),
                      failure("LoadScript",
                              "The file holds a row that cannot be added: \\\"Data\\\"[1] "
                              "\\\"Arg3\\\" \\\"" +
                                  std::string(c.past) +
                                  "\\\" is not offered by its menu, which offers \\\"All "
                                  "Cores\\\" and \\\"Cores 0\\\" to \\\"Cores " +
                                  std::to_string(c.offered - 1) + "\\\" (" + p.what + ")."));
        }
        for (const char* end : {c.first, c.last}) {
            SCOPED_TRACE(end);
            json stop = start(end, end);
            stop["Command"] = "Stop Workload";
            stop["Arg4"] = "";
            const json delay = row("Delay", "", "1-Sec");
            ASSERT_NE(h.hold({start(end, end), delay, stop}).find("LoadScript Success"), std::string::npos);
            h.observer.clear();
            h.manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
            // The start row has launched its workers once the delay after it waits.
            ASSERT_TRUE(clock->waitForWaiting(1));
            EXPECT_EQ(cpu->listedWorkers(), 1u);
            clock->advance(1000);
            const std::vector<std::string> expected = test::rowsSucceed({start(end, end), delay, stop});
            EXPECT_TRUE(eventually([&] { return h.observer.texts().size() >= expected.size(); }));
            EXPECT_EQ(h.observer.texts(), expected);
        }
        EXPECT_EQ(cpu->listedWorkers(), 0u);
    }
}

}  // namespace
}  // namespace vorn
