/*
 * Builds the map from command name to handler. init runs the create functions in the order given
 * and hands each result to addHandler, which files it under its kind and under that kind's names
 * in CommandTable.
 */
#include "app/CommandFactoryImpl.h"

#include <stdexcept>
#include <utility>

namespace vorn {

CommandFactoryImpl::CommandFactoryImpl(std::span<const CommandHandlerEntry> handlers)
    : toCreate_(handlers.begin(), handlers.end()) {}

void CommandFactoryImpl::init() {
    for (const auto& entry : toCreate_) addHandler(entry.kind, entry.create());
}

void CommandFactoryImpl::setClient(CommConnectionHandle /*connection*/) {}

std::shared_ptr<ICommandHandler> CommandFactoryImpl::getCommandHandler(const std::string& name) {
    const auto it = _cmdDict.find(name);
    // Null tells the caller that no handler has entered this name.
    return it == _cmdDict.end() ? nullptr : it->second;
}

void CommandFactoryImpl::addHandler(CommandHandlerKind kind, std::shared_ptr<ICommandHandler> handler) {
    if (!handler) throw std::invalid_argument("command handler is null");
    auto& slot = handlers_.at(static_cast<std::size_t>(kind));
    // One handler per kind: running init twice with the same entries throws here.
    if (slot) throw std::invalid_argument("command handler already present");
    slot = handler;
    for (const auto& entry : CommandTable) {
        if (entry.handler == kind) _cmdDict.emplace(std::string(entry.name), handler);
    }
}

}  // namespace vorn
