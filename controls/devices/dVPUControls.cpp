/*
 * Holds one user-set number in memory and offers it as a slider. The constructor hands the reader
 * a callback that fetches the number, so a stored level reaches the reader the next time it calls
 * back. A set request is checked in full into a plan, whose steps then store the levels in order.
 */
#include "controls/devices/dVPUControls.h"

#include <nlohmann/json.hpp>

#include "app/constants/CommonMessages.h"
#include "controls/ControlLevel.h"
#include "controls/CpuControlsAgent.h"
#include "readers/devices/DVPUReader.h"

namespace vorn {

// The callback goes through getInstance(), so registering must not call it at once: that would
// re-enter the static's initialization while it is still running. Until something first calls
// getInstance(), no source is registered from here.
dVPUControls::dVPUControls() {
    // From now on the reader adds this control's value (0.0 before, as it starts here).
    api::DVPUReader::setPowerConfigParamSource([] { return getInstance().getPowerConfigParam(); });
}

dVPUControls& dVPUControls::getInstance() {
    static dVPUControls instance;
    return instance;
}

nlohmann::json dVPUControls::getLeafView(const std::string& /*leaf*/) const {
    return {{"Action", "Slider"},
            {"ButtonName", "Set"},
            {"Max", 10000.0},
            {"Min", -10000.0},
            {"Stepsize", 1.0},
            {"commandInfo", "power_config_param"},
            {"currentLevel", getPowerConfigParam()},
            {"deviceId", 0}};
}

ControlPlan dVPUControls::plandVPUControl(const nlohmann::json& params) {
    // A level is taken from the slider the tree shows; every one is checked before any is stored.
    ControlPlan plan;
    if (!params.is_array()) return plan;
    try {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& entry = params[i];
            if (entry.value("control", std::string()) != "power_config_param") continue;
            const auto& elements = entry.at("set_level");
            for (std::size_t j = 0; j < elements.size(); ++j) {
                // Only "level" is read from an element; a "test" or "deviceId" in it has no effect
                // here. A missing "level" throws and ends as the wrong-format refusal.
                const TakenLevel taken = takeLevel("power_config_param", getLeafView("power_config_param"),
                                                   elements[j].at("level"));
                if (!taken.level) {
                    plan.refuse(taken.refusal + ControlPlan::place(params, i, static_cast<long>(j)));
                    return plan;
                }
                plan.add([this, level = *taken.level](std::vector<ControlPlan::Undo>& undo) {
                    // The old value is captured before the store below replaces it. Starting from
                    // 0, levels 5 and 7 in one request leave undos holding 0 and 5.
                    undo.push_back([this, before = getPowerConfigParam()] { setPowerConfigParam(before); });
                    setPowerConfigParam(level);
                    return std::string();
                });
            }
        }
    } catch (const std::exception&) {
        plan.refuse(std::string(CommonMessages::wrongFormatMessage));
    }
    return plan;
}

nlohmann::json dVPUControls::setdVPUControl(const nlohmann::json& params) {
    ControlPlan plan = plandVPUControl(params);
    const std::string refusal = plan.apply();
    if (!refusal.empty()) return CpuControlsAgent::makeErrorResponse(refusal, params);
    return {
        {"CommandStatus", {{"Message", "Input Json so far successful, from dVPUControls"}, {"Status", 0}}}};
}

}  // namespace vorn
