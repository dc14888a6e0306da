// A workspace of many alert rows: one saved row copied to 1,000, 10,000 and 100,000 rows of their own
// names (its constant counts up), through the work of the requests that go over every row:
//   load          "LoadWorkspace": the file's text parsed and read against the workspace form;
//   monitor data  "GetMonitorData": the tree's alert names put in place of the display texts and
//                 every row stored in the run's "Vorn.db";
//   alerts data   "LoadAlertsData": the list of every stored row, as its reply's text;
//   sampling      one alert sampling over every stored row (none holding, and all holding with
//                 "StartAlert"'s report open), as the sampler runs it each polling period;
//   summary       the "AlertSummary" push's read after one sampling in which every row held.
// A controller over a fake tree and fake readers, its database in a folder of its own, its replies
// kept as the text the transport would send. Figures are
// wall time per request and per row; rows that take longer than a minute end the series.
//
// Usage: alert_rows_bench [largest row count, 100000 by default]

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/WorkspaceFile.h"
#include "engine/AlertStore.h"
#include "engine/CommonController.h"
#include "engine/VornDatabase.h"
#include "engine/tests/EngineFakes.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vorn::FeatureConsumer;

constexpr double kGiveUpSeconds = 60;
// Samplings stored after the first, each followed by its summary push.
constexpr int kLaterSamplings = 10;

// The workspace a save writes with one alert row on "Package_Package Temperature" (uid 14 of the
// fake tree), its row copied `rows` times with the constant 0, 1, 2, ...
std::string workspaceText(int rows) {
    json conditions = json::array();
    for (int k = 0; k < rows; ++k)
        conditions.push_back(
            {{"exp", "(Package_Package Temperature>" + std::to_string(k) + ")"}, {"lvl", "1"}});
    const json document{{"VornWorkSpace",
                         {{"Version", 1.0},
                          {"USERCHECKED",
                           {{"DisplayRefreshRate", 1000},
                            {"PollingTime", 1000},
                            {"ResetControlsOnClose", false},
                            {"LogSettings",
                             {{"log",
                               {{"logType", "Manual"},
                                {"format", "CSV"},
                                {"syncPeriod", 1},
                                {"fileName", "VornLog"},
                                {"fileOption", "Create New With Time Stamp"},
                                {"logStaticData", 0}}}}}}},
                          {"MONITORCHECKED", nullptr},
                          {"ALERTSCHECKED",
                           {{"Condition", conditions},
                            {"Features", json::array({{{"groupName", "Package"},
                                                       {"name", "Package Temperature"},
                                                       {"reader", "CPU"},
                                                       {"unit", ""}}})}}}}}};
    return document.dump(4);
}

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One sampling as the sampler builds it: the one uid every row names.
json sampling(const std::string& value) {
    return json::array({{{"Key", 14},
                         {"paramValue", value},
                         {"Info", "1765670400000"},
                         {"DateTime", "14/122025 00:00:00.000"},
                         {"Name", "Package Temperature"},
                         {"GroupName", "Package"}}});
}

struct Figures {
    double load = 0;
    double monitorData = 0;
    double alertsData = 0;
    double samplingNone = 0;
    double samplingAll = 0;
    double summary = 0;
    double summaryLater = 0;
    std::size_t stored = 0;
    bool complete = false;
};

void print(const char* what, double total, int rows) {
    std::printf("  %-28s %10.3f s  %8.2f us/row\n", what, total, total * 1e6 / rows);
}

Figures measure(int rows, const std::filesystem::path& folder) {
    Figures figures;
    const std::string text = workspaceText(rows);
    vorn::AppSettings settings;
    settings.logFormats = {"CSV", "HTML"};
    settings.logOption = {"Create New With Time Stamp", "Append To Existing File"};
    json document;
    figures.load = seconds([&] {
        document = vorn::parseWorkspaceText(text);
        vorn::readWorkspace(document, settings);
    });

    vorn::test::EngineRig rig;
    rig.tree.staticData = {{"Package_Package Temperature", "$14$"}};
    std::filesystem::create_directories(folder);
    vorn::EngineDependencies deps = rig.dependencies(folder);
    // The replies are kept as text, as the transport sends them.
    std::string lastReply;
    deps.send = [&lastReply](vorn::CommMsg message) {
        lastReply = message.data();
        return true;
    };
    vorn::CommonController controller(std::move(deps));
    controller.setWorkspaceJson(document);
    controller.setWorkspaceFlags({"workspace.json", "0", "0", "0", "0", "ALERTSCHECKED"});
    json params = json::object();
    vorn::CommMsg monitor = vorn::test::request({{"Command", "GetMonitorData"}});
    figures.monitorData =
        seconds([&] { controller.GetMonitorDataRequest(params, monitor, FeatureConsumer::Monitor); });
    if (figures.monitorData > kGiveUpSeconds) return figures;

    vorn::CommMsg alerts = vorn::test::request({{"Command", "LoadAlertsData"}});
    figures.alertsData =
        seconds([&] { controller.LoadAlertsDataRequest(params, alerts, FeatureConsumer::Alert); });
    const json reply = json::parse(lastReply);
    figures.stored = reply.contains("Data") && reply["Data"].is_array() ? reply["Data"].size() : 0;
    controller.shutdown();

    // The sampler's store on a store of the same rows; the controller's database is gone.
    vorn::VornDatabase database(folder / "Sampling.db");
    vorn::AlertStore store;
    store.setDatabase(database.connection());
    // Filled under one commit: the fill is not what is measured.
    sqlite3_exec(database.connection(), "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < rows; ++k) {
        std::string index;
        store.AddExpressionToAlerts(
            "(Package_Package Temperature>" + std::to_string(k) + "),1,($14$>" + std::to_string(k) + ")",
            index);
    }
    sqlite3_exec(database.connection(), "COMMIT", nullptr, nullptr, nullptr);
    figures.samplingNone = seconds([&] { store.StoreAlertData(sampling("-1")); });
    store.HandleAlertsData(folder.string() + "/");
    figures.samplingAll = seconds([&] { store.StoreAlertData(sampling(std::to_string(rows + 1))); });
    json summary;
    figures.summary = seconds([&] { store.GetAlertSummary(summary); });
    // A run goes on: each push after a sampling reads only that sampling's occurrences, so the
    // last push costs what the first did, not the run's length.
    for (int k = 0; k < kLaterSamplings; ++k) {
        store.StoreAlertData(sampling(std::to_string(rows + 2 + k)));
        figures.summaryLater = seconds([&] { store.GetAlertSummary(summary); });
    }
    store.closeReport();
    figures.complete = true;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int largest = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    std::string pattern = (std::filesystem::temp_directory_path() / "alert-rows-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path root = pattern;
    std::printf("alert rows of a loaded workspace, one saved row copied with its own constant\n");
    for (const int rows : {1000, 10000, 100000}) {
        if (rows > largest) break;
        const Figures f = measure(rows, root / std::to_string(rows));
        std::printf("%d rows (%zu stored)\n", rows, f.stored);
        print("load (LoadWorkspace)", f.load, rows);
        print("monitor data (GetMonitorData)", f.monitorData, rows);
        if (!f.complete) {
            std::printf("  longer than %.0f s: larger counts not measured\n", kGiveUpSeconds);
            break;
        }
        print("alerts data (LoadAlertsData)", f.alertsData, rows);
        print("sampling, none holding", f.samplingNone, rows);
        print("sampling, all holding", f.samplingAll, rows);
        print("summary after it", f.summary, rows);
        print("summary, samplings later", f.summaryLater, rows);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(root);
    return 0;
}
