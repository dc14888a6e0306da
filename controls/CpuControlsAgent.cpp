/*
 * Holds one set of CPU control objects per logical processor and turns "StartControl" entries into
 * writes on them. Planning comes first: planCpuControls checks entry by entry and adds deferred
 * steps to a ControlPlan, through planPerCore for clock modulation and turbo and through
 * planLeaves for the controls that live on processor 0. Applying the plan runs the steps, which
 * write and record how to undo. The table in setterOf chooses the class of a leaf's control.
 * Planning, writing, resetting and closing run under commandMutex_; the installed instance pointer
 * has a mutex of its own.
 */
#include "controls/CpuControlsAgent.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/Clock.h"
#include "controls/ControlLevel.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/CpuControlClockMod.h"
#include "controls/cpu/CpuControlGfxFreq.h"
#include "controls/cpu/CpuControlMsrPl1Pow.h"
#include "controls/cpu/CpuControlMsrPl1Tau.h"
#include "controls/cpu/CpuControlMsrPl2Pow.h"
#include "controls/cpu/CpuControlPState.h"
#include "controls/cpu/CpuControlPmax.h"
#include "controls/cpu/CpuControlTurbo.h"
#include "controls/cpu/MmioPowerLimitControls.h"
#include "controls/cpu/PsysPowerLimitControls.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

using nlohmann::json;

std::mutex agentInstanceMutex;              // guards agentInstance
CpuControlsAgent* agentInstance = nullptr;  // the program's, installed by its owner

constexpr const char* kProcessFailure = "Something wrong with processEachControl!";
constexpr const char* kWrongCore = "Wrong Core Name";

// Some of these belong to other owners: soix_ltr_ignore, dg_gfx and power_config_param pass the
// check in planEntry and add nothing to this plan. An id absent here is refused as unsupported.
const std::set<std::string> kSubComponents = {
    "cpu_od_clk_mod",  "cpu_turbo", "cpu_package",        "cpu_pmax",  "cpu_gfx",
    "soix_ltr_ignore", "dg_gfx",    "power_config_param", "cpu_pstate"};
const std::set<std::string> kPStateIds = {"cpu_pstate_change_interval", "cpu_pstate_cycles",
                                          "cpu_pstate_run_interval", "cpu_pstate_start_cycling"};
const std::set<std::string> kPmaxLeaves = {"cpu_pd_act_dur", "cpu_pd_idle_dur", "cpu_pd_start_delay"};

}  // namespace

// ---- per processor ----

