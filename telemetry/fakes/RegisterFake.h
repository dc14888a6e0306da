#pragma once
// A register machine for the telemetry libraries' unit tests: MSRs per logical CPU (or for every
// CPU), PCI configuration space, MMIO registers of any width, a pcode mailbox that answers at
// once, a clock that moves only when told to, and a record of the accesses. Addresses it does not
// hold fail, as undeclared registers do.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/common/TelemetryHardware.h"

namespace telemetry_test {

inline constexpr std::uint32_t kAnyCpu = 0xFFFFFFFF;  // an MSR that reads alike on every CPU

class RegisterFake : public telemetry::IHardwareAccess {
  public:
    // Registers.
    void SetMsr(std::uint32_t index, std::uint64_t value, std::uint32_t cpu = kAnyCpu) {
        msr_[{cpu, index}] = value;
    }
    void SetPci(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value, std::uint32_t bytes);
    std::uint64_t Pci(std::uint32_t bdf, std::uint32_t offset, std::uint32_t bytes) const;
    void SetMmio(std::uint64_t address, std::uint64_t value) { mmio_[address] = value; }
    std::uint64_t Mmio(std::uint64_t address) const { return mmio_.at(address); }

    // The pcode mailbox at `mailboxBase` + 0x5DA4 / 0x5DA0: the reply to a command word.
    std::uint64_t mailboxBase = 0;
    std::function<std::uint32_t(std::uint32_t word)> pcode = [](std::uint32_t) { return 0u; };
    bool mailboxStuckBusy = false;
    std::uint32_t completionCode = 0;

    // Services and failures.
    HaldenStatus initStatus = 1;
    std::uint64_t nowMs = 1'000'000;
    bool failTime = false;
    std::set<std::uint32_t> failingMsr;
    std::set<std::uint64_t> failingMmio;
    bool failPci = false;

    // Access record: "msr <cpu> <index>", "pcir <bdf> <offset>", "pciw <offset> <value>",
    // "mmior <address>", "mmiow <address> <value>".
    std::vector<std::string> log;
    std::size_t Count(const std::string& prefix) const;
    void Advance(std::uint64_t ms) { nowMs += ms; }

    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t* high,
                         std::uint32_t* low) override;
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t high,
                          std::uint32_t low) override;
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override;
    HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                          std::uint32_t size) override;
    HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                std::uint32_t size) override;
    HaldenStatus WriteMMIOStored(std::uint64_t base, std::uint32_t offset, const void* source,
                                 std::uint32_t size) override;
    HaldenStatus InitCPUUtility() override { return initStatus; }
    HaldenStatus GetBusClockFrequency(double*, double*) override { return 5; }
    HaldenStatus GetLogicalProcessorCount(std::uint32_t*) override { return 5; }
    HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override;
    void SleepMilliSec(std::uint32_t milliseconds) override;

  private:
    mutable std::recursive_mutex lock_;  // guards everything above; tests may drive it from threads
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> msr_;  // (cpu, index)
    std::map<std::uint32_t, std::array<std::uint8_t, 256>> pci_;            // absent functions read all ones
    std::map<std::uint64_t, std::uint64_t> mmio_;
};

}  // namespace telemetry_test
