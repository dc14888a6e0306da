/*
 * Keeps one table, rt.mappings, from the start address of each kernel view to the physical range
 * behind it, and nearly every call here adds to, searches or removes from it under mapMutex. A
 * view is either a shared mapping of the machine's RAM or a heap copy, and Mapping::shared being
 * null is what tells the copy apart. Register accessors turn an address into a physical one
 * through the table, then access the machine with the lock dropped. Descriptor lists hold just an
 * address and a length, and meet the table when a caller in another process wants a view.
 */
#include "platform/kernel/Mm.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"

using namespace vorn::kernel;

namespace {

// The mapping that holds [address, address + size), or null. Caller holds mapMutex.
Mapping* findMapping(DriverHost::Runtime& rt, const volatile void* address, std::size_t size,
                     std::size_t& offset) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    // upper_bound gives the first mapping that starts above the address, so the one before it is
    // the sole candidate; when there is none before it, the address lies below every mapping.
    auto it = rt.mappings.upper_bound(a);
    if (it == rt.mappings.begin()) {
        return nullptr;
    }
    --it;
    // The whole access has to fit, not just its first byte. With a mapping of 0x100 bytes at
    // 0x1000, 4 bytes at 0x10FC pass (0xFC + 4 = 0x100), while 4 bytes at 0x10FE give 0x102 and
    // find nothing.
    if (a - it->first + size > it->second.size) {
        return nullptr;
    }
    offset = a - it->first;
    return &it->second;
}

// The mapping that holds a register access, as findMapping; an address no mapping covers raises an
// access violation, as touching it would. Caller holds mapMutex.
Mapping& registerMapping(DriverHost::Runtime& rt, const volatile void* address, unsigned size,
                         std::size_t& offset) {
    Mapping* mapping = findMapping(rt, address, size, offset);
    if (mapping == nullptr) {
        KxRaiseException(STATUS_ACCESS_VIOLATION);
    }
    return *mapping;
}

