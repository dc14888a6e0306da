/*
 * Two threads share the work of a session. The main thread copies what the worker needs out of the
 * parser, then posts the request list; the worker takes replies from a queue and answers them with
 * follow-up requests or console output. A monitor runs through common data, monitor data, the
 * monitor list and the start of the values; a log through its header; a script through reading,
 * loading and execution. Parsed facts cross threads under factsMutex_, and listMutex_ orders the
 * list's posts against the closing stop requests. The worker must already be running while the
 * list is posted, because a script request makes the main thread wait for the worker's verdict.
 */
#include "cli/CliOrchestrator.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <ostream>

#include "sdk/numbers/Numbers.h"

namespace vorn {

using nlohmann::json;

namespace {

// Four frames: the worker loop wraps its index at 4, so a longer or shorter string needs that
// modulus changed too.
constexpr const char* kSpinner = "-\\|/";

// Strict on shape: a reply without a "CommandStatus" object, or with a "Status" other than exactly
// "Success", counts as failed. The find on a reply that is no object gives end(), so such input
// also ends as false instead of throwing.
bool succeeded(const json& reply) {
    const auto status = reply.find("CommandStatus");
    if (status == reply.end() || !status->is_object()) return false;
    const auto text = status->find("Status");
    return text != status->end() && *text == "Success";
}

// The JSON form of the reply's "CommandStatus" "Message" (null when missing).
std::string messageOf(const json& reply) {
    const auto status = reply.find("CommandStatus");
    if (status == reply.end() || !status->is_object()) return "null";
    const auto message = status->find("Message");
    // dump keeps the JSON quotes, so a message text of No file is shown as "No file" with its
    // quotes, and an object is shown whole.
    return message == status->end() ? "null" : message->dump();
}

// Removes quotes anywhere in the text, not just an enclosing pair: "a "b"" becomes a b.
std::string withoutQuotes(std::string text) {
    std::erase(text, '"');
    return text;
}

bool isArray(const json& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_array();
}

// Copies a member out when it is there with the right type, text for a std::string and an integer
// otherwise. On a missing key or another type (3.5 or "3" for an integer) it returns false and
// leaves out untouched, so callers can preset a default and ignore the result, as addMemFeatures
// does for channel and slot.
template <class T>
bool read(const json& object, const char* key, T& out) {
    const auto found = object.find(key);
    if (found == object.end()) return false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return false;
    } else {
        if (!found->is_number_integer()) return false;
    }
    out = found->get<T>();
    return true;
}

}  // namespace

// printer_ is built from io_, which works because the class declares io_ before printer_; members
// are initialized in declaration order. The printer chooses std::cout for itself since the null
// streams in io_ are replaced later, in the body.
CliOrchestrator::CliOrchestrator(const CliCommandParser& parser, CliIo io)
    : parser_(parser), io_(std::move(io)), printer_(io_.out != nullptr ? *io_.out : std::cout) {
    if (io_.out == nullptr) io_.out = &std::cout;
    if (io_.err == nullptr) io_.err = &std::cerr;
}

// Destroying a std::thread that is still joinable terminates the process, so the timer is
// cancelled and joined here even if the worker loop never ran.
CliOrchestrator::~CliOrchestrator() {
    stopTimeout();
}

// Runs on whichever thread posted the request. Queueing alone keeps the handling on the worker, so
// a follow-up posted from react does not re-enter react.
void CliOrchestrator::sendResultMsg(CommMsg message) {
    responses_.push(std::move(message));
}

void CliOrchestrator::postToTargetSvc(CommMsg message) {
    io_.post(std::move(message));
}

// The worker can be asleep in two places, the pause between spinner frames and the wait for a
// reply, so both are woken. The first wake also reaches a main thread in waitForScriptStart.
void CliOrchestrator::interrupt() {
    {
        std::lock_guard lock(idleMutex_);
        interrupted_ = true;
    }
    idleCv_.notify_all();
    responses_.interrupt();
}

std::string CliOrchestrator::waitForResponse() {
    responses_.waitFor(10);
    return responses_.tryPop().getData();
}

// The signal flag has no notification attached; it is noticed when a loop comes round to this
// check, which is why the waits around it are kept short.
bool CliOrchestrator::stopRequested() const {
    return interrupted_ || (io_.stop != nullptr && *io_.stop == SIGINT);
}

// Lowers running_ if it is still up; a second call changes nothing. The worker sees it at its next
// loop check and goes on to the closing sequence.
void CliOrchestrator::onNoMessages() {
    bool expected = true;
    running_.compare_exchange_strong(expected, false);
}

