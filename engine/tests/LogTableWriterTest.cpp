/*
 * Drives the table log writer and the system information writer against real files in temporary
 * folders and compares what lands on disk, mostly byte for byte. The fixture owns the settings,
 * the folder and a clock value that the writer reads through a callback, so a test changes
 * settings, opens, writes a header, moves the clock between rows and reads the file back. A header
 * has to come before the rows, because it fixes the columns and restarts the rule that holds rows
 * back until each value has been seen. System information and static entries are built from one
 * shared JSON sample, whose two consumers pick different groups from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/LogTableWriter.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempFolder;

// 12 December 2026, 17:22:30.045 local time, whatever the time zone of the machine.
std::chrono::system_clock::time_point sampleInstant() {
    // The tm fields count years from 1900 and months from 0, so 2026 is stored as 126 and December
    // as 11.
    std::tm fields{};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 11;
    fields.tm_mday = 12;
    fields.tm_hour = 17;
    fields.tm_min = 22;
    fields.tm_sec = 30;
    // A negative value makes mktime work out whether daylight saving applies; a fixed 0 or 1 could
    // move the hour on some machines. The 45 ms are added afterwards because time_t carries no
    // milliseconds here.
    fields.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&fields)) + 45ms;
}

// Binary mode keeps each "\r\n" as written, which the exact comparisons need. A file that can't be
// opened gives an empty string, the same as an empty file.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends inside the first open header cell, so expected texts append the first label directly and
// join the others with "</th><th>". The system information layout reuses it for its title and for
// each component name.
const std::string kHtmlTable =
    "</font></br></br><table border = \"1\" bgcolor = \"DarkBlue\"><font face = \" Arial\" Size = \"2\"><tr "
    "bgcolor = \"LightBlue\"><th>";
const std::string kHtmlRow = "<tr bgcolor = \"AliceBlue\"><td>";

// A writer whose wall clock the test moves, over settings that name a file in its own folder.
class LogWriterTest : public ::testing::Test {
  protected:
    // The folder path ends in "/" because the expected error text below is built by plain
    // concatenation of logPath and the file name. With the time stamp off, tests get the fixed
    // name "run" plus the format unless they change it.
    LogWriterTest() {
        settings.logPath = folder.path().string() + "/";
        settings.logFileName = "run";
        settings.logFormatUserSelection = "csv";
        settings.logOptionSelection = "Replace";
        settings.appendTimeStamp = false;
    }

    // The callback reads the member at each call, so assigning to now is enough to move the
    // writer's time. now is declared later and is initialised after the writer, so the clock must
    // not be called while the writer is being constructed.
    LogTableWriter writer{[this] { return now; }};
    TempFolder folder{"vorn-logwriter"};
    AppSettings settings;
    std::chrono::system_clock::time_point now = sampleInstant();
};

TEST_F(LogWriterTest, HeaderAndRowsHaveTheExactBytesOfEachFormat) {
    struct Case {
        std::string format;
        bool statics;
        std::string header;
        std::string firstRow;
        std::string secondRow;
    };
    const std::string csvHeader = "Date,Time,Relative Time(mS),Diff time(mS)";
    // The second label and its first value hold a comma, quotes and markup characters at once. CSV
    // wraps such a cell in quotes and doubles the inner ones, leaving < and & alone; HTML escapes
    // <, > and & but keeps quotes and commas. Static columns stand between the four time columns
    // and the values and repeat in each row.
    const std::vector<Case> cases = {
        {"csv", false, csvHeader + ",Power-Package Power(W),\"x,<y>&\"\"z\"\"\"\r\n",
         "12/12/2026,17:22:30:045,0,0,12.5,\"a,\"\"b\"\"<&>\"\r\n",
         "12/12/2026,17:22:31:545,1500,1500,13.0,\r\n"},
        {"csv", true, csvHeader + ",Brand,Cores,Power-Package Power(W),\"x,<y>&\"\"z\"\"\"\r\n",
         "12/12/2026,17:22:30:045,0,0,Quorl,8,12.5,\"a,\"\"b\"\"<&>\"\r\n",
         "12/12/2026,17:22:31:545,1500,1500,Quorl,8,13.0,\r\n"},
        {"html", false,
         kHtmlTable +
             "Date</th><th>Time</th><th>Relative Time(mS)</th><th>Diff time(mS)</th><th>Power-Package "
             "Power(W)</th><th>x,&lt;y&gt;&amp;\"z\"</th></tr>\r\n",
         kHtmlRow +
             "12/12/2026</td><td>17:22:30:045</td><td>0</td><td>0</td><td>12.5</td><td>a,\"b\"&lt;&amp;&gt;</"
             "td></tr>\r\n",
         kHtmlRow +
             "12/12/2026</td><td>17:22:31:545</td><td>1500</td><td>1500</td><td>13.0</td><td></td></tr>\r\n"},
        {"HTML", true,
         kHtmlTable +
             "Date</th><th>Time</th><th>Relative Time(mS)</th><th>Diff time(mS)</th><th>Brand</th><th>Cores</"
             "th><th>Power-Package Power(W)</th><th>x,&lt;y&gt;&amp;\"z\"</th></tr>\r\n",
         kHtmlRow +
             "12/12/2026</td><td>17:22:30:045</td><td>0</td><td>0</td><td>Quorl</td><td>8</td><td>12.5</"
             "td><td>a,\"b\"&lt;&amp;&gt;</td></tr>\r\n",
         kHtmlRow + "12/12/2026</td><td>17:22:31:545</td><td>1500</td><td>1500</td><td>Quorl</td><td>8</"
                    "td><td>13.0</"
                    "td><td></td></tr>\r\n"},
    };
    // One writer serves all cases in turn, so this also covers reopening after close. The second
    // csv case meets the file of the first and must replace it, as the option "Replace" asks.
    for (const auto& c : cases) {
        // The previous case left the clock 1500 ms ahead; without this reset its successor would
        // start at 17:22:31:545.
        now = sampleInstant();
        settings.logFormatUserSelection = c.format;
        const auto path = writer.open(settings);
        // The extension keeps the spelling of the setting, so "HTML" gives "run.HTML" although the
        // format is recognised in either case.
        EXPECT_EQ(path, folder.path() / ("run." + c.format));
        const std::vector<std::string> labels = {"Power-Package Power(W)", "x,<y>&\"z\""};
        std::vector<StaticEntry> statics;
        if (c.statics) statics = {{"Brand", "Quorl"}, {"Cores", "8"}};
        writer.writeHeader(labels, statics);
        // The first row has to be complete, since a row is refused until each column has had a
        // value. Only then may the second row carry a missing one, which becomes an empty cell.
        const std::vector<std::optional<std::string>> first = {"12.5", "a,\"b\"<&>"};
        EXPECT_TRUE(writer.writeRow(first, 1000));
        // Relative time counts from the first row and difference time from the row before, so both
        // are 1500 here, and 30:045 becomes 31:545.
        now += 1500ms;
        const std::vector<std::optional<std::string>> second = {"13.0", std::nullopt};
        EXPECT_TRUE(writer.writeRow(second, 1000));
        writer.close();
        EXPECT_EQ(readAll(path), c.header + c.firstRow + c.secondRow) << c.format << " statics " << c.statics;
    }
}

TEST_F(LogWriterTest, TheFileNameFollowsTheOptionTheTimeStampAndTheStemOfTheName) {
    struct Case {
        std::string option;
        bool stamp;
        std::string fileName;
        std::string format;
        std::string expected;
    };
    const std::string created = "Create New With Time Stamp";
    const std::string append = "Append To Existing File";
    // The stamp appears only when the option is "Create New With Time Stamp" and the flag is set;
    // append and unknown options ignore the flag. Both "/" and "\" end a folder part, so
    // "../../x.csv" still lands in the log folder as "x". Only the last extension is dropped:
    // "v1.2.log" keeps "v1.2".
    const std::vector<Case> cases = {
        {created, true, "C:\\tmp\\run.txt", "csv", "run_12-12-2026_17H-22-30S045.csv"},
        {created, true, "/tmp/run.txt", "html", "run_12-12-2026_17H-22-30S045.html"},
        {created, false, "C:\\tmp\\run.txt", "csv", "run.csv"},
        {created, false, "/tmp/run.txt", "csv", "run.csv"},
        {append, true, "C:\\tmp\\run.txt", "csv", "run.csv"},
        {append, false, "a/b\\run.txt", "html", "run.html"},
        {"Something else", true, "C:\\tmp\\run.txt", "csv", "run.csv"},
        {"Something else", false, "run", "CSV", "run.CSV"},
        {created, false, "../../x.csv", "Html", "x.Html"},
        {created, false, "v1.2.log", "csv", "v1.2.csv"},
    };
    for (const auto& c : cases) {
        settings.logOptionSelection = c.option;
        settings.appendTimeStamp = c.stamp;
        settings.logFileName = c.fileName;
        settings.logFormatUserSelection = c.format;
        // The time is passed in and no writer is involved, so the name can be checked without
        // opening a log.
        EXPECT_EQ(LogTableWriter::tablePath(settings, now), folder.path() / c.expected) << c.fileName;
    }
}

TEST_F(LogWriterTest, AnUnknownFormatOrNoLogFolderNamesNoFile) {
    // "../x" would otherwise become part of the path through the extension, and "htm" shows that a
    // near match is not enough.
    for (const std::string format : {"txt", "../x", "", "cs v", "htm"}) {
        settings.logFormatUserSelection = format;
        // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
        try {
            writer.open(settings);
            ADD_FAILURE() << format;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Log file creation failed") << format;
        }
        EXPECT_THROW(writeSystemInfoFile(settings.logPath, format, nullptr, false), std::runtime_error);
    }
    // The format is valid again, so the empty folder path is the only reason left for the throw.
    settings.logFormatUserSelection = "csv";
    settings.logPath.clear();
    EXPECT_THROW(writer.open(settings), std::runtime_error);
    // Checked after all the refused attempts: none of them may leave even an empty file behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_FALSE(writer.isOpen());
}

TEST_F(LogWriterTest, AppendKeepsTheOldContentAndTheOtherOptionsReplaceIt) {
    // The name matches what the fixture settings produce, so open meets this file instead of
    // creating one.
    const auto path = folder.write("run.csv", "old\r\n");
    settings.logOptionSelection = "Append To Existing File";
    writer.open(settings);
    writer.writeHeader({}, {});
    writer.close();
    const std::string header = "Date,Time,Relative Time(mS),Diff time(mS)\r\n";
    EXPECT_EQ(readAll(path), "old\r\n" + header);
    // The fixture keeps the time stamp off, so this option names run.csv again. No header is
    // written this time: opening alone has to empty the file.
    settings.logOptionSelection = "Create New With Time Stamp";
    writer.open(settings);
    writer.close();
    EXPECT_EQ(readAll(path), "");
}

TEST_F(LogWriterTest, ALinkAtTheNameIsRefusedAndItsTargetStaysUnchanged) {
    // A separate folder keeps the target out of the log folder. Hard links can't cross file
    // systems, so both temporary folders must be on the same one.
    TempFolder outside{"vorn-logwriter-outside"};
    const auto target = outside.write("target.csv", "keep");
    std::filesystem::create_symlink(target, folder.path() / "run.csv");
    std::filesystem::create_symlink(target, folder.path() / "Vorn_System_Info.csv");
    // A hard link looks like an ordinary file when opened, so refusing symbolic links alone would
    // not catch it.
    std::filesystem::create_hard_link(target, folder.path() / "run.html");
    for (const std::string format : {"csv", "html"}) {
        settings.logFormatUserSelection = format;
        EXPECT_THROW(writer.open(settings), std::runtime_error) << format;
        EXPECT_FALSE(writer.isOpen());
    }
    // The loop ended with "html", so this append attempt meets the hard link at run.html.
    settings.logOptionSelection = "Append To Existing File";
    EXPECT_THROW(writer.open(settings), std::runtime_error);
    try {
        writeSystemInfoFile(settings.logPath, "csv", nullptr, false);
        ADD_FAILURE() << "the system information was written through a link";
    } catch (const LogFileRefused& e) {
        // The ending is the system's text for ELOOP, the error a Linux open gives when told not to
        // follow a symbolic link, so the expectation depends on the platform's wording.
        EXPECT_EQ(std::string(e.what()), "Log file creation failed: " + settings.logPath +
                                             "Vorn_System_Info.csv: Too many levels of symbolic links");
    }
    // All three links lead to this one file, so a single read covers each refused attempt.
    EXPECT_EQ(readAll(target), "keep");
}

TEST_F(LogWriterTest, RowsReachTheFileWhenMoreThanTheSyncPeriodHasGathered) {
    const auto path = writer.open(settings);
    const std::vector<std::string> labels = {"A-a"};
    writer.writeHeader(labels, {});
    const std::string header = "Date,Time,Relative Time(mS),Diff time(mS),A-a\r\n";
    EXPECT_EQ(readAll(path), header);  // a second handle sees the header at once
    const std::vector<std::optional<std::string>> value = {"1"};
    // The first row at once; then 400 + 400 ms wait, 1200 ms > 1000 ms goes out with them.
    struct Step {
        // The clock moves by this much before the row is written; visibleRows counts data rows a
        // second reader then finds, without the header.
        std::chrono::milliseconds after;
        std::size_t visibleRows;
    };
    // The wait restarts at each write to the file. After the one at 1200 ms, the fifth row comes
    // exactly 1000 ms later and still waits, as the period must be exceeded; 1 ms more makes 1001
    // and both rows appear, giving 6.
    for (const Step step :
         {Step{0ms, 1}, Step{400ms, 1}, Step{400ms, 1}, Step{400ms, 4}, Step{1000ms, 4}, Step{1ms, 6}}) {
        now += step.after;
        ASSERT_TRUE(writer.writeRow(value, 1000));
        const std::string text = readAll(path);
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), step.visibleRows + 1);
    }
    // With 0 every row goes out, also two within one millisecond.
    writer.writeHeader(labels, {});
    for (int row = 1; row <= 3; ++row) {
        ASSERT_TRUE(writer.writeRow(value, 0));
        const std::string text = readAll(path);
        // Six earlier rows, two headers and the rows of this loop: 9 lines after the first row, 11
        // after the third.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 1 + 1 + row);
    }
}

TEST_F(LogWriterTest, NoRowUntilEveryValueWasThereThenEmptyCells) {
    const auto path = writer.open(settings);
    const std::vector<std::string> labels = {"A-a", "A-b"};
    writer.writeHeader(labels, {});
    const std::vector<std::optional<std::string>> partial = {"1", std::nullopt};
    const std::vector<std::optional<std::string>> full = {"1", "2"};
    // The refused row must leave no trace: the expected file starts with the complete row, at
    // relative time 0.
    EXPECT_FALSE(writer.writeRow(partial, 0));
    EXPECT_TRUE(writer.writeRow(full, 0));
    now += 10ms;
    EXPECT_TRUE(writer.writeRow(partial, 0));
    // A new header asks for every value again.
    writer.writeHeader(labels, {});
    // The second column had a value before, but only under the old header. The file therefore ends
    // with the repeated header and no row.
    EXPECT_FALSE(writer.writeRow(partial, 0));
    writer.close();
    const std::string header = "Date,Time,Relative Time(mS),Diff time(mS),A-a,A-b\r\n";
    EXPECT_EQ(readAll(path), header + "12/12/2026,17:22:30:045,0,0,1,2\r\n" +
                                 "12/12/2026,17:22:30:055,10,10,1,\r\n" + header);
}

// Two components, the CPU one with a parent entry and two groups, the memory one with two groups.
json sampleCommonData() {
    // The entries cover the special cases: an empty value with and without "Parent", a number as
    // key, which is skipped, markup characters, and a comma that CSV has to quote.
    return json::parse(R"([
      {"pluginName": "CPU Component", "Information": [
         {"Value": [{"Key": "Processor", "Value": "Quorl X"}, {"Key": "Cores", "Value": ""},
                    {"Key": "Core 0", "Value": "", "Parent": "Cores"}, {"Key": "Cache", "Value": "<&>"},
                    {"Key": 5, "Value": "skipped"}]},
         {"Value": [{"Key": "Second", "Value": "2"}]}]},
      {"pluginName": "MEM Component", "Information": [
         {"Value": [{"Key": "DIMM0", "Value": "8 GB"}]},
         {"Value": [{"Key": "DIMM1", "Value": "a,b"}]}]},
      {"pluginName": "PCH Component", "Information": [{"Value": [{"Key": "PCH", "Value": "P1"}]}]}
    ])");
}

TEST_F(LogWriterTest, TheSystemInformationFileTakesTheClientOrTheServerLayout) {
    // The client layout writes each component name in quotes and then only its first group, so
    // "Second" and "DIMM1" are absent. An empty value becomes one space for "Cores" but stays
    // empty for "Core 0", which has a parent.
    const std::string csvClient =
        "Vorn System Information\r\n"
        "\"CPU Component\"\r\nProcessor,Quorl X\r\nCores, \r\nCore 0,\r\nCache,<&>\r\n\r\n"
        "\"MEM Component\"\r\nDIMM0,8 GB\r\n\r\n"
        "\"PCH Component\"\r\nPCH,P1\r\n\r\n";
    // The server layout drops the component names, takes both memory groups but only the first
    // processor group, and leaves the "PCH" entry out.
    const std::string csvServer =
        "Vorn System Information\r\n"
        "Processor,Quorl X\r\nCores, \r\nCore 0,\r\nCache,<&>\r\n\r\n"
        "DIMM0,8 GB\r\nDIMM1,\"a,b\"\r\n\r\n\r\n";
    // Closes the row without closing the cell first. On its own it stands where the CSV layout has
    // an empty line.
    const std::string end = "</tr>\r\n";
    const std::string htmlClient =
        kHtmlTable + "Vorn System Information" + end + kHtmlTable + "\"CPU Component\"" + end + kHtmlRow +
        "Processor</td><td>Quorl X" + end + kHtmlRow + "Cores</td><td> " + end + kHtmlRow +
        "Core 0</td><td>" + end + kHtmlRow + "Cache</td><td>&lt;&amp;&gt;" + end + end + kHtmlTable +
        "\"MEM Component\"" + end + kHtmlRow + "DIMM0</td><td>8 GB" + end + end + kHtmlTable +
        "\"PCH Component\"" + end + kHtmlRow + "PCH</td><td>P1" + end + end;
    struct Case {
        std::string format;
        bool server;
        json data;
        std::string expected;
    };
    // The csv cases write to the same name, so the one with null data also shows that a longer
    // earlier file is replaced whole: only the title remains.
    const std::vector<Case> cases = {
        {"csv", false, sampleCommonData(), csvClient},
        {"csv", true, sampleCommonData(), csvServer},
        {"html", false, sampleCommonData(), htmlClient},
        {"csv", false, nullptr, "Vorn System Information\r\n"},
        {"CSV", true, nullptr, "Vorn System Information\r\n"},
    };
    for (const auto& c : cases) {
        writeSystemInfoFile(settings.logPath, c.format, c.data, c.server);
        EXPECT_EQ(readAll(folder.path() / ("Vorn_System_Info." + c.format)), c.expected)
            << c.format << " server " << c.server;
    }
    // Null counts as no data, but any object in place of the list of components is an error.
    EXPECT_THROW(writeSystemInfoFile(settings.logPath, "csv", json::object(), false), std::exception);
}

// Unlike the system information file, this takes the later groups too, so "Second" and "DIMM1"
// appear. The numeric key is skipped here as well, and order follows the JSON.
TEST_F(LogWriterTest, StaticEntriesComeFromEveryGroup) {
    const auto entries = staticEntriesOf(sampleCommonData());
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Processor", "Cores", "Core 0", "Cache", "Second", "DIMM0",
                                              "DIMM1", "PCH"}));
    EXPECT_TRUE(staticEntriesOf(nullptr).empty());
    // Malformed data throws instead of giving a partial list: first a number where the groups
    // should be, then an object at the top level.
    EXPECT_THROW(staticEntriesOf(json::parse(R"([{"Information": 3}])")), std::exception);
    EXPECT_THROW(staticEntriesOf(json::parse(R"({"a": 1})")), std::exception);
}

}  // namespace
}  // namespace vorn
