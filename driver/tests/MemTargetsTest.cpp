// Memory targets and their owners, contiguous allocations, the trigger page, IPIs and BIOS data.
#include "driver/tests/MachineDriverFixture.h"
#include "platform/machine/Machine.h"

namespace plexa::drv::test {
namespace {

// Helpers around the target requests. Map pairs with unmap, and allocate with free; the tests keep
// the returned record, because releasing a target requires its addresses and handles.
class Targets : public MachineDriver {
  protected:
    // Fields left at zero are the ones that the driver fills in.
    TargetRecord mapRecord(std::uint64_t physical, std::uint64_t size, std::uint32_t cache = 0) {
        TargetRecord t{};
        t.physical = physical;
        t.size = size;
        t.cacheType = cache;
        return t;
    }
    Reply map(const TargetRecord& t) { return roundTrip(kPlexaMapMemory, t); }
    NtStatus unmap(const TargetRecord& t) { return roundTrip(kPlexaUnMapMemory, t).status; }
    Reply allocate(std::uint64_t size) {
        TargetRecord t{};
        t.size = size;
        // The highest possible address, so the limit does not influence where the block is placed.
        t.highest = ~0ull;
        return roundTrip(kPlexaMemTargetAllocate, t);
    }
    NtStatus free(const TargetRecord& t) { return roundTrip(kPlexaMemTargetFree, t).status; }
    // Looks at the platform's own lists instead of the driver's count, so a kernel view,
    // descriptor list or user mapping that the driver forgot about still shows up.
    bool nothingMapped() const {
        return hw.kernelViews.empty() && hw.mdls.empty() && hw.userMappings.empty();
    }
};

TEST_F(Targets, MapChecksAlignmentRangeSizeAndCacheType) {
    const struct {
        const char* what;
        TargetRecord rec;
    } refused[] = {
        {"not page-aligned", mapRecord(kPool + 0x10, 4096)},
        {"size beyond 32 bits", mapRecord(kPool, 0x100000000ull)},
        {"beyond the physical address width",
         mapRecord(std::uint64_t{1} << hw.machine().physicalAddressBits(), 4096)},
        {"cache type 3", mapRecord(kPool, 4096, 3)},
    };
    for (const auto& c : refused) {
        // Each record breaks a single rule and is otherwise valid, so a refusal can be put down to
        // that rule.
        const auto r = map(c.rec);
        EXPECT_EQ(r.status, kStatusInvalidParameter) << c.what;
        // These requests report their 72-byte record even when they fail.
        EXPECT_EQ(r.information, 72u) << c.what;
    }
    EXPECT_TRUE(nothingMapped());

    // Cache type 2 is accepted where 3 was refused, and two pages are mapped instead of one.
    const auto r = map(mapRecord(kPool, 8192, 2));
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto t = recordOf<TargetRecord>(r);
    EXPECT_EQ(t.physical, kPool);
    EXPECT_EQ(hw.userMappings.count(t.userAddress), 1u);
    EXPECT_EQ(drv.targets().liveTargets(client), 1u);
    EXPECT_EQ(unmap(t), kStatusSuccess);
    EXPECT_TRUE(nothingMapped());
}

TEST_F(Targets, UnmapAndFreeTakeOnlyTheirOwnLiveTargets) {
    // Allocations are served from pools, so a range has to be added first. This one covers 64 KB
    // starting at kPool.
    ASSERT_EQ(roundTrip(kPlexaAddTargetPool, PoolRangeRequest{0, kPool, kPool + 0x10000, 0, 0}).status,
              kStatusSuccess);
    // Lies 1 MB above the start of the pool and so outside its range, which keeps the mapping and
    // the pool block apart.
    const auto mapped = recordOf<TargetRecord>(map(mapRecord(kPool + 0x100000, 4096)));
    const auto r = allocate(4096);
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto block = recordOf<TargetRecord>(r);

    // Missing fields: as before, 0x8000001A.
    TargetRecord zero = mapped;
    // A zero handle gets a different status from a wrong one: the request is incomplete rather
    // than naming an unknown target.
    zero.mdlHandle = 0;
    EXPECT_EQ(unmap(zero), kStatusNoMoreEntries);
    zero = block;
    zero.physical = 0;
    EXPECT_EQ(free(zero), kStatusNoMoreEntries);

    // Records that name no live target of this client.
    TargetRecord forged = mapped;
    // One page off in a single field: the driver must compare the addresses with its own list and
    // not act on what the record says.
    forged.kernelAddress += 4096;
    EXPECT_EQ(unmap(forged), kStatusInvalidParameter);
    forged = block;
    forged.physical += 4096;
    EXPECT_EQ(free(forged), kStatusInvalidParameter);
    EXPECT_EQ(unmap(block), kStatusInvalidParameter) << "a pool block is freed, not unmapped";
    EXPECT_EQ(free(mapped), kStatusInvalidParameter) << "a mapping is unmapped, not freed";
    // The records are unchanged and still valid, so only the client number can cause the refusal.
    client = 2;
    EXPECT_EQ(unmap(mapped), kStatusInvalidParameter) << "another client's mapping";
    EXPECT_EQ(free(block), kStatusInvalidParameter) << "another client's block";
    client = 1;
    // None of the refused attempts may have released anything: the mapping and the block are both
    // still live.
    EXPECT_EQ(drv.targets().liveTargets(), 2u);

    EXPECT_EQ(unmap(mapped), kStatusSuccess);
    // The record still holds its old values, but its target has left the list, so a second release
    // finds nothing.
    EXPECT_EQ(unmap(mapped), kStatusInvalidParameter) << "only once";
    EXPECT_EQ(free(block), kStatusSuccess);
    EXPECT_EQ(free(block), kStatusInvalidParameter);
    EXPECT_TRUE(nothingMapped());
    // Freeing must also hand the block back to the pool, not just remove its mappings.
    EXPECT_EQ(drv.pools().outstandingAllocations(), 0u);
}

TEST_F(Targets, ACleanedUpClientLeavesNoTargetBehind) {
    ASSERT_EQ(roundTrip(kPlexaAddTargetPool, PoolRangeRequest{0, kPool, kPool + 0x10000, 0, 0}).status,
              kStatusSuccess);
    // Client 7 gets one target of each kind and client 8 a single block, so the cleanup has to
    // tell both kinds and both owners apart.
    client = 7;
    ASSERT_EQ(allocate(8192).status, kStatusSuccess);
    ASSERT_EQ(map(mapRecord(kPool + 0x100000, 4096)).status, kStatusSuccess);
    client = 8;
    ASSERT_EQ(allocate(4096).status, kStatusSuccess);
    EXPECT_EQ(drv.targets().liveTargets(7), 2u);

    // Stands in for the closing of client 7's handle without any unmap or free before it.
    drv.EvtFileCleanup(7);
    EXPECT_EQ(drv.targets().liveTargets(7), 0u);
    EXPECT_EQ(drv.targets().liveTargets(8), 1u);
    // The remaining allocation and user mapping belong to client 8, which must not notice that
    // another client left.
    EXPECT_EQ(drv.pools().outstandingAllocations(), 1u);
    EXPECT_EQ(hw.userMappings.size(), 1u);

    drv.unload();  // the rest goes at unload
    EXPECT_TRUE(nothingMapped());
}

// Makes each step of building a target fail in turn and checks that the earlier steps are undone,
// both for pool blocks and for plain mappings.
TEST_F(Targets, FailedStepsReleaseWhatWasBuilt) {
    ASSERT_EQ(roundTrip(kPlexaAddTargetPool, PoolRangeRequest{0, kPool, kPool + 0x10000, 0, 0}).status,
              kStatusSuccess);
    const struct {
        const char* what;
        // A pointer to member, so the table can name which failure switch of the platform to turn
        // on.
        bool MachinePlatform::*flag;
        NtStatus status;
    } cases[] = {
        {"kernel view", &MachinePlatform::failKernelView, kStatusNoMemory},
        {"descriptor list", &MachinePlatform::failMdl, kStatusNoMemory},
        {"user mapping returns nothing", &MachinePlatform::failUserMapping, kStatusNoMoreEntries},
        {"user mapping raises", &MachinePlatform::raiseOnUserMapping, kStatusInvalidParameter},
    };
    for (const auto& c : cases) {
        hw.*c.flag = true;
        const auto r = allocate(4096);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, 72u) << c.what;
        // The same failure without a pool behind it; both requests must report the same status.
        EXPECT_EQ(map(mapRecord(kPool + 0x100000, 4096)).status, c.status) << c.what;
        // Switched off before the next case, so that each case fails at its own step.
        hw.*c.flag = false;
        EXPECT_TRUE(nothingMapped()) << c.what;
        // The block was taken from the pool before the failing step, so it has to go back or the
        // pool would shrink with each failure.
        EXPECT_EQ(drv.pools().outstandingAllocations(), 0u) << c.what;
        EXPECT_EQ(drv.targets().liveTargets(), 0u) << c.what;
    }
}

class Contiguous : public Targets {
  protected:
    // The upper limit defaults to the last address below 4 GB.
    Reply allocateContiguous(std::uint64_t size, std::uint64_t upper = 0xFFFFFFFFull) {
        return roundTrip(kPlexaAllocatePhysicalMemory, PhysicalAllocation{0, size, upper, 0, 0});
    }
    // Only the system address is filled in: it alone identifies the allocation to free.
    NtStatus freeContiguous(std::uint64_t systemAddress) {
        return roundTrip(kPlexaFreePhysicalMemory, PhysicalAllocation{0, 0, 0, 0, systemAddress}).status;
    }
};

TEST_F(Contiguous, ThirtyTwoAtMostAndTheThirtyThirdAllocatesNothing) {
    // Counted beforehand, because the comparison below is about the allocations that this test
    // adds.
    const std::size_t before = hw.contiguous.size();  // the trigger page
    for (int i = 0; i < 32; ++i) {
        // 5000 bytes need two pages of 4096, hence the 8192 expected below.
        const auto r = allocateContiguous(5000);
        ASSERT_EQ(r.status, kStatusSuccess) << i;
        const auto a = recordOf<PhysicalAllocation>(r);
        EXPECT_EQ(a.size, 8192u) << "rounded up to pages";
        EXPECT_NE(a.physical, 0u);
        // The limit applies to the last byte of the block, hence the minus 1.
        EXPECT_LE(a.physical + a.size - 1, 0xFFFFFFFFu);
        // Entries are filled in order, without gaps.
        EXPECT_EQ(drv.targets().contiguousTable()[i], a.systemAddress);
    }
    const auto r = allocateContiguous(4096);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    EXPECT_EQ(r.information, 0u);
    // The platform still holds 32 new blocks, so the refused request did not leave an allocation
    // without a table entry.
    EXPECT_EQ(hw.contiguous.size(), before + 32);
    EXPECT_EQ(drv.targets().contiguousCount(), 32u);
}

TEST_F(Contiguous, FreeingKeepsTheTableDense) {
    std::uint64_t sys[3];
    for (auto& s : sys) s = recordOf<PhysicalAllocation>(allocateContiguous(4096)).systemAddress;
    EXPECT_EQ(freeContiguous(0), kStatusInvalidParameter);
    // An address that was never handed out must be refused without disturbing the table.
    EXPECT_EQ(freeContiguous(0x1234000), kStatusInvalidParameter);
    EXPECT_EQ(drv.targets().contiguousCount(), 3u);
    // Removing the first entry is the case in which all later ones have to move: the second and
    // third go to slots 0 and 1, and slot 2 is cleared.
    EXPECT_EQ(freeContiguous(sys[0]), kStatusSuccess);
    const auto& table = drv.targets().contiguousTable();
    EXPECT_EQ(table[0], sys[1]);
    EXPECT_EQ(table[1], sys[2]);
    EXPECT_EQ(table[2], 0u);
    EXPECT_EQ(drv.targets().contiguousCount(), 2u);
    EXPECT_EQ(freeContiguous(sys[0]), kStatusInvalidParameter) << "only once";
    // Short buffers of the free request are an invalid parameter.
    EXPECT_EQ(send(kPlexaFreePhysicalMemory, std::vector<std::uint8_t>(40, 0), 39).status,
              kStatusInvalidParameter);
    EXPECT_EQ(allocateContiguous(0).status, kStatusNoMemory);
}

TEST_F(Targets, TriggerPageAndIpis) {
    auto r = roundTrip(kPlexaGetTriggerMemory, TargetRecord{});
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 72u);
    EXPECT_EQ(recordOf<TargetRecord>(r).size, 4096u);
    EXPECT_NE(recordOf<TargetRecord>(r).physical, 0u);

