#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/CommandTable.h"
#include "app/ICommandFactory.h"

namespace vorn {

// One command handler of the program: its kind and how it is created.
struct CommandHandlerEntry {
    CommandHandlerKind kind;
    std::shared_ptr<ICommandHandler> (*create)();
};

// The command table of the process. A handler's names enter the table only when the handler
// exists; a name without handler is answered as an unknown command by the dispatcher.
class CommandFactoryImpl : public ICommandFactory {
  public:
    // A table without handlers; addHandler enters them one by one.
    CommandFactoryImpl() = default;
    // A table whose init creates these handlers. The program's list is the top layer's
    // (program/Subsystems.h), so this library names no subsystem.
    explicit CommandFactoryImpl(std::span<const CommandHandlerEntry> handlers);

    // Creates the command handlers given at construction, each entered right after its creation,
    // in their order (that of CommandHandlerKind).
    void init() override;
    // Handlers take the connection from each request's message; nothing is kept.
    void setClient(CommConnectionHandle connection) override;
    std::shared_ptr<ICommandHandler> getCommandHandler(const std::string& name) override;

    // Keeps the handler of a kind and enters every name of that kind from the command table.
    // Throws std::invalid_argument for a null handler or a kind that already has one.
    void addHandler(CommandHandlerKind kind, std::shared_ptr<ICommandHandler> handler);

    std::size_t size() const { return _cmdDict.size(); }

  private:
    // Written only by init on the thread that first uses the dispatcher, read without a lock after.
    std::unordered_map<std::string, std::shared_ptr<ICommandHandler>> _cmdDict;
    std::array<std::shared_ptr<ICommandHandler>, kCommandHandlerKinds> handlers_;
    std::vector<CommandHandlerEntry> toCreate_;
};

}  // namespace vorn
