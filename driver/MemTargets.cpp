/*
 * Maps physical memory into the calling process and keeps the books needed to take it back. Pool
 * blocks and caller-chosen ranges pass through mapTarget, which records a Target; unmap, free and
 * client cleanup look up that record and work from its values, not from those the caller sends.
 * Contiguous allocations live in a separate fixed table, two parallel arrays with a count.
 * InitPerCPUDpcs must succeed before the pools are used, and stop tears down in an order where
 * targets go before the pools that back them. The trigger page, DPC queueing and BIOS query stand
 * apart from this bookkeeping.
 */
#include "driver/MemTargets.h"

#include <algorithm>

namespace plexa::drv {

namespace {

// Unknown values are refused instead of falling back to a default, and out is then left unset, so
// callers must check the result before using it.
bool cacheTypeOf(std::uint32_t v, CacheType& out) {
    switch (v) {
        case 0:
            out = CacheType::Cached;
            return true;
        case 1:
            out = CacheType::NonCached;
            return true;
        case 2:
            out = CacheType::WriteCombined;
            return true;
        default:
            return false;
    }
}

// An index/data pair: the register number is written to 0x72, then its byte is read from 0x73.
constexpr std::uint16_t kCmosIndexPort = 0x72;
constexpr std::uint16_t kCmosDataPort = 0x73;

}  // namespace

NtStatus MemTargets::InitPerCPUDpcs() {
    if (pools_.start() != kStatusSuccess) return kStatusNoMemory;
    trigger_ = platform_.allocatePoolPage();
    const std::uint32_t count = platform_.activeProcessorCount();
    // A nonzero dpcCount_ means the array exists; GenerateIPI and stop rely on that. A zero
    // processor count does not reach createProcessorDpcs.
    dpcCount_ = count != 0 && platform_.createProcessorDpcs(count) ? count : 0;
    return kStatusSuccess;
}

void MemTargets::stop() {
    // Releasing a pool target hands its block back to pools_, so this has to come before
    // pools_.stop().
    for (const Target& t : targets_) release(t);
    targets_.clear();
    pools_.stop();
    // Contiguous memory nobody freed would stay taken until the machine restarts.
    for (std::uint16_t i = 0; i < contiguousCount_; ++i) platform_.freeContiguous(contiguous_[i]);
    contiguous_.fill(0);
    contiguousClient_.fill(0);
    contiguousCount_ = 0;
    if (trigger_.systemAddress) platform_.freePoolPage(trigger_.systemAddress);
    trigger_ = {};
    if (dpcCount_) platform_.freeProcessorDpcs();
    dpcCount_ = 0;
}

std::size_t MemTargets::liveTargets(std::uint64_t client) const {
    return static_cast<std::size_t>(
        std::count_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.client == client; }));
}

NtStatus MemTargets::mapTarget(TargetRecord& rec, std::uint64_t physical, CacheType cache, bool fromPool,
                               std::uint64_t client) {
    const std::uint64_t size = rec.size;
    // A block from the pool goes back on each failure below; a range named by MapMemory's caller
    // was not allocated here and is left alone.
    const auto releaseBlock = [&] {
        if (fromPool) pools_.FreeTarget(physical);
    };
    const std::uint64_t kernel = platform_.mapKernelView(physical, size, cache);
    if (!kernel) {
        releaseBlock();
        return kStatusNoMemory;
    }
    const std::uint64_t mdl = platform_.allocateMdl(kernel, size);
    if (!mdl) {
        platform_.unmapKernelView(kernel, size);
        releaseBlock();
        return kStatusNoMemory;
    }
    std::uint64_t user = 0;
    // Two failures end with user still zero: a returned zero keeps this status, a raised fault
    // replaces it. Both then undo the MDL and the kernel view.
    NtStatus failure = kStatusNoMoreEntries;
    try {
        user = platform_.mapLockedPagesToCaller(mdl, cache);
    } catch (const HardwareFault&) {
        failure = kStatusInvalidParameter;  // a raised failure, as the exception block reports it
    }
    if (!user) {
        platform_.freeMdl(mdl);
        platform_.unmapKernelView(kernel, size);
        releaseBlock();
        return failure;
    }
    // The record is filled once all three layers exist, so a failed request leaves its address
    // fields unchanged.
    rec.physical = physical;
    rec.userAddress = user;
    rec.kernelAddress = kernel;
    rec.mdlHandle = mdl;
    // Initialised by position, so the order must follow the fields of Target. Most are 64-bit
    // integers, and the compiler would not notice two of them swapped.
    targets_.push_back({client, physical, size, user, kernel, mdl, fromPool});
    return kStatusSuccess;
}

