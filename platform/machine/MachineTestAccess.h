#pragma once
// Values a test forces on the simulated machine: a failing register, a stuck mailbox, a log bit
// in a thermal status, a fixed load. Reached only through Machine::testAccess() in the process
// that owns the machine (tests link the machine or the driver dispatch in process); the driver's
// request path has no way to it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/machine/ServerMemory.h"

namespace vorn::platform {

class Machine;

enum class MailboxKind { Pcode, Graphics, Overclocking };

// One MSR write that the machine took, as the record of writes keeps it.
struct MsrWrite {
    unsigned cpu = 0;
    std::uint32_t index = 0;
    std::uint64_t value = 0;
    bool operator==(const MsrWrite&) const = default;
};

class MachineTestAccess {
  public:
    explicit MachineTestAccess(Machine& machine) : machine_(machine) {}

    // Every RDMSR/WRMSR of the index faults while set (a declared register "failing").
    void failMsr(std::uint32_t index, bool fail);
    // Only RDMSR, or only WRMSR, of the index faults while set (a register that reads but
    // refuses writes, or the other way round).
    void failMsrReads(std::uint32_t index, bool fail);
    void failMsrWrites(std::uint32_t index, bool fail);
    // The record of MSR writes: starting it empties it; while on, every WRMSR that the machine
    // took (not one that faulted) is appended in order; the record keeps the last
    // kMsrWriteRecordLimit.
    static constexpr std::size_t kMsrWriteRecordLimit = 4096;
    void recordMsrWrites(bool on);
    std::vector<MsrWrite> msrWrites() const;
    // Sets bits of an MSR as the hardware would: log bits of a status register stay set until
    // software writes 0 to them; in a plain register the bits are ORed into the value.
    void setMsrBits(unsigned cpu, std::uint32_t index, std::uint64_t bits);
    // Every access to the physical range faults while set.
    void failPhysical(std::uint64_t address, std::uint64_t size, bool fail);
    // A mailbox whose busy bit never clears / whose commands complete with the given code.
    void mailboxStuck(MailboxKind mailbox, bool stuck);
    void mailboxCompletion(MailboxKind mailbox, std::optional<std::uint8_t> code);
    // Replaces the load source: the busy share of every logical CPU (or one per CPU); nothing
    // returns to the profile's source.
    void setBusy(std::optional<std::vector<double>> perCpu);
    void setGraphicsBusy(double share);

    // The server memory ("server_memory"): every write to a channel register so far, in order;
    // the traffic of a channel (MB/s: read, write, DDR-T read, DDR-T write); the temperature of
    // a slot as it reads now (0 for an empty slot). Nothing on a profile without server memory.
    std::vector<MemoryRegisterWrite> memoryWrites() const;
    void clearMemoryWrites();
    std::array<double, 4> memoryTraffic(unsigned package, unsigned controller, unsigned channel) const;
    std::uint32_t dimmTemperature(unsigned package, unsigned controller, unsigned channel,
                                  unsigned slot) const;
    // The DRAM power a package draws (W): its DIMMs and their traffic on a server, else `dram_w`.
    double dramW(unsigned package) const;

  private:
    Machine& machine_;
};

}  // namespace vorn::platform