// Shared by the mapping calls and the contiguous allocator. Failure of any kind returns null and
// leaves no entry in the table; contiguous marks the views that MmFreeContiguousMemory accepts.
PVOID map(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, bool contiguous) {
    auto& rt = runtime();
    auto& m = *rt.machine;
    const auto pa = static_cast<std::uint64_t>(physicalAddress.QuadPart);
    const std::uint64_t limit = std::uint64_t{1} << m.physicalAddressBits();
    // The size is compared with limit - pa because pa + numberOfBytes could wrap; pa < limit is
    // tested first so the subtraction cannot. With 36 address bits, pa 0xFFFFFF000 leaves room for
    // 0x1000 bytes and no more. One view is also capped at 1 GiB.
    if (numberOfBytes == 0 || physicalAddress.QuadPart < 0 || pa >= limit || numberOfBytes > limit - pa ||
        numberOfBytes > (SIZE_T{1} << 30)) {
        return nullptr;
    }
    Mapping mapping;
    mapping.physical = pa;
    mapping.size = numberOfBytes;
    mapping.contiguous = contiguous;
    if (const auto where = m.ramLocation(pa, numberOfBytes)) {
        // Plain RAM: a view of the machine's own memory, at a kernel address of its own.
        const std::uint64_t lead = where->offset % PAGE_SIZE;
        // mmap takes a page-aligned file offset, so the mapping starts lead bytes early and is
        // rounded up to whole pages. A lead of 0x234 and a size of 0x1000 need 0x2000 bytes.
        mapping.sharedSize = (lead + numberOfBytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
        void* p = ::mmap(nullptr, mapping.sharedSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                         where->fd, static_cast<off_t>(where->offset - lead));
        if (p == MAP_FAILED) {
            return nullptr;
        }
        // The page-aligned start is kept for munmap, since the address handed out and used as the
        // table key lies lead bytes further on.
        mapping.shared = p;
        auto* view = static_cast<std::uint8_t*>(p) + lead;
        std::lock_guard lock(rt.mapMutex);
        rt.mappings.emplace(reinterpret_cast<std::uintptr_t>(view), std::move(mapping));
        return view;
    }
    try {
        // Bytes with nothing behind them keep 0xFF and a false backed flag, which later makes
        // writeBack report a change to them as a failure.
        mapping.view.assign(numberOfBytes, 0xFF);
        mapping.backed.assign(numberOfBytes, false);
        for (std::size_t i = 0; i < numberOfBytes; ++i) {
            // Checked byte by byte, as a range may be backed in some places and not in others.
            if (m.physicalBacked(pa + i, 1)) {
                mapping.backed[i] = true;
                m.readPhysicalBlock(pa + i, &mapping.view[i], 1);
            }
        }
        mapping.original = mapping.view;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const vorn::platform::MachineFault&) {
        // A byte that faults on reading shows as all ones, as an unclaimed bus cycle would.
    }
    std::lock_guard lock(rt.mapMutex);
    // The pointer is taken before the move, which empties the local vector. Moving a vector hands
    // over its buffer, so the address stays valid as both key and result.
    auto* view = mapping.view.data();
    rt.mappings.emplace(reinterpret_cast<std::uintptr_t>(view), std::move(mapping));
    return view;
}

// Releases a view of the machine's memory (a copy needs nothing).
void releaseShared(const Mapping& mapping) {
    if (mapping.shared != nullptr) {
        ::munmap(mapping.shared, mapping.sharedSize);
    }
}

// Writes back what plain stores changed; returns false when a byte has no machine behind it.
bool writeBack(DriverHost::Runtime& rt, Mapping& mapping) {
    if (mapping.shared != nullptr) {
        return true;  // the view is the machine's memory
    }
    bool ok = true;
    for (std::size_t i = 0; i < mapping.size; ++i) {
        // A change is found by comparison alone, so a plain store of the value already there never
        // reaches the machine. Changed bytes go out one at a time, in ascending order, whatever
        // the width of the original store.
        if (mapping.view[i] == mapping.original[i]) {
            continue;
        }
        if (!mapping.backed[i]) {
            // A failed byte does not stop the loop: the remaining changes are still written, and
            // the failure is reported at the end.
            ok = false;
            continue;
        }
        try {
            rt.machine->writePhysical(mapping.physical + i, 1, mapping.view[i]);
        } catch (const vorn::platform::MachineFault&) {
            ok = false;
        }
    }
    return ok;
}

std::uint64_t registerRead(const volatile void* address, unsigned size) {
    auto& rt = runtime();
    std::uint64_t physical = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        std::size_t offset = 0;
        Mapping& mapping = registerMapping(rt, address, size, offset);
        physical = mapping.physical + offset;
    }
    std::uint64_t v = 0;
    try {
        v = rt.machine->readPhysical(physical, size);
    } catch (const vorn::platform::MachineFault& f) {
        raiseMachineFault(f);
    }
    std::lock_guard lock(rt.mapMutex);
    std::size_t offset = 0;
    // The mapping is looked up again because it may have been removed while the lock was dropped
    // for the read.
    if (Mapping* mapping = findMapping(rt, address, size, offset); mapping != nullptr && !mapping->shared) {
        for (unsigned i = 0; i < size; ++i) {
            // View and original both take the value, so writeBack sees no difference and does not
            // write it to the register again. The lowest byte goes first: 0x11223344 is stored as
            // 44 33 22 11.
            mapping->view[offset + i] = mapping->original[offset + i] =
                static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    return v;
}

void registerWrite(volatile void* address, unsigned size, std::uint64_t value) {
    auto& rt = runtime();
    std::uint64_t physical = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        std::size_t offset = 0;
        Mapping& mapping = registerMapping(rt, address, size, offset);
        physical = mapping.physical + offset;
        // A copy is updated before the machine is written, again in both buffers so that unmapping
        // does not repeat the write. For a shared view the loop ends at once, as the machine write
        // changes the same memory.
        for (unsigned i = 0; i < size && mapping.shared == nullptr; ++i) {
            mapping.view[offset + i] = mapping.original[offset + i] =
                static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    try {
        rt.machine->writePhysical(physical, size, value);
    } catch (const vorn::platform::MachineFault& f) {
        raiseMachineFault(f);
    }
}

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType) {
    // The cache type is only checked for range; it has no effect on the view.
    if (cacheType < MmNonCached || cacheType >= MmMaximumCacheType) {
        return nullptr;
    }
    return map(physicalAddress, numberOfBytes, false);
}

// The protection argument is ignored, and the view is readable and writable.
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, ULONG) {
    return map(physicalAddress, numberOfBytes, false);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T) {
    auto& rt = runtime();
    Mapping mapping;
    {
        std::lock_guard lock(rt.mapMutex);
        // Only the exact address that was returned matches, not one inside the view. The size
        // argument is unused, as the entry knows its own.
        auto it = rt.mappings.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        if (it == rt.mappings.end()) {
            DbgPrint("MmUnmapIoSpace: %p is not a mapping\n", baseAddress);
            return;
        }
        // The entry leaves the table under the lock, and the write-back then works on this local
        // copy without holding it.
        mapping = std::move(it->second);
        rt.mappings.erase(it);
    }
    releaseShared(mapping);
    if (!writeBack(rt, mapping)) {
        KxRaiseException(STATUS_ACCESS_VIOLATION);
    }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress) {
    auto& rt = runtime();
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0;
    std::lock_guard lock(rt.mapMutex);
    std::size_t offset = 0;
    // An address inside a view works too. A result of 0 can also mean a view that really starts at
    // physical address 0.
    if (Mapping* m = findMapping(rt, baseAddress, 1, offset)) {
        pa.QuadPart = static_cast<LONGLONG>(m->physical + offset);
    }
    return pa;
}

PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress) {
    auto& rt = runtime();
    const auto address =
        rt.machine->allocateRam(numberOfBytes, static_cast<std::uint64_t>(highestAcceptableAddress.QuadPart));
    if (!address) {
        return nullptr;
    }
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(*address);
    PVOID view = map(pa, numberOfBytes, true);
    // Without a view the caller has no address to free the RAM by, so it is given back here, for
    // example when the size is above the limit in map.
    if (view == nullptr) {
        rt.machine->freeRam(*address);
    }
    return view;
}

