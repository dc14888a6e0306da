// Target pools and their allocator, through the pool and memory-target requests.
#include "driver/tests/MachineDriverFixture.h"

namespace plexa::drv::test {
namespace {

constexpr std::uint64_t KiB = 1024;
using Blocks = std::vector<TargetPool::FreeBlock>;

// The helpers send pool and memory-target requests as a caller would and hand back the status or
// the returned record. The tests then compare that answer with the driver's own free list and
// cursor, and with the bytes in the machine's simulated memory.
class Pools : public MachineDriver {
  protected:
    NtStatus add(std::uint64_t lower, std::uint64_t upper) {
        return roundTrip(kPlexaAddTargetPool, PoolRangeRequest{0, lower, upper, 0, 0}).status;
    }
    NtStatus remove(std::uint64_t lower, std::uint64_t upper) {
        return roundTrip(kPlexaRemoveTargetPool, PoolRangeRequest{0, lower, upper, 0, 0}).status;
    }
    std::uint32_t count() {
        const auto r = send(kPlexaGetNumberOfPools, {}, 4);
        EXPECT_EQ(r.status, kStatusSuccess);
        return recordOf<std::uint32_t>(r);
    }
    // A memory target of size bytes inside [lower, upper]; the record as the driver returned it.
    TargetRecord allocate(std::uint64_t size, std::uint64_t lower = 0, std::uint64_t upper = ~0ull,
                          NtStatus* status = nullptr) {
        // The default bounds, 0 and ~0, ask for memory anywhere. The tests below rely on the
        // difference: an anywhere request moves the pools' cursor, a bounded one leaves it alone.
        TargetRecord t{};
        t.size = size;
        t.lowest = lower;
        t.highest = upper;
        const auto r = roundTrip(kPlexaMemTargetAllocate, t);
        if (status) *status = r.status;
        EXPECT_EQ(r.information, 72u) << "reported on success and failure alike";
        return recordOf<TargetRecord>(r);
    }
    // The whole record goes back as the driver returned it, so a test has to keep what allocate
    // gave it until the block is freed.
    NtStatus free(const TargetRecord& t) { return roundTrip(kPlexaMemTargetFree, t).status; }
    // Reads simulated RAM directly, which lets a test see the block headers that the allocator
    // writes into free memory.
    std::uint64_t ram64(std::uint64_t a) { return hw.machine().readPhysical(a, 8); }
};

TEST_F(Pools, SixteenKiBScenarioLeavesTwoFreeBlocks) {
    ASSERT_EQ(add(kPool, kPool + 16 * KiB), kStatusSuccess);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool, 16 * KiB}}));
    EXPECT_EQ(ram64(kPool), TargetPool::kFreeMagic) << "the first header lives in the pool";

    TargetRecord a[3];
    for (auto& t : a) {
        // Left unset on purpose of the call below: allocate writes it whenever it is given a
        // pointer, before its own checks run.
        NtStatus s;
        t = allocate(4 * KiB, 0, ~0ull, &s);
        ASSERT_EQ(s, kStatusSuccess);
    }
    EXPECT_EQ(a[0].physical, kPool);
    EXPECT_EQ(a[1].physical, kPool + 4 * KiB);
    EXPECT_EQ(a[2].physical, kPool + 8 * KiB);
    EXPECT_NE(a[0].userAddress, 0u);
    EXPECT_NE(a[0].kernelAddress, 0u);
    EXPECT_NE(a[0].mdlHandle, 0u);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool + 12 * KiB, 4 * KiB}}));

    // The middle block is freed first and stands alone, as both its neighbours are still handed
    // out. Freeing the block below it then joins the two: 4 KiB + 4 KiB gives the 8 KiB entry,
    // while the third block still separates it from the free tail at 12 KiB.
    ASSERT_EQ(free(a[1]), kStatusSuccess);
    ASSERT_EQ(free(a[0]), kStatusSuccess);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool, 8 * KiB}, {kPool + 12 * KiB, 4 * KiB}}));
    // The merged header of the second block was cleared; the first now spans both.
    EXPECT_EQ(ram64(kPool + 4 * KiB), 0u);
    // A free block's header holds the magic at offset 0, the address of the next free block at 8
    // and the size at 16.
    EXPECT_EQ(ram64(kPool + 16), 8 * KiB);
    EXPECT_EQ(ram64(kPool + 8), kPool + 12 * KiB);
}