    // The reply is a 4-byte flag: 1 when the call was queued.
    r = send(kPlexaGenerateIPI, bytesOf(CpuOnlyRequest{3}), 4);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(recordOf<std::uint32_t>(r), 1u);
    // Nothing has run the queued call between the two requests. The second one succeeds as a
    // request but reports 0, because a call can be queued only once at a time.
    r = send(kPlexaGenerateIPI, bytesOf(CpuOnlyRequest{3}), 4);
    EXPECT_EQ(recordOf<std::uint32_t>(r), 0u) << "already queued";
    EXPECT_EQ(send(kPlexaGenerateIPI, bytesOf(CpuOnlyRequest{hw.activeProcessorCount()}), 4).status,
              kStatusInvalidParameter);
    // Without room for the 4-byte flag the request fails, although the processor number is valid.
    EXPECT_EQ(send(kPlexaGenerateIPI, bytesOf(CpuOnlyRequest{0}), 0).status, kStatusNoMemory);
}

// Uses no fixture, because the failure switches must be set before start, which the fixture would
// already have called.
TEST(TargetsStart, WithoutTriggerPageOrDpcs) {
    MachinePlatform hw("pellor-s", {{"load", 0.0}});
    hw.failPoolPage = true;
    hw.failDpcs = true;
    PlexaDriver drv(hw);
    ASSERT_EQ(drv.start(), kStatusSuccess);
    // Filled with a nonzero pattern, so the zeros expected below must have been written by the
    // driver.
    std::vector<std::uint8_t> buffer(72, 0xAA);
    auto c = drv.EvtIoDeviceControl({kPlexaGetTriggerMemory, buffer.data(), 72, 72});
    EXPECT_EQ(c.status, kStatusSuccess);
    EXPECT_EQ(loadRecord<TargetRecord>(buffer.data()).physical, 0u);
    EXPECT_EQ(loadRecord<TargetRecord>(buffer.data()).size, 0u);
    // Without the calls set up at start, the request ends with its own status while the driver
    // goes on serving.
    c = drv.EvtIoDeviceControl({kPlexaGenerateIPI, buffer.data(), 4, 4});
    EXPECT_EQ(c.status, kStatusNoMoreEntries);
}

