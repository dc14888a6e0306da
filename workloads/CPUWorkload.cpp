#include "workloads/CPUWorkload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/AppHelpers.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"
#include "sdk/numbers/Numbers.h"
#include "workloads/CpuLaunchTable.h"
#include "workloads/StatusWatch.h"
#include "workloads/TurboCheckCallbacks.h"
#include "workloads/WorkloadSelection.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int32_t kPellorCpuFamily = 2;
constexpr std::uint32_t kMiscEnable = 0x1A0;
constexpr std::uint64_t kTurboDisableBit = 1ull << 38;
constexpr std::int64_t kTerminatePauseMs = 100;
constexpr std::int64_t kStopPauseMs = 1000;
constexpr std::int64_t kPackagePauseMs = 1000;
constexpr std::int64_t kRestorePauseMs = 1000;
constexpr std::uint32_t kRestoreBoundMs = 10'000;
// The longest the watch of a run's workers waits on one of them before it looks at the others and
// at its stop.
constexpr std::uint32_t kWatchSliceMs = 250;

bool isPerProcessorTest(std::string_view test) {
    return test == "Thermal Workload" || test == "TurboTest Small Core" || test == "TurboTest Big Core" ||
           test == "ntdp" || test == "AVX1" || test == "AVX2" || test == "avx512";
}
bool isSelectiveTest(std::string_view test) {
    return test == "AVX1" || test == "AVX2" || test == "avx512" || test == "TurboTest Big Core" ||
           test == "TurboTest Small Core";
}
bool isThreadTest(std::string_view test) {
    return test == "pmax" || test == "pmax-app" || test == "turbo-bin";
}

std::string entryText(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integerOf(const json& entry, const char* key, std::int64_t fallback) {
    auto it = entry.find(key);
    return it != entry.end() ? numbers::wholeJson(*it).value_or(fallback) : fallback;
}

// The packages of "pkg-range": element p selects package p - first, `first` being the number that
// names package 0. A number that names no package of the 64 selects none: wrapped onto the mask it
// would load a package the request did not name.
std::uint64_t packageMask(const json& entry, std::int64_t first) {
    std::uint64_t mask = 0;
    if (auto it = entry.find("pkg-range"); it != entry.end() && it->is_array()) {
        for (const auto& p : *it) {
            const auto package = numbers::wholeJson(p);
            if (package && *package - first >= 0 && *package - first < 64) mask |= 1ull << (*package - first);
        }
    }
    return mask;
}

// The level a test's workers get on a variant: the Thermal Workload's is fixed on some.
std::int32_t testLevel(std::string_view test, std::int32_t variant, std::int32_t requested) {
    if (test != "Thermal Workload") return requested;
    if (variant == 1 || variant == 3) return 90;
    if (variant == 4) return 80;
    return requested;
}

std::mutex instanceMutex;  // guards instance
std::shared_ptr<CPUWorkload> instance;

}  // namespace

std::shared_ptr<CPUWorkload> CPUWorkload::getInstance(const AppSettings& settings, PlexaAccess* access,
                                                      Topology* topology) {
    std::lock_guard lock(instanceMutex);
    if (!instance) instance = std::make_shared<CPUWorkload>(settings, access, topology);
    return instance;
}

CPUWorkload::CPUWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology,
                         Options options)
    : settings_(settings),
      access_(access),
      topology_(topology != nullptr ? topology
                                    : throw std::invalid_argument("CPU workload without topology")),
      packageCount_(topology->getPackageCount()),
      workerFolder_(options.workerFolder.empty() ? fs::path(getExecutablePath()) : options.workerFolder),
      clock_(options.clock ? options.clock : Clock::steady()),
      restoreBoundMs_(options.restoreBoundMs != 0 ? options.restoreBoundMs : kRestoreBoundMs),
      endBoundMs_(options.endBoundMs != 0 ? options.endBoundMs : WorkerProcess::kTerminateAllMs) {
    // The core classes are the machine's own: known from the start, every test finds its program
    // by them, the turbo check (which starts no per-processor run) included.
    if (settings_.platformFamily == 0 || settings_.platformFamily == kPellorCpuFamily) {
        for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) fillCoreSets(i);
    }
}

std::shared_ptr<CPUWorkload> CPUWorkload::existingInstance() {
    std::lock_guard lock(instanceMutex);
    return instance;
}

void CPUWorkload::shutdown() {
    WorkerList listed = handOverWorkers();
    endWorkers(listed, endBoundMs_);
    finishEnd();
}

WorkerList CPUWorkload::handOverWorkers() {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return {};
        shutDown_ = true;
        restorePending_ = true;
    }
    endThread();
    endWatch();
    WorkerList listed;
    std::lock_guard lock(mutex_);
    listed.swap(processes_);
    status_ = nullptr;
    pauseBeforeRestore_ =
        std::any_of(listed.begin(), listed.end(), [](const auto& worker) { return worker->holdsProcess(); });
    return listed;
}

void CPUWorkload::finishEnd() {
    bool pause = false;
    {
        std::lock_guard lock(mutex_);
        if (!std::exchange(restorePending_, false)) return;
        pause = pauseBeforeRestore_;
    }
    // As a stop pauses once after its workers' kill.
    if (pause) clock_->pause(kTerminatePauseMs);
    cleanup();
}

CPUWorkload::~CPUWorkload() {
    shutdown();
}

std::int32_t CPUWorkload::getCoreTestNumber(std::string_view test) {
    return cpuCoreTestNumber(test);
}

json CPUWorkload::GetStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

