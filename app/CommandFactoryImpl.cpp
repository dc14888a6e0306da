#include "app/CommandFactoryImpl.h"

#include <stdexcept>
#include <utility>

#include "app/GenericCmdHandler.h"
#include "app/SolverCmdHandler.h"

namespace vorn {

void CommandFactoryImpl::init() {
    // Each subsystem that brings a handler creates it here, in CommandHandlerKind order, and
    // enters it with addHandler. The monitoring controller and the monitor, log, alert, graph,
    // workload, control, script and workspace handlers join with their subsystems.
    addHandler(CommandHandlerKind::Solver, std::make_shared<SolverCmdHandler>());
    addHandler(CommandHandlerKind::Generic, std::make_shared<GenericCmdHandler>());
}

void CommandFactoryImpl::setClient(CommConnectionHandle /*connection*/) {}

std::shared_ptr<ICommandHandler> CommandFactoryImpl::getCommandHandler(const std::string& name) {
    const auto it = _cmdDict.find(name);
    return it == _cmdDict.end() ? nullptr : it->second;
}

void CommandFactoryImpl::addHandler(CommandHandlerKind kind, std::shared_ptr<ICommandHandler> handler) {
    if (!handler) throw std::invalid_argument("command handler is null");
    auto& slot = handlers_.at(static_cast<std::size_t>(kind));
    if (slot) throw std::invalid_argument("command handler already present");
    slot = handler;
    for (const auto& entry : CommandTable) {
        if (entry.handler == kind) _cmdDict.emplace(std::string(entry.name), handler);
    }
}

}  // namespace vorn
