#pragma once
// The memory workload: one memory bandwidth worker per selected logical processor of each selected
// package, all ended together on request. Its status is what the memory reader reports.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/AppSettings.h"
#include "app/Clock.h"
#include "app/IWorkloadApi.h"
#include "app/constants/WorkloadLevels.h"
#include "workloads/WorkerProcess.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadResults.h"

namespace vorn {

class PlexaAccess;
class Topology;

namespace api {

class MEMWorkload : public ListedWorkload, public StartCheck {
  public:
    static constexpr std::int32_t kUnknownTest = -1;
    static constexpr std::int32_t kMissingProgram = kMemProgramMissing;
    static constexpr std::int32_t kCreateFailed = kMemProcessCreateFailed;

    struct Options {
        std::filesystem::path workerFolder;  // empty: the executable's folder
        std::shared_ptr<Clock> clock;        // null: real time
        std::uint32_t endBoundMs;            // how long a stop waits for its workers' ends; 0: ten seconds
    };

    // The process's memory workload; the first call constructs it, later calls ignore their
    // arguments. Null without a topology.
    static std::shared_ptr<MEMWorkload> getInstance(const AppSettings& settings, PlexaAccess* access,
                                                    Topology* topology);
    static std::shared_ptr<MEMWorkload> existingInstance();

    // Throws std::invalid_argument without a topology.
    MEMWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology, Options options = {});
    // Throws std::out_of_range, before anything starts or changes, for a core range naming a
    // processor number it may not name (see selectableProcessors) and for a selection that loads
    // no processor: no package of the machine, or no index of a selected package. A start one of
    // whose workers has ended by the end of the launch pauses is refused (kWorkersEnded, the reason
    // in "err"), every worker it launched ended.
    std::int32_t Run(nlohmann::json& entry) override;
    std::int32_t checkStart(nlohmann::json& entry) override;

  private:
    struct Place {
        std::int32_t index;  // within the package
        std::int32_t thread;
        std::int32_t core;
    };
    struct PackageLoad {
        std::int32_t package;
        std::vector<Place> places;  // may be empty: the package still gets its pause
    };

    // The selected packages of the machine, each with the processors the range names in it;
    // empty when no processor is named.
    std::vector<PackageLoad> selectedLoad(const nlohmann::json& entry) const;
    // What a refused selection is told the machine has: its packages and the indexes they take.
    std::string machineText() const;
    // 0, the first failing start's code (with its reason in the entry's "err"), or kStartStopped once
    // stopLaunches or a hold ends the launch (looked at before every worker).
    std::int32_t launchPerCore(const std::vector<PackageLoad>& load, nlohmann::json& entry);
    // How a refusal names the worker of the package's index: "membw_stress on processor 3".
    std::string workerLabel(std::int32_t package, std::int32_t index) const;
    std::int32_t LaunchMEMWorkloadFuncWin(std::int32_t package, std::int32_t index, std::int32_t thread,
                                          bool smt, std::int32_t core, nlohmann::json& entry);

    const AppSettings settings_;
    PlexaAccess* const access_;
    Topology* const topology_;
    const std::int32_t packageCount_;
    const std::filesystem::path workerFolder_;
    const std::shared_ptr<Clock> clock_;

    std::mutex mutex_;  // guards the members below
    std::int32_t level_ = kMemWorkloadStartLevel;
    std::int32_t kind_ = 0;
};

}  // namespace api
}  // namespace vorn