bool CPUWorkload::runEnded(std::uint32_t boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    WorkerList listed;
    bool loading = false;  // a thread that still runs, with the step that loads
    {
        std::unique_lock lock(mutex_);
        std::size_t from = 0;
        if (thread_.joinable()) {
            // A cycle or step being launched is waited for: the thread then tells whether it loads.
            threadMoved_.wait_until(lock, deadline,
                                    [&] { return threadDone_ || threadStep_ != ThreadStep::launching; });
            if (!threadDone_) {
                if (threadStep_ != ThreadStep::loading) return false;
                from = stepFrom_;
                loading = true;
            }
        }
        listed = workersFrom(processes_, from);
    }
    if (loading && listed.empty()) return false;
    // Each is shared, so the look at its end needs no lock. One still ending (the kernel may hold it)
    // is the stop's to wait for, within its bound.
    for (const auto& worker : listed) {
        // A start that tests only record counts as running.
        if (!worker->holdsProcess() || !worker->ending()) return false;
    }
    return true;
}

std::size_t CPUWorkload::listedWorkers() {
    std::lock_guard lock(mutex_);
    return processes_.size();
}

std::set<std::int32_t> CPUWorkload::selectedProcessors(const json& entry) const {
    std::set<std::int32_t> selection;
    const std::int64_t selectable = selectableProcessors(*topology_);
    if (auto it = entry.find("core-range"); it != entry.end() && it->is_array()) {
        for (const auto& c : *it) {
            const auto value = c.get<std::int64_t>();
            if (value < 0) continue;
            if (value >= selectable)
                throw SelectionRefused(": processor " + std::to_string(value) +
                                       " is past the last a selection takes (" +
                                       std::to_string(selectable - 1) + "); this machine has processors " +
                                       spanText(0, topology_->getLogicalProcessorCount() - 1));
            selection.insert(static_cast<std::int32_t>(value));
        }
    }
    return selection;
}

CPUWorkload::SelectionLoad CPUWorkload::selectionLoad(const json& entry, const std::string& test) {
    const bool turboCheck = test == "turbo-bin";
    const std::uint64_t mask = packageMask(entry, turboCheck ? 1 : 0);
    std::set<std::int32_t> selection = selectedProcessors(entry);
    const std::int32_t family = settings_.platformFamily;
    const std::int32_t variant = settings_.platformVariant;
    const std::int32_t level =
        turboCheck ? 100
                   : testLevel(test, variant, static_cast<std::int32_t>(integerOf(entry, "pwr-level", 100)));
    // As a launch counts them: from none, whatever a run of before started.
    std::uint32_t smallCount = 0;
    SelectionLoad load;
    // The selected processors of the selected packages that get no worker, and their classes.
    std::vector<std::int32_t> idle;
    std::set<std::int32_t> idlePackages;
    bool idleBig = false, idleSmall = false, idleOther = false;
    for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) {
        if ((mask & (1ull << i)) == 0) continue;
        if (family == 0 || family == kPellorCpuFamily) fillCoreSets(i);
        addCoreSet(test, selection);
        // The SMT flag the workers get: the turbo check's is the package's own.
        const bool smt = turboCheck ? turboGeometry(i).smt : topology_->hasSmt();
        for (const std::int32_t k : processorsOfPackage(i)) {
            if (isSelectiveTest(test) && selection.count(k) == 0) continue;
            CpuLaunchInputs in;
            in.family = family;
            in.variant = variant;
            in.test = test;
            in.processor = static_cast<std::uint32_t>(k);
            in.smt = smt;
            in.level = level;
            std::optional<CpuLaunchCommand> command;
            {
                std::lock_guard lock(mutex_);
                in.currentTest = test;
                classifyLocked(in);
                command = cpuWorkerCommand(in, smallCount);
            }
            if (!command) {
                idle.push_back(k);
                idlePackages.insert(i);
                idleBig = idleBig || in.inBig;
                idleSmall = idleSmall || in.inSmall;
                idleOther = idleOther || (!in.inBig && !in.inSmall);
                continue;
            }
            load.loads = true;
            // A worker whose program does not take its level ends at its start, while the others
            // would run: the start is refused before any starts.
            const std::vector<std::int32_t> levels = coreWorkerLevels(command->program, command->smt);
            if (levels.empty() || std::ranges::find(levels, command->level) != levels.end()) continue;
            load.refusal = levelRefusal(test, level, *command, levels);
            return load;
        }
    }
    // Processors the machine has, of one class the test starts nothing on at this level (small
    // cores at a level that loads only big ones): said so, not as processors it lacks.
    if (!load.loads && !idle.empty() && !idleOther && idleBig != idleSmall) {
        const char* kind = idleSmall ? "small cores" : "big cores";
        std::ranges::sort(idle);
        std::vector<std::int32_t> held;  // the processors of those packages
        for (const std::int32_t package : idlePackages) {
            const auto processors = processorsOfPackage(package);
            held.insert(held.end(), processors.begin(), processors.end());
        }
        std::vector<std::int32_t> other;  // those of the other class
        {
            std::lock_guard lock(mutex_);
            const auto& otherClass = idleSmall ? bigCores_ : smallCores_;
            for (const std::int32_t k : held) {
                if (otherClass.count(k) != 0) other.push_back(k);
            }
        }
        std::ranges::sort(other);
        const std::vector<std::int32_t> packages(idlePackages.begin(), idlePackages.end());
        load.idleReason = ": the selection loads no processor of this machine: processors " +
                          selectionText(json{{"p", idle}}, "p") + " of " +
                          (packages.size() == 1 ? "package " : "packages ") +
                          selectionText(json{{"p", packages}}, "p") + " are " + kind + ", and " + test +
                          " at level " + std::to_string(level) + " starts no program on " + kind +
                          " of this machine";
        if (!other.empty())
            load.idleReason += std::string(" (its ") + (idleSmall ? "big cores" : "small cores") +
                               " are processors " + selectionText(json{{"p", other}}, "p") + ")";
    }
    return load;
}