CpuControlsPerCore::CpuControlsPerCore(std::uint16_t index, const CpuControlSources& s,
                                       const ProcessorOfCore& processorOf, const PackageProcessors& packages)
    : index_(index) {
    PlexaAccess& access = *s.access;
    const CpuControlCfgReader& config = *s.config;
    controls_["cpu_od_clk_mod"] = std::make_shared<CpuControlClockMod>(index, access, processorOf);
    controls_["cpu_turbo"] = std::make_shared<CpuControlTurbo>(index, access, processorOf);
    // Controls of the package, P-states, pmax and graphics exist once, in the set of processor 0,
    // and the callers look them up there. On another processor getControlItem answers null for
    // these ids.
    if (index != 0) return;
    controls_["cpu_msr_pl1_pow"] = std::make_shared<CpuControlMsrPl1Pow>(access, config, packages);
    controls_["cpu_msr_pl2_pow"] = std::make_shared<CpuControlMsrPl2Pow>(access, config, packages);
    controls_["cpu_mmio_pl1_pow"] = std::make_shared<CpuControlMmioPl1Pow>(access, config);
    controls_["cpu_mmio_pl2_pow"] = std::make_shared<CpuControlMmioPl2Pow>(access, config);
    controls_["cpu_psys_pl1_sta"] = std::make_shared<CpuControlPsysPL1Status>(access, packages);
    controls_["cpu_mmio_pl1_sta"] = std::make_shared<CpuControlMmioPL1Status>(access);
    controls_["cpu_mmio_pl2_sta"] = std::make_shared<CpuControlMmioPL2Status>(access);
    controls_["cpu_psys_pl1_pow"] = std::make_shared<CpuControlPsysPl1Pow>(access, config, packages);
    controls_["cpu_psys_pl2_pow"] = std::make_shared<CpuControlPsysPl2Pow>(access, config, packages);
    controls_["cpu_psys_pl2_sta"] = std::make_shared<CpuControlPsysPL2Status>(access, packages);
    controls_["cpu_psys_pl4_pow"] =
        std::make_shared<CpuControlPsysPl4Pow>(access, config, s.platformFamily, packages);
    controls_["cpu_msr_pl1_tau"] = std::make_shared<CpuControlMsrPl1Tau>(access, config, packages);
    controls_["cpu_mmio_pl1_tau"] = std::make_shared<CpuControlMmioPl1Tau>(access, config);
    controls_["cpu_psys_pl1_tau"] = std::make_shared<CpuControlPsysPl1Tau>(access, config, packages);
    const auto pstate = std::make_shared<CpuControlPState>(config, s.clock ? s.clock : Clock::steady());
    // The four ids lead to one object, so a walk over the controls meets it once per id; close
    // drops the repeats by address.
    for (const auto& id : kPStateIds) controls_[id] = pstate;
    controls_["cpu_pmax"] = std::make_shared<CpuControlPmax>();
    controls_["cpu_gfx_freq"] = std::make_shared<CpuControlGfxFreq>(index);
}

std::shared_ptr<ICpuControl> CpuControlsPerCore::getControlItem(const std::string& id) const {
    const auto it = controls_.find(id);
    return it != controls_.end() ? it->second : nullptr;
}

// A failed reset does not stop the others; every id that could not be reset is returned, and an
// empty list means success.
std::vector<std::string> CpuControlsPerCore::resetAll() {
    std::vector<std::string> failed;
    for (const auto& [id, control] : controls_) {
        if (!control->reset()) failed.push_back(id);
    }
    return failed;
}

// ---- agent ----

CpuControlsAgent& CpuControlsAgent::getInstance() {
    // The mutex covers the pointer alone, not the use of the agent after the return. The owner has
    // to keep the installed agent alive as long as callers may use it.
    std::lock_guard lock(agentInstanceMutex);
    if (agentInstance == nullptr)
        throw std::invalid_argument("CpuControlsAgent needs a hardware access facade and a configuration");
    return *agentInstance;
}

CpuControlsAgent* CpuControlsAgent::existingInstance() {
    std::lock_guard lock(agentInstanceMutex);
    return agentInstance;
}

// Installing null takes the agent away again: getInstance then throws and existingInstance answers
// null. The pointer is stored without taking ownership.
void CpuControlsAgent::install(CpuControlsAgent* agent) {
    std::lock_guard lock(agentInstanceMutex);
    agentInstance = agent;
}

CpuControlsAgent::CpuControlsAgent(CpuControlSources sources) : sources_(std::move(sources)) {
    if (sources_.access == nullptr || sources_.config == nullptr)
        throw std::invalid_argument("CpuControlsAgent needs a hardware access facade and a configuration");
    processorOf_ = processorsOf(sources_.topology);
    packages_ = packageProcessorsOf(sources_.topology);
    const std::int32_t count =
        sources_.topology != nullptr ? sources_.topology->getLogicalProcessorCount() : 0;
    // At least one processor is assumed, so that processor 0 and the controls of the package exist
    // even without a topology. A count of 0 becomes 1, and 70000 becomes 65535, the most a 16-bit
    // count holds.
    count_ = static_cast<std::uint16_t>(std::clamp<std::int32_t>(count, 1, UINT16_MAX));
    for (std::uint32_t n = 0; n < count_; ++n) addCoreControls(static_cast<std::uint16_t>(n));
}

