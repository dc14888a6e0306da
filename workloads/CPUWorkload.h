#pragma once
// The CPU workload: one worker program per selected logical processor, started once for the
// per-processor tests, or cycled by a thread of its own for "pmax"/"pmax-app" (start, warm up,
// release through the named event "pmax", hold, pause) and "turbo-bin" (a growing number of
// loaded processors per instruction set). Every worker it starts dies with the process. Every test
// answers once its workers run: a start one of whose workers ends at once is refused with that
// worker's reason, and a run whose workers have all ended, however, is over (a thread's run ends
// itself).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/AppSettings.h"
#include "app/Clock.h"
#include "app/IWorkloadApi.h"
#include "workloads/WorkerProcess.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadResults.h"

namespace vorn {

class PlexaAccess;
class Topology;
struct TurboCheckPass;
struct CpuLaunchInputs;
struct CpuLaunchCommand;

class CPUWorkload : public api::IWorkloadApi, public WorkerRun, public StartCheck {
  public:
    static constexpr std::int32_t kMissingProgram = kCpuProgramMissing;
    static constexpr std::int32_t kEventSignalFailed = kPmaxEventSignalFailed;
    static constexpr std::int32_t kEventCreateFailed = kPmaxEventCreateFailed;
    static constexpr std::int64_t kTurboStepMs = 6'000'000;
    // How long the start of the turbo check watches its first step's workers before it answers:
    // the first part of that step's dwell, as long as the pause after a package's starts.
    static constexpr std::int64_t kTurboSettleMs = 1000;

    struct Options {
        std::filesystem::path workerFolder;  // empty: the executable's folder
        std::shared_ptr<Clock> clock;        // null: real time
        // The longest a stop waits for the power limits' restore worker (real time); 0: ten seconds.
        std::uint32_t restoreBoundMs;
        // The longest a stop waits for its workers' ends after their kill (real time); 0: ten seconds.
        std::uint32_t endBoundMs;
    };

    // The process's CPU workload; the first call constructs it from its arguments, later calls
    // return it and ignore them.
    static std::shared_ptr<CPUWorkload> getInstance(const AppSettings& settings, PlexaAccess* access,
                                                    Topology* topology);

    // Throws std::invalid_argument without a topology.
    CPUWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology, Options options = {});
    // The process's CPU workload when one was made, else null.
    static std::shared_ptr<CPUWorkload> existingInstance();

    // Ends the thread and every listed worker, then cleans up (turbo, power limits); once. The
    // program ends it while the hardware access is still open (handOverWorkers, then finishEnd,
    // which endRunsTogether calls); the destructor otherwise.
    void shutdown();
    // Once: ends the thread and the watch and hands over every listed worker.
    WorkerList handOverWorkers() override;
    // After the handed-over workers' end, once: the pause after a kill, then the clean-up.
    void finishEnd() override;
    ~CPUWorkload() override;
    CPUWorkload(const CPUWorkload&) = delete;
    CPUWorkload& operator=(const CPUWorkload&) = delete;

    std::int32_t Init() override { return 0; }
    // Throws std::out_of_range, before anything starts, for a core range naming a number it may
    // not name (selectableProcessors), and for a selection that would start no worker: no
    // package of the machine, no selected processor in the selected packages, or none the launch
    // table gives a program.
    std::int32_t Run(nlohmann::json& entry) override;
    std::int32_t checkStart(nlohmann::json& entry) override;
    std::int32_t Stop(nlohmann::json& entry) override;
    nlohmann::json GetStatus() override;
    // Nothing runs of its own once every listed worker has ended or is ending (killed) and no pmax
    // cycle or turbo check launches or waits between two cycles or steps: a cycle or check runs
    // while its thread lives, until every worker of the step that loads is ending. A cycle or step
    // being launched is waited for, within the bound, to tell whether it loads.
    bool runEnded(std::uint32_t boundMs) override;
    // Also ends the pmax cycle's or turbo check's thread, as a stop would: its waits end at once.
    void stopLaunches() override;

    static std::int32_t getCoreTestNumber(std::string_view test);

    // Starts the workers of the entry's packages; 0, the first failing start's code, or
    // kStartStopped once `stop` or stopLaunches ends the launch (looked at before every worker).
    // Package pauses end early when `stop` is requested.
    std::int32_t launchPerCore(const nlohmann::json& entry, std::stop_token stop = {});
    bool isTurboEnabled(std::int32_t package, std::int32_t core);
    bool setTurbo(std::int32_t package, std::int32_t core, bool enable);
    std::uint32_t getSignature(std::int32_t package);