std::string CPUWorkload::platformName() const {
    return settings_.platformDisplayName.empty() ? std::string("this platform")
                                                 : settings_.platformDisplayName;
}

std::string CPUWorkload::levelRefusal(const std::string& test, std::int32_t level,
                                      const CpuLaunchCommand& command,
                                      const std::vector<std::int32_t>& levels) const {
    std::string taken;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i > 0) taken += i + 1 == levels.size() ? " or " : ", ";
        taken += std::to_string(levels[i]);
    }
    taken = levels.size() == 1 ? "level " + taken + " only" : "levels " + taken;
    return ": " + test + " at level " + std::to_string(level) + " cannot run on " + platformName() +
           ": its " + (isBigCoreWorker(command.program) ? "big-core" : "small-core") + " worker program (" +
           command.program.substr(0, command.program.size() - 4) + ") takes " + taken;
}

std::string CPUWorkload::unrunnableReason(const json& entry, const std::string& test) const {
    const std::int32_t family = settings_.platformFamily;
    const std::int32_t variant = settings_.platformVariant;
    std::optional<std::int32_t> level;
    // The level the workers would get; the turbo check runs its passes at full level whatever it
    // is asked.
    if (isPerProcessorTest(test) || test == "pmax" || test == "pmax-app")
        level = testLevel(test, variant, static_cast<std::int32_t>(integerOf(entry, "pwr-level", 100)));
    if (cpuTestRunsOn(family, variant, test, level)) return {};
    const bool anyLevel = level && cpuTestRunsOn(family, variant, test);
    const std::string_view program = cpuCheckedProgram(family);
    return ": " + test + (anyLevel ? " at level " + std::to_string(*level) : std::string()) +
           " cannot run on " + platformName() + ": its worker program (" +
           std::string(program.substr(0, program.size() - 4)) + ") has no load for it";
}

std::string CPUWorkload::noProcessorReason(const json& entry, const std::string& test) const {
    const bool turboCheck = test == "turbo-bin";
    const bool selective = isSelectiveTest(test);
    std::string reason =
        ": the selection loads no processor of this machine: packages " + selectionText(entry, "pkg-range");
    if (selective) reason += ", processors " + selectionText(entry, "core-range");
    // What the machine has, counted as this test counts it.
    const std::int32_t first = turboCheck ? 1 : 0;
    reason += "; " + test + " counts packages from " + std::to_string(first) + ", and this machine has " +
              (packageCount_ == 1 ? "package " : "packages ") + spanText(first, first + packageCount_ - 1);
    if (selective) {
        const std::uint64_t mask = packageMask(entry, 0);
        std::string held;
        for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) {
            if ((mask & (1ull << i)) == 0) continue;
            auto processors = processorsOfPackage(i);
            if (processors.empty()) continue;
            std::ranges::sort(processors);
            held += (held.empty() ? "" : ", ") + std::string("package ") + std::to_string(i) +
                    " holds processors " + selectionText(json{{"p", processors}}, "p");
        }
        if (!held.empty()) reason += " (" + held + ")";
    }
    return reason;
}

void CPUWorkload::addCoreSet(const std::string& test, std::set<std::int32_t>& selection) {
    if (test != "TurboTest Big Core" && test != "TurboTest Small Core") return;
    std::lock_guard lock(mutex_);
    const auto& set = test == "TurboTest Big Core" ? bigCores_ : smallCores_;
    selection.insert(set.begin(), set.end());
}

void CPUWorkload::classifyLocked(CpuLaunchInputs& in) const {
    const auto processor = static_cast<std::int32_t>(in.processor);
    in.inBig = bigCores_.count(processor) != 0;
    in.inSmall = !in.inBig && smallCores_.count(processor) != 0;
    in.bigCount = static_cast<std::uint32_t>(bigCores_.size());
}

std::int32_t CPUWorkload::checkStart(json& entry) {
    const std::string test = entryText(entry, "core-test");
    // A test whose worker has no load for it here, or a level some worker of the selection does not
    // take, would start workers that end at once, and a start that would load no processor would be
    // answered as running with nothing to stop.
    if (const std::string reason = unrunnableReason(entry, test); !reason.empty()) {
        entry["err"] = reason;
        return kCpuTestNotRunnable;
    }
    if (isPerProcessorTest(test) || isThreadTest(test)) {
        const SelectionLoad load = selectionLoad(entry, test);
        if (!load.refusal.empty()) {
            entry["err"] = load.refusal;
            return kCpuTestNotRunnable;
        }
        if (!load.loads)
            throw SelectionRefused(load.idleReason.empty() ? noProcessorReason(entry, test)
                                                           : load.idleReason);
    } else {
        selectedProcessors(entry);
    }
    return 0;
}

