#pragma once
// The workload commands' controller: checks a start or stop request, sorts its entries by kind,
// adds the "Thermal Workload" companions of some variants, starts or stops each kind through its
// workload and answers one reply per kind, or one error reply; a start that fails part-way takes
// back the kinds it had started, so that it leaves nothing running; a request from the script engine
// ("ScriptCall" in its first entry) gets no reply. One lock serialises every operation, since the
// command thread and the script thread both enter; the check of a start that is not made
// (startRefusal) takes none, so that it never waits for a launch.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/CommMsg.h"
#include "app/CommandReplies.h"
#include "app/IWorkloadApi.h"

namespace vorn {

class WorkloadsController {
  public:
    static constexpr std::int32_t kWrongFormat = 2206;
    static constexpr std::int32_t kUnknownCpuTest = 2037;
    static constexpr std::int32_t kAlreadyRunning = 2117;
    static constexpr std::int32_t kCatalogueFailed = 1;
    static constexpr std::int32_t kFailed = 1;

    // What the controller needs of the platform.
    struct Platform {
        std::int32_t variant = 1;
        // The kind's workload from the workload factory; 0 or the factory's code.
        std::function<std::int32_t(const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out)>
            getWorkload;
        std::function<std::int32_t()> packageCount;
        std::function<std::int32_t()> logicalProcessorCount;
        // The processors of a package (packageProcessors); null: none known.
        std::function<std::vector<std::int32_t>(std::int32_t package)> processorsOfPackage;
        // The catalogue reply text; empty while the catalogue is not part of the build.
        std::function<std::string()> catalogue;
        // The catalogue a start is checked against (levels, sizes, cards); null: none is checked.
        std::function<std::string()> offeredCatalogue;
    };

    // The process's controller over the platform context; built on first use.
    static WorkloadsController& getInstance();

    WorkloadsController(Platform platform, ResponseSender send = {});

    // `reason`, when given, receives why a start was refused, as the error reply's reason says it
    // (without the leading ": "): the script engine, which takes no reply, tells its run's client.
    std::int32_t StartWorkloads(const nlohmann::json& params, const CommMsg& message,
                                std::string* reason = nullptr);
    std::int32_t StopWorkloads(const nlohmann::json& params, const CommMsg& message);
    std::int32_t GetWorkloadsViewData(const CommMsg& message);
    // 0, or 2117 when the entry's kind runs a test.
    std::int32_t checkAlreadyRunning(const nlohmann::json& entry);
    // As checkAlreadyRunning, for a start about to be made: a run whose workers have all ended
    // (killed from outside too) is stopped first, as StartWorkloads does.
    std::int32_t checkStartable(const nlohmann::json& entry);
    // Why a start of `params` would be refused before anything starts, in the words of the error
    // reply's reason (without the leading ": "); empty when it would start. It asks what the start
    // asks of its entries (their form, the offer of `catalogue`, each kind's own check: the
    // processors a selection names, the level its workers take), but not whether a kind runs
    // already. Starts and changes nothing, and does not wait for a start under way.
    std::string startRefusal(const nlohmann::json& params, const nlohmann::json& catalogue);
    // A script is being stopped: while held, a start under way (on the script's thread, holding
    // the controller's lock) launches no further worker and fails, what it launched ended, and a
    // start made meanwhile launches nothing. From any thread; returns at once.
    void holdStarts(bool held);
    // The processors of a package, in the order the topology lists them (the processor numbers a
    // CPU start's "core-range" names; their places, from 0, are what a memory start's names);
    // empty when the platform cannot tell.
    std::vector<std::int32_t> processorsOfPackage(std::int32_t package) const;
    // The catalogue reply text, built afresh; throws std::runtime_error with the reason, also when
    // the catalogue is not part of the build.
    std::string catalogueText();

    static std::int32_t isValidCpuWorkload(const nlohmann::json& entry);
    static std::int32_t isValidMemWorkload(const nlohmann::json& entry);
    static std::int32_t isValidGfxWorkload(const nlohmann::json& entry);
    static std::int32_t isValidDGWorkload(const nlohmann::json& entry);

    nlohmann::json makeThermalMemStart() const;
    nlohmann::json makeThermalMemStop() const;
    nlohmann::json makeThermalGfxStart() const;
    nlohmann::json makeThermalGfxStop() const;

  private:
    struct Started;  // a kind a start request has started
    // A start request's entries by kind, with their workloads, once every check has passed; or the
    // code and reason of the first refusal.
    struct StartPlan {
        nlohmann::json params;  // the entries, their numbers read
        std::map<std::string, nlohmann::json> groups;
        std::string companion;  // the kind a Thermal Workload's companion fills
        std::map<std::string, std::shared_ptr<api::IWorkloadApi>> workloads;
        // By kind: what the end of its last run could not do (stopIfEnded), for the success reply.
        std::map<std::string, std::string> lastRuns;
        bool scriptCall = false;
        std::int32_t code = 0;
        std::string reason;
    };
    // The checks of a start, before anything starts. catalogue: the one the offer is read from
    // (null: the platform's). forRun: a run of the kind that has ended is stopped, and one that
    // still runs refuses the start.
    StartPlan planStart(const nlohmann::json& request, const nlohmann::json* catalogue, bool forRun);

    // Why the catalogue does not offer what a group asks (empty when it does); a memory entry that
    // names no size gets the catalogue's preselected one. The group of kind `companion` is not
    // checked.
    std::string offerRefusal(std::map<std::string, nlohmann::json>& groups, const std::string& companion,
                             const nlohmann::json* catalogue);
    // Stops the kinds of a start that failed part-way, the last started first.
    void takeBack(std::vector<Started>& started);
    // A run of `kind` whose workers have all ended or are ending (killed) is stopped as a
    // "StopWorkload" would stop it (it waits for the killed ones within its bound and lets go one the
    // kernel still holds; a CPU run's stop puts back the power limits it changed), so that it no
    // longer refuses the next start. Empty, or the reason of the stop's error when it ended the run
    // but could not do everything ("membw_stress on processor 3 has not ended within 10 s of its
    // kill; it is reaped once it ends").
    std::string stopIfEnded(const std::string& kind, api::IWorkloadApi& workload);
    // Keeps a workload that launches workers for holdStarts, held at once while starts are.
    void keepRun(const std::shared_ptr<api::IWorkloadApi>& workload);
    std::unordered_set<std::string>* runningSet(std::string_view kind);
    void OutputHandler(const CommMsg& message, std::string_view command, const nlohmann::json& entry);
    void ErrorHandler(const CommMsg& message, std::string_view command, std::int32_t code,
                      std::string_view reason);

    Platform platform_;
    ResponseSender send_;
    CommandReplies replies_;
    std::recursive_mutex mutex_;  // serialises every operation; guards the running sets
    std::unordered_set<std::string> runningCpu_;
    std::unordered_set<std::string> runningMem_;
    std::unordered_set<std::string> runningGfx_;
    std::unordered_set<std::string> runningDg_;
    // The kind a Thermal Workload started beside the CPU run ("MEM" or "GFX"); empty: none runs.
    std::string companionKind_;
    std::mutex runsMutex_;  // guards runs_ and startsHeld_; never held across a start
    std::vector<std::shared_ptr<api::IWorkloadApi>> runs_;  // the workloads starts used, once each
    bool startsHeld_ = false;
};

}  // namespace vorn
