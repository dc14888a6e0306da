#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/GraphStore.h"
#include "engine/LogTableWriter.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempFolder;

const std::string kTable =
    "</font></br></br><table border = \"1\" bgcolor = \"DarkBlue\"><font face = \" Arial\" Size = \"2\"><tr "
    "bgcolor = \"LightBlue\"><th>";

// A store over a log folder of its own.
class OfflineGraphTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return (logFolder / name).string(); }
    std::string message(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    TempFolder folder{"vorn-graph"};
    std::filesystem::path logFolder = folder.makeFolder("log");
    GraphStore store{[this] { return logFolder.string() + "/"; }};
};

TEST_F(OfflineGraphTest, TheKindComesFromTheExtensionInAnyCaseAndTheFileMustLieInTheLogFolder) {
    TempFolder outside{"vorn-graph-outside"};
    const auto foreign = outside.write("x.csv", "Date,Time,Relative Time(mS),Diff time(mS)\n");
    std::filesystem::create_symlink(foreign, logFolder / "link.csv");
    folder.write("log/logs.old/run.csv", "");
    struct Case {
        std::string path;
        std::string failure;  // empty: taken
        std::int32_t type;
    };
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
    };
    for (const auto& c : cases) {
        const std::string before = store.offlineFilePath();
        const std::string result = message([&] { store.LoadFileForPlottingGraph(c.path); });
        if (c.failure.empty()) {
            EXPECT_EQ(result, "no failure") << c.path;
            EXPECT_EQ(store.offlineFileType(), c.type) << c.path;
            EXPECT_EQ(store.offlineFilePath(), std::filesystem::weakly_canonical(c.path).string());
        } else {
            EXPECT_EQ(result, c.failure) << c.path;
            EXPECT_EQ(store.offlineFilePath(), before) << "a refused file is not taken: " << c.path;
        }
    }
}

TEST_F(OfflineGraphTest, FilesOf500MegabytesOrMoreAreRefused) {
    for (const auto& [size, taken] : {std::pair{524'287'999LL, true}, std::pair{524'288'000LL, false}}) {
        const auto file = folder.write("log/big.csv", "");
        ASSERT_EQ(::truncate(file.c_str(), size), 0);  // sparse
        const std::string result = message([&] { store.LoadFileForPlottingGraph(file.string()); });
        EXPECT_EQ(result, taken ? "no failure" : "File size is greater than 500 MB") << size;
    }
}

TEST_F(OfflineGraphTest, DetailsListTheColumnsAfterTheRelativeTime) {
    const json expected = {{"Name", "CSV"}, {"Row", {"Diff time(mS)", "P1", "P2"}}};
    folder.write("log/a.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\r\n");
    folder.write("log/a.html", kTable +
                                   "Date</th><th>Time</th><th>Relative Time(mS)</th><th>Diff "
                                   "time(mS)</th><th>P1</th><th>P2</th></tr>\n");
    folder.write("log/bad.csv", "Time,Date\n");
    folder.write("log/empty.csv", "\nDate,Time,Relative Time(mS),Diff time(mS)\n");
    json out;
    store.GetGraph2DetailsFromFile(out);
    EXPECT_TRUE(out.is_null()) << "no file yet";
    store.LoadFileForPlottingGraph(path("a.csv"));
    store.GetGraph2DetailsFromFile(out);
    EXPECT_EQ(out, expected);
    out = nullptr;
    store.LoadFileForPlottingGraph(path("a.html"));
    store.GetGraph2DetailsFromFile(out);
    EXPECT_EQ(out, json({{"Name", "HTML"}, {"Row", {"Diff time(mS)", "P1", "P2"}}}));
    out = nullptr;
    store.LoadFileForPlottingGraph(path("bad.csv"));
    EXPECT_EQ(message([&] { store.GetGraph2DetailsFromFile(out); }),
              "DateTime Header is not found in incoming buffer");
    out = nullptr;
    store.LoadFileForPlottingGraph(path("empty.csv"));
    store.GetGraph2DetailsFromFile(out);
    EXPECT_TRUE(out.is_null());
}

TEST_F(OfflineGraphTest, ChosenCellsOfEveryRowBecomePointsOnce) {
    folder.write("log/a.csv",
                 "Date,Time,Relative Time(mS),Diff time(mS),P1,P2\n12/12/2026,17:22:30:045,0,0,5,7\n");
    store.LoadFileForPlottingGraph(path("a.csv"));
    json out;
    store.GetOfflineGraphData(out);
    EXPECT_TRUE(out.is_null()) << "no column chosen";
    store.AddParamForOfflineGraph(2);
    store.AddParamForOfflineGraph(2);
    store.GetOfflineGraphData(out);
    EXPECT_EQ(out, json::parse(R"([{"Key":"2","Value":"7","Info":"12/12/2026 17:22:30:045"}])"));
}

// Logs written by the log writer, with cells that need quoting or escaping, a second run appended
// and a last row cut short, read back as they were written.
TEST_F(OfflineGraphTest, LogsOfTheLogWriterComeBackAsWritten) {
    auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    for (const std::string format : {"csv", "html"}) {
        LogTableWriter writer([&] { return now; });
        AppSettings settings;
        settings.logPath = logFolder.string() + "/";
        settings.logFileName = "trip";
        settings.logFormatUserSelection = format;
        settings.logOptionSelection = "Append To Existing File";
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
        std::FILE* f = std::fopen(path("trip." + format).c_str(), "ab");
        std::fputs(cut.c_str(), f);
        std::fclose(f);

        store.LoadFileForPlottingGraph(path("trip." + format));
        json details;
        store.GetGraph2DetailsFromFile(details);
        EXPECT_EQ(details["Row"], json({"Diff time(mS)", "P1", "P,2 <&>"})) << format;
        store.AddParamForOfflineGraph(1);
        store.AddParamForOfflineGraph(2);
        json points;
        store.GetOfflineGraphData(points);
        ASSERT_EQ(points.size(), 12u) << format << points;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto& row = rows[(i / 2) % 3];
            EXPECT_EQ(points[i]["Key"], i % 2 == 0 ? "1" : "2");
            EXPECT_EQ(points[i]["Value"], *row[i % 2]) << format << " " << i;
        }
    }
}

TEST_F(OfflineGraphTest, AnAnswerOrALinePastTheCapFails) {
    std::string text = "Date,Time,Relative Time(mS),Diff time(mS),P1\n";
    const std::string value(1000, '7');
    for (int row = 0; row < 2000; ++row) text += "12/12/2026,17:22:30:045,0,0," + value + "\n";
    folder.write("log/many.csv", text);
    folder.write("log/long.csv", "Date,Time,Relative Time(mS),Diff time(mS),P1\n12/12/2026,x,0,0," +
                                     std::string(GraphStore::kMaxAnswerBytes + 1, '1') + "\n");
    store.AddParamForOfflineGraph(1);
    for (const std::string name : {"many.csv", "long.csv"}) {
        store.LoadFileForPlottingGraph(path(name));
        json out;
        EXPECT_EQ(message([&] { store.GetOfflineGraphData(out); }), "Size is greater then 2MB") << name;
        EXPECT_TRUE(out.is_null()) << name;
    }
}

}  // namespace
}  // namespace vorn
