/*
 * Drives the log commands through the command handlers and a controller over fake readers and a
 * fake clock, then reads back the files they write. One controller serves both the monitor and the
 * log handler, so parameters selected through the first become columns of the second's table. A
 * run goes prepare, start, stop: GetLogHeaderServer opens the file, StartLogging sets the pollers
 * and the writer going, and StopLogging ends them and closes the file. Time moves when a test
 * advances the clock, and the helpers wait until the threads block on it again. Two derived
 * fixtures cover a server platform and command-line mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "app/CommandTable.h"
#include "engine/CommonController.h"
#include "engine/EngineCmdHandler.h"
#include "engine/LogCmdHandler.h"
#include "engine/tests/EngineFakes.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRig;
using test::TempFolder;

// Binary mode keeps the CR LF line ends as they are in the file. A file that cannot be opened
// reads as empty text.
std::string tableText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at CR LF and drops it: "a\r\nb\r\n" gives "a" and "b", with start ending at 6, the size
// of the text. For "a\r\nb" start stops at 3 of 4, and the check below reports the torn line.
std::vector<std::string> tableLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a line without CR LF";
    return lines;
}

std::vector<std::string> tableCells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    // getline yields nothing after a final comma, so the empty last cell is added by hand: "a,b,"
    // counts three cells, not two. Without this a row whose last value is blank would seem one
    // column short.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

const std::string kHeader = "Date,Time,Relative Time(mS),Diff time(mS)";

// The monitor and log handlers over a controller of fakes, in service mode (or command-line mode)
// on a client (or server) platform; the log folder is a folder of its own.
class LogTest : public ::testing::Test {
  protected:
    // Runs before SetUp, so a derived fixture sets platform and mode here and the controller is
    // then built with them. The log path ends in a slash because tests append file names straight
    // to it. "Replace" without a time stamp makes the table's name predictable: run.csv.
    explicit LogTest(bool client = true, bool service = true) : service_(service) {
        rig.client = client;
        rig.settings.logPath = logFolder.string() + "/";
        rig.settings.logFileName = "run";
        rig.settings.logFormatUserSelection = "csv";
        rig.settings.logOptionSelection = "Replace";
        rig.settings.appendTimeStamp = false;
        rig.settings.logSyncPeriod = 0;
        // Parent name and unit go into the column heading, which tests compare literally: 12
        // becomes "Power-Package Power(W)".
        rig.tree.index[12].parentName = "Power";
        rig.tree.index[12].param["unit"] = "W";
        rig.tree.index[21].param["unit"] = "C";
    }

    // Two of the rig's dependencies are replaced before the controller is made from them. Tests
    // may still change rig.settings afterwards, as the log commands go by the values that stand
    // when they run.
    void SetUp() override {
        std::filesystem::create_directory(logFolder);
        auto deps = rig.dependencies(folder.path());
        deps.publishSettings = [this](const AppSettings& settings) {
            std::lock_guard lock(publishedMutex);
            published = settings;
        };
        deps.serviceMode = [this] { return service_; };
        controller = std::make_shared<CommonController>(deps);
        monitor = std::make_shared<MonitorCmdHandler>(controller);
        log = std::make_shared<LogCmdHandler>(controller, rig.capture.sender());
    }

    // Runs a command through the handler that serves it; returns the replies it sent.
    std::vector<json> run(const json& body, bool expectThrow = false) {
        auto outcome = test::runRequest(*log, *monitor, rig.capture, body, connection);
        // A failed command both throws and replies, so a wrong outcome is recorded here and the
        // replies are still returned for the test to check.
        EXPECT_EQ(outcome.threw, expectThrow) << body;
        return std::move(outcome.sent);
    }
    // Null leaves the "params" key out altogether; other values, such as 5 or an array, are passed
    // on unchanged.
    static json command(const std::string& name, json params = nullptr) {
        json body{{"Command", name}};
        if (!params.is_null()) body["params"] = std::move(params);
        return body;
    }
    // None or several replies give a fixed text, so the caller's comparison fails readably instead
    // of indexing an empty vector.
    static std::string messageOf(const std::vector<json>& replies) {
        return replies.size() == 1 ? replies[0]["CommandStatus"]["Message"].get<std::string>()
                                   : "no single reply";
    }
    std::set<std::int32_t> monitorSet() {
        const auto selections = controller->getSelections();
        const auto it = selections.find(0);
        return it == selections.end() ? std::set<std::int32_t>{} : it->second;
    }
    // GetLogHeaderServer and StartLogging; waits until the pollers and the writer wait on the clock.
    void startLog() {
        // A failed ASSERT leaves this helper, not the calling test, which goes on with the failure
        // recorded.
        ASSERT_EQ(messageOf(run(command("GetLogHeaderServer"))), "GetLogHeaderServer Success");
        // Read before the start: the new threads may begin waiting before run returns, and a count
        // read afterwards would include those waits and then expect three more that do not come.
        const long blocked = rig.clock->begun();
        ASSERT_EQ(messageOf(run(command("StartLogging"))), "StartLogging Success");
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));
    }
    // One polling period: the pollers and the writer each take a turn and wait again.
    void period() {
        const long blocked = rig.clock->begun();
        rig.clock->advance(500ms);
        ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));
    }
    std::filesystem::path table(const std::string& name = "run.csv") const { return logFolder / name; }

    // Members are built in this order and destroyed in reverse. logFolder needs folder, and the
    // controller and handlers must go before the mutex, the settings copy and the rig, which the
    // controller's hooks use.
    TempFolder folder{"vorn-log"};
    std::filesystem::path logFolder = folder.path() / "log";
    EngineRig rig;
    bool service_;
    std::mutex publishedMutex;
    AppSettings published;
    CommConnectionHandle connection = reinterpret_cast<CommConnectionHandle>(0x61);
    std::shared_ptr<CommonController> controller;
    std::shared_ptr<MonitorCmdHandler> monitor;
    std::shared_ptr<LogCmdHandler> log;
};

// Checks both directions: the Log entries of the table must be served, and the handler's size must
// equal their count. A command known to the handler but not marked Log in the table would make the
// numbers differ.
TEST_F(LogTest, TheHandlerServesExactlyTheLogCommands) {
    std::size_t names = 0;
    for (const auto& entry : CommandTable) {
        if (entry.handler != CommandHandlerKind::Log) continue;
        ++names;
        EXPECT_TRUE(log->serves(std::string(entry.name))) << entry.name;
    }
    EXPECT_EQ(log->size(), names);
}

// Both commands report success without touching the selection. The whole text is compared because
// these replies differ from the other log replies: the status is "success" in lower case, and a
// space follows the name, as in "AddParamToLog ".
TEST_F(LogTest, AddAndRemoveParamToLogOnlyAnswerInLowerCase) {
    for (const std::string name : {"AddParamToLog", "RemoveParamFromLog"}) {
        const auto replies = run(command(name, {{"Args", "12"}}));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].dump(), R"({"Command":")" + name + R"(","CommandStatus":{"Message":")" + name +
                                         R"( ","Status":"success"}})");
    }
    EXPECT_TRUE(controller->getSelections().empty());
}

TEST_F(LogTest, ThreePeriodsGiveOneHeaderAndUpToFourRows) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", {{"Args", json::array({"12", "21"})}}));
    startLog();
    EXPECT_TRUE(controller->isLogRunning());
    for (int i = 0; i < 3; ++i) period();
    EXPECT_EQ(messageOf(run(command("StopLogging"))), "StopLogging Success");
    EXPECT_FALSE(controller->isLogRunning());
    EXPECT_FALSE(controller->readersRunning());

    const auto lines = tableLines(tableText(table()));
    // One row can come at time 0 and one after each of the three periods, so four rows and the
    // header make five lines at most. One row fewer is accepted.
    ASSERT_GE(lines.size(), 4u);
    ASSERT_LE(lines.size(), 5u);
    EXPECT_EQ(lines[0], kHeader + ",Power-Package Power(W),Chipset-PCH Temperature(C)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = tableCells(lines[i]);
        ASSERT_EQ(cells.size(), 6u) << lines[i];
        // The clock moves in steps of 500 ms, so relative times here can be 0, 500, 1000 or 1500.
        EXPECT_EQ(std::stoll(cells[2]) % 500, 0) << lines[i];
        EXPECT_TRUE(cells[4].starts_with("12:")) << lines[i];
        EXPECT_TRUE(cells[5].starts_with("21:")) << lines[i];
    }
    EXPECT_EQ(tableCells(lines[1])[2], "0");
    // Without "GetCommonData" first the system information is gathered for the file all the same.
    EXPECT_EQ(tableText(logFolder / "Vorn_System_Info.csv"),
              "Vorn System Information\r\n\"CPU Component\"\r\n\r\n");
    std::lock_guard lock(publishedMutex);
    EXPECT_EQ(published.currentLogFilePath, table().string());
}

TEST_F(LogTest, AnEmptyMonitorListLogsTheTimeColumnsAndStaticData) {
    rig.settings.logStaticData = 1;
    run(command("GetCommonData"));  // the fake tree's component has no groups: no static cells
    startLog();
    period();
    run(command("StopLogging"));
    const auto lines = tableLines(tableText(table()));
    // With nothing monitored no row waits for a value, so the count is exact: the header, a row at
    // time 0 and a row after the one period.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(tableCells(lines[2]).size(), 4u);
    EXPECT_EQ(tableText(logFolder / "Vorn_System_Info.csv"),
              "Vorn System Information\r\n\"CPU Component\"\r\n\r\n");
}

// Calls the controller directly, with "ScriptCall" in the parameters. Starting before a file is
// prepared throws but sends nothing, and the three steps in their right order send nothing either.
TEST_F(LogTest, ScriptCallsGetNoReplyButFailuresReachTheCaller) {
    json script{{"ScriptCall", 1}};
    CommMsg msg = test::request({{"Command", "ExecuteScripts"}});
    EXPECT_THROW(controller->StartLogRequest(script, msg, FeatureConsumer::Log), std::exception);
    EXPECT_EQ(rig.capture.size(), 0u);
    controller->GetLogHeaderRequest(script, msg, FeatureConsumer::Log);
    controller->StartLogRequest(script, msg, FeatureConsumer::Log);
    EXPECT_TRUE(controller->isLogRunning());
    controller->StopLogRequest(script, msg, FeatureConsumer::Log);
    EXPECT_FALSE(controller->isLogRunning());
    EXPECT_EQ(rig.capture.size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(table()));
    // A failed preparation answers even a script.
    rig.settings.logFormatUserSelection = "txt";
    EXPECT_THROW(controller->GetLogHeaderRequest(script, msg, FeatureConsumer::Log), std::exception);
    // The reply takes its command name from msg, which carries "ExecuteScripts"; the script object
    // holds no name.
    EXPECT_EQ(messageOf(rig.capture.messages()), "ExecuteScripts GetLogHeaderRequest Failed");
}

// Only an object can mark a script call: any other "params" is a client's request and answered.
TEST_F(LogTest, ParamsThatAreNotAnObjectRunAsForNone) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", {{"Args", "12"}}));
    // An array or a text holding the word "ScriptCall" must not count as the mark. If it did, the
    // reply would be suppressed and the size check below would find 0.
    for (const json& params : {json::array({"ScriptCall"}), json("ScriptCall"), json(5), json(true)}) {
        for (const char* name : {"GetLogHeaderServer", "StartLogging", "StopLogging"}) {
            const long blocked = rig.clock->begun();
            const auto replies = run(command(name, params));
            ASSERT_EQ(replies.size(), 1u) << name << " " << params;
            EXPECT_EQ(rig.capture.texts().back(), std::string(R"({"Command":")") + name +
                                                      R"(","CommandStatus":{"Message":")" + name +
                                                      R"( Success","Status":"Success"}})")
                << params;
            if (std::string_view(name) == "StartLogging") {
                EXPECT_TRUE(controller->isLogRunning()) << params;
                ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3)) << params;
            }
        }
        EXPECT_FALSE(controller->isLogRunning()) << params;
        EXPECT_EQ(tableLines(tableText(table())).front(), kHeader + ",Power-Package Power(W)") << params;
    }
}

TEST_F(LogTest, StartingWithoutAPreparedFileFailsAndStartsNothing) {
    const auto replies = run(command("StartLogging"), /*expectThrow=*/true);
    EXPECT_EQ(messageOf(replies), "StartLogging StartLogRequest Failed");
    EXPECT_EQ(replies.at(0)["CommandStatus"]["Status"], "error");
    EXPECT_FALSE(controller->consumerRunning(FeatureConsumer::Log));
    EXPECT_FALSE(controller->readersRunning());
    EXPECT_FALSE(controller->isLogRunning());
    // After a run the file is closed again.
    startLog();
    run(command("StopLogging"));
    // StopLogging gives up the prepared file, so a further StartLogging needs a new
    // GetLogHeaderServer first.
    EXPECT_EQ(messageOf(run(command("StartLogging"), true)), "StartLogging StartLogRequest Failed");
}

