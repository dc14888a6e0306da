#include "workloads/MEMWorkload.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/Topology.h"
#include "platform/win/WinTypes.h"
#include "sdk/numbers/Numbers.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadSelection.h"

namespace vorn::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kPackagePauseMs = 1000;

std::mutex memInstanceMutex;  // guards memInstance
std::shared_ptr<MEMWorkload> memInstance;

std::int32_t kindOf(const std::string& test) {
    if (test == "Memory Read") return 1;
    if (test == "Memory Write") return 2;
    if (test == "Memory Rd/Wr") return 3;
    return 0;
}

constexpr const char* kProgram = "membw_stress.exe";

// Whether the worker program lies in the folder or any folder below it.
bool programBelow(const fs::path& folder) {
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name == kProgram || name == "membw_stress") return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<MEMWorkload> MEMWorkload::getInstance(const AppSettings& settings, PlexaAccess* access,
                                                      Topology* topology) {
    std::lock_guard lock(memInstanceMutex);
    if (!memInstance && topology != nullptr)
        memInstance = std::make_shared<MEMWorkload>(settings, access, topology);
    return memInstance;
}

std::shared_ptr<MEMWorkload> MEMWorkload::existingInstance() {
    std::lock_guard lock(memInstanceMutex);
    return memInstance;
}

MEMWorkload::MEMWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology,
                         Options options)
    : ListedWorkload("MEM", options.endBoundMs),
      settings_(settings),
      access_(access),
      topology_(topology != nullptr ? topology
                                    : throw std::invalid_argument("memory workload without topology")),
      packageCount_(topology->getPackageCount()),
      workerFolder_(options.workerFolder.empty() ? fs::path(getExecutablePath()) : options.workerFolder),
      clock_(options.clock ? options.clock : Clock::steady()) {
    (void)access_;
}

std::int32_t MEMWorkload::checkStart(json& entry) {
    if (kindOf(entry.at("core-test").get<std::string>()) == 0) return kUnknownTest;
    entry.at("pwr-level").get<std::int32_t>();
    // A start that loads no processor would be answered as running with nothing to stop.
    if (selectedLoad(entry).empty()) {
        throw SelectionRefused(": the selection loads no processor of this machine: packages " +
                               selectionText(entry, "pkg-range") + ", indexes " +
                               selectionText(entry, "core-range") + "; " + machineText());
    }
    return 0;
}

std::int32_t MEMWorkload::Run(json& entry) {
    // Refused before anything starts or changes.
    if (const std::int32_t refused = checkStart(entry); refused != 0) return refused;
    const std::string test = entry.at("core-test").get<std::string>();
    const std::int32_t kind = kindOf(test);
    const auto level = entry.at("pwr-level").get<std::int32_t>();
    const std::vector<PackageLoad> load = selectedLoad(entry);
    endWatch();
    {
        std::lock_guard lock(mutex_);
        kind_ = kind;
        level_ = level;
    }
    const std::size_t before = listedWorkers();
    std::int32_t r = 0;
    try {
        r = launchPerCore(load, entry);
    } catch (...) {
        // Nothing this workload started runs on untracked.
        StopProcesses();
        throw;
    }
    if (r == kStartStopped) refuseStoppedStart(entry);
    // A worker that has ended by the end of the launch pauses loads nothing: the start is not the
    // run asked for, and is refused with that worker's reason rather than answered as running.
    if (r == 0) r = refuseIfEndedAtStart(entry, test, before);
    if (r != 0) {
        StopProcesses();
        return r;
    }
    answerRunning(entry);
    return 0;
}

std::string MEMWorkload::machineText() const {
    // The indexes the selection loads: those the first package has a processor for.
    std::int32_t last = -1;
    const std::int32_t processors = topology_->getLogicalProcessorCount();
    while (packageCount_ > 0 && last + 1 < processors &&
           topology_->getOsThreadForLogicalCore(0, last + 1) >= 0)
        ++last;
    return "this machine has packages " + spanText(0, packageCount_ - 1) + ", each with indexes 0 to " +
           std::to_string(std::max(last, 0));
}

