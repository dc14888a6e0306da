#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/CliOrchestrator.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

using nlohmann::json;

// A dispatcher that answers each command with canned texts, in order, and records every request.
class FakeDispatcher {
  public:
    // Replies (and pushes) sent for every request of that command.
    void on(const std::string& command, std::vector<std::string> replies) {
        replies_[command] = std::move(replies);
    }
    void attach(CliOrchestrator* orchestrator) { orchestrator_ = orchestrator; }

    void post(const CommMsg& request) {
        std::vector<std::string> replies;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.getData());
            const auto found = replies_.find(json::parse(request.getData()).value("Command", ""));
            if (found != replies_.end()) replies = found->second;
        }
        for (auto& reply : replies) orchestrator_->sendResultMsg(CommMsg(reply));
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;  // guards requests_ and replies_
    std::map<std::string, std::vector<std::string>> replies_;
    std::vector<std::string> requests_;
    CliOrchestrator* orchestrator_ = nullptr;
};

// Standard output that a test may read while the run writes it.
class LockedOutput : public std::ostream {
  public:
    LockedOutput() : std::ostream(&buffer_) {}
    std::string str() const {
        std::lock_guard lock(buffer_.mutex);
        return buffer_.str();
    }

  private:
    struct Buffer : std::stringbuf {
        mutable std::recursive_mutex mutex;  // guards the text; a put may overflow within a put
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard lock(mutex);
            return std::stringbuf::xsputn(s, n);
        }
        int_type overflow(int_type c) override {
            std::lock_guard lock(mutex);
            return std::stringbuf::overflow(c);
        }
    };
    mutable Buffer buffer_;
};

struct CliWorld {
    AppSettings settings;
    FakeDispatcher dispatcher;
    LockedOutput out;
    std::ostringstream err;
    std::atomic<int> stop{0};
    std::string documents = "/home/ann/Documents/";

    CliWorld() {
        settings.pollingTime = 1000;
        settings.logSyncPeriod = 3000;
        settings.logFormatUserSelection = "csv";
        settings.currentLogFilePath = "/home/ann/Documents/Vornhome/log/VornLog.csv";
        settings.logOption = {"Append", "Replace", "Create New"};
    }
    CliCommandParser parser(std::vector<std::string> arguments, bool server) {
        CliCommandParser parser(
            std::move(arguments), server,
            CliEnvironment{[this] { return settings; }, [this](const AppSettings& s) { settings = s; },
                           [this] { return userFoldersBelow(documents); }});
        std::ostringstream ignored;
        EXPECT_TRUE(parser.validateArgs(ignored));
        return parser;
    }
    // What the run's CPU workload reports about its workers; null: nothing.
    std::function<std::string()> cpuWorkloadEnded;

    CliIo io() {
        return CliIo{[this](CommMsg m) { dispatcher.post(m); },
                     &out,
                     &err,
                     [this] { return settings; },
                     &stop,
                     cpuWorkloadEnded};
    }
    // Runs command-line mode to its end; the exit status of the run.
    int run(std::vector<std::string> arguments, bool server) {
        CliOrchestrator orchestrator(parser(std::move(arguments), server), io());
        dispatcher.attach(&orchestrator);
        return runCli(orchestrator, err);
    }
    // Standard output without the idle spinner.
    std::string console() const { return std::regex_replace(out.str(), std::regex("[-\\\\|/]\t\r"), ""); }
};

const std::string kTargetInfo =
    R"({"Command":"GetTargetInfo","CommandStatus":{"Message":"GetTargetInfo Success","Status":"Success"},)"
    R"("Data":[{"Key":"OperatingSystem","Value":"Linux \"x\""},{"Key":"platform_sku","Value":"client"}]})";
const std::string kCommonData =
    R"({"Command":"GetCommonData","CommandStatus":{"Message":"GetCommonData Success","Status":"Success"},)"
    R"("Data":[{"CPUInformation":[{"Name":"Processor","Value":[{"Key":"Name","Value":"Quorl Pellor"},)"
    R"({"Key":"Cache","Value":""},{"Key":"L2","Value":"2 MB","Parent":"Cache"},)"
    R"({"Key":"L3","Value":"30 MB","Parent":"Name"}]},{"Name":"Second","Value":[]}],)"
    R"("pluginName":"CPU Component"},)"
    R"({"MEMInformation":[{"Name":"Memory","Value":[{"Key":"Size","Value":"32 GB"}]}],"Other":[],)"
    R"("pluginName":"MEM Component"}]})";
const std::string kStaticInfo =
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>   Processor                       <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n"
    "Name                                         :          Quorl Pellor\n"
    "Cache                                        \n"
    "     L2                                      :          2 MB\n"
    "L3                                           :          30 MB\n"
    "\n"
    ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>   Memory                          <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n"
    "Size                                         :          32 GB\n"
    "\n"
    "\n";

std::string ok(const std::string& command, const std::string& extra = "") {
    return R"({"Command":")" + command + R"(","CommandStatus":{"Message":")" + command +
           R"( Success","Status":"Success"})" + extra + "}";
}

// The monitor chain's replies: the common data, the tree, the list accepted, then one push of the
// values (a JSON array of {"Key", "Value"}) and the end of the run.
void monitorChain(CliWorld& world, const std::string& tree, const std::string& values) {
    world.dispatcher.on("GetCommonData", {kCommonData});
    world.dispatcher.on("GetMonitorData", {tree});
    world.dispatcher.on("AddToMonitorList", {ok("AddToMonitorList")});
    world.dispatcher.on(
        "StartMonitor",
        {ok("StartMonitor"),
         R"({"Command":"StartMonitor","CommandStatus":{"Status":"Success"},"Data":)" + values + "}",
         R"({"Command":"Timeout"})"});
}

std::string failed(const std::string& command, const std::string& reason) {
    return R"({"Command":")" + command + R"(","CommandStatus":{"Message":")" + command + " " + reason +
           R"(","Status":"error"}})";
}

