/*
 * Builds the JSON envelope of a reply in two ways that must give the same bytes: as a JSON value,
 * or written straight into a string. CommandResponse takes the first way from raw request and data
 * text, which it parses only in toJson. A change to the envelope's members has to be made in both
 * makeResponseEnvelope and the text writers.
 */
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

namespace {

// Everything of the envelope up to where "Data" would follow.
std::string envelopeHead(const json& command, std::string_view commandName, std::string_view status,
                         std::string_view message, std::size_t dataSize) {
    std::string text(commandName);
    text += ' ';
    text += message;
    std::string out;
    // The fixed keys and punctuation take 51 characters; the rest of the 96 is room for the
    // command and the status. A longer reply only makes the string grow.
    out.reserve(96 + text.size() + dataSize);
    // Members in the order the JSON library keeps them: "Command" < "CommandStatus" < "Data",
    // "Message" < "Status".
    out += "{\"Command\":";
    appendCompactText(out, command);
    out += ",\"CommandStatus\":{\"Message\":";
    appendJsonString(out, text);
    out += ",\"Status\":";
    appendJsonString(out, status);
    out += '}';
    // The outer object is still open here, so the caller must add the closing brace, after "Data"
    // if there is any.
    return out;
}

}  // namespace

std::string responseEnvelopeText(const json& command, std::string_view commandName, std::string_view status,
                                 std::string_view message, const json* data) {
    // 512 is only a first guess, as the size of the data's text is not known before it is written.
    std::string out = envelopeHead(command, commandName, status, message, data != nullptr ? 512 : 0);
    if (data != nullptr) {
        out += ",\"Data\":";
        appendCompactText(out, *data);
    }
    out += '}';
    return out;
}

std::string responseEnvelopeText(const json& command, std::string_view commandName, std::string_view status,
                                 std::string_view message, std::string_view compactData) {
    // The 8 is the length of the characters ,"Data": written next.
    std::string out = envelopeHead(command, commandName, status, message, compactData.size() + 8);
    out += ",\"Data\":";
    // Copied without a check, so text that is empty or not valid JSON would make the whole reply
    // invalid.
    out += compactData;
    out += '}';
    return out;
}

CommandResponse::CommandResponse(std::string status, std::string message, std::int32_t code,
                                 const std::string& request, const std::string& data)
    : status_(std::move(status)), code_(code), message_(std::move(message)) {
    if (!request.empty()) request_ = request;
    // Empty data leaves data_ unset, so the reply has no "Data" member.
    if (!data.empty()) data_ = data;
}

json CommandResponse::toJson() const {
    // A request that was empty is parsed as an empty text, which throws the library's parse error.
    const json request = json::parse(request_.value_or(std::string()));
    std::optional<json> data;
    if (data_) data = json::parse(*data_);
    // at throws when "Command" is missing, and get below throws when it is not a text.
    const json& command = request.at("Command");
    return makeResponseEnvelope(command, command.get<std::string>(), status_, message_,
                                data ? &*data : nullptr);
}

}  // namespace vorn