std::int32_t CPUWorkload::Run(json& entry) {
    const std::string test = entryText(entry, "core-test");
    // Refused before anything starts or changes.
    if (const std::int32_t refused = checkStart(entry); refused != 0) return refused;
    if (thread_.joinable()) {
        // A thread that ended by itself is joined first; a running one refuses a second run.
        {
            std::lock_guard lock(mutex_);
            if (!threadDone_) return 1;
        }
        thread_.join();
    }
    // The last run's watch ends first: it reads the list this run fills.
    endWatch();
    {
        std::lock_guard lock(mutex_);
        currentTest_ = test;
        endedReport_.clear();
        launchFailure_.clear();
    }
    if (!isPerProcessorTest(test) && !isThreadTest(test)) return 0;
    const bool turbo = test == "turbo-bin";
    const std::size_t before = listedWorkers();
    std::optional<std::int32_t> turboPackage;
    std::int32_t r = 0;
    try {
        if (isPerProcessorTest(test)) {
            r = launchPerCore(entry);
        } else if (turbo) {
            // The first step is launched here, and watched for as long as a package's starts are:
            // the start answers once its workers run. The thread takes the rest of its dwell.
            turboPackage = firstTurboPackage(entry);
            if (!turboPackage) throw SelectionRefused(noProcessorReason(entry, test));
            const TurboGeometry g = turboGeometry(*turboPackage);
            r = launchTurboStep(turboCheckPasses().front(), entry, *turboPackage, g, g.step, {});
            if (r == 0 && !launchesEnded()) clock_->pause(kTurboSettleMs);
        } else {
            // The first cycle's workers are launched here, with their package pauses; the thread
            // goes on with the warm-up.
            r = createPmaxEvent();
            if (r == 0) r = launchPerCore(entry);
        }
    } catch (...) {
        // What this call started ends with it.
        undoStart(entry);
        throw;
    }
    // The program's end or a script's stop, come while the workers were launched or during the
    // launch pauses, ends the start: it is no run to report as running.
    if (r == 0 && launchesEnded()) r = kStartStopped;
    if (r == kStartStopped) refuseStoppedStart(entry);
    // A worker that has ended by the end of the launch pauses loads nothing: the start is not the
    // run asked for, and is refused with that worker's reason rather than answered as running.
    if (r == 0) r = refuseIfEndedAtStart(entry, test, listedFrom(before));
    // A worker that could not be started is named with the system's reason.
    if (r != 0 && r != kStartStopped && !entry.contains("err")) {
        std::lock_guard lock(mutex_);
        if (!launchFailure_.empty())
            entry["err"] = ": " + launchFailure_ + "; every worker it launched has ended";
    }
    if (r != 0) {
        undoStart(entry);
        return r;
    }
    if (isPerProcessorTest(test)) {
        {
            std::lock_guard lock(mutex_);
            status_ = entry;
        }
        announceWorkloadStatus("CPU");
        watch_ = std::jthread([this, before](std::stop_token stop) { watchWorkers(before, stop); });
        return 0;
    }
    {
        std::lock_guard lock(mutex_);
        threadDone_ = false;
    }
    moveThread(ThreadStep::loading, before);
    thread_ = std::jthread(
        [this, turbo, before, package = turboPackage.value_or(0), copy = entry](std::stop_token stop) {
            if (turbo) {
                turboCheck(copy, TurboResume{package, before}, stop);
            } else {
                pmaxCycle(copy, before, stop);
            }
            std::lock_guard lock(mutex_);
            threadDone_ = true;
            threadMoved_.notify_all();
        });
    std::lock_guard lock(mutex_);
    threadStop_ = thread_.get_stop_source();
    // The program's end that came after the launch ends the thread as well.
    if (programEnding()) threadStop_.request_stop();
    return 0;
}

void CPUWorkload::stopLaunches() {
    WorkerRun::stopLaunches();
    std::lock_guard lock(mutex_);
    threadStop_.request_stop();
}

bool CPUWorkload::launchStopped(const std::stop_token& stop) const {
    // A launch without a stop of its own is Run's, on the calling thread: a script's stop ends it
    // too. A cycle or check already running goes on until it is stopped.
    if (!stop.stop_possible()) return launchesEnded();
    return stop.stop_requested() || programEnding();
}

WorkerList CPUWorkload::listedFrom(std::size_t from) {
    std::lock_guard lock(mutex_);
    return workersFrom(processes_, from);
}

void CPUWorkload::undoStart(const json& entry) {
    endListed();
    forgetName(entry);
    cleanup();
    closePmaxEvent();
}

std::int32_t CPUWorkload::Stop(json& entry) {
    // The thread goes first, so that it starts nothing after the workers below are ended; the
    // watch too, so that the ends below are not reported as the workers' own.
    const bool hadThread = thread_.joinable();
    endThread();
    endWatch();
    std::string notEnded;
    if (auto it = entry.find("workload-str"); it != entry.end() && it->is_string()) {
        const std::int32_t r = StopProcesses(it->get<std::string>(), notEnded);
        if (r != 0) {
            if (!hadThread) return r;
            notEnded = endListed();  // what the thread started under no recorded name
        }
    } else {
        // Without a name every listed worker ends: nothing may run on untracked.
        notEnded = endListed();
        clock_->pause(kStopPauseMs);
        std::lock_guard lock(mutex_);
        status_ = nullptr;
    }
    // The cores' workload levels read 0 from now on: the CPU reader polls again meanwhile, not
    // after the restore below.
    announceWorkloadStatus("CPU");
    const std::string notRestored = cleanup();
    if (!notEnded.empty()) {
        entry["err"] = ": " + notEnded +
                       (notRestored.empty() ? std::string()
                                            : "; the power limits were not restored (" + notRestored + ")");
        return kWorkersNotEnded;
    }
    if (!notRestored.empty()) {
        entry["err"] =
            ": the workers have ended, but the power limits were not restored (" + notRestored + ")";
        return kCpuLimitsNotRestored;
    }
    return 0;
}

