// What the driver needs of the kernel and the processor beneath it. The host binds it to the
// kernel framework over the simulated machine; tests may bind it to a small fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "driver/PlexaIoctl.h"

namespace plexa::drv {

// A faulting access (an MSR the processor does not implement, an address that does not decode).
// The dispatcher's exception block turns the access-violation and privileged-instruction codes
// into STATUS_INVALID_PARAMETER; any other code is not the driver's to handle.
struct HardwareFault {
    NtStatus code;
};

struct CpuidRegs {
    std::uint32_t eax, ebx, ecx, edx;
};

// A range of physical space mapped for one access. Accessors may raise HardwareFault.
class IoMapping {
  public:
    virtual ~IoMapping() = default;
    virtual std::uint8_t read8(std::size_t offset) = 0;
    virtual std::uint16_t read16(std::size_t offset) = 0;
    virtual std::uint32_t read32(std::size_t offset) = 0;
    virtual void write8(std::size_t offset, std::uint8_t v) = 0;
    virtual void write16(std::size_t offset, std::uint16_t v) = 0;
    virtual void write32(std::size_t offset, std::uint32_t v) = 0;
    // Plain memory copies (no register-width accesses).
    virtual void copyOut(std::size_t offset, void* dst, std::size_t n) = 0;
    virtual void copyIn(std::size_t offset, const void* src, std::size_t n) = 0;
    // Releases the mapping; bytes stored by copyIn reach the machine here, so this may fault too.
    // A mapping destroyed without unmap() is released quietly.
    virtual void unmap() = 0;
};

enum class CacheType : std::uint8_t { Cached, NonCached, WriteCombined };

// A fast mutex: acquire raises to APC_LEVEL until release.
class PlatformLock {
  public:
    virtual ~PlatformLock() = default;
    virtual void acquire() = 0;
    virtual void release() = 0;
};

// Physically contiguous memory: its kernel (system) address and its physical address.
struct ContiguousBlock {
    std::uint64_t systemAddress = 0;  // 0: nothing allocated
    std::uint64_t physical = 0;
};

// Opaque previous affinity of the calling thread, restored by restoreAffinity.
struct AffinityToken {
    std::uint64_t mask = 0;
    std::uint16_t group = 0;
    std::uint32_t previousCpu = 0;
};

class DriverPlatform {
  public:
    virtual ~DriverPlatform() = default;

    // Processors (over all processor groups) and the calling thread's binding.
    virtual std::uint32_t activeProcessorCount() = 0;
    virtual AffinityToken bindThreadToProcessor(std::uint32_t index) = 0;
    virtual void restoreAffinity(const AffinityToken& previous) = 0;
    // KeGetCurrentProcessorNumberEx: the index of the processor that runs the calling thread.
    virtual std::uint32_t currentProcessor() = 0;

    // Instructions executed on the processor that runs the calling thread.
    virtual CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;
    virtual std::uint64_t readMsr(std::uint32_t index) = 0;
    virtual void writeMsr(std::uint32_t index, std::uint64_t value) = 0;
    // A request that reads many registers brackets them (RegisterBurst): real hardware answers such
    // a burst within microseconds, so the platform may answer all of it as of one moment. Calls nest.
    virtual void beginRegisterBurst() {}
    virtual void endRegisterBurst() {}
    virtual std::uint64_t readControlRegister(unsigned n) = 0;  // 0, 2, 3, 4
    virtual void writeControlRegister(unsigned n, std::uint64_t value) = 0;
    virtual std::uint64_t readDebugRegister(unsigned n) = 0;  // 0..3, 6, 7
    virtual void storeGdtr(std::uint8_t out[10]) = 0;         // u16 limit, u64 base
    virtual std::uint16_t storeLdtr() = 0;
    virtual std::uint32_t storeMachineStatusWord() = 0;
    virtual std::uint32_t loadAccessRights(std::uint16_t selector) = 0;
    // HLT: returns at the next interrupt, or after maxWaitUs at the latest.
    virtual void halt(std::uint32_t maxWaitUs) = 0;
    virtual void invalidateTlbEntry(std::uint64_t linearAddress) = 0;
    virtual void writeBackInvalidateCaches() = 0;
    virtual void monitor(std::uint64_t linearAddress, std::uint32_t extensions, std::uint32_t hints) = 0;
    // MWAIT: returns at a write to the monitored line or an interrupt, or after maxWaitUs.
    virtual void mwait(std::uint32_t hints, std::uint32_t extensions, std::uint32_t maxWaitUs) = 0;

