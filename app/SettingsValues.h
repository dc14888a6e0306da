#pragma once
// How a settings value from a client or a workspace file is taken: whole, and only what the
// settings dialog offers for it. A refusal names the member, what it takes and what came.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::settings {

// A value a settings member cannot take; its text names the member, what it takes and what came.
struct ValueRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A text, any text.
std::string text(const nlohmann::json& value, std::string_view member);
// A log file's name: a text whose last part (after any folder) names a file; the log takes that
// part, so "" or a name ending in a folder would log to a file nobody named.
std::string logFileName(const nlohmann::json& value, std::string_view member);
// One of the texts offered (the lists "GetSettings" shows), exactly as offered.
std::string offered(const nlohmann::json& value, std::string_view member,
                    const std::vector<std::string>& choices);
// A period in milliseconds, 1 to 2147483647: 0 or less would make the polling and push loops spin.
std::int32_t period(const nlohmann::json& value, std::string_view member);
// A period in milliseconds, 0 to 2147483647 (0: every row at once).
std::int32_t syncPeriod(const nlohmann::json& value, std::string_view member);
// A flag written as a number: 0 or 1.
std::int32_t flag(const nlohmann::json& value, std::string_view member);
// "Yes" or "No", exactly: true for "Yes".
bool yesOrNo(const nlohmann::json& value, std::string_view member);

}  // namespace vorn::settings