TEST(CliOrchestratorTest, ClientLogRunPrintsBannerStaticInfoSettingsAndEndsAtTheTimeLimit) {
    CliWorld world;
    world.dispatcher.on("GetTargetInfo", {kTargetInfo});
    world.dispatcher.on("GetCommonData", {kCommonData});
    world.dispatcher.on("GetLogHeaderServer", {ok("GetLogHeaderServer")});
    world.dispatcher.on("StartLogging", {ok("StartLogging")});
    EXPECT_EQ(world.run({"-t=1", "-p=500"}, false), 0);

    EXPECT_EQ(world.console(),
              "\nQuorl(R) Vorn Studio\n\nOperatingSystem : Linux x\n\nplatform_sku : client\n\n" +
                  kStaticInfo +
                  "Executing Commandline application. Press Ctrl-c to quit\n\n"
                  "Polling Time : 500 MilliSec\n\n"
                  "Sync Period : 3000 MilliSec\n\n"
                  "Time to execute : 1 sec\n\n"
                  "Monitor log file : /home/ann/Documents/Vornhome/log/VornLog.csv\n\n"
                  "Monitor log type : csv\n\n"
                  "Please wait application is closing !!!\n");
    EXPECT_EQ(world.err.str(), "");
    const auto requests = world.dispatcher.requests();
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests.front(), R"({"Command":"GetTargetInfo"})");
    EXPECT_NE(std::ranges::find(requests, R"({"Command":"GetLogHeaderServer","TimeToExecute":1})"),
              requests.end());
    EXPECT_NE(std::ranges::find(requests, R"({"Command":"StartLogging"})"), requests.end());
    EXPECT_EQ(requests[requests.size() - 2], R"({"Command":"StopLogging"})");
    EXPECT_EQ(requests.back(), R"({"Command":"StopScripts"})");
}

// The time limit ends a run that logs nothing too: one that only asks for the target information
// ("-stop") and a script that would run longer, whose end requests then stop it.
TEST(CliOrchestratorTest, TheTimeLimitEndsRunsWithoutALog) {
    const std::vector<std::vector<std::string>> cases = {{"-stop", "-t=1"}, {"-s=Long.json", "-t=1"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        CliWorld world;
        world.dispatcher.on("GetTargetInfo", {kTargetInfo});
        world.dispatcher.on("GetScriptData", {ok("GetScriptData", R"(,"Data":{})")});
        world.dispatcher.on("LoadScript", {ok("LoadScript")});
        world.dispatcher.on("ExecuteScripts", {ok("ExecuteScripts")});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(world.run(arguments, false), 0);
        // Generous: the limit is one second, a run without it would go on until Ctrl-C.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_TRUE(world.console().ends_with("Please wait application is closing !!!\n")) << world.console();
        const auto requests = world.dispatcher.requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[requests.size() - 2], R"({"Command":"StopLogging"})");
        EXPECT_EQ(requests.back(), R"({"Command":"StopScripts"})");
    }
}

// Every failed step ends the run with its message and a failure status: a log that cannot start,
// a script that cannot be had, loaded or run, and target information that cannot be read.
TEST(CliOrchestratorTest, FailedStepsEndTheRunWithTheirMessageAndFail) {
    struct Case {
        std::vector<std::string> arguments;
        bool server;
        std::string command;
        std::string reply;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{},
         false,
         "GetTargetInfo",
         R"({"Command":"GetTargetInfo","CommandStatus":{"Status":"Success"},"Data":{}})",
         "Getting build and system information failed\n"},
        {{},
         false,
         "GetLogHeaderServer",
         failed("GetLogHeaderServer", "GetLogHeaderRequest Failed"),
         "Start logging failed. \"GetLogHeaderServer GetLogHeaderRequest Failed\"\n"},
        {{},
         false,
         "StartLogging",
         failed("StartLogging", "StartLogRequest Failed"),
         "Start logging failed. \"StartLogging StartLogRequest Failed\"\n"},
        {{"-s=Run.json"},
         false,
         "GetScriptData",
         failed("GetScriptData", "GetScriptData Failed"),
         "Loading script failed. \"GetScriptData GetScriptData Failed\"\n"},
        {{"-s=Nope.json"},
         false,
         "LoadScript",
         failed("LoadScript", "File does not exist."),
         "Loading script failed. \"LoadScript File does not exist.\"\n"},
        {{"-s=Run.json"},
         false,
         "ExecuteScripts",
         failed("ExecuteScripts", "Invalid Command at row 1"),
         "Scripts execution failed. \"ExecuteScripts Invalid Command at row 1\"\n"},
        {{"-s", "Run.json"},
         true,
         "ExecuteScripts",
         failed("ExecuteScripts", " Error running the script."),
         "Scripts execution failed. \"ExecuteScripts  Error running the script.\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.arguments));
        CliWorld world;
        world.dispatcher.on("GetTargetInfo", {kTargetInfo});
        world.dispatcher.on("GetLogHeaderServer", {ok("GetLogHeaderServer")});
        world.dispatcher.on("GetScriptData", {ok("GetScriptData", R"(,"Data":{})")});
        world.dispatcher.on("LoadScript", {ok("LoadScript")});
        world.dispatcher.on(c.command, {c.reply});
        EXPECT_EQ(world.run(c.arguments, c.server), 1);
        const std::string console = world.console();
        EXPECT_EQ(console.find("Executing Commandline application"), std::string::npos) << console;
        EXPECT_EQ(console.find("Script excution is completed"), std::string::npos) << console;
        EXPECT_NE(console.find(c.line + "Please wait application is closing !!!\n"), std::string::npos)
            << console;
    }
}

