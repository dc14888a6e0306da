// The table of contiguous allocations counts what it holds.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace plexa::drv::test
