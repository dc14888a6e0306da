#pragma once
// The script engine: one editable script of rows (command, component, four arguments), the
// choices of every field, script files in the user's script folder, validation, and the run of a
// script on a thread of its own with nested loops, row and script statuses, and the undo pass that
// takes back what a failing or stopped run started.
//
// One mutex (mutex_) guards the held script, the choices and the run's bookkeeping; a run works on
// a snapshot of rows and choices taken when it starts, so edits during a run change the held
// script, not the run. The undo registry has a lock of its own, since the undo pass runs operations
// that change it. The log rows call the monitoring engine's log requests as commands do, under the
// dispatcher's command lock; a stop, which holds that lock while it waits for the run to end, makes
// a row that waits for it give up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/CommandReplies.h"
#include "app/ICommandHandler.h"
#include "script/ScriptSeams.h"

namespace vorn {

class CommonController;
class Clock;
class WorkloadsController;

struct ScriptDependencies {
    std::function<WorkloadsController&()> workloads;
    // The workload catalogue's reply text ("GetWorkLoadData"); throws with the reason.
    std::function<std::string()> workloadCatalogue;
    std::shared_ptr<ScriptControls> controls;  // null: no controls in this build
    std::shared_ptr<ScriptLogging> logging;
    std::shared_ptr<Clock> clock;  // every "Delay" waits on it
    // Runs work as a command runs, under the dispatcher's command lock: the log requests belong to
    // the command thread. False, with work not run, when stop was requested while a command held
    // the lock. Empty: work runs at once.
    std::function<bool(const std::function<void()>& work, std::stop_token stop)> asCommand;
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
    // Why the undo pass runs ("FuncCall"); each of these marks the rows it undoes as internal calls.
    static constexpr std::int32_t kUndoAfterFailure = 2;  // a row or the run failed
    static constexpr std::int32_t kUndoOnDestruction = 4;
    static constexpr std::int32_t kUndoOnStop = 5;  // "StopScripts"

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

    // Builds the choices documents; throws with the failing step's reason, in the system's words
    // where the library's own would show ("the workload catalogue could not be read: it is not
    // JSON (at byte 12)").
    void Initialize();
    void getWorkloadComponents(const nlohmann::json& catalogue);
    void getControlComponents(const nlohmann::json& tree);
    static nlohmann::json getSolverComponents(const nlohmann::json& features);
    // The row with its empty fields filled with their choices; throws ChoiceMissing for a filled
    // field its menu does not offer. The selection commands answer with it and rowFault checks a
    // row with it. Under mutex_, with the choices gathered.
    nlohmann::json chooseRow(nlohmann::json row);
    // Why a row cannot be held, as "ScriptAddRow" answers it and as a load names it after the row's
    // place.
    struct RowFault {
        std::string reply;
        std::string detail;
        bool noRow;  // the row is no row at all (rowRefusal): the file holds no script
    };
    // What requestFault answered for each distinct row (its fields) within one add or load: a
    // long script that repeats a row asks once. Never kept past that call, since a start or stop
    // of a workload, or a control set, changes what a row's request would find.
    using RequestVerdicts = std::unordered_map<std::string, std::optional<RowFault>>;
    // The one check of a row, wherever it comes from: what it must hold, every field a choice its
    // menu offers, a core range that does not end before it starts. Gathers the choices first
    // when a row needs them and nothing gathered them yet; throws with the reason when they cannot
    // be gathered. Under mutex_.
    std::optional<RowFault> rowFault(const nlohmann::json& row, RequestVerdicts& verdicts);
    // Why the request a workload or "Set Control" row's run sends cannot be made, or would be
    // refused by the workload controller's start (against the catalogue the choices were gathered
    // from) or by the controls, as they answer now; a row already in `verdicts` is not asked
    // again. Under mutex_.
    std::optional<RowFault> requestFault(const nlohmann::json& row, const std::string& command,
                                         RequestVerdicts& verdicts);
    // What the core or card menu of a workload row offers, as a refusal of its "Arg2" or "Arg3"
    // goes on: ", which offers \"All Cores\" and \"Cores 0\" to \"Cores 95\" (the processors
    // of the first package, ...)"; empty when the row's menu was not made. Under mutex_.
    std::string rangeOffer(const nlohmann::json& row) const;
    // The menus of a workload test's rows, made from its catalogue row once per gathering: a long
    // script's rows are checked without making them again.
    struct WorkloadMenu {
        nlohmann::json ranges;  // "All Cores", then the cores or devices
        std::unordered_set<std::string> rangeNames;
        struct Levels {
            nlohmann::json list;
            std::unordered_set<std::int64_t> wholes;  // the whole numbers of the list
        };
        std::optional<Levels> levels;  // made when a start first asks
    };
    WorkloadMenu& workloadMenu(const std::string& component, const std::string& test,
                               const nlohmann::json& rowData);
    // The levels of a start; throws ReplyError for a catalogue row whose levels never end.
    const WorkloadMenu::Levels& workloadLevels(WorkloadMenu& menu, const std::string& component,
                                               const std::string& test, const nlohmann::json& rowData);
    // The argument functions: each gives the row with its empty fields filled with choices.
    nlohmann::json workloadArgs(nlohmann::json row);
    nlohmann::json controlArgs(nlohmann::json row);
    static nlohmann::json delayArgs(nlohmann::json row);
    static nlohmann::json loopArgs(nlohmann::json row);
    static nlohmann::json logArgs(nlohmann::json row);