// The server's request list asks for logging alone: the run prepares the log file first (the
// header request), then starts logging and prints the file the header made.
TEST(CliOrchestratorTest, ServerLogRunPreparesItsFileBeforeLogging) {
    CliWorld world;
    world.dispatcher.on("GetLogHeaderServer", {ok("GetLogHeaderServer")});
    world.dispatcher.on("StartLogging", {ok("StartLogging")});
    CliOrchestrator orchestrator(world.parser({"-log"}, true), world.io());
    world.dispatcher.attach(&orchestrator);
    int status = -1;
    std::thread run([&] { status = runCli(orchestrator, world.err); });
    const bool logging =
        test::eventually([&] { return world.console().ends_with("Monitor log type : csv\n\n"); });
    orchestrator.interrupt();
    run.join();
    ASSERT_TRUE(logging) << world.console();
    EXPECT_EQ(status, 0);
    const auto requests = world.dispatcher.requests();
    const auto header = std::ranges::find(requests, R"({"Command":"GetLogHeaderServer"})");
    const auto start = std::ranges::find(requests, R"({"Command":"StartLogging"})");
    ASSERT_NE(header, requests.end()) << requests.size();
    ASSERT_NE(start, requests.end());
    EXPECT_LT(header, start);
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [](const std::string& r) { return r.find("StartLogging") != r.npos; }),
              1)
        << "logging is asked for once";
    const std::string console = world.console();
    EXPECT_NE(console.find("Monitor log file : /home/ann/Documents/Vornhome/log/VornLog.csv\n\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(world.err.str(), "");

    // The header cannot be made: nothing is logged and the run fails.
    CliWorld refused;
    refused.dispatcher.on("GetLogHeaderServer", {failed("GetLogHeaderServer", "GetLogHeaderRequest Failed")});
    EXPECT_EQ(refused.run({"-log"}, true), 1);
    const auto asked = refused.dispatcher.requests();
    EXPECT_EQ(std::ranges::find(asked, R"({"Command":"StartLogging"})"), asked.end());
    EXPECT_NE(refused.console().find("Start logging failed."), std::string::npos) << refused.console();
}

// The log's header writes the system information file from the common data: a server log run
// gathers it first and shows it once, and starts no monitor chain of its own.
TEST(CliOrchestratorTest, ServerLogRunGathersTheSystemInformationFirst) {
    for (const bool monitor : {false, true}) {
        SCOPED_TRACE(monitor ? "with a CPU monitor" : "logging alone");
        CliWorld world;
        world.dispatcher.on("GetCommonData", {kCommonData});
        world.dispatcher.on("GetMonitorData", {ok("GetMonitorData")});
        world.dispatcher.on("GetLogHeaderServer", {ok("GetLogHeaderServer")});
        world.dispatcher.on("StartLogging", {ok("StartLogging")});
        std::vector<std::string> arguments = {"-log", "1"};
        if (monitor) arguments.insert(arguments.end(), {"-cm", "0"});
        CliOrchestrator orchestrator(world.parser(arguments, true), world.io());
        world.dispatcher.attach(&orchestrator);
        int status = -1;
        std::thread run([&] { status = runCli(orchestrator, world.err); });
        const bool shown = test::eventually([&] {
            const std::string console = world.console();
            return console.find("Monitor log type : csv\n\n") != std::string::npos &&
                   console.find(kStaticInfo) != std::string::npos;
        });
        orchestrator.interrupt();
        run.join();
        ASSERT_TRUE(shown) << world.console();
        EXPECT_EQ(status, 0);
        const std::string console = world.console();
        EXPECT_EQ(console.find(kStaticInfo), console.rfind(kStaticInfo)) << "shown once: " << console;
        const auto requests = world.dispatcher.requests();
        const auto common = std::ranges::find(requests, R"({"Command":"GetCommonData"})");
        const auto header = std::ranges::find(requests, R"({"Command":"GetLogHeaderServer"})");
        ASSERT_NE(header, requests.end());
        EXPECT_LT(common, header);
        EXPECT_EQ(std::ranges::count(requests, R"({"Command":"GetCommonData"})"), monitor ? 2 : 1);
        EXPECT_EQ(std::ranges::count(requests, R"({"Command":"GetMonitorData"})"), monitor ? 1 : 0);
    }
}

// A workload of the server's list that does not start is printed with its reason and fails the
// run; the end requests still go out. One that starts leaves the run going.
TEST(CliOrchestratorTest, ServerWorkloadThatDoesNotStartFailsTheRun) {
    const std::vector<std::string> arguments = {"-mt", "1", "-mempkg", "0", "-memcore", "0-1"};
    CliWorld refused;
    // The time limit behind the reply bounds a run that would go on.
    refused.dispatcher.on("StartWorkload",
                          {R"({"Command":"StartWorkload","CommandStatus":)"
                           R"({"Message":"StartWorkload  : Launch Error","Status":"error"}})",
                           R"({"Command":"Timeout"})"});
    EXPECT_EQ(refused.run(arguments, true), 1);
    EXPECT_EQ(refused.console(),
              "Start workload failed. \"StartWorkload  : Launch Error\"\n"
              "Please wait application is closing !!!\n");
    const auto asked = refused.dispatcher.requests();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[asked.size() - 3], R"({"Command":"StopWorkload","params":[{"workload":"MEM"}]})");

    CliWorld started;
    started.dispatcher.on("StartWorkload", {ok("StartWorkload"), R"({"Command":"Timeout"})"});
    EXPECT_EQ(started.run(arguments, true), 0);
    EXPECT_EQ(started.console(), "Please wait application is closing !!!\n");
}

