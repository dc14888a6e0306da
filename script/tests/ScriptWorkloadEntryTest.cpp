// What a script's workload rows hand the workload controller, and what is said about them: for each
// row a script of its start and its stop runs over workloads that record their entries, and the
// start and stop entries and every message of the run are compared as texts; then the same entries,
// sent by a client, get the controller's "Running" and "Stopped" replies.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "script/ScriptRows.h"
#include "script/tests/ScriptMessages.h"
#include "script/tests/ScriptTestSupport.h"
#include "testing/TestSupport.h"
#include "workloads/WorkloadsController.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::row;

// Records the entries it is started and stopped with.
class RecordingWorkload final : public api::IWorkloadApi {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json& entry) override {
        runs.push_back(entry.dump());
        return 0;
    }
    std::int32_t Stop(json& entry) override {
        stops.push_back(entry.dump());
        return 0;
    }
    json GetStatus() override { return nullptr; }

    std::vector<std::string> runs;
    std::vector<std::string> stops;
};

TEST(ScriptWorkloadEntryTest, RangesDevicesLevelsNamesAndMessages) {
    std::map<std::string, std::shared_ptr<RecordingWorkload>> workloads;
    for (const char* kind : {"CPU", "MEM", "GFX", "DG"})
        workloads[kind] = std::make_shared<RecordingWorkload>();
    WorkloadsController::Platform platform;
    platform.variant = 1;  // no companions
    platform.getWorkload = [&](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
        out = workloads.count(kind) != 0 ? workloads[kind] : nullptr;
        return out ? 0 : 2006;
    };
    std::vector<std::string> replies;
    WorkloadsController controller(platform, [&](CommMsg reply) {
        replies.push_back(reply.getData());
        return true;
    });
    auto clock = std::make_shared<ManualClock>();
    test::ScriptHarness h([&]() -> WorkloadsController& { return controller; }, clock);
    h.catalogue["Data"][0]["DropDownList"].push_back(test::testWithoutLevels("turbo-bin", 3, false));
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);  // the choices, from the catalogue

    struct Case {
        json start;  // the stop row is the same with an empty "Arg4"
        std::string startEntry;
        std::string stopEntry;
        std::string params;  // of the "Running" reply to a client, and of the "Stopped" one but the status
    };
    // The catalogue's components in order: CPU, MEM, DG (devices "DG 0" to "DG 1"), GFX.
    const std::vector<Case> cases = {
        {row("Start Workload", "CPU", "AVX2", "All Cores", "All Cores", "90"),
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"AVX2","pkg-range":[0],"pwr-level":90,"workload":"CPU","workload-str":"01;AVX2"})",
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"AVX2","pkg-range":[0],"workload":"CPU","workload-str":"01;AVX2"})",
         R"("core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"01;AVX2")"},
        {row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 2", "50"),
         R"({"ScriptCall":1,"core-range":[1,2],"core-test":"AVX2","pkg-range":[0],"pwr-level":50,"workload":"CPU","workload-str":"01;AVX2"})",
         R"({"ScriptCall":1,"core-range":[1,2],"core-test":"AVX2","pkg-range":[0],"workload":"CPU","workload-str":"01;AVX2"})",
         R"("core-test":"AVX2","status":"Running","workload":"CPU","workload-str":"01;AVX2")"},
        // A test the choices offer on all cores only: the catalogue's range.
        {row("Start Workload", "CPU", "AVX1", "All Cores", "All Cores", "50"),
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"AVX1","pkg-range":[0],"pwr-level":50,"workload":"CPU","workload-str":"00;AVX1"})",
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"AVX1","pkg-range":[0],"workload":"CPU","workload-str":"00;AVX1"})",
         R"("core-test":"AVX1","status":"Running","workload":"CPU","workload-str":"00;AVX1")"},
        {row("Start Workload", "CPU", "Thermal Workload", "All Cores", "All Cores", "100"),
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"Thermal Workload","pkg-range":[0],"pwr-level":100,"workload":"CPU","workload-str":"02;Thermal Workload"})",
         R"({"ScriptCall":1,"core-range":[0,1,2,3],"core-test":"Thermal Workload","pkg-range":[0],"workload":"CPU","workload-str":"02;Thermal Workload"})",
         R"("core-test":"Thermal Workload","status":"Running","workload":"CPU","workload-str":"02;Thermal Workload")"},
        // The turbo check counts packages from 1: the first package is its [1].
        {row("Start Workload", "CPU", "turbo-bin", "All Cores", "All Cores", "100"),
         R"({"ScriptCall":1,"core-range":[0],"core-test":"turbo-bin","pkg-range":[1],"pwr-level":100,"workload":"CPU","workload-str":"03;turbo-bin"})",
         R"({"ScriptCall":1,"core-range":[0],"core-test":"turbo-bin","pkg-range":[1],"workload":"CPU","workload-str":"03;turbo-bin"})",
         R"("core-test":"turbo-bin","status":"Running","workload":"CPU","workload-str":"03;turbo-bin")"},
        {row("Start Workload", "DG", "GEMM", "DG 1", "DG 1", "80"),
         R"({"ScriptCall":1,"core-range":[1],"core-test":"GEMM","pkg-range":[1],"pwr-level":80,"workload":"DG","workload-str":"20;GEMM"})",
         R"({"ScriptCall":1,"core-range":[1],"core-test":"GEMM","pkg-range":[1],"workload":"DG","workload-str":"20;GEMM"})",
         R"("core-test":"GEMM","status":"Running","workload":"DG","workload-str":"20;GEMM")"},
        {row("Start Workload", "DG", "GEMM", "All Cores", "All Cores", "70"),
         R"({"ScriptCall":1,"core-range":[0,1],"core-test":"GEMM","pkg-range":[0,1],"pwr-level":70,"workload":"DG","workload-str":"20;GEMM"})",
         R"({"ScriptCall":1,"core-range":[0,1],"core-test":"GEMM","pkg-range":[0,1],"workload":"DG","workload-str":"20;GEMM"})",
         R"("core-test":"GEMM","status":"Running","workload":"DG","workload-str":"20;GEMM")"},
        {row("Start Workload", "GFX", "Gfx", "GFX 0", "GFX 0", "100"),
         R"({"ScriptCall":1,"core-range":[0],"core-test":"Gfx","pkg-range":[0],"pwr-level":100,"workload":"GFX","workload-str":"30;Gfx"})",
         R"({"ScriptCall":1,"core-range":[0],"core-test":"Gfx","pkg-range":[0],"workload":"GFX","workload-str":"30;Gfx"})",
         R"("core-test":"Gfx","status":"Running","workload":"GFX","workload-str":"30;Gfx")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.dump());
        json stop = c.start;
        stop["Command"] = "Stop Workload";
        stop["Arg4"] = "";
        ASSERT_NE(h.hold({c.start, stop}).find("LoadScript Success"), std::string::npos);
        h.observer.clear();
        h.manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
        const std::vector<std::string> expected = test::rowsSucceed({c.start, stop});
        EXPECT_TRUE(test::eventually([&] { return h.observer.texts().size() >= expected.size(); }));
        EXPECT_EQ(h.observer.texts(), expected);
        auto& workload = *workloads[c.start.at("Component").get<std::string>()];
        EXPECT_EQ(workload.runs, std::vector<std::string>{c.startEntry});
        EXPECT_EQ(workload.stops, std::vector<std::string>{c.stopEntry});
        ASSERT_EQ(h.run("ScriptRemoveRows", json::array({0, 1})).size(), 1u);

        replies.clear();
        auto client = [](const char* command, std::string entry) {
            json params = json::array({json::parse(entry)});
            params[0].erase("ScriptCall");
            return std::pair{params, CommMsg(json{{"Command", command}, {"params", params}}.dump())};
        };
        auto [startParams, startRequest] = client("StartWorkload", c.startEntry);
        auto [stopParams, stopRequest] = client("StopWorkload", c.stopEntry);
        EXPECT_EQ(controller.StartWorkloads(startParams, startRequest), 0);
        EXPECT_EQ(controller.StopWorkloads(stopParams, stopRequest), 0);
        std::string stopped = c.params;
        stopped.replace(stopped.find("Running"), 7, "Stopped");
        EXPECT_EQ(replies, (std::vector<std::string>{
                               test::success("StartWorkload", R"({"params":{)" + c.params + "}}"),
                               test::success("StopWorkload", R"({"params":{)" + stopped + "}}")}));
        workload.runs.clear();
        workload.stops.clear();
    }
}

