/*
 * Routes a request by its "Command" text to a stored closure, which calls an operation of the
 * shared controller. Constructors fill the table through the `bind` overloads, which even out the
 * difference between operations that take the consumer and those that do not. The closures keep
 * `this` and read the controller and consumer at call time, so the handler must stay alive at its
 * address while its table is in use.
 */
#include "engine/EngineCmdHandler.h"

#include <stdexcept>
#include <utility>

#include "app/CommandTable.h"

namespace vorn {

EngineCmdHandler::EngineCmdHandler(std::shared_ptr<CommonController> controller, FeatureConsumer consumer)
    : controller_(std::move(controller)), consumer_(consumer) {
    // Tests the member, since the parameter has already been moved from.
    if (!controller_) throw std::invalid_argument("monitoring controller is null");
}

void EngineCmdHandler::bind(std::string_view name, Operation operation) {
    // Binding a name again replaces its earlier operation.
    table_[std::string(name)] = [this, operation](nlohmann::json& params, CommMsg& msg) {
        ((*controller_).*operation)(params, msg, consumer_);
    };
}

void EngineCmdHandler::bind(std::string_view name, ViewOperation operation) {
    table_[std::string(name)] = [this, operation](nlohmann::json& params, CommMsg& msg) {
        ((*controller_).*operation)(params, msg);
    };
}

void EngineCmdHandler::bind(std::string_view name, Callable operation) {
    table_[std::string(name)] = std::move(operation);
}

void EngineCmdHandler::handleCommand(nlohmann::json& request, CommMsg& msg) {
    // A missing or non-text "Command" throws here, unlike an unknown name, which returns quietly.
    const std::string name = request.at("Command").get<std::string>();
    const auto it = table_.find(name);
    if (it == table_.end()) {
        // Recorded and left unanswered here, not passed on: the dispatcher answers a failure that
        // reaches it before any reply, and "StopGraph2", which the graph handler has no operation
        // for, gets none.
        return;
    }
    nlohmann::json params;
    // Copied, so an operation that changes its parameters leaves the request as it was.
    if (const auto member = request.find("params"); member != request.end()) params = *member;
    it->second(params, msg);
}

MonitorCmdHandler::MonitorCmdHandler(std::shared_ptr<CommonController> controller)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Monitor) {
    bind(command::GetCommonData, &CommonController::GetCommonDataRequest);
    bind(command::GetMonitorData, &CommonController::GetMonitorDataRequest);
    bind(command::AddToMonitorList, &CommonController::AddToMonitorList);
    bind(command::RemoveFromMonitorList, &CommonController::RemoveFromMonitorListRequest);
    bind(command::StartMonitor, &CommonController::StartMonitorRequest);
    bind(command::StopMonitor, &CommonController::StopMonitorRequest);
    bind(command::MonitorView, &CommonController::MonitorViewRequest);
    bind(command::OtherView, &CommonController::OtherViewRequest);
}

}  // namespace vorn
