#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/ICommandHandler.h"
#include "engine/CommonController.h"

namespace vorn {

// The mechanism the engine's handlers share: a table from command name to an operation of the
// shared controller, called with the request's "params" (null when absent), the message and the
// handler's consumer. The operation answers itself. A name the table lacks gets no reply.
class EngineCmdHandler : public ICommandHandler {
  public:
    using Operation = void (CommonController::*)(nlohmann::json& params, CommMsg& msg,
                                                 FeatureConsumer consumer);
    using ViewOperation = void (CommonController::*)(nlohmann::json& params, CommMsg& msg);

    void handleCommand(nlohmann::json& request, CommMsg& msg) override;

    const std::shared_ptr<CommonController>& controller() const { return controller_; }
    bool serves(const std::string& name) const { return table_.count(name) != 0; }
    std::size_t size() const { return table_.size(); }

  protected:
    EngineCmdHandler(std::shared_ptr<CommonController> controller, FeatureConsumer consumer);
    void bind(std::string_view name, Operation operation);
    void bind(std::string_view name, ViewOperation operation);
    // An operation of the handler itself.
    using Callable = std::function<void(nlohmann::json& params, CommMsg& msg)>;
    void bind(std::string_view name, Callable operation);

  private:
    std::shared_ptr<CommonController> controller_;
    FeatureConsumer consumer_;
    std::unordered_map<std::string, Callable> table_;
};

// "GetCommonData", "GetMonitorData", "AddToMonitorList", "RemoveFromMonitorList", "StartMonitor",
// "StopMonitor", "MonitorView", "OtherView" for the monitor consumer.
class MonitorCmdHandler final : public EngineCmdHandler {
  public:
    explicit MonitorCmdHandler(std::shared_ptr<CommonController> controller);
};

// "AddToAlertList", "RemoveFromAlertList", "StartAlert", "StopAlert", "GetParamType",
// "UpdateAlertList", "GetAlertFileName", "LoadAlertsData" for the alert consumer.
class AlertCmdHandler final : public EngineCmdHandler {
  public:
    explicit AlertCmdHandler(std::shared_ptr<CommonController> controller);
};

// "AddParamToGraph1", "AddParamToGraph2", "RemoveParamFromGraph1", "RemoveParamFromGraph2",
// "StartGraph1", "StartGraph2", "StopGraph1", "GetGraphPoints", "LoadGraph2File" and
// "GetGraph2Details" for the graph consumer. "StopGraph2" reaches it too, finds no operation and
// is not answered.
class GraphCmdHandler final : public EngineCmdHandler {
  public:
    explicit GraphCmdHandler(std::shared_ptr<CommonController> controller);
};

}  // namespace vorn