    // Workers started and not yet ended or released.
    std::size_t listedWorkers();
    // Empty while the last run loads its processors; once every one of its workers (of a cycle's
    // or a step's, for the thread tests) has ended by itself, what was seen ("every worker of ...
    // has ended (...)"), and why a thread's run ended when a later start failed.
    std::string endedWorkers();

  private:
    struct ProgramCheck {
        std::optional<bool> found;  // cached for one request
    };

    // One launch's state: the program check, cached for it, and the count of small-core workers
    // it started, which the launch table's small-core rule reads.
    struct LaunchState {
        ProgramCheck check;
        std::uint32_t smallCores = 0;
    };

    std::int32_t LaunchCoreWorkloadWin(const nlohmann::json& entry, std::uint32_t package,
                                       std::uint32_t processor, std::int32_t threadIndex, bool smt,
                                       std::uint32_t signature, const std::string& test, std::int32_t level,
                                       LaunchState& launch);
    // Starts `program` (a file name of the installation, with ".exe") of the worker folder; `label`:
    // how a refusal names the worker. 1, with why in launchFailure_, when it cannot start.
    std::int32_t createWorkerProcess(const nlohmann::json& entry, const std::string& program,
                                     const std::string& commandLine, std::string label);
    bool programPresent(ProgramCheck& check);
    std::vector<std::int32_t> processorsOfPackage(std::int32_t package) const;
    // Why a selection loads no processor: what it named and what the machine has.
    std::string noProcessorReason(const nlohmann::json& entry, const std::string& test) const;
    // The processors of the entry's "core-range" (negative numbers skipped); std::out_of_range for
    // a number it may not name.
    std::set<std::int32_t> selectedProcessors(const nlohmann::json& entry) const;
    // What a start of `test` would launch, found as the start finds its processors and programs
    // (the core sets are filled as a start fills them); nothing starts.
    struct SelectionLoad {
        bool loads = false;   // at least one worker
        std::string refusal;  // why the first worker whose program does not take its level would end
        // When nothing loads though the selection names processors of the selected packages, all
        // of one core class the launch table starts nothing on at the level: why, by their class.
        std::string idleReason;
    };
    SelectionLoad selectionLoad(const nlohmann::json& entry, const std::string& test);
    // The "err" of a start whose `command` (of a core worker that takes `levels`) gets a level it
    // does not take.
    std::string levelRefusal(const std::string& test, std::int32_t level, const CpuLaunchCommand& command,
                             const std::vector<std::int32_t>& levels) const;
    std::string platformName() const;
    // The TurboTest tests load their core set beside the range.
    void addCoreSet(const std::string& test, std::set<std::int32_t>& selection);
    // The processor's core class and the big-core count; mutex_ held.
    void classifyLocked(CpuLaunchInputs& in) const;
    void fillCoreSets(std::int32_t package);

    // The "err" of a start whose test the platform's worker has no load for (at its level); empty
    // when it can run.
    std::string unrunnableReason(const nlohmann::json& entry, const std::string& test) const;
    // Whether every worker listed from `from` on has ended: empty while one runs (or none is
    // listed), else the exit code of the last one and the last line it wrote. Looking reaps the
    // ended ones.
    std::string endedReport(std::size_t from);
    // The workers listed from `from` on.
    WorkerList listedFrom(std::size_t from);
    // Ends what a refused start started: its workers, its name, the event, the changed limits.
    void undoStart(const nlohmann::json& entry);
    // Waits while a worker listed from `from` on runs, reaping each as it ends: once every one has
    // ended, how (endedReport); empty on a stop.
    std::string awaitWorkersEnd(std::size_t from, std::stop_token stop);
    // The watch of a per-processor run's workers (listed from `from` on): reaps each as it ends and
    // records when all have.
    void watchWorkers(std::size_t from, std::stop_token stop);
    void endWatch();
    // Records that every worker of the current test's run has ended, as `ended` says.
    void recordWorkersEnded(const std::string& ended);
    void recordRunEnd(const std::string& reason);

    // `notEnded` becomes what endListed says.
    std::int32_t StopProcesses(const std::string& workloadStr, std::string& notEnded);
    // Ends every listed worker (endWorkers, then the pause after a kill) and empties the list; what
    // endWorkers says of those that have not ended.
    std::string endListed();
    // Empty, or why the power limits the run changed were not restored.
    std::string cleanup();
    // Drops the name of a start that was refused after its workers were started.
    void forgetName(const nlohmann::json& entry);
    std::string resetPowerLevels();
    void restoreTurbo();
    void endThread();

