#include "controls/devices/dVPUControls.h"

#include <nlohmann/json.hpp>

#include "controls/ControlLevel.h"
#include "controls/CpuControlsAgent.h"
#include "readers/devices/DVPUReader.h"

namespace vorn {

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

nlohmann::json dVPUControls::setdVPUControl(const nlohmann::json& params) {
    // The controller checked the shape: every element is an object with a text "control", and
    // every "set_level" element of this control an object with a number "level". A level is taken
    // from the slider the tree shows; the first one refused ends the walk.
    if (params.is_array()) {
        for (const auto& entry : params) {
            if (entry.value("control", std::string()) != "power_config_param") continue;
            for (const auto& element : entry.at("set_level")) {
                const TakenLevel taken =
                    takeLevel("power_config_param", getLeafView("power_config_param"), element.at("level"));
                if (!taken.level) return CpuControlsAgent::makeErrorResponse(taken.refusal, params);
                setPowerConfigParam(*taken.level);
            }
        }
    }
    return {
        {"CommandStatus", {{"Message", "Input Json so far successful, from dVPUControls"}, {"Status", 0}}}};
}

}  // namespace vorn