// Builds a BIOS table in simulated RAM and points to it through CMOS bytes, which is where the
// driver looks for its address.
class BiosData : public Targets {
  protected:
    static constexpr std::uint64_t kTable = 0x30000000;
    // Ports 0x72 and 0x73 are an index and data pair, so the index has to be written first.
    void cmos(std::uint8_t index, std::uint8_t value) {
        hw.machine().writePort(0x72, 1, index);
        hw.machine().writePort(0x73, 1, value);
    }
    void put32(std::uint64_t a, std::uint32_t v) { hw.machine().writePhysical(a, 4, v); }
    // Lays out the signature at the start, the header mark at 32 and the offset of the data block
    // at 36. Within that block the mark is at 8 and the data address at 12. With the table at
    // 0x30000000 and offset 0x40, these two land at 0x30000048 and 0x3000004C.
    void writeTable(std::uint64_t at, std::uint32_t offset, std::uint32_t dataAddress, std::uint32_t value) {
        put32(at, MemTargets::kBiosSignature);
        put32(at + 32, MemTargets::kBiosHeaderMark);
        put32(at + 36, offset);
        put32(at + offset + 8, MemTargets::kBiosDataMark);
        put32(at + offset + 12, dataAddress);
        put32(dataAddress, value);
    }
    Reply query() { return roundTrip(kPlexaGetBIOSGBTData, BiosGbtRecord{}); }
};