TEST_F(Pools, TwentyPoolsAtMostAddedInAscendingOrder) {
    // Each pool is 0x8000 bytes long on a stride of 0x10000, so neighbours never touch and every
    // add lies above the one before.
    for (std::uint64_t i = 0; i < 20; ++i)
        ASSERT_EQ(add(kPool + i * 0x10000, kPool + i * 0x10000 + 0x8000), kStatusSuccess) << i;
    EXPECT_EQ(count(), 20u);
    EXPECT_EQ(add(kPool + 20 * 0x10000, kPool + 20 * 0x10000 + 0x8000), kStatusInvalidParameter);
    EXPECT_EQ(count(), 20u);

    auto r = roundTrip(kPlexaGetTargetPoolBounds, PoolRangeRequest{0, 0, 0, 3, 0});
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(recordOf<PoolRangeRequest>(r).lower, kPool + 3 * 0x10000);
    EXPECT_EQ(recordOf<PoolRangeRequest>(r).upper, kPool + 3 * 0x10000 + 0x8000);
    // An index past the last pool is no error: the request succeeds with a full record and both
    // bounds zeroed. The 7s sent in show that the driver overwrites them.
    r = roundTrip(kPlexaGetTargetPoolBounds, PoolRangeRequest{0, 7, 7, 25, 0});
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 32u);
    EXPECT_EQ(recordOf<PoolRangeRequest>(r).lower, 0u);
    EXPECT_EQ(recordOf<PoolRangeRequest>(r).upper, 0u);

    // Stack order: only the last one goes.
    EXPECT_EQ(remove(kPool, kPool + 0x8000), kStatusInvalidParameter);
    EXPECT_EQ(remove(kPool + 19 * 0x10000, kPool + 19 * 0x10000 + 0x8000), kStatusSuccess);
    EXPECT_EQ(count(), 19u);
}

TEST_F(Pools, BadRangesAreRefused) {
    // One valid pool has to exist first, or the "below the last pool" case would have nothing to
    // lie below.
    ASSERT_EQ(add(kPool + 0x100000, kPool + 0x110000), kStatusSuccess);
    const struct {
        const char* what;
        std::uint64_t lower, upper;
    } cases[] = {
        {"lower 0", 0, 0x10000},
        {"upper not above lower", kPool + 0x200000, kPool + 0x200000},
        {"below the last pool", kPool, kPool + 0x10000},
        {"less than a page", kPool + 0x200000, kPool + 0x200FFF},
        {"not memory", 0x100000000000ull, 0x100000010000ull},
    };
    for (const auto& c : cases) EXPECT_EQ(add(c.lower, c.upper), kStatusInvalidParameter) << c.what;
    EXPECT_EQ(count(), 1u);
    // The upper bound is one byte short of the pool's, which is enough for the removal to be
    // refused.
    EXPECT_EQ(remove(kPool + 0x100000, kPool + 0x10FFFF), kStatusInvalidParameter) << "bounds must match";
    EXPECT_EQ(remove(kPool + 0x100000, kPool + 0x110000), kStatusSuccess);
    EXPECT_EQ(remove(kPool + 0x100000, kPool + 0x110000), kStatusInvalidParameter) << "nothing left";
}

TEST_F(Pools, RemovingAPoolWithBlocksHandedOutIsRefused) {
    ASSERT_EQ(add(kPool, kPool + 16 * KiB), kStatusSuccess);
    NtStatus s;
    const auto t = allocate(4 * KiB, 0, ~0ull, &s);
    ASSERT_EQ(s, kStatusSuccess);
    EXPECT_EQ(remove(kPool, kPool + 16 * KiB), kStatusInvalidParameter);
    EXPECT_EQ(count(), 1u);
    ASSERT_EQ(free(t), kStatusSuccess);
    EXPECT_EQ(remove(kPool, kPool + 16 * KiB), kStatusSuccess);
}