void CliOrchestrator::postCmdsToTargetSvc() {
    std::vector<CommMsg> messages;
    try {
        parser_.parseInputString();
    } catch (...) {
        // The requests built before the failure are not posted: the run ends here.
        onNoMessages();
        throw;
    }
    messages = parser_.getMessages();
    {
        // Everything the worker may read is stored here, before the first request goes out, since
        // a reply can be handled while this thread is still posting.
        std::lock_guard lock(factsMutex_);
        scriptPath_ = parser_.optionText("-s");
        monitorComponent_ = parser_.monitorComponent;
        cpuMonitorSelection_ = parser_.cpuMonitorSelection();
        // all_of holds for an empty list, hence the separate check. A list of one StartMonitor
        // gives true; StartMonitor with StartLogging gives false, so that an empty CPU table does
        // not end the logging.
        monitorOnly_ = !messages.empty() && std::ranges::all_of(messages, [](const CommMsg& m) {
            return json::parse(m.data()).value("Command", "") == "StartMonitor";
        });
        stopWorkload_ = parser_.buildStopWorkload();
        notices_ = parser_.notices();
        requestRefused_ = parser_.requestRefused();
        // postEndToTargetSvc skips a message without data, so clearing this one keeps a refused
        // run from stopping a workload it never started.
        if (parser_.runRefused()) stopWorkload_ = CommMsg();
    }
    if (parser_.runRefused()) {
        // A package or processor no machine here has: the refusal says so and nothing starts.
        runFailed_ = true;
        // runFailed_ is set and the notices are stored before running_ drops: the worker may close
        // the run as soon as it sees the change.
        onNoMessages();
        return;
    }
    if (messages.empty()) {
        // Options that start nothing (unknown, refused or read by nothing) make a run that does
        // nothing: it says so and fails.
        nothingAsked_ = true;
        // Both flags go up before running_ drops, because the worker reads nothingAsked_ right
        // after leaving its loop. With no messages the loops below have nothing to do.
        runFailed_ = true;
        onNoMessages();
    }
    std::vector<std::string> commands;
    // The names are taken beforehand because posting moves messages out and a StartLogging entry
    // is replaced on the way; the look back at the previous entry below needs the name as it was
    // asked for.
    for (const auto& message : messages) commands.push_back(json::parse(message.data()).value("Command", ""));
    for (std::size_t at = 0; at < messages.size(); ++at) {
        // The script is loaded and passes its checks before anything else of the run starts: a
        // file that cannot run ends the run with nothing started.
        if (at > 0 && commands[at - 1] == "GetScriptData" && !waitForScriptStart()) break;
        auto& message = messages[at];
        // A run that already ended posts nothing more: its end requests came last.
        std::lock_guard posting(listMutex_);
        // Checked under listMutex_, which the worker also holds while it lowers running_ and posts
        // the stop requests. A request therefore goes out ahead of them, or this check sees the
        // run over and drops it.
        if (stopRequested() || !running_) break;
        const json request = json::parse(message.data());
        const std::string command = request.value("Command", "");
        // The request itself is not posted here. It is kept as the selection from which the
        // monitor list is built, and react posts a bare StartMonitor once that list has been
        // accepted.
        if (command == "StartMonitor") {
            sendGetCommonData(message);
            continue;
        }
        // The timer starts just before the request that carries the limit is posted, so the time
        // spent in the post counts towards it.
        if (const auto limit = request.find("TimeToExecute"); limit != request.end())
            startTimeout(limit->get<int>());
        // Goes through postCommonData so that commonDataForLog_ gains an entry for this request as
        // well; a direct post would shift the pairing of later replies.
        if (command == "GetCommonData") {
            postCommonData(false);
            continue;
        }
        // Raised before the post, so the worker asks after the workers of the load from then on.
        // Other kinds of workload leave the flag down.
        if (command == "StartWorkload") {
            for (const auto& entry : request.value("params", json::array())) {
                if (entry.is_object() && entry.value("workload", "") == "CPU") cpuWorkloadStarted_ = true;
            }
        }
        if (command == "StartLogging") {
            // Logging writes into the file its header prepared, and the header writes the system
            // information file from the common data: the server's request list asks for logging
            // alone, so it takes the chain the client's list starts with.
            postCommonData(true);
            message = CommMsg(std::string(R"({"Command":"GetLogHeaderServer"})"));
            // Counted before the post: the worker may take the reply from the queue before
            // postToTargetSvc returns here, and with a count of 0 it would ignore the header and
            // never start the log.
            ++ownLogHeaders_;
        } else if (command == "GetLogHeaderServer") {
            ++ownLogHeaders_;
        }
        postToTargetSvc(std::move(message));
    }
}

