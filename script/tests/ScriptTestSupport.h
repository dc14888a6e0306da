#pragma once
// What the script tests share: fakes of the controls and of the log, a small workload catalogue
// and control view, and the script handler behind a dispatcher in observer mode whose replies the
// test reads.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AppHelpers.h"
#include "app/Clock.h"
#include "app/CommandFactoryImpl.h"
#include "app/ServiceManager.h"
#include "app/SolverFeatures.h"
#include "app/tests/CommandTestSupport.h"
#include "script/ScriptCmdHandler.h"
#include "script/tests/ScriptMessages.h"
#include "testing/TempFolder.h"

namespace vorn::test {

// Records what the script asked of the controls; answers with the view and the answer it holds.
class FakeControls final : public ScriptControls {
  public:
    nlohmann::json controlTree() override {
        std::lock_guard lock(mutex);
        return tree;
    }
    ControlAnswer setControls(const nlohmann::json& request, const CommMsg& client) override {
        std::lock_guard lock(mutex);
        sets.push_back(request);
        clients.push_back(client.data());
        return answer;
    }
    std::string setRefusal(const nlohmann::json& request) override {
        std::lock_guard lock(mutex);
        checks.push_back(request);
        return refusal;
    }
    void resetControls(const CommMsg& client) override {
        std::lock_guard lock(mutex);
        ++resets;
        clients.push_back(client.data());
        if (onReset) onReset();
    }

    std::mutex mutex;  // guards every member
    nlohmann::json tree;
    ControlAnswer answer;
    std::string refusal;  // what setRefusal answers
    std::vector<nlohmann::json> sets;
    std::vector<nlohmann::json> checks;  // the requests setRefusal was asked of
    std::vector<std::string> clients;    // the texts of the messages the calls were handed
    int resets = 0;
    std::function<void()> onReset;  // called at each reset, under the mutex
};

// The log consumer: running or not, each step failing on request, every call recorded.
class FakeLogging final : public ScriptLogging {
  public:
    bool isLogRunning() override {
        std::lock_guard lock(mutex);
        return running;
    }
    void logHeader(nlohmann::json& row, CommMsg& client) override {
        std::lock_guard lock(mutex);
        calls.push_back("header " + client.data());
        if (failHeader) throw std::runtime_error("GetLogHeaderRequest Failed");
        (void)row;
    }
    void startLog(CommMsg&) override {
        std::lock_guard lock(mutex);
        calls.push_back("start");
        if (failStart) throw std::runtime_error("StartLogRequest Failed");
        running = true;
    }
    void stopLog(CommMsg&) override {
        std::lock_guard lock(mutex);
        calls.push_back("stop");
        running = false;
    }

