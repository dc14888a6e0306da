/*
 * Pins the limit-name tables, the device id prefixes and the result-text map to literal copies
 * kept here, then checks the lookups built over them. Both name tables are indexed by bit number,
 * so an entry's position matters as much as its text: one inserted entry would shift the names of
 * the bits after it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/constants/DgLimitTables.h"

namespace vorn {
namespace {

TEST(DgLimitTablesTest, PerfLimitReasonNamesByBit) {
    const std::vector<std::string_view> expected = {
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
    // Stops the test before the loop indexes the table, so a shorter table is never read past its
    // end.
    ASSERT_EQ(PerfLimitReasonNames.size(), 16U);
    for (std::size_t bit = 0; bit < expected.size(); ++bit)
        EXPECT_EQ(PerfLimitReasonNames[bit], expected[bit]) << bit;
}

TEST(DgLimitTablesTest, ThermalStatusNamesEvenBitsNamedOddBitsEmpty) {
    const std::vector<std::string_view> even = {
        "Thermal Throttling",
        "Prochot",
        "Out of Thermal Specification",
        "Current Temperature >= Threshold1 Temperature",
        "Current Temperature >= Threshold2 Temperature",
        "Power Limitation",
        "IccMax",
        "Cross Domain Limit",
    };
    ASSERT_EQ(ThermalStatusNames.size(), 16U);
    for (std::size_t i = 0; i < even.size(); ++i) {
        EXPECT_EQ(ThermalStatusNames[2 * i], even[i]);
        // For i = 3 the pair is bit 6, named, and bit 7, empty.
        EXPECT_EQ(ThermalStatusNames[2 * i + 1], "");
    }
}

TEST(DgLimitTablesTest, NamesOfSetBits) {
    struct Case {
        std::span<const std::string_view> table;
        std::uint32_t value;
        std::vector<std::string_view> names;
    };
    // Set bits come out lowest first, and an empty name still takes a slot: 0x8001 sets bits 0 and
    // 15 and gives two entries. 0x0C00 sets bits 10 and 11; 0x10000 is bit 16, one past the 16
    // entries.
    const Case cases[] = {
        {ThermalStatusNames, 0xAAAAU, {"", "", "", "", "", "", "", ""}},  // only odd bits: only empty names
        {ThermalStatusNames, 0x0005U, {"Thermal Throttling", "Prochot"}},
        {PerfLimitReasonNames, 0x8001U, {"ProcHot", ""}},
        {PerfLimitReasonNames, 0x0C00U, {"Pl1/PsysPl1", "Pl2/PsysPl2/Pl3/PsysPl3"}},
        {PerfLimitReasonNames, 0x10000U, {}},  // above the table
        {PerfLimitReasonNames, 0U, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(namesOfSetBits(c.table, c.value), c.names) << std::hex << c.value;
}

TEST(DgLimitTablesTest, DeviceIdPrefixesInOrder) {
    const std::vector<std::int32_t> expected = {0x490, 0x569, 0x56A, 0x56B, 0x56C, 0x4F8};
    EXPECT_EQ(std::vector<std::int32_t>(DgDeviceIdPrefixes.begin(), DgDeviceIdPrefixes.end()), expected);
}

TEST(DgLimitTablesTest, ZeResultTextsHoldExactlySixCodes) {
    const std::map<std::uint32_t, std::string_view> expected = {
        {0x70000001U, "device hung, reset, was removed, or driver update occurred"},
        {0x70000002U, "insufficient host memory to satisfy call"},
        {0x78000001U, "driver is not initialized"},
        {0x78000007U, "pointer argument is nullptr"},
        {0x7800000CU, "enumerator argument is not valid"},
        {0x7FFFFFFEU, "unknown error"},
    };
    EXPECT_EQ(ZeResultTexts, expected);
    for (const auto& [code, text] : expected) EXPECT_EQ(findZeResultText(code), text);
    // 0x78000004 lies between two known codes, so a lookup that settled for a neighbouring key
    // would fail here.
    for (std::uint32_t missing : {0U, 0x70000003U, 0x7FFFFFFFU, 0x78000004U}) {
        EXPECT_FALSE(findZeResultText(missing).has_value()) << std::hex << missing;
    }
}

}  // namespace
}  // namespace vorn
