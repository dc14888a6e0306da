/*
 * Carries out the driver's platform calls with kernel routines and Kx intrinsics of the simulated
 * machine. Calls that may fault go through guarded, which turns a KxException into the
 * HardwareFault the driver expects. Kernel pointers leave here as 64-bit integers, with 0 for
 * null, and come back the same way to be unmapped or freed. The state kept between calls is the
 * DPC array and its count, which createProcessorDpcs sets, queueProcessorDpc uses and
 * freeProcessorDpcs clears; mappings and mutexes belong to the objects handed to the caller.
 */
#include "driver/KernelPlatform.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/kernel/AuxKlib.h"
#include "platform/kernel/Hal.h"
#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/Ke.h"
#include "platform/kernel/Mm.h"

namespace plexa::drv {

namespace {

// The framework's structured exceptions become the driver's hardware faults.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        // Returning f() directly also works for lambdas that return void, so reads and writes
        // share this one wrapper. Exceptions of other types pass through unchanged.
        return f();
    } catch (const KxException& e) {
        throw HardwareFault{static_cast<NtStatus>(e.code)};
    }
}

MEMORY_CACHING_TYPE cachingOf(CacheType c) {
    switch (c) {
        case CacheType::Cached:
            return MmCached;
        case CacheType::WriteCombined:
            return MmWriteCombined;
        case CacheType::NonCached:
            break;
    }
    // Reached for NonCached and for a value outside the enumeration, so an unexpected cache type
    // ends up uncached.
    return MmNonCached;
}

// Owns one mapped range until unmap() or destruction. A null base_ marks a released mapping, and
// check() then rejects further access.
class KernelMapping final : public IoMapping {
  public:
    KernelMapping(PVOID base, std::size_t size) : base_(static_cast<std::uint8_t*>(base)), size_(size) {}
    ~KernelMapping() override {
        // A destructor is noexcept by default, so a fault leaving it would end the program; it is
        // swallowed here.
        try {
            unmap();
        } catch (const HardwareFault&) {
            // Released quietly: the caller already failed and reports its own status.
        }
    }
    std::uint8_t read8(std::size_t o) override {
        return guarded([&] { return READ_REGISTER_UCHAR(at<UCHAR>(o)); });
    }
    std::uint16_t read16(std::size_t o) override {
        return guarded([&] { return READ_REGISTER_USHORT(at<USHORT>(o)); });
    }
    std::uint32_t read32(std::size_t o) override {
        return guarded([&] { return READ_REGISTER_ULONG(at<ULONG>(o)); });
    }
    void write8(std::size_t o, std::uint8_t v) override {
        guarded([&] { WRITE_REGISTER_UCHAR(at<UCHAR>(o), v); });
    }
    void write16(std::size_t o, std::uint16_t v) override {
        guarded([&] { WRITE_REGISTER_USHORT(at<USHORT>(o), v); });
    }
    void write32(std::size_t o, std::uint32_t v) override {
        guarded([&] { WRITE_REGISTER_ULONG(at<ULONG>(o), v); });
    }
    void copyOut(std::size_t o, void* dst, std::size_t n) override {
        // The copies run outside guarded; it is check() that raises the fault for a range outside
        // the mapping.
        check(o, n);
        std::memcpy(dst, base_ + o, n);
    }
    void copyIn(std::size_t o, const void* src, std::size_t n) override {
        check(o, n);
        std::memcpy(base_ + o, src, n);
    }
    void unmap() override {
        if (!base_) return;
        std::uint8_t* b = base_;
        // Cleared before the call that may throw. Otherwise the destructor would unmap the same
        // address a second time after a failed unmap.
        base_ = nullptr;
        guarded([&] { MmUnmapIoSpace(b, size_); });
    }

  private:
    void check(std::size_t o, std::size_t n) const {
        // Compares n with the space left instead of computing o + n, which could wrap around. With
        // size_ 16 and o 12, n = 4 passes and n = 8 faults; the o > size_ test must come first so
        // that the subtraction cannot underflow.
        if (!base_ || o > size_ || n > size_ - o) throw HardwareFault{kStatusAccessViolation};
    }
    template <class T>
    volatile T* at(std::size_t o) const {
        // Checks the full register width, so read32 at offset 14 of a 16-byte mapping faults: 4
        // bytes wanted, 2 left.
        check(o, sizeof(T));
        return reinterpret_cast<volatile T*>(base_ + o);
    }
    std::uint8_t* base_;
    std::size_t size_;
};

}  // namespace

KernelPlatform::KernelPlatform() {
    // AuxKlib must be initialized before its other routines are used; firmwareTable relies on
    // this.
    AuxKlibInitialize();
}

