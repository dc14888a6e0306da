#pragma once
// What the memory and graphics workloads share to run their worker programs: the ownership test
// for programs the system does not ship, the installed file of a program, and ending a list of
// workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "workloads/WorkerProcess.h"

namespace vorn {

// Whether a program that the system does not ship may run from `file`: the file and its folder
// belong to root or to the user this process runs as, and neither is writable by group or
// others. A file that does not exist passes, so that its start fails as a missing file.
bool trustedWorkerProgram(const std::filesystem::path& file);

// The file a program name of the installation (with ".exe") is installed as here.
std::filesystem::path installedProgram(const std::filesystem::path& folder, const std::string& program);

// Kills every worker (exit code 0), then reaps each and closes its handle, within
// WorkerProcess::kTerminateAllMs in all (one that takes longer is reaped once it ends); empties the
// list.
void endWorkers(std::vector<WorkerProcess>& workers);

// Whether a worker of the list may still run: one that has ended is reaped by the look; a start
// that tests only record counts as running.
bool anyRunning(const std::vector<WorkerProcess>& workers);

// How a worker that has ended is told: "exit code 1: <the last line it wrote>", or the exit code
// alone when it kept or wrote none.
std::string exitText(const WorkerProcess& worker);

// Why a start is refused one of whose workers (`workers`, in launch order) has ended by the end of
// its launch pauses, as the error reply's reason; empty while every one runs (one that tests only
// record counts as running). Looking reaps the ended ones. Every one ended: ": every worker of
// <test> ended at once (the last with exit code ...)"; some: ": <ended> of <launched> workers of
// <test> ended at once (the first, <its label>, with exit code ...); every worker it launched has
// ended", the caller ending the others.
std::string endedAtStartReason(std::string_view test, const std::vector<const WorkerProcess*>& workers);

// 0, or kWorkersEnded with endedAtStartReason in the entry's "err" when a worker of `workers`
// listed from `from` on has ended. `mutex` guards the list and is held while looking.
std::int32_t refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test, std::mutex& mutex,
                                  const std::vector<WorkerProcess>& workers, std::size_t from);

// A workload's watch over its workers, on a thread of its own: `look` runs about four times a
// second until it answers false or the watch ends. Workers killed from outside are thus reaped, and
// the workload learns that nothing of it runs any more.
class WorkerWatch {
  public:
    WorkerWatch() = default;
    ~WorkerWatch() { end(); }
    WorkerWatch(const WorkerWatch&) = delete;
    WorkerWatch& operator=(const WorkerWatch&) = delete;

    // Ends the last watch, then watches with `look`.
    void start(std::function<bool()> look);
    // Ends the watch and waits for its thread; never call it holding a lock that `look` takes.
    void end();

  private:
    std::jthread thread_;
};

// Whether every listed worker has ended (looking reaps them, without waiting): the list is then
// emptied and `status` becomes null. The caller holds the lock that guards both. A workload asks
// it whenever its status is read, so that a run killed from outside counts as ended at once.
bool settleIfAllEnded(std::vector<WorkerProcess>& workers, nlohmann::json& status);

// How long a start waits, at most, for workers whose end is under way (killed from outside, their
// memory still being given back on a busy machine) before it counts them as running.
inline constexpr std::uint32_t kKilledWorkerExitBoundMs = 10000;

// Whether nothing of a run still runs: true when `status` is null, or once every listed worker has
// ended (the list is then emptied and `status` null); false at once while a worker runs on, a start
// that tests only record included. Workers whose end is under way are watched until they have
// ended, at most `boundMs`. `mutex` guards the list and the status; it is held while the workers
// are looked at, never across the wait.
bool runEndedWithin(std::mutex& mutex, std::vector<WorkerProcess>& workers, nlohmann::json& status,
                    std::uint32_t boundMs);

// A workload whose run ends when its workers end, killed from outside too.
class WorkerRun {
  public:
    virtual ~WorkerRun() = default;
    // Whether nothing of the run still runs, waiting at most `boundMs` for workers whose end is
    // under way; once every worker has ended, the run is over (its status null). A start asks it
    // before it refuses the kind as running.
    virtual bool runEnded(std::uint32_t boundMs) = 0;
    // The program ends: a start still launching workers, on whichever thread, launches no further
    // one (what it launched ends, and it fails with kStartStopped), nor does any later start. From
    // any thread; returns at once.
    virtual void stopLaunches() { launchesStopped_ = true; }
    // A script is being stopped: while held, a start launching workers on the script's thread ends
    // as stopLaunches ends it, so that the stop, which takes the start back, does not wait for the
    // whole launch; a start made while held launches nothing. Released once the script has ended.
    virtual void holdLaunches(bool held) { launchesHeld_ = held; }

  protected:
    // Whether a launch is to end before its next worker: the program's end, or a hold.
    bool launchesEnded() const { return launchesStopped_ || launchesHeld_; }
    bool programEnding() const { return launchesStopped_; }
    // Fails a start that a launch's end ended: kStartStopped, with the reason in the entry's "err".
    std::int32_t refuseStoppedStart(nlohmann::json& entry) const;

  private:
    std::atomic<bool> launchesStopped_{false};  // set by stopLaunches, for good
    std::atomic<bool> launchesHeld_{false};
};

// Watches a workload's `workers` (guarded by `mutex`): once every one has ended, the list is
// emptied and `status` becomes null, so that its level reads 0 while nothing of it runs.
void watchUntilAllEnded(WorkerWatch& watch, std::mutex& mutex, std::vector<WorkerProcess>& workers,
                        nlohmann::json& status);

}  // namespace vorn
