#pragma once
// A register machine for the library's unit tests: MSRs, PCI configuration space and MMIO as
// plain maps, a pcode mailbox that answers at once, a clock that moves only when told to, and a
// record of every access. Addresses it does not hold fail, as undeclared registers do.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telemetry/common/TelemetryHardware.h"

namespace cputhermal_test {

inline constexpr std::uint64_t kMchBar = 0xFED10000;
inline constexpr std::uint64_t kGttmBar = 0x6000000000;  // bits 42:22 only

class FakeRegisterMachine : public telemetry::IHardwareAccess {
  public:
    FakeRegisterMachine();

    // Register contents.
    std::map<std::uint32_t, std::uint64_t> msr;
    std::map<std::uint32_t, std::array<std::uint8_t, 256>> pci;  // absent devices read all ones
    std::map<std::uint64_t, std::uint32_t> mmio;                 // 1- and 2-byte accesses reach the low bytes
    // Per-CPU MSR contents, consulted before `msr` for a request naming that CPU.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> msrOnCpu;  // {cpu, msr}
    // CPUID results {eax, ebx, ecx, edx} by {cpu, leaf}; others fail.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<std::uint32_t, 4>> cpuid;
    // The CPU utility library's turbo state.
    HaldenStatus turboStatus = 1;
    std::uint32_t turboState = 2;

    // Pcode mailbox at MCHBAR + 0x5DA4 / 0x5DA0: the reply to a command word (bit 31 clear).
    std::function<std::uint32_t(std::uint32_t word, std::uint32_t data)> pcode;
    std::uint32_t completionCode = 0;
    bool mailboxStuckBusy = false;
    std::vector<std::uint32_t> pcodeCommands;  // command words in order
    // Overclocking mailbox (MSR 0x150): the reply low dword to a command high dword.
    std::function<std::uint32_t(std::uint32_t high)> ocMailbox;

    // Services.
    HaldenStatus initStatus = 1;
    HaldenStatus busClockStatus = 1;
    double busClockMHz = 100.0;
    double tscMHz = 2400.0;
    int busClockMeasurements = 0;
    HaldenStatus logicalCountStatus = 1;
    std::uint32_t logicalCount = 8;
    std::uint64_t nowMs = 1'000'000;
    std::uint64_t msPerTimeRead = 0;  // a clock that moves by itself (busy-wait tests)

    // Failure injection: register numbers (MSR) or absolute addresses (MMIO) that fail.
    std::set<std::uint32_t> failingMsr;
    std::set<std::uint64_t> failingMmio;
    bool failPci = false;
    bool failTime = false;

    // Access record.
    int registerAccesses = 0;
    std::vector<std::string> log;  // "pciw 0xd8 0x100", "mmiow 0x... 0x...", "msrr 0x19c <cpu>"

    void Advance(std::uint64_t ms) { nowMs += ms; }
    void SetPci32(std::uint32_t bdf, std::uint32_t offset, std::uint32_t value);
    void SetPci64(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value);
    std::uint32_t Pci32(std::uint32_t bdf, std::uint32_t offset);
    std::size_t Count(const std::string& prefix) const;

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
    HaldenStatus GetBusClockFrequency(double* busClock, double* tsc) override;
    HaldenStatus GetLogicalProcessorCount(std::uint32_t* count) override;
    HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override;
    void SleepMilliSec(std::uint32_t milliseconds) override { nowMs += milliseconds; }
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override;
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override;

  private:
    std::recursive_mutex lock_;  // the machine may be driven from several test threads
};

}  // namespace cputhermal_test
