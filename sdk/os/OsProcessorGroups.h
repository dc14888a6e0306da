#pragma once
// The OS layer's processor-group table: the system-wide logical CPU number maps to a group and a
// bit, CPUs being numbered consecutively across the active groups in group order.

#include <cstdint>

#include "sdk/os/OsLayer.h"

inline constexpr std::uint32_t OS_PROCESSOR_GROUP_SLOTS = 32;
inline constexpr std::uint8_t OS_PROCESSOR_GROUP_FREE = 255;

struct OsProcessorGroupEntry {
    std::uint8_t group;         // OS_PROCESSOR_GROUP_FREE marks a free entry
    std::uint32_t firstCpu;     // system-wide number of the group's first logical CPU
    std::uint32_t activeCount;  // active logical CPUs of the group
};

// Fills a table from the active CPU count of each group (at most 32 groups are served) and
// answers the number of groups entered.
std::uint32_t osFillProcessorGroupTable(OsProcessorGroupEntry (&table)[OS_PROCESSOR_GROUP_SLOTS],
                                        const std::uint32_t* activeCounts, std::uint32_t groupCount);
// Group and one-bit mask of a CPU in a table; 5 for a CPU outside every active group.
HaldenStatus osLookUpProcessorGroup(const OsProcessorGroupEntry (&table)[OS_PROCESSOR_GROUP_SLOTS],
                                    std::uint32_t logicalCpu, GROUP_AFFINITY* affinity);