void CPUWorkload::endThread() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void CPUWorkload::endWatch() {
    if (!watch_.joinable()) return;
    watch_.request_stop();
    watch_.join();
}

std::string CPUWorkload::endedReport(std::size_t from) {
    const WorkerList listed = listedFrom(from);
    const WorkerProcess* last = nullptr;
    for (const auto& worker : listed) {
        if (!worker->holdsProcess()) continue;
        // Looking reaps a worker that has ended.
        if (!worker->ended()) return {};
        last = worker.get();
    }
    if (last == nullptr) return {};
    return lastEndedText(*last);
}

std::string CPUWorkload::awaitWorkersEnd(std::size_t from, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const WorkerList listed = listedFrom(from);
        // Each look reaps the workers that have ended; the wait is on one that still runs.
        std::shared_ptr<WorkerProcess> running;
        for (const auto& worker : listed) {
            if (worker->holdsProcess() && !worker->ended() && !running) running = worker;
        }
        if (!running) break;
        running->waitFor(kWatchSliceMs);
    }
    if (stop.stop_requested()) return {};
    return endedReport(from);
}

void CPUWorkload::watchWorkers(std::size_t from, std::stop_token stop) {
    const std::string ended = awaitWorkersEnd(from, stop);
    if (ended.empty()) return;
    recordWorkersEnded(ended);
}

void CPUWorkload::recordWorkersEnded(const std::string& ended) {
    std::lock_guard lock(mutex_);
    // The cores' workload values go back to 0: nothing loads them any more.
    status_ = nullptr;
    endedReport_ = "every worker of " + currentTest_ + " has ended (" + ended + ")";
}

void CPUWorkload::recordRunEnd(const std::string& reason) {
    std::lock_guard lock(mutex_);
    endedReport_ = currentTest_ + " has ended: " + reason;
}

std::string CPUWorkload::endedWorkers() {
    std::lock_guard lock(mutex_);
    return endedReport_;
}

std::int32_t CPUWorkload::launchPerCore(const json& entry, std::stop_token stop) {
    const std::uint64_t mask = packageMask(entry, 0);
    std::set<std::int32_t> selection = selectedProcessors(entry);
    auto level = static_cast<std::int32_t>(integerOf(entry, "pwr-level", 100));
    std::string test;
    {
        std::lock_guard lock(mutex_);
        test = currentTest_;
    }
    const std::int32_t family = settings_.platformFamily;
    const std::int32_t variant = settings_.platformVariant;
    LaunchState launch;

    for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) {
        if ((mask & (1ull << i)) == 0) continue;
        if (launchStopped(stop)) return kStartStopped;
        if (test == "Thermal Workload") {
            level = testLevel(test, variant, level);
            if (family != kPellorCpuFamily && isTurboEnabled(i, 0) && setTurbo(i, 0, false)) {
                std::lock_guard lock(mutex_);
                turboToRestore_.emplace(i, true);
            }
        }
        try {
            const std::int32_t threads = topology_->getThreadCount(i, -1);
            const std::int32_t cores = topology_->getCoreCount(i);
            if (family == kPellorCpuFamily) {
                // The power-level worker's lock: without it the first worker of this run sets the
                // power limits again.
                std::error_code ec;
                fs::remove(workerFolder_ / "pl_lock.json", ec);
            }
            if (family == 0 || family == kPellorCpuFamily) fillCoreSets(i);
            addCoreSet(test, selection);
            const std::uint32_t signature = getSignature(i);
            const std::int32_t perCore = cores > 0 ? threads / cores : 1;
            const bool smt = topology_->hasSmt();
            for (const std::int32_t k : processorsOfPackage(i)) {
                const std::int32_t threadIndex = smt && perCore > 0 ? k % perCore : 0;
                if (isSelectiveTest(test) && selection.count(k) == 0) continue;
                // A stop ends the launch before the next worker, not after every package's: the
                // stop then ends what was launched.
                if (launchStopped(stop)) return kStartStopped;
                const std::int32_t r =
                    LaunchCoreWorkloadWin(entry, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(k),
                                          threadIndex, smt, signature, test, level, launch);
                if (r != 0) return r;
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(e.what());
        }
        if (launchStopped(stop)) return kStartStopped;
        clock_->pause(kPackagePauseMs, stop);
    }
    return 0;
}

std::vector<std::int32_t> CPUWorkload::processorsOfPackage(std::int32_t package) const {
    // Only the package's own processors: each processor of the machine is loaded once.
    return packageProcessors(*topology_, package);
}

void CPUWorkload::fillCoreSets(std::int32_t package) {
    const std::int32_t cores = topology_->getCoreCount(package);
    const bool smt = topology_->hasSmt();
    std::lock_guard lock(mutex_);
    for (std::int32_t j = 0; j < cores; ++j) {
        const auto threads = topology_->getCoreThreads(j);
        if (threads.empty()) continue;
        // By core type: a big core of a part without SMT runs one thread and is still big.
        if (topology_->isBigCore(j)) {
            bigCores_.insert(threads[0]);
            if (smt && threads.size() == 2) bigCores_.insert(threads[1]);
        } else {
            smallCores_.insert(threads[0]);
        }
    }
}

bool CPUWorkload::isTurboEnabled(std::int32_t package, std::int32_t core) {
    if (access_ == nullptr) return false;
    const std::int32_t processor = topology_->getOsThreadForPhysicalCore(package, core);
    std::uint64_t value = 0;
    if (!access_->readMsr(processor, kMiscEnable, &value)) return false;
    return (value & kTurboDisableBit) == 0;
}