KernelPlatform::~KernelPlatform() {
    // Takes any DPCs still queued out of the system before the object that tracks their memory
    // goes away.
    freeProcessorDpcs();
}

std::uint32_t KernelPlatform::activeProcessorCount() {
    return KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
}

AffinityToken KernelPlatform::bindThreadToProcessor(std::uint32_t index) {
    PROCESSOR_NUMBER pn{};
    AffinityToken token;
    // Translates the system-wide index into a group and a number within it. An unknown index
    // throws before the affinity is touched, so the caller has nothing to restore then.
    if (KeGetProcessorNumberFromIndex(index, &pn) != STATUS_SUCCESS)
        throw HardwareFault{kStatusInvalidParameter};
    GROUP_AFFINITY affinity{};
    // The mask is relative to the group: number 6 in group 1 gives mask 0x40 with Group 1. The one
    // is widened to KAFFINITY first so that numbers above 31 shift correctly.
    affinity.Mask = KAFFINITY{1} << pn.Number;
    affinity.Group = pn.Group;
    GROUP_AFFINITY previous{};
    KeSetSystemGroupAffinityThread(&affinity, &previous);
    token.mask = previous.Mask;
    token.group = previous.Group;
    return token;
}

void KernelPlatform::restoreAffinity(const AffinityToken& previous) {
    // Must run on the thread that was bound, with the token from that binding, because the kernel
    // call acts on the current thread.
    GROUP_AFFINITY affinity{};
    affinity.Mask = previous.mask;
    affinity.Group = previous.group;
    KeRevertToUserGroupAffinityThread(&affinity);
}

std::uint32_t KernelPlatform::currentProcessor() {
    return KeGetCurrentProcessorNumberEx(nullptr);
}

CpuidRegs KernelPlatform::cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    int info[4];
    // The intrinsic works with signed ints. The casts keep the bit pattern, so leaf 0x80000000
    // goes in as a negative int and the registers come back unsigned below.
    guarded([&] { KxCpuidEx(info, static_cast<int>(leaf), static_cast<int>(subleaf)); });
    return {static_cast<std::uint32_t>(info[0]), static_cast<std::uint32_t>(info[1]),
            static_cast<std::uint32_t>(info[2]), static_cast<std::uint32_t>(info[3])};
}

std::uint64_t KernelPlatform::readMsr(std::uint32_t index) {
    return guarded([&] { return KxReadMsr(index); });
}
void KernelPlatform::writeMsr(std::uint32_t index, std::uint64_t value) {
    guarded([&] { KxWriteMsr(index, value); });
}
void KernelPlatform::beginRegisterBurst() {
    KxBeginRegisterBurst();
}
void KernelPlatform::endRegisterBurst() {
    KxEndRegisterBurst();
}
std::uint64_t KernelPlatform::readControlRegister(unsigned n) {
    return guarded([&] { return KxReadCr(static_cast<int>(n)); });
}
void KernelPlatform::writeControlRegister(unsigned n, std::uint64_t value) {
    guarded([&] { KxWriteCr(static_cast<int>(n), value); });
}
std::uint64_t KernelPlatform::readDebugRegister(unsigned n) {
    return guarded([&] { return KxReadDr(static_cast<int>(n)); });
}
void KernelPlatform::storeGdtr(std::uint8_t out[10]) {
    KxDescriptorTable t{};
    guarded([&] { KxSgdt(&t); });
    // Copies sizeof t bytes, so KxDescriptorTable has to be packed to the 10 bytes of out; padding
    // between the limit and the base would overrun the buffer.
    std::memcpy(out, &t, sizeof t);
}
std::uint16_t KernelPlatform::storeLdtr() {
    return guarded([&] { return KxSldt(); });
}
std::uint32_t KernelPlatform::storeMachineStatusWord() {
    return guarded([&] { return KxSmsw(); });
}
std::uint32_t KernelPlatform::loadAccessRights(std::uint16_t selector) {
    bool valid = false;
    return guarded([&] { return KxLar(selector, &valid); });
}
// The simulated processor's next interrupt is at most 1 ms away, well inside any bound asked for.
void KernelPlatform::halt(std::uint32_t) {
    guarded([&] { KxHalt(); });
}
void KernelPlatform::invalidateTlbEntry(std::uint64_t linearAddress) {
    guarded([&] { KxInvlpg(linearAddress); });
}
void KernelPlatform::writeBackInvalidateCaches() {
    guarded([&] { KxWbinvd(); });
}
void KernelPlatform::monitor(std::uint64_t linearAddress, std::uint32_t extensions, std::uint32_t hints) {
    guarded([&] { KxMonitor(linearAddress, extensions, hints); });
}
void KernelPlatform::mwait(std::uint32_t hints, std::uint32_t extensions, std::uint32_t) {
    guarded([&] { KxMwait(hints, extensions); });
}