TEST_F(BiosData, ATableWithoutItsSignatureIsNotSupported) {
    cmos(0xF0, 0x00);
    cmos(0xF1, 0x30);  // 0x30000000: RAM holding zeros
    const auto r = query();
    EXPECT_EQ(r.status, kStatusNotSupported);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(BiosData, TheValueBehindTheTable) {
    // The table is written before the CMOS bytes lead to it, and the value lies outside the table,
    // so the driver has to follow the stored address.
    writeTable(kTable, 0x40, 0x30001000, 0x12345678);
    cmos(0xF0, 0x00);
    cmos(0xF1, 0x30);
    auto r = query();
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 72u);
    EXPECT_EQ(recordOf<BiosGbtRecord>(r).dataAddress, 0x30001000u);
    EXPECT_EQ(recordOf<BiosGbtRecord>(r).value, 0x12345678u);

    // The second pair of CMOS bytes when the first points elsewhere.
    cmos(0xF1, 0x31);
    cmos(0xBB, 0x00);
    cmos(0xBC, 0x30);
    r = query();
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(recordOf<BiosGbtRecord>(r).value, 0x12345678u);

    // Without the data mark the table names no data: address and value 0.
    put32(kTable + 0x40 + 8, 0);
    r = query();
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(recordOf<BiosGbtRecord>(r).dataAddress, 0u);
    EXPECT_EQ(recordOf<BiosGbtRecord>(r).value, 0u);

    // Without the header mark: not supported.
    put32(kTable + 32, 0);
    EXPECT_EQ(query().status, kStatusNotSupported);
}

}  // namespace
}  // namespace plexa::drv::test
