#pragma once
// The telemetry seam over the driver's dispatch in process (SimulatedPackage's device), on the
// test's clock: register, configuration-space, MMIO, CPUID and turbo requests go through the
// hardware access library to the driver as in production, while the libraries' millisecond clock,
// their sleeps and the bus-clock measurement run on the machine's manual clock. A power over one
// second is then one second of that clock, exactly, and takes no wall time. The driver is in place
// already, so starting the hardware access library has nothing to do.
#include <cstdint>
#include <memory>

#include "platform/machine/Machine.h"
#include "telemetry/common/TelemetryHardware.h"
#include "testing/SimulatedMachineHardware.h"

namespace vorn::test {

class ClockedDriverHardware final : public SimulatedMachineHardware {
  public:
    ClockedDriverHardware(platform::Machine& machine, std::shared_ptr<platform::ManualClock> clock)
        : SimulatedMachineHardware(machine, std::move(clock)) {}

    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override {
        return driver().ReadMSR(cpu, msr, high, low);
    }
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t high,
                          std::uint32_t low) override {
        return driver().WriteMSR(cpu, msr, high, low);
    }
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        return driver().PCIRead(bdf, offset, data, size);
    }
    HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                          std::uint32_t size) override {
        return driver().PCIWrite(bdf, offset, data, size);
    }
    HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                std::uint32_t size) override {
        return driver().ReadMMIOStored(base, offset, destination, size);
    }
    HaldenStatus WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                 std::uint32_t size) override {
        return driver().WriteMMIOStored(base, offset, source, size);
    }
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override {
        return driver().ReadCPUID(cpu, leaf, subleaf, regs);
    }
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override {
        return driver().IsTurboSupportEnabled(cpu, state);
    }
    HaldenStatus ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data, std::uint32_t size) override {
        return driver().ReadPCIBarDynamic(descriptor, data, size);
    }
    HaldenStatus PlexaInitialize() override { return 1; }
    HaldenStatus PlexaTerminate() override { return 1; }

  private:
    static telemetry::IHardwareAccess& driver() { return telemetry::ProductionHardware(); }
};

}  // namespace vorn::test