TEST_F(LogTest, WhileLoggingStartKeepsTheWriterAndPreparingIsRefused) {
    run(command("GetMonitorData"));
    run(command("AddToMonitorList", {{"Args", "12"}}));
    startLog();
    const long blocked = rig.clock->begun();
    EXPECT_EQ(messageOf(run(command("StartLogging"))), "StartLogging Success");
    EXPECT_EQ(messageOf(run(command("GetLogHeaderServer"), true)),
              "GetLogHeaderServer GetLogHeaderRequest Failed");
    EXPECT_TRUE(controller->isLogRunning());
    rig.clock->advance(500ms);
    ASSERT_TRUE(rig.clock->waitForBegun(blocked + 3));  // one writer, not two
    // Two pollers and one writer begin three waits for the period. Because blocked was read before
    // the second StartLogging, an extra writer would be counted too and bring this to blocked + 4.
    EXPECT_EQ(rig.clock->begun(), blocked + 3);
    run(command("StopLogging"));
    EXPECT_EQ(tableLines(tableText(table())).front(), kHeader + ",Power-Package Power(W)");
}

// A client that has not asked "GetToolInfo" (the settings name no log folder yet) gets its log
// in the user's log folder, where that command names it; while the user's documents folder is
// unknown the log is refused, and nothing lands in the program's own folder.
TEST_F(LogTest, BeforeGetToolInfoTheLogGoesToTheUsersLogFolder) {
    rig.settings.logPath.clear();
    const UserFolders user = userFoldersBelow((folder.path() / "home" / "Documents").string() + "/");
    std::filesystem::create_directories(user.log);
    rig.userFolders = [user] { return user; };
    startLog();
    run(command("StopLogging"));
    const auto lines = tableLines(tableText(std::filesystem::path(user.log) / "run.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kHeader);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(user.log) / "Vorn_System_Info.csv"));
    {
        // Only the file's path is published; the folders stay for "GetToolInfo" to set.
        std::lock_guard lock(publishedMutex);
        // The block releases the lock before the next command runs, since the publishing hook
        // takes the same mutex.
        EXPECT_EQ(published.currentLogFilePath, user.log + "run.csv");
        EXPECT_EQ(published.logPath, "");
    }

    // A log folder removed since is named with why.
    std::filesystem::remove_all(user.log);
    // The system-information file is named, not run.csv, because it is opened first; the reason is
    // the system's text for a missing folder.
    EXPECT_EQ(messageOf(run(command("GetLogHeaderServer"), true)),
              "GetLogHeaderServer GetLogHeaderRequest Failed: Log file creation failed: " + user.log +
                  "Vorn_System_Info.csv: No such file or directory");
    EXPECT_EQ(messageOf(run(command("StartLogging"), true)), "StartLogging StartLogRequest Failed");

    rig.userFolders = []() -> UserFolders { throw std::runtime_error("no home"); };
    EXPECT_EQ(messageOf(run(command("GetLogHeaderServer"), true)),
              "GetLogHeaderServer GetLogHeaderRequest Failed");
    EXPECT_EQ(messageOf(run(command("StartLogging"), true)), "StartLogging StartLogRequest Failed");
    EXPECT_FALSE(controller->isLogRunning());
    // An empty log path joined to the name would give the relative path "run.csv", so the current
    // directory is searched for such names.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("run")) << entry.path();
}

TEST_F(LogTest, StopWhileIdleAnswersSuccessAndTouchesNoFile) {
    EXPECT_EQ(messageOf(run(command("StopLogging"))), "StopLogging Success");
    EXPECT_TRUE(std::filesystem::is_empty(logFolder));
}

TEST_F(LogTest, AppendingRunsAddAHeaderEach) {
    rig.settings.logOptionSelection = "Append To Existing File";
    for (int i = 0; i < 2; ++i) {
        startLog();
        period();
        run(command("StopLogging"));
    }
    const auto lines = tableLines(tableText(table()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kHeader), 2);
    EXPECT_EQ(lines.front(), kHeader);
}

// The writer's first turn comes however soon the run is stopped: every started run holds its
// header (and, with nothing to wait for, its first row), never an empty file.
TEST_F(LogTest, ARunStoppedAsSoonAsItStartsHoldsItsHeader) {
    rig.settings.logOptionSelection = "Append To Existing File";
    constexpr int kRuns = 25;
    for (int i = 0; i < kRuns; ++i) {
        // The commands are sent directly, not through startLog, whose wait on the clock would give
        // the writer time for its first turn and hide the case tested here.
        ASSERT_EQ(messageOf(run(command("GetLogHeaderServer"))), "GetLogHeaderServer Success");
        ASSERT_EQ(messageOf(run(command("StartLogging"))), "StartLogging Success");
        ASSERT_EQ(messageOf(run(command("StopLogging"))), "StopLogging Success");
    }
    const auto lines = tableLines(tableText(table()));
    // Two lines a run make 50 for the 25 appended runs, with headers at even indexes and rows
    // after them.
    ASSERT_EQ(std::to_string(lines.size()), std::to_string(2 * kRuns));
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], kHeader) << i;
        const auto cells = tableCells(lines[i + 1]);
        ASSERT_EQ(cells.size(), 4u) << lines[i + 1];
        EXPECT_EQ(cells[2] + "," + cells[3], "0,0") << lines[i + 1];
    }
}