void MemTargets::unmapTarget(const Target& t) {
    // Reverse of mapTarget: the user mapping needs the MDL, and the MDL describes the kernel view,
    // so each goes before what it rests on.
    platform_.unmapLockedPagesFromCaller(t.user, t.mdl);
    platform_.freeMdl(t.mdl);
    platform_.unmapKernelView(t.kernel, t.size);
}

std::vector<MemTargets::Target>::iterator MemTargets::findTarget(const TargetRecord& rec,
                                                                 std::uint64_t client, bool fromPool) {
    // The kind has to match as well, so UnMapMemory cannot take a pool target and leave its block
    // allocated. The physical address is compared for pool targets alone; an unmap request need
    // not supply it.
    return std::find_if(targets_.begin(), targets_.end(), [&](const Target& t) {
        return t.client == client && t.fromPool == fromPool && t.user == rec.userAddress &&
               t.kernel == rec.kernelAddress && t.mdl == rec.mdlHandle &&
               (!fromPool || t.physical == rec.physical);
    });
}

NtStatus MemTargets::MemTargetAllocate(TargetRecord& rec, std::uint64_t client) {
    CacheType cache;
    // Checked before the pool is asked, so a refused request has no block to give back.
    if (!cacheTypeOf(rec.cacheType, cache) || rec.size > 0xFFFFFFFFu) return kStatusInvalidParameter;
    // A highest address of 0 means anywhere, as all ones does.
    const std::uint64_t upper = rec.highest == 0 ? TargetPool::kAnywhereUpper : rec.highest;
    const std::uint64_t physical = pools_.AllocateTarget(rec.size, rec.lowest, upper, client);
    if (!physical) return kStatusNoMemory;
    return mapTarget(rec, physical, cache, true, client);
}

NtStatus MemTargets::MapMemory(TargetRecord& rec, std::uint64_t client) {
    if (rec.size > 0xFFFFFFFFu || rec.physical % TargetPool::kPage != 0) return kStatusInvalidParameter;
    // Leaf 0x80000000 reports the highest extended leaf. Without this check, a processor lacking
    // leaf 0x80000008 could return unrelated values as its address width.
    CpuidRequest q{};
    q.cpu = CPU_ANY;
    q.regs.eax = 0x80000000;
    if (cpu_.GetCPUIDInfo(&q, &q) != kStatusSuccess || q.regs.eax < 0x80000008)
        return kStatusInvalidParameter;
    // The previous call used q for input and output, so its leftover register values are cleared
    // first.
    q = {};
    q.cpu = CPU_ANY;
    q.regs.eax = 0x80000008;
    if (cpu_.GetCPUIDInfo(&q, &q) != kStatusSuccess) return kStatusInvalidParameter;
    // The low byte of EAX is the number of physical address bits: 39 gives a highest address of
    // 0x7FFFFFFFFF. A width of 64 is handled apart, since shifting a 64-bit value by 64 is
    // undefined.
    const unsigned bits = q.regs.eax & 0xFF;
    const std::uint64_t highest = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    // Compares by subtraction because physical + size could wrap. With 36 address bits, a range at
    // 0xFFFFFF000 has 0xFFF left after its first byte, so size 0x1000 passes and 0x1001 fails.
    if (rec.size != 0 && (rec.physical > highest || rec.size - 1 > highest - rec.physical))
        return kStatusInvalidParameter;
    CacheType cache;
    if (!cacheTypeOf(rec.cacheType, cache)) return kStatusInvalidParameter;
    // Only RAM can be mapped into a caller: a range beyond it would fail at the user mapping, after
    // a kernel view of its whole size; it fails with that status before any of it is built.
    if (rec.size != 0 && !platform_.physicalRangeIsRam(rec.physical, rec.size)) return kStatusNoMoreEntries;
    return mapTarget(rec, rec.physical, cache, false, client);
}

NtStatus MemTargets::UnMapMemory(const TargetRecord& rec, std::uint64_t client) {
    // A record with an empty field gets a different status from one that is filled in but matches
    // no live target.
    if (!rec.mdlHandle || !rec.userAddress || !rec.kernelAddress) return kStatusNoMoreEntries;
    // Only a mapping this client made: the record's addresses are the caller's word, not proof.
    auto it = findTarget(rec, client, false);
    if (it == targets_.end()) return kStatusInvalidParameter;
    // Copied because erase invalidates the iterator. The entry leaves the list before the
    // unmapping, so a fault halfway cannot leave it there to be torn down a second time.
    const Target t = *it;
    targets_.erase(it);
    unmapTarget(t);
    return kStatusSuccess;
}

