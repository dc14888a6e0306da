// What the two halves of the topology library share: the enumeration (Topology.cpp) and the
// processor groups and OS threads (TopologyWin.cpp). Not for callers of the library.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/topology/TopologyLib.h"
#include "sdk/trace/Trace.h"

namespace topology_detail {

// The n-th enumerated logical processor.
struct ApicAffOrdEntry {
    std::uint32_t apicId;
    std::uint32_t osProcessor;
    std::uint32_t packageId;
    std::uint32_t coreId;
    std::uint32_t smtId;
    std::uint32_t packageOrdinal;
    std::uint32_t coreOrdinal;
    std::uint32_t threadOrdinal;
};

struct CountTable {
    std::uint32_t dim0 = 0;
    std::uint32_t* data = nullptr;
};

struct ThreadCountTable {
    std::uint32_t dim0 = 0;
    std::uint32_t dim1 = 0;
    std::int32_t* data = nullptr;  // element package ordinal * dim1 + core ordinal
};

struct EnumerationState {
    ApicAffOrdEntry* ApicAffOrdMapping = nullptr;
    CountTable perPkg_detectedCoresCount;
    ThreadCountTable perCore_detectedThreadsCount;
    std::uint32_t error = 0;
    std::uint32_t osProcessorCount = 0;
    std::uint32_t leafB = 0;
    std::uint32_t packageCount = 0;
    std::int32_t coreCount = 0;
    std::uint32_t enumeratedCount = 0;
    std::uint32_t smtIdMask = 0;
    std::uint32_t pkgIdMask = 0;
    std::uint32_t coreIdMask = 0;
    std::int32_t pkgIdShift = 0;
    std::int32_t smtIdWidth = 0;
    GenericAffinityMask processAffinity{0, nullptr};
    // The logical processors per package of a legacy derivation without the core leaf (leaf 4),
    // whose split into cores and threads waits for the OS view; 0 otherwise.
    std::uint32_t legacyLogical = 0;
};

// Library state, owned by Topology.cpp. Written only inside LibTopologyInit and
// LibTopologyTerminate, which the library's lifecycle lock serialises.
extern DebugHandle* traceHandle;
extern EnumerationState* glbl_ptr;
extern std::uint32_t apicIdTable[TOPOLOGY_MAX_PROCESSORS];
extern ProcDetails osViewRecord;
extern ProcDetails* osViewPointer;
extern ProcDetails libraryDetails;
extern LogicalProcRecord* apicViewTable;
extern std::int32_t useCount;
extern bool hybridMachine;

// Decomposes OS processor p as the n-th enumerated processor.
HaldenStatus ParseIDS4EachThread(std::uint32_t p, std::uint32_t n);
// The APIC id of a processor (leaf 0xB EDX, else leaf 1 EBX 31:24); 0 when it cannot be read.
std::uint32_t GetApicID(std::uint32_t cpu);

// The walk over the OS processors: the enumerated count, or a failure (5).
HaldenStatus QueryParseSubIDs(std::uint32_t* enumerated);
// The processor-group check; reports through the error word.
void SetChkProcessAffinityConsistency(std::uint32_t osProcessorCount);
// After the OS view: a legacy derivation without the core leaf takes its threads per core from
// the OS view, so that the cores of the APIC ids are the machine's.
void CPUTopologyLegacyCoresFromOsView();
// The OS view.
HaldenStatus GetServerProcInfo();

// The hardware access lifecycle (PlexaInitialize and PlexaTerminate unless a test replaced them).
std::uint32_t hardwareInitialize();
std::uint32_t hardwareTerminate();

}  // namespace topology_detail
