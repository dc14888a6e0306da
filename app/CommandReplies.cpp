#include "app/CommandReplies.h"

#include <utility>

#include "app/CommandResponse.h"
#include "app/ServiceManager.h"

namespace vorn {

ResponseSender dispatcherSender() {
    // Looked up at send time: handlers are built while the dispatcher itself is being built. A
    // reply with no dispatcher in the process has nowhere to go.
    return [](CommMsg response) {
        ServiceManager* dispatcher = ServiceManager::processInstance();
        return dispatcher != nullptr && dispatcher->sendOneResponse(std::move(response));
    };
}

CommandReplies::CommandReplies(ResponseSender send) : send_(send ? std::move(send) : dispatcherSender()) {}

namespace {

// The command's name as the reply's message begins with it.
const std::string& commandNameOf(const nlohmann::json& command, std::string& storage) {
    if (command.is_string()) return command.get_ref<const std::string&>();
    storage = command.get<std::string>();  // throws the library's type error
    return storage;
}

}  // namespace

bool CommandReplies::send(const CommMsg& msg, std::string text) const {
    // Only the connection is taken from the request; its text is replaced at once.
    CommMsg response(msg.getClient(), 0, nullptr);
    response.setData(std::move(text));
    return send_(std::move(response));
}

bool CommandReplies::sendSuccessResponse(const CommMsg& msg, const nlohmann::json& command,
                                         const nlohmann::json* data) const {
    std::string storage;
    return send(msg,
                responseEnvelopeText(command, commandNameOf(command, storage), "Success", "Success", data));
}

bool CommandReplies::sendSuccessCompactData(const CommMsg& msg, const nlohmann::json& command,
                                            std::string_view compactData) const {
    std::string storage;
    return send(msg, responseEnvelopeText(command, commandNameOf(command, storage), "Success", "Success",
                                          compactData));
}

bool CommandReplies::sendErrorResponse(const CommMsg& msg, const nlohmann::json& command,
                                       std::int32_t /*code*/, const std::string& message) const {
    std::string storage;
    return send(msg, responseEnvelopeText(command, commandNameOf(command, storage), "error", message));
}

bool CommandReplies::sendSuccessResponse(const CommMsg& msg, const std::string& data) const {
    const CommandResponse response("Success", "Success", 0, msg.data(), data);
    return send(msg, toCompactText(response.toJson()));
}

bool CommandReplies::sendErrorResponse(const CommMsg& msg, std::int32_t code,
                                       const std::string& message) const {
    const CommandResponse response("error", message, code, msg.data(), std::string());
    return send(msg, toCompactText(response.toJson()));
}

bool CommandReplies::sendCannedResponse(const CommMsg& msg, nlohmann::json& cannedResponses,
                                        const std::string& key) const {
    return send(msg, toCompactText(cannedResponses[key]));
}

}  // namespace vorn
