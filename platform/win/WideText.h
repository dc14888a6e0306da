#pragma once
// Conversion between the wide texts of the W functions and UTF-8.

#include <string>
#include <string_view>

namespace vorn::win {

std::string wideToUtf8(std::wstring_view text);
std::wstring utf8ToWide(std::string_view text);  // invalid sequences become U+FFFD

}  // namespace vorn::win