    // Where the thread of a pmax cycle or turbo check is: launching a cycle's or a step's workers,
    // loading with them, or between two (no worker of it listed).
    enum class ThreadStep { launching, loading, between };
    // The turbo check's first step, which the start launched.
    struct TurboResume {
        std::int32_t package;
        std::size_t from;  // its first listed worker
    };
    // The processors of a package the turbo check steps through, and its step.
    struct TurboGeometry {
        std::vector<std::int32_t> processors;
        bool smt = false;
        std::int32_t step = 1;
        std::int32_t perCore = 1;
    };

    void moveThread(ThreadStep step, std::size_t from = 0);
    // Pauses `ms` while the step's workers (listed from `from` on) load: false when the pause ended
    // early, on a stop or once every one of them has ended (`ended` then says how).
    bool pauseWhileLoading(std::int64_t ms, std::size_t from, std::stop_token stop, std::string& ended);
    // Why a thread's run ended when it could not start the workers of its next cycle or step.
    std::string launchFailure(std::int32_t code);

    // The cycle, whose first workers (listed from `from` on) the start launched.
    std::int32_t pmaxCycle(nlohmann::json entry, std::size_t from, std::stop_token stop);
    // The check, whose first step the start launched.
    std::int32_t turboCheck(nlohmann::json entry, TurboResume first, std::stop_token stop);
    // 0, a start's code, kWorkersEnded once a step's workers have all ended, or kStartStopped
    // when a stop ended a step's launch; `anyPackage` tells whether a package was stepped through.
    // With `resume`, the pass begins at the step the start launched.
    std::int32_t runTurboCheck(const TurboCheckPass& pass, const nlohmann::json& entry, std::stop_token stop,
                               bool& anyPackage, std::optional<TurboResume> resume);
    TurboGeometry turboGeometry(std::int32_t package) const;
    // The first package the turbo check steps through.
    std::optional<std::int32_t> firstTurboPackage(const nlohmann::json& entry) const;
    // Publishes the step and starts its `count` workers on the package's first processors; as
    // launchPerCore, kStartStopped once the launch was ended.
    std::int32_t launchTurboStep(const TurboCheckPass& pass, const nlohmann::json& entry,
                                 std::int32_t package, const TurboGeometry& geometry, std::int32_t count,
                                 std::stop_token stop);
    std::int32_t createPmaxEvent();
    void closePmaxEvent();
    // Whether the launch under way is to end before its next worker: `stop`, or stopLaunches; a
    // launch without a stop of its own (Run's) also a script's hold.
    bool launchStopped(const std::stop_token& stop) const;

    const AppSettings settings_;
    PlexaAccess* const access_;
    Topology* const topology_;
    const std::int32_t packageCount_;
    const std::filesystem::path workerFolder_;
    const std::shared_ptr<Clock> clock_;
    const std::uint32_t restoreBoundMs_;
    const std::uint32_t endBoundMs_;

    std::mutex mutex_;  // guards every member below but thread_
    std::set<std::int32_t> bigCores_;
    std::set<std::int32_t> smallCores_;
    std::string currentTest_;
    WorkerList processes_;
    std::set<std::string> activeWorkloadStrs_;
    std::vector<std::string> startedWorkloadStrs_;
    std::string launchFailure_;  // why the last worker that could not be started did not start
    nlohmann::json status_;
    std::map<std::int32_t, bool> turboToRestore_;  // packages whose turbo a Thermal Workload turned off
    void* pmaxEvent_ = nullptr;
    bool shutDown_ = false;
    bool restorePending_ = false;      // handed over; finishEnd cleans up
    bool pauseBeforeRestore_ = false;  // a handed-over worker held a process

    std::string endedReport_;  // what the watch saw when every worker had ended; empty before

    bool threadDone_ = true;  // the thread has ended by itself
    ThreadStep threadStep_ = ThreadStep::between;
    std::size_t stepFrom_ = 0;             // the first listed worker of the step that loads
    std::uint64_t stepCount_ = 0;          // moves on with every change of threadStep_
    std::condition_variable threadMoved_;  // threadDone_ or threadStep_ changed
    std::jthread thread_;  // the pmax cycle or the turbo check; touched by Run, Stop and the destructor
    std::jthread watch_;   // the per-processor run's watch; touched by Run, Stop and shutdown
    std::stop_source threadStop_;  // the stop of thread_, for stopLaunches; guarded by mutex_
};

}  // namespace vorn