// Blocks the main thread between the script request and the rest of the list. The worker does the
// actual steps and reports through settleScript, so this must not be called on the worker.
bool CliOrchestrator::waitForScriptStart() {
    // Bounded: a script chain that never answers leaves the rest of the run to go on as asked.
    constexpr auto kBound = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::unique_lock lock(idleMutex_);
    while (scriptState_ == ScriptState::Pending && !stopRequested() && running_ &&
           std::chrono::steady_clock::now() < deadline) {
        // In slices: a stop signal flag is read, not notified.
        idleCv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    // False comes from Over alone. A wait that ran out, or was cut short by a stop, leaves Pending
    // and gives true; in the stop case the caller's own check before posting ends the list.
    return scriptState_ != ScriptState::Over;
}

// Over is final: a later call with true finds the state no longer Pending and leaves it. Runs can
// still turn into Over when the loop ends.
void CliOrchestrator::settleScript(bool runs) {
    {
        std::lock_guard lock(idleMutex_);
        if (!runs) {
            scriptState_ = ScriptState::Over;
        } else if (scriptState_ == ScriptState::Pending) {
            scriptState_ = ScriptState::Runs;
        }
    }
    idleCv_.notify_all();
}

void CliOrchestrator::sendGetCommonData(const CommMsg& startMonitorRequest) {
    {
        // Recorded before the request goes out: its reply may be handled at once.
        std::lock_guard lock(factsMutex_);
        pendingMonitorRequest_ = json::parse(startMonitorRequest.data());
    }
    postCommonData(false);
}

void CliOrchestrator::postCommonData(bool forLog) {
    {
        // Replies come in the order of the requests: only the main thread posts GetCommonData.
        std::lock_guard lock(factsMutex_);
        // One entry per request, taken off the front by its reply. A log followed by a monitor
        // gives true, false: the first reply belongs to the log, the second goes on to the monitor
        // data. The entry must be in place before the post, or a fast reply would find the queue
        // empty.
        commonDataForLog_.push_back(forLog);
    }
    postToTargetSvc(CommMsg(std::string(R"({"Command":"GetCommonData"})")));
}

void CliOrchestrator::sendGetMonitorData() {
    postToTargetSvc(CommMsg(std::string(R"({"Command":"GetMonitorData"})")));
}

// timeoutTaskMutex_ is held from the join to the new thread, so stopTimeout cannot slip in
// between. If it has set its flag first, no thread starts; if it comes later, it finds the new
// thread and joins it.
void CliOrchestrator::startTimeout(int seconds) {
    std::lock_guard task(timeoutTaskMutex_);
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // timer has to finish first.
    if (timeoutTask_.joinable()) timeoutTask_.join();
    {
        std::lock_guard lock(timeoutMutex_);
        if (timeoutCancelled_) return;
    }
    timeoutTask_ = std::thread([this, seconds] { timeoutThread(seconds); });
}

void CliOrchestrator::stopTimeout() {
    {
        // The flag is set before the task mutex is taken: a timer being started at this moment is
        // then joined below, and its wait ends at once because the predicate already holds.
        std::lock_guard lock(timeoutMutex_);
        timeoutCancelled_ = true;
    }
    timeoutCv_.notify_all();
    std::lock_guard task(timeoutTaskMutex_);
    if (timeoutTask_.joinable()) timeoutTask_.join();
}

// The message is pushed after a cancelled wait as well as after a full one. During the run only
// the elapsed time gets here; cancelling happens in the closing sequence or the destructor, when
// the loop no longer reads the queue. The predicate guards against spurious wakes and against a
// cancel that came before the wait began.
void CliOrchestrator::timeoutThread(int seconds) {
    std::unique_lock lock(timeoutMutex_);
    timeoutCv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return timeoutCancelled_; });
    responses_.push(CommMsg(std::string(R"({"Command":"Timeout"})")));
}

bool CliOrchestrator::cpuWorkloadEnded() {
    if (!cpuWorkloadStarted_ || !io_.cpuWorkloadEnded) return false;
    const std::string why = io_.cpuWorkloadEnded();
    if (why.empty()) return false;
    // Workers that have all ended load nothing: the run is over and did not do what it was asked.
    writeLine("CPU workload ended: " + why);
    runFailed_ = true;
    return true;
}

// The swap empties the shared list, so the repeated calls from the loop and the closing sequence
// print nothing twice, and the console is written without holding the mutex.
void CliOrchestrator::printNotices() {
    std::vector<std::string> notices;
    {
        std::lock_guard lock(factsMutex_);
        notices.swap(notices_);
    }
    for (const auto& notice : notices) writeLine(notice);
}

void CliOrchestrator::writeLine(const std::string& text) {
    *io_.out << text << std::endl;
}

// Each turn takes one reply or, when none came, draws a spinner frame and pauses. The loop ends on
// a stop, on running_ being lowered, on a workload whose workers have all ended, or on react
// returning true; each of these goes through the same closing steps.
void CliOrchestrator::startCliExcecution() {
    std::size_t spinner = 0;
    while (!stopRequested() && running_) {
        const std::string text = waitForResponse();
        // Set before the first request went out: they come before what its replies print.
        printNotices();
        // Asked on turns with a reply too, so a steady stream of monitor values cannot hide that
        // the load has gone.
        if (cpuWorkloadEnded()) break;
        if (text.empty()) {
            *io_.out << kSpinner[spinner] << "\t\r" << std::flush;
            // Indexes run 0, 1, 2, 3 and back to 0; the carriage return makes the next output
            // overwrite the frame.
            spinner = (spinner + 1) % 4;
            std::unique_lock idle(idleMutex_);
            // idleCv_ is shared with the script wait, so a settleScript notification also arrives
            // here; the predicate sends the wait back to sleep unless the run was interrupted.
            idleCv_.wait_for(idle, std::chrono::milliseconds(200), [this] { return interrupted_.load(); });
            continue;
        }
        try {
            if (react(json::parse(text))) break;
        } catch (const std::exception& e) {
            // A reply that cannot be read or handled is reported and passed over.
            *io_.err << "Error: " << e.what() << "\n" << std::flush;
        }
    }
    // First of the closing steps, because the main thread may be held in waitForScriptStart; this
    // releases it with false, so the rest of the list is not posted.
    settleScript(false);
    stopTimeout();
    // Needed again because the loop may not have made a single turn: a refused or empty request
    // list can lower running_ before the worker first checks it.
    printNotices();
    if (nothingAsked_) {
        bool refusedRequest = false;
        {
            std::lock_guard lock(factsMutex_);
            refusedRequest = requestRefused_;
        }
        // A workload or monitor that was asked for and refused is no run that asked for nothing.
        writeLine(refusedRequest
                      ? "Nothing to run: what was asked for was refused (Vorn -h lists the options)"
                      : "Nothing to run: no workload, monitoring, logging or script was asked for "
                        "(Vorn -h lists the options)");
    }
    writeLine("Please wait application is closing !!!");
    // Taking the lock waits for a list request that is being posted. Once running_ is down under
    // it, the main thread posts nothing more and the stop requests come last.
    std::lock_guard posting(listMutex_);
    running_ = false;
    postEndToTargetSvc();
}

