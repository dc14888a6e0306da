// ACPI tables and the PCI Express segment list, over machine profiles with the MCFG each case
// needs.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/FirmwareTables.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace {

using vorn::platform::MachineProfile;

// The default profile with its MCFG allocations replaced; no list removes the MCFG.
void useMcfg(const std::optional<nlohmann::json>& entries) {
    // The profile is replaced for the whole process and not put back here, so a test that depends
    // on the MCFG has to call this first.
    nlohmann::json document = MachineProfile::load("pellor-s").raw();
    // An empty list is still a list: the MCFG stays but describes no allocation. Only nullopt
    // erases the table.
    if (entries)
        document["acpi"]["MCFG"]["entries"] = *entries;
    else
        document["acpi"].erase("MCFG");
    MachineProfile::useForThisProcess(MachineProfile::fromJson(document, "test profile"));
}

// Both bus numbers are inclusive: with 0 to 63, bus 63 is found and bus 64 is not.
nlohmann::json allocation(uint64_t base, unsigned segment, unsigned startBus, unsigned endBus) {
    return {{"base", base}, {"segment", segment}, {"start_bus", startBus}, {"end_bus", endBus}};
}

constexpr uint32_t bdf(uint32_t segment, uint32_t bus) {
    // The segment fills the bits from 16 up and the bus the bits below, so bdf(1, 3) is 0x10003.
    // The bus is not masked and must stay under 0x10000 to leave the segment intact.
    return (segment << 16) | bus;
}

