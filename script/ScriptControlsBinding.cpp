// The script engine's binding to the process's platform controls: the control view and the
// controls controller, which serialise scripts with the dispatcher under one controls lock.
#include <nlohmann/json.hpp>

#include "controls/ControlTreeView.h"
#include "controls/ControlsController.h"
#include "script/ScriptSeams.h"

namespace vorn {
namespace {

class ProcessControls final : public ScriptControls {
  public:
    nlohmann::json controlTree() override { return ControlTreeView().createTreeView(); }

    ControlAnswer setControls(const nlohmann::json& request, const CommMsg& client) override {
        const nlohmann::json reply = ControlsController::getInstance().SetControls(request, client);
        const auto status = reply.find("CommandStatus");
        if (status != reply.end() && status->is_object() && status->value("Status", "") == "Failure")
            return {false, status->value("Message", "The control refused the request.")};
        return {};
    }

    std::string setRefusal(const nlohmann::json& request) override {
        return ControlsController::setRefusal(request);
    }

    void resetControls(const CommMsg& client) override {
        ControlsController::getInstance().ResetControls(client);
    }
};

}  // namespace

std::shared_ptr<ScriptControls> processScriptControls() {
    return std::make_shared<ProcessControls>();
}

}  // namespace vorn
