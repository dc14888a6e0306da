/*
 * Pins the table of allowed option values and the lookup over it. One test compares the whole
 * table, order included, with a written-out copy; the other runs option and value pairs through
 * the membership check.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/constants/CliOptionValueLists.h"

namespace vorn {
namespace {

// Copies the list so that it can be compared as a vector; an option without a list gives an empty
// one.
std::vector<std::string_view> valuesOf(std::string_view option) {
    const auto* list = findCliOptionValueList(option);
    if (list == nullptr) return {};
    return {list->values.begin(), list->values.end()};
}

TEST(CliOptionValueListsTest, ListsInOrder) {
    using V = std::vector<std::string_view>;
    // The order is that of the texts, not of the numbers, so "100" comes before "50"; vector
    // equality would fail on a reordering.
    const V power = {"100", "50", "60", "70", "80", "90"};
    const std::vector<std::pair<std::string_view, V>> expected = {
        {"-avx", {"0", "1", "2", "3"}},
        {"-ct", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"-fp", power},
        {"-ft", {"0", "1"}},
        {"-gt", {"60", "70", "80", "90", "100"}},
        {"-mm", {"0"}},
        {"-mp", power},
        {"-mt", {"0", "1", "2", "3"}},
        {"-cp", power},
    };
    // A size mismatch ends the test here, because the loop uses one index for both tables.
    ASSERT_EQ(CliOptionValueLists.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(CliOptionValueLists[i].option, expected[i].first);
        // Looks the list up by option name instead of by index, so the search itself is tested
        // too.
        EXPECT_EQ(valuesOf(expected[i].first), expected[i].second) << expected[i].first;
    }
}

TEST(CliOptionValueListsTest, MembershipComparesTexts) {
    struct Case {
        std::string_view option;
        std::string_view value;
        bool allowed;
    };
    // Covers values just outside a list ("0" and "9" for "-ct"), texts equal only as numbers
    // ("050", "00", " 50"), an option in the wrong case, an unlisted option and an empty value.
    const Case cases[] = {
        {"-ct", "0", false},   {"-ct", "9", false},  {"-ct", "1", true},    {"-ct", "8", true},
        {"-mt", "4", false},   {"-avx", "4", false}, {"-avx", "3", true},   {"-gt", "50", false},
        {"-gt", "100", true},  {"-cp", "55", false}, {"-cp", "050", false}, {"-cp", "100", true},
        {"-cp", "50", true},   {"-mm", "0", true},   {"-mm", "1", false},   {"-mm", "00", false},
        {"-fp", " 50", false}, {"-ft", "1", true},   {"-CT", "1", false},   {"-x", "0", false},
        {"-ct", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowedCliOptionValue(c.option, c.value), c.allowed) << c.option << " " << c.value;
    }
}

}  // namespace
}  // namespace vorn
