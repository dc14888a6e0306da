#pragma once
// The script engine: one editable script of rows (command, component, four arguments), the
// choices of every field, script files in the user's script folder, validation, and the run of a
// script on a thread of its own with nested loops, row and script statuses, and the undo pass that
// takes back what a failing or stopped run started.
//
// One mutex (mutex_) guards the held script, the choices and the run's bookkeeping; a run works on
// a snapshot of rows and choices taken when it starts, so edits during a run change the held
// script, not the run. The undo registry has a lock of its own, since the undo pass runs operations
// that change it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandReplies.h"
#include "app/ICommandHandler.h"
#include "script/ScriptSeams.h"

namespace vorn {

class CommonController;
class WorkloadClock;
class WorkloadsController;

struct ScriptDependencies {
    std::function<WorkloadsController&()> workloads;
    // The workload catalogue's reply text ("GetWorkLoadData"); throws with the reason.
    std::function<std::string()> workloadCatalogue;
    std::shared_ptr<ScriptControls> controls;  // null: no controls in this build
    std::shared_ptr<ScriptLogging> logging;
    std::shared_ptr<WorkloadClock> clock;  // every "Delay" waits on it
    // The user's script folder, where script files are loaded and saved; throws when unknown.
    std::function<std::string()> scriptFolder;
    // The solver's feature list (the "Data" of "solver_features.json"); throws with the loader's
    // reason. Empty: no solver list in this build.
    std::function<nlohmann::json()> solverFeatures;
    ResponseSender send;  // empty: the process's dispatcher
};

class ScriptCmdHandler final : public ICommandHandler {
  public:
    // The process's workload controller, controls, log, clock and script folder.
    explicit ScriptCmdHandler(std::shared_ptr<CommonController> controller);
    explicit ScriptCmdHandler(ScriptDependencies dependencies);
    // Stops a running script, joins its thread and takes back what it started.
    ~ScriptCmdHandler() override;
    ScriptCmdHandler(const ScriptCmdHandler&) = delete;
    ScriptCmdHandler& operator=(const ScriptCmdHandler&) = delete;

    void handleCommand(nlohmann::json& request, CommMsg& message) override;
    // Ends a running script as the destructor does; the program calls it before the workloads end.
    void shutdown();

    // The ten row commands, in the order of the "GetScriptData" reply.
    static const std::vector<std::string>& commandList();

    // The solver components a script row may name, as the last "GetScriptData" read them:
    // {"ComponentList": [names], "Analyses": {name: [its analyses]...}}.
    nlohmann::json solverChoices();

  private:
    struct Run;
    using RowOperation = std::int32_t (ScriptCmdHandler::*)(nlohmann::json row, Run& run);

    void GetScriptData(const nlohmann::json& request, const CommMsg& client);
    void LoadScript(const nlohmann::json& request, const CommMsg& client);
    void SaveScript(const nlohmann::json& request, const CommMsg& client);
    void ScriptCommandSelected(const nlohmann::json& request, const CommMsg& client);
    void ScriptAddRow(const nlohmann::json& request, const CommMsg& client);
    void ScriptRemoveRows(const nlohmann::json& request, const CommMsg& client);
    void ScriptRowsDragAndDrop(const nlohmann::json& request, const CommMsg& client);
    void ExecuteScripts(const nlohmann::json& request, const CommMsg& client);
    void StopScripts(const nlohmann::json& request, const CommMsg& client);

    // Builds the choices documents; throws with the failing step's reason.
    void Initialize();
    void getWorkloadComponents(const nlohmann::json& catalogue);
    void getControlComponents(const nlohmann::json& tree);
    static nlohmann::json getSolverComponents(const nlohmann::json& features);
    // The argument functions: each answers the row with its empty fields filled with choices.
    void workloadArgs(nlohmann::json row, const CommMsg& client);
    void controlArgs(nlohmann::json row, const CommMsg& client);
    void delayArgs(nlohmann::json row, const CommMsg& client);
    void loopArgs(nlohmann::json row, const CommMsg& client);
    void logArgs(nlohmann::json row, const CommMsg& client);

    // Execution (ScriptRun.cpp).
    void ExecuteScriptsThread(std::shared_ptr<Run> run);
    std::int32_t runLoop(Run& run, nlohmann::json loopRow, std::int32_t start);
    static RowOperation operationFor(const std::string& command);
    static nlohmann::json startEntries(const nlohmann::json& row, const Run& run);
    std::int32_t runStartWorkload(nlohmann::json row, Run& run);
    std::int32_t runStopWorkload(nlohmann::json row, Run& run);
    std::int32_t runSetControl(nlohmann::json row, Run& run);
    std::int32_t runResetControl(nlohmann::json row, Run& run);
    std::int32_t runDelay(nlohmann::json row, Run& run);
    std::int32_t runStartLog(nlohmann::json row, Run& run);
    std::int32_t runStopLog(nlohmann::json row, Run& run);
    // The undo pass: runs the operation of every registry entry, in key order; the last result,
    // or -1 with an empty registry.
    std::int32_t stopStarted(Run& run, std::int32_t funcCall);
    // Ends a running script (user stop or destruction): flags, wake-up, join; then the undo pass.
    // False when no run was active.
    bool stopRun(std::int32_t funcCall, const CommMsg* undoClient);
    std::int32_t fail(nlohmann::json& row, Run& run, const std::string& message, std::int32_t code);
    bool isRunningFor(const nlohmann::json& row) const;
    void registerUndo(const nlohmann::json& key, RowOperation operation);
    void removeUndo(const nlohmann::json& row);

    // "RowStatus" and "ScriptCommandLineStatus" of one row.
    void reportRow(Run& run, const nlohmann::json& row, std::int32_t state);
    void sendRowStatus(const CommMsg& client, const nlohmann::json& row, std::int32_t state);
    void sendScriptStatus(const CommMsg& client, const nlohmann::json& object, std::int32_t state);
    void sendCommandLineStatus(const CommMsg& client, const nlohmann::json& row, std::int32_t state);

    void sendSuccess(const CommMsg& client, const nlohmann::json* data);
    void sendError(const CommMsg& client, const std::string& message);

    ScriptDependencies deps_;
    CommandReplies replies_;

    std::mutex mutex_;  // guards rows_, the choices, initialized_, run_ and scriptThread_
    std::vector<nlohmann::json> rows_;
    nlohmann::json workloadChoices_ = nlohmann::json::object();
    nlohmann::json controlChoices_ = nlohmann::json::object();
    nlohmann::json solverChoices_ = {{"ComponentList", nlohmann::json::array()},
                                     {"Analyses", nlohmann::json::object()}};
    std::map<std::string, std::int32_t> workloadSlots_;  // component → its slot in the catalogue
    bool initialized_ = false;
    std::shared_ptr<Run> run_;
    std::thread scriptThread_;
    std::stop_source abort_;

    std::mutex registryMutex_;  // guards undoRegistry_
    std::map<std::string, RowOperation> undoRegistry_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stoppedByUser_{false};
};

}  // namespace vorn
