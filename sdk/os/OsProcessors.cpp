// Processor placement of the OS layer over the platform's processor groups.

#include <mutex>

#include "platform/win/Win.h"
#include "sdk/os/OsProcessorGroups.h"

namespace win = vorn::win;

namespace {

// The table is built on first use and kept while the platform's processor groups stay as they
// were. It is built again when the active groups or their sizes differ from those it was built
// from (a tool or test that put this process on another simulated machine), so that a CPU number
// is never mapped by the groups of an earlier machine. gGroupLock guards the table.
std::mutex gGroupLock;
OsProcessorGroupEntry gGroupTable[OS_PROCESSOR_GROUP_SLOTS];
std::uint32_t gGroupCount = 0;
bool gGroupTableBuilt = false;

struct ActiveGroups {
    std::uint32_t counts[OS_PROCESSOR_GROUP_SLOTS] = {};
    std::uint32_t groups = 0;
};

ActiveGroups activeGroups() {
    ActiveGroups active;
    active.groups = win::GetActiveProcessorGroupCount();
    if (active.groups > OS_PROCESSOR_GROUP_SLOTS) {
        active.groups = OS_PROCESSOR_GROUP_SLOTS;
    }
    for (std::uint32_t g = 0; g < active.groups; ++g) {
        active.counts[g] = win::GetActiveProcessorCount(static_cast<win::WORD>(g));
    }
    return active;
}

bool tableDescribes(const ActiveGroups& active) {
    if (!gGroupTableBuilt || gGroupCount != active.groups) {
        return false;
    }
    for (std::uint32_t g = 0; g < active.groups; ++g) {
        if (gGroupTable[g].activeCount != active.counts[g]) {
            return false;
        }
    }
    return true;
}

// Runs `use` on the table of the platform's current groups, with the table locked.
template <typename Use>
auto withGroupTable(Use use) {
    const ActiveGroups active = activeGroups();
    std::lock_guard lock(gGroupLock);
    if (!tableDescribes(active)) {
        gGroupCount = osFillProcessorGroupTable(gGroupTable, active.counts, active.groups);
        gGroupTableBuilt = true;
    }
    return use(gGroupTable);
}

HaldenStatus lookUp(std::uint32_t logicalCpu, GROUP_AFFINITY* affinity) {
    return withGroupTable([&](const OsProcessorGroupEntry(&table)[OS_PROCESSOR_GROUP_SLOTS]) {
        return osLookUpProcessorGroup(table, logicalCpu, affinity);
    });
}

}  // namespace

std::uint32_t osFillProcessorGroupTable(OsProcessorGroupEntry (&table)[OS_PROCESSOR_GROUP_SLOTS],
                                        const std::uint32_t* activeCounts, std::uint32_t groupCount) {
    for (OsProcessorGroupEntry& entry : table) {
        entry = OsProcessorGroupEntry{OS_PROCESSOR_GROUP_FREE, 0, 0};
    }
    if (groupCount > OS_PROCESSOR_GROUP_SLOTS) {
        groupCount = OS_PROCESSOR_GROUP_SLOTS;
    }
    std::uint32_t first = 0;
    for (std::uint32_t g = 0; g < groupCount; ++g) {
        table[g] = OsProcessorGroupEntry{static_cast<std::uint8_t>(g), first, activeCounts[g]};
        first += activeCounts[g];
    }
    return groupCount;
}

HaldenStatus osLookUpProcessorGroup(const OsProcessorGroupEntry (&table)[OS_PROCESSOR_GROUP_SLOTS],
                                    std::uint32_t logicalCpu, GROUP_AFFINITY* affinity) {
    if (affinity == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    for (const OsProcessorGroupEntry& entry : table) {
        if (entry.group == OS_PROCESSOR_GROUP_FREE) {
            break;
        }
        if (logicalCpu >= entry.firstCpu && logicalCpu - entry.firstCpu < entry.activeCount) {
            const std::uint32_t bit = logicalCpu - entry.firstCpu;
            if (bit >= 64) {
                return HALDEN_FAILURE;  // a group holds at most 64 processors
            }
            *affinity = GROUP_AFFINITY{};
            affinity->Group = entry.group;
            affinity->Mask = std::uint64_t{1} << bit;
            return HALDEN_SUCCESS;
        }
    }
    return HALDEN_FAILURE;
}

std::uint32_t osInitProcessorGroups() {
    return withGroupTable(
        [](const OsProcessorGroupEntry(&)[OS_PROCESSOR_GROUP_SLOTS]) { return gGroupCount; });
}

HaldenStatus osGetCPUGroupAffinity(std::uint32_t logicalCpu, GROUP_AFFINITY* affinity) {
    return lookUp(logicalCpu, affinity);
}

HaldenStatus osBindThreadToCPU(std::uint32_t logicalCpu) {
    GROUP_AFFINITY affinity{};
    const HaldenStatus status = lookUp(logicalCpu, &affinity);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    // A refused affinity change is reported: the caller must not take readings on the wrong CPU.
    if (!win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, nullptr)) {
        return HALDEN_FAILURE;
    }
    // Let the move happen before the caller goes on.
    win::Sleep(1);
    return HALDEN_SUCCESS;
}

HaldenStatus osGetInstalledMemory(std::uint64_t* bytes) {
    if (bytes == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    win::ULONGLONG kilobytes = 0;
    if (!win::GetPhysicallyInstalledSystemMemory(&kilobytes)) {
        return HALDEN_FAILURE;
    }
    *bytes = kilobytes * 1024;
    return HALDEN_SUCCESS;
}
