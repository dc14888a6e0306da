#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Internal code of the dispatcher's own error replies; never serialised.
inline constexpr std::int32_t kDispatcherErrorCode = 2206;

// A reply being built. It answers one request: "Command" copies the request's command and
// "CommandStatus"."Message" is the command name, one blank and the message.
class CommandResponse {
  public:
    // request and data are kept only when they are not empty.
    CommandResponse(std::string status, std::string message, std::int32_t code, const std::string& request,
                    const std::string& data);

    // Parses the request (and the data) strictly; throws the JSON library's error when the
    // request is not JSON or has no text "Command".
    nlohmann::json toJson() const;

    const std::string& status() const { return status_; }
    const std::string& message() const { return message_; }
    std::int32_t code() const { return code_; }

  private:
    std::string status_;
    std::int32_t code_;
    std::string message_;
    std::optional<std::string> request_;
    std::optional<std::string> data_;
};

// The response envelope: {"Command":command,"CommandStatus":{"Message":"<name> <message>",
// "Status":status},"Data":data}; "Data" only when data is given.
nlohmann::json makeResponseEnvelope(const nlohmann::json& command, std::string_view commandName,
                                    std::string_view status, std::string_view message,
                                    const nlohmann::json* data = nullptr);

// The compact text of that envelope, written without building it: the same bytes as
// toCompactText(makeResponseEnvelope(...)).
std::string responseEnvelopeText(const nlohmann::json& command, std::string_view commandName,
                                 std::string_view status, std::string_view message,
                                 const nlohmann::json* data = nullptr);
// The same with data that is already compact JSON text (members sorted by name), put in as it is.
std::string responseEnvelopeText(const nlohmann::json& command, std::string_view commandName,
                                 std::string_view status, std::string_view message,
                                 std::string_view compactData);

}  // namespace vorn
