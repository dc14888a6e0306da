#include "workloads/WorkerProcesses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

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

void endWorkers(std::vector<WorkerProcess>& workers) {
    // Every worker is killed before any is reaped: they end side by side, and the stop waits for
    // the slowest one alone, at most WorkerProcess::kTerminateAllMs. Killed one after another, each
    // waiting for the end of the one before (a large memory worker gives back its memory first),
    // they held the stop, and with it the command thread, for many seconds.
    WorkerProcess::terminateAll(workers);
    // One still ending past the bound is reaped once it has ended: closing it would wait for it.
    for (WorkerProcess& worker : workers) {
        if (!worker.ended()) worker.release();
    }
    workers.clear();
}

bool anyRunning(const std::vector<WorkerProcess>& workers) {
    bool running = false;
    // Every worker is looked at, so that each one that has ended is reaped now.
    for (const WorkerProcess& worker : workers)
        running = !worker.holdsProcess() || !worker.ended() || running;
    return running;
}

std::string exitText(const WorkerProcess& worker) {
    std::string text = "exit code " + std::to_string(static_cast<std::int32_t>(worker.exitCode()));
    // Its own reason, where it gave one.
    if (const std::string said = worker.lastOutputLine(); !said.empty()) text += ": " + said;
    return text;
}

std::string endedAtStartReason(std::string_view test, const std::vector<const WorkerProcess*>& workers) {
    std::size_t ended = 0;
    const WorkerProcess* first = nullptr;
    const WorkerProcess* last = nullptr;
    // Every one is looked at, so that each that has ended is reaped now.
    for (const WorkerProcess* worker : workers) {
        if (!worker->holdsProcess() || !worker->ended()) continue;
        ++ended;
        if (first == nullptr) first = worker;
        last = worker;
    }
    if (ended == 0) return {};
    const std::string name(test);
    if (ended == workers.size())
        return ": every worker of " + name + " ended at once (the last with " + exitText(*last) + ")";
    const std::string who = first->label().empty() ? std::string() : ", " + first->label() + ",";
    return ": " + std::to_string(ended) + " of " + std::to_string(workers.size()) + " workers of " + name +
           " ended at once (the first" + who + " with " + exitText(*first) +
           "); every worker it launched has ended";
}

std::int32_t refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test, std::mutex& mutex,
                                  const std::vector<WorkerProcess>& workers, std::size_t from) {
    std::string reason;
    {
        std::lock_guard lock(mutex);
        std::vector<const WorkerProcess*> launched;
        for (std::size_t i = from; i < workers.size(); ++i) launched.push_back(&workers[i]);
        reason = endedAtStartReason(test, launched);
    }
    if (reason.empty()) return 0;
    entry["err"] = reason;
    return kWorkersEnded;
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

bool settleIfAllEnded(std::vector<WorkerProcess>& workers, nlohmann::json& status) {
    if (workers.empty() || anyRunning(workers)) return false;
    status = nullptr;
    workers.clear();
    return true;
}

bool runEndedWithin(std::mutex& mutex, std::vector<WorkerProcess>& workers, nlohmann::json& status,
                    std::uint32_t boundMs) {
    constexpr auto kLookEvery = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (status.is_null()) return true;
            bool ending = false;
            for (const WorkerProcess& worker : workers) {
                // A start that tests only record counts as running.
                if (!worker.holdsProcess()) return false;
                if (worker.ended()) continue;  // the look reaps it
                if (!worker.ending()) return false;
                ending = true;
            }
            if (!ending) return settleIfAllEnded(workers, status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLookEvery);
    }
}

void watchUntilAllEnded(WorkerWatch& watch, std::mutex& mutex, std::vector<WorkerProcess>& workers,
                        nlohmann::json& status) {
    watch.start([&mutex, &workers, &status] {
        std::lock_guard lock(mutex);
        if (workers.empty()) return false;
        return !settleIfAllEnded(workers, status);
    });
}

std::int32_t WorkerRun::refuseStoppedStart(nlohmann::json& entry) const {
    entry["err"] = std::string(": the start was stopped while it launched its workers (") +
                   (launchesStopped_ ? "Vorn is ending" : "its script was stopped") +
                   "); every worker it launched has ended";
    return kStartStopped;
}

void WorkerWatch::end() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace vorn
