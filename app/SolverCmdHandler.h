#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/ICommandHandler.h"

namespace vorn {

// Accepts the solver commands of the user interface ("GetSolverData", "StartSolver",
// "StopSolver"): none of them changes anything or answers.
class SolverCmdHandler : public ICommandHandler {
  public:
    SolverCmdHandler();
    void handleCommand(nlohmann::json& request, CommMsg& msg) override;

  private:
    using Operation = std::function<void(const nlohmann::json& params, const CommMsg& msg)>;
    std::map<std::string, Operation> commands_;
};

}  // namespace vorn