// A CPU workload whose workers have all ended loads nothing: the run says so, stops it and fails,
// for a per-processor test, a pmax cycle and a turbo check (whose later cycle or step ended) alike.
// Before that, and in a run that started no CPU workload, the report is not asked for.
TEST(CliOrchestratorTest, ServerRunEndsWhenTheWorkersOfItsCpuWorkloadHaveAllEnded) {
    const struct {
        const char* test;  // the number of "-ct"
        std::string ended;
    } cases[] = {
        {"4", "every worker of AVX2 has ended (the last with exit code 137)"},
        {"6", "every worker of pmax has ended (the last with exit code 137)"},
        {"8",
         "every worker of turbo-bin has ended (the last with exit code 255: ERROR: processor lacks "
         "AVX-512F/VL.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        CliWorld world;
        std::atomic<int> asked{0};
        world.cpuWorkloadEnded = [&] { return ++asked > 2 ? c.ended : std::string(); };
        world.dispatcher.on("StartWorkload", {ok("StartWorkload")});
        EXPECT_EQ(world.run({"-ct", c.test, "-pkg", "0", "-core", "0-1"}, true), 1);
        EXPECT_EQ(world.console(),
                  "CPU workload ended: " + c.ended + "\nPlease wait application is closing !!!\n");
        const auto requests = world.dispatcher.requests();
        EXPECT_EQ(requests.front().rfind(R"({"Command":"StartWorkload")", 0), 0u);
        EXPECT_NE(std::ranges::find(requests, R"({"Command":"StopWorkload","params":[{"workload":"CPU"}]})"),
                  requests.end());
    }

    CliWorld memory;
    memory.cpuWorkloadEnded = [] { return std::string("not this run's"); };
    memory.dispatcher.on("StartWorkload", {ok("StartWorkload"), R"({"Command":"Timeout"})"});
    EXPECT_EQ(memory.run({"-mt", "1"}, true), 0);
    EXPECT_EQ(memory.console(), "Please wait application is closing !!!\n");
}

TEST(CliOrchestratorTest, UnreadableRepliesAreReportedAndTheLoopGoesOn) {
    CliWorld world;
    world.dispatcher.on("GetTargetInfo", {"not json", R"({"Command":"GetTargetInfo","CommandStatus":7})",
                                          R"({"Command":"StopScripts"})"});
    // The target information is not read: the run fails.
    EXPECT_EQ(world.run({"-stop"}, false), 1);
    EXPECT_EQ(world.err.str().rfind("Error: ", 0), 0u);
    EXPECT_EQ(world.console(),
              "Getting build and system information failed\nPlease wait application is closing !!!\n");
}

TEST(CliOrchestratorTest, MissingWorkspaceFailsTheRunAndStillPostsTheEndRequests) {
    test::TempFolder home;
    CliWorld world;
    world.documents = home.path().string() + "/";
    EXPECT_EQ(world.run({"-w=none.json"}, false), 1);
    // The path in quotes, as every refusal shows outside text (by its first 64 bytes and its
    // length, should the temporary folder make it longer).
    const std::string path = world.documents + "Vornhome/workspace/none.json";
    const std::string shown = path.size() <= 64 ? "\"" + path + "\""
                                                : "\"" + path.substr(0, 64) + "…\" (a text of " +
                                                      std::to_string(path.size()) + " bytes)";
    EXPECT_EQ(world.err.str(),
              "Error: LoadWorkspaceRequest Failed: WorkSpace File does not exist: " + shown + "\n");
    EXPECT_EQ(world.console(), "Please wait application is closing !!!\n");
    EXPECT_EQ(world.dispatcher.requests(),
              (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
}

// Options that start nothing: read by nothing, or no option at all (refused with its name).
TEST(CliOrchestratorTest, RunAskingForNothingSaysSoAndFails) {
    CliWorld unknown;
    EXPECT_EQ(unknown.run({"-unknown"}, true), 1);
    EXPECT_EQ(unknown.console(),
              "Refused: -unknown (no option, nor the value of one: the usage lists them); nothing runs\n"
              "Please wait application is closing !!!\n");
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"-moncpu", "1"}, {"-thread", "1-2", "-avx", "2"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        CliWorld world;
        EXPECT_EQ(world.run(arguments, true), 1);
        EXPECT_EQ(
            world.console(),
            "Nothing to run: no workload, monitoring, logging or script was asked for (Vorn -h lists the "
            "options)\nPlease wait application is closing !!!\n");
        EXPECT_EQ(world.dispatcher.requests(),
                  (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
    }
}

// A workload that was asked for and refused: the refusal names the option and what it takes, and
// the run says its request was refused, not that nothing was asked for.
TEST(CliOrchestratorTest, RunWhoseWorkloadWasRefusedSaysSoAndFails) {
    const std::string cpuTests =
        " (CPU tests 1 Thermal Workload, 2 ntdp, 3 AVX1, 4 AVX2, 5 avx512, 6 pmax, 7 pmax-app, 8 turbo-bin); "
        "no CPU workload runs\n";
    for (const auto& value : std::vector<std::string>{"9", "0", "abc"}) {
        SCOPED_TRACE(value);
        CliWorld world;
        EXPECT_EQ(world.run({"-ct", value}, true), 1);
        EXPECT_EQ(world.console(), "Refused: -ct " + value + cpuTests +
                                       "Nothing to run: what was asked for was refused (Vorn -h lists the "
                                       "options)\nPlease wait application is closing !!!\n");
        EXPECT_EQ(world.dispatcher.requests(),
                  (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
    }
    // A level the option does not take: not level 100 in its place, but no CPU workload.
    CliWorld world;
    EXPECT_EQ(world.run({"-ct", "4", "-cp", "55"}, true), 1);
    EXPECT_EQ(world.console(),
              "Refused: -cp 55 (power levels 50, 60, 70, 80, 90 or 100); no CPU workload runs\n"
              "Nothing to run: what was asked for was refused (Vorn -h lists the options)\n"
              "Please wait application is closing !!!\n");
    EXPECT_EQ(world.dispatcher.requests(),
              (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
}

// A range past what its option takes names a package or processor no machine here has: nothing is
// posted, the refusal says so and the run fails, as a workload that names none of the machine's
// processors is refused when it starts.
TEST(CliOrchestratorTest, RangePastTheMachineStartsNothing) {
    CliWorld world;
    world.dispatcher.on("StartWorkload", {ok("StartWorkload")});
    EXPECT_EQ(world.run({"-ct", "4", "-core", "256", "-log", "x"}, true), 1);
    EXPECT_EQ(world.console(),
              "Refused: -core 256 (cores 0 to 255: one number, or two joined by \"-\" with the lower first); "
              "this machine has no such processor: nothing runs\nPlease wait application is closing !!!\n");
    EXPECT_EQ(world.dispatcher.requests(),
              (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
}

TEST(CliOrchestratorTest, CtrlCEndsAnIdleLogRunWithTheEndRequests) {
    struct Case {
        const char* name;
        bool flag;       // the signal handler's flag
        bool interrupt;  // the stop signal's watch
    };
    for (const Case c : {Case{"the flag alone", true, false}, Case{"the flag and the watch", true, true},
                         Case{"the watch alone", false, true}}) {
        SCOPED_TRACE(c.name);
        CliWorld world;
        world.dispatcher.on("GetTargetInfo", {kTargetInfo});
        world.dispatcher.on("GetLogHeaderServer", {ok("GetLogHeaderServer")});
        world.dispatcher.on("StartLogging", {ok("StartLogging")});
        CliOrchestrator orchestrator(world.parser({}, false), world.io());
        world.dispatcher.attach(&orchestrator);
        int status = -1;
        std::thread run([&] { status = runCli(orchestrator, world.err); });
        // The run has taken the reply to StartLogging once it printed the settings of the log.
        const bool logging = test::eventually([&] {
            return std::ranges::count(world.dispatcher.requests(), R"({"Command":"StartLogging"})") == 1 &&
                   world.console().ends_with("Monitor log type : csv\n\n");
        });
        if (c.flag || !logging) world.stop = SIGINT;
        if (c.interrupt) orchestrator.interrupt();
        run.join();
        ASSERT_TRUE(logging) << world.console();
        EXPECT_EQ(status, 0);
        const std::string console = world.console();
        EXPECT_TRUE(console.ends_with("Monitor log type : csv\n\nPlease wait application is closing !!!\n"))
            << console;
        const auto requests = world.dispatcher.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(std::vector(requests.end() - 2, requests.end()),
                  (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
    }
}

// The CPU tree of the printed example: "Power" at package level (uid 10), "Core Frequency" at core
// level (uid 11), on package 0 and core 0.
const std::string kExampleTree =
    R"({"Command":"GetMonitorData","CommandStatus":{"Status":"Success"},"Data":[{"CPU":[{"data":{"Features":[)"
    R"({"Name":"Power","Param":{"core":0,"pkg":0,"thread":0,"uid":10,"unit":"W"}}]},)"
    R"("children":[{"data":{"Features":[)"
    R"({"Name":"Core Frequency","Param":{"core":0,"pkg":0,"thread":0,"uid":11,"unit":"MHz"}}]}}]}]}]})";

TEST(CliOrchestratorTest, ServerMonitorRunPrintsTheValueTable) {
    CliWorld world;
    monitorChain(world, kExampleTree, R"([{"Key":10,"Value":"35.2"},{"Key":11,"Value":"3600"}])");
    EXPECT_EQ(world.run({"-cm", "0", "-pkg", "1", "-core", "1"}, true), 0);

    EXPECT_EQ(world.console(), kStaticInfo +
                                   "                         Core-Freq Power\n"
                                   "\n\r"
                                   "CPU0                             -  35.2\n"
                                   "    Core0                     3600     -\n"
                                   "Please wait application is closing !!!\n");
    EXPECT_EQ(world.dispatcher.requests(),
              (std::vector<std::string>{R"({"Command":"GetCommonData"})", R"({"Command":"GetMonitorData"})",
                                        R"({"Command":"AddToMonitorList","params":{"Args":[11,10]}})",
                                        R"({"Command":"MonitorView"})", R"({"Command":"StartMonitor"})",
                                        R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
}

// Two packages of two cores: "Power" at package level (uids 10, 11), "Core Frequency" and "IPC" at
// core level (package p, core c: uids 100 + 10p + 2c and one more).
std::string twoPackageTree() {
    std::string packages;
    for (int pkg = 0; pkg < 2; ++pkg) {
        std::string cores;
        for (int core = 0; core < 2; ++core) {
            const int uid = 100 + pkg * 10 + core * 2;
            cores += std::string(core > 0 ? "," : "") + R"({"data":{"Features":[)" +
                     R"({"Name":"Core Frequency","Param":{"core":)" + std::to_string(core) + R"(,"pkg":)" +
                     std::to_string(pkg) + R"(,"thread":0,"uid":)" + std::to_string(uid) +
                     R"(,"unit":"MHz"}},{"Name":"IPC","Param":{"core":)" + std::to_string(core) +
                     R"(,"pkg":)" + std::to_string(pkg) + R"(,"thread":0,"uid":)" + std::to_string(uid + 1) +
                     R"(,"unit":""}}]}})";
        }
        packages += std::string(pkg > 0 ? "," : "") + R"({"data":{"Features":[{"Name":"Power","Param":)" +
                    R"({"core":0,"pkg":)" + std::to_string(pkg) + R"(,"thread":0,"uid":)" +
                    std::to_string(10 + pkg) + R"(,"unit":"W"}}]},"children":[)" + cores + "]}";
    }
    return R"({"Command":"GetMonitorData","CommandStatus":{"Status":"Success"},"Data":[{"CPU":[)" + packages +
           "]}]}";
}

// "-cm", "-pkg" and "-core" choose what the table shows: the features of the range, on the package
// and core counted from 1; the rest of the tree stays out of the table.
TEST(CliOrchestratorTest, ServerMonitorRunShowsOnlyTheChosenFeaturesPackageAndCores) {
    CliWorld world;
    monitorChain(world, twoPackageTree(),
                 R"([{"Key":10,"Value":"30"},{"Key":11,"Value":"31"},{"Key":110,"Value":"3100"},)"
                 R"({"Key":111,"Value":"1.1"},{"Key":112,"Value":"3200"},{"Key":113,"Value":"1.3"}])");
    EXPECT_EQ(world.run({"-cm", "1", "-pkg", "2", "-core", "2"}, true), 0);
    EXPECT_EQ(world.console(), kStaticInfo +
                                   "                         Core-Freq\n"
                                   "\n\r"
                                   "CPU1                             -\n"
                                   "    Core1                     3200\n"
                                   "Please wait application is closing !!!\n");
    const auto requests = world.dispatcher.requests();
    EXPECT_NE(std::ranges::find(requests, R"({"Command":"AddToMonitorList","params":{"Args":[112]}})"),
              requests.end());
}

// A selection that names no row of the machine's table (the table counts packages and cores from
// 1, the workload from 0; a package or core the machine lacks; features it has nowhere there) is
// refused with what was typed and what the machine has, instead of a table without rows. A run
// that asked for nothing else ends with 1; beside a workload the run goes on without CPU values.
TEST(CliOrchestratorTest, ServerMonitorSelectionThatNamesNoValueIsRefused) {
    const std::string has =
        " names no value of this machine (the table counts packages and cores from 1, 1 being CPU0 and "
        "Core0: this machine has packages 1 to 2 and cores 1 to 2); no CPU values are shown\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string refusal;  // empty: the table is shown
    };
    const std::vector<Case> cases = {
        {{"-cm", "1", "-pkg", "0"}, 1, "Refused: -cm 1 -pkg 0" + has},
        {{"-cm", "0", "-pkg", "5"}, 1, "Refused: -cm 0 -pkg 5" + has},
        {{"-cm", "1", "-core", "0"}, 1, "Refused: -cm 1 -core 0" + has},
        {{"-cm", "1", "-pkg", "1", "-core", "3-9"}, 1, "Refused: -cm 1 -pkg 1 -core 3-9" + has},
        {{"-cm", "12"}, 1, "Refused: -cm 12" + has},
        {{"-ct", "4", "-pkg", "0", "-cm", "0"}, 0, "Refused: -cm 0 -pkg 0" + has},
        // Cores the machine lacks are refused though a package-level feature would have rows.
        {{"-cm", "13", "-core", "0"}, 1, "Refused: -cm 13 -core 0" + has},
        {{"-cm", "13", "-core", "3"}, 1, "Refused: -cm 13 -core 3" + has},
        {{"-cm", "13", "-core", "3-9"}, 1, "Refused: -cm 13 -core 3-9" + has},
        {{"-cm", "13", "-core", "2-9"}, 0, ""},
        {{"-cm", "1", "-pkg", "2"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        CliWorld world;
        monitorChain(world, twoPackageTree(), R"([{"Key":10,"Value":"30"},{"Key":11,"Value":"31"}])");
        // The workload's run ends at the time limit once the tree is in.
        world.dispatcher.on("GetMonitorData", {twoPackageTree(), R"({"Command":"Timeout"})"});
        world.dispatcher.on("StartWorkload", {ok("StartWorkload")});
        EXPECT_EQ(world.run(c.arguments, true), c.status);
        const std::string console = world.console();
        const auto requests = world.dispatcher.requests();
        const bool listed = std::ranges::any_of(
            requests, [](const std::string& r) { return r.find("AddToMonitorList") != std::string::npos; });
        if (c.refusal.empty()) {
            EXPECT_EQ(console.find("Refused:"), std::string::npos) << console;
            EXPECT_TRUE(listed);
            continue;
        }
        EXPECT_NE(console.find(c.refusal), std::string::npos) << console;
        EXPECT_TRUE(console.ends_with(c.refusal + "Please wait application is closing !!!\n")) << console;
        EXPECT_FALSE(listed) << "no table without rows";
    }
}

// A feature range the table does not hold, or that names the higher index first, is refused with a
// line that says what "-cm" takes; without CPU values the run asks for nothing and fails.
TEST(CliOrchestratorTest, ServerRefusedRangesSaySo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"-cm", "99"},
         "Refused: -cm 99 (feature indices 0 to 13: one number, or two joined by \"-\" with the lower "
         "first); no CPU values are shown\n"},
        {{"-cm", "5-2"},
         "Refused: -cm 5-2 (feature indices 0 to 13: one number, or two joined by \"-\" with the lower "
         "first); no CPU values are shown\n"},
        {{"-cm"},
         "Refused: -cm without a value (feature indices 0 to 13: one number, or two joined by \"-\" with "
         "the lower first); no CPU values are shown\n"},
        {{"-mm", "3"}, "Refused: -mm 3 (0); no memory values are shown\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        CliWorld world;
        EXPECT_EQ(world.run(c.arguments, true), 1);
        EXPECT_EQ(world.console(), c.line +
                                       "Nothing to run: what was asked for was refused (Vorn -h lists the "
                                       "options)\n"
                                       "Please wait application is closing !!!\n");
        EXPECT_TRUE(world.dispatcher.requests().empty() ||
                    world.dispatcher.requests().front() == R"({"Command":"StopLogging"})");
    }
    // A range that is no range refuses the run beside what else was asked: nothing is posted.
    CliWorld world;
    world.dispatcher.on("StartWorkload", {ok("StartWorkload")});
    EXPECT_EQ(world.run({"-ct", "4", "-pkg", "2-1", "-log", "x"}, true), 1);
    EXPECT_EQ(
        world.console(),
        "Refused: -pkg 2-1 (packages 0 to 15: one number, or two joined by \"-\" with the lower first); "
        "nothing runs\nPlease wait application is closing !!!\n");
    EXPECT_EQ(world.dispatcher.requests(),
              (std::vector<std::string>{R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
}

TEST(CliOrchestratorTest, ServerScriptRunLoadsTheFileAndPrintsTheStatusLines) {
    CliWorld world;
    const std::string path = "/home/ann/Documents/Vornhome/script/Burn.json";
    world.dispatcher.on("GetScriptData", {ok("GetScriptData", R"(,"Data":{})")});
    world.dispatcher.on("LoadScript", {ok("LoadScript")});
    world.dispatcher.on(
        "ExecuteScripts",
        {ok("ExecuteScripts", R"(,"Data":{"Message":"Script execution started"})"), ok("ExecuteScripts"),
         R"({"Command":"ScriptCommandLineStatus","Data":{"Arg1":"AVX2","Arg2":"80","Arg3":"","Arg4":"",)"
         R"("Command":"Start Workload","Component":"CPU","Index":0,"Status":"Success"}})",
         R"({"Command":"ScriptCommandLineStatus","Data":{"Arg1":"","Arg2":"","Arg3":"","Arg4":"",)"
         R"("Command":"Delay","Component":"","Index":1,"Status":"In Progress"}})",
         R"({"Command":"StopScripts","CommandStatus":{"Status":"Success"}})"});
    EXPECT_EQ(world.run({"-s", "Burn.json", "-ct", "4", "-pkg", "0", "-core", "2-3"}, true), 0);
    EXPECT_EQ(world.console(),
              "Script File : " + path +
                  "\n\"Script execution started\"\n"
                  "Script File : " +
                  path +
                  "\n"
                  "Index : 0\tCommand : \"Start Workload\"\t\"CPU\"\t\"AVX2\"\t\"80\"\t\"Success\"\n"
                  "Index : 1\tCommand : \"Delay\"\t\"In Progress\"\n"
                  "Script excution is completed\n"
                  "Please wait application is closing !!!\n");
    const auto requests = world.dispatcher.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], R"({"Command":"GetScriptData"})");
    EXPECT_NE(std::ranges::find(requests, R"({"Args":")" + path + R"(","Command":"LoadScript"})"),
              requests.end());
    EXPECT_NE(std::ranges::find(requests, R"({"Command":"ExecuteScripts"})"), requests.end());
    // The workload is posted before the end requests, whichever thread is first.
    const auto start =
        std::ranges::find(requests, R"({"Command":"StartWorkload","params":[{"core-range":[2,3],)"
                                    R"("core-test":"AVX2","pkg-range":[0],"pwr-level":100,)"
                                    R"("workload":"CPU"}]})");
    const auto stop =
        std::ranges::find(requests, R"({"Command":"StopWorkload","params":[{"workload":"CPU"}]})");
    if (start != requests.end()) {
        EXPECT_TRUE(start < stop);
    }
    EXPECT_NE(stop, requests.end());
    EXPECT_EQ(requests.back(), R"({"Command":"StopScripts"})");
}

// On a server the script is loaded and passes its checks before the rest of the run is posted: a
// file the load refuses starts nothing else; a script that runs comes before the workload.
TEST(CliOrchestratorTest, ServerScriptIsLoadedBeforeAnythingElseStarts) {
    const std::string load =
        R"({"Args":"/home/ann/Documents/Vornhome/script/Burn.json","Command":"LoadScript"})";
    const std::vector<std::string> arguments = {"-s", "Burn.json", "-ct", "4", "-pkg", "0", "-core", "2-3"};
    {
        CliWorld world;
        world.dispatcher.on("GetScriptData", {ok("GetScriptData", R"(,"Data":{})")});
        world.dispatcher.on("LoadScript",
                            {failed("LoadScript", "The file holds a row that cannot be added: x.")});
        world.dispatcher.on("StartWorkload", {ok("StartWorkload")});
        EXPECT_EQ(world.run(arguments, true), 1);
        EXPECT_EQ(world.console(),
                  "Loading script failed. \"LoadScript The file holds a row that cannot be added: x.\"\n"
                  "Please wait application is closing !!!\n");
        EXPECT_EQ(world.dispatcher.requests(),
                  (std::vector<std::string>{R"({"Command":"GetScriptData"})", load,
                                            R"({"Command":"StopWorkload","params":[{"workload":"CPU"}]})",
                                            R"({"Command":"StopLogging"})", R"({"Command":"StopScripts"})"}));
    }
    CliWorld world;
    world.dispatcher.on("GetScriptData", {ok("GetScriptData", R"(,"Data":{})")});
    world.dispatcher.on("LoadScript", {ok("LoadScript")});
    world.dispatcher.on(
        "ExecuteScripts",
        {ok("ExecuteScripts", R"(,"Data":{"Message":"Script execution started"})"), ok("ExecuteScripts")});
    // The workload's refusal ends the run.
    world.dispatcher.on("StartWorkload", {failed("StartWorkload", "refused")});
    EXPECT_EQ(world.run(arguments, true), 1);
    const auto requests = world.dispatcher.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 3),
              (std::vector<std::string>{R"({"Command":"GetScriptData"})", load,
                                        R"({"Command":"ExecuteScripts"})"}));
    EXPECT_TRUE(requests[3].starts_with(R"({"Command":"StartWorkload",)")) << requests[3];
}

// The monitor list, driven directly.
struct MonitorListWorld : CliWorld {
    CliOrchestrator orchestrator{parser({"-unknown"}, true), io()};

    std::string args(const std::string& request) {
        orchestrator.sendGetCommonData(CommMsg(request));
        return orchestrator.buildAddToMonitorList(json::parse(request)).front().getData();
    }
};

std::string cpuLeaf(const std::string& name, int pkg, int core, int thread, int uid) {
    return R"({"Name":")" + name + R"(","Param":{"core":)" + std::to_string(core) + R"(,"pkg":)" +
           std::to_string(pkg) + R"(,"thread":)" + std::to_string(thread) + R"(,"uid":)" +
           std::to_string(uid) + R"(,"unit":"u"}})";
}

TEST(CliOrchestratorTest, MonitorListFromTopNodes) {
    MonitorListWorld world;
    world.orchestrator.onGetMonitorData(
        json::parse(R"({"Data":[{"CPU":[{"data":{"Features":[)" + cpuLeaf("Core Frequency", 0, 3, 1, 1) +
                    "," + cpuLeaf("Core Frequency", 0, 4, 1, 2) + "," + cpuLeaf("IPC", 0, 0, 0, 3) +
                    R"(]}},{"data":{"Features":[)" + cpuLeaf("Core Frequency", 1, 0, 0, 4) +
                    R"(]}}]},{"MEM":[{"data":{"Features":[)"
                    R"({"Name":"Read","Param":{"displayMemName":"MEM 0","uid":20,"unit":"MB/s"}}]}}]}]})"));
    // Two leaves of one name at one location: the first uid stays.
    EXPECT_EQ(world.orchestrator.findCpuUid("CPU0", -1, -1, "Core Frequency"), 1);
    EXPECT_EQ(world.orchestrator.memFeatureUids().begin()->first.second,
              (MemLocation{"MEM 0", "N/A", "N/A"}));
    EXPECT_EQ(
        world.args(R"({"params":[{"core-range":[1],"features":["Core Frequency"],"pkg-range":[1,2]}]})"),
        R"({"Command":"AddToMonitorList","params":{"Args":[1,4,20]}})");
    EXPECT_EQ(world.args(R"({"params":[{"features":["All"],"pkg-range":[1]}]})"),
              R"({"Command":"AddToMonitorList","params":{"Args":[1,3,20]}})");
    EXPECT_EQ(world.args(R"({"params":[{"features":["IPC","All"],"pkg-range":[1]}]})"),
              R"({"Command":"AddToMonitorList","params":{"Args":[3,20]}})");
    EXPECT_EQ(world.args(R"({"params":[{"features":["IPC"]}]})"),
              R"({"Command":"AddToMonitorList","params":{"Args":[20]}})");
    // The prepared request went out too.
    EXPECT_EQ(world.dispatcher.requests().back(), R"({"Command":"GetCommonData"})");
}

// The server's tree names some "-cm" features otherwise ("Frequency", "C0 Residency"): each is found
// by the short name its leaves carry, which is the one the "-cm" table gives it.
TEST(CliOrchestratorTest, MonitorListFindsTheCmFeaturesTheTreeNamesOtherwise) {
    MonitorListWorld world;
    const auto leaf = [](const std::string& name, const std::string& shortName, int uid) {
        return R"({"Name":")" + name + R"(","Param":{"core":0,"feature":")" + shortName +
               R"(","pkg":0,"thread":0,"uid":)" + std::to_string(uid) + R"(,"unit":"u"}})";
    };
    world.orchestrator.onGetMonitorData(
        json::parse(R"({"Data":[{"CPU":[{"data":{"Features":[)" + leaf("Frequency", "FREQ", 1) + "," +
                    leaf("C0 Residency", "C0", 2) + "," + leaf("Package C6 Residency", "PC6", 3) + "," +
                    leaf("Power", "PWR", 4) + "]}}]}]}"));
    EXPECT_EQ(world.args(
                  R"({"params":[{"features":["Core Frequency","C0","PC6","Power","PC2"],"pkg-range":[1]}]})"),
              R"({"Command":"AddToMonitorList","params":{"Args":[1,2,3,4]}})");

    // The short names are those of the shipped server tree, feature by feature.
    std::ifstream in(VORN_SOURCE_DIR "/trees/monitor_features.json");
    ASSERT_TRUE(in);
    const json cpu = json::parse(in).at("Server").at("CPU");
    const auto& names = cpu.at("Package");
    const auto& shortNames = cpu.at("PackageShortNames");
    for (std::size_t i = 1; i < kMonitorFeatureCount; ++i) {
        const auto at =
            std::find(shortNames.begin(), shortNames.end(), std::string(kCpuMonitorShortNames[i]));
        ASSERT_NE(at, shortNames.end()) << kCpuMonitorFeatures[i];
        const std::string treeName = names.at(static_cast<std::size_t>(at - shortNames.begin()));
        const std::string feature(kCpuMonitorFeatures[i]);
        // The same feature: "Frequency" is the core frequency, "Package C2 Residency" PC2.
        EXPECT_TRUE(treeName.find(feature.substr(1)) != std::string::npos ||
                    feature.find(treeName) != std::string::npos)
            << feature << " is the tree's " << treeName;
    }
}

TEST(CliOrchestratorTest, MonitorListFromGrandchildren) {
    MonitorListWorld world;
    std::string threads;
    int uid = 100;
    for (int core = 0; core < 3; ++core) {
        threads += std::string(core == 0 ? "" : ",") + R"({"children":[)";
        for (int thread = 0; thread < 2; ++thread) {
            threads += std::string(thread == 0 ? "" : ",") + R"({"data":{"Features":[)" +
                       cpuLeaf("Utilization", 0, core, thread, uid++) + "]}}";
        }
        threads += "]}";
    }
    world.orchestrator.onGetMonitorData(
        json::parse(R"({"Data":[{"CPU":[{"children":[)" + threads + "]}]}]}"));
    EXPECT_EQ(world.args(R"({"params":[{"core-range":[1,2],"features":["Utilization"],"pkg-range":[1]}]})"),
              R"({"Command":"AddToMonitorList","params":{"Args":[100,101,102,103]}})");
    // The posted list follows the pending request.
    world.orchestrator.onGetMonitorData(json::parse(R"({"Command":"GetMonitorData"})"));
    EXPECT_EQ(world.dispatcher.requests().back(),
              R"({"Command":"AddToMonitorList","params":{"Args":[100,101,102,103]}})");
}

TEST(CliValuePrinterTest, TablesOfBothKinds) {
    std::ostringstream out;
    CliValuePrinter printer(out);
    CpuFeatureUids cpu;
    for (int core : {0, 1, 2, 10}) cpu[{"Voltage", CpuLocation{"CPU0", core, -1}}] = core;
    cpu[{"Voltage", CpuLocation{"CPU0", 2, 1}}] = 21;
    cpu[{"!", CpuLocation{"CPU0", -1, 5}}] = 99;  // below a missing level: dropped
    printer.buildCpuValueTree({"Voltage", "C6"}, cpu);
    printer.printIndexValueInfo(
        json::parse(R"({"Data":[{"Key":0,"Value":"0.9"},{"Key":1,"Value":"-"},{"Key":2,"Value":"!"},)"
                    R"({"Key":10,"Value":""},{"Key":21,"Value":"1.1"}]})"),
        {}, "cpu");
    EXPECT_EQ(out.str(),
              "                          C6   Voltage\n"
              "\n\r"
              "CPU0                       -         -\n"
              "    Core0                  -       0.9\n"
              "    Core1                  -         -\n"
              "    Core10                 -         -\n"
              "    Core2                  -         -\n"
              "           Thread1         -       1.1\n");

    out.str("");
    MemFeatureUids mem;
    mem[{"!", MemLocation{"MEM 0", "N/A", "N/A"}}] = 1;
    mem[{"Power", MemLocation{"MEM 0", "MC0 - Channel 1", "N/A"}}] = 2;
    mem[{"Temperature", MemLocation{"MEM 0", "MC0 - Channel 1", "Slot 0"}}] = 3;
    mem[{"Temperature", MemLocation{"MEM 0", "N/A", "Slot 1"}}] = 4;  // dropped
    printer.buildMemValueTree({"!", "Power", "Temperature"}, mem);
    printer.printIndexValueInfo(json::parse(R"({"Data":[{"Key":1,"Value":"ok"},{"Key":3,"Value":"41"}]})"),
                                {}, "mem");
    EXPECT_EQ(out.str(),
              "                           Alert     Power      Temp\n"
              "\n\r"
              "MEM 0                         ok         -         -\n"
              "     MC0 - Channel 1           -         -         -\n"
              "           Slot 0              -         -        41\n");
}

// A server reader answers every uid it serves with its whole snapshot table: each row's uid gets
// its own text, and a value that only looks like a table stays as it is.
TEST(CliValuePrinterTest, SnapshotTablesGiveEachUidItsRow) {
    std::ostringstream out;
    CliValuePrinter printer(out);
    CpuFeatureUids cpu;
    cpu[{"Frequency", CpuLocation{"CPU0", -1, -1}}] = 5;
    cpu[{"Temperature", CpuLocation{"CPU0", 0, -1}}] = 8;
    cpu[{"Frequency", CpuLocation{"CPU0", 0, 0}}] = 9;
    cpu[{"Temperature", CpuLocation{"CPU0", 1, -1}}] = 11;
    printer.buildCpuValueTree({"Frequency", "Temperature"}, cpu);
    const std::string table =
        R"([{"Key":5,"Value":"3800 MHz"},{"Color":"black","Key":8,"Value":"41 C"},{"Key":9,"Value":"3801 MHz"}])";
    json push = {{"Data", json::array()}};
    for (int uid : {5, 8, 9}) push["Data"].push_back({{"Key", uid}, {"Value", table}});
    push["Data"].push_back({{"Key", 11}, {"Value", "[not a table]"}});
    printer.printIndexValueInfo(push, {}, "cpu");
    EXPECT_EQ(out.str(),
              "                         Frequency  Temp\n"
              "\n\r"
              "CPU0                      3800 MHz     -\n"
              "    Core0                        -  41 C\n"
              "           Thread0        3801 MHz     -\n"
              "    Core1                        - [not a table]\n");
}

// A value wider than its column keeps one blank before it and never joins the cell on its left.
TEST(CliValuePrinterTest, WideValuesKeepABlankBeforeThem) {
    std::ostringstream out;
    CliValuePrinter printer(out);
    CpuFeatureUids cpu;
    cpu[{"C1", CpuLocation{"CPU0", -1, -1}}] = 1;
    cpu[{"Power", CpuLocation{"CPU0", -1, -1}}] = 2;
    cpu[{"Uncore Frequency", CpuLocation{"CPU0", 0, -1}}] = 3;
    cpu[{"Utilization", CpuLocation{"CPU0", 0, -1}}] = 4;
    printer.buildCpuValueTree({"C1", "Power", "Uncore Frequency", "Utilization"}, cpu);
    printer.printIndexValueInfo(
        json::parse(R"({"Data":[{"Key":1,"Value":"0.00 %"},{"Key":2,"Value":"134.2 W"},)"
                    R"({"Key":3,"Value":"-"},{"Key":4,"Value":"100.00 %"}]})"),
        {}, "cpu");
    EXPECT_EQ(out.str(),
              "                          C1 Power   Uncore-Freq  Util\n"
              "\n\r"
              "CPU0                   0.00 % 134.2 W             -     -\n"
              "    Core0                  -     -             - 100.00 %\n");
}

TEST(CliValuePrinterTest, ShortNames) {
    EXPECT_EQ(CliValuePrinter::shortenFeatureName("Core Frequency"), "Core-Freq");
    EXPECT_EQ(CliValuePrinter::shortenFeatureName("N-Cntlr Temperature"), "N-Cntlr-Temp");
    EXPECT_EQ(CliValuePrinter::shortenFeatureName("DDR-T Read"), "DDR-T-Read");
    EXPECT_EQ(CliValuePrinter::shortenFeatureName("!"), "Alert");
}

}  // namespace
}  // namespace vorn