bool CPUWorkload::setTurbo(std::int32_t package, std::int32_t core, bool enable) {
    if (access_ == nullptr) return false;
    const std::int32_t processor = topology_->getOsThreadForPhysicalCore(package, core);
    std::uint64_t value = 0;
    if (!access_->readMsr(processor, kMiscEnable, &value)) return false;
    value = enable ? value & ~kTurboDisableBit : value | kTurboDisableBit;
    return access_->writeMsr(processor, kMiscEnable, value);
}

void CPUWorkload::restoreTurbo() {
    std::map<std::int32_t, bool> packages;
    {
        std::lock_guard lock(mutex_);
        packages.swap(turboToRestore_);
    }
    for (const auto& [package, enabled] : packages) setTurbo(package, 0, enabled);
}

std::uint32_t CPUWorkload::getSignature(std::int32_t package) {
    // On the package's own first processor, so that each package reports its own processor.
    std::int32_t processor = topology_->getOsThreadForLogicalCore(package, 0);
    if (processor < 0) processor = 0;
    auto saved = saveProcessAffinity();
    pinThreadToLogicalProcessor(processor);
    std::uint32_t registers[4] = {};
    cpuidLeaf1(registers);
    restoreProcessAffinity(std::move(saved));
    // Stepping, model, family, extended model and extended family; then the stepping is cleared.
    return registers[0] & 0x0FFF0FF0u;
}

bool CPUWorkload::programPresent(ProgramCheck& check) {
    if (check.found) return *check.found;
    const std::string wanted(cpuCheckedProgram(settings_.platformFamily));
    const std::string bare = wanted.substr(0, wanted.size() - 4);  // installed without ".exe" here
    bool found = false;
    for (auto it = fs::recursive_directory_iterator(workerFolder_); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (name == wanted || name == bare) {
            found = true;
            break;
        }
    }
    check.found = found;
    return found;
}

std::int32_t CPUWorkload::LaunchCoreWorkloadWin(const json& entry, std::uint32_t package,
                                                std::uint32_t processor, std::int32_t threadIndex, bool smt,
                                                std::uint32_t signature, const std::string& test,
                                                std::int32_t level, LaunchState& launch) {
    if (logicalProcessorTableSize() == 0) buildLogicalProcessorTable();
    const LogicalProcessorEntry place = getLogicalProcessorEntry(static_cast<std::int32_t>(processor));
    CpuLaunchInputs in;
    in.family = settings_.platformFamily;
    in.variant = settings_.platformVariant;
    in.test = test;
    in.package = package;
    in.processor = processor;
    in.threadIndex = threadIndex;
    in.smt = smt;
    in.signature = signature;
    in.level = level;
    in.group = place.group;
    in.number = static_cast<std::uint32_t>(place.number);
    std::optional<CpuLaunchCommand> command;
    {
        std::lock_guard lock(mutex_);
        in.currentTest = currentTest_;
        classifyLocked(in);
        command = cpuWorkerCommand(in, launch.smallCores);
    }
    if (!command) return 0;
    // A refusal names the worker by its program and processor.
    std::string label = command->program.substr(0, command->program.size() - 4) + " on processor " +
                        std::to_string(processor);
    if (!programPresent(launch.check)) {
        // Told as the start of a file that is not there: the file the check looked for. Where that
        // is not the worker's own program (the package worker, looked for on every platform but
        // Pellor), the answer says so, so that the user puts back the file that is missing.
        const std::string checked(cpuCheckedProgram(settings_.platformFamily));
        const std::string path = installedProgram(workerFolder_, checked).string();
        std::lock_guard lock(mutex_);
        launchFailure_ = checked == command->program
                             ? startFailure(label, win::ERROR_FILE_NOT_FOUND, path)
                             : label + " was not started: " + path +
                                   ", which every CPU start on this platform looks for first, is not there";
        return kMissingProgram;
    }
    return createWorkerProcess(entry, command->program, command->commandLine, std::move(label));
}

std::int32_t CPUWorkload::createWorkerProcess(const json& entry, const std::string& program,
                                              const std::string& commandLine, std::string label) {
    const std::string application = (workerFolder_ / program).string();
    std::uint32_t error = 0;
    // Load workers are tied to this process: none outlives it, whichever way it ends. What they
    // write passes through, so that one that ends at once is reported with its own reason.
    auto worker = WorkerProcess::start(application, commandLine, {.keepOutput = true}, error);
    if (!worker) {
        std::printf("CreateProcess failed (%d).\n", static_cast<int>(error));
        std::fflush(stdout);
        std::lock_guard lock(mutex_);
        launchFailure_ = startFailure(label, error, installedProgram(workerFolder_, program));
        return 1;
    }
    worker->setLabel(std::move(label));
    std::lock_guard lock(mutex_);
    processes_.push_back(std::make_shared<WorkerProcess>(std::move(*worker)));
    if (auto it = entry.find("workload-str"); it != entry.end() && it->is_string()) {
        activeWorkloadStrs_.insert(it->get<std::string>());
        startedWorkloadStrs_.push_back(it->get<std::string>());
    }
    return 0;
}

std::int32_t CPUWorkload::StopProcesses(const std::string& workloadStr, std::string& notEnded) {
    {
        std::lock_guard lock(mutex_);
        if (activeWorkloadStrs_.count(workloadStr) == 0) return 1;
    }
    notEnded = endListed();
    clock_->pause(kStopPauseMs);
    std::lock_guard lock(mutex_);
    status_ = nullptr;
    activeWorkloadStrs_.erase(workloadStr);
    return 0;
}

