// The table of contiguous allocations counts what it holds, and gives back what a handle left in it.
#include <gtest/gtest.h>

#include <vector>

#include "driver/PlexaDriver.h"
#include "driver/tests/FakePlatform.h"
#include "driver/tests/RequestHelpers.h"

namespace plexa::drv::test {
namespace {

// A platform whose contiguous memory keeps coming back at one address.
class SameAddressPlatform final : public FakePlatform {
  public:
    ContiguousBlock allocateContiguous(std::uint64_t, std::uint64_t) override {
        return {0xFFFF800000100000ull, 0x100000};
    }
};

TEST(ContiguousTable, TheCountGrowsOnlyWhenAnEntryIsAdded) {
    SameAddressPlatform hw;
    PlexaDriver drv(hw);
    ASSERT_EQ(drv.start(), kStatusSuccess);
    for (int i = 0; i < 3; ++i) {
        auto in = bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0});
        const auto c = drv.EvtIoDeviceControl({kPlexaAllocatePhysicalMemory, in.data(), 40, 40});
        ASSERT_EQ(c.status, kStatusSuccess);
    }
    EXPECT_EQ(drv.targets().contiguousCount(), 1u);
    EXPECT_EQ(drv.targets().contiguousTable()[1], 0u);
    auto in = bytesOf(PhysicalAllocation{0, 0, 0, 0, 0xFFFF800000100000ull});
    EXPECT_EQ(drv.EvtIoDeviceControl({kPlexaFreePhysicalMemory, in.data(), 40, 40}).status, kStatusSuccess);
    EXPECT_EQ(drv.targets().contiguousCount(), 0u);
}

// Handles 7 and 8 allocate in turn; 7 is cleaned up: its entries are freed, 8's stay in their
// order, and the table has room again for a full set.
TEST(ContiguousTable, ACleanedUpHandleLeavesOnlyTheOthersEntries) {
    FakePlatform hw;
    PlexaDriver drv(hw);
    ASSERT_EQ(drv.start(), kStatusSuccess);
    const std::size_t pages = hw.contiguous.size();  // the trigger page
    std::vector<std::uint64_t> kept;
    for (int i = 0; i < 6; ++i) {
        auto in = bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0});
        IoRequest req{kPlexaAllocatePhysicalMemory, in.data(), 40, 40};
        req.client = i % 2 == 0 ? 7 : 8;
        ASSERT_EQ(drv.EvtIoDeviceControl(req).status, kStatusSuccess);
        if (req.client == 8) kept.push_back(recordOf<PhysicalAllocation>({0, 40, in}).systemAddress);
    }
    ASSERT_EQ(drv.targets().contiguousCount(), 6u);
    drv.EvtFileCleanup(7);
    ASSERT_EQ(drv.targets().contiguousCount(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(drv.targets().contiguousTable()[i], kept[i]);
    EXPECT_EQ(drv.targets().contiguousTable()[3], 0u);
    EXPECT_EQ(hw.contiguous.size(), pages + 3) << "the cleaned-up handle's memory went back";
    for (std::size_t i = 3; i < MemTargets::kMaxContiguous; ++i) {
        auto in = bytesOf(PhysicalAllocation{0, 4096, ~0ull, 0, 0});
        IoRequest req{kPlexaAllocatePhysicalMemory, in.data(), 40, 40};
        req.client = 9;
        EXPECT_EQ(drv.EvtIoDeviceControl(req).status, kStatusSuccess) << "entry " << i;
    }
    drv.EvtFileCleanup(8);
    drv.EvtFileCleanup(9);
    EXPECT_EQ(drv.targets().contiguousCount(), 0u);
    EXPECT_EQ(hw.contiguous.size(), pages);
}

}  // namespace
}  // namespace plexa::drv::test