CpuControlsAgent::~CpuControlsAgent() = default;

void CpuControlsAgent::init() {}

void CpuControlsAgent::addCoreControls(std::uint16_t processor) {
    if (sets_.count(processor) != 0) return;
    sets_.emplace(processor,
                  std::make_shared<CpuControlsPerCore>(processor, sources_, processorOf_, packages_));
}

// Null covers both a processor without a set and an id its set lacks; the planning and writing
// code treats it as nothing to do.
std::shared_ptr<ICpuControl> CpuControlsAgent::getControlPtr(std::uint16_t processor,
                                                             const std::string& id) const {
    const auto it = sets_.find(processor);
    if (it != sets_.end() && it->second->hasControl(id)) return it->second->getControlItem(id);
    return nullptr;
}

int CpuControlsAgent::parseCoreIndex(const std::string& text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string::npos) return -1;
    // The number after the separator is read whole: "core_12abc", "core_ 7" or "core_1.5" name no
    // processor, rather than the one their leading digits would.
    const auto value = numbers::whole(std::string_view(text).substr(at + 1), 0, INT_MAX);
    return value ? static_cast<int>(*value) : -1;
}

std::vector<std::uint16_t> CpuControlsAgent::getCoreThreads(std::uint16_t processor) const {
    if (sources_.topology == nullptr) return {processor};
    const Topology& topology = *sources_.topology;
    // Every package's cores: the control sets cover the whole machine.
    const std::int32_t cores = topology.getCoreCount(-1);
    const bool smt = topology.hasSmt();
    std::uint32_t first = 0;
    std::uint32_t width = 1;
    bool held = false;
    // Walks the cores and adds up their widths, which takes the processors of a core to be
    // numbered in a row. With SMT and widths 2, 2, 1 and 1, processor 3 passes core 0 (3 is not
    // below 2) and stops at core 1 with first 2 and width 2, giving 2 and 3; processor 5 stops at
    // the last core with first 5 and gives 5 alone.
    for (std::int32_t core = 0; core < cores; ++core) {
        width = smt ? static_cast<std::uint32_t>(topology.getCoreThreads(core).size()) : 1;
        if (processor < first + width) {
            held = true;
            break;
        }
        first += width;
    }
    // A processor that no core the topology knows holds (its cores cover fewer processors than the
    // machine has, as with leaves that tell no cores apart) is a core of its own: taking the last
    // core's width past the end would name other processors.
    if (!held) return {processor};
    std::vector<std::uint16_t> threads;
    for (std::uint32_t t = first; t < first + width && t <= UINT16_MAX; ++t)
        threads.push_back(static_cast<std::uint16_t>(t));
    return threads;
}

bool CpuControlsAgent::isSubComponent(const std::string& id) {
    return kSubComponents.count(id) != 0;
}

json CpuControlsAgent::makeErrorResponse(const std::string& reason, const json& params) {
    return {{"Command", "StartControl"},
            {"CommandStatus", {{"Status", "Failure"}, {"Message", reason}}},
            {"Data", {{"params", params}}}};
}

// Sets one level on the control id of each listed processor and, on success, records a single undo
// for them all. Control has to be the class stored under id: for another class the cast gives null
// and the processor is passed over.
template <class Control, class Level>
bool CpuControlsAgent::applyToProcessors(Level level, const std::vector<std::uint16_t>& processors,
                                         const std::string& id, std::vector<ControlPlan::Undo>& undo) {
    std::lock_guard lock(commandMutex_);
    // One request element set on many processors lands on all or on none: a write that fails
    // midway puts back the processors already set.
    std::vector<std::pair<std::shared_ptr<Control>, Level>> applied;
    for (const std::uint16_t processor : processors) {
        auto control = std::dynamic_pointer_cast<Control>(getControlPtr(processor, id));
        if (!control) continue;  // no such control here: nothing to apply, nothing refused
        // Read before the write, since it is what the rollback and the undo write back.
        const Level previous = control->getCurrentLevel()["currentLevel"].template get<Level>();
        if (!control->setControl(level, id)) {
            for (const auto& [done, before] : applied) done->setControl(before, id);
            return false;
        }
        applied.emplace_back(std::move(control), previous);
    }
    // Recorded only after every write has succeeded, as a failure has already been rolled back
    // above. The list is copied into the closure, so the shared pointers keep the controls alive;
    // the agent itself must outlive the plan, because the closure holds a plain pointer to it.
    undo.push_back([this, applied, id] {
        std::lock_guard again(commandMutex_);
        for (const auto& [done, before] : applied) done->setControl(before, id);
    });
    return true;
}

