// Vorn from an installation folder of its own on the default machine, served to a WebSocket
// client that logs two CPU values: the table files hold numbers, and a program killed while it
// logs leaves every row it had handed over whole. A client also graphs the package power live and
// then from the log of the same run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/ServiceInstall.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Process;

const std::string kLogClient = VORN_SOURCE_DIR "/engine/tests/log_client.py";
const std::string kGraphClient = VORN_SOURCE_DIR "/engine/tests/graph_client.py";
// Has to match the writer's row markup to the character, spaces around the equals sign included;
// otherwise rowCells returns no cells and the row check fails.
const std::string kHtmlRow = "<tr bgcolor = \"AliceBlue\"><td>";

// The whole text must be a number. stod reads a leading part and reports its length, so "12W"
// gives used 2 against size 3 and is refused; "-" and a value too large for a double throw and are
// refused too. "inf" and "nan" are numbers to stod and pass.
bool isNumber(const std::string& text) {
    if (text.empty()) return false;
    std::size_t used = 0;
    try {
        std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

// The lines that end with CR LF, and the rest after the last one.
std::vector<std::string> wholeLines(const std::string& text, std::string* rest = nullptr) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // For "ab\r\ncd" the line is "ab" and the rest "cd". The rest is handed back rather than
    // reported as a failure, since a file may be read while the program is still writing it.
    if (rest != nullptr) *rest = text.substr(start);
    return lines;
}

// Gives one cell more than there are separators, so empty cells count: "a,,b" is three and empty
// text is one. The separator must not be empty, because find would then match at start without
// advancing and the loop would not end.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos;
         start = end + separator.size())
        cells.push_back(text.substr(start, end - start));
    cells.push_back(text.substr(start));
    return cells;
}

// The cells of a data row of either format.
std::vector<std::string> rowCells(const std::string& line, bool html) {
    if (!html) return split(line, ",");
    const std::string end = "</td></tr>";
    // A line without the exact frame gives no cells, which checkRows reports as a wrong count.
    // Since the opening ends in "<td>" and the closing begins with "</td>", the two cannot
    // overlap, and the length computed below cannot go under zero.
    if (!line.starts_with(kHtmlRow) || !line.ends_with(end)) return {};
    return split(line.substr(kHtmlRow.size(), line.size() - kHtmlRow.size() - end.size()), "</td><td>");
}

class LogServiceTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        // A failed ASSERT inside install returns from install alone; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/Vorn", {}));
        home_ = install_.path() / "home";
        logFolder_ = home_ / "Documents" / "Vornhome" / "log";
        workspaceFolder_ = home_ / "Documents" / "Vornhome" / "workspace";
        fs::create_directories(logFolder_);
        fs::create_directories(workspaceFolder_);
        const char* home = std::getenv("HOME");
        // Copied before HOME is changed, as the pointer from getenv may not survive setenv. The
        // programs the tests start inherit the new HOME, so their Documents folder lies inside the
        // installation folder.
        savedHome_ = home != nullptr ? home : "";
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::setenv("HOME", savedHome_.c_str(), 1);
    }

    // A workspace file that sets the log settings; its absolute path.
    std::string workspace(const std::string& name, const std::string& format, int pollingTime,
                          int syncPeriod) {
        // The doubled braces matter: a list of pairs that begin with a string becomes a JSON
        // object, and with one level fewer it would become an array. File name and time stamp
        // option together give table names starting with "twoleaves_", which tableFile searches
        // for.
        const json document = {{"VornWorkSpace",
                                {{"Version", 1.0},
                                 {"MONITORCHECKED", nullptr},
                                 {"USERCHECKED",
                                  {{"DisplayRefreshRate", 1000},
                                   {"PollingTime", pollingTime},
                                   {"ResetControlsOnClose", false},
                                   {"LogSettings",
                                    {{"log",
                                      {{"logType", "Default"},
                                       {"format", format},
                                       {"syncPeriod", syncPeriod},
                                       {"fileName", "twoleaves"},
                                       {"fileOption", "Create New With Time Stamp"},
                                       {"logStaticData", 0}}}}}}}}}};
        const fs::path path = workspaceFolder_ / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a program reads it.
        std::ofstream(path) << document.dump();
        return path.string();
    }
    // The one table file of the format in the log folder.
    fs::path tableFile(const std::string& extension) const {
        // Stays empty when nothing matches. The name prefix keeps the system-information file with
        // the same extension out of the search.
        fs::path found;
        for (const auto& entry : fs::directory_iterator(logFolder_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("twoleaves_") && entry.path().extension() == extension) {
                EXPECT_TRUE(found.empty()) << "two files " << found << " " << name;
                found = entry.path();
            }
        }
        return found;
    }
    // Checks every whole row of a table file; returns how many there are.
    std::size_t checkRows(const std::vector<std::string>& lines, bool html) {
        std::size_t rows = 0;
        // A power has no value before its first interval, which a busy host can stretch over
        // several rows: a power cell may read "-" only until its column has shown a number.
        bool measured[6] = {true, true, true, true, false, false};
        // Index 0 is the header, and date and time in columns 0 and 1 are not tested as numbers. A
        // power column reading "-", "-", "4.2", "-" passes three rows and fails the fourth.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto cells = rowCells(lines[i], html);
            EXPECT_EQ(cells.size(), 6u) << lines[i];
            if (cells.size() != 6) continue;
            for (std::size_t c = 2; c < 6; ++c) {
                const bool number = isNumber(cells[c]);
                EXPECT_TRUE(number || (!measured[c] && cells[c] == "-")) << "row " << i << ": " << lines[i];
                measured[c] = measured[c] || number;
            }
            ++rows;
        }
        // With no rows at all this check stays silent, and the caller's minimum count reports the
        // problem.
        for (std::size_t c = 4; c < 6; ++c)
            EXPECT_TRUE(measured[c] || rows == 0) << "column " << c << " never measured";
        return rows;
    }

    fs::path home_;
    fs::path logFolder_;
    fs::path workspaceFolder_;
    std::string savedHome_;
};

TEST_F(LogServiceTest, LogsTwoCpuValuesToCsvAndHtml) {
    const std::string csv = workspace("csv.json", "csv", 250, 1000);
    const std::string html = workspace("html.json", "html", 250, 1000);
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    // The client is started after this line is out; earlier it could find no server to connect to.
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    Process client({"/usr/bin/python3", kLogClient, "--workspaces", csv + "," + html, "--seconds", "2"},
                   install_.path() / "client.out");
    ASSERT_EQ(client.wait(), 0) << client.output();
    const json summary = json::parse(client.output());
    EXPECT_EQ(summary["GetToolInfo"], "Success") << summary;
    ASSERT_EQ(summary["uids"].size(), 2u) << summary;
    EXPECT_EQ(summary["RemoveFromMonitorList"], "Success") << summary;
    EXPECT_EQ(summary["AddToMonitorList"], (json{"Success", "Success"})) << summary;
    const json run = {{"LoadWorkspace", "Success"},
                      {"GetLogHeaderServer", "Success"},
                      {"StartLogging", "Success"},
                      {"StopLogging", "Success"}};
    EXPECT_EQ(summary["runs"], (json{run, run})) << summary;
    // No signal is sent: the program ends by itself once its client has gone. The tables are read
    // after that, so rows held back by the sync period have been written.
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();

    const auto csvLines = wholeLines(test::fileText(tableFile(".csv")));
    ASSERT_FALSE(csvLines.empty());
    EXPECT_TRUE(csvLines[0].starts_with("Date,Time,Relative Time(mS),Diff time(mS),")) << csvLines[0];
    EXPECT_EQ(split(csvLines[0], ",").size(), 6u) << csvLines[0];
    EXPECT_GE(checkRows(csvLines, false), 3u);

    const auto htmlLines = wholeLines(test::fileText(tableFile(".html")));
    ASSERT_FALSE(htmlLines.empty());
    EXPECT_NE(htmlLines[0].find("<th>Date</th><th>Time</th><th>Relative Time(mS)</th><th>"),
              std::string::npos);
    EXPECT_GE(checkRows(htmlLines, true), 3u);
    EXPECT_TRUE(test::fileText(logFolder_ / "Vorn_System_Info.html").starts_with("</font>"));
}