void CPUWorkload::forgetName(const json& entry) {
    // A refused start leaves no run under its name: a stop by that name answers that none runs.
    auto it = entry.find("workload-str");
    if (it == entry.end() || !it->is_string()) return;
    std::lock_guard lock(mutex_);
    activeWorkloadStrs_.erase(it->get<std::string>());
}

std::string CPUWorkload::endListed() {
    WorkerList listed;
    {
        std::lock_guard lock(mutex_);
        listed.swap(processes_);
    }
    const bool any =
        std::any_of(listed.begin(), listed.end(), [](const auto& worker) { return worker->holdsProcess(); });
    // Every worker is ended together and then given one pause: ending them one after another (a
    // kill and its reap each, or a pause each) held the stop, and with it the command thread, for
    // most of a minute on a machine of hundreds of processors.
    std::string notEnded = endWorkers(listed, endBoundMs_);
    if (any) clock_->pause(kTerminatePauseMs);
    return notEnded;
}

std::string CPUWorkload::cleanup() {
    endListed();
    restoreTurbo();
    if (settings_.platformFamily == kPellorCpuFamily) return resetPowerLevels();
    return {};
}

std::string CPUWorkload::resetPowerLevels() {
    const std::string application = (workerFolder_ / "plr_stress.exe").string();
    std::uint32_t error = 0;
    // Not tied: the restore must finish even when this process ends meanwhile.
    auto worker =
        WorkerProcess::start(application, "plr_stress.exe r", {.tied = false, .normalPriority = true}, error);
    if (!worker) {
        std::printf("CreateProcess failed (%d).\n", static_cast<int>(error));
        std::fflush(stdout);
        return "plr_stress r could not be started: error " + std::to_string(error);
    }
    if (!worker->holdsProcess()) {
        clock_->pause(kRestorePauseMs);  // a start that tests only record
        return {};
    }
    // The stop answers once the limits are back: a restore still running when the user sets the
    // next limit would write the limit of before the run over it.
    if (!worker->waitFor(restoreBoundMs_)) {
        worker->terminate();  // reaped; it writes nothing later
        return "plr_stress r did not end within " + std::to_string(restoreBoundMs_) + " ms and was ended";
    }
    const auto code = static_cast<std::int32_t>(worker->exitCode());
    worker->close();
    if (code != 0) return "plr_stress r ended with exit code " + std::to_string(code);
    return {};
}

std::int32_t CPUWorkload::createPmaxEvent() {
    void* event = win::CreateEventA(nullptr, win::TRUE, win::FALSE, "pmax");
    if (event == nullptr) return kEventCreateFailed;
    // An event a worker still holds may still be signalled from the last cycle.
    win::ResetEvent(event);
    std::lock_guard lock(mutex_);
    pmaxEvent_ = event;
    return 0;
}

void CPUWorkload::closePmaxEvent() {
    void* event = nullptr;
    {
        std::lock_guard lock(mutex_);
        std::swap(event, pmaxEvent_);
    }
    if (event != nullptr) win::CloseHandle(event);
}

void CPUWorkload::moveThread(ThreadStep step, std::size_t from) {
    std::lock_guard lock(mutex_);
    threadStep_ = step;
    stepFrom_ = from;
    ++stepCount_;
    threadMoved_.notify_all();
}

bool CPUWorkload::pauseWhileLoading(std::int64_t ms, std::size_t from, std::stop_token stop,
                                    std::string& ended) {
    std::stop_source cut;
    std::stop_callback onStop(stop, [&cut] { cut.request_stop(); });
    std::string seen;
    {
        // The workers' ends are watched in real time beside the pause on the clock.
        std::jthread watch([this, from, &cut, &seen](std::stop_token own) {
            seen = awaitWorkersEnd(from, own);
            if (!seen.empty()) cut.request_stop();
        });
        clock_->pause(ms, cut.get_token());
    }
    ended = seen;
    return !cut.stop_requested();
}

std::string CPUWorkload::launchFailure(std::int32_t code) {
    std::lock_guard lock(mutex_);
    if (!launchFailure_.empty()) return launchFailure_;
    return "a worker could not be started (code " + std::to_string(code) + ")";
}

std::int32_t CPUWorkload::pmaxCycle(json entry, std::size_t from, std::stop_token stop) {
    const std::int64_t s1 = integerOf(entry, "s1", 2000);
    const std::int64_t s2 = integerOf(entry, "s2", 3000);
    const std::int64_t s0 = integerOf(entry, "s0", 3000);
    bool launched = true;  // the start launched the first cycle's workers
    std::string ended;
    // On a stop the listed workers stay for Stop to end; the thread only lets go of the event.
    while (!stop.stop_requested()) {
        if (!launched) {
            moveThread(ThreadStep::launching);
            if (createPmaxEvent() != 0) {
                moveThread(ThreadStep::between);
                recordRunEnd("the event \"pmax\" could not be created");
                return kEventCreateFailed;
            }
            from = listedWorkers();
            std::int32_t r = 0;
            try {
                r = launchPerCore(entry, stop);
            } catch (const std::exception&) {
                r = 1;
            }
            // The stop ends what the cycle launched.
            if (r == kStartStopped) break;
            if (r != 0) {
                moveThread(ThreadStep::between);
                cleanup();
                closePmaxEvent();
                recordRunEnd(launchFailure(r));
                return r;
            }
            moveThread(ThreadStep::loading, from);
        }
        launched = false;
        if (!pauseWhileLoading(s1, from, stop, ended)) break;
        void* event = nullptr;
        {
            std::lock_guard lock(mutex_);
            event = pmaxEvent_;
        }
        if (!win::SetEvent(event)) {
            moveThread(ThreadStep::between);
            cleanup();
            closePmaxEvent();
            recordRunEnd("the event \"pmax\" could not be signalled");
            return kEventSignalFailed;
        }
        if (!pauseWhileLoading(s2, from, stop, ended)) break;
        // The cycle's workers end before their handles go: nothing runs on untracked.
        moveThread(ThreadStep::between);
        endListed();
        closePmaxEvent();
        if (!clock_->pause(s0, stop)) break;
    }
    closePmaxEvent();
    // Workers that have all ended, killed too, load nothing: the run is over.
    if (!ended.empty()) {
        recordWorkersEnded(ended);
        return kWorkersEnded;
    }
    return 0;
}

