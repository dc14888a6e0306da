/*
 * Registers an empty operation for each Solver row of the command table, then runs requests by
 * looking their "Command" up among them.
 */
#include "app/SolverCmdHandler.h"

#include <stdexcept>

#include "app/CommandTable.h"

namespace vorn {

SolverCmdHandler::SolverCmdHandler() {
    for (const auto& entry : CommandTable) {
        if (entry.handler == CommandHandlerKind::Solver) {
            commands_.emplace(std::string(entry.name), [](const nlohmann::json&, const CommMsg&) {});
        }
    }
}

void SolverCmdHandler::handleCommand(nlohmann::json& request, CommMsg& msg) {
    const std::string name = request.at("Command").get<std::string>();
    const auto it = commands_.find(name);
    // Thrown before any reply, so the dispatcher answers with this text.
    if (it == commands_.end()) throw std::runtime_error("no operation for " + name);
    // "params" is optional: without it the operation gets a JSON null.
    const auto params = request.find("params");
    it->second(params != request.end() ? *params : nlohmann::json(), msg);
}

}  // namespace vorn