std::uint32_t KernelPlatform::portIn(std::uint16_t port, unsigned width) {
    // The return type is spelled out because the three reads may yield different integer types,
    // and a lambda cannot deduce one from mixed returns. Narrow results are zero-extended.
    return guarded([&]() -> std::uint32_t {
        switch (width) {
            case 1:
                return KxInByte(port);
            case 2:
                return KxInWord(port);
            // Any width other than 1 or 2 becomes a 32-bit access, so the width has to be
            // validated beforehand, as IoLib does with validPortWidth.
            default:
                return KxInDword(port);
        }
    });
}

void KernelPlatform::portOut(std::uint16_t port, unsigned width, std::uint32_t value) {
    guarded([&] {
        switch (width) {
            case 1:
                // Only the low bits go out: value 0x1234 with width 1 writes 0x34, and with width
                // 2 the whole 0x1234.
                KxOutByte(port, static_cast<UCHAR>(value));
                break;
            case 2:
                KxOutWord(port, static_cast<USHORT>(value));
                break;
            default:
                KxOutDword(port, value);
                break;
        }
    });
}

// The simulated firmware leaves RCX and RSI as they were; the driver loads neither, so both read 0.
DriverPlatform::SmiResult KernelPlatform::generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t) {
    // EAX is the low half of rax, so the upper 32 bits are dropped and the port receives one
    // 32-bit write.
    guarded([&] { KxOutDword(port, static_cast<ULONG>(rax)); });
    return {0, 0};
}

bool KernelPlatform::disableInterrupts() {
    KxDisableInterrupts();
    return true;
}
void KernelPlatform::restoreInterrupts(bool wereEnabled) {
    if (wereEnabled) KxEnableInterrupts();
}

std::uint32_t KernelPlatform::halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer,
                                            std::uint32_t offset, std::uint32_t length) {
    return guarded(
        [&] { return HalGetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length); });
}

std::uint32_t KernelPlatform::halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                            std::uint32_t offset, std::uint32_t length) {
    return guarded([&] {
        // The HAL routine takes a non-const buffer for both directions; a set only reads from it,
        // which is why const can be cast away.
        return HalSetBusDataByOffset(PCIConfiguration, bus, slot, const_cast<void*>(buffer), offset, length);
    });
}

std::unique_ptr<IoMapping> KernelPlatform::mapIoSpace(std::uint64_t physical, std::size_t size,
                                                      CacheType cache) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    PVOID base = guarded([&] { return MmMapIoSpace(pa, size, cachingOf(cache)); });
    // A null base is reported as a null mapping, while a fault during mapping arrives as
    // HardwareFault; callers have to handle both.
    if (!base) return nullptr;
    return std::make_unique<KernelMapping>(base, size);
}

void KernelPlatform::stallMicroseconds(std::uint32_t us) {
    KeStallExecutionProcessor(us);
}

std::uint32_t KernelPlatform::firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                            std::uint32_t capacity) {
    ULONG length = 0;
    // A null buffer forces capacity 0, which makes the call a length query: ask once with null,
    // allocate, then ask again. The status is not passed on, and length stays 0 if the routine
    // does not set it.
    AuxKlibGetSystemFirmwareTable(provider, signature, buffer, buffer ? capacity : 0, &length);
    return length;
}

void KernelPlatform::debugPrint(std::string_view text) {
    // A string_view need not end in a zero byte, so the length is passed explicitly. The fixed
    // format also keeps percent signs in text from being read as conversions.
    DbgPrint("%.*s", static_cast<int>(text.size()), text.data());
}

// ---- pool lock, contiguous memory, memory targets -------------------------------------------------

namespace {

// Tags are read in memory order: on a little-endian machine the low byte 0x50, 'P', comes first.
constexpr ULONG kPoolTag = 0x61786C50;    // 'Plxa'
constexpr ULONG kTargetTag = 0x41584C50;  // 'PLXA'

// Owns the mutex and frees it on destruction, so it must be released and out of use by then.
class FastMutexLock final : public PlatformLock {
  public:
    explicit FastMutexLock(PFAST_MUTEX m) : m_(m) {}
    ~FastMutexLock() override { ExFreeFastMutex(m_); }
    void acquire() override { ExAcquireFastMutex(m_); }
    void release() override { ExReleaseFastMutex(m_); }

