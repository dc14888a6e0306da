#pragma once
// Processors, processor groups, NUMA nodes and affinity, served from the machine profile (not the
// host). Affinity is virtual: each thread carries its simulated group and mask, and its host
// thread is pinned, best effort, to host CPU (n mod host CPU count) for each simulated CPU n.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;
inline constexpr BYTE LTP_PC_SMT = 0x1;

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    WORD Group;
    WORD Reserved[3];
};
using PGROUP_AFFINITY = GROUP_AFFINITY*;

struct PROCESSOR_NUMBER {
    WORD Group;
    BYTE Number;
    BYTE Reserved;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;

enum LOGICAL_PROCESSOR_RELATIONSHIP : std::uint32_t {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
    RelationGroup = 4,
    RelationProcessorDie = 5,
    RelationNumaNodeEx = 6,
    RelationProcessorModule = 7,
    RelationAll = 0xFFFF,
};

enum PROCESSOR_CACHE_TYPE : std::uint32_t {
    CacheUnified = 0,
    CacheInstruction = 1,
    CacheData = 2,
    CacheTrace = 3
};

struct PROCESSOR_RELATIONSHIP {
    BYTE Flags;            // LTP_PC_SMT when the core runs more than one thread
    BYTE EfficiencyClass;  // higher is faster
    BYTE Reserved[20];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask[1];  // GroupCount entries
};

struct NUMA_NODE_RELATIONSHIP {
    DWORD NodeNumber;
    BYTE Reserved[18];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask;  // the first of GroupCount entries
};

struct CACHE_RELATIONSHIP {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD CacheSize;
    PROCESSOR_CACHE_TYPE Type;
    BYTE Reserved[18];
    WORD GroupCount;
    GROUP_AFFINITY GroupMask;
};

struct PROCESSOR_GROUP_INFO {
    BYTE MaximumProcessorCount;
    BYTE ActiveProcessorCount;
    BYTE Reserved[38];
    KAFFINITY ActiveProcessorMask;
};

struct GROUP_RELATIONSHIP {
    WORD MaximumGroupCount;
    WORD ActiveGroupCount;
    BYTE Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];  // ActiveGroupCount entries
};

// One record; records follow each other, each `Size` bytes long.
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    DWORD Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        NUMA_NODE_RELATIONSHIP NumaNode;
        CACHE_RELATIONSHIP Cache;
        GROUP_RELATIONSHIP Group;
    };
};
using PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*;

static_assert(sizeof(GROUP_AFFINITY) == 16);
static_assert(sizeof(PROCESSOR_RELATIONSHIP) == 40);
static_assert(sizeof(CACHE_RELATIONSHIP) == 48);
static_assert(sizeof(GROUP_RELATIONSHIP) == 72);
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) == 80);

// Counts (0 with ERROR_INVALID_PARAMETER for a group that does not exist).
DWORD GetActiveProcessorCount(WORD groupNumber);
DWORD GetMaximumProcessorCount(WORD groupNumber);
WORD GetActiveProcessorGroupCount();
WORD GetMaximumProcessorGroupCount();
BOOL GetNumaHighestNodeNumber(PULONG highestNodeNumber);
BOOL GetNumaNodeProcessorMaskEx(USHORT node, PGROUP_AFFINITY processorMask);

// Records of `relationship`, in this order for RelationAll: each package followed by its cores
// (each core followed by its caches) and the package's last-level cache, then the NUMA nodes, then
// the group record. Too small a buffer: FALSE, ERROR_INSUFFICIENT_BUFFER and the needed length.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD returnedLength);

// Affinity of the calling thread (GetCurrentThread()) and of this process (GetCurrentProcess()).
BOOL GetThreadGroupAffinity(HANDLE thread, PGROUP_AFFINITY groupAffinity);
BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* groupAffinity, PGROUP_AFFINITY previous);
// SetThreadGroupAffinity for the driver's requests alone: the simulated affinity, and so the
// processor the thread's register requests name, changes; the host thread stays where it runs. For
// a binding that only chooses the processor of its requests, where moving the host thread is a wait
// for the scheduler that gains nothing. Meant for one processor: with several, the thread's requests
// name the one its host CPU stands for only by chance.
BOOL SetThreadRequestAffinity(HANDLE thread, const GROUP_AFFINITY* groupAffinity, PGROUP_AFFINITY previous);
// Mask within the thread's group; a mask naming absent processors fails with ERROR_INVALID_PARAMETER.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
BOOL GetProcessGroupAffinity(HANDLE process, USHORT* groupCount, USHORT* groupArray);
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask);
BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask);

DWORD GetCurrentProcessorNumber();  // number within the current group
void GetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number);

// The simulated logical CPU (numbered across groups) the calling thread runs on: the single CPU
// of its mask, else the CPU of its mask that the host CPU it runs on stands for.
unsigned currentLogicalCpu();

}  // namespace vorn::win
