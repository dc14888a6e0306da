#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorn {

// S0ix IP block names; a name's position is the block number given to the LTR-ignore request.
inline constexpr std::array<std::string_view, 18> SoixBlockerNames = {
    "soix_spa", "soix_spb", "soix_sata",   "soix_gbe",        "soix_xhci",  "soix_rsvd",
    "soix_me",  "soix_eva", "soix_spc",    "soix_zephraadsp", "soix_rsvd2", "soix_lpss",
    "soix_spd", "soix_spe", "soix_camera", "soix_espi",       "soix_scc",   "soix_ish",
};

// Labels of the values 0..2 of the P-state cycling mode setting.
inline constexpr std::array<std::string_view, 3> CyclingModeNames = {
    "Use count based cycling",
    "Use time based cycling",
    "Abort cycling",
};

// Labels and lengths of the P-state cycling durations, by the same index.
inline constexpr std::array<std::string_view, 10> CyclingDurationNames = {
    "1 Min", "5 Min", "10 Min", "15 Min", "30 Min", "1 Hour", "2 Hours", "5 Hours", "12 Hours", "24 Hours",
};

inline constexpr std::array<std::uint64_t, 10> CyclingDurationMs = {
    60000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 18000000, 43200000, 86400000,
};

static_assert(CyclingDurationNames.size() == CyclingDurationMs.size());

}  // namespace vorn
