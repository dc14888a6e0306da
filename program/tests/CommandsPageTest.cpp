// The command reference (COMMANDS.md) holds true: a client that knows nothing but the page sends
// every exchange of it, as the page writes it, to Vorn on the default machine, and gets what the
// page says comes back, member names included; the server SKU's exchanges go to a server. Each
// run has an installation, a home and a state folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "testing/ServiceInstall.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPageClient = VORN_SOURCE_DIR "/program/tests/commands_page_client.py";
const std::string kPage = VORN_SOURCE_DIR "/COMMANDS.md";

class CommandsPageTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        // The CPU workload of the default machine runs the power-level worker.
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/plr_stress", {"plr_stress"}));
        quickRefresh();
        ownHome();
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }

    // Runs the page's exchanges of the SKU against a Vorn of this installation; the summary, with
    // the "Data" of every message of the kept commands.
    json runPage(const std::string& sku, const std::string& keep = "") {
        const std::string output = serveOneClient(
            {"/usr/bin/python3", kPageClient, "--page", kPage, "--sku", sku, "--keep", keep}, sku);
        try {
            return json::parse(output);
        } catch (const json::exception&) {
            ADD_FAILURE() << "no summary: " << output;
            return json::object();
        }
    }
};

// Each failure names the exchange, the line of the page, what differs and what came.
std::string failuresOf(const json& summary) {
    std::string text;
    for (const auto& failure : summary.value("failures", json::array()))
        text += failure.get<std::string>() + "\n";
    return text;
}

// The kept "Data" of one command, an empty list when none came.
json keptOf(const json& summary, const char* command) {
    const json kept = summary.value("kept", json::object());
    return kept.is_object() ? kept.value(command, json::array()) : json::array();
}

// The first "AlertSummary" whose "Data" holds an entry: the page's alert has fired.
json firstFiredAlert(const json& summary) {
    for (const json& data : keptOf(summary, "AlertSummary")) {
        if (data.is_array() && !data.empty()) return data;
    }
    return json();
}

// The row choices of a script row reply: "Data"."Arg1" as a list of texts, or empty.
std::set<std::string> firstChoices(const json& summary, const char* command) {
    std::set<std::string> choices;
    for (const json& data : keptOf(summary, command)) {
        if (!data.is_object() || !data.contains("Arg1") || !data.at("Arg1").is_array()) continue;
        for (const json& choice : data.at("Arg1")) {
            if (choice.is_string()) choices.insert(choice.get<std::string>());
        }
        if (!choices.empty()) break;
    }
    return choices;
}

// The clock-modulation levels of a control tree, "<commandInfo>=<currentLevel>" of each processor
// in tree order, as one text.
std::string clockModulationLevels(const json& tree) {
    std::string levels;
    if (!tree.is_array()) return levels;
    for (const json& component : tree) {
        for (const json& group : component.value("DropDownList", json::array())) {
            if (group.value("controlInfo", std::string()) != "cpu_od_clk_mod") continue;
            for (const json& leaf : group.value("TableData", json::array())) {
                const json param = leaf.value("param", json::object());
                levels += (levels.empty() ? "" : " ") + param.value("commandInfo", std::string()) + "=" +
                          param.value("currentLevel", json()).dump();
            }
        }
    }
    return levels;
}

