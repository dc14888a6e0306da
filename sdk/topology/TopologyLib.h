// The topology library: how the logical processors of the machine are arranged (packages, cores,
// hardware threads, processor groups, hybrid core types) and which OS processor number each one
// has. Everything is enumerated once, by the first LibTopologyInit of the process, from the APIC
// id of every logical processor (CPUID through the hardware access library, with the thread
// bound to each processor in turn) and from the operating system's own view; callers copy the
// result out with LibTopologygetProcDetails.
//
// An OS processor number is a global index of the active logical processors, counted processor
// group by processor group and, within a group, by bit position of the group's mask.
//
// Every operation answers a HaldenStatus. LibTopologyInit and LibTopologyTerminate are
// serialised by the library; after initialisation the details are read-only and the lookups read
// them from any thread.
#pragma once

#include <cstdint>

#include "sdk/status/HaldenStatus.h"

// Entries of every per-processor table; a machine with this many active logical processors or
// more is refused, so that each OS-number list keeps room for its terminator.
inline constexpr std::uint32_t TOPOLOGY_MAX_PROCESSORS = 2048;
// Cores per package that the per-core thread table holds.
inline constexpr std::uint32_t TOPOLOGY_MAX_CORES_PER_PACKAGE = 2048;
// Packages and processor groups in the OS-view arrays.
inline constexpr std::uint32_t TOPOLOGY_MAX_PACKAGES = 32;
inline constexpr std::uint32_t TOPOLOGY_MAX_GROUPS = 32;
// Terminator of the OS-number lists.
inline constexpr std::uint16_t TOPOLOGY_LIST_END = 255;

// One logical processor. The APIC view fills the first five fields (package, core and thread
// are the ids taken from the APIC id); the OS view fills package and core ordinals, APIC id,
// index within package, global index, group and stepping.
struct LogicalProcRecord {
    std::uint32_t osProcessor;
    std::uint32_t package;
    std::uint32_t core;
    std::uint32_t thread;
    std::uint32_t apicId;
    std::uint32_t indexInPackage;
    std::uint32_t globalIndex;
    std::uint32_t group;
    std::uint32_t stepping;
};
static_assert(sizeof(LogicalProcRecord) == 36);

// The processor details that callers receive (they allocate it; the library copies into it).
struct ProcDetails {
    std::uint16_t LogicalCoreCount;
    std::uint16_t PhysicalCoreCount;
    std::uint16_t PhysicalProcessorCount;
    // OS processor numbers of the first threads of the cores, increasing, then 255.
    std::uint16_t primaryThreads[TOPOLOGY_MAX_PROCESSORS];
    // OS processor numbers of the other threads, increasing, then 255.
    std::uint16_t secondaryThreads[TOPOLOGY_MAX_PROCESSORS];
    LogicalProcRecord apicView[TOPOLOGY_MAX_PROCESSORS];  // entry n for OS processor n
    // The OS view.
    std::uint32_t packageCount;
    std::uint32_t maxProcessorCount;
    std::uint32_t activeProcessorCount;
    std::int32_t logicalPerPackage[TOPOLOGY_MAX_PACKAGES];
    std::int32_t threadsPerCore;
    std::int32_t coresPerPackage[TOPOLOGY_MAX_PACKAGES];
    std::uint32_t maxGroupCount;
    std::uint32_t activeGroupCount;
    std::uint32_t numaNodeCount;
    std::uint64_t groupMask[TOPOLOGY_MAX_GROUPS];
    std::int32_t groupProcessorCount[TOPOLOGY_MAX_GROUPS];
    LogicalProcRecord osView[TOPOLOGY_MAX_PROCESSORS];  // entry n for global index n
    // In the copies handed to callers: the library's full OS view, valid until the process ends.
    ProcDetails* serverProcInfo;
};

// The core type of one logical processor of a hybrid processor.
inline constexpr std::uint32_t CORE_TYPE_NAME_SIZE = 10;
struct CoreTypeInfo {
    std::uint32_t number;            // logical processor number
    char name[CORE_TYPE_NAME_SIZE];  // "Quindle", "Pebblet", "Kestrix", "Core" or "None"
    std::uint32_t nativeModelId;     // CPUID leaf 0x1A EAX bits 23:0
};

// A bit set of OS processor numbers: bit p is bit (p mod 8) of byte p / 8.
struct GenericAffinityMask {
    std::uint32_t byteCount;
    std::uint8_t* bytes;
};

// Lifecycle.
HaldenStatus LibTopologyInit();
HaldenStatus LibTopologyTerminate();
HaldenStatus GetTopologyLibVersion(LibVersion* destination);

// Copies the details of the first initialisation into the caller's record.
HaldenStatus LibTopologygetProcDetails(ProcDetails* pProcdetails);
// CPUID leaf 7 EDX bit 15 of CPU 0; needs no initialisation.
HaldenStatus IsHybridTopology(std::uint32_t* hybrid);
// An array of `count` pointers to the core types of the logical processors in processor order
// (null and 0 on a processor that is not hybrid). The caller frees the array with os_free; the
// records stay the library's.
HaldenStatus GetHeteroCoreTypes(CoreTypeInfo*** types, std::uint32_t* count);

// The OS processor number of the n-th logical processor of package `socket`.
HaldenStatus GetOSThreadforLogicalCore(std::uint32_t socket, std::uint32_t n, std::int32_t* out);
// The OS processor number of the first thread of the n-th core of package `socket`.
HaldenStatus GetOSThreadforPhysicalCore(std::uint32_t socket, std::uint32_t n, std::int32_t* out);

// Generic affinity masks.
HaldenStatus AllocateGenericAffinityMask(GenericAffinityMask* mask, std::uint32_t highestProcessor);
HaldenStatus SetGenericAffinityBit(GenericAffinityMask* mask, std::uint32_t processor);
// 1 when set, 0 when not, 255 beyond the mask.
std::uint32_t TestGenericAffinityBit(const GenericAffinityMask* mask, std::uint32_t processor);
void FreeGenericAffinityMask(GenericAffinityMask* mask);

// Bit operations of the APIC id decomposition.
// The mask covering `count` items and its width: count 1 gives width 0 and mask 0, 2 gives 1 and
// 0x1, 3 and 4 give 2 and 0x3; count 0 and counts above 2^30 give 31 and 0xFFFFFFFF.
std::uint32_t createMask(std::uint32_t count, std::uint32_t* width);
// Bits to..from of value, shifted down.
std::uint32_t getBitsFromDWORD(std::uint32_t value, std::uint32_t from, std::uint32_t to);
// The highest set bit of value into index: 1; 0 (index unchanged) when value is 0.
std::uint32_t myBitScanReverse(std::uint32_t* index, std::uint32_t value);
