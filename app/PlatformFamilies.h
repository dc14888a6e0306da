#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn {

// A platform family: its number and its family name text.
struct PlatformFamily {
    std::int32_t number;
    std::string_view name;
};

// Every platform family (number 4 is not used).
inline constexpr std::array<PlatformFamily, 5> PlatformFamilies = {{
    {0, "ORVANE"},
    {1, "WENDRO"},
    {2, "PELLOR"},
    {3, "QUILLET"},
    {5, "RENNIC"},
}};

// The family name of a family number; empty for a number that names no family.
constexpr std::string_view platformFamilyName(std::int32_t number) {
    for (const auto& family : PlatformFamilies) {
        if (family.number == number) return family.name;
    }
    return {};
}

}  // namespace vorn
