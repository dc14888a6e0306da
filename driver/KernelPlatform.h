// The driver's view of the machine, bound to the kernel framework (platform/kernel): affinity,
// the privileged instructions, ports, HAL bus data, I/O space mappings, stalls, firmware tables
// and the debug print. Faults the framework raises come out as HardwareFault.
#pragma once

#include "driver/DriverPlatform.h"

namespace plexa::drv {

// Callers such as KscFlash and MemTargets hold a DriverPlatform reference and reach these
// operations through virtual calls. Many calls come in pairs: what the first returns (a token, a
// level, an address, a handle) must be kept and passed to the second, because the fields declared
// here record nothing but the DPC array.
class KernelPlatform final : public DriverPlatform {
  public:
    KernelPlatform();
    ~KernelPlatform() override;
    std::uint32_t activeProcessorCount() override;
    AffinityToken bindThreadToProcessor(std::uint32_t index) override;
    // Takes the token from bindThreadToProcessor, so nested bindings have to be undone in reverse
    // order.
    void restoreAffinity(const AffinityToken& previous) override;
    std::uint32_t currentProcessor() override;
    CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) override;
    std::uint64_t readMsr(std::uint32_t index) override;
    void writeMsr(std::uint32_t index, std::uint64_t value) override;
    void beginRegisterBurst() override;
    void endRegisterBurst() override;
    std::uint64_t readControlRegister(unsigned n) override;
    void writeControlRegister(unsigned n, std::uint64_t value) override;
    std::uint64_t readDebugRegister(unsigned n) override;
    void storeGdtr(std::uint8_t out[10]) override;
    std::uint16_t storeLdtr() override;
    std::uint32_t storeMachineStatusWord() override;
    std::uint32_t loadAccessRights(std::uint16_t selector) override;
    void halt(std::uint32_t maxWaitUs) override;
    void invalidateTlbEntry(std::uint64_t linearAddress) override;
    void writeBackInvalidateCaches() override;
    void monitor(std::uint64_t linearAddress, std::uint32_t extensions, std::uint32_t hints) override;
    void mwait(std::uint32_t hints, std::uint32_t extensions, std::uint32_t maxWaitUs) override;
    std::uint32_t portIn(std::uint16_t port, unsigned width) override;
    void portOut(std::uint16_t port, unsigned width, std::uint32_t value) override;
    SmiResult generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t rbx) override;
    bool disableInterrupts() override;
    // Takes the earlier state instead of simply enabling, so that an inner pair leaves interrupts
    // off for an outer one.
    void restoreInterrupts(bool wereEnabled) override;
    std::uint32_t halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer, std::uint32_t offset,
                                std::uint32_t length) override;
    std::uint32_t halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                std::uint32_t offset, std::uint32_t length) override;
    // The caller owns the mapping; MemTargets takes a null pointer as failure and calls unmap once
    // it has copied.
    std::unique_ptr<IoMapping> mapIoSpace(std::uint64_t physical, std::size_t size, CacheType cache) override;
    void stallMicroseconds(std::uint32_t us) override;
    std::uint32_t firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                std::uint32_t capacity) override;
    void debugPrint(std::string_view text) override;

    std::unique_ptr<PlatformLock> createFastMutex() override;
    ContiguousBlock allocateContiguous(std::uint64_t size, std::uint64_t highestAddress) override;
    // Expects the system address of the block, not its physical one.
    void freeContiguous(std::uint64_t systemAddress) override;
    ContiguousBlock allocatePoolPage() override;
    void freePoolPage(std::uint64_t systemAddress) override;
    bool physicalRangeIsRam(std::uint64_t physical, std::uint64_t size) override;
    // First of three layers MemTargets builds: kernel view, MDL, user mapping. They are taken down
    // in the opposite order, and a zero result means the layer was not made.
    std::uint64_t mapKernelView(std::uint64_t physical, std::uint64_t size, CacheType cache) override;
    void unmapKernelView(std::uint64_t kernelAddress, std::uint64_t size) override;
    std::uint64_t allocateMdl(std::uint64_t kernelAddress, std::uint64_t size) override;
    void freeMdl(std::uint64_t mdl) override;
    // Can fail in two ways, by returning zero or by raising HardwareFault, and a caller has to
    // handle both.
    std::uint64_t mapLockedPagesToCaller(std::uint64_t mdl, CacheType cache) override;
    void unmapLockedPagesFromCaller(std::uint64_t userAddress, std::uint64_t mdl) override;
    bool createProcessorDpcs(std::uint32_t count) override;
    void freeProcessorDpcs() override;
    // The index must be below the count given to createProcessorDpcs.
    bool queueProcessorDpc(std::uint32_t index) override;
    // Code between this and lowerIrql must not wait; delayMilliseconds belongs after the level is
    // lowered.
    std::uint8_t raiseIrqlToDispatch() override;
    void lowerIrql(std::uint8_t previous) override;
    void delayMilliseconds(std::uint32_t ms) override;
    // Ten thousand units make one millisecond; KscFlash subtracts two readings to time its polls.
    std::uint64_t systemTime100ns() override;

  private:
    void* dpcs_ = nullptr;  // KDPC array in non-paged pool
    // Entries in dpcs_; zero as long as no array exists.
    std::uint32_t dpcCount_ = 0;
};

}  // namespace plexa::drv