// A reply without a text "Command" is ignored, as is a command that matches no branch. Branches
// that return true end the run, most after setting runFailed_; the time limit and the end of a
// script return true without it.
bool CliOrchestrator::react(const json& reply) {
    const auto commandOf = reply.find("Command");
    if (commandOf == reply.end() || !commandOf->is_string()) return false;
    const std::string& command = commandOf->get_ref<const std::string&>();
    std::ostream& out = *io_.out;
    const bool ok = succeeded(reply);

    // Pushed by the timer and not a reply, so it has no status to look at.
    if (command == "Timeout") return true;
    if (command == "GetCommonData") {
        bool forLog = false;
        bool monitorAsked = false;
        {
            std::lock_guard lock(factsMutex_);
            // Taken off before the status is looked at, so that a failed reply uses up its entry
            // too. Left in place, it would be matched with the next reply and send the log's data
            // down the monitor chain, or the reverse.
            if (!commonDataForLog_.empty()) {
                forLog = commonDataForLog_.front();
                commonDataForLog_.pop_front();
            }
            // The parser names a component exactly when it asks for a monitor chain.
            monitorAsked = !monitorComponent_.empty();
        }
        if (!ok) return false;
        // The log's common data is shown unless the monitor chain of the run shows it.
        if (!forLog || !monitorAsked) printer_.printStaticInfo(reply);
        // Only the monitor chain goes on to ask for the feature tree; the log's common data ends
        // here.
        if (!forLog) sendGetMonitorData();
        return false;
    }
    if (command == "GetMonitorData") return onGetMonitorData(reply);
    if (command == "AddToMonitorList") {
        if (ok) {
            // The engine pushes values only while its monitor view is on.
            postToTargetSvc(CommMsg(std::string(R"({"Command":"MonitorView"})")));
            postToTargetSvc(CommMsg(std::string(R"({"Command":"StartMonitor"})")));
        }
        return false;
    }
    if (command == "StartMonitor") {
        // Without "Data" there are no values to print; the reply is passed over and the run goes
        // on.
        if (!ok || !reply.contains("Data")) return false;
        std::string component;
        {
            std::lock_guard lock(factsMutex_);
            component = monitorComponent_;
        }
        // The table is built again before each print from the uids last listed, then filled from
        // this reply.
        if (component == "cpu") {
            buildCpuTable();
            printer_.printIndexValueInfo(reply, cpuFeatureUnits_, "cpu");
        } else if (component == "mem") {
            printer_.buildMemValueTree(memFeatureNames_, memFeatureUids_);
            printer_.printIndexValueInfo(reply, memFeatureUnits_, "mem");
        }
        return false;
    }
    if (command == "GetLogHeaderServer") {
        // Only a header this run asked for starts logging (a script's own log rows answer too).
        int own = ownLogHeaders_.load();
        // Takes one off the count only while it is above 0. A failed exchange reloads own, so a
        // header counted by the main thread in between is not lost. With a count of 1, the first
        // reply lowers it to 0 and starts the log; a second finds 0 and is ignored. A plain
        // decrement would go to -1 there and cost the run its next header.
        while (own > 0 && !ownLogHeaders_.compare_exchange_weak(own, own - 1)) {
        }
        if (own <= 0) return false;
        if (ok) {
            postToTargetSvc(CommMsg(std::string(R"({"Command":"StartLogging"})")));
            return false;
        }
        writeLine("Start logging failed. " + messageOf(reply));
        runFailed_ = true;
        return true;
    }
    if (command == "GetTargetInfo") {
        if (ok && isArray(reply, "Data")) {
            std::string text = "\nQuorl(R) Vorn Studio\n\n";
            // The generic handler names the row members in lower case.
            for (const auto& row : reply["Data"]) {
                // at throws when neither spelling is present, and get throws when the member is no
                // text. The worker loop then reports the reply as an error and goes on; no row has
                // been printed yet, since the text is written in one piece after the loop.
                const auto& key = row.contains("Key") ? row["Key"] : row.at("key");
                const auto& value = row.contains("Value") ? row["Value"] : row.at("value");
                text += withoutQuotes(key.get<std::string>()) + " : " +
                        withoutQuotes(value.get<std::string>()) + "\n\n";
            }
            out << text << std::flush;
            return false;
        }
        out << "Getting build and system information failed\n" << std::flush;
        runFailed_ = true;
        return true;
    }
    if (command == "LoadWorkspace") {
        // A workspace refused after the command line read it (changed in between) runs nothing
        // with settings nobody chose.
        if (ok) return false;
        writeLine("Loading workspace failed. " + messageOf(reply));
        runFailed_ = true;
        return true;
    }
    if (command == "StartLogging") {
        // A log that did not start is no run to report as executing.
        if (!ok) {
            writeLine("Start logging failed. " + messageOf(reply));
            runFailed_ = true;
            return true;
        }
        printSettingsBlock();
        return false;
    }
    if (command == "StartWorkload") {
        // A workload that did not start is no run to report as loading the machine.
        if (ok) return false;
        writeLine("Start workload failed. " + messageOf(reply));
        runFailed_ = true;
        return true;
    }
    // The path is copied under the lock because the main thread writes it; the script branches
    // below work on the copy.
    std::string script;
    {
        std::lock_guard lock(factsMutex_);
        script = scriptPath_;
    }
    // The script chain takes three steps, each posted on the success of the one before:
    // GetScriptData, LoadScript with the path as "Args", then ExecuteScripts. A failure at any of
    // them fails the run, and the closing sequence then releases the waiting main thread.
    if (command == "GetScriptData") {
        if (ok) {
            postToTargetSvc(CommMsg(toCompactText(json{{"Args", script}, {"Command", "LoadScript"}})));
            return false;
        }
        writeLine("Loading script failed. " + messageOf(reply));
        runFailed_ = true;
        return true;
    }
    if (command == "LoadScript") {
        if (ok) {
            postToTargetSvc(CommMsg(std::string(R"({"Command":"ExecuteScripts"})")));
            return false;
        }
        writeLine("Loading script failed. " + messageOf(reply));
        runFailed_ = true;
        return true;
    }
    if (command == "ExecuteScripts") {
        if (!ok) {
            writeLine("Scripts execution failed. " + messageOf(reply));
            runFailed_ = true;
            return true;
        }
        writeLine("Script File : " + script);
        // A successful reply that carries "Data" has its message printed but leaves the script
        // wait as it is; the reply without that member is the one that lets the rest of the list
        // go on.
        const auto data = reply.find("Data");
        if (data != reply.end() && data->is_object() && data->contains("Message"))
            writeLine((*data)["Message"].dump());
        // The reply without data: the script passed its checks and its rows run.
        if (data == reply.end()) settleScript(true);
        return false;
    }
    if (command == "ScriptCommandLineStatus") {
        printScriptStatus(reply);
        return false;
    }
    // Ends the run whatever the status says. The closing sequence posts a StopScripts of its own,
    // whose reply is no longer read because the loop has ended.
    if (command == "StopScripts") {
        writeLine("Script excution is completed");
        return true;
    }
    return false;
}

