/*
 * Checks the driver's request-code table and the byte layout of its records. Two tests walk
 * kPlexaCodes entry by entry; the layout test turns records into raw bytes with bytesOf and probes
 * single positions, so a changed field width or padding shows up as a shifted value.
 */
#include <gtest/gtest.h>

#include <set>

#include "driver/PlexaIoctl.h"
#include "driver/tests/RequestHelpers.h"

namespace plexa {
namespace {

TEST(PlexaIoctl, CodeTableHasSixtyOneBufferedCodesOfOneDevice) {
    EXPECT_EQ(kPlexaCodes.size(), 61u);
    std::set<std::uint32_t> functions;
    for (const auto& c : kPlexaCodes) {
        SCOPED_TRACE(std::string(c.name));
        // A code holds the device type from bit 16 up, access in bits 14-15, the function in bits
        // 2-13 and the method in bits 0-1: 0x80240040 is device 0x8024, function 0x10, method 0.
        EXPECT_EQ(c.code >> 16, 0x8024u);
        EXPECT_EQ(c.code & 3, 0u) << "METHOD_BUFFERED";
        EXPECT_TRUE(functions.insert(codeFunction(c.code)).second);
        const bool needsRead = c.code == kPlexaWritePort || c.code == kPlexaWriteMSR;
        EXPECT_EQ(codeAccess(c.code), needsRead ? kFileReadAccess : kFileAnyAccess);
        EXPECT_EQ(c.name.substr(0, 6), "kPlexa");
    }
    EXPECT_EQ(findCode(0x80240040)->name, "kPlexaReadMSR");
    EXPECT_EQ(findCode(0x8024000C)->name, "kPlexaInvalidateCaches");
    EXPECT_EQ(findCode(0x802401CC)->name, "kPlexaAllocatePhysicalMemory");
    EXPECT_EQ(findCode(0x80240008 + 0x20), nullptr);
}

TEST(PlexaIoctl, SdkIssuesFiftyCodes) {
    int sdk = 0;
    for (const auto& c : kPlexaCodes) sdk += c.sdk;
    EXPECT_EQ(sdk, 50);
}

TEST(PlexaIoctl, RecordsLandAtTheirOffsets) {
    MSRRecord m{0, 3, 0x611, 0x11223344, 0x55667788};
    auto b = drv::test::bytesOf(m);
    EXPECT_EQ(b[4], 3);
    EXPECT_EQ(b[8], 0x11);
    EXPECT_EQ(b[9], 0x06);
    EXPECT_EQ(b[12], 0x44);
    EXPECT_EQ(b[19], 0x55);

    // The 64-bit value starts at byte 12, which is no multiple of 8, so the record has to be
    // packed.
    RegisterRequest r{0, 1, 3, 0x0102030405060708ull};
    b = drv::test::bytesOf(r);
    EXPECT_EQ(b[12], 0x08);
    EXPECT_EQ(b[19], 0x01);

    DynamicMmioRequest d{0, 0, {0x00000100, 0x48, 0x5DA0, 2}, 7};
    b = drv::test::bytesOf(d);
    EXPECT_EQ(b[9], 0x01);
    EXPECT_EQ(b[20], 2);
    EXPECT_EQ(b[21], 7);

    PciExRequest e{};
    e.ecamBase = 0xE0000000;
    e.operation = 1;
    // 0x100 has its 1 in the second byte; finding that at 26 places n at 25.
    e.n = 0x100;
    b = drv::test::bytesOf(e);
    EXPECT_EQ(b[15], 0xE0);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[26], 1);

    EXPECT_EQ(std::string(kPlexaDriverVersion.major), "04");
    EXPECT_EQ(std::string(kPlexaDriverVersion.revision), "13");
    EXPECT_EQ(std::string(kPlexaDriverVersion.build), "0");
}

TEST(PlexaIoctl, NtSuccessFollowsTheSignBit) {
    EXPECT_TRUE(ntSuccess(kStatusSuccess));
    // Warning statuses have the top bit set as well, so running out of entries is no success.
    EXPECT_FALSE(ntSuccess(kStatusNoMoreEntries));
    EXPECT_FALSE(ntSuccess(kStatusAccessDisabledByPolicy));
}

}  // namespace
}  // namespace plexa
