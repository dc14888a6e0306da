#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn {

// Entry i names bit i of the discrete graphics device's performance-limit-reasons value.
inline constexpr std::array<std::string_view, 16> PerfLimitReasonNames = {
    "ProcHot",
    "Thermal Event",
    "DDR PBM",
    "PCS_LIMIT",
    "RSR Limit",
    "RATL",
    "VR Thermal Alert",
    "VR_TDC Limit",
    "Iccmax/Pl4/others",
    "",
    "Pl1/PsysPl1",
    "Pl2/PsysPl2/Pl3/PsysPl3",
    "Inefficient operation",
    "Max turbo Limit",
    "MSPE",
    "",
};

// Entry i names bit i of the discrete graphics device's thermal-status value; odd bits are unnamed.
inline constexpr std::array<std::string_view, 16> ThermalStatusNames = {
    "Thermal Throttling",
    "",
    "Prochot",
    "",
    "Out of Thermal Specification",
    "",
    "Current Temperature >= Threshold1 Temperature",
    "",
    "Current Temperature >= Threshold2 Temperature",
    "",
    "Power Limitation",
    "",
    "IccMax",
    "",
    "Cross Domain Limit",
    "",
};

// PCI device identifiers of the supported discrete graphics devices, without their lowest hex digit.
inline constexpr std::array<std::int32_t, 6> DgDeviceIdPrefixes = {0x490, 0x569, 0x56A, 0x56B, 0x56C, 0x4F8};

// Texts of the Level Zero result codes that the discrete-graphics reader reports by name.
extern const std::map<std::uint32_t, std::string_view> ZeResultTexts;

// The text of a Level Zero result code, or nothing when the table has no entry for it.
std::optional<std::string_view> findZeResultText(std::uint32_t code);

// Names of the set bits of a masked hardware value, in bit order, taken from a name table such as
// PerfLimitReasonNames; an unnamed bit contributes its empty text.
std::vector<std::string_view> namesOfSetBits(std::span<const std::string_view> names, std::uint32_t value);

}  // namespace vorn
