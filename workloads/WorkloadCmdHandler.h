#pragma once

#include "app/ICommandHandler.h"
#include "workloads/WorkloadsController.h"

namespace vorn {

// The handler of "StartWorkload", "StopWorkload" and "GetWorkLoadData": all its work is the
// workload controller's.
class WorkloadCmdHandler : public ICommandHandler {
  public:
    // Over the process's controller.
    WorkloadCmdHandler();
    explicit WorkloadCmdHandler(WorkloadsController& controller) : controller_(&controller) {}

    void handleCommand(nlohmann::json& request, CommMsg& message) override;

  private:
    WorkloadsController* controller_;  // not owned
};

}  // namespace vorn
