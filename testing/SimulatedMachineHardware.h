#pragma once
// The telemetry seam bound straight to a simulated machine in this process, on a clock the test
// moves: the library's register traffic reaches the machine's real registers, mailboxes and power
// model, and a second of measurement takes no wall time. (The driver path is covered where the
// driver host is built.)
#include <cstdint>
#include <memory>

#include "platform/machine/Machine.h"
#include "telemetry/common/TelemetryHardware.h"

namespace vorn::test {

class SimulatedMachineHardware : public telemetry::IHardwareAccess {
  public:
    SimulatedMachineHardware(vorn::platform::Machine& machine,
                             std::shared_ptr<vorn::platform::ManualClock> clock)
        : machine_(machine), clock_(std::move(clock)) {}

    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override;
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                          std::uint32_t low) override;
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override;
    HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                          std::uint32_t size) override;
    HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                std::uint32_t size) override;
    HaldenStatus WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                 std::uint32_t size) override;
    // A register behind a device's BAR, as the driver finds it: the BAR's eight bytes of
    // configuration space, masked by its kind, plus the offset.
    HaldenStatus ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data, std::uint32_t size) override;
    HaldenStatus InitCPUUtility() override { return 1; }
    // The CPU utility's measurement: the TSC of CPU 1 over one second of the machine's clock,
    // divided by the maximum non-turbo ratio.
    HaldenStatus GetBusClockFrequency(double* busClockMHz, double* tscMHz) override;
    HaldenStatus GetLogicalProcessorCount(std::uint32_t* count) override;
    HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override;
    void SleepMilliSec(std::uint32_t milliseconds) override;
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override;
    // CPUID leaf 6 EAX bit 1 and IA32_MISC_ENABLE bit 38, as the CPU utility library reads them.
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override;

    // Register requests served so far (MSR, PCI configuration and MMIO), each one a driver request
    // on the production path.
    std::uint64_t requests() const { return requests_; }

  private:
    unsigned Cpu(std::uint32_t cpu) const;

    vorn::platform::Machine& machine_;
    std::shared_ptr<vorn::platform::ManualClock> clock_;
    std::uint64_t requests_ = 0;  // touched by the one thread that drives the library
};

}  // namespace vorn::test
