/*
 * Checks ACPI tables at their fixed byte offsets and checks that bad contents are refused. The
 * first test takes tables from loaded profiles; the second feeds JSON fragments to buildAcpiTable
 * and then a damaged profile to MachineProfile::fromJson. Both use sum(), which must give 0 for a
 * table with a valid ACPI checksum.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "platform/machine/AcpiTables.h"

using namespace vorn::platform;

namespace {

// Assembles a little-endian number from its highest byte down: bytes 34 12 give 0x12, then 0x1234.
// at() throws when the field runs past the table.
std::uint64_t read(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    }
    return v;
}

std::uint8_t sum(const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint8_t>(std::accumulate(b.begin(), b.end(), 0u));
}

}  // namespace

TEST(AcpiTablesTest, DefaultProfileTablesHaveTheirLayout) {
    auto p = MachineProfile::load("pellor-s");
    auto mcfg = acpiTableBytes(p, "MCFG");
    // A 36-byte header, 8 reserved bytes and one 16-byte entry make 60. The entry starts at 44
    // with its base, then segment, first bus and last bus.
    ASSERT_EQ(mcfg.size(), 60u);
    EXPECT_EQ(std::memcmp(mcfg.data(), "MCFG", 4), 0);
    EXPECT_EQ(read(mcfg, 4, 4), 60u);
    EXPECT_EQ(sum(mcfg), 0);
    EXPECT_EQ(read(mcfg, 44, 8), 0xC0000000u);
    EXPECT_EQ(read(mcfg, 52, 2), 0u);
    EXPECT_EQ(mcfg[54], 0);
    EXPECT_EQ(mcfg[55], 255);

    auto facp = acpiTableBytes(p, "FACP");
    ASSERT_EQ(facp.size(), 276u);
    EXPECT_EQ(sum(facp), 0);
    EXPECT_EQ(read(facp, 36, 4), 0x7FF3E000u);
    EXPECT_EQ(read(facp, 76, 4), 0x1808u);

    // The FACS carries no checksum in ACPI, so only its size and signature are checked.
    auto facs = acpiTableBytes(p, "FACS");
    ASSERT_EQ(facs.size(), 64u);
    EXPECT_EQ(std::memcmp(facs.data(), "FACS", 4), 0);

    EXPECT_TRUE(acpiTableBytes(p, "SDEV").empty());
    EXPECT_FALSE(acpiTableBytes(MachineProfile::load("pellor-s-sdev"), "SDEV").empty());
    // The first character lands in the lowest byte: M is 0x4D, G is 0x47.
    EXPECT_EQ(acpiTableId("MCFG"), 0x4746434Du);
}

TEST(AcpiTablesTest, ContentsAreCheckedWhenTheProfileLoads) {
    struct Case {
        const char* signature;
        const char* contents;
        bool valid;
        std::size_t size;
    };
    // Sizes follow from the contents: two MCFG entries give 44 + 2 x 16 = 76, three SSDT bytes
    // give 36 + 3 = 39. Among the refused are a bus range running backwards, a port beyond 16 bits
    // and an odd count of hex digits.
    const Case cases[] = {
        {"MCFG", R"({"entries": []})", true, 44},
        {"MCFG",
         R"({"entries": [{"base": "0xE0000000", "start_bus": 0, "end_bus": 63}, {"base": "0xF0000000", "segment": 1}]})",
         true, 76},
        {"MCFG", R"({"entries": [{"base": "0xE0000000", "start_bus": 9, "end_bus": 3}]})", false, 0},
        {"MCFG", R"({"entries": {"base": 1}})", false, 0},
        {"FACP", R"({"pm_timer_port": "0x10000"})", false, 0},
        {"FACP", R"({"pm_timer_port": "0x408", "pm_timer_width": 16})", false, 0},
        {"SDEV", R"({"entries": [{"device": "0:2.0"}]})", true, 56},
        {"SDEV", R"({"entries": [{"device": "zero"}]})", false, 0},
        {"SSDT", R"({"bytes": "0102ff"})", true, 39},
        {"SSDT", R"({"bytes": "012"})", false, 0},
        {"SSDT", R"({"bytes": "zz"})", false, 0},
    };
    for (const auto& c : cases) {
        auto contents = nlohmann::json::parse(c.contents);
        if (c.valid) {
            auto b = buildAcpiTable(c.signature, contents);
            EXPECT_EQ(b.size(), c.size) << c.contents;
            EXPECT_EQ(sum(b), 0) << c.contents;
        } else {
            EXPECT_THROW(buildAcpiTable(c.signature, contents), ProfileError) << c.contents;
        }
    }
    auto doc = MachineProfile::load("pellor-s").raw();
    doc["acpi"]["MCFG"] = nlohmann::json::parse(R"({"entries": [{"start_bus": 5, "end_bus": 1}]})");
    EXPECT_THROW(MachineProfile::fromJson(doc), ProfileError);
}