// How a leaf of processor 0 takes its level: whether whole numbers alone, whether its description
// is a leaf's of a multi-leaf control, and the call of its class.
struct CpuControlsAgent::LeafSetter {
    bool wholeOnly;
    bool leafView;
    bool (CpuControlsAgent::*apply)(double level, const std::string& leaf);
};

template <class Control, class Level>
bool CpuControlsAgent::applyLevel(double level, const std::string& leaf) {
    std::lock_guard lock(commandMutex_);
    // The pmax leaves are no ids of the control map; their shared control is stored as cpu_pmax,
    // and the leaf still reaches setControl to tell them apart.
    const std::string key = kPmaxLeaves.count(leaf) != 0 ? "cpu_pmax" : leaf;
    const auto control = std::dynamic_pointer_cast<Control>(getControlPtr(0, key));
    if (!control) return true;  // no such control here: nothing to apply, nothing refused
    // The level was taken from the control's own description: within its range, so it fits.
    return control->setControl(static_cast<Level>(level), leaf);
}

// Null means that the leaf does not belong to the control. The returned pointer refers to static
// data and stays valid. A control other than the three named is taken as cpu_gfx, so the caller
// has to filter the names, as planEntry does.
const CpuControlsAgent::LeafSetter* CpuControlsAgent::setterOf(const std::string& control,
                                                               const std::string& leaf) {
    using A = CpuControlsAgent;
    // Whole numbers alone are demanded exactly where Level is an integer type, because applyLevel
    // converts with a static_cast that would drop a fraction: 12.5 stays 12.5 for cpu_msr_pl1_pow
    // but would become 12 for cpu_msr_pl2_pow. A new row has to keep the two in step.
    static const std::map<std::string, LeafSetter> package = {
        {"cpu_msr_pl1_pow", {false, false, &A::applyLevel<CpuControlMsrPl1Pow, double>}},
        {"cpu_msr_pl2_pow", {true, false, &A::applyLevel<CpuControlMsrPl2Pow, std::int32_t>}},
        {"cpu_mmio_pl1_pow", {true, false, &A::applyLevel<CpuControlMmioPl1Pow, std::int32_t>}},
        {"cpu_mmio_pl2_pow", {true, false, &A::applyLevel<CpuControlMmioPl2Pow, std::int32_t>}},
        {"cpu_psys_pl1_sta", {true, false, &A::applyLevel<CpuControlPsysPL1Status, std::int32_t>}},
        {"cpu_psys_pl1_pow", {false, false, &A::applyLevel<CpuControlPsysPl1Pow, double>}},
        {"cpu_psys_pl2_pow", {true, false, &A::applyLevel<CpuControlPsysPl2Pow, std::int32_t>}},
        {"cpu_psys_pl2_sta", {true, false, &A::applyLevel<CpuControlPsysPL2Status, std::int32_t>}},
        {"cpu_mmio_pl1_sta", {true, false, &A::applyLevel<CpuControlMmioPL1Status, std::int32_t>}},
        {"cpu_mmio_pl2_sta", {true, false, &A::applyLevel<CpuControlMmioPL2Status, std::int32_t>}},
        {"cpu_psys_pl4_pow", {true, false, &A::applyLevel<CpuControlPsysPl4Pow, std::int32_t>}},
        {"cpu_msr_pl1_tau", {true, false, &A::applyLevel<CpuControlMsrPl1Tau, std::int32_t>}},
        {"cpu_mmio_pl1_tau", {true, false, &A::applyLevel<CpuControlMmioPl1Tau, std::int32_t>}},
        {"cpu_psys_pl1_tau", {true, false, &A::applyLevel<CpuControlPsysPl1Tau, std::int32_t>}},
    };
    // leafView is true for P-states and pmax, where several leaves share one control, and the
    // level is checked against the leaf's own description.
    static const LeafSetter pstate{false, true, &A::applyLevel<CpuControlPState, double>};
    static const LeafSetter pmax{true, true, &A::applyLevel<CpuControlPmax, std::int32_t>};
    static const LeafSetter gfx{true, false, &A::applyLevel<CpuControlGfxFreq, std::int32_t>};
    if (control == "cpu_package") {
        const auto it = package.find(leaf);
        return it != package.end() ? &it->second : nullptr;
    }
    if (control == "cpu_pstate") return kPStateIds.count(leaf) != 0 ? &pstate : nullptr;
    if (control == "cpu_pmax") return kPmaxLeaves.count(leaf) != 0 ? &pmax : nullptr;
    return leaf == "cpu_gfx_freq" ? &gfx : nullptr;
}