NtStatus MemTargets::MemTargetFree(const TargetRecord& rec, std::uint64_t client) {
    if (!rec.mdlHandle || !rec.userAddress || !rec.kernelAddress || !rec.physical)
        return kStatusNoMoreEntries;
    auto it = findTarget(rec, client, true);
    if (it == targets_.end()) return kStatusInvalidParameter;
    const Target t = *it;
    targets_.erase(it);
    unmapTarget(t);
    // Given back after the unmapping; earlier, the pool could hand out pages this caller still has
    // mapped.
    pools_.FreeTarget(t.physical);
    return kStatusSuccess;
}

void MemTargets::releaseClient(std::uint64_t client) {
    for (auto it = targets_.begin(); it != targets_.end();) {
        if (it->client != client) {
            ++it;
            continue;
        }
        const Target t = *it;
        it = targets_.erase(it);
        release(t);
    }
    // Runs from the end because freeContiguousAt moves later entries down. If entries 1 and 2 of
    // four belong to the client, freeing 2 moves entry 3 into its place, already examined, and the
    // loop goes on to 1.
    for (std::size_t i = contiguousCount_; i-- > 0;) {
        if (contiguousClient_[i] == client) freeContiguousAt(i);
    }
}

// Outside any request there is no exception block: a fault while giving a target back is
// contained here, and the remaining targets still go.
void MemTargets::release(const Target& t) {
    try {
        // If the unmapping faults, the pool free is skipped, so a block that may still be mapped
        // is not handed out again.
        unmapTarget(t);
        if (t.fromPool) pools_.FreeTarget(t.physical);
    } catch (const HardwareFault&) {
        platform_.debugPrint("a memory target was released with a fault\n");
    }
}

NtStatus MemTargets::GetTriggerMemory(TargetRecord& rec) {
    // A missing trigger page is not an error: the caller gets success with address and size zero.
    rec.physical = trigger_.systemAddress ? trigger_.physical : 0;
    rec.size = trigger_.systemAddress ? TargetPool::kPage : 0;
    return kStatusSuccess;
}

NtStatus MemTargets::GenerateIPI(std::uint32_t cpu, std::uint32_t* queued) {
    // No DPC array and an index out of range give different statuses, and *queued is written in
    // neither case. A DPC that was not queued still returns success, with *queued set to 0.
    if (dpcCount_ == 0) return kStatusNoMoreEntries;
    if (cpu >= dpcCount_) return kStatusInvalidParameter;
    *queued = platform_.queueProcessorDpc(cpu) ? 1 : 0;
    return kStatusSuccess;
}

NtStatus MemTargets::AllocatePhysicalMemory(PhysicalAllocation& rec, std::uint64_t client) {
    // Checked before allocating, so no block is obtained that the table has no room to record.
    if (contiguousCount_ >= kMaxContiguous) return kStatusInvalidParameter;
    std::uint64_t size = rec.size;
    // Rounding up to a page would wrap for sizes in the last page below 2^64 and turn a huge
    // request into a tiny one.
    if (size > ~std::uint64_t{0} - (TargetPool::kPage - 1)) {
        rec.systemAddress = 0;
        return kStatusNoMemory;
    }
    // 5000 becomes 8192. Zero stays zero, skips the allocation and ends as kStatusNoMemory.
    size = (size + TargetPool::kPage - 1) & ~(TargetPool::kPage - 1);
    const ContiguousBlock block =
        size ? platform_.allocateContiguous(size, rec.upperLimit) : ContiguousBlock{};
    rec.systemAddress = block.systemAddress;
    if (!block.systemAddress) return kStatusNoMemory;
    rec.physical = block.physical;
    rec.size = size;
    const auto live = contiguous_.begin() + contiguousCount_;
    // The count follows the entries: it grows only when one was added.
    const auto found = std::find(contiguous_.begin(), live, block.systemAddress);
    // An address already listed is not entered twice; its entry passes to the present client, so a
    // later free finds one entry per address.
    if (found == live) {
        contiguous_[contiguousCount_] = block.systemAddress;
        contiguousClient_[contiguousCount_] = client;
        ++contiguousCount_;
    } else {
        contiguousClient_[static_cast<std::size_t>(found - contiguous_.begin())] = client;
    }
    return kStatusSuccess;
}

NtStatus MemTargets::FreePhysicalMemory(const PhysicalAllocation& rec) {
    if (rec.systemAddress == 0) return kStatusInvalidParameter;
    const auto live = contiguous_.begin() + contiguousCount_;
    const auto it = std::find(contiguous_.begin(), live, rec.systemAddress);
    // The address must be a live table entry, so an arbitrary value from the caller does not reach
    // freeContiguous.
    if (it == live) return kStatusInvalidParameter;
    freeContiguousAt(static_cast<std::size_t>(it - contiguous_.begin()));
    return kStatusSuccess;
}