// A command-line log run on a server prepares its file before it logs, prints that file's path
// and leaves rows in it.
TEST_F(LogServiceTest, ServerCommandLineLogWritesTheFileItPrints) {
    // The file and the environment variable have to be in place before the process starts, as it
    // inherits its environment then.
    std::ofstream(install_.path() / "platform_sku.json") << R"({"platform_sku":"server"})";
    ::setenv("QUORL_MACHINE_PROFILE", "wendro", 1);
    Process vorn({(install_.path() / "Vorn").string(), "-log"}, install_.path() / "vorn.out");
    // The run logs until Ctrl-C; a few rows first.
    const bool logging = vorn.outputHas("Monitor log type : ");
    // The result is kept and not asserted yet: an early return here would skip the SIGINT and
    // leave the machine profile set for later tests. The assertion follows once both are dealt
    // with.
    if (logging) std::this_thread::sleep_for(std::chrono::seconds(3));
    vorn.signal(SIGINT);
    const int status = vorn.wait();
    ::unsetenv("QUORL_MACHINE_PROFILE");
    ASSERT_TRUE(logging) << vorn.output();
    // A named copy, because the matches in printed point into this string and are read after the
    // search.
    const std::string output = vorn.output();
    EXPECT_EQ(status, 0) << output;
    std::smatch printed;
    ASSERT_TRUE(std::regex_search(output, printed, std::regex("Monitor log file : ([^\n]*)\n"))) << output;
    const fs::path table = printed[1].str();
    ASSERT_FALSE(table.empty()) << output;
    EXPECT_EQ(table.parent_path(), logFolder_) << output;
    const auto lines = wholeLines(test::fileText(table));
    ASSERT_GE(lines.size(), 2u) << "a header and rows: " << table;
    EXPECT_TRUE(lines[0].starts_with("Date,Time,Relative Time(mS),Diff time(mS),")) << lines[0];
    // Each cell holds its leaf's own value, not a package record.
    EXPECT_EQ(lines[1].find("Key"), std::string::npos) << lines[1].substr(0, 200);
}

TEST_F(LogServiceTest, AKilledRunLeavesEveryEarlierRowWholeAndTheNextRunStarts) {
    const std::string sync0 = workspace("sync0.json", "csv", 100, 0);
    {
        // The block bounds the life of this program and its client, so neither object outlasts it
        // into the second start below.
        Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
        ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
        Process client({"/usr/bin/python3", kLogClient, "--workspaces", sync0, "--hold", "60"},
                       install_.path() / "client.out");
        ASSERT_TRUE(client.outputHas("StartLogging")) << client.output();
        const json summary = json::parse(client.output());
        ASSERT_EQ(summary["runs"][0]["StartLogging"], "Success") << summary;
        // Real time: the rows come from the program's own clock.
        const fs::path file = tableFile(".csv");
        // Five rows, the last with its powers measured.
        const auto ready = [&] {
            // Six whole lines are the header and five rows. The last row must have numbers in both
            // power columns, since checkRows later demands that each was measured at least once.
            const auto lines = wholeLines(test::fileText(file));
            if (lines.size() < 6) return false;
            const auto cells = rowCells(lines.back(), false);
            return cells.size() == 6 && isNumber(cells[4]) && isNumber(cells[5]);
        };
        // Sleeps at most 400 times 50 ms, 20 seconds in all. If the rows do not come, the kill
        // happens anyway and the line count below fails.
        for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vorn.kill();
        // For a program ended by the kill, wait gives -1 and not an exit status.
        EXPECT_EQ(vorn.wait(), -1);
    }
    std::string rest;
    const auto lines = wholeLines(test::fileText(tableFile(".csv")), &rest);
    ASSERT_GE(lines.size(), 6u) << "header and five rows before the kill";
    EXPECT_EQ(split(lines[0], ",").size(), 6u) << lines[0];
    // checkRows counts rows of six cells, so equality with the lines less the header means no row
    // is short.
    EXPECT_EQ(checkRows(lines, false), lines.size() - 1);
    EXPECT_TRUE(rest.empty()) << "with a sync period of 0 every row was handed over whole: " << rest;

    // The next run starts and serves as usual.
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn2.out");
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    Process client({"/usr/bin/python3", test::kServiceClient, R"({"Command":"GetSettings"})"},
                   install_.path() / "client2.out");
    ASSERT_EQ(client.wait(), 0) << client.output();
    EXPECT_NE(client.output().find("\"Status\":\"Success\""), std::string::npos) << client.output();
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
}

