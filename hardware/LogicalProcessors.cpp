/*
 * Enumerates the processor cores through Windows, flattens them into a table with the group and
 * bit of each logical processor, and pins the calling thread by table entry. buildLocked fills the
 * table from queryCoreRecords and is reached from the public build function or from the first pin;
 * the accessors only read, so they show an empty table until then. classifyThreadsByApic does not
 * use the table: it moves the calling thread across the processors of the system mask, reads CPUID
 * on each, and puts the saved affinity back.
 */
#include "hardware/LogicalProcessors.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "platform/machine/UserMode.h"
#include "platform/win/Handles.h"
#include "platform/win/Processors.h"

namespace vorn {

struct SavedAffinity {
    win::GROUP_AFFINITY affinity{};
    bool valid = false;
};

void SavedAffinityDeleter::operator()(SavedAffinity* saved) const {
    delete saved;
}

namespace {

std::mutex tableMutex;  // guards table, tableBuilt, pairedThreads; serialises builds
std::vector<LogicalProcessorEntry> table;
bool tableBuilt = false;
bool pairedThreads = false;

// The processor-core records of the system, each the group and mask of its first group entry.
struct CoreRecord {
    std::uint32_t group = 0;
    std::uint64_t mask = 0;
};

bool queryCoreRecords(std::vector<CoreRecord>& cores) {
    win::DWORD length = 0;
    std::vector<std::byte> buffer;
    while (!win::GetLogicalProcessorInformationEx(
        win::RelationAll, reinterpret_cast<win::PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()),
        &length)) {
        // The first call passes an empty buffer, so it fails and sets length; the loop then
        // retries with that many bytes, and again if the data has grown meanwhile. A failure that
        // asks for no more than the buffer already holds ends the loop, which could otherwise
        // repeat forever.
        if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER || length <= buffer.size()) return false;
        buffer.assign(length, std::byte{0});
    }
    cores.clear();
    std::size_t offset = 0;
    while (offset + offsetof(win::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) <= length) {
        const auto* record =
            reinterpret_cast<const win::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        // Records vary in length, so the walk steps by each record's own Size. A zero Size would
        // never advance, and one past the end would lead outside the buffer.
        if (record->Size == 0 || offset + record->Size > length) break;
        if (record->Relationship == win::RelationProcessorCore && record->Processor.GroupCount > 0) {
            cores.push_back({record->Processor.GroupMask[0].Group, record->Processor.GroupMask[0].Mask});
        }
        offset += record->Size;
    }
    return true;
}

// Builds under tableMutex.
std::uint32_t buildLocked() {
    if (tableBuilt) return win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
    std::vector<CoreRecord> cores;
    // On failure tableBuilt stays false, so a later build tries again.
    if (!queryCoreRecords(cores)) return 0xFFFFFFFFu;
    pairedThreads = !cores.empty() && countSetBits(cores.front().mask) >= 2;
    table.clear();
    for (const CoreRecord& core : cores) {
        // The step clears the lowest set bit, so mask 0b1100 in group 0 adds the entries {0, 2}
        // and {0, 3}.
        for (std::uint64_t mask = core.mask; mask != 0; mask &= mask - 1) {
            table.push_back({core.group, static_cast<std::uint64_t>(std::countr_zero(mask))});
        }
    }
    tableBuilt = true;
    return win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
}

}  // namespace

std::uint32_t buildLogicalProcessorTable() {
    std::lock_guard lock(tableMutex);
    return buildLocked();
}

std::uint32_t logicalProcessorTableSize() {
    std::lock_guard lock(tableMutex);
    return static_cast<std::uint32_t>(table.size());
}

bool logicalProcessorTablePairedThreads() {
    std::lock_guard lock(tableMutex);
    return pairedThreads;
}

LogicalProcessorEntry getLogicalProcessorEntry(std::int32_t n) {
    std::lock_guard lock(tableMutex);
    // The zero entry equals a real entry for bit 0 of group 0; only the table size tells the two
    // apart.
    if (n < 0 || static_cast<std::size_t>(n) >= table.size()) return {};
    return table[static_cast<std::size_t>(n)];
}

void resetLogicalProcessorTableForTesting() {
    std::lock_guard lock(tableMutex);
    table.clear();
    tableBuilt = false;
    pairedThreads = false;
}

bool pinThreadToLogicalProcessor(std::int32_t n) {
    LogicalProcessorEntry entry;
    {
        std::lock_guard lock(tableMutex);
        // Calls buildLocked because buildLogicalProcessorTable would lock tableMutex again, and
        // std::mutex is not recursive.
        if (!tableBuilt) buildLocked();
        if (n < 0 || static_cast<std::size_t>(n) >= table.size()) return false;
        entry = table[static_cast<std::size_t>(n)];
    }
    // Windows rejects the affinity unless the three reserved words are zero.
    const win::GROUP_AFFINITY affinity{
        std::uint64_t{1} << entry.number, static_cast<win::WORD>(entry.group), {0, 0, 0}};
    return win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, nullptr) != 0;
}

SavedAffinityCell saveProcessAffinity() {
    SavedAffinityCell saved(new SavedAffinity);
    saved->valid = win::GetThreadGroupAffinity(win::GetCurrentThread(), &saved->affinity) != 0;
    return saved;
}

