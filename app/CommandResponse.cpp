#include "app/CommandResponse.h"

#include <utility>

#include "app/CommMsg.h"

namespace vorn {

using nlohmann::json;

json makeResponseEnvelope(const json& command, std::string_view commandName, std::string_view status,
                          std::string_view message, const json* data) {
    json out = json::object();
    out["Command"] = command;
    std::string text(commandName);
    text += ' ';
    text += message;
    out["CommandStatus"]["Message"] = std::move(text);
    out["CommandStatus"]["Status"] = std::string(status);
    if (data != nullptr) out["Data"] = *data;
    return out;
}

std::string responseEnvelopeText(const json& command, std::string_view commandName, std::string_view status,
                                 std::string_view message, const json* data) {
    std::string text(commandName);
    text += ' ';
    text += message;
    // Members in the order the JSON library keeps them: "Command" < "CommandStatus" < "Data",
    // "Message" < "Status".
    std::string out = "{\"Command\":";
    out += toCompactText(command);
    out += ",\"CommandStatus\":{\"Message\":";
    out += toCompactText(json(std::move(text)));
    out += ",\"Status\":";
    out += toCompactText(json(std::string(status)));
    out += '}';
    if (data != nullptr) {
        out += ",\"Data\":";
        out += toCompactText(*data);
    }
    out += '}';
    return out;
}

CommandResponse::CommandResponse(std::string status, std::string message, std::int32_t code,
                                 const std::string& request, const std::string& data)
    : status_(std::move(status)), code_(code), message_(std::move(message)) {
    if (!request.empty()) request_ = request;
    if (!data.empty()) data_ = data;
}

json CommandResponse::toJson() const {
    const json request = json::parse(request_.value_or(std::string()));
    std::optional<json> data;
    if (data_) data = json::parse(*data_);
    const json& command = request.at("Command");
    return makeResponseEnvelope(command, command.get<std::string>(), status_, message_,
                                data ? &*data : nullptr);
}

}  // namespace vorn
