/*
 * Pins the control tables whose positions carry meaning, so that an inserted, dropped or moved
 * entry fails a test. Each table is compared with a written-out copy, and the durations are
 * checked as pairs of label and length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/constants/ControlTables.h"

namespace vorn {
namespace {

TEST(ControlTablesTest, SoixBlockerNamesByPosition) {
    const std::vector<std::string_view> expected = {
        "soix_spa", "soix_spb", "soix_sata",   "soix_gbe",        "soix_xhci",  "soix_rsvd",
        "soix_me",  "soix_eva", "soix_spc",    "soix_zephraadsp", "soix_rsvd2", "soix_lpss",
        "soix_spd", "soix_spe", "soix_camera", "soix_espi",       "soix_scc",   "soix_ish",
    };
    // Comparing as vectors checks length and order in one step.
    EXPECT_EQ(std::vector<std::string_view>(SoixBlockerNames.begin(), SoixBlockerNames.end()), expected);
    // A name's index is the number sent in a request, so these two checks fix a middle position
    // and the last of the 18.
    EXPECT_EQ(SoixBlockerNames[6], "soix_me");
    EXPECT_EQ(SoixBlockerNames[17], "soix_ish");
}

TEST(ControlTablesTest, CyclingModeNames) {
    const std::vector<std::string_view> expected = {"Use count based cycling", "Use time based cycling",
                                                    "Abort cycling"};
    EXPECT_EQ(std::vector<std::string_view>(CyclingModeNames.begin(), CyclingModeNames.end()), expected);
}

TEST(ControlTablesTest, CyclingDurationsLabelAndMilliseconds) {
    const std::vector<std::pair<std::string_view, std::uint64_t>> expected = {
        {"1 Min", 60000},       {"5 Min", 300000},      {"10 Min", 600000},   {"15 Min", 900000},
        {"30 Min", 1800000},    {"1 Hour", 3600000},    {"2 Hours", 7200000}, {"5 Hours", 18000000},
        {"12 Hours", 43200000}, {"24 Hours", 86400000},
    };
    // Guards the indexing below; the header's static_assert already ties the length of
    // CyclingDurationMs to that of the names.
    ASSERT_EQ(CyclingDurationNames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(CyclingDurationNames[i], expected[i].first) << i;
        // Label and length must agree at the same index: entry 5 is "1 Hour", 60 * 60 * 1000 =
        // 3600000 ms.
        EXPECT_EQ(CyclingDurationMs[i], expected[i].second) << i;
    }
}

}  // namespace
}  // namespace vorn