TEST_F(LogTest, BadInputAnswersTheErrorAndWritesNothingOutsideTheLogFolder) {
    TempFolder outside{"vorn-log-outside"};
    const auto target = outside.write("target.csv", "keep");
    struct Case {
        std::string description;
        json body;
        std::string format;
        std::string fileName;
        std::string message;    // empty: success
        std::string created;    // the table file expected in the log folder
        std::string info = "";  // what stands at "Vorn_System_Info.csv" before the request
    };
    const std::string header = "GetLogHeaderServer GetLogHeaderRequest Failed";
    // The three bad formats are refused without a reason in the reply. The two names that succeed
    // lose their folders, whether split by / or \, and take their extension from the format:
    // "../../x.csv" becomes x.csv and "C:\tmp\run.txt" becomes run.csv.
    const std::vector<Case> cases = {
        {"format txt", command("GetLogHeaderServer"), "txt", "run", header, ""},
        {"format path", command("GetLogHeaderServer"), "../x", "run", header, ""},
        {"format empty", command("GetLogHeaderServer"), "", "run", header, ""},
        {"name climbing", command("GetLogHeaderServer"), "csv", "../../x.csv", "", "x.csv"},
        {"windows name", command("GetLogHeaderServer"), "csv", "C:\\tmp\\run.txt", "", "run.csv"},
        // The file that cannot be opened is named with why.
        {"link at the name", command("GetLogHeaderServer"), "csv", "linked",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "linked.csv: Too many levels of symbolic links",
         ""},
        {"folder at the name", command("GetLogHeaderServer"), "csv", "folder",
         header + ": Log file creation failed: " + rig.settings.logPath + "folder.csv: Is a directory", ""},
        {"FIFO at the name", command("GetLogHeaderServer"), "csv", "fifo",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "fifo.csv: it is a FIFO, not a regular file",
         ""},
        {"second name of a file outside", command("GetLogHeaderServer"), "csv", "second",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "second.csv: the file has another name too (a hard link), so it is not written",
         ""},
        // The system-information file is refused alike, before the table file is made.
        {"link at the system information", command("GetLogHeaderServer"), "csv", "run",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "Vorn_System_Info.csv: Too many levels of symbolic links",
         "", "link"},
        {"folder at the system information", command("GetLogHeaderServer"), "csv", "run",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "Vorn_System_Info.csv: Is a directory",
         "", "folder"},
        {"FIFO at the system information", command("GetLogHeaderServer"), "csv", "run",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "Vorn_System_Info.csv: it is a FIFO, not a regular file",
         "", "fifo"},
        {"second name at the system information", command("GetLogHeaderServer"), "csv", "run",
         header + ": Log file creation failed: " + rig.settings.logPath +
             "Vorn_System_Info.csv: the file has another name too (a hard link), so it is not written",
         "", "second"},
    };
    std::filesystem::create_symlink(target, logFolder / "linked.csv");
    std::filesystem::create_directory(logFolder / "folder.csv");
    ASSERT_EQ(::mkfifo((logFolder / "fifo.csv").c_str(), 0644), 0);
    // A hard link works within one file system, so both temporary folders must lie on the same one
    // or this call throws.
    std::filesystem::create_hard_link(target, logFolder / "second.csv");
    const std::set<std::string> planted = {"linked.csv", "folder.csv", "fifo.csv", "second.csv"};
    const auto info = logFolder / "Vorn_System_Info.csv";
    for (const auto& c : cases) {
        rig.settings.logFormatUserSelection = c.format;
        rig.settings.logFileName = c.fileName;
        if (c.info == "link") std::filesystem::create_symlink(target, info);
        if (c.info == "folder") std::filesystem::create_directory(info);
        if (c.info == "fifo") {
            ASSERT_EQ(::mkfifo(info.c_str(), 0644), 0);
        }
        if (c.info == "second") std::filesystem::create_hard_link(target, info);
        const auto replies = run(c.body, /*expectThrow=*/!c.message.empty());
        const std::string expected =
            c.message.empty() ? c.body["Command"].get<std::string>() + " Success" : c.message;
        EXPECT_EQ(messageOf(replies), expected) << c.description;
        if (!c.created.empty()) {
            EXPECT_TRUE(std::filesystem::exists(logFolder / c.created)) << c.description;
            std::filesystem::remove(logFolder / c.created);
        }
        // Clears a successful case's file as well as a planted obstacle, so the next case finds
        // the name free. For a symbolic link this removes the link, not its target.
        std::filesystem::remove(info);
        for (const auto& entry : std::filesystem::directory_iterator(logFolder))
            EXPECT_TRUE(planted.contains(entry.path().filename().string())) << c.description << entry.path();
        // The folder above may hold the log folder and the database files. A name that climbed one
        // level would leave its file here.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            EXPECT_TRUE(entry.path().filename() == "log" ||
                        entry.path().filename().string().starts_with("Vorn.db"))
                << entry.path();
        EXPECT_FALSE(controller->isLogRunning()) << c.description;
    }
    // The symbolic and hard links lead to this file, so a write through one of them would have
    // changed or emptied it.
    EXPECT_EQ(tableText(target), "keep");
}

