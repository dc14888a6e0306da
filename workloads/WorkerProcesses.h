#pragma once
// What every workload shares to run its worker programs: the ownership test for programs the
// system does not ship, the installed file of a program, the list its workers are held in, the one
// way a list of workers is ended, and the one check of a start whose workers ended at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/IWorkloadApi.h"
#include "workloads/WorkerProcess.h"

namespace vorn {

// Whether a program that the system does not ship may run from `file`: the file and its folder
// belong to root or to the user this process runs as, and neither is writable by group or
// others. A file that does not exist passes, so that its start fails as a missing file.
bool trustedWorkerProgram(const std::filesystem::path& file);

// The file a program name of the installation (with ".exe") is installed as here.
std::filesystem::path installedProgram(const std::filesystem::path& folder, const std::string& program);

// A workload's workers, in launch order. Each is shared, so that a wait on one or a look at it
// needs no lock of the list, and a worker being ended outlives its removal from the list.
using WorkerList = std::vector<std::shared_ptr<WorkerProcess>>;

// The workers listed from `from` on.
WorkerList workersFrom(const WorkerList& workers, std::size_t from);

// Kills every worker (exit code 0) and then waits for their ends, `boundMs` at most in all; empties
// the list. A worker still not ended by then (held by the kernel: frozen, in an uninterruptible
// wait) is let go and reaped once it ends. Empty when every one has ended, else what a stop says of
// those that have not: "membw_stress on processor 3 has not ended within 10 s of its kill; it is
// reaped once it ends" or "2 workers have not ended within 10 s of their kill (the first,
// ...); each is reaped once it ends".
std::string endWorkers(WorkerList& workers, std::uint32_t boundMs = WorkerProcess::kTerminateAllMs);

// How a worker that has ended is told: "exit code 1: <the last line it wrote>", or the exit code
// alone when it kept or wrote none.
std::string exitText(const WorkerProcess& worker);
// How the last of a run's workers to end is told: "the last with exit code ...".
std::string lastEndedText(const WorkerProcess& worker);

// Why a start is refused one of whose workers (`launched`, in launch order) has ended by the end of
// its launch pauses, as the error reply's reason; empty while every one runs (one that tests only
// record counts as running). Looking reaps the ended ones. Every one ended: ": every worker of
// <test> ended at once (the last with exit code ...)"; some: ": <ended> of <launched> workers of
// <test> ended at once (the first, <its label>, with exit code ...); every worker it launched has
// ended", the caller ending the others.
std::string endedAtStartReason(std::string_view test, const WorkerList& launched);

// 0, or kWorkersEnded with endedAtStartReason in the entry's "err" when one of `launched` has ended.
std::int32_t refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test, const WorkerList& launched);

// Why the worker `label` could not be created from `file` (`error`, a system error code; a program
// the installation lacks, found so before the start, is ERROR_FILE_NOT_FOUND as a start finds it):
// "peak_stress on processor 237 could not be started: Too many open files (error 4)"; where the
// system found no file, also the one it looked for: "plr_stress on processor 0 could not be
// started: The system cannot find the file specified (error 2): /opt/vorn/plr_stress is not there".
std::string startFailure(const std::string& label, std::uint32_t error, const std::filesystem::path& file);
// The same as a start's refusal: ": ...; every worker it launched has ended", the caller ending the
// others.
std::string startFailureReason(const std::string& label, std::uint32_t error,
                               const std::filesystem::path& file);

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

// How long a start waits, at most, for a run's launch under way (a pmax cycle's, a turbo check
// step's) to tell whether it loads, before it counts the run as running.
inline constexpr std::uint32_t kRunLaunchBoundMs = 10000;

