#include "workloads/WorkloadsController.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "app/QuotedText.h"
#include "app/WorkloadApiFactory.h"
#include "app/constants/CommonMessages.h"
#include "hardware/Topology.h"
#include "sdk/numbers/Numbers.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadOffer.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadSelection.h"
#include "workloads/WorkloadTreeView.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> kCpuTests = {"AVX1",
                                                        "AVX2",
                                                        "avx512",
                                                        "Thermal Workload",
                                                        "TurboTest Big Core",
                                                        "TurboTest Small Core",
                                                        "pmax",
                                                        "pmax-app",
                                                        "turbo-bin",
                                                        "ntdp"};

constexpr const char* kStart = "StartWorkload";
constexpr const char* kStop = "StopWorkload";

bool isKind(std::string_view kind) {
    return kind == "CPU" || kind == "MEM" || kind == "GFX" || kind == "DG";
}

bool hasText(const json& entry, const char* key, std::string_view value) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::string textOf(const json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// What was typed, as a refusal names it: a text as every refusal shows outside text, after words
// that say it is one ("the text 80"); a list or an object by its kind, whatever it holds.
std::string shown(const json& value) {
    return value.is_string()
               ? "the text " + unquotedText(value.get_ref<const std::string&>(), kShownTextBytes)
               : shownValue(value);
}

std::string notWhole(const std::string& what, std::int64_t low, std::int64_t high) {
    return what + ", not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// Why an entry cannot be read, as an error reply's reason; empty when it can. Every member the
// workloads read has its type, and every number is read whole within what it takes: a request
// that would fail halfway, or run with a number other than the one asked, is refused before
// anything starts. The numbers read become JSON integers.
std::string readEntry(json& entry) {
    if (!entry.is_object()) return std::string(CommonMessages::wrongFormatMessage);
    for (const char* key : {"workload", "core-test", "workload-str"}) {
        if (auto it = entry.find(key); it != entry.end() && !it->is_string())
            return std::string(CommonMessages::wrongFormatMessage);
    }
    for (const char* key : {"pkg-range", "core-range"}) {
        auto it = entry.find(key);
        if (it == entry.end()) continue;
        if (!it->is_array())
            return std::string(": ") + key + " takes a list of whole numbers, not " + shown(*it);
        // Packages, processors and cards are counted from 0: a negative one names nothing, and the
        // rest of the list would run as if it had not been there.
        for (json& element : *it) {
            const auto n = numbers::wholeJson(element, 0, kIntMax);
            if (!n) return notWhole(std::string(": ") + key + " holds " + shown(element), 0, kIntMax);
            element = *n;
        }
    }
    if (auto it = entry.find("pwr-level"); it != entry.end()) {
        const auto n = numbers::wholeJson(*it, kIntMin, kIntMax);
        if (!n) return notWhole(": pwr-level is " + shown(*it), kIntMin, kIntMax);
        *it = *n;
    }
    for (const char* key : {"s0", "s1", "s2"}) {
        auto it = entry.find(key);
        if (it == entry.end()) continue;
        const auto n = numbers::wholeJson(*it, 0, kIntMax);
        if (!n) return notWhole(std::string(": ") + key + " is " + shown(*it), 0, kIntMax);
        *it = *n;
    }
    return {};
}

// Why the request's entries cannot be read (empty when they can); `entries` becomes the entries
// with their numbers read.
std::string readParams(const json& params, json& entries) {
    if (!params.is_array() || params.empty()) return std::string(CommonMessages::wrongFormatMessage);
    entries = params;
    for (json& entry : entries) {
        if (std::string reason = readEntry(entry); !reason.empty()) return reason;
    }
    return {};
}

// The discrete graphics device count of the "DG" reader; 0 without one.
std::int32_t dgDeviceCount(PlatformContext& context) {
    std::shared_ptr<api::IReaderApi> reader;
    if (context.getReader("DG", reader) != 0 || !reader) return 0;
    std::string text;
    reader->GetValue(json{{"feature", "DG_DEVICES"}}, text);
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

CatalogueMachine catalogueMachine(PlatformContext& context) {
    CatalogueMachine m;
    m.family = context.getPlatformFamily();
    m.variant = context.getPlatformId();
    if (Topology* topology = context.getTopology()) {
        m.smt = topology->hasSmt();
        m.packages = topology->getPackageCount();
        m.logicalProcessors = topology->getLogicalProcessorCount();
    }
    m.dgDevices = [&context] { return dgDeviceCount(context); };
    return m;
}

// Whether the request comes from the script engine, which takes no reply.
bool isScriptCall(const json& params) {
    return params.is_array() && !params.empty() && params.front().is_object() &&
           params.front().contains("ScriptCall");
}

// The reason a workload gave for a refused start ("err"), or the launch failure when it gave none.
std::string failureReason(const json& entry) {
    auto err = entry.find("err");
    return err != entry.end() && err->is_string() ? err->get<std::string>()
                                                  : std::string(CommonMessages::launchError);
}

// Whether a stop that answered `code` still ended its kind's run: it ended every worker (one still
// ending is reaped once it ends), whatever else it could not do.
bool stopEndedTheRun(std::int32_t code) {
    return code == 0 || code == kCpuLimitsNotRestored || code == kWorkersNotEnded;
}

// An error reply's reason without what joins it to the command's name (": ..." or " : ...").
std::string replyReason(std::string_view reason) {
    const std::size_t from = reason.find_first_not_of(" :");
    return from == std::string_view::npos ? std::string() : std::string(reason.substr(from));
}

json range(std::int32_t count) {
    json out = json::array();
    for (std::int32_t i = 0; i < count; ++i) out.push_back(i);
    return out;
}

}  // namespace

struct WorkloadsController::Started {
    std::string kind;
    std::shared_ptr<api::IWorkloadApi> workload;
    json entry;
    bool recorded = false;  // its test was recorded by this request
};

WorkloadsController& WorkloadsController::getInstance() {
    static WorkloadsController controller([] {
        PlatformContext& context = PlatformContext::getInstance();
        Platform p;
        p.variant = context.getSettings().platformVariant;
        p.getWorkload = [&context](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
            return context.getWorkload(kind, out);
        };
        p.packageCount = [&context] {
            return context.getTopology() != nullptr ? context.getTopology()->getPackageCount() : 0;
        };
        p.logicalProcessorCount = [&context] {
            return context.getTopology() != nullptr ? context.getTopology()->getLogicalProcessorCount() : 0;
        };
        p.processorsOfPackage = [&context](std::int32_t package) {
            const Topology* topology = context.getTopology();
            return topology != nullptr ? packageProcessors(*topology, package) : std::vector<std::int32_t>();
        };
        p.catalogue = [&context] {
            return buildWorkloadCatalogue(catalogueMachine(context), {getExecutablePath()});
        };
        p.offeredCatalogue = [&context] {
            // The levels the power-level worker measured for the page; measured here only when it
            // never ran, so that a start does not wait for a measurement each time.
            CatalogueOptions options{getExecutablePath()};
            std::error_code ec;
            options.measurePowerLevels =
                !std::filesystem::exists(options.folder / "workload_powerlevels.json", ec);
            options.serverGraphics = true;
            return buildWorkloadCatalogue(catalogueMachine(context), options);
        };
        return p;
    }());
    return controller;
}

WorkloadsController::WorkloadsController(Platform platform, ResponseSender send)
    : platform_(std::move(platform)), send_(send ? std::move(send) : dispatcherSender()), replies_(send_) {}

std::vector<std::int32_t> WorkloadsController::processorsOfPackage(std::int32_t package) const {
    return platform_.processorsOfPackage ? platform_.processorsOfPackage(package)
                                         : std::vector<std::int32_t>();
}

std::string WorkloadsController::catalogueText() {
    if (!platform_.catalogue) throw std::runtime_error("the workload catalogue is not available");
    return platform_.catalogue();
}

std::unordered_set<std::string>* WorkloadsController::runningSet(std::string_view kind) {
    if (kind == "CPU") return &runningCpu_;
    if (kind == "MEM") return &runningMem_;
    if (kind == "GFX") return &runningGfx_;
    if (kind == "DG") return &runningDg_;
    return nullptr;
}

std::int32_t WorkloadsController::isValidCpuWorkload(const json& entry) {
    if (!hasText(entry, "workload", "CPU")) return kWrongFormat;
    if (!entry.contains("core-test") || !entry.contains("pkg-range") || !entry.contains("core-range"))
        return kWrongFormat;
    const std::string test = textOf(entry, "core-test");
    bool known = false;
    for (const auto name : kCpuTests) known = known || name == test;
    if (!known) return kUnknownCpuTest;
    if ((test == "AVX1" || test == "AVX2" || test == "avx512") && !entry.contains("pwr-level"))
        return kWrongFormat;
    return 0;
}

std::int32_t WorkloadsController::isValidMemWorkload(const json& entry) {
    return hasText(entry, "workload", "MEM") ? 0 : kWrongFormat;
}
std::int32_t WorkloadsController::isValidGfxWorkload(const json& entry) {
    return hasText(entry, "workload", "GFX") ? 0 : kWrongFormat;
}
std::int32_t WorkloadsController::isValidDGWorkload(const json& entry) {
    return hasText(entry, "workload", "DG") ? 0 : kWrongFormat;
}

std::int32_t WorkloadsController::checkAlreadyRunning(const json& entry) {
    std::lock_guard lock(mutex_);
    const auto* set = entry.is_object() ? runningSet(textOf(entry, "workload")) : nullptr;
    return set != nullptr && !set->empty() ? kAlreadyRunning : 0;
}

std::int32_t WorkloadsController::checkStartable(const json& entry) {
    std::lock_guard lock(mutex_);
    const std::string kind = entry.is_object() ? textOf(entry, "workload") : std::string();
    if (!kind.empty() && platform_.getWorkload) {
        std::shared_ptr<api::IWorkloadApi> workload;
        if (platform_.getWorkload(kind, workload) == 0 && workload) stopIfEnded(kind, *workload);
    }
    return checkAlreadyRunning(entry);
}

json WorkloadsController::makeThermalMemStart() const {
    const std::int32_t variant = platform_.variant;
    json entry = {{"workload", "MEM"}};
    if (variant == 2) {
        entry["core-test"] = "Memory Write";
        entry["pwr-level"] = 64;
        entry["workload-str"] = "12;Memory Write";
    } else {
        entry["core-test"] = "Memory Read";
        entry["pwr-level"] = variant == 3 ? 1024 : 64;
        entry["workload-str"] = "10;Memory Read";
    }
    entry["pkg-range"] = range(platform_.packageCount ? platform_.packageCount() : 0);
    entry["core-range"] = range(platform_.logicalProcessorCount ? platform_.logicalProcessorCount() : 0);
    return entry;
}

json WorkloadsController::makeThermalMemStop() const {
    if (platform_.variant == 2)
        return {{"workload", "MEM"}, {"core-test", "Memory Write"}, {"workload-str", "12;Memory Write"}};
    return {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"workload-str", "10;Memory Read"}};
}

json WorkloadsController::makeThermalGfxStart() const {
    return {{"workload", "GFX"},
            {"core-test", "Gfx"},
            {"pwr-level", 100},
            {"workload-str", "20;Gfx"},
            {"pkg-range", range(platform_.packageCount ? platform_.packageCount() : 0)}};
}

json WorkloadsController::makeThermalGfxStop() const {
    return {{"workload", "GFX"}, {"core-test", "Gfx"}, {"workload-str", "20;Gfx"}};
}

WorkloadsController::StartPlan WorkloadsController::planStart(const json& request, const json* catalogue,
                                                              bool forRun) {
    StartPlan plan;
    json& params = plan.params;
    auto refuse = [&](std::int32_t code, std::string reason) {
        plan.code = code;
        plan.reason = std::move(reason);
        return std::move(plan);
    };
    plan.scriptCall = isScriptCall(request);
    if (std::string reason = readParams(request, params); !reason.empty())
        return refuse(kWrongFormat, reason);
    plan.scriptCall = params.front().contains("ScriptCall");
    // Kind order: "CPU", "DG", "GFX", "MEM"; a kind runs one test at a time, so a start takes one
    // entry of each kind.
    std::map<std::string, std::size_t> places;  // the entry (from 1) of each kind
    for (std::size_t place = 1; place <= params.size(); ++place) {
        const json& entry = params[place - 1];
        std::string kind;
        std::int32_t code = isValidCpuWorkload(entry);
        if (code == 0) {
            kind = "CPU";
        } else if ((code = isValidMemWorkload(entry)) == 0) {
            kind = "MEM";
        } else if ((code = isValidGfxWorkload(entry)) == 0) {
            kind = "GFX";
        } else if ((code = isValidDGWorkload(entry)) == 0) {
            kind = "DG";
        } else {
            return refuse(code, std::string(CommonMessages::wrongFormatMessage));
        }
        if (auto seen = places.find(kind); seen != places.end())
            return refuse(kWrongFormat, ": entries " + std::to_string(seen->second) + " and " +
                                            std::to_string(place) + " are both of kind " + kind +
                                            "; a start runs one entry of each kind");
        places[kind] = place;
        plan.groups[kind] = entry;
    }
    for (const auto& entry : params) {
        if (!entry.contains("workload") || !hasText(entry, "core-test", "Thermal Workload")) continue;
        const std::int32_t v = platform_.variant;
        if (v == 2 || v == 3 || v == 5) plan.groups[plan.companion = "MEM"] = makeThermalMemStart();
        if (v == 0) plan.groups[plan.companion = "GFX"] = makeThermalGfxStart();
    }
    if (std::string reason = offerRefusal(plan.groups, plan.companion, catalogue); !reason.empty())
        return refuse(kNotOffered, reason);
    // Every kind is checked before any starts: one that cannot start refuses the whole request.
    for (auto& [kind, entry] : plan.groups) {
        std::shared_ptr<api::IWorkloadApi> workload;
        const std::int32_t c = platform_.getWorkload ? platform_.getWorkload(kind, workload)
                                                     : WorkloadApiFactory::kUnknownWorkload;
        if (c != 0 || !workload)
            return refuse(c != 0 ? c : kFailed, std::string(CommonMessages::workloadNotSupported));
        if (forRun) {
            keepRun(workload);
            if (std::string said = stopIfEnded(kind, *workload); !said.empty()) plan.lastRuns[kind] = said;
            if (checkAlreadyRunning(entry) == kAlreadyRunning)
                return refuse(kAlreadyRunning, std::string(CommonMessages::workloadAlreadyRunning));
        }
        if (auto* check = dynamic_cast<StartCheck*>(workload.get())) {
            std::int32_t r = 0;
            try {
                r = check->checkStart(entry);
            } catch (const SelectionRefused& e) {
                return refuse(kFailed, e.what());
            } catch (const std::exception&) {
                r = kFailed;
            }
            if (r != 0) return refuse(r, failureReason(entry));
        }
        plan.workloads[kind] = std::move(workload);
    }
    return plan;
}

std::string WorkloadsController::startRefusal(const json& params, const json& catalogue) {
    // No lock: a check never waits for a start under way, whose launch may take seconds. It reads
    // nothing a start changes (not the running sets), and each workload's check takes its own lock.
    StartPlan plan = planStart(params, &catalogue, false);
    if (plan.code == 0) return {};
    return replyReason(plan.reason);
}

std::int32_t WorkloadsController::StartWorkloads(const json& request, const CommMsg& message,
                                                 std::string* reason) {
    std::lock_guard lock(mutex_);
    // The bare launch error names no reason of its own.
    auto tell = [reason](std::string_view text) {
        if (reason != nullptr && text != CommonMessages::launchError) *reason = replyReason(text);
    };
    StartPlan plan = planStart(request, nullptr, true);
    if (plan.code != 0) {
        tell(plan.reason);
        if (!plan.scriptCall) ErrorHandler(message, kStart, plan.code, plan.reason);
        return plan.code;
    }
    const bool scriptCall = plan.scriptCall;
    const json& params = plan.params;
    // A start is whole or nothing: the kinds started before a failing one are taken back, and the
    // success replies go out only once every kind runs.
    std::vector<Started> started;
    auto refuse = [&](std::int32_t code, std::string_view why) {
        takeBack(started);
        tell(why);
        if (!scriptCall) ErrorHandler(message, kStart, code, why);
        return code;
    };
    for (auto& [kind, entry] : plan.groups) {
        const std::shared_ptr<api::IWorkloadApi>& workload = plan.workloads[kind];
        std::int32_t r = 0;
        try {
            r = workload->Run(entry);
        } catch (const SelectionRefused& e) {
            // Nothing started: the reply says what the selection named.
            return refuse(kFailed, e.what());
        } catch (const std::exception&) {
            r = kFailed;  // the workload has ended what the call started
        }
        if (r != 0) return refuse(r, failureReason(entry));
        // The test recorded is the one that runs (an entry without one records the empty text).
        auto* set = runningSet(kind);
        bool recorded = false;
        bool fromRequest = false;
        for (const auto& e : params) fromRequest = fromRequest || hasText(e, "workload", kind);
        if (set->empty() && fromRequest) recorded = set->insert(textOf(entry, "core-test")).second;
        // The success tells what the end of the kind's last run could not do.
        if (auto said = plan.lastRuns.find(kind); said != plan.lastRuns.end())
            entry["last-run"] = said->second;
        started.push_back({kind, workload, entry, recorded});
    }
    // A Thermal Workload's companion ends with the CPU run, whatever its stop names.
    if (!plan.companion.empty()) companionKind_ = plan.companion;
    if (!scriptCall) {
        for (const auto& s : started) OutputHandler(message, kStart, s.entry);
    }
    return 0;
}

std::string WorkloadsController::offerRefusal(std::map<std::string, json>& groups,
                                              const std::string& companion, const json* given) {
    if (groups.empty()) return {};
    json built;
    if (given == nullptr) {
        if (!platform_.offeredCatalogue) return {};
        try {
            built = json::parse(platform_.offeredCatalogue());
        } catch (const std::exception&) {
            return {};  // a catalogue that cannot be built offers nothing to check against
        }
    }
    const json& catalogue = given != nullptr ? *given : built;
    for (auto& [kind, entry] : groups) {
        // A Thermal Workload's companion is the test's own part, not a choice of the request: it
        // runs where the test runs, also where the catalogue offers its kind no test of its own.
        if (kind == companion) continue;
        if (kind == "MEM" && !entry.contains("pwr-level")) {
            const WorkloadOffer offer = workloadOffer(catalogue, kind, textOf(entry, "core-test"));
            if (!offer.preselected.is_null()) entry["pwr-level"] = offer.preselected;
        }
        if (std::string reason = workloadOfferRefusal(catalogue, entry); !reason.empty()) return reason;
    }
    return {};
}

void WorkloadsController::keepRun(const std::shared_ptr<api::IWorkloadApi>& workload) {
    auto* run = dynamic_cast<WorkerRun*>(workload.get());
    if (run == nullptr) return;
    std::lock_guard lock(runsMutex_);
    if (std::find(runs_.begin(), runs_.end(), workload) == runs_.end()) runs_.push_back(workload);
    if (startsHeld_) run->holdLaunches(true);
}

void WorkloadsController::holdStarts(bool held) {
    std::lock_guard lock(runsMutex_);
    startsHeld_ = held;
    for (const auto& workload : runs_) dynamic_cast<WorkerRun&>(*workload).holdLaunches(held);
}

std::string WorkloadsController::stopIfEnded(const std::string& kind, api::IWorkloadApi& workload) {
    auto* set = runningSet(kind);
    if (set == nullptr || set->empty()) return {};
    // The start looks at the workers itself: a run whose workers were just killed has ended, or is
    // ending, although the watch has not looked yet.
    auto* run = dynamic_cast<WorkerRun*>(&workload);
    const bool ended = run != nullptr ? run->runEnded(kRunLaunchBoundMs) : workload.GetStatus().is_null();
    if (!ended) return {};
    // Every worker of the run has ended or is ending (killed from outside): it runs nothing of its
    // own, so it is stopped as a "StopWorkload" of its kind would be, which waits for those still
    // ending and lets go one the kernel holds, and the start is not refused for it.
    json entry = {{"workload", kind}};
    std::int32_t code = 0;
    try {
        code = workload.Stop(entry);
        if (!stopEndedTheRun(code)) return {};
    } catch (const std::exception&) {
        return {};
    }
    set->clear();
    // A Thermal Workload's companion ends with its CPU run, as a CPU stop ends it.
    if (kind == "CPU" && !companionKind_.empty() && platform_.getWorkload) {
        std::shared_ptr<api::IWorkloadApi> companion;
        json stop = companionKind_ == "GFX" ? makeThermalGfxStop() : makeThermalMemStop();
        try {
            if (platform_.getWorkload(companionKind_, companion) == 0 && companion) companion->Stop(stop);
        } catch (const std::exception&) {
        }
        companionKind_.clear();
    }
    if (kind == companionKind_) companionKind_.clear();
    // What the stop could not do (a worker it let go) would have been its error's reason.
    return code == 0 ? std::string() : replyReason(textOf(entry, "err"));
}

void WorkloadsController::takeBack(std::vector<Started>& started) {
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        bool ended = true;
        try {
            // A stop that answers, whatever its code, leaves nothing of this start running: the CPU
            // workload's only failure is a name under which no worker started.
            it->workload->Stop(it->entry);
        } catch (const std::exception&) {
            ended = false;
        }
        auto* set = runningSet(it->kind);
        if (ended) {
            if (it->recorded) set->clear();
        } else if (set->empty()) {
            // What could not be stopped stays recorded, so that a stop can still reach it.
            set->insert(textOf(it->entry, "core-test"));
        }
    }
    started.clear();
}