void restoreProcessAffinity(SavedAffinityCell saved) {
    // Nothing was saved when the affinity could not be read: the thread stays where it is.
    if (saved && saved->valid)
        win::SetThreadGroupAffinity(win::GetCurrentThread(), &saved->affinity, nullptr);
}

void cpuidCount(std::uint32_t leaf, std::uint32_t registers[4], std::uint32_t subleaf) {
    const auto r = platform::userCpuid(win::currentLogicalCpu(), leaf, subleaf);
    registers[0] = r.eax;
    registers[1] = r.ebx;
    registers[2] = r.ecx;
    registers[3] = r.edx;
}

void cpuidLeaf1(std::uint32_t registers[4]) {
    cpuidCount(1, registers, 0);
}

void cpuidLeaf4(std::uint32_t registers[4], std::uint32_t subleaf) {
    cpuidCount(4, registers, subleaf);
}

std::uint32_t countSetBits(std::uint64_t mask) {
    return static_cast<std::uint32_t>(std::popcount(mask));
}

std::int32_t highestSetBit(std::uint32_t value) {
    return value == 0 ? -1 : 31 - std::countl_zero(value);
}

std::int32_t singleBitIndex(std::uint64_t mask) {
    return std::popcount(mask) == 1 ? std::countr_zero(mask) : -1;
}

std::int32_t bitPairIndex(std::uint64_t mask) {
    if (std::popcount(mask) != 2) return -1;
    const int low = std::countr_zero(mask);
    // Mask 0b1100 has its low bit at 2 and gives 1; 0b0110 starts at an odd bit and gives -1.
    return (low % 2 == 0 && ((mask >> low) & 3u) == 3u) ? low / 2 : -1;
}

// Keeps highestSetBit(count) bits of value from shift upward, within the low byte. With count 8
// and shift 1 the mask is 0b1110, so 0x13 gives 0x02. The field is not shifted down, so it can be
// combined with the package bits. A count of 0 or 1 gives 0.
std::uint32_t extractApicField(std::uint32_t value, std::uint32_t count, std::uint32_t shift) {
    const std::int32_t width = highestSetBit(count);
    if (width <= 0 || shift >= 8) return 0;
    const std::uint32_t mask = ((1u << static_cast<std::uint32_t>(width)) - 1u) << shift;
    return value & mask & 0xFFu;
}

std::int32_t classifyThreadsByApic() {
    constexpr std::int32_t kNotPossible = 8;
    win::DWORD_PTR processMask = 0, systemMask = 0;
    if (!win::GetProcessAffinityMask(win::GetCurrentProcess(), &processMask, &systemMask) ||
        processMask != systemMask) {
        return kNotPossible;
    }
    std::uint32_t r[4];
    cpuidLeaf1(r);
    const std::uint32_t maxLogical = (r[1] >> 16) & 0xFFu;
    cpuidLeaf4(r, 0);
    const std::uint32_t maxCores = ((r[0] >> 26) & 0x3Fu) + 1;
    const std::uint32_t logicalPerCore = maxLogical / maxCores;
    // A zero count gives no field widths to split the APIC ids by.
    if (maxLogical == 0 || logicalPerCore == 0) return kNotPossible;

    SavedAffinityCell saved = saveProcessAffinity();
    std::vector<std::uint32_t> coreIds, packageIds;
    for (unsigned j = 0; j < 64; ++j) {
        const std::uint64_t bit = std::uint64_t{1} << j;
        if (bit > systemMask) break;
        // A processor that refuses the pin is left out of both lists, so visited counts only those
        // read.
        if (win::SetThreadAffinityMask(win::GetCurrentThread(), bit) == 0) continue;
        cpuidLeaf1(r);
        const std::uint32_t apic = r[1] >> 24;
        const std::uint32_t logical = (r[1] >> 16) & 0xFFu;
        cpuidLeaf4(r, 0);
        const std::uint32_t cores = ((r[0] >> 26) & 0x3Fu) + 1;
        const std::int32_t coreShift = highestSetBit(logicalPerCore);
        const std::int32_t packageShift = highestSetBit(logical);
        coreIds.push_back(extractApicField(apic, cores, static_cast<std::uint32_t>(coreShift)));
        // With logical 16 the shift is 4 and low is 0xF, so APIC id 0x13 yields package 0x10.
        const std::uint32_t low =
            packageShift <= 0 ? 0u : (1u << static_cast<std::uint32_t>(packageShift)) - 1u;
        packageIds.push_back(apic & ~low & 0xFFu);
    }
    restoreProcessAffinity(std::move(saved));
    const std::size_t visited = coreIds.size();
    std::set<std::uint32_t> distinctCores, distinctPackages;
    for (std::size_t i = 0; i < visited; ++i) {
        // Threads of one core give the same combined value: with 16 threads on 8 cores, ids 0x12
        // and 0x13 both give 0x12. More visited processors than distinct values therefore means
        // that threads share a core.
        distinctCores.insert(packageIds[i] | coreIds[i]);
        distinctPackages.insert(packageIds[i]);
    }
    const std::size_t cores = std::max<std::size_t>(1, distinctCores.size());
    const std::size_t packages = std::max<std::size_t>(1, distinctPackages.size());
    const bool oneThreadPerCore = logicalPerCore == 1;
    const bool shared = visited > cores;
    if (cores > packages) return oneThreadPerCore ? 5 : (shared ? 6 : 7);
    return oneThreadPerCore ? 4 : (shared ? 1 : 2);
}

}  // namespace vorn
