/*
 * Switches, per chipset block, whether its LTR is ignored, through the PMC library, and keeps a
 * copy of the last known states in memory. The constructor fills the shared maps with defaults,
 * init replaces them with what the library reads, and found_ keeps that snapshot for resetAll.
 * Requests are planned first and written when the plan is applied; planned writes, undos and
 * resets all pass through setControlForIP, which keeps ctrlStatus in step with successful writes.
 */
#include "controls/devices/SoixControls.h"

#include <nlohmann/json.hpp>

#include "app/constants/CommonMessages.h"
#include "app/constants/ControlTables.h"
#include "controls/ControlLevel.h"
#include "controls/CpuControlsAgent.h"
#include "telemetry/pmc/Pmc.h"

namespace vorn {

// Both maps are empty until the first getInstance() call runs the constructor.
std::map<std::string, std::int32_t> nameIp;
std::map<std::int32_t, std::int32_t> ctrlStatus;

namespace {

constexpr std::int32_t kMeIndex = 6;  // "soix_me": its LTR is ignored on a freshly started platform
constexpr std::int32_t kRegisterType = 1;
constexpr std::int32_t kWrite = 0;
constexpr std::int32_t kRead = 1;

std::int32_t defaultState(std::int32_t index) {
    return index == kMeIndex ? SoixControls::eLtrIgnore : SoixControls::eLtrIgnoreReset;
}

}  // namespace

SoixControls::SoixControls() {
    for (std::size_t i = 0; i < SoixBlockerNames.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        nameIp[std::string(SoixBlockerNames[i])] = index;
        ctrlStatus[index] = defaultState(index);
    }
    found_ = ctrlStatus;
}

SoixControls& SoixControls::getInstance() {
    static SoixControls instance;
    return instance;
}

// Call it before any control is changed: found_ is overwritten with whatever is read here, so a
// later call would make a changed state the one resetAll returns to.
void SoixControls::init() {
    if (InitPmcLib(0) != 1) {
        return;  // the defaults stand, and every write fails
    }
    for (auto& [index, state] : ctrlStatus) {
        std::int32_t notIgnored = 0;
        if (LtrIgnore(kRegisterType, kRead, 0, index, &notIgnored) == 1) {
            // Any non-zero answer becomes exactly 1, because the stored state is later passed back
            // as the operation of a write.
            state = notIgnored != 0 ? eLtrIgnoreReset : eLtrIgnore;
        } else {
            state = defaultState(index);
        }
    }
    found_ = ctrlStatus;
}

// `operation` doubles as the stored state, so it must be eLtrIgnore or eLtrIgnoreReset. The
// callers here take `ipType` from nameIp or found_; another index would gain a new entry in
// ctrlStatus after a successful write.
bool SoixControls::setControlForIP(std::int32_t ipType, std::int32_t operation) {
    if (LtrIgnore(kRegisterType, kWrite, operation, ipType, nullptr) != 1) {
        return false;
    }
    ctrlStatus[ipType] = operation;
    return true;
}

ControlPlan SoixControls::planControl(const nlohmann::json& params) {
    ControlPlan plan;
    if (!params.is_array()) return plan;
    try {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& entry = params[i];
            // An entry that is no object, or whose "control" is no string, throws here and ends as
            // the wrong-format refusal.
            if (entry.value("control", std::string()) != "soix_ltr_ignore") continue;
            const auto& elements = entry.at("set_level");
            for (std::size_t j = 0; j < elements.size(); ++j) {
                const std::string where = ControlPlan::place(params, i, static_cast<long>(j));
                const auto& element = elements[j];
                const std::string leaf = element.at("test").get<std::string>();
                const auto ip = nameIp.find(leaf);
                if (ip == nameIp.end()) {
                    plan.refuse("Unsupported SOiX leaf command name" + where);
                    return plan;
                }
                // Position 0 "LTR Ignore", 1 "LTR Ignore Reset": nothing else is an entry.
                const TakenLevel taken = takeLevel(leaf, getLeafView(leaf), element.at("level"));
                if (!taken.level) {
                    plan.refuse(taken.refusal + where);
                    return plan;
                }
                const std::int32_t operation = *taken.level == 0 ? eLtrIgnore : eLtrIgnoreReset;
                plan.add([this, block = ip->second, operation, where](std::vector<ControlPlan::Undo>& undo) {
                    // Taken when the write runs, so with two elements for one block the second
                    // undo returns to the state the first one set, not to the one at planning.
                    const std::int32_t before = ctrlStatus[block];
                    if (!setControlForIP(block, operation))
                        return "Failed to set the value in PmcLib" + where;
                    undo.push_back([this, block, before] { setControlForIP(block, before); });
                    return std::string();
                });
            }
        }
    } catch (const std::exception&) {
        plan.refuse(std::string(CommonMessages::wrongFormatMessage));
    }
    return plan;
}

nlohmann::json SoixControls::setControl(const nlohmann::json& params) {
    ControlPlan plan = planControl(params);
    const std::string refusal = plan.apply();
    if (!refusal.empty()) return CpuControlsAgent::makeErrorResponse(refusal, params);
    return {{"CommandStatus",
             {{"Message", "Input Json check has no error up to SOiXControls from CpuControlsAgent"},
              {"Status", 0}}}};
}

void SoixControls::resetAll() {
    // Writes change ctrlStatus but not found_, so the snapshot can be walked here and used again
    // for another reset. A failed write does not stop the loop.
    for (const auto& [index, state] : found_) setControlForIP(index, state);
}

nlohmann::json SoixControls::getLeafView(const std::string& leaf) const {
    const auto ip = nameIp.find(leaf);
    const auto status = ip != nameIp.end() ? ctrlStatus.find(ip->second) : ctrlStatus.end();
    // An unknown leaf shows as not ignored instead of failing; planControl therefore checks the
    // name itself first. The order of the drop-down entries below matters, since planControl maps
    // position 0 to eLtrIgnore.
    const bool reset = status == ctrlStatus.end() || status->second != 0;
    return {{"commandInfo", leaf},
            {"Action", "DropDown"},
            {"DropDownValue", {"LTR Ignore", "LTR Ignore Reset"}},
            {"currentLevel", reset ? "LtrIgnoreReset" : "LtrIgnore"},
            {"ButtonName", "Set"}};
}

}  // namespace vorn