void CliOrchestrator::printSettingsBlock() {
    const AppSettings settings = io_.getSettings ? io_.getSettings() : AppSettings{};
    std::string text = "Executing Commandline application. Press Ctrl-c to quit\n\n";
    text += "Polling Time : " + std::to_string(settings.pollingTime) + " MilliSec\n\n";
    text += "Sync Period : " + std::to_string(settings.logSyncPeriod) + " MilliSec\n\n";
    // A limit of 30 is shown as 30 sec; 0 or a negative value means no limit and is shown as
    // Infinite.
    if (settings.timeToExecute > 0) {
        text += "Time to execute : " + std::to_string(settings.timeToExecute) + " sec\n\n";
    } else {
        text += "Time to execute : Infinite\n\n";
    }
    text += "Monitor log file : " + settings.currentLogFilePath + "\n\n";
    text += "Monitor log type : " + settings.logFormatUserSelection + "\n\n";
    *io_.out << text << std::flush;
}

// Values are printed in their JSON form, with quotes around texts. A key that is missing prints as
// null, while one that holds an empty text is left out: "Arg1":"" prints nothing, a push without
// "Arg1" prints null. "Index" and "Command" are printed in either case.
void CliOrchestrator::printScriptStatus(const json& push) {
    static const json kMissing;
    const json& data = push.contains("Data") ? push["Data"] : kMissing;
    const auto form = [&data](const char* key) {
        return data.is_object() && data.contains(key) ? data[key].dump() : std::string("null");
    };
    const auto notEmpty = [&data](const char* key) {
        return !(data.is_object() && data.contains(key) && data[key] == "");
    };
    std::string line = "Index : " + form("Index") + "\tCommand : " + form("Command") + "\t";
    for (const char* key : {"Component", "Arg1", "Arg2", "Arg3", "Arg4"}) {
        if (notEmpty(key)) line += form(key) + "\t";
    }
    if (notEmpty("Status")) line += form("Status") + "\n";
    *io_.out << line << std::flush;
}

