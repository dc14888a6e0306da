/*
 * Turns raw numbers from a discrete graphics device into texts, by exact lookup for result codes
 * and bit by bit for masks.
 */
#include "app/constants/DgLimitTables.h"

namespace vorn {

const std::map<std::uint32_t, std::string_view> ZeResultTexts = {
    {0x70000001U, "device hung, reset, was removed, or driver update occurred"},
    {0x70000002U, "insufficient host memory to satisfy call"},
    {0x78000001U, "driver is not initialized"},
    {0x78000007U, "pointer argument is nullptr"},
    {0x7800000CU, "enumerator argument is not valid"},
    {0x7FFFFFFEU, "unknown error"},
};

std::optional<std::string_view> findZeResultText(std::uint32_t code) {
    const auto it = ZeResultTexts.find(code);
    if (it == ZeResultTexts.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string_view> namesOfSetBits(std::span<const std::string_view> names, std::uint32_t value) {
    std::vector<std::string_view> out;
    // The limit of 32 keeps the shift defined for a 32-bit value, and set bits beyond the table
    // are dropped. With PerfLimitReasonNames, 0x5 has bits 0 and 2 set and gives "ProcHot" and
    // "DDR PBM".
    for (std::size_t bit = 0; bit < names.size() && bit < 32; ++bit) {
        if ((value >> bit) & 1U) out.push_back(names[bit]);
    }
    return out;
}

}  // namespace vorn
