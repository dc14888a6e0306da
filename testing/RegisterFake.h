#pragma once
// The register fake: the program's hardware seam over plain maps, for unit tests of the telemetry
// libraries and of everything built on `vorn::PlexaAccess` (readers, controls). MSRs for every CPU
// or per CPU, PCI configuration space, MMIO registers up to 8 bytes wide, CPUID, a pcode mailbox
// and an overclocking mailbox that answer at once, a clock that moves only when told to, and a
// record of every access. Addresses it does not hold fault, as undeclared registers do.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/common/TelemetryHardware.h"

namespace vorn::test {

inline constexpr std::uint32_t kAnyCpu = 0xFFFFFFFF;  // SetMsr: a register that reads alike on every CPU

class RegisterFake : public telemetry::IHardwareAccess {
  public:
    // Register contents. Tests may fill the maps directly or through the setters.
    std::map<std::uint32_t, std::uint64_t> msr;  // alike on every CPU
    // Per-CPU MSR contents {cpu, msr}, consulted before `msr` for a request naming that CPU.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> msrOnCpu;
    std::map<std::uint32_t, std::array<std::uint8_t, 256>> pci;  // by bdf; absent functions read all ones
    std::map<std::uint64_t, std::uint64_t> mmio;                 // narrower accesses reach the low bytes
    // CPUID results {eax, ebx, ecx, edx} by {cpu, leaf}; others fault.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<std::uint32_t, 4>> cpuid;

    void SetMsr(std::uint32_t index, std::uint64_t value, std::uint32_t cpu = kAnyCpu);
    void SetPci(std::uint32_t bdf, std::uint32_t offset, std::uint64_t value, std::uint32_t bytes = 4);
    std::uint64_t Pci(std::uint32_t bdf, std::uint32_t offset, std::uint32_t bytes = 4) const;
    void SetMmio(std::uint64_t address, std::uint64_t value);
    std::uint64_t Mmio(std::uint64_t address) const;

    // The pcode mailbox at `mailboxBase` + 0x5DA4 (interface) / 0x5DA0 (data), none while the base
    // is 0: a command word with bit 31 set gets `pcode`'s reply (to the word without bit 31 and
    // the data register) and `completionCode`, unless the mailbox is stuck busy.
    std::uint64_t mailboxBase = 0;
    // Puts the mailbox at `base`, its two registers reading 0.
    void AddPcodeMailbox(std::uint64_t base);
    std::function<std::uint32_t(std::uint32_t word, std::uint32_t data)> pcode;
    std::uint32_t completionCode = 0;
    bool mailboxStuckBusy = false;
    // Firmware latency: a command finishes once the fake's clock has moved this many ms past its
    // write (sleeps move it); until then the interface reads busy.
    std::uint64_t mailboxLatencyMs = 0;
    std::vector<std::uint32_t> pcodeCommands;  // command words in order
    // The overclocking mailbox (MSR 0x150) while set: the reply low dword to a command high dword.
    std::function<std::uint32_t(std::uint32_t high)> ocMailbox;

    // Services.
    HaldenStatus initStatus = 1;  // the CPU utility's start-up
    HaldenStatus busClockStatus = 1;
    double busClockMHz = 100.0;
    double tscMHz = 2400.0;
    int busClockMeasurements = 0;
    HaldenStatus logicalCountStatus = 1;
    std::uint32_t logicalCount = 8;
    std::uint64_t nowMs = 1'000'000;
    std::uint64_t msPerTimeRead = 0;  // a clock that moves by itself (busy-wait tests)
    // A host that holds the caller up: before the n-th answer of the clock heldBeforeTimeReadMs[n]
    // pass, and after it heldAfterTimeReadMs[n] pass before the caller's next access.
    std::vector<std::uint64_t> heldBeforeTimeReadMs;
    std::vector<std::uint64_t> heldAfterTimeReadMs;
    std::size_t timeReads = 0;
    // Counters that run with the clock: a read of such an address (directly or through a BAR)
    // answers its stored value plus this many counts for every ms of the clock, modulo the read's
    // width.
    std::map<std::uint64_t, std::uint64_t> mmioCountsPerMs;
    HaldenStatus turboStatus = 1;  // the CPU utility library's turbo state
    std::uint32_t turboState = 2;
    HaldenStatus plexaStatus = 1;  // the hardware access library's start-up
    int plexaUsers = 0;            // starts not yet balanced by a release

    // Failures: what a faulting register answers (the SDK's answer to a request the driver
    // refused), and what faults.
    HaldenStatus faultStatus = 0;
    std::set<std::uint32_t> failingMsr;         // register numbers
    std::set<std::uint64_t> failingMmio;        // absolute addresses
    std::set<std::uint64_t> failingMmioWrites;  // absolute addresses whose writes alone fail
    bool failPci = false;
    bool failTime = false;

    // Access record: "msrr <msr> <cpu>", "msrw <msr> <value>", "pcir <bdf> <offset>",
    // "pciw <offset> <value>", "mmior <address> <size>", "mmiow <address> <value>",
    // "cpuid <leaf> <cpu>", numbers in hexadecimal with 0x.
    int registerAccesses = 0;
    std::vector<std::string> log;
    std::size_t Count(const std::string& prefix) const;
    void Advance(std::uint64_t ms);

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
    HaldenStatus InitCPUUtility() override;
    HaldenStatus GetBusClockFrequency(double* busClock, double* tsc) override;
    HaldenStatus GetLogicalProcessorCount(std::uint32_t* count) override;
    HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override;
    void SleepMilliSec(std::uint32_t milliseconds) override;
    HaldenStatus ReadCPUID(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf,
                           std::uint32_t regs[4]) override;
    HaldenStatus IsTurboSupportEnabled(std::uint32_t cpu, std::uint32_t* state) override;
    HaldenStatus PlexaInitialize() override;
    HaldenStatus PlexaTerminate() override;
    // The BAR the descriptor names, read from `pci` (8 bytes; kind 1 masks the low 4 bits, kind 2
    // keeps the low dword), then `size` bytes of `mmio` at its base + offset. Logged as "bar
    // <address> <size>"; an absent or zero BAR faults.
    HaldenStatus ReadPCIBarDynamic(DynamicBarDescriptor descriptor, void* data, std::uint32_t size) override;

  private:
    void finishPcodeCommand();

    mutable std::recursive_mutex lock_;  // guards everything above; tests may drive it from threads
    std::optional<std::uint64_t> pendingCommandDoneMs_;  // a command still running (mailboxLatencyMs)
};

}  // namespace vorn::test