std::int32_t WorkloadsController::StopWorkloads(const json& request, const CommMsg& message) {
    std::lock_guard lock(mutex_);
    json params;
    std::string reason = readParams(request, params);
    std::map<std::string, json> groups;
    if (reason.empty()) {
        for (const auto& entry : params) {
            const std::string kind = textOf(entry, "workload");
            if (!isKind(kind)) {
                reason = std::string(CommonMessages::wrongFormatMessage);
                break;
            }
            groups[kind] = entry;
        }
    }
    if (!reason.empty()) {
        if (!isScriptCall(request)) ErrorHandler(message, kStop, kWrongFormat, reason);
        return kWrongFormat;
    }
    const bool scriptCall = params.front().contains("ScriptCall");
    for (const auto& entry : params) {
        if (!entry.contains("workload") || !hasText(entry, "core-test", "Thermal Workload")) continue;
        const std::int32_t v = platform_.variant;
        if (v == 2 || v == 3 || v == 5) groups["MEM"] = makeThermalMemStop();
        if (v == 0) groups["GFX"] = makeThermalGfxStop();
    }
    // A CPU stop ends every worker the CPU run started: the companion of a Thermal Workload too,
    // also when the stop names no test.
    if (groups.count("CPU") != 0 && !companionKind_.empty() && groups.count(companionKind_) == 0)
        groups[companionKind_] = companionKind_ == "GFX" ? makeThermalGfxStop() : makeThermalMemStop();
    std::int32_t result = 0;
    for (auto& [kind, entry] : groups) {
        std::shared_ptr<api::IWorkloadApi> workload;
        const std::int32_t c = platform_.getWorkload ? platform_.getWorkload(kind, workload)
                                                     : WorkloadApiFactory::kUnknownWorkload;
        if (c != 0 || !workload) {
            if (!scriptCall) ErrorHandler(message, kStop, c, CommonMessages::workloadNotSupported);
            return c != 0 ? c : kFailed;
        }
        std::int32_t t = 0;
        try {
            t = workload->Stop(entry);
        } catch (const std::exception&) {
            t = kFailed;
        }
        if (t != 0) {
            auto err = entry.find("err");
            if (!scriptCall)
                ErrorHandler(message, kStop, t,
                             err != entry.end() && err->is_string()
                                 ? err->get<std::string>()
                                 : std::string(CommonMessages::workloadStopError));
            if (!stopEndedTheRun(t)) return t;
            // The run has ended all the same: the kinds after it (a Thermal Workload's companion
            // among them) are stopped too, and the answer is this failure.
            result = t;
        } else if (!scriptCall) {
            OutputHandler(message, kStop, entry);
        }
        // A stopped kind runs nothing, whatever test the stop named.
        runningSet(kind)->clear();
        if (kind == companionKind_) companionKind_.clear();
    }
    return result;
}