// Where the machine numbers the processors of its first package apart (here 0, 2, 4 and 6 of the
// catalogue's 0 to 7), a CPU row's core menus offer those numbers and a memory row's their places
// in the package (0 to 3). A row's range is every number from its first core to its last, so a
// range between two offered cores names the processors between them too: the start loads those of
// the first package alone.
TEST(ScriptWorkloadEntryTest, CoreMenusOfferTheProcessorsOfTheFirstPackage) {
    auto cpu = std::make_shared<RecordingWorkload>();
    WorkloadsController::Platform platform;
    platform.variant = 1;
    platform.getWorkload = [&](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
        out = kind == "CPU" ? cpu : nullptr;
        return out ? 0 : 2006;
    };
    platform.processorsOfPackage = [](std::int32_t package) {
        return package == 0 ? std::vector<std::int32_t>{6, 0, 2, 4} : std::vector<std::int32_t>{1, 3, 5, 7};
    };
    WorkloadsController controller(platform, [](CommMsg) { return true; });
    test::ScriptHarness h([&]() -> WorkloadsController& { return controller; },
                          std::make_shared<ManualClock>());
    const json cores = {{"CoreCount", 8}, {"CoreStart", "Core 0"}, {"CoreEnd", "Core 7"}};
    h.catalogue["Data"][0]["DropDownList"][1]["TableData"]["Row"].update(cores);
    h.catalogue["Data"][1]["DropDownList"][0]["TableData"]["Row"].update(cores);
    ASSERT_EQ(h.run("GetScriptData").size(), 1u);
    const auto menu = [&](const char* component, const char* test) {
        const auto replies = h.run("ScriptCommandSelected", row("Start Workload", component, test));
        return replies.size() == 1 ? json::parse(replies[0])["Data"]["Arg2"] : json();
    };
    EXPECT_EQ(menu("CPU", "AVX2"), json({"All Cores", "Cores 0", "Cores 2", "Cores 4", "Cores 6"}));
    EXPECT_EQ(menu("MEM", "Memory Read"), json({"All Cores", "Cores 0", "Cores 1", "Cores 2", "Cores 3"}));
    const json start = row("Start Workload", "CPU", "AVX2", "Cores 2", "Cores 6", "50");
    EXPECT_EQ(
        h.run("ScriptAddRow", row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 6", "50")),
        std::vector<std::string>{test::failure("ScriptAddRow", "Specified component is not supported.")});
    EXPECT_EQ(
        h.hold({row("Start Workload", "CPU", "AVX2", "Cores 1", "Cores 6", "50")}),
        test::failure("LoadScript",
                      R"(The file holds a row that cannot be added: \"Data\"[0] \"Arg2\" \"Cores 1\" is )"
                      R"(not offered by its menu, which offers \"All Cores\", \"Cores 0\", \"Cores 2\", )"
                      R"(\"Cores 4\" and \"Cores 6\" (the processors of the first package, the one a )"
                      R"(row's start loads).)"));
    json stop = start;
    stop["Command"] = "Stop Workload";
    stop["Arg4"] = "";
    ASSERT_NE(h.hold({start, stop}).find("LoadScript Success"), std::string::npos);
    h.observer.clear();
    h.manager->processCommand(CommMsg(R"({"Command":"ExecuteScripts"})"));
    const std::vector<std::string> expected = test::rowsSucceed({start, stop});
    EXPECT_TRUE(test::eventually([&] { return h.observer.texts().size() >= expected.size(); }));
    EXPECT_EQ(h.observer.texts(), expected);
    EXPECT_EQ(
        cpu->runs,
        std::vector<std::string>{
            R"({"ScriptCall":1,"core-range":[2,3,4,5,6],"core-test":"AVX2","pkg-range":[0],"pwr-level":50,"workload":"CPU","workload-str":"01;AVX2"})"});
}

// What a core or card menu offers, as a refusal tells it: runs of consecutive numbers by their ends,
// and past eight runs a count of the rest.
TEST(ScriptWorkloadEntryTest, OfferedRangesAreToldByTheirRuns) {
    json tenApart = json::array({"All Cores"});
    for (int n = 0; n < 20; n += 2) tenApart.push_back("Cores " + std::to_string(n));
    const struct {
        json ranges;
        std::string told;
    } cases[] = {
        {{"All Cores"}, R"("All Cores" alone)"},
        {{"All Cores", "Cores 7"}, R"("All Cores" and "Cores 7")"},
        {{"All Cores", "Cores 0", "Cores 1", "Cores 2"}, R"("All Cores" and "Cores 0" to "Cores 2")"},
        {{"All Cores", "Cores 0", "Cores 1", "Cores 4", "Cores 5", "Cores 9"},
         R"("All Cores", "Cores 0" to "Cores 1", "Cores 4" to "Cores 5" and "Cores 9")"},
        {{"All Cores", "DG 0", "DG 1"}, R"("All Cores" and "DG 0" to "DG 1")"},
        {tenApart,
         R"("All Cores", "Cores 0", "Cores 2", "Cores 4", "Cores 6", "Cores 8", "Cores 10", "Cores 12", )"
         R"("Cores 14" and 2 more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ranges.dump());
        EXPECT_EQ(script::offeredRanges(c.ranges), c.told);
    }
}

}  // namespace
}  // namespace vorn