void MemTargets::freeContiguousAt(std::size_t index) {
    platform_.freeContiguous(contiguous_[index]);
    const std::size_t live = contiguousCount_;
    // Closes the gap in both arrays alike, since an address and its client are paired by index.
    // Removing entry 1 of four moves entries 2 and 3 to 1 and 2. The index must be below
    // contiguousCount_.
    std::copy(contiguous_.begin() + static_cast<std::ptrdiff_t>(index + 1),
              contiguous_.begin() + static_cast<std::ptrdiff_t>(live),
              contiguous_.begin() + static_cast<std::ptrdiff_t>(index));
    std::copy(contiguousClient_.begin() + static_cast<std::ptrdiff_t>(index + 1),
              contiguousClient_.begin() + static_cast<std::ptrdiff_t>(live),
              contiguousClient_.begin() + static_cast<std::ptrdiff_t>(index));
    // The last slot still holds a copy of the moved entry. It is cleared because contiguousTable()
    // exposes the whole array, not just the live part.
    contiguous_[live - 1] = 0;
    contiguousClient_[live - 1] = 0;
    --contiguousCount_;
}

NtStatus MemTargets::readPhysical32(std::uint64_t address, std::uint32_t& value) {
    auto m = platform_.mapIoSpace(address, 4, CacheType::NonCached);
    if (!m) return kStatusInvalidParameter;
    m->copyOut(0, &value, 4);
    m->unmap();
    return kStatusSuccess;
}

NtStatus MemTargets::locateBiosTable(std::uint8_t lowIndex, std::uint8_t highIndex, std::uint64_t& address) {
    std::uint32_t b0 = 0, b1 = 0;
    // Each step runs only if the one before succeeded, and the first failing status is returned.
    NtStatus s = io_.WriteIOPort(CPU_ANY, kCmosIndexPort, 1, lowIndex);
    if (s == kStatusSuccess) s = io_.ReadIOPort(CPU_ANY, kCmosDataPort, 1, &b0);
    if (s == kStatusSuccess) s = io_.WriteIOPort(CPU_ANY, kCmosIndexPort, 1, highIndex);
    if (s == kStatusSuccess) s = io_.ReadIOPort(CPU_ANY, kCmosDataPort, 1, &b1);
    // The two bytes supply bits 16 to 31, so the table lies on a 64 KB boundary: low byte 0x12 and
    // high byte 0xFF give 0xFF120000. After a failure the address is meaningless.
    address = std::uint64_t{b1 & 0xFF} << 24 | std::uint64_t{b0 & 0xFF} << 16;
    return s;
}

NtStatus MemTargets::GetBIOSGBTData(BiosGbtRecord& rec) {
    std::uint64_t table = 0;
    std::uint32_t v = 0;
    NtStatus s = locateBiosTable(0xF0, 0xF1, table);
    if (s == kStatusSuccess) s = readPhysical32(table, v);
    if (s != kStatusSuccess) return s;
    // The second pair of registers is tried when the first address was readable but held another
    // signature; a failed read ends the query at once.
    if (v != kBiosSignature) {
        s = locateBiosTable(0xBB, 0xBC, table);
        if (s == kStatusSuccess) s = readPhysical32(table, v);
        if (s != kStatusSuccess) return s;
        if (v != kBiosSignature) return kStatusNotSupported;
    }
    if ((s = readPhysical32(table + 32, v)) != kStatusSuccess) return s;
    if (v != kBiosHeaderMark) return kStatusNotSupported;
    std::uint32_t offset = 0;
    // The offset is relative to the table: the data mark is at table + offset + 8 and the data
    // address 4 bytes further on.
    if ((s = readPhysical32(table + 36, offset)) != kStatusSuccess) return s;
    std::uint32_t dataAddress = 0;
    if ((s = readPhysical32(table + offset + 8, v)) != kStatusSuccess) return s;
    // A missing data mark is not an error: dataAddress stays 0, the final read is skipped, and the
    // caller gets success with both fields zero.
    if (v == kBiosDataMark && (s = readPhysical32(table + offset + 12, dataAddress)) != kStatusSuccess)
        return s;
    std::uint32_t value = 0;
    if (dataAddress != 0 && (s = readPhysical32(dataAddress, value)) != kStatusSuccess) return s;
    // Written after the last read, so a failed query leaves the record as it was.
    rec.dataAddress = dataAddress;
    rec.value = value;
    return kStatusSuccess;
}

}  // namespace plexa::drv