class ServerLogTest : public LogTest {
  protected:
    ServerLogTest() : LogTest(false) {}
};

TEST_F(ServerLogTest, PreparingAddsTheTablesAndStartingLogsEveryParameter) {
    // Set before preparing, which gathers the system information. With a key and value present,
    // the file holds "Processor,Quorl W" where other tests find the quoted component name.
    rig.tree.commonData = json::parse(R"([{"pluginName": "CPU Component", "Information": [
        {"Value": [{"Key": "Processor", "Value": "Quorl W"}]}]}])");
    const auto replies = run(command("GetLogHeaderServer"));
    ASSERT_EQ(messageOf(replies), "GetLogHeaderServer Success");
    EXPECT_EQ(replies[0]["TableHeader"], json({{"Header", "table"}}));
    EXPECT_EQ(replies[0]["SystemData"], json({{"System", "data"}}));
    // Gathered without "GetCommonData" first.
    EXPECT_EQ(tableText(logFolder / "Vorn_System_Info.csv"),
              "Vorn System Information\r\nProcessor,Quorl W\r\n\r\n");
    run(command("StartLogging"));
    // No AddToMonitorList was sent: starting on a server selects the five uids itself, before the
    // command returns.
    EXPECT_EQ(monitorSet(), (std::set<std::int32_t>{12, 13, 14, 21, 31}));
    run(command("StopLogging"));
}