void MmFreeContiguousMemory(PVOID baseAddress) {
    auto& rt = runtime();
    std::uint64_t physical = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        auto it = rt.mappings.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        // Views from MmMapIoSpace are refused, since their physical range did not come from
        // allocateRam.
        if (it == rt.mappings.end() || !it->second.contiguous) {
            DbgPrint("MmFreeContiguousMemory: %p is not contiguous memory\n", baseAddress);
            return;
        }
        physical = it->second.physical;
        releaseShared(it->second);
        rt.mappings.erase(it);
    }
    // The RAM is given back last, once its view and table entry are gone, so a new owner of the
    // range never shares it with the old view.
    rt.machine->freeRam(physical);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* r) {
    return static_cast<UCHAR>(registerRead(r, 1));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* r) {
    return static_cast<USHORT>(registerRead(r, 2));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* r) {
    return static_cast<ULONG>(registerRead(r, 4));
}
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* r) {
    return registerRead(r, 8);
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* r, UCHAR v) {
    registerWrite(r, 1, v);
}
void WRITE_REGISTER_USHORT(volatile USHORT* r, USHORT v) {
    registerWrite(r, 2, v);
}
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v) {
    registerWrite(r, 4, v);
}
void WRITE_REGISTER_ULONG64(volatile ULONG64* r, ULONG64 v) {
    registerWrite(r, 8, v);
}

void KeMemoryBarrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Describes a buffer without owning it or listing its pages. Mapping is refused until built is
// set.
struct MDL {
    PVOID virtualAddress = nullptr;
    ULONG length = 0;
    bool built = false;
};

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
    if (virtualAddress == nullptr || length == 0) {
        return nullptr;
    }
    auto* mdl = new (std::nothrow) MDL;
    if (mdl != nullptr) {
        mdl->virtualAddress = virtualAddress;
        mdl->length = length;
    }
    return mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    if (mdl != nullptr) {
        mdl->built = true;
    }
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
    if (mdl == nullptr || !mdl->built) {
        return nullptr;
    }
    if (accessMode == KernelMode) {
        return mdl->virtualAddress;
    }
    // The caller is another process: its view is shared memory that stands in for the RAM
    // behind the kernel view, handed to it with the request's reply.
    auto& rt = runtime();
    std::uint64_t physical = 0;
    {
        std::lock_guard lock(rt.mapMutex);
        std::size_t offset = 0;
        // The described range must lie within a single mapping; two adjacent views do not count as
        // one.
        Mapping* m = findMapping(rt, mdl->virtualAddress, mdl->length, offset);
        if (m == nullptr) {
            return nullptr;
        }
        physical = m->physical + offset;
    }
    // Called with the lock released, because mapIntoCaller locks mapMutex itself.
    return mapIntoCaller(rt, physical, mdl->length);
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    if (mdl == nullptr || baseAddress == mdl->virtualAddress) {
        return;  // a kernel-mode mapping is the kernel view itself
    }
    // The address must be exactly the one returned for the caller, including its offset within the
    // page.
    if (!unmapFromCaller(runtime(), reinterpret_cast<std::uintptr_t>(baseAddress))) {
        DbgPrint("MmUnmapLockedPages: %p is not a view in a caller\n", baseAddress);
    }
}
// Frees the descriptor alone; the buffer and any view in a caller stay as they are.
void IoFreeMdl(PMDL mdl) {
    delete mdl;
}
ULONG MmGetMdlByteCount(PMDL mdl) {
    return mdl ? mdl->length : 0;
}

PPHYSICAL_MEMORY_RANGE MmGetPhysicalMemoryRanges() {
    const auto& ranges = runtime().machine->ramRanges();
    // One entry more than there are ranges makes room for the terminator: two ranges fill out[0]
    // and out[1], and out[2] stays zero.
    auto* out = static_cast<PPHYSICAL_MEMORY_RANGE>(ExAllocatePool2(
        POOL_FLAG_NON_PAGED, (ranges.size() + 1) * sizeof(PHYSICAL_MEMORY_RANGE), 0x52684D6D));  // 'mMhR'
    if (out == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        out[i].BaseAddress.QuadPart = static_cast<LONGLONG>(ranges[i].first);
        out[i].NumberOfBytes.QuadPart = static_cast<LONGLONG>(ranges[i].second);
    }
    return out;  // the last entry is zeroed by the allocation
}