// Posts the stops in the order workload, logging, scripts. The last two go out whether or not the
// run started a log or script. The caller holds listMutex_, so nothing in here may take it again.
void CliOrchestrator::postEndToTargetSvc() {
    CommMsg stopWorkload;
    {
        std::lock_guard lock(factsMutex_);
        stopWorkload = stopWorkload_;
    }
    // The elements of a braced list are const, so the loop takes each by value in order to move it
    // into the post.
    for (auto message :
         {stopWorkload, CliCommandParser::buildStopLogging(), CliCommandParser::buildStopScripts()}) {
        if (!message.data().empty()) postToTargetSvc(std::move(message));
    }
}

// The monitor list.

bool CliOrchestrator::onGetMonitorData(const json& reply) {
    const auto data = reply.find("Data");
    if (data != reply.end() && data->is_array()) {
        for (const auto& block : *data) {
            if (!block.is_object()) continue;
            for (const char* key : {"CPU", "MEM"}) {
                const auto tree = block.find(key);
                if (tree == block.end() || !tree->is_array()) continue;
                const std::string component = std::string(key) == "CPU" ? "cpu" : "mem";
                // The three passes must stay in this order. They go one level deeper each time,
                // and the level flags that addCpuFeatures reads only ever fall: both are up for
                // packages, the core flag is down for cores, both are down for threads. Reading
                // children first would file package values under a core.
                readTopNodes(*tree, component);
                readChildNodes(*tree, component);
                readGrandchildNodes(*tree, component);
            }
        }
    }
    json request;
    {
        std::lock_guard lock(factsMutex_);
        request = pendingMonitorRequest_;
    }
    const auto messages = buildAddToMonitorList(request);
    // The table shows what the run asked for (its features, packages and cores), not the whole tree.
    listedUids_.clear();
    for (const auto& message : messages) {
        const json list = json::parse(message.getData());
        // The uids are read back from the built request, so the table is limited to exactly what
        // is asked of the engine.
        for (const auto& uid : list["params"]["Args"]) listedUids_.insert(uid.get<std::int32_t>());
    }
    std::string component;
    bool monitorOnly = false;
    {
        std::lock_guard lock(factsMutex_);
        component = monitorComponent_;
        monitorOnly = monitorOnly_;
    }
    // Memory uids are in the list whatever the selection, so a list that is not empty does not
    // prove that a CPU value was found; the CPU uids are checked by themselves.
    const bool anyCpuValue = std::ranges::any_of(
        cpuFeatureUids_, [this](const auto& listed) { return listedUids_.contains(listed.second); });
    if (component == "cpu" && (!anyCpuValue || !namesATreeCore(request))) {
        // A selection that names nothing is refused as a range the options refuse: said, not
        // shown as a table without rows. A run that asked for nothing else is over, and failed.
        writeLine(emptyCpuTableRefusal());
        if (monitorOnly) runFailed_ = true;
        // No AddToMonitorList is posted on this path, so the monitor chain stops here. Alone, that
        // ends the run; next to a log or a workload, the rest carries on.
        return monitorOnly;
    }
    buildCpuTable();
    printer_.buildMemValueTree(memFeatureNames_, memFeatureUids_);
    for (auto message : messages) postToTargetSvc(std::move(message));
    return false;
}

// Compares zero-based cores: a "core-range" of 1, 2 becomes cores 0 and 1 and matches a tree with
// cores 0 to 7, while 9 becomes core 8 and does not. One match is enough.
bool CliOrchestrator::namesATreeCore(const json& request) const {
    // The cores a StartMonitor request names count from 1: n is core n - 1.
    std::set<std::int32_t> cores;
    if (request.is_object() && isArray(request, "params")) {
        for (const auto& entry : request["params"]) {
            if (!entry.is_object() || !isArray(entry, "core-range")) continue;
            for (const auto& n : entry["core-range"]) {
                if (n.is_number_integer()) cores.insert(n.get<std::int32_t>() - 1);
            }
        }
    }
    bool treeHasCores = false;
    for (const auto& [key, uid] : cpuFeatureUids_) {
        // Package rows are stored with core -1 and say nothing about which cores exist.
        if (key.second.core < 0) continue;
        treeHasCores = true;
        if (cores.contains(key.second.core)) return true;
    }
    // Package rows alone would show a core the machine lacks as if it were there.
    return !treeHasCores;
}

