#pragma once

#include <memory>
#include <string>

#include "app/CommMsg.h"
#include "app/ICommandHandler.h"

namespace vorn {

// The command table: command name to handler.
class ICommandFactory {
  public:
    virtual ~ICommandFactory() = default;
    // Creates the handlers and fills the table.
    virtual void init() = 0;
    // Told the accepted client connection.
    virtual void setClient(CommConnectionHandle connection) = 0;
    // Exact, case-sensitive lookup; empty when the name is not in the table.
    virtual std::shared_ptr<ICommandHandler> getCommandHandler(const std::string& name) = 0;
};

}  // namespace vorn
