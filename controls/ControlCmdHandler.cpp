#include "controls/ControlCmdHandler.h"

#include <nlohmann/json.hpp>

namespace vorn {

void ControlCmdHandler::handleCommand(nlohmann::json& request, CommMsg& message) {
    const auto command = request.find("Command");
    const std::string name =
        command != request.end() && command->is_string() ? command->get<std::string>() : "";
    if (name == "StartControl") {
        const auto params = request.find("params");
        controller_.SetControls(params != request.end() ? *params : nlohmann::json(), message);
    } else if (name == "ResetAllControl") {
        controller_.ResetControls(message);
    } else if (name == "GetControlData") {
        controller_.GetControlsViewData(message);
    }
}

}  // namespace vorn