    // Execution (ScriptRun.cpp).
    void ExecuteScriptsThread(std::shared_ptr<Run> run);
    // Runs the rows in order, loops included; false when a row or the run failed.
    bool runRows(Run& run);
    // The row after the "Stop Loop" of a loop without passes, or -2 when it has none.
    std::int32_t skipLoop(Run& run, std::int32_t start);
    // "RowStatus" and "ScriptCommandLineStatus" of a loop's row at `at`: its "Start Loop" row with
    // the pass in "Arg1", or its "Stop Loop" row without.
    void sendLoopStatus(Run& run, std::int32_t at, std::int32_t state, std::optional<std::int64_t> pass);
    static RowOperation operationFor(const std::string& command);
    static nlohmann::json rowEntries(const nlohmann::json& row, const Run& run);
    std::int32_t runStartWorkload(nlohmann::json row, Run& run);
    std::int32_t runStopWorkload(nlohmann::json row, Run& run);
    std::int32_t runSetControl(nlohmann::json row, Run& run);
    std::int32_t runResetControl(nlohmann::json row, Run& run);
    std::int32_t runDelay(nlohmann::json row, Run& run);
    std::int32_t runStartLog(nlohmann::json row, Run& run);
    std::int32_t runStopLog(nlohmann::json row, Run& run);
    using UndoEntries = std::map<std::string, RowOperation>;
    // A copy of the undo registry.
    UndoEntries undoEntries();
    // The undo pass: runs the operation of every registry entry, in key order; the last result,
    // or -1 with an empty registry.
    std::int32_t stopStarted(Run& run, std::int32_t funcCall);
    // The same over the entries given.
    std::int32_t undo(Run& run, std::int32_t funcCall, const UndoEntries& entries);
    // Ends a running script (user stop or destruction): the undo pass while the script still
    // runs, then flags, wake-up and join, then the undo of what a row under way started
    // meanwhile. False when no run was active.
    bool stopRun(std::int32_t funcCall, const CommMsg* undoClient);
    std::int32_t fail(nlohmann::json& row, Run& run, const std::string& message, std::int32_t code);
    // The statuses of a failed row and why it failed; the undo pass is left to the caller.
    void reportFailure(nlohmann::json& row, Run& run, const std::string& message);
    // Runs work under the command lock; false when the run was stopped while a command held it.
    bool asCommand(Run& run, const std::function<void()>& work);
    bool isRunningFor(const nlohmann::json& row) const;
    void registerUndo(const nlohmann::json& key, RowOperation operation);
    void removeUndo(const nlohmann::json& row);

    // "RowStatus" and "ScriptCommandLineStatus" of one row.
    void reportRow(Run& run, const nlohmann::json& row, std::int32_t state);
    // "RowStatus", "ScriptStatus" and "ScriptCommandLineStatus" of a row cut short by a stop.
    void reportAborted(Run& run, const nlohmann::json& row);
    void sendRowStatus(const CommMsg& client, const nlohmann::json& row, std::int32_t state);
    void sendScriptStatus(const CommMsg& client, const nlohmann::json& object, std::int32_t state);
    void sendCommandLineStatus(const CommMsg& client, const nlohmann::json& row, std::int32_t state);

    void sendSuccess(const CommMsg& client, const nlohmann::json* data);
    // The same with data that is compact JSON text already.
    void sendSuccessData(const CommMsg& client, std::string_view compactData);
    void sendError(const CommMsg& client, const std::string& message);

    // The held script for an edit: a copy of its own while a run still shares it.
    std::vector<nlohmann::json>& editableRows();

    ScriptDependencies deps_;
    CommandReplies replies_;

    std::mutex mutex_;  // guards rows_, the choices, initialized_, run_ and scriptThread_
    // The held script. A run shares it instead of copying it; an edit meanwhile copies it first.
    std::shared_ptr<std::vector<nlohmann::json>> rows_ = std::make_shared<std::vector<nlohmann::json>>();
    nlohmann::json workloadChoices_ = nlohmann::json::object();
    nlohmann::json workloadCatalogue_;  // what the choices were built from: what a start may ask
    nlohmann::json controlChoices_ = nlohmann::json::object();
    nlohmann::json solverChoices_ = {{"ComponentList", nlohmann::json::array()},
                                     {"Analyses", nlohmann::json::object()}};
    std::map<std::string, std::int32_t> workloadSlots_;  // component → its slot in the catalogue
    // The processors of the first package, the one a CPU or memory row's start loads; empty when
    // the workloads cannot tell (every core of the catalogue is offered then).
    std::vector<std::int32_t> firstPackage_;
    std::map<std::pair<std::string, std::string>, WorkloadMenu> workloadMenus_;  // (component, test)
    // The choices were gathered (by "GetScriptData", or by the first row that needed them).
    bool initialized_ = false;
    // A "GetScriptData" gathered them: the selection commands offer menus from then on.
    bool menusOffered_ = false;
    std::shared_ptr<Run> run_;
    std::thread scriptThread_;
    std::stop_source abort_;

    std::mutex registryMutex_;  // guards undoRegistry_
    UndoEntries undoRegistry_;

    std::atomic<bool> running_{false};
    // A stop has begun: the run starts no further row, also while the stop still takes back what
    // the run started. Cleared when a run starts.
    std::atomic<bool> stopping_{false};
};

}  // namespace vorn