TEST_F(LogServiceTest, GraphsThePackagePowerLiveAndThenFromTheLogOfTheSameRun) {
    const std::string csv = workspace("csv.json", "csv", 250, 1000);
    Process vorn({(install_.path() / "Vorn").string(), "-ui"}, install_.path() / "vorn.out");
    ASSERT_TRUE(vorn.outputHas("waiting for client\n")) << vorn.output();
    Process client({"/usr/bin/python3", kGraphClient, "--workspace", csv, "--log-folder", logFolder_.string(),
                    "--seconds", "3"},
                   install_.path() / "client.out");
    ASSERT_EQ(client.wait(), 0) << client.output();
    const json summary = json::parse(client.output());
    EXPECT_EQ(summary["StartLogging"], "Success") << summary;
    EXPECT_EQ(summary["AddParamToGraph1"]["GraphDirection"], "1") << summary;
    EXPECT_EQ(summary["StartGraph1"], "Success") << summary;
    // One push per polling period plus the second's pause: at least two in three seconds.
    EXPECT_GE(summary["pushes"], 2) << summary;
    EXPECT_EQ(summary["pushedNumbers"], true) << summary;
    EXPECT_EQ(summary["GetGraphPoints"], "Success") << summary;
    EXPECT_EQ(summary["pointsTwice"], true) << summary;
    EXPECT_GE(summary["points"], 2) << summary;
    EXPECT_EQ(summary["pointNumbers"], true) << summary;
    // The replies are listed as command and status, in order. StopGraph1 stands there twice, so
    // stopping it a second time must succeed too.
    EXPECT_EQ(summary["StopGraph1"],
              json::parse(R"([["StopGraph1","Success"],["StopGraph2","Success"],["StopGraph1","Success"]])"))
        << summary;
    EXPECT_EQ(summary["StopLogging"], "Success") << summary;
    EXPECT_EQ(summary["LoadGraph2File"], "Success") << summary;
    EXPECT_EQ(summary["GetGraph2Details"]["Name"], "CSV") << summary;
    ASSERT_EQ(summary["GetGraph2Details"]["Row"].size(), 2u) << summary;
    EXPECT_EQ(summary["GetGraph2Details"]["Row"][0], "Diff time(mS)") << summary;
    EXPECT_EQ(summary["AddParamToGraph2"], json({{"UID", 1}})) << summary;
    // These points come from the loaded log file, while the pushes and points above belong to the
    // live graph; a failure here alone suggests the reading of the file, not the measuring.
    EXPECT_GE(summary["offlinePoints"], 3) << summary;
    EXPECT_EQ(summary["offlineNumbers"], true) << summary;
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
}

}  // namespace
}  // namespace vorn
