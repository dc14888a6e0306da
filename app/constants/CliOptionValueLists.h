#pragma once

#include <array>
#include <span>
#include <string_view>

namespace vorn {

// Allowed values of one command-line option; a value is accepted only when it equals one of them
// exactly (texts are compared, so "050" is not "50").
struct CliOptionValueList {
    std::string_view option;
    std::span<const std::string_view> values;
};

namespace cli_values {
inline constexpr std::array<std::string_view, 4> avx = {"0", "1", "2", "3"};
inline constexpr std::array<std::string_view, 8> ct = {"1", "2", "3", "4", "5", "6", "7", "8"};
inline constexpr std::array<std::string_view, 6> powerLevels = {"100", "50", "60", "70", "80", "90"};
inline constexpr std::array<std::string_view, 2> ft = {"0", "1"};
inline constexpr std::array<std::string_view, 5> gt = {"60", "70", "80", "90", "100"};
inline constexpr std::array<std::string_view, 1> mm = {"0"};
inline constexpr std::array<std::string_view, 4> mt = {"0", "1", "2", "3"};
}  // namespace cli_values

inline constexpr std::array<CliOptionValueList, 9> CliOptionValueLists = {{
    {"-avx", cli_values::avx},
    {"-ct", cli_values::ct},
    {"-fp", cli_values::powerLevels},
    {"-ft", cli_values::ft},
    {"-gt", cli_values::gt},
    {"-mm", cli_values::mm},
    {"-mp", cli_values::powerLevels},
    {"-mt", cli_values::mt},
    {"-cp", cli_values::powerLevels},
}};

// The allowed values of an option, or null when the option has no list.
const CliOptionValueList* findCliOptionValueList(std::string_view option);

// True when the option has a list and the value is one of its texts.
bool isAllowedCliOptionValue(std::string_view option, std::string_view value);

}  // namespace vorn
