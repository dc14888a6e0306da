// The CPU utility library through the real driver host, in its own platform state folder.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/machine/MachineProfile.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/plexa/Plexa.h"
#include "testing/DriverHost.h"

namespace {

TEST(CpuUtilityThroughTheDriver, IdentifiesMeasuresAndReleases) {
    vorn::test::DriverHost host("pellor-s");
    ASSERT_EQ(InitCPUUtility(), HALDEN_SUCCESS);

    std::uint32_t id = 0, stepping = 0;
    EXPECT_EQ(GetprocessorID(&id), HALDEN_SUCCESS);
    EXPECT_EQ(id, 0xB067u);
    EXPECT_EQ(GetCPUSteppingID(&stepping), HALDEN_SUCCESS);
    EXPECT_EQ(stepping, 1u);

    char brand[128] = {};
    EXPECT_EQ(GetCPUBrandString(brand), HALDEN_SUCCESS);
    EXPECT_STREQ(brand, vorn::platform::MachineProfile::current().brand().c_str());

    // The real one-second measurement: the counter and the clock share one time base, but on a
    // loaded host the thread may be preempted between a counter read and its clock read, which
    // skews one second by some tens of milliseconds.
    double bus = 0, tsc = 0;
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    EXPECT_NEAR(bus, 100.0, 3.0);
    EXPECT_NEAR(tsc, 3000.0, 90.0);

    // The user-mode counter and the register read in the host agree.
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(ReadTSC(&first), HALDEN_SUCCESS);
    MSRRecord record{0, 0, 0x10, 0, 0};
    ASSERT_EQ(ReadMSR(&record), HALDEN_SUCCESS);
    ASSERT_EQ(ReadTSC(&last), HALDEN_SUCCESS);
    const std::uint64_t msr = (std::uint64_t{record.hiContent} << 32) | record.loContent;
    EXPECT_LE(first, msr);
    EXPECT_LE(msr, last);

    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);
    // The last user stopped the host: requests fail now.
    std::uint32_t after = 0;
    EXPECT_NE(GetCPUSteppingID(&after), HALDEN_SUCCESS);
}

}  // namespace