  private:
    PFAST_MUTEX m_;
};

// With addressOf, converts between pointers and the integer handles of the interface. Null and 0
// map to each other, so a failed allocation shows up as handle 0.
PVOID pointerOf(std::uint64_t a) {
    return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(a));
}
std::uint64_t addressOf(const void* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

std::unique_ptr<PlatformLock> KernelPlatform::createFastMutex() {
    PFAST_MUTEX m = ExAllocateFastMutex(kPoolTag);
    if (!m) return nullptr;
    return std::make_unique<FastMutexLock>(m);
}

ContiguousBlock KernelPlatform::allocateContiguous(std::uint64_t size, std::uint64_t highestAddress) {
    PHYSICAL_ADDRESS highest{};
    // QuadPart is signed, so a limit of all ones, as allocatePoolPage passes, would turn into -1.
    // The clamp makes it the largest positive value instead.
    highest.QuadPart = static_cast<LONGLONG>(std::min<std::uint64_t>(highestAddress, 0x7FFFFFFFFFFFFFFFull));
    PVOID p = MmAllocateContiguousMemory(static_cast<SIZE_T>(size), highest);
    if (!p) return {};
    return {addressOf(p), static_cast<std::uint64_t>(MmGetPhysicalAddress(p).QuadPart)};
}

void KernelPlatform::freeContiguous(std::uint64_t systemAddress) {
    MmFreeContiguousMemory(pointerOf(systemAddress));
}

// Non-paged pool of the simulation has no physical address; a page of the machine's RAM stands
// in for it, so that the page a caller is told about exists in the machine.
ContiguousBlock KernelPlatform::allocatePoolPage() {
    return allocateContiguous(4096, ~std::uint64_t{0});
}

void KernelPlatform::freePoolPage(std::uint64_t systemAddress) {
    // Has to mirror allocatePoolPage: the page came from contiguous memory, not from the pool, so
    // a pool free would be the wrong release.
    freeContiguous(systemAddress);
}

bool KernelPlatform::physicalRangeIsRam(std::uint64_t physical, std::uint64_t size) {
    PPHYSICAL_MEMORY_RANGE ranges = MmGetPhysicalMemoryRanges();
    if (ranges == nullptr) return false;
    bool inside = false;
    // An entry of zero length ends the list. The range must fit inside a single entry; one that
    // spans two adjacent entries is reported as not RAM.
    for (PPHYSICAL_MEMORY_RANGE r = ranges; r->NumberOfBytes.QuadPart != 0 && !inside; ++r) {
        const auto base = static_cast<std::uint64_t>(r->BaseAddress.QuadPart);
        const auto bytes = static_cast<std::uint64_t>(r->NumberOfBytes.QuadPart);
        // Works with the offset into the entry so that no sum can overflow. For base 0x100000 and
        // 0x1000 bytes, physical 0x100800 leaves 0x800 bytes: size 0x800 fits, 0x801 does not.
        inside = physical >= base && physical - base < bytes && size <= bytes - (physical - base);
    }
    // The kernel allocates the list for the caller, so it is freed here, after the loop has
    // finished reading it.
    ExFreePool(ranges);
    return inside;
}

std::uint64_t KernelPlatform::mapKernelView(std::uint64_t physical, std::uint64_t size, CacheType cache) {
    PHYSICAL_ADDRESS pa{};
    pa.QuadPart = static_cast<LONGLONG>(physical);
    return addressOf(guarded([&] { return MmMapIoSpace(pa, static_cast<SIZE_T>(size), cachingOf(cache)); }));
}

void KernelPlatform::unmapKernelView(std::uint64_t kernelAddress, std::uint64_t size) {
    // Handled here instead of through guarded, so that a failed unmap does not interrupt the
    // caller's remaining cleanup.
    try {
        MmUnmapIoSpace(pointerOf(kernelAddress), static_cast<SIZE_T>(size));
    } catch (const KxException& e) {
        // The view is gone either way; the target's bytes are reached through its user mapping.
        DbgPrint("target view unmapped with 0x%08X\n", static_cast<unsigned>(e.code));
    }
}

std::uint64_t KernelPlatform::allocateMdl(std::uint64_t kernelAddress, std::uint64_t size) {
    // IoAllocateMdl takes a 32-bit length; without this test 0x100000000 would be cut to 0.
    if (size > 0xFFFFFFFFu) return 0;
    PMDL mdl = IoAllocateMdl(pointerOf(kernelAddress), static_cast<ULONG>(size), 0, 0, nullptr);
    if (!mdl) return 0;
    // Fills in the page list from memory that is already resident, without locking pages. That is
    // why freeMdl has no unlock step.
    MmBuildMdlForNonPagedPool(mdl);
    return addressOf(mdl);
}

void KernelPlatform::freeMdl(std::uint64_t mdl) {
    IoFreeMdl(reinterpret_cast<PMDL>(pointerOf(mdl)));
}

std::uint64_t KernelPlatform::mapLockedPagesToCaller(std::uint64_t mdl, CacheType cache) {
    // A user-mode mapping reports failure by raising an exception, hence the guard. The pages land
    // in the current process, so this must run in the context of the requesting client.
    return addressOf(guarded([&] {
        return MmMapLockedPagesSpecifyCache(reinterpret_cast<PMDL>(pointerOf(mdl)), UserMode,
                                            cachingOf(cache), nullptr, 0, HighPagePriority);
    }));
}

void KernelPlatform::unmapLockedPagesFromCaller(std::uint64_t userAddress, std::uint64_t mdl) {
    // Must run in the process that received the mapping, and before freeMdl, since the MDL is
    // still needed here.
    MmUnmapLockedPages(pointerOf(userAddress), reinterpret_cast<PMDL>(pointerOf(mdl)));
}

// ---- DPCs, IRQL, waits, time ---------------------------------------------------------------------

namespace {
void emptyDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}
}  // namespace

