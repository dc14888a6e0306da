/*
 * Reads the command's name from the request and hands the message to the matching call of the
 * controls controller, which fills in the outcome.
 */
#include "controls/ControlCmdHandler.h"

#include <nlohmann/json.hpp>

#include "app/CommandTable.h"

namespace vorn {

void ControlCmdHandler::handleCommand(nlohmann::json& request, CommMsg& message) {
    const auto command = request.find("Command");
    // A missing or non-string name becomes empty and matches no branch, leaving the message
    // untouched.
    const std::string name =
        command != request.end() && command->is_string() ? command->get<std::string>() : "";
    if (name == command::StartControl) {
        const auto params = request.find("params");
        controller_.SetControls(params != request.end() ? *params : nlohmann::json(), message);
    } else if (name == command::ResetAllControl) {
        controller_.ResetControls(message);
    } else if (name == command::GetControlData) {
        controller_.GetControlsViewData(message);
    }
}

}  // namespace vorn
