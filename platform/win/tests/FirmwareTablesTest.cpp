/*
 * Checks the lookup and listing of ACPI tables against a chosen machine profile. Each test selects
 * its profile for the process first, since the answers depend on it, and then asks for sizes
 * before contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/FirmwareTables.h"

using namespace vorn::win;
using vorn::platform::MachineProfile;

namespace {

// Packs four letters with the first in the lowest byte: "MCFG" gives 0x4746434D. The array of 5
// counts the terminator, so a literal of another length does not compile.
constexpr DWORD id(const char (&s)[5]) {
    return static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8 | static_cast<DWORD>(s[2]) << 16 |
           static_cast<DWORD>(s[3]) << 24;
}

}  // namespace

TEST(FirmwareTablesTest, AcpiTablesFollowTheSizeProtocol) {
    MachineProfile::useForThisProcess(MachineProfile::load("pellor-s"));
    // With no buffer, the call returns the size needed and sets ERROR_INSUFFICIENT_BUFFER.
    UINT size = GetSystemFirmwareTable(ACPI_PROVIDER, id("MCFG"), nullptr, 0);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> table(size);
    // A buffer one byte short gets the same answer as none.
    EXPECT_EQ(GetSystemFirmwareTable(ACPI_PROVIDER, id("MCFG"), table.data(), size - 1), size);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(GetSystemFirmwareTable(ACPI_PROVIDER, id("MCFG"), table.data(), size), size);
    EXPECT_EQ(std::memcmp(table.data(), "MCFG", 4), 0);

    EXPECT_EQ(GetSystemFirmwareTable(ACPI_PROVIDER, id("FACP"), nullptr, 0), 276u);
    for (DWORD absent : {id("SDEV"), id("FACS"), id("XXXX")}) {
        EXPECT_EQ(GetSystemFirmwareTable(ACPI_PROVIDER, absent, nullptr, 0), 0u);
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    EXPECT_EQ(GetSystemFirmwareTable(0x52534D42 /* 'RSMB' */, id("MCFG"), nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    UINT listSize = EnumSystemFirmwareTables(ACPI_PROVIDER, nullptr, 0);
    ASSERT_EQ(listSize % 4, 0u);
    // The listing is measured in bytes, at four for each table id.
    std::vector<DWORD> ids(listSize / 4);
    ASSERT_EQ(EnumSystemFirmwareTables(ACPI_PROVIDER, ids.data(), listSize), listSize);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id("FACP")), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id("FACS")), ids.end());
}

TEST(FirmwareTablesTest, SdevTableOnlyWhereTheProfileHasOne) {
    MachineProfile::useForThisProcess(MachineProfile::load("pellor-s-sdev"));
    EXPECT_GT(GetSystemFirmwareTable(ACPI_PROVIDER, id("SDEV"), nullptr, 0), 0u);
}
