#pragma once
// The one hardware seam of the program: MSRs, PCI configuration space, memory-mapped registers,
// CPUID, the hardware access library's lifecycle, and the few SDK services the telemetry libraries
// need (CPU utility start-up, the bus-clock measurement, the logical processor count, the
// millisecond clock, sleep).
//
// The procedural telemetry libraries reach it through the process binding below; the object code
// (the hardware access facade `vorn::PlexaAccess`, and through it readers and controls) receives
// it by its constructor. Production is the SDK over the driver; tests use the register fake of
// testing/ or a simulated machine in the process. Operations a binding does not provide fail
// with 5, so a missing binding can never pass for a reading.
#include <cstddef>
#include <cstdint>

#include "sdk/plexa/Plexa.h"
#include "telemetry/common/TelemetryStatus.h"

namespace telemetry {

// PCI bus/device/function word: bus 7:0, device 12:8, function 15:13, segment 31:16.
constexpr std::uint32_t PciBdf(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return (bus & 0xFF) | ((device & 0x1F) << 8) | ((function & 0x7) << 13);
}

// The base in a host bridge's MCHBAR register value: the value less its enable bit (bit 0), or 0
// (no base) while that bit is clear: the bridge then decodes nothing at the address, so nothing is
// read or written through it, and a value read from there would mean nothing.
constexpr std::uint64_t MchBarBase(std::uint64_t value) {
    return (value & 1) != 0 ? value - 1 : 0;
}

// One read of a list (IHardwareAccess::ReadMSRList): the CPU and MSR in; the halves and the status
// ReadMSR would answer out (the halves only on success).
struct MsrListRead {
    std::uint32_t cpu = 0;
    std::uint32_t msr = 0;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    HaldenStatus status = 0;
};

class IHardwareAccess {
  public:
    virtual ~IHardwareAccess() = default;

    // Register operations, with the checks and statuses of the SDK's operations of the same name.
    virtual HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                                 std::uint32_t* low) = 0;
    virtual HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                                  std::uint32_t low) = 0;
    // Several MSR reads in as few requests as the binding can make; a binding without a list
    // request reads them one by one with ReadMSR.
    virtual void ReadMSRList(MsrListRead* reads, std::size_t count);
    virtual HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) = 0;
    virtual HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                                  std::uint32_t size) = 0;
    virtual HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                        std::uint32_t size) = 0;
    virtual HaldenStatus WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                         std::uint32_t size) = 0;

    // SDK services.
    virtual HaldenStatus InitCPUUtility() = 0;
    // Bus clock and TSC frequency in MHz; the outputs stay untouched on failure.
    virtual HaldenStatus GetBusClockFrequency(double* busClockMHz, double* tscMHz) = 0;
    virtual HaldenStatus GetLogicalProcessorCount(std::uint32_t* count) = 0;
    virtual HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) = 0;
    virtual void SleepMilliSec(std::uint32_t milliseconds) = 0;

    // CPUID on a logical CPU (CPU_ANY: the current one): regs receives EAX, EBX, ECX, EDX.
    // A binding without it answers 5.
    virtual HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                                   std::uint32_t regs[4]);
    // The CPU utility library's turbo state of a logical CPU: 0 no turbo, 2 available, 3 disabled.
    // A binding without it answers 5.
    virtual HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state);

    // The hardware access library's reference-counted start (the driver service with its first
    // user) and release; 1 on success. A binding without them answers 5.
    virtual HaldenStatus PlexaInitialize();
    virtual HaldenStatus PlexaTerminate();
    // `size` bytes (4 or 8) of a register behind a base address register found at run time, as
    // the descriptor names it. A binding without it answers 5.
    virtual HaldenStatus ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data, std::uint32_t size);
};

// The bound hardware, or the production binding when none is bound; never null.
IHardwareAccess& Hardware();

// Binds `hardware` for the whole process (null returns to the production binding). The caller
// keeps it alive while bound. Used by tests and by tools that run against a recorded machine.
void BindHardware(IHardwareAccess* hardware);

// The production binding over the SDK.
IHardwareAccess& ProductionHardware();

// Reads of `hardware` whose replies the calling thread's poll shares (sdk/plexa/PlexaPoll.h): for
// status, limit, temperature and identity registers, never for counters or mailboxes. Outside a
// poll they are the plain reads.
HaldenStatus SharedReadMSR(IHardwareAccess& hardware, std::uint32_t cpu, std::uint32_t msr,
                           std::uint32_t* high, std::uint32_t* low);
// The list form of SharedReadMSR: the reads the poll already holds are answered from it, the
// others in one list, whose replies the poll then shares.
void SharedReadMSRList(IHardwareAccess& hardware, MsrListRead* reads, std::size_t count);
HaldenStatus SharedReadMMIO(IHardwareAccess& hardware, std::uint64_t base, std::uint32_t offset,
                            void* destination, std::uint32_t size);
HaldenStatus SharedReadCPUID(IHardwareAccess& hardware, std::uint32_t cpu, std::uint32_t leaf,
                             std::uint32_t subleaf, std::uint32_t regs[4]);

}  // namespace telemetry