std::vector<MEMWorkload::PackageLoad> MEMWorkload::selectedLoad(const json& entry) const {
    std::vector<PackageLoad> load;
    // Without both ranges nothing is selected.
    if (!entry.contains("pkg-range") || !entry.contains("core-range")) return load;
    std::uint64_t packageMask = 0;
    // A number that names no package of the 64 selects none, rather than another package.
    for (const auto& p : entry.at("pkg-range")) {
        const auto package = numbers::wholeJson(p, 0, 63);
        if (package) packageMask |= 1ull << *package;
    }
    const std::int64_t selectable = selectableProcessors(*topology_);
    std::set<std::int32_t> selected;
    for (const auto& c : entry.at("core-range")) {
        const auto value = c.get<std::int64_t>();
        if (value < 0) continue;
        if (value >= selectable)
            throw SelectionRefused(": index " + std::to_string(value) +
                                   " is past the last a selection takes (" + std::to_string(selectable - 1) +
                                   "); " + machineText());
        selected.insert(static_cast<std::int32_t>(value));
    }
    const bool smt = topology_->hasSmt();
    bool loadsAny = false;
    for (std::int32_t i = 0; i < packageCount_ && i < 64; ++i) {
        if ((packageMask & (1ull << i)) == 0) continue;
        PackageLoad package{i, {}};
        const std::int32_t cores = topology_->getCoreCount(i);
        const std::int32_t threads = topology_->getThreadCount(i, -1);
        const std::int32_t perCore = cores > 0 && threads >= cores ? threads / cores : 1;
        // The selected indexes count within the package: each of its processors is loaded once,
        // and an index past its last processor names none.
        for (const std::int32_t j : selected) {
            if (topology_->getOsThreadForLogicalCore(i, j) < 0) break;
            package.places.push_back({j, smt ? j % perCore : 0, smt ? j / perCore : j});
        }
        loadsAny = loadsAny || !package.places.empty();
        load.push_back(std::move(package));
    }
    if (!loadsAny) load.clear();
    return load;
}

std::string MEMWorkload::workerLabel(std::int32_t package, std::int32_t index) const {
    return "membw_stress on processor " +
           std::to_string(topology_->getOsThreadForLogicalCore(package, index));
}

std::int32_t MEMWorkload::launchPerCore(const std::vector<PackageLoad>& load, json& entry) {
    if (!programBelow(workerFolder_)) {
        // Named as a start of the first worker would name it: the file is not there.
        for (const PackageLoad& package : load) {
            if (package.places.empty()) continue;
            entry["err"] =
                startFailureReason(workerLabel(package.package, package.places.front().index),
                                   win::ERROR_FILE_NOT_FOUND, installedProgram(workerFolder_, kProgram));
            break;
        }
        return kMissingProgram;
    }
    const bool smt = topology_->hasSmt();
    for (const PackageLoad& package : load) {
        for (const Place& place : package.places) {
            // The program's end or a script's stop launches no further worker; those launched end with
            // the start.
            if (launchesEnded()) return kStartStopped;
            const std::int32_t r =
                LaunchMEMWorkloadFuncWin(package.package, place.index, place.thread, smt, place.core, entry);
            if (r != 0) return r;
        }
        if (launchesEnded()) return kStartStopped;
        clock_->pause(kPackagePauseMs);
    }
    return launchesEnded() ? kStartStopped : 0;
}

std::int32_t MEMWorkload::LaunchMEMWorkloadFuncWin(std::int32_t package, std::int32_t index,
                                                   std::int32_t thread, bool smt, std::int32_t core,
                                                   json& entry) {
    const std::int32_t processor = topology_->getOsThreadForLogicalCore(package, index);
    if (logicalProcessorTableSize() == 0) buildLogicalProcessorTable();
    // The worker binds to the processor's own group and number, on every platform.
    const LogicalProcessorEntry place = getLogicalProcessorEntry(processor);
    std::int32_t level = 0;
    std::int32_t kind = 0;
    {
        std::lock_guard lock(mutex_);
        level = level_;
        kind = kind_;
    }
    char commandLine[256];
    std::snprintf(commandLine, sizeof commandLine,
                  "membw_stress.exe Nimbo %d %s %u %u %u %u %d %u %lu %u %lu %d %d %d %d %d 0", 0, "nopath",
                  static_cast<unsigned>(package), static_cast<unsigned>(core), static_cast<unsigned>(thread),
                  0xFFFFFFFFu, smt ? 1 : 0, place.group,
                  static_cast<unsigned long>(place.number & 0xFFFFFFFFu), place.group,
                  static_cast<unsigned long>(place.number & 0xFFFFFFFFu), level, 100, 64, 0, kind);
    std::uint32_t error = 0;
    // What the worker writes passes through, so that one that ends at once is reported with its own
    // reason.
    auto worker =
        WorkerProcess::start((workerFolder_ / kProgram).string(), commandLine, {.keepOutput = true}, error);
    const std::string label = workerLabel(package, index);
    if (!worker) {
        entry["err"] = startFailureReason(label, error, installedProgram(workerFolder_, kProgram));
        return kCreateFailed;
    }
    worker->setLabel(label);
    addWorker(std::move(*worker));
    return 0;
}

}  // namespace vorn::api