class CommandLineLogTest : public LogTest {
  protected:
    CommandLineLogTest() : LogTest(true, false) {}
};

TEST_F(CommandLineLogTest, StartingSelectsTheWorkspaceMarksOrEverything) {
    startLog();
    // Command-line mode has no monitor list from a client, so starting fills the selection;
    // without workspace marks it takes the five uids.
    EXPECT_EQ(monitorSet(), (std::set<std::int32_t>{12, 13, 14, 21, 31}));
    run(command("StopLogging"));
    // The uid of the absent reader never gets a value: nothing but the header was written.
    EXPECT_EQ(tableLines(tableText(table())).size(), 1u);
}

TEST_F(CommandLineLogTest, AWorkspaceWithMonitorMarksSelectsThemOnly) {
    rig.tree.monitorMarks = {13};
    // The flags must be set before the start, which applies the marks. The fixture gives 13 no
    // unit, hence a heading without brackets.
    controller->setWorkspaceFlags({"x.json", "MONITORCHECKED"});
    startLog();
    EXPECT_EQ(monitorSet(), std::set<std::int32_t>{13});
    period();
    run(command("StopLogging"));
    const auto lines = tableLines(tableText(table()));
    EXPECT_EQ(lines.front(), kHeader + ",Package-Core 0 Frequency");
    EXPECT_GE(lines.size(), 2u);
}

}  // namespace
}  // namespace vorn
