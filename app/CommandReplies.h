#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/CommMsg.h"

namespace vorn {

// Where a handler's replies go: the process's dispatcher (ServiceManager::sendOneResponse) unless
// the handler was given another one.
using ResponseSender = std::function<bool(CommMsg response)>;

// The process's dispatcher as a response sender.
ResponseSender dispatcherSender();

// The three reply operations of the generic, workspace and solver handlers. Each reply answers
// the request that msg carries and travels in a copy of msg, so it reaches the request's
// connection.
class CommandReplies {
  public:
    // An empty sender means the process's dispatcher.
    explicit CommandReplies(ResponseSender send = {});

    // {"Command":..,"CommandStatus":{"Message":"<name> Success","Status":"Success"},"Data":..};
    // "Data" is the data text parsed as JSON, and absent when the text is empty.
    bool sendSuccessResponse(const CommMsg& msg, const std::string& data) const;

    // {"Command":..,"CommandStatus":{"Message":"<name> <message>","Status":"error"}}; the code is
    // internal and never sent.
    bool sendErrorResponse(const CommMsg& msg, std::int32_t code, const std::string& message) const;

    // The same replies from the "Command" of the request that msg carries, already parsed, and
    // the data as JSON (none when data is null): neither text is parsed again. Throws the JSON
    // library's type error when command is not a text.
    bool sendSuccessResponse(const CommMsg& msg, const nlohmann::json& command,
                             const nlohmann::json* data) const;
    bool sendErrorResponse(const CommMsg& msg, const nlohmann::json& command, std::int32_t code,
                           const std::string& message) const;
    // A success reply whose data is already compact JSON text (members sorted by name).
    bool sendSuccessCompactData(const CommMsg& msg, const nlohmann::json& command,
                                std::string_view compactData) const;

    // The value stored under key in the canned replies, serialised compactly, is the whole reply.
    // A key that is missing is added with a null value, so the reply is "null".
    bool sendCannedResponse(const CommMsg& msg, nlohmann::json& cannedResponses,
                            const std::string& key) const;

  private:
    bool send(const CommMsg& msg, std::string text) const;

    ResponseSender send_;
};

}  // namespace vorn
