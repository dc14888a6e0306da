/*
 * Routes a request to the workload controller by its "Command" text; the reply is left to the
 * controller, which gets the message. A command that is absent, no string or unknown leaves the
 * message untouched.
 */
#include "workloads/WorkloadCmdHandler.h"

#include <nlohmann/json.hpp>

namespace vorn {

WorkloadCmdHandler::WorkloadCmdHandler() : controller_(&WorkloadsController::getInstance()) {}

void WorkloadCmdHandler::handleCommand(nlohmann::json& request, CommMsg& message) {
    const auto command = request.find("Command");
    if (command == request.end() || !command->is_string()) return;
    const std::string& name = command->get_ref<const std::string&>();
    // Static, so that the reference bound to it below stays valid without a copy.
    static const nlohmann::json missing;  // a request without "params" is refused as wrong format
    const auto params = request.find("params");
    const nlohmann::json& p = params != request.end() ? *params : missing;
    if (name == "StartWorkload") {
        controller_->StartWorkloads(p, message);
    } else if (name == "StopWorkload") {
        controller_->StopWorkloads(p, message);
    } else if (name == "GetWorkLoadData") {
        controller_->GetWorkloadsViewData(message);
    }
}

}  // namespace vorn
