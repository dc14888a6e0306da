#include "workloads/WorkerProcesses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/win/SystemInfo.h"
#include "workloads/StatusWatch.h"
#include "workloads/WorkloadResults.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

bool ownedSafely(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "10 s", or "300 ms" for a bound that is no whole number of seconds.
std::string boundText(std::uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The system's text of an error code, without its line end; empty when it has none.
std::string systemText(std::uint32_t error) {
    char text[512] = {};
    if (win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            error, 0, text, sizeof text, nullptr) == 0)
        return {};
    std::string out = text;
    // It is quoted within a sentence: without its line end and full stop.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

}  // namespace

bool trustedWorkerProgram(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    return ownedSafely(file) && ownedSafely(file.parent_path());
}

fs::path installedProgram(const fs::path& folder, const std::string& program) {
    std::string name = program;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return folder / name;
}

WorkerList workersFrom(const WorkerList& workers, std::size_t from) {
    if (from >= workers.size()) return {};
    return WorkerList(workers.begin() + static_cast<std::ptrdiff_t>(from), workers.end());
}

std::string endWorkers(WorkerList& workers, std::uint32_t boundMs) {
    // Every worker is killed before any is reaped: they end side by side, and the stop waits for
    // the slowest one alone. Killed one after another, each waiting for the end of the one before
    // (a large memory worker gives back its memory first), they held the stop, and with it the
    // command thread, for many seconds.
    WorkerProcess::terminateAll(workers, boundMs);
    std::size_t left = 0;
    std::string name;  // of the first that has not ended
    for (const auto& worker : workers) {
        if (worker->ended()) continue;
        // Closing it would wait for it: it is let go, and reaped once it has ended (its handle
        // closed by whoever still holds it last, a look at it on another thread included).
        if (left++ == 0) name = worker->label().empty() ? std::string("a worker") : worker->label();
        worker->release();
    }
    workers.clear();
    if (left == 0) return {};
    if (left == 1)
        return name + " has not ended within " + boundText(boundMs) +
               " of its kill; it is reaped once it ends";
    return std::to_string(left) + " workers have not ended within " + boundText(boundMs) +
           " of their kill (the first, " + name + "); each is reaped once it ends";
}

std::string exitText(const WorkerProcess& worker) {
    std::string text = "exit code " + std::to_string(static_cast<std::int32_t>(worker.exitCode()));
    // Its own reason, where it gave one.
    if (const std::string said = worker.lastOutputLine(); !said.empty()) text += ": " + said;
    return text;
}

std::string lastEndedText(const WorkerProcess& worker) {
    return "the last with " + exitText(worker);
}

std::string endedAtStartReason(std::string_view test, const WorkerList& launched) {
    std::size_t ended = 0;
    const WorkerProcess* first = nullptr;
    const WorkerProcess* last = nullptr;
    // Every one is looked at, so that each that has ended is reaped now.
    for (const auto& worker : launched) {
        if (!worker->holdsProcess() || !worker->ended()) continue;
        ++ended;
        if (first == nullptr) first = worker.get();
        last = worker.get();
    }
    if (ended == 0) return {};
    const std::string name(test);
    if (ended == launched.size())
        return ": every worker of " + name + " ended at once (" + lastEndedText(*last) + ")";
    const std::string who = first->label().empty() ? std::string() : ", " + first->label() + ",";
    return ": " + std::to_string(ended) + " of " + std::to_string(launched.size()) + " workers of " + name +
           " ended at once (the first" + who + " with " + exitText(*first) +
           "); every worker it launched has ended";
}

std::int32_t refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test, const WorkerList& launched) {
    const std::string reason = endedAtStartReason(test, launched);
    if (reason.empty()) return 0;
    entry["err"] = reason;
    return kWorkersEnded;
}

std::string startFailure(const std::string& label, std::uint32_t error, const fs::path& file) {
    const std::string said = systemText(error);
    std::string text = label + " could not be started: " + (said.empty() ? "system error" : said) +
                       " (error " + std::to_string(error) + ")";
    // The system's text names no file: the one looked for is what the user has to put back.
    if ((error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) && !file.empty())
        text += ": " + file.string() + " is not there";
    return text;
}

std::string startFailureReason(const std::string& label, std::uint32_t error, const fs::path& file) {
    return ": " + startFailure(label, error, file) + "; every worker it launched has ended";
}