    // I/O space of the processor that runs the calling thread.
    virtual std::uint32_t portIn(std::uint16_t port, unsigned width) = 0;  // width 1, 2 or 4
    virtual void portOut(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
    // A software SMI: EAX written to the command port with RAX and RBX loaded; RCX and RSI after it.
    struct SmiResult {
        std::uint64_t rcx, rsi;
    };
    virtual SmiResult generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t rbx) = 0;
    // Interrupts on the executing processor, so that a CONFIG_ADDRESS / CONFIG_DATA pair is not split.
    virtual bool disableInterrupts() = 0;
    virtual void restoreInterrupts(bool wereEnabled) = 0;

    // HAL bus data, PCI configuration space; the byte count transferred (0 when nothing answers).
    virtual std::uint32_t halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer,
                                        std::uint32_t offset, std::uint32_t length) = 0;
    virtual std::uint32_t halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                        std::uint32_t offset, std::uint32_t length) = 0;

    // MmMapIoSpace: null when the range cannot be mapped.
    virtual std::unique_ptr<IoMapping> mapIoSpace(std::uint64_t physical, std::size_t size,
                                                  CacheType cache) = 0;

    // KeStallExecutionProcessor: busy-waits.
    virtual void stallMicroseconds(std::uint32_t us) = 0;

    // AuxKlibGetSystemFirmwareTable: the table's length; copies up to capacity bytes into buffer.
    virtual std::uint32_t firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                        std::uint32_t capacity) = 0;

    // DbgPrint.
    virtual void debugPrint(std::string_view text) = 0;

    // ExAllocateFastMutex in non-paged pool: null when the pool allocation fails.
    virtual std::unique_ptr<PlatformLock> createFastMutex() = 0;

    // MmAllocateContiguousMemory below highestAddress (and MmGetPhysicalAddress of it) / its free.
    virtual ContiguousBlock allocateContiguous(std::uint64_t size, std::uint64_t highestAddress) = 0;
    virtual void freeContiguous(std::uint64_t systemAddress) = 0;
    // One page of non-paged, non-executable pool with its physical address / its free.
    virtual ContiguousBlock allocatePoolPage() = 0;
    virtual void freePoolPage(std::uint64_t systemAddress) = 0;

    // Memory targets: a kernel view of a physical range (MmMapIoSpace), a memory descriptor list
    // built for it (IoAllocateMdl + MmBuildMdlForNonPagedPool) and its pages mapped into the
    // process of the requesting client (MmMapLockedPagesSpecifyCache, UserMode). Each returns an
    // opaque non-zero handle, 0 on failure; the user mapping may also raise HardwareFault.
    virtual std::uint64_t mapKernelView(std::uint64_t physical, std::uint64_t size, CacheType cache) = 0;
    // True when [physical, physical + size) lies in the machine's RAM (MmGetPhysicalMemoryRanges).
    virtual bool physicalRangeIsRam(std::uint64_t physical, std::uint64_t size) = 0;
    virtual void unmapKernelView(std::uint64_t kernelAddress, std::uint64_t size) = 0;
    virtual std::uint64_t allocateMdl(std::uint64_t kernelAddress, std::uint64_t size) = 0;
    virtual void freeMdl(std::uint64_t mdl) = 0;
    virtual std::uint64_t mapLockedPagesToCaller(std::uint64_t mdl, CacheType cache) = 0;
    virtual void unmapLockedPagesFromCaller(std::uint64_t userAddress, std::uint64_t mdl) = 0;

    // One DPC per processor, each targeted at its processor with an empty routine. false when
    // creating them failed (none exist then).
    virtual bool createProcessorDpcs(std::uint32_t count) = 0;
    virtual void freeProcessorDpcs() = 0;
    // KeInsertQueueDpc: true when queued, false when it already was.
    virtual bool queueProcessorDpc(std::uint32_t index) = 0;

    // KfRaiseIrql(DISPATCH_LEVEL) / KeLowerIrql.
    virtual std::uint8_t raiseIrqlToDispatch() = 0;
    virtual void lowerIrql(std::uint8_t previous) = 0;
    // KeDelayExecutionThread (relative); only at PASSIVE_LEVEL or APC_LEVEL.
    virtual void delayMilliseconds(std::uint32_t ms) = 0;
    // KeQuerySystemTimePrecise, in 100 ns units.
    virtual std::uint64_t systemTime100ns() = 0;
};

// The bracket of one burst of register reads, closed on every path out.
class RegisterBurst {
  public:
    explicit RegisterBurst(DriverPlatform& platform) : platform_(platform) { platform_.beginRegisterBurst(); }
    ~RegisterBurst() { platform_.endRegisterBurst(); }
    RegisterBurst(const RegisterBurst&) = delete;
    RegisterBurst& operator=(const RegisterBurst&) = delete;

  private:
    DriverPlatform& platform_;
};

constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}
inline constexpr std::uint32_t kProviderAcpi = fourCC('A', 'C', 'P', 'I');
// ACPI table signatures as the firmware-table provider takes them (the bytes in memory order).
constexpr std::uint32_t acpiSignature(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace plexa::drv