bool KernelPlatform::createProcessorDpcs(std::uint32_t count) {
    // Drops any earlier set first, so a repeated call does not leak it and a failure below leaves
    // no DPCs behind.
    freeProcessorDpcs();
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC) * count, kTargetTag);
    if (!block) return false;
    auto* dpcs = static_cast<KDPC*>(block);
    // Pool memory is raw bytes, so the KDPC objects are constructed in place before the kernel
    // initializes them.
    for (std::uint32_t i = 0; i < count; ++i) new (&dpcs[i]) KDPC{};
    for (std::uint32_t i = 0; i < count; ++i) {
        KeInitializeDpc(&dpcs[i], emptyDpcRoutine, nullptr);
        PROCESSOR_NUMBER pn{};
        if (KeGetProcessorNumberFromIndex(i, &pn) != STATUS_SUCCESS ||
            KeSetTargetProcessorDpcEx(&dpcs[i], &pn) != STATUS_SUCCESS) {
            // The block can be freed directly: none of its DPCs has been queued, and dpcs_ does
            // not point to it yet.
            ExFreePoolWithTag(block, kTargetTag);
            return false;
        }
    }
    dpcs_ = block;
    dpcCount_ = count;
    return true;
}

void KernelPlatform::freeProcessorDpcs() {
    if (!dpcs_) return;
    auto* dpcs = static_cast<KDPC*>(dpcs_);
    // The order matters: remove what is still queued, wait for routines already under way, then
    // free. Freeing earlier could leave a processor using a KDPC in released memory. The flush
    // needs PASSIVE_LEVEL.
    for (std::uint32_t i = 0; i < dpcCount_; ++i) KeRemoveQueueDpc(&dpcs[i]);
    KeFlushQueuedDpcs();
    ExFreePoolWithTag(dpcs_, kTargetTag);
    dpcs_ = nullptr;
    dpcCount_ = 0;
}

bool KernelPlatform::queueProcessorDpc(std::uint32_t index) {
    // Before creation, after release or past the last processor there is nothing to queue, and the
    // answer is the same false as for a DPC already queued.
    if (!dpcs_ || index >= dpcCount_) return false;
    return KeInsertQueueDpc(&static_cast<KDPC*>(dpcs_)[index], nullptr, nullptr) != 0;
}

std::uint8_t KernelPlatform::raiseIrqlToDispatch() {
    // The returned level has to go back to lowerIrql. Until then the thread must not wait, so
    // delayMilliseconds is off limits.
    return KfRaiseIrql(DISPATCH_LEVEL);
}

void KernelPlatform::lowerIrql(std::uint8_t previous) {
    KeLowerIrql(previous);
}

void KernelPlatform::delayMilliseconds(std::uint32_t ms) {
    LARGE_INTEGER interval{};
    // A negative interval is relative, in units of 100 ns: 5 ms becomes -50000. Widening before
    // the multiplication matters, since 500000 ms gives 5000000000, which does not fit in 32 bits.
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, 0, &interval);
}

std::uint64_t KernelPlatform::systemTime100ns() {
    LARGE_INTEGER now{};
    KeQuerySystemTimePrecise(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
}

}  // namespace plexa::drv