namespace {

// The level a description shows as the level that sets it again: a slider's number, a drop-down's
// position; none when it shows no level.
std::optional<double> shownLevel(const json& view) {
    if (!view.is_object()) return std::nullopt;
    const auto current = view.find("currentLevel");
    if (current == view.end()) return std::nullopt;
    const std::string action = view.value("Action", std::string());
    if (action == "Slider" && current->is_number()) return current->get<double>();
    const auto entries = view.find("DropDownValue");
    if (action != "DropDown" || entries == view.end() || !entries->is_array()) return std::nullopt;
    // The first equal entry wins. With the entries "Off", "Low" and "High" and "Low" as the
    // current level, the result is 1.
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if ((*entries)[i] == *current) return static_cast<double>(i);
    }
    // A level that is not among the entries has no position, so the step that asks records no
    // undo.
    return std::nullopt;
}

}  // namespace

void CpuControlsAgent::planLeaves(const json& params, std::size_t index, const std::string& control,
                                  ControlPlan& plan) {
    const json& elements = params[index].at("set_level");
    if (!elements.is_array()) return plan.refuse(kProcessFailure + ControlPlan::place(params, index, -1));
    for (std::size_t j = 0; j < elements.size(); ++j) {
        const std::string where = ControlPlan::place(params, index, static_cast<long>(j));
        const json& element = elements[j];
        const std::string leaf = element.at("test").get<std::string>();
        const LeafSetter* setter = setterOf(control, leaf);
        if (setter == nullptr) {
            if (control == "cpu_package") return plan.refuse("Unsupported package leaf command name" + where);
            if (control == "cpu_pstate") return plan.refuse("Unsupported Pstate leaf command name" + where);
            if (control == "cpu_pmax") return plan.refuse("Unsupported pmax leaf command name" + where);
            return plan.refuse("Unsupported gfx leaf command name" + where);
        }
        const auto object = getControlPtr(0, kPmaxLeaves.count(leaf) != 0 ? "cpu_pmax" : leaf);
        if (!object) continue;  // no such control here: nothing to apply, nothing refused
        // Used twice: now for the description the level is checked against, and again when the
        // step runs, for the level to go back to. The captured shared pointer keeps the control
        // alive until then.
        const auto view = [object, leafView = setter->leafView, leaf] {
            return leafView ? object->getLeafView(leaf) : object->getView();
        };
        const TakenLevel taken = takeLevel(leaf, view(), element.at("level"), setter->wholeOnly);
        if (!taken.level) return plan.refuse(taken.refusal + where);
        const double level = *taken.level;
        const auto apply = setter->apply;
        // A cycling run once started is not taken back: "Abort cycling" ends it.
        const bool undoable = leaf != "cpu_pstate_start_cycling";
        plan.add([this, apply, view, leaf, level, where, undoable](std::vector<ControlPlan::Undo>& undo) {
            // Read when the step runs and not while planning, since an earlier step of the same
            // request may have set this leaf: with 10 shown at first and the steps 20 and 30, the
            // second one records 20.
            const std::optional<double> previous = undoable ? shownLevel(view()) : std::nullopt;
            if (!(this->*apply)(level, leaf)) return kProcessFailure + where;
            if (previous)
                undo.push_back([this, apply, leaf, before = *previous] { (this->*apply)(before, leaf); });
            return std::string();
        });
    }
}

