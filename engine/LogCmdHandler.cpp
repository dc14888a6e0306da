/*
 * Registers five log commands. The three that start, stop or describe a log go to the controller's
 * request methods, while the two parameter commands are answered here with a success reply through
 * send_.
 */
#include "engine/LogCmdHandler.h"

#include <utility>

#include "app/CommandResponse.h"
#include "app/CommandTable.h"

namespace vorn {

LogCmdHandler::LogCmdHandler(std::shared_ptr<CommonController> controller, ResponseSender send)
    : EngineCmdHandler(std::move(controller), FeatureConsumer::Log), send_(std::move(send)) {
    // Tests the member, since the parameter has already been moved from.
    if (!send_) send_ = dispatcherSender();
    // The lambda holds this, so it must not be called after the handler is gone.
    bind(command::AddParamToLog,
         [this](nlohmann::json& params, CommMsg& msg) { AddParamToLog(params, msg); });
    bind(command::RemoveParamFromLog,
         [this](nlohmann::json& params, CommMsg& msg) { RemoveParamFromLog(params, msg); });
    bind(command::StartLogging, &CommonController::StartLogRequest);
    bind(command::StopLogging, &CommonController::StopLogRequest);
    bind(command::GetLogHeaderServer, &CommonController::GetLogHeaderRequest);
}

void LogCmdHandler::AddParamToLog(nlohmann::json& /*params*/, CommMsg& msg) {
    sendSuccess(msg);
}

void LogCmdHandler::RemoveParamFromLog(nlohmann::json& /*params*/, CommMsg& msg) {
    sendSuccess(msg);
}

void LogCmdHandler::sendSuccess(const CommMsg& msg) {
    const CommandResponse response("success", "", 0, msg.data(), "");
    // Copying the request keeps its other fields; only the data is replaced.
    CommMsg reply(msg);
    reply.setData(toCompactText(response.toJson()));
    send_(std::move(reply));
}

}  // namespace vorn
