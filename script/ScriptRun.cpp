// The run of a script: its thread, loops, the seven row operations, the undo registry and pass,
// the status messages, and the start and stop of a run.
#include <optional>
#include <span>
#include <stdexcept>

#include "app/Clock.h"
#include "script/ScriptCmdHandler.h"
#include "script/ScriptRows.h"
#include "script/ScriptValidation.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadsController.h"

namespace vorn {

using nlohmann::json;
using namespace script;

// What one run works on: the rows and choices as they stood when it started, and its client.
struct ScriptCmdHandler::Run {
    std::shared_ptr<const std::vector<json>> rows;  // shared with the held script until it is edited
    json workloadChoices;
    json workloadCatalogue;
    json controlChoices;
    std::map<std::string, std::int32_t> workloadSlots;
    CommMsg client;  // its text is the "ExecuteScripts" request
    json request;
    std::stop_token abort;
    bool failureReported = false;  // a row sent "ScriptStatus" "Execution Failed"; execution thread only
    std::string failure;           // why the run failed, in the system's words; execution thread only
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

const char* lineStateText(std::int32_t state) {
    return stateText(state, "In Progress", "Success", "Failed");
}

// A value's compact text; texts and integers, what status messages mostly carry, are written
// directly.
void appendValue(std::string& text, const json& value) {
    if (value.is_string()) {
        appendJsonString(text, value.get_ref<const std::string&>());
    } else if (value.is_number_integer()) {
        text += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                           : std::to_string(value.get<std::int64_t>());
    } else {
        appendCompactText(text, value);
    }
}

// The data of "RowStatus" for the row at the index.
std::string rowStatusData(const json& index, std::int32_t state) {
    std::string data = R"({"Row":)";
    appendValue(data, index);
    data += R"(,"Status":)";
    appendJsonString(data, stateText(state, "In progress", "Success", "Failure"));
    data += '}';
    return data;
}

// A member of an object by name, and its value.
using Member = std::pair<std::string_view, const json*>;

// The compact text of the object with the members `set` (in name order) in place of its own or
// added, written member by member: statuses go out for every row and every pass of a loop, so the
// row is not copied for them.
std::string withMembers(const json& object, std::span<const Member> set) {
    std::string text = "{";
    auto member = [&](std::string_view name, const json& value) {
        if (text.size() > 1) text += ',';
        appendJsonString(text, name);
        text += ':';
        appendValue(text, value);
    };
    auto next = set.begin();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string_view name = it.key();
        for (; next != set.end() && next->first < name; ++next) member(next->first, *next->second);
        if (next != set.end() && next->first == name) {
            member(next->first, *next->second);
            ++next;
        } else {
            member(name, it.value());
        }
    }
    for (; next != set.end(); ++next) member(next->first, *next->second);
    text += '}';
    return text;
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

// Why a row or the run failed, in the system's words.
std::string runFailure(const std::exception& e) {
    static const FailureWords words{
        [](const std::string&) { return std::string("A row holds a field the run cannot read."); },
        "Not enough memory to run the script."};
    return reasonOf(e, words);
}

// The message of a workload start that the controller refused, by its code, followed by the
// controller's reason, which the page's own start would have answered.
std::string startFailure(std::int32_t code, const std::string& reason) {
    if (code == WorkloadsController::kAlreadyRunning) return kAlreadyRunning;
    std::string message = code == kCpuProgramMissing || code == kMemProgramMissing
                              ? "Workload program not found."
                              : "Could not start the workload.";
    if (!reason.empty()) message += " " + reason;
    return message;
}

}  // namespace

// ---- statuses ----

void ScriptCmdHandler::sendRowStatus(const CommMsg& client, const json& row, std::int32_t state) {
    const auto index = row.find("Index");
    replies_.sendSuccessCompactData(named(client, "RowStatus"), "RowStatus",
                                    rowStatusData(index != row.end() ? *index : json(), state));
}

void ScriptCmdHandler::sendScriptStatus(const CommMsg& client, const json& object, std::int32_t state) {
    const char* status =
        stateText(state, "Execution In-Progress", "Execution Successful", "Execution Failed");
    const json data = {{"Message", object.contains("Message") ? object.at("Message") : json(status)},
                       {"Status", status}};
    replies_.sendSuccessCompactData(named(client, "ScriptStatus"), "ScriptStatus", toCompactText(data));
}

void ScriptCmdHandler::sendCommandLineStatus(const CommMsg& client, const json& row, std::int32_t state) {
    const auto found = row.find("Index");
    const json index = found != row.end() ? *found : json();
    const json status = lineStateText(state);
    const Member set[] = {{"Row", &index}, {"Status", &status}};
    replies_.sendSuccessCompactData(named(client, "ScriptCommandLineStatus"), "ScriptCommandLineStatus",
                                    withMembers(row, set));
}

void ScriptCmdHandler::reportRow(Run& run, const json& row, std::int32_t state) {
    sendRowStatus(run.client, row, state);
    sendCommandLineStatus(run.client, row, state);
}

void ScriptCmdHandler::reportAborted(Run& run, const json& row) {
    sendRowStatus(run.client, row, kUserAborted);
    sendScriptStatus(run.client, row, kUserAborted);
    sendCommandLineStatus(run.client, row, kUserAborted);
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

ScriptCmdHandler::UndoEntries ScriptCmdHandler::undoEntries() {
    std::lock_guard lock(registryMutex_);
    return undoRegistry_;
}

std::int32_t ScriptCmdHandler::stopStarted(Run& run, std::int32_t funcCall) {
    return undo(run, funcCall, undoEntries());
}

std::int32_t ScriptCmdHandler::undo(Run& run, std::int32_t funcCall, const UndoEntries& entries) {
    std::int32_t result = kDone;
    for (const auto& [key, operation] : entries) {
        json row = json::parse(key);
        if (funcCall == kUndoAfterFailure || funcCall == kUndoOnDestruction || funcCall == kUndoOnStop)
            row["internalCall"] = 1;
        try {
            result = (this->*operation)(std::move(row), run);
        } catch (const std::exception&) {
            result = kFailed;  // one entry that cannot be undone does not keep back the others
        }
    }
    return result;
}

// ---- row operations ----

// The workload controller's entry list of a workload row: a stop's without its level.
nlohmann::json ScriptCmdHandler::rowEntries(const json& row, const Run& run) {
    const std::string& component = row.at("Component").get_ref<const std::string&>();
    const auto slot = run.workloadSlots.find(component);
    return workloadEntry(row, run.workloadChoices, slot != run.workloadSlots.end() ? slot->second : 0);
}

bool ScriptCmdHandler::isRunningFor(const json& row) const {
    // The undo pass acts also after a stop has ended the run.
    return running_.load() || internalCall(row);
}

void ScriptCmdHandler::reportFailure(json& row, Run& run, const std::string& message) {
    row["Message"] = message;
    if (run.failure.empty()) run.failure = message;
    sendRowStatus(run.client, row, kFailure);
    sendScriptStatus(run.client, row, kFailure);
    run.failureReported = true;
    sendCommandLineStatus(run.client, row, kFailure);
}

std::int32_t ScriptCmdHandler::fail(json& row, Run& run, const std::string& message, std::int32_t code) {
    reportFailure(row, run, message);
    stopStarted(run, kUndoAfterFailure);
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
        entries = rowEntries(row, run);
    } catch (const std::exception& e) {
        return fail(row, run, runFailure(e), kFailed);
    }
    WorkloadsController& workloads = deps_.workloads();
    if (workloads.checkStartable({{"workload", row.at("Component")}}) != 0)
        return fail(row, run, kAlreadyRunning, kRefused);
    // Recorded before the start: the undo pass of a start that fails part-way reaches whatever of
    // it still runs.
    registerUndo(key, &ScriptCmdHandler::runStopWorkload);
    std::string reason;
    if (const std::int32_t code = workloads.StartWorkloads(entries, run.client, &reason); code != 0) {
        if (stopping_) {
            // The script's stop ended the launch: the row ends aborted, as a delay under way does,
            // and the stop, which takes back what the run started, ends the run once.
            reportAborted(run, row);
            return kDone;
        }
        const std::int32_t result = fail(row, run, startFailure(code, reason), kFailed);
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
        entries = rowEntries(row, run);
    } catch (const std::exception& e) {
        if (internal) return kFailed;
        return fail(row, run, runFailure(e), kFailed);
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
        return fail(row, run, runFailure(e), kFailed);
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
    const auto seconds = delaySeconds(rowText(row, "Arg1"));
    reportRow(run, row, kInProgress);
    if (!seconds) return fail(row, run, "Delay value invalid.", kFailed);
    if (deps_.clock->pause(std::int64_t{*seconds} * 1000, run.abort)) {
        reportRow(run, row, kSuccess);
    } else {
        reportAborted(run, row);
    }
    return kDone;  // a delay cut short is no failure
}

bool ScriptCmdHandler::asCommand(Run& run, const std::function<void()>& work) {
    if (!deps_.asCommand) {
        work();
        return true;
    }
    return deps_.asCommand(work, run.abort);
}

std::int32_t ScriptCmdHandler::runStartLog(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    json key = row;
    key["Arg4"] = "";
    reportRow(run, row, kInProgress);
    enum class Outcome : std::uint8_t { Started, AlreadyRunning, HeaderFailed, StartFailed };
    Outcome outcome = Outcome::Started;
    // The check and the start are one command: a user's "StartLogging" or "StopMonitor" comes
    // before or after them, never between. What fails is answered once the lock is given back.
    const bool ran = asCommand(run, [&] {
        if (deps_.logging->isLogRunning()) {
            outcome = Outcome::AlreadyRunning;
            return;
        }
        try {
            CommMsg header = named(run.client, "GetLogHeaderServer");
            json request = row;
            deps_.logging->logHeader(request, header);
        } catch (const std::exception&) {
            outcome = Outcome::HeaderFailed;
            return;
        }
        try {
            CommMsg client = run.client;
            deps_.logging->startLog(client);
        } catch (const std::exception&) {
            outcome = Outcome::StartFailed;
        }
    });
    if (!ran) {
        reportAborted(run, row);  // stopped before the log started
        return kDone;
    }
    switch (outcome) {
        case Outcome::AlreadyRunning:
            return fail(row, run, "An instance of Log is already running.", kRefused);
        case Outcome::HeaderFailed:
            row["Message"] = kLoggerStart;
            if (run.failure.empty()) run.failure = kLoggerStart;
            sendScriptStatus(run.client, row, kFailure);
            run.failureReported = true;
            reportRow(run, row, kFailure);
            stopStarted(run, kUndoAfterFailure);
            return 1;
        case Outcome::StartFailed:
            return fail(row, run, kLoggerStart, kFailed);
        case Outcome::Started:
            break;
    }
    reportRow(run, row, kSuccess);
    registerUndo(key, &ScriptCmdHandler::runStopLog);
    return kDone;
}

std::int32_t ScriptCmdHandler::runStopLog(json row, Run& run) {
    if (!isRunningFor(row)) return kDone;
    const bool internal = internalCall(row);
    if (!internal) reportRow(run, row, kInProgress);
    bool failed = false;
    const bool ran = asCommand(run, [&] {
        try {
            CommMsg client = run.client;
            deps_.logging->stopLog(client);
        } catch (const std::exception&) {
            failed = true;
        }
    });
    if (!ran) {
        // Stopped while waiting: the stop's undo pass, which came first, stops the log.
        if (internal) return kFailed;
        reportAborted(run, row);
        return kDone;
    }
    if (failed) return internal ? kFailed : fail(row, run, "Could not stop the Logger.", kFailed);
    if (!internal) reportRow(run, row, kSuccess);
    removeUndo(row);
    return kDone;
}

// ---- the run ----

void ScriptCmdHandler::sendLoopStatus(Run& run, std::int32_t at, std::int32_t state,
                                      std::optional<std::int64_t> pass) {
    const json index = at;
    replies_.sendSuccessCompactData(named(run.client, "RowStatus"), "RowStatus", rowStatusData(index, state));
    const json& row = (*run.rows)[static_cast<std::size_t>(at)];
    const json status = lineStateText(state);
    std::string data;
    if (pass) {
        const json number = *pass;
        const Member set[] = {{"Arg1", &number}, {"Index", &index}, {"Row", &index}, {"Status", &status}};
        data = withMembers(row, set);
    } else {
        const Member set[] = {{"Index", &index}, {"Row", &index}, {"Status", &status}};
        data = withMembers(row, set);
    }
    replies_.sendSuccessCompactData(named(run.client, "ScriptCommandLineStatus"), "ScriptCommandLineStatus",
                                    data);
}

std::int32_t ScriptCmdHandler::skipLoop(Run& run, std::int32_t start) {
    std::int64_t depth = 0;
    const std::vector<json>& rows = *run.rows;
    for (std::size_t i = static_cast<std::size_t>(start) + 1; i < rows.size(); ++i) {
        const std::string& command = rows[i].at("Command").get_ref<const std::string&>();
        if (command == "Start Loop") ++depth;
        if (command == "Stop Loop" && depth-- == 0) {
            sendRowStatus(run.client, {{"Index", start}}, kSuccess);
            return static_cast<std::int32_t>(i) + 1;
        }
    }
    return -2;
}

bool ScriptCmdHandler::runRows(Run& run) {
    // One loop being run: its "Start Loop" row, its count of passes, the passes finished and the
    // row after its "Stop Loop". Nested loops stack up here, not on the thread's stack, so a script
    // runs however deep its loops nest.
    struct Loop {
        std::int32_t start;
        std::int64_t count;
        std::int64_t finished;
        std::int32_t after;
    };
    std::vector<Loop> loops;
    const std::vector<json>& rows = *run.rows;
    const std::int32_t rowCount = static_cast<std::int32_t>(rows.size());
    std::int32_t i = 0;
    for (;;) {
        // A stopped run starts nothing more, not even the end of a loop under way.
        if (stopping_) return true;
        if (!loops.empty() && loops.back().finished >= loops.back().count) {
            // The last pass is over: the loop's "Stop Loop" row reports and the run goes on after it.
            const std::int32_t stop = loops.back().after - 1;
            loops.pop_back();
            sendLoopStatus(run, stop, kSuccess, std::nullopt);
            i = stop + 1;
            continue;
        }
        if (i >= rowCount) {
            if (loops.empty()) return true;
            run.failure = "A \"Start Loop\" row has no \"Stop Loop\".";
            return false;
        }
        const json& source = rows[static_cast<std::size_t>(i)];
        const std::string& command = source.at("Command").get_ref<const std::string&>();
        if (command == "Start Loop") {
            const auto passes = loopCount(rowText(source, "Arg1"));
            if (!passes) throw std::runtime_error("Loop count invalid.");  // the checks refuse it first
            const std::int64_t count = *passes;
            if (count < 1) {
                // No pass: the body is skipped, nested loops included.
                i = skipLoop(run, i);
                if (i < 0) {
                    run.failure = "A \"Start Loop\" row has no \"Stop Loop\".";
                    return false;
                }
                continue;
            }
            loops.push_back({i, count, 0, i});
            sendLoopStatus(run, i, kInProgress, 1);
            ++i;
        } else if (command == "Stop Loop") {
            if (loops.empty()) {
                run.failure = "A \"Stop Loop\" row has no \"Start Loop\".";
                return false;
            }
            Loop& loop = loops.back();
            sendLoopStatus(run, loop.start, kSuccess, loop.finished + 1);
            ++loop.finished;
            loop.after = i + 1;
            i = loop.start + 1;
            if (loop.finished < loop.count) sendLoopStatus(run, loop.start, kInProgress, loop.finished + 1);
        } else {
            const RowOperation operation = operationFor(command);
            json row = source;
            row["Index"] = i;
            if (operation == nullptr) {
                // A "None" row holds a place in the editor; running it does nothing it could name.
                reportRow(run, row, kInProgress);
                reportFailure(row, run, "A \"" + command + "\" row has nothing to run.");
                return false;  // the failure path takes back what the rows before it started
            }
            if ((this->*operation)(std::move(row), run) != kDone) return false;
            ++i;
        }
    }
}

void ScriptCmdHandler::ExecuteScriptsThread(std::shared_ptr<Run> owned) {
    Run& run = *owned;
    if (!running_) return;
    bool begun = false;  // "Execution In-Progress" went out
    try {
        std::string message;
        if (!sanitizeScripts(*run.rows, run.workloadChoices, run.workloadCatalogue, message)) {
            running_ = false;
            sendError(run.client, message);
            return;
        }
        sendSuccess(run.client, nullptr);
        sendScriptStatus(run.client, json::object(), kInProgress);
        begun = true;
        if (runRows(run)) {
            // A run that a stop cut short ends aborted: the stop's own reply answers the stop, and
            // the stop, still taking back what the run started, marks the run ended.
            if (stopping_ || !running_.exchange(false)) {
                sendScriptStatus(run.client, {{"Command", "StopScripts"}}, kUserAborted);
                return;
            }
            const json data = {{"Message", "Script Stopped"}};
            replies_.sendSuccessCompactData(named(run.client, "StopScripts"), "StopScripts",
                                            toCompactText(data));
            sendScriptStatus(run.client, json::object(), kSuccess);
            return;
        }
    } catch (const std::exception& e) {
        // The failure path below.
        if (run.failure.empty()) run.failure = runFailure(e);
    }
    try {
        stopStarted(run, kUndoAfterFailure);
    } catch (const std::exception&) {
    }
    // Cleared after the undo pass, which may need the command lock: a command that finds no run
    // active may then wait for the thread's end. Cleared before the reply, so a client that
    // answers it with a new run finds none running. A row that failed because a stop cut the run
    // short (a row under way whose workload the stop took back) ends it aborted, not failed.
    if (stopping_ || !running_.exchange(false)) {
        sendScriptStatus(run.client, {{"Command", "StopScripts"}}, kUserAborted);
        return;
    }
    // A run that failed past its checks without a row saying so (a row without an operation) still
    // ends "Execution Failed": a client that follows the script's state would otherwise wait on
    // "Execution In-Progress" for ever.
    if (run.failure.empty()) run.failure = "The run ended early.";
    if (begun && !run.failureReported) sendScriptStatus(run.client, {{"Message", run.failure}}, kFailure);
    // The reply says why, also to a client that reads no status (the command line).
    sendError(run.client, " Error running the script. " + run.failure);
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
    run->workloadCatalogue = workloadCatalogue_;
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
    stopping_ = false;
    running_ = true;
    const json data = {{"Message", "Script execution started"}};
    sendSuccess(client, &data);
    try {
        scriptThread_ = std::thread(&ScriptCmdHandler::ExecuteScriptsThread, this, run);
    } catch (const std::system_error&) {
        running_ = false;
        sendError(client, " Error running the script. The run could not be started.");
    }
}

bool ScriptCmdHandler::stopRun(std::int32_t funcCall, const CommMsg* undoClient) {
    std::optional<Run> undoRun;
    {
        std::lock_guard lock(mutex_);
        if (running_ && run_) {
            undoRun = *run_;
            stopping_ = true;  // before the pass below: no row starts while it takes things back
        }
    }
    UndoEntries undone;
    // A row under way that launches workers ends its launch at once rather than make the undo,
    // which waits for it, wait for every worker; released once the run has ended.
    struct Hold {
        WorkloadsController* held = nullptr;
        ~Hold() {
            if (held != nullptr) held->holdStarts(false);
        }
    } hold;
    if (undoRun && deps_.workloads) {
        hold.held = &deps_.workloads();
        hold.held->holdStarts(true);
    }
    if (undoRun) {
        // Waits for the command lock as a command does (a stop that holds it takes it again).
        undoRun->abort = std::stop_token();
        if (undoClient != nullptr) undoRun->client = *undoClient;
        // What the script started is taken back while it still runs; then the run is stopped.
        undone = undoEntries();
        undo(*undoRun, funcCall, undone);
    }
    bool active = false;
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            // Also ends the thread's wait for the command lock, which the caller may hold.
            abort_.request_stop();
            active = running_.exchange(false);
        }
        if (scriptThread_.joinable()) scriptThread_.join();
    }
    if (undoRun) {
        // A row that was under way during the pass above may have started something after it:
        // what the registry gained since, and every workload entry, whose stop is silent when
        // nothing of its kind runs.
        UndoEntries left = undoEntries();
        std::erase_if(left, [&](const auto& entry) {
            return entry.second != &ScriptCmdHandler::runStopWorkload && undone.count(entry.first) != 0;
        });
        undo(*undoRun, funcCall, left);
    }
    return active;
}

void ScriptCmdHandler::shutdown() {
    stopRun(kUndoOnDestruction, nullptr);
}

void ScriptCmdHandler::StopScripts(const json&, const CommMsg& client) {
    stopRun(kUndoOnStop, &client);
    const json data = {{"Message", "Script Stopped"}};
    sendSuccess(client, &data);
}

}  // namespace vorn
