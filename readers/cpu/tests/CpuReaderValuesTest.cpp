// The CPU reader's turbo-bin builders and thermal-margin decoding, over register values alone.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "readers/cpu/CPUReader.h"

namespace vorn::api {
namespace {

// Ratio bytes 0x30, 0x2E, 0x2C, 0x2A in groups 0 to 3; cumulative counts 2, 4, 6, 8.
constexpr std::uint64_t kRatios = 0x2A2C2E30;
// Each count byte is a running total, so a group's own share is its byte minus the one before: 2,
// 4, 6, 8 means two entries per group. At a 100 MHz bus, 0x30 is 48 and gives 4800.
constexpr std::uint64_t kCounts = 0x08060402;

// The limit is compared with the running total before a group is expanded, never inside one. With
// limit 6 the build stops once group 2 has brought the total to 6; with counts 6 and 8 and limit
// 4, group 0 still puts in all six of its entries.
TEST(TurboBins, ExpandGroupsUpToTheLimitCheckedBetweenGroups) {
    struct Case {
        const char* name;
        std::uint64_t ratios;
        // No value means that there is no count register, and each group then gives one entry. A
        // present zero is different: it says that the groups hold no cores, and the list stays
        // empty.
        std::optional<std::uint64_t> counts;
        double bus;
        std::int32_t limit;
        std::vector<std::uint32_t> expected;
    };
    // The group 4 case sets byte 4 of both values: ratio 0x1E is 30, hence 3000, and count 0x0C is
    // 12, so 12 - 8 = 4 entries. In the rounding case 42 * 99.99 = 4199.58 becomes 4200.
    const Case cases[] = {
        {"eight big cores", kRatios, kCounts, 100, 8, {4800, 4800, 4600, 4600, 4400, 4400, 4200, 4200}},
        {"six big cores stop after group 2", kRatios, kCounts, 100, 6, {4800, 4800, 4600, 4600, 4400, 4400}},
        {"ten big cores: later groups add nothing",
         kRatios,
         kCounts,
         100,
         10,
         {4800, 4800, 4600, 4600, 4400, 4400, 4200, 4200}},
        {"a group may pass the limit", kRatios, 0x0806, 100, 4, {4800, 4800, 4800, 4800, 4800, 4800}},
        {"group 4 counts like the others",
         0x1E00000000ull | kRatios,
         0x0C00000000ull | kCounts,
         100,
         16,
         {4800, 4800, 4600, 4600, 4400, 4400, 4200, 4200, 3000, 3000, 3000, 3000}},
        {"all-zero registers", 0, 0ull, 100, 8, {}},
        {"ratios only, two cores", kRatios, std::nullopt, 100, 2, {4800, 4600}},
        {"ratios only, one entry per group",
         kRatios,
         std::nullopt,
         100,
         16,
         {4800, 4600, 4400, 4200, 0, 0, 0, 0}},
        {"ratios only, always the first group", kRatios, std::nullopt, 100, 0, {4800}},
        {"bus clock rounded to whole MHz", 0x2A, 0x01ull, 99.99, 1, {4200}},
        {"no bus clock", kRatios, kCounts, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> list;
        // The builder appends to the caller's list and returns how many entries it added; with an
        // empty list that equals the final size.
        const std::int32_t appended = CPUReader::appendTurboBins(list, c.ratios, c.counts, c.bus, c.limit);
        EXPECT_EQ(list, c.expected) << c.name;
        EXPECT_EQ(appended, static_cast<std::int32_t>(c.expected.size())) << c.name;
    }
}

TEST(TurboBins, EachBuildCountsOnlyItsOwnEntries) {
    // A second reader in the same process gets the full list again.
    for (int build = 0; build < 2; ++build) {
        std::vector<std::uint32_t> list;
        // A running total kept from one call to the next would already stand at the limit of 8 in
        // the second round and leave the new list short.
        CPUReader::appendTurboBins(list, kRatios, kCounts, 100, 8);
        EXPECT_EQ(list.size(), 8u) << build;
    }
}

TEST(ThermalMargin, IsSignedEightDotEight) {
    // The low 16 bits are read as a signed number and divided by 256: 0xFF80 is -128, so -0.5, and
    // 0x0A40 is 2624, so 10.25. The last case shows that bit 16 has no influence.
    const std::pair<std::uint32_t, double> cases[] = {{0xFF80, -0.5},         {0x0A40, 10.25},
                                                      {0x0000, 0.0},          {0x8000, -128.0},
                                                      {0x7FFF, 127.99609375}, {0x1FF80, -0.5}};
    for (const auto& [raw, value] : cases) EXPECT_DOUBLE_EQ(CPUReader::thermalMargin(raw), value) << raw;
    EXPECT_EQ(ReaderBase::formatDoubleWithUnit(CPUReader::thermalMargin(0xFF80), " ", 3), "-0.500 ");
}

}  // namespace
}  // namespace vorn::api