std::int32_t CPUWorkload::turboCheck(json entry, TurboResume first, std::stop_token stop) {
    std::optional<TurboResume> resume = first;
    while (!stop.stop_requested()) {
        bool anyPackage = false;
        for (const TurboCheckPass& pass : turboCheckPasses()) {
            const std::int32_t r = runTurboCheck(pass, entry, stop, anyPackage, resume);
            resume.reset();
            if (r == kStartStopped) return 0;
            if (r != 0) return r;
            if (stop.stop_requested()) return 0;
        }
        // No package stepped through: nothing to step through, so the thread ends instead of spinning.
        if (!anyPackage) return 0;
    }
    return 0;
}

CPUWorkload::TurboGeometry CPUWorkload::turboGeometry(std::int32_t package) const {
    TurboGeometry g;
    g.processors = processorsOfPackage(package);
    const auto threads = static_cast<std::int32_t>(g.processors.size());
    const std::int32_t cores = topology_->getCoreCount(package);
    g.perCore = cores > 0 ? threads / cores : 1;
    g.smt = cores < threads;
    g.step = g.smt ? 2 : 1;
    return g;
}

std::optional<std::int32_t> CPUWorkload::firstTurboPackage(const json& entry) const {
    // Value 1 selects package 0 here.
    const std::uint64_t mask = packageMask(entry, 1);
    for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) {
        if ((mask & (1ull << i)) == 0) continue;
        const TurboGeometry g = turboGeometry(i);
        if (static_cast<std::int32_t>(g.processors.size()) >= g.step) return i;
    }
    return std::nullopt;
}

std::int32_t CPUWorkload::launchTurboStep(const TurboCheckPass& pass, const json& entry, std::int32_t package,
                                          const TurboGeometry& g, std::int32_t count, std::stop_token stop) {
    const std::string workerTest(pass.workerTest);
    const std::uint32_t signature = getSignature(package);
    const auto testNumber = static_cast<std::uint32_t>(cpuCoreTestNumber(pass.name));
    const auto loaded = static_cast<std::uint32_t>(g.smt ? count / 2 : count);
    TurboCheckCallbacks::getInstance().dispatch(TurboCheckCallbacks::kTurboCheckData,
                                                (std::uint64_t{testNumber} << 32) | loaded);
    LaunchState launch;
    for (std::int32_t j = 0; j < count && j < static_cast<std::int32_t>(g.processors.size()); ++j) {
        const std::int32_t k = g.processors[static_cast<std::size_t>(j)];
        const std::int32_t threadIndex = g.smt && g.perCore > 0 ? k % g.perCore : 0;
        if (launchStopped(stop)) return kStartStopped;
        const std::int32_t r =
            LaunchCoreWorkloadWin(entry, static_cast<std::uint32_t>(package), static_cast<std::uint32_t>(k),
                                  threadIndex, g.smt, signature, workerTest, 100, launch);
        if (r != 0) return r;
    }
    return 0;
}

std::int32_t CPUWorkload::runTurboCheck(const TurboCheckPass& pass, const json& entry, std::stop_token stop,
                                        bool& anyPackage, std::optional<TurboResume> resume) {
    // Value 1 selects package 0 here.
    const std::uint64_t mask = packageMask(entry, 1);
    for (std::int32_t i = resume ? resume->package : 0; i < packageCount_ && i < 64; ++i) {
        if ((mask & (1ull << i)) == 0) continue;
        if (stop.stop_requested()) return 0;
        const TurboGeometry g = turboGeometry(i);
        const auto threads = static_cast<std::int32_t>(g.processors.size());
        for (std::int32_t n = g.step; n <= threads; n += g.step) {
            anyPackage = true;
            std::size_t from = 0;
            std::int64_t dwell = kTurboStepMs;
            if (resume) {
                // The start launched this step and has watched it for the first part of its dwell.
                from = resume->from;
                dwell -= kTurboSettleMs;
                resume.reset();
            } else {
                moveThread(ThreadStep::launching);
                from = listedWorkers();
                std::int32_t r = 0;
                try {
                    r = launchTurboStep(pass, entry, i, g, n, stop);
                } catch (const std::exception&) {
                    r = 1;
                }
                // The stop ends what the step launched.
                if (r == kStartStopped || stop.stop_requested()) return kStartStopped;
                if (r != 0) {
                    moveThread(ThreadStep::between);
                    endListed();
                    recordRunEnd(launchFailure(r));
                    return r;
                }
                moveThread(ThreadStep::loading, from);
            }
            std::string ended;
            if (!pauseWhileLoading(dwell, from, stop, ended)) {
                if (ended.empty()) return 0;
                // A step whose workers have all ended, killed too, loads nothing: the run is over.
                recordWorkersEnded(ended);
                return kWorkersEnded;
            }
            // The step's workers end before their handles go.
            moveThread(ThreadStep::between);
            endListed();
        }
    }
    return 0;
}

}  // namespace vorn
