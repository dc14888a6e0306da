#pragma once
// The handler of "StartControl", "ResetAllControl" and "GetControlData": all its work is the
// controls controller's.

#include "app/ICommandHandler.h"
#include "controls/ControlsController.h"

namespace vorn {

class ControlCmdHandler : public ICommandHandler {
  public:
    ControlCmdHandler() = default;
    explicit ControlCmdHandler(ControlsController controller) : controller_(std::move(controller)) {}

    void handleCommand(nlohmann::json& request, CommMsg& message) override;

  private:
    ControlsController controller_;
};

}  // namespace vorn