TEST_F(CommandsPageTest, EveryClientExchangeOfThePageHolds) {
    const json summary = runPage(
        "client", "AlertSummary,GetControlData,ScriptCommandSelected,ScriptComponentSelected,StartGraph2");
    EXPECT_TRUE(failuresOf(summary).empty()) << failuresOf(summary);
    // The messages, the orders and every leaf of the tree were gone through.
    EXPECT_GE(summary.value("blocks", json::array()).size(), 10u) << summary.dump();
    EXPECT_GT(summary.value("leaves", 0), 0) << summary.dump();

    // The page's alert fires: an entry with the six members the page names, its values filled in.
    const json fired = firstFiredAlert(summary);
    ASSERT_TRUE(fired.is_array()) << "no AlertSummary with an entry came: "
                                  << keptOf(summary, "AlertSummary").dump();
    const json& entry = fired.front();
    ASSERT_TRUE(entry.is_object()) << fired.dump();
    std::set<std::string> members;
    for (const auto& [key, value] : entry.items()) {
        members.insert(key);
        EXPECT_TRUE(value.is_string()) << key << " in " << entry.dump();
    }
    EXPECT_EQ(members, (std::set<std::string>{"AlertExpression", "AlertExpressionName",
                                              "AlertExpressionwithuid", "Count", "RowIndex", "Timestamp"}))
        << entry.dump();
    const auto text = [&](const char* key) { return entry.value(key, std::string()); };
    EXPECT_EQ(text("RowIndex"), "1") << entry.dump();
    EXPECT_EQ(text("AlertExpression"), "Expression1") << entry.dump();
    EXPECT_EQ(text("AlertExpressionName"), "(CPU0_Core Temperature(Degree C)>0)") << entry.dump();
    // The expression as it held: the value of uid 5 in place of the uid.
    EXPECT_TRUE(std::regex_match(text("AlertExpressionwithuid"), std::regex(R"(\([0-9]+(\.[0-9]+)?>0\))")))
        << entry.dump();
    EXPECT_TRUE(std::regex_match(text("Count"), std::regex("[1-9][0-9]*"))) << entry.dump();
    EXPECT_TRUE(std::regex_match(text("Timestamp"),
                                 std::regex(R"([0-9]{2}/[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})")))
        << entry.dump();

    // The saved log's graph has the rows of the page's logging run: one point of the chosen column
    // per row, each with its row's date and time and the cell's number.
    const json points = keptOf(summary, "StartGraph2");
    ASSERT_EQ(points.size(), 1u) << points.dump();
    ASSERT_TRUE(points[0].is_array() && points[0].size() >= 2)
        << "a log of the header line alone: " << points.dump();
    for (const json& point : points[0]) {
        EXPECT_EQ(point.value("Key", std::string()), "1") << point.dump();
        const std::string when = point.value("Info", std::string());
        EXPECT_TRUE(std::regex_match(
            when, std::regex(R"([0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3})")))
            << point.dump();
        EXPECT_TRUE(std::regex_match(point.value("Value", std::string()), std::regex("[0-9]+(\\.[0-9]+)?")))
            << point.dump();
    }

    // The refused clock-modulation level changed nothing; the accepted one is set on both threads
    // of the core that holds processor 2 (processors 2 and 3 on the default machine); the reset
    // puts it back. The last three trees are those of the refusal, the change and the reset.
    const json trees = keptOf(summary, "GetControlData");
    ASSERT_GE(trees.size(), 3u) << trees.size();
    const std::string refused = clockModulationLevels(trees[trees.size() - 3]);
    const std::string changed = clockModulationLevels(trees[trees.size() - 2]);
    const std::string reset = clockModulationLevels(trees[trees.size() - 1]);
    std::string off;
    for (int cpu = 0; cpu < 16; ++cpu)
        off += (cpu == 0 ? "" : " ") + ("core_" + std::to_string(cpu)) + "=0.0";
    EXPECT_EQ(refused, off);
    EXPECT_EQ(changed, std::regex_replace(off, std::regex("(core_[23])=0\\.0"), "$1=12.5"));
    EXPECT_EQ(reset, off);

    // After "GetScriptData" the script rows get their choices: the delays, and the CPU tests.
    const std::set<std::string> delays = firstChoices(summary, "ScriptCommandSelected");
    EXPECT_EQ(delays.count("1-Sec"), 1u) << keptOf(summary, "ScriptCommandSelected").dump();
    EXPECT_EQ(delays.count("24-Hrs"), 1u) << keptOf(summary, "ScriptCommandSelected").dump();
    const std::set<std::string> tests = firstChoices(summary, "ScriptComponentSelected");
    EXPECT_EQ(tests.count("AVX2"), 1u) << keptOf(summary, "ScriptComponentSelected").dump();
    EXPECT_EQ(tests.count("Thermal Workload"), 1u) << keptOf(summary, "ScriptComponentSelected").dump();
}

TEST_F(CommandsPageTest, EveryServerExchangeOfThePageHolds) {
    std::ofstream(install_.path() / "platform_sku.json", std::ios::trunc) << R"({"platform_sku":"server"})";
    ::setenv("QUORL_MACHINE_PROFILE", "wendro", 1);
    const json summary = runPage("server");
    EXPECT_TRUE(failuresOf(summary).empty()) << failuresOf(summary);
    EXPECT_GE(summary.value("blocks", json::array()).size(), 1u) << summary.dump();
    EXPECT_GT(summary.value("leaves", 0), 0) << summary.dump();
}

}  // namespace
}  // namespace vorn
