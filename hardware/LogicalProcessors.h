#pragma once
// The process-wide table of logical processors: entry n is the processor group and the bit in
// that group's affinity mask of OS logical processor n, as the topology services number them.
// Work that must run on one processor pins the calling thread to an entry between a save and a
// restore of that thread's affinity; the CPUID wrappers execute on whatever processor the thread
// runs on.

#include <cstdint>
#include <memory>

namespace vorn {

struct LogicalProcessorEntry {
    std::uint32_t group = 0;   // processor group
    std::uint64_t number = 0;  // bit position 0 to 63 in the group's affinity mask
    bool operator==(const LogicalProcessorEntry&) const = default;
};

// The table as built, or the active processor count; all ones when the processors cannot be
// enumerated. One entry per set bit of each processor-core record, in the order of the records
// and, within a core, of the bits, so cores with one and with two threads may share a machine.
// Builds are serialised; a built table never changes.
std::uint32_t buildLogicalProcessorTable();
// The number of entries of the table (0 before it is built).
std::uint32_t logicalProcessorTableSize();
// Whether the first processor-core record lists two or more threads.
bool logicalProcessorTablePairedThreads();
// Entry n; an index outside the table gives a zero entry.
LogicalProcessorEntry getLogicalProcessorEntry(std::int32_t n);

// Classifies the machine's thread layout from the APIC ids seen on each processor of group 0:
// 5, 6, 7 for packages with several cores, 1, 2, 4 for packages with one core (1 and 6: two
// threads share a core; 2 and 7: a core could run two threads but shows one; 4 and 5: one thread
// per core); 8 when the walk is not possible (a narrowed process affinity, or a zero count in
// CPUID). The calling thread's affinity is restored afterwards.
std::int32_t classifyThreadsByApic();

// Binds the calling thread to entry n alone (building the table first when needed); false for
// an index outside the table, and then the affinity is left as it was.
bool pinThreadToLogicalProcessor(std::int32_t n);

// The calling thread's affinity as saved by saveProcessAffinity. Only this thread's affinity is
// saved and restored: a pin that another thread holds is never undone.
struct SavedAffinity;
struct SavedAffinityDeleter {
    void operator()(SavedAffinity* saved) const;
};
using SavedAffinityCell = std::unique_ptr<SavedAffinity, SavedAffinityDeleter>;
SavedAffinityCell saveProcessAffinity();
void restoreProcessAffinity(SavedAffinityCell saved);

// CPUID on the processor the calling thread runs on: EAX, EBX, ECX, EDX.
void cpuidCount(std::uint32_t leaf, std::uint32_t registers[4], std::uint32_t subleaf);
void cpuidLeaf1(std::uint32_t registers[4]);
void cpuidLeaf4(std::uint32_t registers[4], std::uint32_t subleaf);

// Bit operations of the table and the classification.
std::uint32_t countSetBits(std::uint64_t mask);
std::int32_t highestSetBit(std::uint32_t value);  // -1 for 0
std::int32_t singleBitIndex(std::uint64_t mask);  // k when mask is exactly bit k, else -1
std::int32_t bitPairIndex(std::uint64_t mask);    // i when mask is exactly bits 2i and 2i+1, else -1
std::uint32_t extractApicField(std::uint32_t value, std::uint32_t count, std::uint32_t shift);

// For tests that change the machine profile within one process: forgets the table.
void resetLogicalProcessorTableForTesting();

}  // namespace vorn