// Clock modulation goes to the threads of the named core, while a turbo level goes to every
// processor whichever core is named. The core's name is checked for turbo all the same.
void CpuControlsAgent::planPerCore(const json& params, std::size_t index, const std::string& control,
                                   ControlPlan& plan) {
    const json& elements = params[index].at("set_level");
    if (!elements.is_array()) return plan.refuse(kProcessFailure + ControlPlan::place(params, index, -1));
    const bool turbo = control == "cpu_turbo";
    std::vector<std::uint16_t> every;
    for (std::uint32_t t = 0; t < count_; ++t) every.push_back(static_cast<std::uint16_t>(t));
    // A control of these processors that cannot act refuses the element before anything is written.
    const auto canAct = [this, &control](const std::vector<std::uint16_t>& processors) {
        for (const std::uint16_t processor : processors) {
            const auto object = getControlPtr(processor, control);
            // A processor without the control does not count against the element, as
            // applyToProcessors passes over it as well.
            if (object && !object->isSupported()) return false;
        }
        return true;
    };
    const auto add = [&](double level, std::vector<std::uint16_t> threads, const std::string& where) {
        if (!canAct(threads)) return plan.refuse(kProcessFailure + where);
        plan.add([this, turbo, level, threads = std::move(threads), control,
                  where](std::vector<ControlPlan::Undo>& undo) {
            const bool done = turbo ? applyToProcessors<CpuControlTurbo>(static_cast<std::int32_t>(level),
                                                                         threads, control, undo)
                                    : applyToProcessors<CpuControlClockMod>(level, threads, control, undo);
            return done ? std::string() : kProcessFailure + where;
        });
    };
    // An empty turbo entry turns turbo on.
    if (elements.empty() && turbo) return add(0, every, ControlPlan::place(params, index, -1));
    // An empty clock modulation entry runs no round and is accepted without a step.
    for (std::size_t j = 0; j < elements.size(); ++j) {
        const std::string where = ControlPlan::place(params, index, static_cast<long>(j));
        // The tree names a processor "core_<n>": another name (" core_1", "cpu_1") is none.
        const std::string test = elements[j].at("test").get<std::string>();
        const int n = test.starts_with("core_") ? parseCoreIndex(test, '_') : -1;
        // A core beyond the last processor names nothing to set: refused as well.
        if (n < 0 || n >= count_) return plan.refuse(kWrongCore + where);
        const auto core = static_cast<std::uint16_t>(n);
        double level = 0;
        // Every processor's control offers the same levels: the named one's description.
        if (const auto object = getControlPtr(turbo ? 0 : core, control)) {
            const TakenLevel taken = takeLevel(control, object->getView(), elements[j].at("level"));
            if (!taken.level) return plan.refuse(taken.refusal + where);
            level = *taken.level;
        }
        add(level, turbo ? every : getCoreThreads(core), where);
        // add returns nothing, so a refusal inside it shows only in the plan; stopping here keeps
        // later elements from being planned after it.
        if (plan.refused()) return;
    }
}