// Status 1 means an allocation covers the bus, 2 that the first allocation of the segment does not
// or that the segment has none, and 5 that the list is empty. In the case of bus 100, the range 64
// to 255 would match, yet the range 0 to 63 comes first and decides.
TEST(PlexaFirmware, TheEnhancedConfigurationBaseComesFromTheFirstAllocationOfTheSegment) {
    struct Case {
        std::string what;
        nlohmann::json entries;
        uint32_t bdf;
        uint32_t status;
        uint64_t base;
    };
    const std::vector<Case> cases = {
        {"every bus of segment 0", nlohmann::json::array({allocation(0xC0000000, 0, 0, 255)}), bdf(0, 0x12),
         1, 0xC0000000},
        {"last bus of a short range", nlohmann::json::array({allocation(0xC0000000, 0, 0, 63)}), bdf(0, 63),
         1, 0xC0000000},
        {"bus past the range", nlohmann::json::array({allocation(0xC0000000, 0, 0, 63)}), bdf(0, 64), 2, 0},
        {"a later allocation of the segment is not consulted",
         nlohmann::json::array({allocation(0xC0000000, 0, 0, 63), allocation(0xD0000000, 0, 64, 255)}),
         bdf(0, 100), 2, 0},
        {"segment 1",
         nlohmann::json::array({allocation(0xC0000000, 0, 0, 255), allocation(0xE0000000, 1, 0, 255)}),
         bdf(1, 3), 1, 0xE0000000},
        {"segment not described", nlohmann::json::array({allocation(0xC0000000, 0, 0, 255)}), bdf(1, 0), 2,
         0},
        {"no allocations", nlohmann::json::array(), bdf(0, 0), 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useMcfg(c.entries);
        uint64_t base = 0;
        EXPECT_EQ(OSGetPCIExCfgBaseAddr(&base, c.bdf), c.status);
        EXPECT_EQ(base, c.base);
    }
}

TEST(PlexaFirmware, WithoutAnMcfgTheSegmentListSaysSoOnStandardOutput) {
    useMcfg(std::nullopt);
    std::vector<SegBusInfo> table(kMaxSegBusInfo);
    uint32_t count = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSGetSegBusInfoWithCount(table.data(), &count), 5u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error getting ACPI table size\n");
    uint64_t base = 0;
    // This text is not compared, but the capture must still be ended below, as Google Test allows
    // one capture of standard output at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetPCIExCfgBaseAddr(&base, 0), 5u);
    testing::internal::GetCapturedStdout();
}

TEST(PlexaFirmware, EveryEntryOfTheSegmentListCarriesTheCount) {
    useMcfg(nlohmann::json::array({allocation(0xC0000000, 0, 0, 127), allocation(0xE0000000, 2, 0, 31)}));
    std::vector<SegBusInfo> table(kMaxSegBusInfo);
    ASSERT_EQ(GetSegBusInfo(table.data()), 1u);
    // Unary plus hands EXPECT_EQ a copy of the value instead of a reference to the field.
    EXPECT_EQ(+table[0].count, 2u);
    EXPECT_EQ(+table[1].count, 2u);
    EXPECT_EQ(+table[1].segment, 2u);
    EXPECT_EQ(+table[1].endBus, 31u);
    EXPECT_EQ(+table[1].baseAddress, 0xE0000000u);
    EXPECT_EQ(+table[2].count, 0u) << "entries past the list stay as the caller left them";
}

TEST(PlexaFirmware, AnMcfgWithMoreAllocationsThanTheTableHoldsFillsTheTableOnly) {
    nlohmann::json entries = nlohmann::json::array();
    // Each base lies 2^28 bytes after the last, the room 256 buses of 1 MiB take. From i = 4 the
    // sum passes 32 bits (0xC0000000 + 0x40000000 = 0x100000000), hence the 64-bit arithmetic. The
    // segment equals the index, so an entry shows its place in the list.
    for (unsigned i = 0; i < 300; ++i)
        entries.push_back(allocation(0xC0000000ull + (uint64_t{i} << 28), i, 0, 255));
    useMcfg(entries);
    // Exactly the room callers provide: a write past it is caught by the address sanitiser.
    std::vector<SegBusInfo> table(kMaxSegBusInfo);
    uint32_t count = 0;
    ASSERT_EQ(OSGetSegBusInfoWithCount(table.data(), &count), 1u);
    // The count is that of the entries written, not of the 300 described. The last segment then
    // shows that the list was cut at its end and kept its order.
    EXPECT_EQ(count, kMaxSegBusInfo);
    EXPECT_EQ(+table.back().segment, kMaxSegBusInfo - 1);
}

TEST(PlexaFirmware, TablesComeWholeWithTheirLength) {
    useMcfg(nlohmann::json::array({allocation(0xC0000000, 0, 0, 255)}));
    SizedBuffer* table = nullptr;
    ASSERT_EQ(GetACPITable("MCFG", &table), 1u);
    ASSERT_NE(table, nullptr);
    // One allocation makes 60 bytes: 36 of common table header, 8 reserved and 16 for the
    // allocation.
    EXPECT_EQ(table->size, 60u);
    EXPECT_EQ(std::memcmp(SizedBufferData(table), "MCFG", 4), 0);
    // GetACPITable allocates the buffer it hands out, and the caller releases it with os_free.
    os_free(table);

    uint32_t facpSize = 0;
    // Without a buffer the call only reports the size, which is how a caller learns what to
    // allocate.
    ASSERT_EQ(GetACPITableEx("FACP", nullptr, &facpSize), 1u);
    // The signature is the name read as a little-endian number: the low byte 0x46 is 'F' and the
    // high byte 0x50 is 'P'.
    EXPECT_EQ(facpSize, vorn::win::GetSystemFirmwareTable(vorn::win::ACPI_PROVIDER, 0x50434146, nullptr, 0));
    // The storage is the header plus one byte less than the table needs, and the size field says
    // the same, so the call must refuse by that field.
    std::vector<uint8_t> small(sizeof(SizedBuffer) + facpSize - 1);
    reinterpret_cast<SizedBuffer*>(small.data())->size = facpSize - 1;
    uint32_t size = 0;
    EXPECT_EQ(GetACPITableEx("FACP", reinterpret_cast<SizedBuffer*>(small.data()), &size), 2u)
        << "too small a buffer";

    uint32_t facsSize = 0;
    ASSERT_EQ(GetACPITableEx("FACS", nullptr, &facsSize), 1u);
    EXPECT_EQ(facsSize, 64u);
}

TEST(PlexaFirmware, TableNamesMustHaveFourCharacters) {
    // Lengths 0, 3 and 5 stand for empty, one short and one too long. Both entry points must
    // refuse them with status 2.
    for (const char* name : {"", "MCF", "MCFGX"}) {
        SCOPED_TRACE(name);
        SizedBuffer* table = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(GetACPITable(name, &table), 2u);
        EXPECT_EQ(GetACPITableEx(name, nullptr, &size), 2u);
    }
}

}  // namespace