// A workload whose run ends when its workers end, killed from outside too.
class WorkerRun {
  public:
    virtual ~WorkerRun() = default;
    // Whether nothing of the run runs of its own any more: every worker has ended or its end is
    // under way (killed, from outside too, its memory still being given back, or held by the
    // kernel), so that a stop ends the run within its bound; once every worker has ended, the run
    // is over (its status null). Waits at most `boundMs` for a launch under way. A start asks it
    // before it refuses the kind as running, and ends such a run as a stop does.
    virtual bool runEnded(std::uint32_t boundMs) = 0;
    // The program ends: a start still launching workers, on whichever thread, launches no further
    // one (what it launched ends, and it fails with kStartStopped), nor does any later start. From
    // any thread; returns at once.
    virtual void stopLaunches() { launchesStopped_ = true; }
    // A script is being stopped: while held, a start launching workers on the script's thread ends
    // as stopLaunches ends it, so that the stop, which takes the start back, does not wait for the
    // whole launch; a start made while held launches nothing. Released once the script has ended.
    virtual void holdLaunches(bool held) { launchesHeld_ = held; }
    // The program ends: the run ends but for its workers, which it no longer lists and hands over
    // for the caller to end together with every other run's (endRunsTogether).
    virtual WorkerList handOverWorkers() { return {}; }
    // Once the workers handed over have ended or been let go: what the run's end does after them
    // (the CPU run puts back the power limits and turbo it changed).
    virtual void finishEnd() {}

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

// The program's end: every run hands over its workers, which are killed first and then waited for
// together, `boundMs` at most in all (a worker the kernel holds in each of several kinds costs one
// bound, not one each); then each run finishes its end. What endWorkers says of them all.
std::string endRunsTogether(const std::vector<WorkerRun*>& runs,
                            std::uint32_t boundMs = WorkerProcess::kTerminateAllMs);

// A workload whose run is its list of workers and its status, the running request: the memory,
// graphics and card workloads. Its run is over once every worker has ended, killed from outside
// too; a stop ends every worker.
class ListedWorkload : public api::IWorkloadApi, public WorkerRun {
  public:
    // `announced`: the kind whose readers are told when its run starts and ends ("MEM", "GFX"), or
    // empty; `endBoundMs`: how long a stop waits for its workers' ends (0: ten seconds).
    ListedWorkload(std::string announced, std::uint32_t endBoundMs);
    // Ends every worker.
    ~ListedWorkload() override;
    ListedWorkload(const ListedWorkload&) = delete;
    ListedWorkload& operator=(const ListedWorkload&) = delete;

    std::int32_t Init() override { return 0; }
    // Ends every worker: 0, or kWorkersNotEnded with what endWorkers says in the entry's "err" when
    // one has not ended within the bound (the kind is free all the same).
    std::int32_t Stop(nlohmann::json& entry) override;
    // A copy taken under the workload's lock: null while idle, else the running request.
    nlohmann::json GetStatus() override;
    bool runEnded(std::uint32_t boundMs) override;

    // Ends the watch, forgets the status and hands over every listed worker.
    WorkerList handOverWorkers() override;

    std::size_t listedWorkers();
    // Ends every worker and forgets the status; what endWorkers says.
    std::string StopProcesses();

  protected:
    void addWorker(WorkerProcess worker);
    // refuseIfEndedAtStart over the workers listed from `from` on.
    std::int32_t refuseIfEndedAtStart(nlohmann::json& entry, std::string_view test, std::size_t from);
    // The start answers as running: the status becomes `entry`, the kind's readers are told, and the
    // workers are watched until every one has ended.
    void answerRunning(const nlohmann::json& entry);
    // Ends the watch of the last run; a start calls it first.
    void endWatch() { watch_.end(); }

  private:
    // Whether every listed worker has ended (looking reaps them): the list is then emptied and the
    // status becomes null. mutex_ held.
    bool settleIfAllEndedLocked();

    const std::string announced_;
    const std::uint32_t endBoundMs_;

    std::mutex mutex_;  // guards workers_ and status_
    WorkerList workers_;
    nlohmann::json status_;

    WorkerWatch watch_;  // touched by a start and a stop
};

}  // namespace vorn