void CpuControlsAgent::planEntry(const json& params, std::size_t index, ControlPlan& plan) {
    const json& entry = params[index];
    const json* id = entry.is_object() && entry.contains("control") ? &entry["control"] : nullptr;
    if (id == nullptr || !id->is_string() || kSubComponents.count(id->get<std::string>()) == 0)
        return plan.refuse("Unsupported sub-component command name" + ControlPlan::place(params, index, -1));
    const std::string control = id->get<std::string>();
    // at() throws for a missing key and get for a value of the wrong type; either becomes a
    // refusal of the entry here instead of leaving the planner as an exception.
    try {
        if (control == "cpu_od_clk_mod" || control == "cpu_turbo")
            return planPerCore(params, index, control, plan);
        if (control == "cpu_package" || control == "cpu_pstate" || control == "cpu_pmax" ||
            control == "cpu_gfx")
            return planLeaves(params, index, control, plan);
        // The other sub-components are their own owners'.
    } catch (const std::exception&) {
        plan.refuse(kProcessFailure + ControlPlan::place(params, index, -1));
    }
}

ControlPlan CpuControlsAgent::planCpuControls(const json& params) {
    std::lock_guard lock(commandMutex_);
    ControlPlan plan;
    if (!params.is_array()) {
        plan.refuse("Unsupported sub-component command name");
        return plan;
    }
    // Stops at the first refused entry, so the message names that one. An empty array gives a plan
    // without steps that is not refused.
    for (std::size_t i = 0; i < params.size() && !plan.refused(); ++i) planEntry(params, i, plan);
    return plan;
}

json CpuControlsAgent::setCpuControls(const json& params) {
    // The lock is held from the checks to the last write, so no other command of the agent can
    // come between them. planCpuControls and the steps lock commandMutex_ again on the same
    // thread, which needs a recursive mutex.
    std::lock_guard lock(commandMutex_);
    ControlPlan plan = planCpuControls(params);
    const std::string refusal = plan.apply();
    if (!refusal.empty()) return makeErrorResponse(refusal, params);
    // Status is the number 0 here, but the text "Failure" in a refusal.
    return {{"CommandStatus",
             {{"Message", "Input Json so far successful, from CpuControlsAgent"}, {"Status", 0}}}};
}

std::string CpuControlsAgent::resetAll() {
    std::lock_guard lock(commandMutex_);
    std::string failed;
    for (const auto& [processor, set] : sets_) {
        for (const std::string& id : set->resetAll()) {
            failed += failed.empty() ? "" : ", ";
            // Processor 0 is not named, so failures of cpu_turbo on processors 0 and 1 read "Could
            // not reset cpu_turbo, cpu_turbo of processor 1" when they come in that order.
            failed += processor == 0 ? id : id + " of processor " + std::to_string(processor);
        }
    }
    // Empty means that every control was reset; ControlsController decides by this between the
    // tree and a failure.
    return failed.empty() ? failed : "Could not reset " + failed;
}

void CpuControlsAgent::close(bool resetControlsOnClose) {
    std::lock_guard lock(commandMutex_);
    std::vector<std::shared_ptr<ICpuControl>> controls;
    std::set<const ICpuControl*> seen;
    for (const auto& [processor, set] : sets_) {
        for (const auto& [id, control] : set->controls()) {
            // The address tells the repeats of a shared control, so the P-state control is stopped
            // once and not once for each of its ids. cpu_pmax is left out of closing altogether.
            if (id == "cpu_pmax" || !seen.insert(control.get()).second) continue;
            if (auto pstate = std::dynamic_pointer_cast<CpuControlPState>(control)) {
                pstate->stop();  // a run ends whatever the setting says
                continue;
            }
            controls.push_back(control);
        }
    }
    // The setting is passed on only here, so it has no effect on the P-state run, which has been
    // stopped above.
    closeCpuControls(controls, resetControlsOnClose);
}

}  // namespace vorn