std::string endRunsTogether(const std::vector<WorkerRun*>& runs, std::uint32_t boundMs) {
    WorkerList workers;
    for (WorkerRun* run : runs) {
        WorkerList handed = run->handOverWorkers();
        workers.insert(workers.end(), handed.begin(), handed.end());
    }
    const std::string notEnded = endWorkers(workers, boundMs);
    for (WorkerRun* run : runs) run->finishEnd();
    return notEnded;
}

void WorkerWatch::start(std::function<bool()> look) {
    end();
    thread_ = std::jthread([look = std::move(look)](std::stop_token stop) {
        std::mutex mutex;  // for the wait alone
        std::condition_variable_any wake;
        while (!stop.stop_requested() && look()) {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
        }
    });
}

void WorkerWatch::end() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

std::int32_t WorkerRun::refuseStoppedStart(nlohmann::json& entry) const {
    entry["err"] = std::string(": the start was stopped while it launched its workers (") +
                   (launchesStopped_ ? "Vorn is ending" : "its script was stopped") +
                   "); every worker it launched has ended";
    return kStartStopped;
}

ListedWorkload::ListedWorkload(std::string announced, std::uint32_t endBoundMs)
    : announced_(std::move(announced)),
      endBoundMs_(endBoundMs != 0 ? endBoundMs : WorkerProcess::kTerminateAllMs) {}

ListedWorkload::~ListedWorkload() {
    StopProcesses();
}

std::int32_t ListedWorkload::Stop(nlohmann::json& entry) {
    const std::string notEnded = StopProcesses();
    if (notEnded.empty()) return 0;
    entry["err"] = ": " + notEnded;
    return kWorkersNotEnded;
}

nlohmann::json ListedWorkload::GetStatus() {
    std::lock_guard lock(mutex_);
    // Only a run answered as running: a start still launching has set no status yet.
    if (!status_.is_null()) settleIfAllEndedLocked();
    return status_;
}

bool ListedWorkload::settleIfAllEndedLocked() {
    if (workers_.empty()) return false;
    bool running = false;
    // Every worker is looked at, so that each one that has ended is reaped now; a start that tests
    // only record counts as running.
    for (const auto& worker : workers_) running = !worker->holdsProcess() || !worker->ended() || running;
    if (running) return false;
    status_ = nullptr;
    workers_.clear();
    return true;
}

bool ListedWorkload::runEnded(std::uint32_t /*boundMs*/) {
    std::lock_guard lock(mutex_);
    if (status_.is_null()) return true;
    for (const auto& worker : workers_) {
        // A start that tests only record counts as running; a look at one that has ended reaps it.
        if (!worker->holdsProcess() || !worker->ending()) return false;
    }
    // Every one has ended, or is ending (the kernel may hold it): the stop waits for those.
    settleIfAllEndedLocked();
    return true;
}

std::size_t ListedWorkload::listedWorkers() {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

WorkerList ListedWorkload::handOverWorkers() {
    watch_.end();
    WorkerList listed;
    bool ran = false;
    {
        std::lock_guard lock(mutex_);
        listed.swap(workers_);
        ran = !status_.is_null();
        status_ = nullptr;
    }
    // The kind's readers read 0 from now on: they poll again while the workers end.
    if (ran && !announced_.empty()) announceWorkloadStatus(announced_);
    return listed;
}

std::string ListedWorkload::StopProcesses() {
    WorkerList listed = handOverWorkers();
    return endWorkers(listed, endBoundMs_);
}

void ListedWorkload::addWorker(WorkerProcess worker) {
    auto held = std::make_shared<WorkerProcess>(std::move(worker));
    std::lock_guard lock(mutex_);
    workers_.push_back(std::move(held));
}

std::int32_t ListedWorkload::refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test,
                                                  std::size_t from) {
    WorkerList launched;
    {
        std::lock_guard lock(mutex_);
        launched = workersFrom(workers_, from);
    }
    return vorn::refuseIfEndedAtStart(entry, test, launched);
}

void ListedWorkload::answerRunning(const nlohmann::json& entry) {
    {
        std::lock_guard lock(mutex_);
        status_ = entry;
    }
    if (!announced_.empty()) announceWorkloadStatus(announced_);
    // Workers ended from outside load nothing: the kind's levels then read 0.
    watch_.start([this] {
        std::lock_guard lock(mutex_);
        if (workers_.empty()) return false;
        return !settleIfAllEndedLocked();
    });
}

}  // namespace vorn
