/*
 * Exercises GraphStore in two roles: reading finished CSV or HTML logs from a log folder, and
 * keeping live graph values in a SQLite table. For logs, a test writes a file, loads it, chooses
 * columns by position and reads the points back as JSON or text; a load and the choice of columns
 * are separate state in the store. For the history, columns are added first, each stored cycle
 * becomes one row keyed by its time stamp, and windows of rows are read back. Each test gets a
 * fresh fixture, so none sees another's files, columns or rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/CommMsg.h"
#include "engine/GraphStore.h"
#include "engine/LogTableWriter.h"
#include "engine/VornDatabase.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempFolder;

// What stands before the first column name in an HTML log's header row. A test appends the names,
// parted by closing and opening th tags, and ends the row itself.
const std::string kTable =
    "</font></br></br><table border = \"1\" bgcolor = \"DarkBlue\"><font face = \" Arial\" Size = \"2\"><tr "
    "bgcolor = \"LightBlue\"><th>";

// The message of the operation's failure.
std::string failure(const std::function<void()>& operation) {
    // Only exceptions derived from std::exception become text; anything else leaves the helper and
    // fails the test through gtest.
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A marker rather than an empty text, so an exception with an empty message is still told
    // apart from success.
    return "no failure";
}

// A store over a log folder of its own.
class OfflineGraphTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (logFolder / name).string(); }
    std::string message(const std::function<void()>& operation) { return failure(operation); }

    // Order matters: logFolder is made from folder, and the store's callback reads logFolder
    // through this. Members are destroyed in reverse, so the store goes before the folder is
    // removed.
    TempFolder folder{"vorn-graph"};
    std::filesystem::path logFolder = folder.makeFolder("log");
    GraphStore store{[this] { return logFolder.string() + "/"; }};
};

// Loading looks at the kind, the place and whether the file opens, but not at the header: most
// files taken here are empty.
TEST_F(OfflineGraphTest, TheKindComesFromTheExtensionInAnyCaseAndTheFileMustLieInTheLogFolderAndOpen) {
    TempFolder outside{"vorn-graph-outside"};
    const auto foreign = outside.write("x.csv", "Date,Time,Relative Time(mS),Diff time(mS)\n");
    // The link's own path lies inside the log folder and only its target does not, so a check of
    // the path as written would let it pass.
    std::filesystem::create_symlink(foreign, logFolder / "link.csv");
    // The folder's name has a dot of its own; the extension has to come from the last path
    // component, csv here and not old/run.csv.
    folder.write("log/logs.old/run.csv", "");
    for (const char* name : {"a.csv", "a.HTML", "a.CSV", "a.Csv", "a.html", "a.txt", "noextension"})
        folder.write(std::string("log/") + name, "");
    // The name passes the checks of kind and place, which leaves the opening as the step that must
    // refuse it.
    std::filesystem::create_directory(logFolder / "folder.csv");
    struct Case {
        std::string path;
        std::string failure;  // empty: taken
        std::int32_t type;
    };
    // The type is compared only for files that are taken, so the 0 in the refused rows means
    // nothing. "../x.csv" does not exist in the parent folder, yet the failure named is the place:
    // that check comes before the opening. The bare "a.csv" is refused too, as it is not looked up
    // in the log folder.
    const std::vector<Case> cases = {
        {path("a.csv"), "", 0},
        {path("a.HTML"), "", 1},
        {path("a.CSV"), "", 0},
        {path("a.Csv"), "", 0},
        {path("a.html"), "", 1},
        {path("logs.old/run.csv"), "", 0},
        {path("a.txt"), "Invalid file type", 0},
        {path("noextension"), "Invalid file type", 0},
        {path("../x.csv"), "File outside the log folder", 0},
        {path("link.csv"), "File outside the log folder", 0},
        {foreign.string(), "File outside the log folder", 0},
        {"a.csv", "File outside the log folder", 0},
        // A name inside the log folder that names no file to read is refused, not taken.
        {path("missing.csv"), "File cannot be opened", 0},
        {path("missing/run.html"), "File cannot be opened", 0},
        {path("folder.csv"), "File cannot be opened", 0},
    };
    for (const auto& c : cases) {
        // All the taken cases come first, so from "a.txt" on this is the path of logs.old/run.csv,
        // and a refused load must leave it standing.
        const std::string before = store.offlineFilePath();
        const std::string result = message([&] { store.LoadFileForPlottingGraph(c.path); });
        if (c.failure.empty()) {
            EXPECT_EQ(result, "no failure") << c.path;
            EXPECT_EQ(store.offlineFileType(), c.type) << c.path;
            // The store gives the resolved path. Comparing with the canonical form keeps the test
            // right where the temporary folder itself is reached through a link.
            EXPECT_EQ(store.offlineFilePath(), std::filesystem::weakly_canonical(c.path).string());
        } else {
            EXPECT_EQ(result, c.failure) << c.path;
            EXPECT_EQ(store.offlineFilePath(), before) << "a refused file is not taken: " << c.path;
        }
    }
}

TEST_F(OfflineGraphTest, FilesOf500MegabytesOrMoreAreRefused) {
    // 500 MB is 500 * 1024 * 1024 = 524,288,000 bytes: one byte less is taken, the exact figure is
    // refused.
    for (const auto& [size, taken] : {std::pair{524'287'999LL, true}, std::pair{524'288'000LL, false}}) {
        const auto file = folder.write("log/big.csv", "");
        // Growing the empty file this way sets its size without writing half a gigabyte of data.
        ASSERT_EQ(::truncate(file.c_str(), size), 0);  // sparse
        const std::string result = message([&] { store.LoadFileForPlottingGraph(file.string()); });
        EXPECT_EQ(result, taken ? "no failure" : "File size is greater than 500 MB") << size;
    }
}

TEST_F(OfflineGraphTest, DetailsListTheColumnsAfterTheRelativeTime) {
    // Date, Time and Relative Time(mS) are left out, so Row starts at the fourth column. A name's
    // index in Row is also the number that chooses it for the graph: 0 is Diff time(mS), 1 is P1,
    // 2 is P2.
    const json expected = {{"Name", "CSV"}, {"Row", {"Diff time(mS)", "P1", "P2"}}};
    // The line ends in a carriage return and a line feed; the last name must still come out as
    // "P2" with neither attached.
    folder.write("log/a.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\r\n");
    folder.write("log/a.html", kTable +
                                   "Date</th><th>Time</th><th>Relative Time(mS)</th><th>Diff "
                                   "time(mS)</th><th>P1</th><th>P2</th></tr>\n");
    folder.write("log/bad.csv", "Time,Date\n");
    // A good header on the second line does not help: the header has to be the first line.
    folder.write("log/empty.csv", "\nDate,Time,Relative Time(mS),Diff time(mS)\n");
    json out;
    // Asking before any load fails and leaves the caller's JSON as it was.
    EXPECT_EQ(message([&] { store.GetGraph2DetailsFromFile(out); }), "No log file is loaded");
    EXPECT_TRUE(out.is_null());
    store.LoadFileForPlottingGraph(path("a.csv"));
    store.GetGraph2DetailsFromFile(out);
    EXPECT_EQ(out, expected);
    // Cleared so that a call that wrote nothing could not pass on the answer of the CSV file.
    out = nullptr;
    store.LoadFileForPlottingGraph(path("a.html"));
    store.GetGraph2DetailsFromFile(out);
    EXPECT_EQ(out, json({{"Name", "HTML"}, {"Row", {"Diff time(mS)", "P1", "P2"}}}));
    out = nullptr;
    // The load itself succeeds; the wrong header shows only when the columns are asked for.
    store.LoadFileForPlottingGraph(path("bad.csv"));
    EXPECT_EQ(message([&] { store.GetGraph2DetailsFromFile(out); }),
              "DateTime Header is not found in incoming buffer");
    // No header line, no columns: no log to plot, refused as a first line without the header.
    for (const char* name : {"empty.csv", "nothing.csv", "nothing.html"}) {
        // empty.csv was written above with its blank first line and must not be overwritten here.
        if (std::string(name) != "empty.csv") folder.write(std::string("log/") + name, "");
        store.LoadFileForPlottingGraph(path(name));
        EXPECT_EQ(message([&] { store.GetGraph2DetailsFromFile(out); }),
                  "DateTime Header is not found in incoming buffer")
            << name;
    }
    // The header line alone lists its columns.
    folder.write("log/header.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\r\n");
    store.LoadFileForPlottingGraph(path("header.csv"));
    out = nullptr;
    store.GetGraph2DetailsFromFile(out);
    EXPECT_EQ(out, json({{"Name", "CSV"}, {"Row", {"Diff time(mS)", "P1"}}}));
    // Gone since it was loaded.
    std::filesystem::remove(path("header.csv"));
    // The file is opened again for each request, so a file that was there at the load can still
    // fail later.
    EXPECT_EQ(message([&] { store.GetGraph2DetailsFromFile(out); }), "File cannot be opened");
}

// How a CSV line splits into cells: quoted runs where a cell starts (doubled quotes inside), a
// quote elsewhere as it stands, a cell cut short by the line's end.
TEST_F(OfflineGraphTest, CsvCellsSplitAsTheLogWriterQuotesThem) {
    // Each text is a run of cells and the split expected of it. In "ab"cd the quoted run ends and
    // the rest of the cell is joined on, giving abcd. In "a"",b the doubled quote stands for one
    // quote and leaves the run open, so the comma belongs to the cell: a",b. A line ending in a
    // comma has one more, empty cell.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"(a,"b,c",d)", {"a", "b,c", "d"}},
        {R"("x""y",z)", {"x\"y", "z"}},
        {R"("ab"cd,e)", {"abcd", "e"}},
        {R"(a"b,c)", {"a\"b", "c"}},
        {R"("",x)", {"", "x"}},
        {R"("unterminated,x)", {"unterminated,x"}},
        {"a,", {"a", ""}},
        {R"("""",y)", {"\"", "y"}},
        {R"(""x)", {"x"}},
        {R"("" "a")", {" \"a\""}},
        {R"("a"",b)", {"a\",b"}},
    };
    for (const auto& [cells, expected] : cases) {
        // The cells are put in the header line as column names after the three fixed ones, so Row
        // shows exactly how they were split.
        folder.write("log/cells.csv", "Date,Time,Relative Time(mS)," + cells + "\n");
        store.LoadFileForPlottingGraph(path("cells.csv"));
        json out;
        store.GetGraph2DetailsFromFile(out);
        EXPECT_EQ(out["Row"], json(expected)) << cells;
    }
}

TEST_F(OfflineGraphTest, ChosenCellsOfEveryRowBecomePointsOnce) {
    folder.write("log/a.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\n12/12/2026,17:22:30:045,0,0,5,7\n");
    store.LoadFileForPlottingGraph(path("a.csv"));
    json out;
    // Without a chosen column the call succeeds but does not touch the output.
    store.GetOfflineGraphData(out);
    EXPECT_TRUE(out.is_null()) << "no column chosen";
    // Chosen twice on purpose: the second choice must not give a second point for the same cell.
    store.AddParamForOfflineGraph(2);
    store.AddParamForOfflineGraph(2);
    store.GetOfflineGraphData(out);
    // Column 2 is the cell three places further on, the sixth of the row, hence 7. Key is the
    // column number as text, and Info joins the date and time cells with a space.
    EXPECT_EQ(out, json::parse(R"([{"Key":"2","Value":"7","Info":"12/12/2026 17:22:30:045"}])"));
}

// Logs written by the log writer, with cells that need quoting or escaping, a second run appended
// and a last row cut short, read back as they were written.
TEST_F(OfflineGraphTest, LogsOfTheLogWriterComeBackAsWritten) {
    // The writer reads this variable as its clock. It moves only by the 250 ms added before each
    // row, so the run does not depend on the real time.
    auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    for (const std::string format : {"csv", "html"}) {
        LogTableWriter writer([&] { return now; });
        AppSettings settings;
        settings.logPath = logFolder.string() + "/";
        settings.logFileName = "trip";
        settings.logFormatUserSelection = format;
        // Makes the second run continue the same trip file, so the reader meets the rows of both
        // runs in one log.
        settings.logOptionSelection = "Append To Existing File";
        // The comma needs quoting in CSV, and the angle brackets and ampersand need escaping in
        // HTML; the label has to survive both.
        const std::vector<std::string> labels = {"P1", "P,2 <&>"};
        const std::vector<std::vector<std::optional<std::string>>> rows = {
            {"1.5", "a,\"b\""}, {"<&>", "x"}, {"3", "y\"z"}};
        for (int run = 0; run < 2; ++run) {
            const auto file = writer.open(settings);
            writer.writeHeader(labels, {});
            for (const auto& row : rows) {
                now += 250ms;
                writer.writeRow(row, 0);
            }
            writer.close();
        }
        // A row cut by a crash.
        const std::string cut =
            format == "csv" ? "13/01/2027,01:02:03:004,9,9,cut" : "<tr bgcolor = \"AliceBlue\"><td>13";
        // Opened for appending in binary mode, so the piece lands after the last whole row exactly
        // as given, with no line end.
        std::FILE* f = std::fopen(path("trip." + format).c_str(), "ab");
        std::fputs(cut.c_str(), f);
        std::fclose(f);

        store.LoadFileForPlottingGraph(path("trip." + format));
        json details;
        store.GetGraph2DetailsFromFile(details);
        EXPECT_EQ(details["Row"], json({"Diff time(mS)", "P1", "P,2 <&>"})) << format;
        // The choice outlasts a load, so the HTML round chooses the same two columns again, which
        // adds nothing.
        store.AddParamForOfflineGraph(1);
        store.AddParamForOfflineGraph(2);
        json points;
        store.GetOfflineGraphData(points);
        // 2 runs of 3 rows with 2 chosen columns make 12. The cut row must add none, though in the
        // CSV its fifth cell already stands where P1's value belongs.
        ASSERT_EQ(points.size(), 12u) << format << points;
        EXPECT_EQ(store.offlineGraphText("", ""), toCompactText(points)) << format;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Points come row by row, and the second run repeats the three rows. Point 7 is row 7
            // / 2 = 3, which wraps to rows[0], and its second column, so Key "2" and the value
            // a,"b".
            const auto& row = rows[(i / 2) % 3];
            EXPECT_EQ(points[i]["Key"], i % 2 == 0 ? "1" : "2");
            EXPECT_EQ(points[i]["Value"], *row[i % 2]) << format << " " << i;
        }
    }
}

// No bound but the file's size: many rows, and a line longer than the live graph's 2 MB cap, come
// back whole.
TEST_F(OfflineGraphTest, ALongLogIsAnsweredWhole) {
    std::string text = "Date,Time,Relative Time(mS),Diff time(mS),P1\n";
    // 2100 rows of 1000 digits come to 2.1 million bytes of values alone.
    const std::string value(1000, '7');
    for (int row = 0; row < 2100; ++row)
        text += "12/12/2026,17:22:" + std::to_string(row % 60) + ":045,0,0," + value + "\n";
    folder.write("log/many.csv", text);
    // This one value is already a byte over the cap that the live history keeps to.
    const std::string longValue(GraphStore::kMaxAnswerBytes + 1, '1');
    folder.write("log/long.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1\n12/12/2026,x,0,0," + longValue + "\n");
    // Columns may be chosen before any file is loaded, and the choice serves both files below.
    store.AddParamForOfflineGraph(1);

    store.LoadFileForPlottingGraph(path("many.csv"));
    json out;
    ASSERT_EQ(message([&] { store.GetOfflineGraphData(out); }), "no failure");
    ASSERT_EQ(out.size(), 2100u);
    // The last row is 2099, and 2099 % 60 = 59 gives the seconds in its time.
    EXPECT_EQ(out[2099], json({{"Key", "1"}, {"Value", value}, {"Info", "12/12/2026 17:22:59:045"}}));
    const std::string answer = store.offlineGraphText("{\"Data\":", "}");
    EXPECT_EQ(answer, "{\"Data\":" + toCompactText(out) + "}");
    // A string that grew piece by piece would normally have room to spare; equal figures mean the
    // size was known before the text was filled in.
    EXPECT_EQ(answer.capacity(), answer.size()) << "one string of the answer's size";

    store.LoadFileForPlottingGraph(path("long.csv"));
    out = nullptr;
    ASSERT_EQ(message([&] { store.GetOfflineGraphData(out); }), "no failure");
    // The time cell is the letter x and comes back in Info as it stands: date and time are joined
    // as text, not parsed.
    EXPECT_EQ(out, json::array({{{"Key", "1"}, {"Value", longValue}, {"Info", "12/12/2026 x"}}}));
}

// The answer's text is the compact text of the points as JSON, also where cells need escaping;
// with nothing to answer it is null.
TEST_F(OfflineGraphTest, TheAnswerTextIsThePointsAsCompactJson) {
    // The cells hold a quote, a backslash, a control character, a tab, two bytes that are not
    // valid UTF-8 and an accented word that is. Turning them into text must not throw, and both
    // ways to the answer must agree on the result.
    folder.write("log/odd.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\n"
                 "12/12/2026,17:22:30:045,0,0,\"a \"\"q\"\" \\ b\",\x01"
                 "tab\there\n"
                 "12/12/2026,17:22:31:045,1,1,bad \xff\xfe bytes,\xc3\xa9t\xc3\xa9\n");
    folder.write("log/header.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\n");
    // Caught by hand to fix the exception's type as well: one not derived from std::runtime_error
    // would leave the test and fail it, where failure() would accept it.
    try {
        store.offlineGraphText("<", ">");
        ADD_FAILURE() << "no file gave points";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No log file is loaded");
    }
    store.LoadFileForPlottingGraph(path("odd.csv"));
    // The text before and after is still put around the answer when there are no points.
    EXPECT_EQ(store.offlineGraphText("<", ">"), "<null>") << "no column";
    store.AddParamForOfflineGraph(1);
    store.AddParamForOfflineGraph(2);
    json points;
    store.GetOfflineGraphData(points);
    // Two rows with two chosen columns each.
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(points[0]["Value"], "a \"q\" \\ b");
    EXPECT_EQ(store.offlineGraphText("<", ">"), "<" + toCompactText(points) + ">");
    store.LoadFileForPlottingGraph(path("header.csv"));
    // Columns are still chosen here, but a file with only a header has no rows, and the answer is
    // null rather than an empty array.
    EXPECT_EQ(store.offlineGraphText("", ""), "null") << "no data line";
}

// The history on a real "Vorn.db" of its own.
class GraphHistoryTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the connection is there. The history tests need it set
    // before they add columns or store rows.
    GraphHistoryTest() { store.setDatabase(database.connection()); }

    // One element of a cycle as the live graph builds it.
    static json element(std::int32_t uid, const std::string& value, std::int64_t timestamp,
                        const std::string& dateTime = "14/122026 03:00:00.000") {
        // Key goes in as a number and the time stamp as text under Info; the answers read back
        // later give both as text.
        return {{"Key", uid}, {"Value", value}, {"Info", std::to_string(timestamp)}, {"DateTime", dateTime}};
    }
    // Rows in time order: the time stamp and every other column as text ("<null>" for NULL).
    std::vector<std::vector<std::string>> rows() {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* read = nullptr;
        // Selecting everything gives the time stamp, the date-time and then the value columns in
        // the table's own order, so index 2 is the first value column.
        sqlite3_prepare_v2(database.connection(), "SELECT * FROM VornGraphTable1 ORDER BY TIMESTAMP;", -1,
                           &read, nullptr);
        while (sqlite3_step(read) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(read); ++i) {
                // SQLite gives a null pointer for NULL, and the text lives only until the next
                // step, so it is copied into the row at once.
                const auto* text = sqlite3_column_text(read, i);
                row.push_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(read);
        return result;
    }
    // "<name> <declared type> <primary key>" of every column.
    std::vector<std::string> schema() {
        std::vector<std::string> columns;
        sqlite3_stmt* read = nullptr;
        // In table_info's result, column 1 is the name, 2 the declared type and 5 the place in the
        // primary key, with 0 for a column outside it.
        sqlite3_prepare_v2(database.connection(), "pragma table_info('VornGraphTable1');", -1, &read,
                           nullptr);
        while (sqlite3_step(read) == SQLITE_ROW)
            columns.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(read, 1))) + " " +
                              reinterpret_cast<const char*>(sqlite3_column_text(read, 2)) + " " +
                              std::to_string(sqlite3_column_int(read, 5)));
        sqlite3_finalize(read);
        return columns;
    }
    // The store is declared last and so destroyed first, while the database whose connection it
    // was given still exists; the folder with the database file goes last.
    TempFolder folder{"vorn-graph-history"};
    VornDatabase database{folder.path() / "Vorn.db"};
    GraphStore store{[] { return std::string(); }};
};

TEST_F(GraphHistoryTest, ColumnsComeAndGoWhileTheKeyAndTheTypesStay) {
    std::int32_t uid = 0;
    json reply;
    // The argument is the uid and the graph direction. The uid comes back as a number in the
    // second parameter, and both come back as text in the reply.
    store.AddExpressionToGraphs("104,1", uid, reply);
    EXPECT_EQ(uid, 104);
    EXPECT_EQ(reply, json({{"UID", "104"}, {"GraphDirection", "1"}}));
    store.addColumn(5);
    store.addColumn(9);
    EXPECT_EQ(failure([&] { store.addColumn(5); }), "Error in inserting a column into table");
    store.StoreGraphData(json::array({element(5, "a", 1000), element(9, "b", 1000)}));

    // Removing a column must not cost the table its key or its declared types, as a plain CREATE
    // TABLE AS copy would; the schema check below would show it.
    store.RemoveExpressionFromGraphs(104);
    EXPECT_EQ(schema(), (std::vector<std::string>{"TIMESTAMP UNSIGNED BIG INT 1", "DATETIME TEXT 0",
                                                  "C_5 TEXT 0", "C_9 TEXT 0"}));
    EXPECT_EQ(store.columns(), (std::vector<std::int32_t>{5, 9}));
    // A column the table lacks changes nothing; the rows stay and a time stamp stays unique.
    store.RemoveExpressionFromGraphs(77);
    EXPECT_EQ(schema().size(), 4u);
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"1000", "14/122026 03:00:00.000", "a", "b"}}));
    // The time stamp is the primary key, so a second row for 1000 cannot come in.
    store.StoreGraphData(json::array({element(5, "again", 1000)}));
    EXPECT_EQ(rows().size(), 1u);
    // Added again, the column starts empty in the old rows.
    store.RemoveExpressionFromGraphs(5);
    // The values of C_5 went with the column. It returns behind C_9, which is why "b" now stands
    // before the NULL.
    store.addColumn(5);
    EXPECT_EQ(rows(),
              (std::vector<std::vector<std::string>>{{"1000", "14/122026 03:00:00.000", "b", "<null>"}}));
}

TEST_F(GraphHistoryTest, OneRowPerCycleWithEveryValueAsWritten) {
    for (const auto uid : {1, 2, 3}) store.addColumn(uid);
    // Pasted into an INSERT statement, this would end the value and drop the table; it has to come
    // back as ordinary text.
    const std::string hostile = "x'); DROP TABLE VornGraphTable1; --";
    // The first element sets the row's time stamp and date-time, so "second" is not kept. The
    // value for uid 4 has no column to go to and is dropped without a failure.
    store.StoreGraphData(json::array({
        element(1, "it's", 5000, "first"),
        element(2, hostile, 5000, "second"),
        element(3, "3", 6000),  // another time stamp: another row's value, skipped
        element(4, "no column", 5000),
        {{"Key", 3}, {"Info", "5000"}},  // no value: stored empty
    }));
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"5000", "first", "it's", hostile, ""}}));
    EXPECT_EQ(failure([&] { store.StoreGraphData(json::array()); }), "Graph Json data is empty");
    EXPECT_EQ(failure([&] { store.StoreGraphData(json()); }), "Graph Json data is empty");
    // The same time stamp again keeps the stored row.
    store.StoreGraphData(json::array({element(1, "later", 5000)}));
    EXPECT_EQ(rows()[0][2], "it's");
}

TEST_F(GraphHistoryTest, RowsPast24HoursBeforeTheNewestGo) {
    store.addColumn(1);
    constexpr std::int64_t day = GraphStore::kHistoryMilliseconds;
    const std::int64_t start = 1'800'000'000'000;
    store.StoreGraphData(json::array({element(1, "a", start)}));
    store.StoreGraphData(json::array({element(1, "b", start + 1000)}));
    store.StoreGraphData(json::array({element(1, "c", start + day)}));
    EXPECT_EQ(rows().size(), 3u);  // exactly 24 hours: the oldest goes with the next store
    // "a" is now a day and one second older than "d" and has gone, while "b", exactly a day older,
    // is still kept.
    store.StoreGraphData(json::array({element(1, "d", start + day + 1000)}));
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[0][0], std::to_string(start + 1000));

    // After a jump of three days the table shrinks back to 24 hours with the next store.
    const std::int64_t later = start + 4 * day;
    store.StoreGraphData(json::array({element(1, "e", later)}));
    // The count is checked only after this second store, since the old rows may outlast the store
    // that makes the jump.
    store.StoreGraphData(json::array({element(1, "f", later + 1000)}));
    const auto kept = rows();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0][2], "e");
}

TEST_F(GraphHistoryTest, TheWindowHoldsTheLastMinutesAndWhatCameSince) {
    std::string output = "null";
    // With no rows the output keeps what the caller put in, and nothing counts as sent.
    store.GetGraphDataForNMinutes(false, output, 60'000);
    EXPECT_EQ(output, "null");
    EXPECT_EQ(store.lastSentTimestamp(), 0);

    store.addColumn(7);
    store.addColumn(8);
    // Time stamps run from 100,000 to 220,000 in steps of 30,000. The window starts after 220,000
    // - 60,000 = 160,000, so the row at exactly 160,000 is left out and those at 190,000 and
    // 220,000 remain.
    for (std::int64_t t = 0; t < 5; ++t)
        store.StoreGraphData(json::array({element(7, "v" + std::to_string(t), 100'000 + t * 30'000)}));
    store.GetGraphDataForNMinutes(false, output, 60'000);
    const json points = json::parse(output);
    EXPECT_EQ(points["Command"], "PlayGraph1");
    EXPECT_EQ(points["CommandStatus"], json({{"Status", "Success"}, {"Message", "PlayGraph1 Success"}}));
    // Newer than the newest minus a minute: two rows, each with both columns (C_8 NULL, empty).
    ASSERT_EQ(points["Data"].size(), 4u);
    EXPECT_EQ(
        points["Data"][0],
        json({{"Key", "7"}, {"Value", "v3"}, {"Info", "190000"}, {"DateTime", "14/122026 03:00:00.000"}}));
    // Points go row by row and, within a row, by column: index 1 is column 8 of the first row,
    // index 3 column 8 of the second.
    EXPECT_EQ(points["Data"][1]["Key"], "8");
    EXPECT_EQ(points["Data"][1]["Value"], "");
    EXPECT_EQ(points["Data"][3]["Info"], "220000");
    EXPECT_EQ(store.lastSentTimestamp(), 220'000);

    std::string since = "null";
    // With true the rows after the last sent time stamp are asked for. The first call sent up to
    // 220,000, so there is nothing new and the output stays as it was.
    store.GetGraphDataForNMinutes(true, since, 0);
    EXPECT_EQ(since, "null");
    store.StoreGraphData(json::array({element(8, "new", 250'000)}));
    store.GetGraphDataForNMinutes(true, since, 0);
    // One new row gives two points, since column 7 is answered too although this cycle had no
    // value for it.
    EXPECT_EQ(json::parse(since)["Data"].size(), 2u);
}

TEST_F(GraphHistoryTest, AWindowOfExactlyTheCapIsAnsweredOneValueMoreFails) {
    // valueSize is chosen so that 13 + 1 + 128 + valueSize is half of kMaxAnswerBytes; two such
    // values reach the cap exactly.
    store.addColumn(1);
    // Each value counts its time stamp (13 digits), uid (1), date-time, value and 128.
    const std::size_t valueSize = GraphStore::kMaxAnswerBytes / 2 - 13 - 1 - 128;
    const std::int64_t start = 1'800'000'000'000;
    store.StoreGraphData(json::array({element(1, std::string(valueSize, 'a'), start, "")}));
    store.StoreGraphData(json::array({element(1, std::string(valueSize, 'b'), start + 1, "")}));
    std::string output = "null";
    store.GetGraphDataForNMinutes(false, output, 60'000);
    EXPECT_EQ(json::parse(output)["Data"].size(), 2u);

    // Even one character counts 13 + 1 + 1 + 128 = 143 and takes the sum over the cap.
    store.StoreGraphData(json::array({element(1, std::string(1, 'c'), start + 2, "")}));
    std::string refused = "null";
    EXPECT_EQ(failure([&] { store.GetGraphDataForNMinutes(false, refused, 60'000); }),
              "Size is greater then 2MB");
    // The refusal comes before anything is written to the output, so the caller gets no partial
    // answer.
    EXPECT_EQ(refused, "null");
}

TEST_F(GraphHistoryTest, BadArgumentsAreRefusedBeforeAnyColumnChanges) {
    // Covers missing or surplus parts, text that is not a number, a stray space, and 99999999999,
    // which exceeds the 32-bit maximum of 2,147,483,647.
    for (const std::string argument :
         {"abc", "5", "5,", "5,x", ",1", "99999999999,1", "5,1,2", "-", "5 ,1"}) {
        // A value no case contains, so any write to uid before the refusal would show.
        std::int32_t uid = -1;
        json reply;
        EXPECT_NE(failure([&] { store.AddExpressionToGraphs(argument, uid, reply); }), "no failure")
            << argument;
        EXPECT_EQ(uid, -1);
        EXPECT_TRUE(reply.is_null());
    }
    EXPECT_TRUE(store.columns().empty());
    // Only the time stamp and the date-time are left, the two columns the table has without any
    // expression.
    EXPECT_EQ(schema().size(), 2u);
}

}  // namespace
}  // namespace vorn
