// The driver over a simulated machine in the test's own process: the dispatch runs on the real
// register model without a host or a socket. The calling thread's processor is kept here, as
// the kernel framework keeps it per request thread; stalls advance a manual clock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/DriverPlatform.h"
#include "driver/tests/TestKernelServices.h"
#include "platform/machine/Machine.h"

namespace plexa::drv::test {

// Implements the platform interface of the driver by forwarding to the machine, with the inherited
// test kernel services covering the rest. Time moves through the manual clock, so a driver that
// waits does not slow the test down.
class MachinePlatform final : public TestKernelServices {
  public:
    // A profile by name, with JSON merge-patch changes.
    explicit MachinePlatform(const std::string& profile = "pellor-s",
                             const nlohmann::json& changes = nlohmann::json::object());

    // Direct access for tests, to prepare or inspect hardware state without going through the
    // driver.
    vorn::platform::Machine& machine() { return *machine_; }
    vorn::platform::ManualClock& clock() { return *clock_; }
    // The processor on which the calling thread counts as running. Tests set it to choose where an
    // unbound request runs, and read it afterwards to see that the driver undid its bindings.
    std::uint32_t current = 0;

    std::uint32_t activeProcessorCount() override { return machine_->logicalCpuCount(); }
    AffinityToken bindThreadToProcessor(std::uint32_t index) override;
    // Takes the processor from the token and not from a stack kept here, so the caller must
    // restore its bindings in reverse order.
    void restoreAffinity(const AffinityToken& previous) override { current = previous.previousCpu; }
    std::uint32_t currentProcessor() override { return current; }
    CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) override;
    std::uint64_t readMsr(std::uint32_t index) override;
    void writeMsr(std::uint32_t index, std::uint64_t value) override;
    // Control and debug registers, descriptor tables and access rights are not simulated. Reaching
    // for them raises the privileged instruction fault, which exercises the driver's fault
    // handling instead of returning invented values.
    std::uint64_t readControlRegister(unsigned) override {
        throw HardwareFault{kStatusPrivilegedInstruction};
    }
    void writeControlRegister(unsigned, std::uint64_t) override {
        throw HardwareFault{kStatusPrivilegedInstruction};
    }
    std::uint64_t readDebugRegister(unsigned) override { throw HardwareFault{kStatusPrivilegedInstruction}; }
    void storeGdtr(std::uint8_t[10]) override { throw HardwareFault{kStatusPrivilegedInstruction}; }
    std::uint16_t storeLdtr() override { throw HardwareFault{kStatusPrivilegedInstruction}; }
    std::uint32_t storeMachineStatusWord() override { throw HardwareFault{kStatusPrivilegedInstruction}; }
    std::uint32_t loadAccessRights(std::uint16_t) override {
        throw HardwareFault{kStatusPrivilegedInstruction};
    }
    // Halting, monitoring and cache or TLB maintenance have no effect here and return at once, so
    // a request that waits for an interrupt cannot block the test process.
    void halt(std::uint32_t) override {}
    void invalidateTlbEntry(std::uint64_t) override {}
    void writeBackInvalidateCaches() override {}
    void monitor(std::uint64_t, std::uint32_t, std::uint32_t) override {}
    void mwait(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    std::uint32_t portIn(std::uint16_t port, unsigned width) override;
    void portOut(std::uint16_t port, unsigned width, std::uint32_t value) override;
    SmiResult generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t) override;
    // Reports that interrupts were enabled, although nothing is switched off: there is no
    // interrupt delivery to hold back.
    bool disableInterrupts() override { return true; }
    void restoreInterrupts(bool) override {}
    std::uint32_t halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer, std::uint32_t offset,
                                std::uint32_t length) override;
    std::uint32_t halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                std::uint32_t offset, std::uint32_t length) override;
    std::unique_ptr<IoMapping> mapIoSpace(std::uint64_t physical, std::size_t size, CacheType cache) override;
    // Widened to 64 bits before the multiplication: 5,000,000 microseconds are 5,000,000,000 ns,
    // which does not fit in 32 bits.
    void stallMicroseconds(std::uint32_t us) override { clock_->advanceNs(std::int64_t{us} * 1000); }
    std::uint32_t firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                std::uint32_t capacity) override;
    void debugPrint(std::string_view) override {}

  protected:
    // Supplies the inherited services with blocks of the machine's own RAM, so memory that the
    // driver allocates can also be reached by its physical address. An empty result means that no
    // block was available.
    std::optional<std::uint64_t> reserveRam(std::uint64_t size, std::uint64_t highestAddress) override {
        return machine_->allocateRam(size, highestAddress);
    }
    void releaseRam(std::uint64_t address) override { machine_->freeRam(address); }
    // The inherited services use the same clock as stalls and the machine, so there is a single
    // simulated time.
    void advanceNs(std::int64_t ns) override { clock_->advanceNs(ns); }
    std::int64_t nowNs() override { return clock_->nowNs(); }

  private:
    // Shared with the machine, which is built with it in the constructor.
    std::shared_ptr<vorn::platform::ManualClock> clock_;
    std::unique_ptr<vorn::platform::Machine> machine_;
};

}  // namespace plexa::drv::test
