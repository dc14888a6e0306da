// The topology library through the real driver host, in its own platform state folder.
#include <gtest/gtest.h>

#include <memory>

#include "platform/win/Win.h"
#include "sdk/topology/TopologyLib.h"
#include "testing/DriverHost.h"

namespace {

namespace win = vorn::win;

// Runs a full lifecycle on a machine of 8 cores with 2 threads each. Enumeration binds the calling
// thread to each processor in turn, so its group and mask are compared before and after.
TEST(TopologyThroughTheDriver, EnumeratesTheDefaultMachineAndRestoresTheThread) {
    vorn::test::DriverHost host("pellor-s");
    win::GROUP_AFFINITY before{};
    win::GetThreadGroupAffinity(win::GetCurrentThread(), &before);
    ASSERT_EQ(LibTopologyInit(), HALDEN_SUCCESS);
    win::GROUP_AFFINITY after{};
    win::GetThreadGroupAffinity(win::GetCurrentThread(), &after);
    EXPECT_EQ(after.Group, before.Group);
    EXPECT_EQ(after.Mask, before.Mask);

    auto d = std::make_unique<ProcDetails>();
    ASSERT_EQ(LibTopologygetProcDetails(d.get()), HALDEN_SUCCESS);
    EXPECT_EQ(d->LogicalCoreCount, 16);
    EXPECT_EQ(d->PhysicalCoreCount, 8);
    std::int32_t out = -1;
    // Two threads per core put the first thread of core 3 on OS processor 6, while logical core 3
    // is simply processor 3.
    EXPECT_EQ(GetOSThreadforPhysicalCore(0, 3, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 6);
    EXPECT_EQ(GetOSThreadforLogicalCore(0, 3, &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(LibTopologyTerminate(), HALDEN_SUCCESS);
}

}  // namespace
