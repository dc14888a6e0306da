#include "app/SettingsValues.h"

#include <algorithm>
#include <limits>

#include "app/FileNames.h"
#include "app/QuotedText.h"
#include "sdk/numbers/Numbers.h"

namespace vorn::settings {
namespace {

using nlohmann::json;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// What the log adds to a name's stem: "_31-12-2024_23H-59-59S999" and the longest format's ".html".
constexpr std::size_t kLogNameAdded = 25 + 5;

std::string inQuotes(std::string_view textValue) {
    return "\"" + std::string(textValue) + "\"";
}

[[noreturn]] void refuse(std::string_view member, const std::string& takes, const json& value) {
    // What came is shown as every refusal shows outside text: a value of a workspace file or a
    // request may be as long as the file, and reaches the terminal with -w=.
    throw ValueRefused(inQuotes(member) + " takes " + takes + ", not " + shownValue(value));
}

std::int32_t wholeIn(const json& value, std::string_view member, std::int64_t low, std::int64_t high,
                     const std::string& takes) {
    const auto number = numbers::wholeJson(value, low, high);
    if (!number) refuse(member, takes, value);
    return static_cast<std::int32_t>(*number);
}

}  // namespace

std::string text(const json& value, std::string_view member) {
    if (!value.is_string()) refuse(member, "a text", value);
    return value.get<std::string>();
}

std::string logFileName(const json& value, std::string_view member) {
    const std::string name = text(value, member);
    const auto separator = name.find_last_of("\\/");
    const std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
    if (last.empty() || last == "." || last == "..") refuse(member, "a file name", value);
    // The log's file is the last part without its extension, then a time stamp and the format's
    // extension: each must fit, and a control character anywhere would cut the name short.
    const auto dot = last.rfind('.');
    const std::size_t stem = dot == std::string::npos || dot == 0 ? last.size() : dot;
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
    // The name's own extension is dropped: only its stem has to fit beside what the log adds.
    std::string fault = control ? "a file name holds no control character"
                                : fileNameFault(last.substr(0, std::min(last.size(), kLongestFileName)));
    if (fault.empty() && stem + kLogNameAdded > kLongestFileName)
        fault = "at most " + std::to_string(kLongestFileName - kLogNameAdded) +
                " bytes before its extension, which the log follows with a time stamp and its own extension, "
                "not " +
                std::to_string(stem);
    if (!fault.empty()) refuse(member, "a file name the log can use (" + fault + ")", value);
    return name;
}

std::string offered(const json& value, std::string_view member, const std::vector<std::string>& choices) {
    if (value.is_string()) {
        for (const auto& choice : choices) {
            if (value.get_ref<const std::string&>() == choice) return choice;
        }
    }
    std::string takes;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) takes += i + 1 == choices.size() ? " or " : ", ";
        takes += inQuotes(choices[i]);
    }
    refuse(member, choices.empty() ? std::string("nothing on this installation") : takes, value);
}

std::int32_t period(const json& value, std::string_view member) {
    return wholeIn(value, member, 1, kInt32Max, "a whole number of milliseconds from 1 to 2147483647");
}

std::int32_t syncPeriod(const json& value, std::string_view member) {
    return wholeIn(value, member, 0, kInt32Max, "a whole number of milliseconds from 0 to 2147483647");
}

std::int32_t flag(const json& value, std::string_view member) {
    return wholeIn(value, member, 0, 1, "0 or 1");
}

bool yesOrNo(const json& value, std::string_view member) {
    if (value == "Yes") return true;
    if (value == "No") return false;
    refuse(member, "\"Yes\" or \"No\"", value);
}

}  // namespace vorn::settings