std::string CliOrchestrator::emptyCpuTableRefusal() const {
    std::string selection;
    {
        std::lock_guard lock(factsMutex_);
        selection = cpuMonitorSelection_;
    }
    // What the tree offers, counted as the options count: package CPUn is n + 1, core c is c + 1.
    std::int32_t lastPackage = -1;
    std::int32_t lastCore = -1;
    for (const auto& [key, uid] : cpuFeatureUids_) {
        const std::string& package = key.second.package;
        if (package.rfind("CPU", 0) == 0) {
            // Text after the prefix that yields no whole number is skipped: CPU1 gives 1, and a
            // bare CPU leaves lastPackage as it was.
            if (const auto n = numbers::whole(package.substr(3), 0, INT32_MAX)) {
                lastPackage = std::max(lastPackage, static_cast<std::int32_t>(*n));
            }
        }
        lastCore = std::max(lastCore, key.second.core);
    }
    std::string has;
    if (lastPackage < 0) {
        has = "this machine shows no CPU values";
    } else {
        has =
            "the table counts packages and cores from 1, 1 being CPU0 and Core0: this machine has packages 1";
        // With CPU0 alone and cores up to 7 the text reads "packages 1 and cores 1 to 8"; with
        // CPU1 as the highest it reads "packages 1 to 2". A tree of package rows alone keeps
        // lastCore at -1, and the cores are not mentioned.
        if (lastPackage > 0) has += " to " + std::to_string(lastPackage + 1);
        if (lastCore >= 0) has += " and cores 1 to " + std::to_string(lastCore + 1);
    }
    return "Refused: " + (selection.empty() ? std::string("-cm") : selection) +
           " names no value of this machine (" + has + "); no CPU values are shown";
}

// Names are collected from the listed rows and not taken from cpuFeatureNames_, so a feature of
// the tree that was not asked for does not reach the printer.
void CliOrchestrator::buildCpuTable() {
    std::set<std::string> names;
    CpuFeatureUids uids;
    for (const auto& [key, uid] : cpuFeatureUids_) {
        if (!listedUids_.contains(uid)) continue;
        names.insert(key.first);
        uids.emplace(key, uid);
    }
    printer_.buildCpuValueTree(names, uids);
}

// Runs while both level flags are still up, so CPU leaves found here become package rows.
void CliOrchestrator::readTopNodes(const json& tree, const std::string& component) {
    for (const auto& node : tree) {
        if (node.is_object() && node.contains("data")) readFeatureBlock(node["data"], component);
    }
}

void CliOrchestrator::readChildNodes(const json& tree, const std::string& component) {
    for (const auto& node : tree) {
        if (!node.is_object() || !isArray(node, "children")) continue;
        for (const auto& child : node["children"]) {
            if (!child.is_object() || !child.contains("data")) continue;
            // Lowered just before the first child with data is read. From here on leaves keep
            // their core number, and a tree without children never gets to this point.
            noCoreLevel_ = false;
            readFeatureBlock(child["data"], component);
        }
    }
}

void CliOrchestrator::readGrandchildNodes(const json& tree, const std::string& component) {
    for (const auto& node : tree) {
        if (!node.is_object() || !isArray(node, "children")) continue;
        for (const auto& child : node["children"]) {
            if (!child.is_object() || !isArray(child, "children")) continue;
            for (const auto& grandchild : child["children"]) {
                if (!grandchild.is_object() || !grandchild.contains("data")) continue;
                // Both flags go down, so leaves keep core and thread.
                noCoreLevel_ = false;
                noThreadLevel_ = false;
                readFeatureBlock(grandchild["data"], component);
            }
        }
    }
}

void CliOrchestrator::readFeatureBlock(const json& data, const std::string& component) {
    if (!data.is_object() || !isArray(data, "Features")) return;
    if (component == "cpu") addCpuFeatures(data["Features"]);
    if (component == "mem") addMemFeatures(data["Features"]);
}

void CliOrchestrator::addCpuFeatures(const json& leaves) {
    for (const auto& leaf : leaves) {
        // A leaf without its name, location, uid or unit is passed over.
        std::string name;
        std::string unit;
        std::int32_t package = 0;
        CpuLocation location;
        std::int32_t uid = 0;
        if (!leaf.is_object() || !read(leaf, "Name", name) || !leaf.contains("Param")) continue;
        const json& param = leaf["Param"];
        if (!param.is_object() || !read(param, "pkg", package) || !read(param, "core", location.core) ||
            !read(param, "thread", location.thread) || !read(param, "uid", uid) || !read(param, "unit", unit))
            continue;
        location.package = "CPU" + std::to_string(package);
        // emplace keeps the first name seen for a short name; later leaves that carry the same
        // short name do not replace it.
        if (std::string shortName; read(param, "feature", shortName))
            cpuNamesByShort_.emplace(shortName, name);
        const bool noCore = noCoreLevel_;
        const bool noThread = noThreadLevel_;
        // The level decides how much of the leaf's position counts. A leaf with pkg 0, core 3,
        // thread 1 is filed as CPU0, -1, -1 in the top pass, as CPU0, 3, -1 among the children and
        // as CPU0, 3, 1 among the grandchildren. The -1 marks a level that does not apply, and
        // findCpuUid has to be asked with the same marks.
        if (noCore && noThread) {
            location.core = -1;
            location.thread = -1;
        } else if (!noCore && noThread) {
            location.thread = -1;
        } else if (noCore) {
            continue;
        }
        auto& group = cpuFeatureGroups_[location];
        // The first leaf of a name at a location wins; a repeat leaves its uid and unit unchanged.
        // This also makes reading the same leaf again harmless.
        if (std::ranges::find(group, name) != group.end()) continue;
        group.push_back(name);
        cpuFeatureNames_.insert(name);
        cpuFeatureUids_[{name, location}] = uid;
        cpuFeatureUnits_[name] = unit;
    }
}

