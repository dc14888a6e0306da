#pragma once
// The one seam through which the telemetry libraries reach the hardware access SDK: MSRs, PCI
// configuration space, memory-mapped registers, and the few SDK services they need (CPU utility
// start-up, the bus-clock measurement, the logical processor count, the millisecond clock, sleep).
//
// Production binds the SDK's functions; tests bind a register machine of their own. With nothing
// bound every operation fails with 5, so a missing binding can never pass for a reading.
#include <cstdint>

#include "telemetry/common/TelemetryStatus.h"

namespace telemetry {

inline constexpr std::uint32_t kCpuAny = 2036;  // the CPU that happens to run the request

// PCI bus/device/function word: bus 7:0, device 12:8, function 15:13, segment 31:16.
constexpr std::uint32_t PciBdf(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return (bus & 0xFF) | ((device & 0x1F) << 8) | ((function & 0x7) << 13);
}

class IHardwareAccess {
  public:
    virtual ~IHardwareAccess() = default;

    // Register operations, with the checks and statuses of the SDK's operations of the same name.
    virtual HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                                 std::uint32_t* low) = 0;
    virtual HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                                  std::uint32_t low) = 0;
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

    // CPUID on a logical CPU (kCpuAny: the current one): regs receives EAX, EBX, ECX, EDX.
    // A binding without it answers 5.
    virtual HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                                   std::uint32_t regs[4]);
    // The CPU utility library's turbo state of a logical CPU: 0 no turbo, 2 available, 3 disabled.
    // A binding without it answers 5.
    virtual HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state);
};

// The bound hardware, or the production binding when none is bound; never null.
IHardwareAccess& Hardware();

// Binds `hardware` for the whole process (null returns to the production binding). The caller
// keeps it alive while bound. Used by tests and by tools that run against a recorded machine.
void BindHardware(IHardwareAccess* hardware);

// The production binding over the SDK.
IHardwareAccess& ProductionHardware();

}  // namespace telemetry
