#pragma once

#include <memory>

#include "app/CommandReplies.h"
#include "engine/EngineCmdHandler.h"

namespace vorn {

// "AddParamToLog", "RemoveParamFromLog", "StartLogging", "StopLogging" and "GetLogHeaderServer"
// for the log consumer. The log follows the monitor selection, so the first two only answer.
class LogCmdHandler final : public EngineCmdHandler {
  public:
    // An empty sender means the process's dispatcher.
    explicit LogCmdHandler(std::shared_ptr<CommonController> controller, ResponseSender send = {});

    void AddParamToLog(nlohmann::json& params, CommMsg& msg);
    void RemoveParamFromLog(nlohmann::json& params, CommMsg& msg);

  private:
    // {"Command":..,"CommandStatus":{"Message":"<name> ","Status":"success"}}.
    void sendSuccess(const CommMsg& msg);

    ResponseSender send_;
};

}  // namespace vorn