void CliOrchestrator::addMemFeatures(const json& leaves) {
    for (const auto& leaf : leaves) {
        std::string name;
        std::string unit;
        std::int32_t uid = 0;
        MemLocation location{"", kNoLevelName, kNoLevelName};
        if (!leaf.is_object() || !read(leaf, "Name", name) || !leaf.contains("Param")) continue;
        const json& param = leaf["Param"];
        if (!param.is_object() || !read(param, "displayMemName", location.memory) ||
            !read(param, "uid", uid) || !read(param, "unit", unit))
            continue;
        // Both are optional: when a key is missing, read leaves the kNoLevelName set above, so
        // memory without channel or slot names still gets a row.
        read(param, "displayMC-CNLName", location.channel);
        read(param, "displaySlotName", location.slot);
        auto& group = memFeatureGroups_[location];
        if (std::ranges::find(group, name) != group.end()) continue;
        group.push_back(name);
        memFeatureNames_.insert(name);
        memFeatureUids_[{name, location}] = uid;
        memFeatureUnits_[name] = unit;
    }
}

// Returns -1 when the tree has no such value. A core or thread of -1 asks for the row of the level
// above, not for a wildcard.
std::int32_t CliOrchestrator::findCpuUid(const std::string& package, std::int32_t core, std::int32_t thread,
                                         const std::string& feature) const {
    const auto found = cpuFeatureUids_.find({feature, CpuLocation{package, core, thread}});
    return found == cpuFeatureUids_.end() ? -1 : found->second;
}

std::vector<CommMsg> CliOrchestrator::buildAddToMonitorList(const json& request) const {
    std::vector<std::int32_t> cores;
    std::vector<std::string> packages;
    std::vector<std::string> features;
    std::vector<std::int32_t> uids;
    if (request.is_object() && isArray(request, "params")) {
        for (const auto& entry : request["params"]) {
            if (!entry.is_object()) continue;
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_array()) continue;
                if (key == "core-range") {
                    // The request counts from 1 and the tree from 0: core 1 is looked up as core
                    // 0, and package 1 below as CPU0.
                    for (const auto& n : value) cores.push_back(n.get<std::int32_t>() - 1);
                } else if (key == "features") {
                    for (const auto& name : value) features.push_back(name.get<std::string>());
                } else if (key == "pkg-range") {
                    for (const auto& n : value)
                        packages.push_back("CPU" + std::to_string(n.get<std::int32_t>() - 1));
                }
            }
        }
    }
    // "All" counts only as the first feature, and it then replaces the whole list with the names
    // read from the tree.
    if (!features.empty() && features.front() == "All")
        features.assign(cpuFeatureNames_.begin(), cpuFeatureNames_.end());
    // A "-cm" feature the tree names otherwise is the tree's feature of the same short name.
    for (auto& feature : features) {
        // A name the tree knows is used as it is. Otherwise its short name leads to the tree's
        // name; without a match the feature stays unchanged, finds no uid and adds nothing.
        if (cpuFeatureNames_.contains(feature)) continue;
        const auto shortName = cpuMonitorShortName(feature);
        if (shortName.empty()) continue;
        if (const auto found = cpuNamesByShort_.find(std::string(shortName)); found != cpuNamesByShort_.end())
            feature = found->second;
    }
    // Drops the -1 of findCpuUid, so combinations the machine lacks never reach the request.
    const auto add = [&uids](std::int32_t uid) {
        if (uid != -1) uids.push_back(uid);
    };
    // Each feature is looked up once per package and three times per core: the core row, thread 0
    // and thread 1. One feature on one package with two cores makes 1 + 2 * 3 = 7 lookups, of
    // which the existing ones are listed. Without a package in the request no CPU value is listed
    // at all.
    for (const auto& feature : features) {
        for (const auto& package : packages) {
            add(findCpuUid(package, -1, -1, feature));
            for (const auto core : cores) {
                add(findCpuUid(package, core, -1, feature));
                add(findCpuUid(package, core, 0, feature));
                add(findCpuUid(package, core, 1, feature));
            }
        }
    }
    // Every memory value read from the tree is listed, whatever the request names.
    for (const auto& [key, uid] : memFeatureUids_) uids.push_back(uid);
    // One message is built even when no uid was found, with an empty "Args".
    return {CommMsg(toCompactText(json{{"Command", "AddToMonitorList"}, {"params", {{"Args", uids}}}}))};
}

int runCli(CliOrchestrator& orchestrator, std::ostream& err) {
    // Started before the posting, since a script request makes postCmdsToTargetSvc wait for
    // replies that this thread handles.
    std::thread worker([&orchestrator] { orchestrator.startCliExcecution(); });
    int status = 0;
    try {
        orchestrator.postCmdsToTargetSvc();
    } catch (const std::exception& e) {
        err << "Error: " << e.what() << std::endl;
        status = 1;
    }
    // runFailed is read after the join because the worker can still set it while handling its last
    // replies. The join also keeps the orchestrator, held by reference, alive until the closing
    // sequence is through.
    worker.join();
    return orchestrator.runFailed() ? 1 : status;
}

}  // namespace vorn