    std::mutex mutex;  // guards every member
    bool running = false;
    bool failHeader = false;
    bool failStart = false;
    std::vector<std::string> calls;
};

// A catalogue of four components: CPU (AVX1, AVX2 on cores 0 to 3, Thermal Workload), MEM, DG on
// two devices and GFX.
inline nlohmann::json testCatalogue() {
    using nlohmann::json;
    auto test = [](const char* name, int index, json row) {
        return json{
            {"Name", name}, {"Index", std::to_string(index)}, {"TableData", {{"Row", std::move(row)}}}};
    };
    json cpuRow = {{"CoreCount", 4}, {"CoreStart", "Core 0"}, {"CoreEnd", "Core 3"}, {"min", 50},
                   {"max", 100},     {"stepping", 10}};
    return {{"Data",
             {{{"Name", "CPU"},
               {"Index", "0"},
               {"DropDownList",
                {test("AVX1", 0, cpuRow), test("AVX2", 1, cpuRow),
                 test("Thermal Workload", 2,
                      {{"CoreCount", 4},
                       {"CoreStart", "Core 0"},
                       {"CoreEnd", "Core 3"},
                       {"min", 100},
                       {"max", 100}})}}},
              {{"Name", "MEM"},
               {"Index", "1"},
               {"DropDownList",
                {test("Memory Read", 0,
                      {{"PackageCount", 1},
                       {"PackageStart", "CPU 0"},
                       {"PackageEnd", "CPU 0"},
                       {"min", 1024},
                       {"max", 1024}})}}},
              {{"Name", "DG"},
               {"Index", "2"},
               {"DropDownList",
                {test("GEMM", 0,
                      {{"PackageCount", 2},
                       {"PackageStart", "DG 0"},
                       {"PackageEnd", "DG 1"},
                       {"min", 70},
                       {"max", 100},
                       {"stepping", 10}})}}},
              {{"Name", "GFX"},
               {"Index", "3"},
               {"DropDownList",
                {test("Gfx", 0,
                      {{"PackageCount", 1},
                       {"PackageStart", "GFX 0"},
                       {"PackageEnd", "GFX 0"},
                       {"min", 100},
                       {"max", 100}})}}}}}};
}

// A CPU test as the catalogue lists one whose row offers no level ("pmax" where no level was
// measured): a null level, with a package range, or with a core range of four cores.
inline nlohmann::json testWithoutLevels(const char* name, int index, bool cores) {
    nlohmann::json row = {{"min", nullptr}, {"powerLevel", nullptr}};
    if (cores) {
        row.update({{"CoreCount", 4}, {"CoreStart", "Core 0"}, {"CoreEnd", "Core 3"}});
    } else {
        row.update({{"PackageCount", 1}, {"PackageStart", "CPU 0"}, {"PackageEnd", "CPU 0"}});
    }
    return {{"Name", name}, {"Index", std::to_string(index)}, {"TableData", {{"Row", std::move(row)}}}};
}

// A control view of one component with drop-down controls (of words, of numbers) and a slider.
inline nlohmann::json testControlTree() {
    using nlohmann::json;
    return {
        {"Data",
         {{{"Name", "CPU"},
           {"DropDownList",
            {{{"Name", "Power"},
              {"controlInfo", "power"},
              {"TableData",
               {{{"Name", "Turbo"},
                 {"param",
                  {{"Action", "DropDown"},
                   {"DropDownValue", {"Enable", "Disable"}},
                   {"commandInfo", "turbo"}}}},
                {{"Name", "PL1"},
                 {"param",
                  {{"Action", "Slider"}, {"Min", 5}, {"Max", 6}, {"Stepsize", 0.5}, {"commandInfo", "pl1"}}}},
                {{"Name", "Ratio"},
                 {"param",
                  {{"Action", "DropDown"}, {"DropDownValue", {8, 16, 24}}, {"commandInfo", "ratio"}}}},
                {{"Name", "Interval"},
                 {"param",
                  {{"Action", "DropDown"},
                   {"DropDownValue", {"Off", "1 Min", "5 Min"}},
                   {"commandInfo", "interval"}}}}}}}}}}}}};
}

// The script handler behind a dispatcher in observer mode.
class ScriptHarness {
  public:
    // workloads: the controller the rows start and stop workloads through (may be null when the
    // test runs no workload row).
    // withControls false: as the process has it while the control commands are not in the build.
    explicit ScriptHarness(std::function<WorkloadsController&()> workloads = {},
                           std::shared_ptr<Clock> clock = std::make_shared<ManualClock>(),
                           bool withControls = true)
        : clock(std::move(clock)) {
        std::filesystem::create_directories(scriptFolder());
        home.write(solverFolder() / SolverFeatures::kFileName, R"({"Data":[]})");
        controls->tree = testControlTree();
        ScriptDependencies deps;
        deps.workloads = std::move(workloads);
        deps.workloadCatalogue = [this] {
            if (!catalogueError.empty()) throw std::runtime_error(catalogueError);
            if (!catalogueFile.empty()) {
                // Read as the catalogue reads the workload files of the installation.
                nlohmann::json read;
                readJsonFile(catalogueFile, read, home.path());
                return read.dump();
            }
            return catalogue.dump();
        };
        if (withControls) deps.controls = controls;
        deps.logging = logging;
        deps.clock = this->clock;
        deps.scriptFolder = [this] { return scriptFolder().string() + "/"; };
        deps.solverFeatures = [this] { return SolverFeatures(solverFolder()).data; };
        deps.send = [this](CommMsg response) { return manager->sendOneResponse(std::move(response)); };
        deps.asCommand = [this](const std::function<void()>& work, std::stop_token stop) {
            return manager->runAsCommand(work, std::move(stop));
        };
        auto factory = std::make_unique<CommandFactoryImpl>();
        handler = std::make_shared<ScriptCmdHandler>(std::move(deps));
        factory->addHandler(CommandHandlerKind::Script, handler);
        manager = std::make_unique<ServiceManager>(std::move(factory));
        manager->setMode(ServiceManager::kObserverMode);
        manager->registerObserver(&observer);
    }
    // A run still going is stopped while the dispatcher can still carry its messages.
    ~ScriptHarness() {
        manager->processCommand(CommMsg(R"({"Command":"StopScripts"})"));
        manager->unregisterObserver(&observer);
    }

    std::filesystem::path scriptFolder() const { return home.path() / "script"; }
    // Where the solver's feature list is read, with no component at first.
    std::filesystem::path solverFolder() const { return home.path() / "solver"; }

    // Runs one request and gives every reply text it brought (on the command thread).
    std::vector<std::string> run(const nlohmann::json& request) {
        observer.clear();
        manager->processCommand(CommMsg(request.dump()));
        return observer.texts();
    }
    std::vector<std::string> run(const char* command, nlohmann::json args) {
        return run(nlohmann::json{{"Command", command}, {"Args", std::move(args)}});
    }
    std::vector<std::string> run(const char* command) { return run(nlohmann::json{{"Command", command}}); }

    // Holds the rows as a script file gives them, after "GetScriptData" (rows that the add would
    // not take are refused as the add refuses them). Gives the "LoadScript" reply.
    std::string hold(const std::vector<nlohmann::json>& rows) {
        run("GetScriptData");
        std::ofstream(scriptFolder() / "held.json") << nlohmann::json{{"Data", rows}}.dump();
        const auto replies = run("LoadScript", "held.json");
        return replies.size() == 1 ? replies[0] : std::string();
    }

    nlohmann::json catalogue = testCatalogue();
    std::string catalogueError;
    // When set: the catalogue is this file of the home folder, not `catalogue`.
    std::string catalogueFile;
    std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>();
    std::shared_ptr<FakeLogging> logging = std::make_shared<FakeLogging>();
    std::shared_ptr<Clock> clock;
    TempFolder home{"vorn-script"};
    RecordingObserver observer;
    std::unique_ptr<ServiceManager> manager;
    std::shared_ptr<ScriptCmdHandler> handler;
};

}  // namespace vorn::test