// Two allocations use up the pool and leave the cursor at its end. The block freed afterwards lies
// below the cursor, so the next anywhere request can find it only by starting again from the
// bottom.
TEST_F(Pools, AnywhereRequestsRestartFromTheBottomPastTheLastFreeBlock) {
    ASSERT_EQ(add(kPool, kPool + 8 * KiB), kStatusSuccess);
    NtStatus s;
    const auto first = allocate(4 * KiB, 0, ~0ull, &s);
    ASSERT_EQ(s, kStatusSuccess);
    const auto second = allocate(4 * KiB, 0, ~0ull, &s);
    ASSERT_EQ(s, kStatusSuccess);
    EXPECT_EQ(drv.pools().cursor(), kPool + 8 * KiB);
    ASSERT_EQ(free(first), kStatusSuccess);
    // 100 bytes take the whole 4 KiB page, which was the only free block, so the list is empty
    // afterwards.
    const auto again = allocate(100, 0, ~0ull, &s);  // rounded up to a page
    ASSERT_EQ(s, kStatusSuccess);
    EXPECT_EQ(again.physical, kPool);
    EXPECT_TRUE(drv.pools().freeBlocks(0).empty());
    // Full: the request fails with no block to give.
    allocate(4 * KiB, 0, ~0ull, &s);
    EXPECT_EQ(s, kStatusNoMemory);
    EXPECT_EQ(free(second), kStatusSuccess);
    EXPECT_EQ(free(again), kStatusSuccess);
}

// A bounded request may cut a block out of the middle. Taking 4 KiB at offset 4 KiB from a 16 KiB
// block leaves 4 KiB below and 8 KiB above; freeing it joins all three again, 4 + 4 + 8 = 16 KiB.
TEST_F(Pools, BoundedRequestsStayInsideTheirRange) {
    ASSERT_EQ(add(kPool, kPool + 16 * KiB), kStatusSuccess);
    NtStatus s;
    // A range no free block meets: refused, cursor and list untouched.
    allocate(4 * KiB, kPool + 32 * KiB, kPool + 64 * KiB, &s);
    EXPECT_EQ(s, kStatusNoMemory);
    EXPECT_EQ(drv.pools().cursor(), 0u);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool, 16 * KiB}}));
    // Inside: the block splits around the allocation and the cursor stays.
    const auto t = allocate(4 * KiB, kPool + 4 * KiB, kPool + 16 * KiB, &s);
    ASSERT_EQ(s, kStatusSuccess);
    EXPECT_EQ(t.physical, kPool + 4 * KiB);
    EXPECT_EQ(drv.pools().cursor(), 0u);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool, 4 * KiB}, {kPool + 8 * KiB, 8 * KiB}}));
    ASSERT_EQ(free(t), kStatusSuccess);
    EXPECT_EQ(drv.pools().freeBlocks(0), (Blocks{{kPool, 16 * KiB}}));
}

TEST_F(Pools, ResetAndLengthRules) {
    EXPECT_EQ(send(kPlexaResetMemTargetStart, {}, 0).status, kStatusSuccess);
    // The reset takes no input at all; four bytes are refused even though they are zero.
    EXPECT_EQ(send(kPlexaResetMemTargetStart, {0, 0, 0, 0}, 0).status, kStatusNoMemory);
    NtStatus s;
    allocate(0, 0, ~0ull, &s);
    EXPECT_EQ(s, kStatusNoMemory) << "no pool, no block; a size of 0 gets none either";
    TargetRecord big{};
    // 4 GiB is the first size that no longer fits in 32 bits.
    big.size = 0x100000000ull;
    EXPECT_EQ(roundTrip(kPlexaMemTargetAllocate, big).status, kStatusInvalidParameter);
    // The size is now acceptable and there is still no pool, so an invalid parameter instead of no
    // memory shows that the cache type is checked before any block is looked for.
    big.size = 4096;
    big.cacheType = 3;
    EXPECT_EQ(roundTrip(kPlexaMemTargetAllocate, big).status, kStatusInvalidParameter);
}

// Without its lock the pool module, and with it the driver, does not start.
TEST(PoolLock, AStartWithoutThePoolLockFails) {
    MachinePlatform hw("pellor-s", {{"load", 0.0}});
    // Set before the driver object exists, so that the lock is missing whenever the driver asks
    // for it.
    hw.failFastMutex = true;
    PlexaDriver drv(hw);
    EXPECT_EQ(drv.start(), kStatusNoMemory);
}

}  // namespace
}  // namespace plexa::drv::test
