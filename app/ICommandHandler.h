#pragma once

#include <nlohmann/json.hpp>

#include "app/CommMsg.h"

namespace vorn {

// A command handler: reads the request (normally its "params"), does the work and sends its
// reply through ServiceManager::sendOneResponse, built from the request and the message so that
// it reaches the request's connection.
class ICommandHandler {
  public:
    virtual ~ICommandHandler() = default;
    virtual void handleCommand(nlohmann::json& request, CommMsg& message) = 0;
};

}  // namespace vorn
