#pragma once
// The simulated machine: processor, chipset, physical memory and firmware tables described by a
// machine profile.
//
// Registers are data (see README.md): each MSR, PCI configuration register, MMIO register and
// I/O port that the profile (or the register base it names) declares has a scope, a reset
// value, writable bits and an optional named behaviour. An undeclared MSR, or an undeclared
// physical address, faults (MachineFault). Counters follow one MachineClock.
//
// One Machine owns the state of one simulated machine; the driver host owns the machine of a
// running system and every other process reaches it through the driver. User-mode identity and
// time (CPUID, RDTSC) come from UserMode.h, which agrees with it.
//
// Thread safety: every member may be called from any thread; the state has one lock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineFault.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/SharedRam.h"

namespace vorn::platform {

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool operator==(const CpuidRegisters&) const = default;
};

// A snapshot of the power and thermal model (for tests and diagnostics).
struct PowerSnapshot {
    double packageW = 0;  // power over the last model step
    double coresW = 0;
    double graphicsW = 0;
    double averageW = 0;  // the running average that PL1 limits
    double demandW = 0;   // what the load asks for, before limits
    double packageC = 0;  // package temperature
    double sensorC = 0;   // what the package's sensor reads: its hottest point, never below a core
    double energyJ = 0;   // package energy since the epoch
    bool pl1Clipping = false;
    bool pl2Clipping = false;
    bool thermalClipping = false;
    std::vector<double> busy;  // busy share per logical CPU over the last step
};

class MachineTestAccess;
class EmbeddedController;

class Machine {
  public:
    // Builds the machine of a profile. Throws ProfileError for register sections it cannot use.
    Machine(const MachineProfile& profile, std::shared_ptr<MachineClock> clock);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineProfile& profile() const;
    unsigned logicalCpuCount() const;
    std::int64_t nowNs() const;

    // Processor. cpu is a logical CPU index; one at or above the count throws std::out_of_range.
    CpuidRegisters cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf) const;
    std::uint64_t readMsr(unsigned cpu, std::uint32_t index);
    void writeMsr(unsigned cpu, std::uint32_t index, std::uint64_t value);
    std::uint64_t readTsc(unsigned cpu) const;

    // I/O ports (size 1, 2 or 4). Undeclared ports read all ones and ignore writes, as the bus does.
    std::uint32_t readPort(std::uint16_t port, unsigned size);
    void writePort(std::uint16_t port, unsigned size, std::uint32_t value);

    // Physical address space: RAM, ACPI tables, ECAM and MMIO registers. Register-width accesses
    // (size 1, 2, 4 or 8) keep the register's behaviour; block copies go byte-wise through the
    // same paths. Undeclared addresses fault (MachineFault::Kind::AccessViolation).
    std::uint64_t readPhysical(std::uint64_t address, unsigned size);
    void writePhysical(std::uint64_t address, unsigned size, std::uint64_t value);
    void readPhysicalBlock(std::uint64_t address, void* destination, std::size_t size);
    void writePhysicalBlock(std::uint64_t address, const void* source, std::size_t size);
    // True when every byte of the range is backed (RAM, table, ECAM or a declared register).
    bool physicalBacked(std::uint64_t address, std::size_t size) const;
    // Bits of physical address the processor implements (CPUID 0x80000008).
    unsigned physicalAddressBits() const;
    // Contiguous RAM for the kernel framework: a free range of the given size below the limit,
    // aligned to 4096, or nothing.
    std::optional<std::uint64_t> allocateRam(std::size_t size, std::uint64_t highestAddress);
    void freeRam(std::uint64_t address);
    // Where a range of plain RAM lives (SharedRam.h): the machine's own bytes, which views may
    // map without copying (reads and writes through them meet every physical access), or nothing
    // when a byte of the range is not plain RAM. The location stays valid while the machine lives.
    std::optional<RamLocation> ramLocation(std::uint64_t address, std::uint64_t size) const;
    // The RAM ranges of the profile, (base, size) by address.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ramRanges() const;

    // The embedded controller on ports 0x62/0x66 and 0x6A0/0x6A4 (EmbeddedController.h).
    EmbeddedController& embeddedController();

    // PCI configuration space (the HAL path; ports 0xCF8/0xCFC and ECAM reach the same bytes).
    // Any offset below 4096 and size 1 to 4; an absent function reads all ones.
    bool pciPresent(unsigned bus, unsigned device, unsigned function) const;
    std::uint32_t readPciConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                unsigned size);
    void writePciConfig(unsigned bus, unsigned device, unsigned function, unsigned offset, unsigned size,
                        std::uint32_t value);

    // Firmware tables: provider 'ACPI' (0x41435049) by signature read as little-endian u32.
    std::optional<std::vector<std::uint8_t>> firmwareTable(std::uint32_t provider, std::uint32_t id) const;
    std::vector<std::uint32_t> firmwareTableIds(std::uint32_t provider) const;

    PowerSnapshot power();

    // A logical CPU busy-waiting in kernel code is fully busy while it does, whatever the load
    // source says: the model's next step counts that part of the step as busy. Calls nest; each
    // begin needs its end.
    void beginExecution(unsigned cpu);
    void endExecution(unsigned cpu);
    // Kernel code that ran on a logical CPU for `ns` (a request's work there): the model's next
    // step counts it as busy time of that CPU.
    void chargeExecution(unsigned cpu, std::int64_t ns);

    // Accesses between the two answer as of one moment (the time-stamp counter too): the model is
    // brought up to date at the first access and not again until the last hold ends, as real
    // hardware answers a burst of register reads within microseconds (a model step walks every
    // CPU, so stepping once per read of a pass over hundreds of CPUs costs the host far more than
    // the reads). Holds nest; each needs its release.
    void holdModel();
    void releaseModel();
    // Within a hold, the held moment moves on to now, the model stepped up to it: a processor that
    // busy-waited inside the burst (a stall timed by the registers read around it) has spent that
    // time, and the accesses after it answer as of its end. Outside a hold it does nothing.
    void advanceHold();

    // The operating system's cap on the processor performance state (the active power scheme's
    // maximum processor state for the current power source), in percent of the base frequency:
    // 100 leaves turbo on; below 100 the ratio is held to that share of the base ratio. The
    // machine asks the source at most every 20 ms; an empty source means no cap.
    void setProcessorStateLimitSource(std::function<unsigned()> percentSource);

    // Values a test needs to force; not reachable through the driver.
    MachineTestAccess& testAccess();

    struct State;

  private:
    friend class MachineTestAccess;
    std::unique_ptr<State> state_;
    std::unique_ptr<MachineTestAccess> test_;
};

}  // namespace vorn::platform
