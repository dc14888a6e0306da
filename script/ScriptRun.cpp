// The run of a script: its thread, loops, the seven row operations, the undo registry and pass,
// the status messages, and the start and stop of a run.
#include <stdexcept>

#include "script/ScriptCmdHandler.h"
#include "script/ScriptRows.h"
#include "script/ScriptValidation.h"
#include "workloads/WorkloadClock.h"
#include "workloads/WorkloadsController.h"

namespace vorn {

using nlohmann::json;
using namespace script;

// What one run works on: the rows and choices as they stood when it started, and its client.
struct ScriptCmdHandler::Run {
    std::vector<json> rows;
    json workloadChoices;
    json controlChoices;
    std::map<std::string, std::int32_t> workloadSlots;
    CommMsg client;  // its text is the "ExecuteScripts" request
    json request;
    std::stop_token abort;
};

namespace {

constexpr std::int32_t kInProgress = 2, kSuccess = 0, kFailure = 1, kUserAborted = 3;
constexpr std::int32_t kDone = -1, kFailed = -2, kRefused = -3;
constexpr const char* kLoggerStart = "Could not start the Logger.";

const char* stateText(std::int32_t state, const char* inProgress, const char* success, const char* failure) {
    switch (state) {
        case kInProgress:
            return inProgress;
        case kSuccess:
            return success;
        case kFailure:
            return failure;
        default:
            return "User Aborted";
    }
}

// A copy of the client's message that names the command its replies go out under.
CommMsg named(const CommMsg& client, std::string_view command) {
    CommMsg copy(client);
    std::string text = R"({"Command":)";
    appendJsonString(text, command);
    text += '}';
    copy.setData(std::move(text));
    return copy;
}

json indexFree(json row) {
    row["Index"] = "";
    return row;
}

bool internalCall(const json& row) {
    return row.contains("internalCall");
}

// The message of a workload start that the controller refused, by its code.
std::string startFailure(std::int32_t code) {
    if (code == WorkloadsController::kAlreadyRunning) return kAlreadyRunning;
    if (code == 2207 || code == 2211) return "Workload program not found.";
    return "Could not start the workload.";
}

}  // namespace

// ---- statuses ----

void ScriptCmdHandler::sendRowStatus(const CommMsg& client, const json& row, std::int32_t state) {
    const json data = {{"Row", row.contains("Index") ? row.at("Index") : json()},
                       {"Status", stateText(state, "In progress", "Success", "Failure")}};
    replies_.sendSuccessCompactData(named(client, "RowStatus"), "RowStatus", toCompactText(data));
}

void ScriptCmdHandler::sendScriptStatus(const CommMsg& client, const json& object, std::int32_t state) {
    const char* status =
        stateText(state, "Execution In-Progress", "Execution Successful", "Execution Failed");
    const json data = {{"Message", object.contains("Message") ? object.at("Message") : json(status)},
                       {"Status", status}};
    replies_.sendSuccessCompactData(named(client, "ScriptStatus"), "ScriptStatus", toCompactText(data));
}

void ScriptCmdHandler::sendCommandLineStatus(const CommMsg& client, const json& row, std::int32_t state) {
    json data = row;
    data["Row"] = row.contains("Index") ? row.at("Index") : json();
    data["Status"] = stateText(state, "In Progress", "Success", "Failed");
    replies_.sendSuccessCompactData(named(client, "ScriptCommandLineStatus"), "ScriptCommandLineStatus",
                                    toCompactText(data));
}

void ScriptCmdHandler::reportRow(Run& run, const json& row, std::int32_t state) {
    sendRowStatus(run.client, row, state);
    sendCommandLineStatus(run.client, row, state);
}

// ---- undo registry ----

void ScriptCmdHandler::registerUndo(const json& key, RowOperation operation) {
    std::lock_guard lock(registryMutex_);
    undoRegistry_[toCompactText(key)] = operation;
}

void ScriptCmdHandler::removeUndo(const json& row) {
    const std::string key = toCompactText(indexFree(row));
    std::lock_guard lock(registryMutex_);
    undoRegistry_.erase(key);
}

std::int32_t ScriptCmdHandler::stopStarted(Run& run, std::int32_t funcCall) {
    std::map<std::string, RowOperation> entries;
    {
        std::lock_guard lock(registryMutex_);
        entries = undoRegistry_;
    }
    std::int32_t result = kDone;
    for (const auto& [key, operation] : entries) {
        json row = json::parse(key);
        if (funcCall == 2 || funcCall == 4 || funcCall == 5) row["internalCall"] = 1;
        try {
            result = (this->*operation)(std::move(row), run);
        } catch (const std::exception&) {
            result = kFailed;  // one entry that cannot be undone does not keep back the others
        }
    }
    return result;
}

// ---- row operations ----

// The workload controller's start list of a workload row.
nlohmann::json ScriptCmdHandler::startEntries(const json& row, const Run& run) {
    const std::string& component = row.at("Component").get_ref<const std::string&>();
    const auto slot = run.workloadSlots.find(component);
    return workloadStartEntry(row, run.workloadChoices, slot != run.workloadSlots.end() ? slot->second : 0);
}

bool ScriptCmdHandler::isRunningFor(const json& row) const {
    // The undo pass acts also after a stop has ended the run.
    return running_.load() || internalCall(row);
}

std::int32_t ScriptCmdHandler::fail(json& row, Run& run, const std::string& message, std::int32_t code) {
    row["Message"] = message;
    sendRowStatus(run.client, row, kFailure);
    sendScriptStatus(run.client, row, kFailure);
    sendCommandLineStatus(run.client, row, kFailure);
    stopStarted(run, 2);
    return code;
}

ScriptCmdHandler::RowOperation ScriptCmdHandler::operationFor(const std::string& command) {
    static const std::map<std::string, RowOperation, std::less<>> operations = {
        {"Start Workload", &ScriptCmdHandler::runStartWorkload},
        {"Stop Workload", &ScriptCmdHandler::runStopWorkload},
        {"Set Control", &ScriptCmdHandler::runSetControl},
        {"Reset Control", &ScriptCmdHandler::runResetControl},
        {"Delay", &ScriptCmdHandler::runDelay},
        {"Start Log", &ScriptCmdHandler::runStartLog},
        {"Stop Log", &ScriptCmdHandler::runStopLog},
    };
    const auto it = operations.find(command);
    return it != operations.end() ? it->second : nullptr;
}

std::int32_t ScriptCmdHandler::runStartWorkload(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    json key = indexFree(row);
    key["Command"] = "Stop Workload";
    key["Arg4"] = "";
    reportRow(run, row, kInProgress);
    json entries;
    try {
        entries = startEntries(row, run);
    } catch (const std::exception& e) {
        return fail(row, run, e.what(), kFailed);
    }
    WorkloadsController& workloads = deps_.workloads();
    if (workloads.checkAlreadyRunning({{"workload", row.at("Component")}}) != 0)
        return fail(row, run, kAlreadyRunning, kRefused);
    // Recorded before the start: the undo pass of a start that fails part-way reaches whatever of
    // it still runs.
    registerUndo(key, &ScriptCmdHandler::runStopWorkload);
    if (const std::int32_t code = workloads.StartWorkloads(entries, run.client); code != 0) {
        const std::int32_t result = fail(row, run, startFailure(code), kFailed);
        // Once nothing of the kind runs, the entry could only stop someone else's later start.
        if (workloads.checkAlreadyRunning({{"workload", row.at("Component")}}) == 0) removeUndo(key);
        return result;
    }
    reportRow(run, row, kSuccess);
    return kDone;
}

std::int32_t ScriptCmdHandler::runStopWorkload(json row, Run& run) {
    if (!isRunningFor(row)) return kFailed;
    const bool internal = internalCall(row);
    if (!internal) reportRow(run, row, kInProgress);
    json entries;
    try {
        entries = startEntries(row, run);
    } catch (const std::exception& e) {
        if (internal) return kFailed;
        return fail(row, run, e.what(), kFailed);
    }
    WorkloadsController& workloads = deps_.workloads();
    if (workloads.checkAlreadyRunning({{"workload", row.at("Component")}}) ==
        WorkloadsController::kAlreadyRunning) {
        if (workloads.StopWorkloads(entries, run.client) != 0)
            return internal ? kFailed : fail(row, run, "Could not stop the wokload.", kFailed);
        if (!internal) {
            reportRow(run, row, kSuccess);
            removeUndo(row);
        }
        return kDone;
    }
    return internal ? kFailed : fail(row, run, "Trying to stop a workload that is not running.", kFailed);
}

std::int32_t ScriptCmdHandler::runSetControl(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    reportRow(run, row, kInProgress);
    if (!deps_.controls) return fail(row, run, "Controls are not available.", kFailed);
    json request;
    try {
        request = controlRequest(row, run.controlChoices);
    } catch (const std::exception& e) {
        return fail(row, run, e.what(), kFailed);
    }
    // Recorded before the request: a control that refuses may come after others that took it.
    registerUndo(indexFree(row), &ScriptCmdHandler::runResetControl);
    const ControlAnswer answer = deps_.controls->setControls(request, named(run.client, "StartControl"));
    if (!answer.accepted)
        return fail(row, run, answer.message.empty() ? "Could not set the control." : answer.message,
                    kFailed);
    reportRow(run, row, kSuccess);
    return kDone;
}

std::int32_t ScriptCmdHandler::runResetControl(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    const bool internal = internalCall(row);
    if (!internal) reportRow(run, row, kInProgress);
    if (!deps_.controls) return internal ? kFailed : fail(row, run, "Controls are not available.", kFailed);
    deps_.controls->resetControls(named(run.client, "ResetAllControl"));
    if (!internal) {
        reportRow(run, row, kSuccess);
        removeUndo(row);
    }
    return kDone;
}

std::int32_t ScriptCmdHandler::runDelay(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    const auto seconds = delaySeconds(row.at("Arg1").get_ref<const std::string&>());
    if (!seconds) throw std::runtime_error("Delay value invalid.");
    reportRow(run, row, kInProgress);
    if (deps_.clock->pause(std::int64_t{*seconds} * 1000, run.abort)) {
        reportRow(run, row, kSuccess);
    } else {
        sendRowStatus(run.client, row, kUserAborted);
        sendScriptStatus(run.client, row, kUserAborted);
        sendCommandLineStatus(run.client, row, kUserAborted);
    }
    return kDone;  // a delay cut short is no failure
}

std::int32_t ScriptCmdHandler::runStartLog(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    json key = row;
    key["Arg4"] = "";
    reportRow(run, row, kInProgress);
    if (deps_.logging->isLogRunning())
        return fail(row, run, "An instance of Log is already running.", kRefused);
    try {
        CommMsg header = named(run.client, "GetLogHeaderServer");
        json request = row;
        deps_.logging->logHeader(request, header);
    } catch (const std::exception&) {
        row["Message"] = kLoggerStart;
        sendScriptStatus(run.client, row, kFailure);
        reportRow(run, row, kFailure);
        stopStarted(run, 2);
        return 1;
    }
    try {
        CommMsg client = run.client;
        deps_.logging->startLog(client);
    } catch (const std::exception&) {
        return fail(row, run, kLoggerStart, kFailed);
    }
    reportRow(run, row, kSuccess);
    registerUndo(key, &ScriptCmdHandler::runStopLog);
    return kDone;
}

std::int32_t ScriptCmdHandler::runStopLog(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    const bool internal = internalCall(row);
    if (!internal) reportRow(run, row, kInProgress);
    try {
        CommMsg client = run.client;
        deps_.logging->stopLog(client);
    } catch (const std::exception&) {
        return internal ? kFailed : fail(row, run, "Could not stop the Logger.", kFailed);
    }
    if (!internal) {
        reportRow(run, row, kSuccess);
    }
    removeUndo(row);
    return kDone;
}

// ---- the run ----

std::int32_t ScriptCmdHandler::runLoop(Run& run, json loopRow, std::int32_t start) {
    const std::int64_t count = rangeNumber(loopRow.at("Arg1").get<std::string>(), true);
    const std::int32_t rowCount = static_cast<std::int32_t>(run.rows.size());
    loopRow["Arg1"] = "";
    loopRow["Index"] = start;
    auto loopStatus = [&](std::int32_t state, std::int64_t iteration) {
        sendRowStatus(run.client, {{"Index", start}}, state);
        json row = loopRow;
        row["Arg1"] = iteration;
        sendCommandLineStatus(run.client, row, state);
    };
    auto failed = [&] {
        loopRow["FuncCall"] = 2;
        stopStarted(run, 2);
        running_ = false;
        return -2;
    };
    if (count < 1) {
        // No pass: the body is skipped, nested loops included.
        std::int32_t depth = 0;
        for (std::int32_t i = start + 1; i < rowCount; ++i) {
            const std::string& command = run.rows[i].at("Command").get_ref<const std::string&>();
            if (command == "Start Loop") ++depth;
            if (command == "Stop Loop" && depth-- == 0) {
                sendRowStatus(run.client, {{"Index", start}}, kSuccess);
                return i + 1;
            }
        }
        return failed();
    }
    loopStatus(kInProgress, 1);
    std::int64_t finished = 0;
    std::int32_t i = start + 1, after = start;
    for (;;) {
        if (finished >= count) {
            json stopRow = run.rows[after - 1];
            stopRow["Index"] = after - 1;
            reportRow(run, stopRow, kSuccess);
            return after;
        }
        if (!running_) return rowCount;  // stopped: no row starts
        if (i == -2 || i >= rowCount) return failed();
        json row = run.rows[i];
        const std::string command = row.at("Command").get<std::string>();
        if (command == "Start Loop") {
            i = runLoop(run, row, i);
        } else if (command == "Stop Loop") {
            loopStatus(kSuccess, finished + 1);
            ++finished;
            after = i + 1;
            i = start + 1;
            if (finished < count) loopStatus(kInProgress, finished + 1);
        } else {
            const RowOperation operation = operationFor(command);
            if (operation == nullptr) throw std::runtime_error("the row has no operation");
            row["Index"] = i;
            if ((this->*operation)(std::move(row), run) != kDone) return -2;
            ++i;
        }
    }
}

void ScriptCmdHandler::ExecuteScriptsThread(std::shared_ptr<Run> owned) {
    Run& run = *owned;
    if (!running_) return;
    try {
        std::string message;
        if (!sanitizeScripts(run.rows, run.workloadChoices, message)) {
            running_ = false;
            sendError(run.client, message);
            return;
        }
        sendSuccess(run.client, nullptr);
        sendScriptStatus(run.client, json::object(), kInProgress);
        const std::int32_t rowCount = static_cast<std::int32_t>(run.rows.size());
        bool failed = false;
        for (std::int32_t i = 0; i < rowCount && running_ && !failed;) {
            json row = run.rows[i];
            const std::string command = row.at("Command").get<std::string>();
            if (command == "Start Loop") {
                i = runLoop(run, row, i);
                failed = i == -2;
            } else {
                const RowOperation operation = operationFor(command);
                if (operation == nullptr) throw std::runtime_error("the row has no operation");
                row["Index"] = i;
                failed = (this->*operation)(std::move(row), run) != kDone;
                ++i;
            }
        }
        if (!failed) {
            running_ = false;
            const json data = {{"Message", "Script Stopped"}};
            replies_.sendSuccessCompactData(named(run.client, "StopScripts"), "StopScripts",
                                            toCompactText(data));
            if (stoppedByUser_) {
                sendScriptStatus(run.client, {{"Command", "StopScripts"}}, kUserAborted);
            } else {
                sendScriptStatus(run.client, json::object(), kSuccess);
            }
            return;
        }
    } catch (const std::exception&) {
        // The failure path below.
    }
    try {
        stopStarted(run, 2);
    } catch (const std::exception&) {
    }
    // Cleared before the reply, so a client that answers it with a new run finds none running.
    running_ = false;
    sendError(run.client, " Error running the script.");
}

void ScriptCmdHandler::ExecuteScripts(const json& request, const CommMsg& client) {
    std::lock_guard lock(mutex_);
    if (running_) {
        sendError(client, "Script is already running.");
        return;
    }
    if (scriptThread_.joinable()) scriptThread_.join();  // a finished earlier run
    auto run = std::make_shared<Run>();
    run->rows = rows_;
    run->workloadChoices = workloadChoices_;
    run->controlChoices = controlChoices_;
    run->workloadSlots = workloadSlots_;
    run->client = client;
    run->request = request;
    abort_ = std::stop_source();
    run->abort = abort_.get_token();
    {
        std::lock_guard registryLock(registryMutex_);
        undoRegistry_.clear();
    }
    run_ = run;
    stoppedByUser_ = false;
    running_ = true;
    const json data = {{"Message", "Script execution started"}};
    sendSuccess(client, &data);
    try {
        scriptThread_ = std::thread(&ScriptCmdHandler::ExecuteScriptsThread, this, run);
    } catch (const std::system_error&) {
        running_ = false;
        sendError(client, " Error running the script.");
    }
}

bool ScriptCmdHandler::stopRun(std::int32_t funcCall, const CommMsg* undoClient) {
    std::lock_guard lock(mutex_);
    bool active = false;
    if (running_) {
        // Set before running is cleared: the thread reads it once it sees the stop.
        stoppedByUser_ = true;
        abort_.request_stop();
        active = running_.exchange(false);
    }
    if (scriptThread_.joinable()) scriptThread_.join();
    if (active && run_) {
        Run undo = *run_;
        if (undoClient != nullptr) undo.client = *undoClient;
        stopStarted(undo, funcCall);
    }
    return active;
}

void ScriptCmdHandler::shutdown() {
    stopRun(4, nullptr);
}

void ScriptCmdHandler::StopScripts(const json&, const CommMsg& client) {
    stopRun(5, &client);
    const json data = {{"Message", "Script Stopped"}};
    sendSuccess(client, &data);
}

}  // namespace vorn