std::int32_t WorkloadsController::GetWorkloadsViewData(const CommMsg& message) {
    std::lock_guard lock(mutex_);
    if (!platform_.catalogue) {
        // The catalogue comes with its own subsystem; until then the command is not served.
        ErrorHandler(message, "GetWorkLoadData", kCatalogueFailed, "unknwon command");
        return kCatalogueFailed;
    }
    std::string text;
    try {
        text = platform_.catalogue();
    } catch (const std::exception& e) {
        // The client waits for an answer: a catalogue that cannot be built is reported.
        ErrorHandler(message, "GetWorkLoadData", kCatalogueFailed, e.what());
        return kCatalogueFailed;
    }
    CommMsg reply = message;
    reply.setData(std::move(text));
    send_(std::move(reply));
    return 0;
}

void WorkloadsController::OutputHandler(const CommMsg& message, std::string_view command, const json& entry) {
    json p = json::object();
    p["workload"] = entry.at("workload");
    p["status"] = command == kStart ? "Running" : "Stopped";
    for (const char* key : {"core-test", "workload-str", "filename", "argument", "last-run"}) {
        if (auto it = entry.find(key); it != entry.end()) p[key] = *it;
    }
    const json data = {{"params", std::move(p)}};
    replies_.sendSuccessResponse(message, json(command), &data);
}

void WorkloadsController::ErrorHandler(const CommMsg& message, std::string_view command, std::int32_t code,
                                       std::string_view reason) {
    replies_.sendErrorResponse(message, json(command), code, std::string(reason));
}

}  // namespace vorn
