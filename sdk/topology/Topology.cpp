// The topology library's enumeration: the APIC id fields, the decomposition of every logical
// processor, the hierarchy of packages, cores and threads, the library details, core types and
// the lifecycle.

#include <cstring>
#include <mutex>
#include <new>

#include "platform/win/Win.h"
#include "sdk/containers/Containers.h"
#include "sdk/os/OsLayer.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/topology/TopologyInternal.h"
#include "sdk/topology/TopologyLib.h"
#include "sdk/topology/TopologySeams.h"

namespace win = vorn::win;

namespace topology_detail {

// Null until firstInitialisation registers the trace package, and null again once the last user
// has left. Registration may fail without stopping the library, so code here must cope with a null
// handle while it is initialised too.
DebugHandle* traceHandle = nullptr;
// The working state of the enumeration: masks, shifts, tables and counts. It exists from the
// middle of firstInitialisation until the last LibTopologyTerminate. Most helpers below
// dereference it without a test, so they may run only in that span; GetApicID and FreeArrays do
// test it.
EnumerationState* glbl_ptr = nullptr;
// Indexed by OS processor number. ParseIDS4EachThread takes the APIC id from here and does not
// read CPUID itself, so a processor's slot must be filled before that call.
std::uint32_t apicIdTable[TOPOLOGY_MAX_PROCESSORS] = {};
ProcDetails osViewRecord{};
ProcDetails* osViewPointer = nullptr;
ProcDetails libraryDetails{};
// One record per OS processor, indexed by processor number, while ApicAffOrdMapping is indexed by
// enumeration order. AllocArrays creates it, fillLibraryDetails copies it out and FreeArrays
// releases it.
LogicalProcRecord* apicViewTable = nullptr;
// Successful LibTopologyInit calls not yet matched by a LibTopologyTerminate. Read and changed
// under lifecycleLock; it becomes 1 only as the very last step of a first initialisation.
std::int32_t useCount = 0;
bool hybridMachine = false;

}  // namespace topology_detail

using namespace topology_detail;

namespace {

constexpr const char* kTracePackage = "TopologyLib";
constexpr const char* kCoreTypeListName = "CoreTypeStructList";

// Serialises LibTopologyInit, LibTopologyTerminate and the copy of the details; the lookups
// read the details without it (they do not change while the library is initialised).
std::mutex lifecycleLock;

// Holds pointers to CoreTypeInfo blocks from zeroedBlock. UnInitContainer is called after
// freeCoreTypes has released those blocks. The list exists on every initialised machine but
// receives records only on a hybrid one.
ContainerHandle_t* coreTypeList = nullptr;
// All zero until a first initialisation has got past the hardware access start. Termination does
// not clear it, so the version stays readable afterwards.
LibVersion libraryVersion{};

// The seam of the hardware access lifecycle, with its own lock.
std::mutex seamLock;
TopologyHardwareAccess accessSeam;

struct CoreTypeName {
    std::uint32_t type;
    const char* name;
};
// Keyed by the top byte of EAX from CPUID leaf 0x1A. The values need not be contiguous, since
// coreTypeName searches the table in order.
constexpr CoreTypeName kCoreTypeNames[] = {
    {0x10, "Quindle"},
    {0x20, "Pebblet"},
    {0x30, "Kestrix"},
    {0x40, "Core"},
};
// The name for a type byte that kCoreTypeNames does not list, zero included.
constexpr const char* kCoreTypeOther = "None";

// The record carries data both ways: the leaf goes in through EAX and the subleaf through ECX, and
// the results overwrite them. It is cleared first so that no earlier answer leaks into the input
// registers.
HaldenStatus readCpuid(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf, CPUIDRecord* record) {
    *record = CPUIDRecord{};
    record->eax = leaf;
    record->ecx = subleaf;
    return ReadCPUID(cpu, record);
}

// Answers null when the allocation fails, so each caller tests the result. The zeroes matter: the
// hierarchy counters start from them, and text copied into a block with one byte spared stays
// NUL-terminated.
void* zeroedBlock(std::size_t bytes) {
    void* block = os_malloc(bytes);
    if (block != nullptr) {
        std::memset(block, 0, bytes);
    }
    return block;
}

// ---- APIC id fields --------------------------------------------------------------------------

HaldenStatus CPUTopologyLeafBConstants() {
    // Derives the masks from the shifts that leaf 0xB reports per level. With an SMT shift of 1
    // and a core shift of 4, smtIdMask is 0x1, the combined mask 0xF, coreIdMask 0xE and pkgIdMask
    // 0xFFFFFFF0. Every processor is later split with these fields, though they are read from
    // processor 0 alone.
    EnumerationState& g = *glbl_ptr;
    bool smtSeen = false, coreSeen = false;
    std::uint32_t coreAndSmtMask = 0;
    // Leaf 0xB lists at most one level per bit of the APIC id; a leaf that never ends is refused.
    for (std::uint32_t subleaf = 0;; ++subleaf) {
        if (subleaf >= 32) {
            g.error = 1;
            break;
        }
        CPUIDRecord record{};
        const HaldenStatus status = readCpuid(0, 0xB, subleaf, &record);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
            return status;
        }
        // A level with no logical processors marks the end of the list.
        if (record.ebx == 0) {
            break;
        }
        // Bits 8 to 15 of ECX give the level type: 1 for SMT, 2 for core. Other types are passed
        // over, so the package shift always comes from the core level.
        const std::uint32_t type = getBitsFromDWORD(record.ecx, 8, 15);
        const std::uint32_t shift = getBitsFromDWORD(record.eax, 0, 4);
        if (type == 1) {
            g.smtIdMask = ~(0xFFFFFFFFu << (shift % 32));
            g.smtIdWidth = static_cast<std::int32_t>(shift);
            smtSeen = true;
        } else if (type == 2) {
            coreAndSmtMask = ~(0xFFFFFFFFu << (shift % 32));
            g.pkgIdShift = static_cast<std::int32_t>(shift);
            g.pkgIdMask = 0xFFFFFFFFu << (shift % 32);
            coreSeen = true;
        }
    }
    if (smtSeen && coreSeen) {
        // Both masks start at bit 0, so the exclusive-or removes the SMT bits and leaves the core
        // bits in place, not yet shifted down.
        g.coreIdMask = g.smtIdMask ^ coreAndSmtMask;
    } else if (smtSeen) {
        // With no core level, everything above the SMT bits is package id, and each package has
        // the single core id 0.
        g.coreIdMask = 0;
        g.pkgIdShift = g.smtIdWidth;
        g.pkgIdMask = ~g.smtIdMask;
    } else {
        DEBUG_ERROR(traceHandle, "Core and SMT Mask not detected , something wrong with SW or Hardware");
        g.error = 1;
    }
    // Catches both a list that never ended and a missing SMT level. The flag stays set in the
    // state, so later steps that test it refuse as well.
    if (g.error != 0) {
        DEBUG_ERROR(traceHandle, "\n thread reported failure and error ");
        return HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

// The legacy fields of `threads` per core and `cores` per package.
void setLegacyFields(std::uint32_t threads, std::uint32_t cores) {
    // Builds the fields from counts, each rounded up to a power of two. For 2 threads and 4 cores,
    // smtIdMask is 0x1, the core mask 0x3 moves up one bit to 0x6, pkgIdShift is 3 and pkgIdMask
    // is 0xFFFFFFF8.
    EnumerationState& g = *glbl_ptr;
    std::uint32_t smtWidth = 0, coreWidth = 0;
    g.smtIdMask = createMask(threads, &smtWidth);
    g.coreIdMask = createMask(cores, &coreWidth);
    g.smtIdWidth = static_cast<std::int32_t>(smtWidth);
    g.pkgIdShift = static_cast<std::int32_t>(coreWidth + smtWidth);
    // createMask answers a mask that starts at bit 0; core bits sit above the thread bits. The
    // package mask below is the complement of both, so it has to be computed after this shift.
    g.coreIdMask <<= (smtWidth % 32);
    g.pkgIdMask = ~(g.coreIdMask | g.smtIdMask);
}

// Used when leaf 0xB gives nothing. Leaf 1 tells the logical processors per package and leaf 4 the
// cores: 16 logical processors with 7 in bits 26 to 31 of leaf 4's EAX give 8 cores of 2 threads.
HaldenStatus CPUTopologyLegacyConstants(const CPUIDRecord& leaf1, std::uint32_t maxLeaf) {
    EnumerationState& g = *glbl_ptr;
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "IA32 RegBlock 0x%x MaxCPUID %d", leaf1.ebx,
                static_cast<int>(maxLeaf));
    const std::uint32_t logical = getBitsFromDWORD(leaf1.ebx, 16, 23);
    std::uint32_t cores = 1;
    std::uint32_t threads = logical;
    // Without leaf 4 the identification tells no cores apart: one core of every logical processor
    // until the OS view tells the threads per core (CPUTopologyLegacyCoresFromOsView).
    g.legacyLogical = maxLeaf >= 4 ? 0 : logical;
    if (maxLeaf >= 4) {
        CPUIDRecord leaf4{};
        const HaldenStatus status = readCpuid(0, 4, 0, &leaf4);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
            return status;
        }
        // The field holds the count less one, so the sum is at least 1 and the division below
        // never divides by zero.
        cores = getBitsFromDWORD(leaf4.eax, 26, 31) + 1;
        threads = logical / cores;
    }
    setLegacyFields(threads, cores);
    return HALDEN_SUCCESS;
}

// Chooses how the APIC id is split and fills the masks in glbl_ptr. It must run before any id is
// decomposed. GetApicID relies on the leafB flag set here to pick the matching leaf, since the
// masks and the id have to come from the same source.
HaldenStatus CPUTopologyParams() {
    EnumerationState& g = *glbl_ptr;
    CPUIDRecord leaf0{};
    HaldenStatus status = readCpuid(0, 0, 0, &leaf0);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
        return status;
    }
    const std::uint32_t maxLeaf = leaf0.eax;
    // Leaf 0 gives the highest basic leaf. Reaching 11 is not enough by itself: a zero EBX in leaf
    // 0xB means the leaf carries no topology, and the legacy leaves are used instead.
    if (maxLeaf >= 11) {
        CPUIDRecord leafB{};
        status = readCpuid(0, 0xB, 0, &leafB);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
            return status;
        }
        g.leafB = leafB.ebx != 0 ? 1 : 0;
    }
    CPUIDRecord leaf1{};
    status = readCpuid(0, 1, 0, &leaf1);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
        return status;
    }
    // Bit 28 of EDX says that a package may hold more than one logical processor. Without it, the
    // counts in leaf 1 have no meaning and the fields are fixed below.
    if (getBitsFromDWORD(leaf1.edx, 28, 28) != 0) {
        status = g.leafB ? CPUTopologyLeafBConstants() : CPUTopologyLegacyConstants(leaf1, maxLeaf);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
    } else {
        // One logical processor per package: the whole APIC id is the package id.
        g.smtIdMask = 0;
        g.smtIdWidth = 0;
        g.coreIdMask = 0;
        g.pkgIdMask = 0xFFFFFFFFu;
        g.pkgIdShift = 0;
    }
    if (g.error != 0) {
        DEBUG_ERROR(traceHandle, "\n error detected ");
        return HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

// ---- Tables ----------------------------------------------------------------------------------

void FreeArrays() {
    // The tables are reached through glbl_ptr, so this must run before that block is freed;
    // afterwards it would return here and leave them behind. Pointers and dimensions are reset
    // too, which lets it cope with tables that AllocArrays only partly built.
    if (glbl_ptr == nullptr) {
        return;
    }
    os_free(glbl_ptr->ApicAffOrdMapping);
    glbl_ptr->ApicAffOrdMapping = nullptr;
    os_free(glbl_ptr->perPkg_detectedCoresCount.data);
    glbl_ptr->perPkg_detectedCoresCount = CountTable{};
    os_free(glbl_ptr->perCore_detectedThreadsCount.data);
    glbl_ptr->perCore_detectedThreadsCount = ThreadCountTable{};
    FreeGenericAffinityMask(&glbl_ptr->processAffinity);
    os_free(apicViewTable);
    apicViewTable = nullptr;
}

// Sizes every table for one entry more than the processors: 8 processors give 9 entries. On
// failure it frees nothing, and what was already allocated waits for abandonInitialisation to call
// FreeArrays.
HaldenStatus AllocArrays(std::uint32_t count) {
    EnumerationState& g = *glbl_ptr;
    const std::size_t n = std::size_t{count} + 1;
    g.ApicAffOrdMapping = static_cast<ApicAffOrdEntry*>(zeroedBlock(n * sizeof(ApicAffOrdEntry)));
    if (g.ApicAffOrdMapping == nullptr) {
        DEBUG_ERROR(traceHandle, "\n Error. ApicAffOrdMapping could not have memory allocated ");
        return HALDEN_FAILURE;
    }
    g.perPkg_detectedCoresCount.data = static_cast<std::uint32_t*>(zeroedBlock(n * sizeof(std::uint32_t)));
    if (g.perPkg_detectedCoresCount.data == nullptr) {
        DEBUG_ERROR(traceHandle, "\n Error. perPkg_detectedCoresCount data could not have memory allocated ");
        return HALDEN_FAILURE;
    }
    g.perPkg_detectedCoresCount.dim0 = static_cast<std::uint32_t>(n);
    // A flat two-dimensional table: core k of package h is at h * dim1 + k, with dim1 fixed at
    // TOPOLOGY_MAX_CORES_PER_PACKAGE. AnalyzeCPUHierarchy must index it with the same width.
    g.perCore_detectedThreadsCount.data =
        static_cast<std::int32_t*>(zeroedBlock(n * TOPOLOGY_MAX_CORES_PER_PACKAGE * sizeof(std::int32_t)));
    if (g.perCore_detectedThreadsCount.data == nullptr) {
        DEBUG_ERROR(traceHandle,
                    "\n Error. perCore_detectedThreadsCount data could not have memory allocated ");
        return HALDEN_FAILURE;
    }
    g.perCore_detectedThreadsCount.dim0 = static_cast<std::uint32_t>(n);
    g.perCore_detectedThreadsCount.dim1 = TOPOLOGY_MAX_CORES_PER_PACKAGE;
    apicViewTable = static_cast<LogicalProcRecord*>(zeroedBlock(n * sizeof(LogicalProcRecord)));
    if (apicViewTable == nullptr) {
        DEBUG_ERROR(traceHandle, "\n Error. allocating memory  ");
        return HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

// Turns sparse ids into dense ordinals, numbered by first appearance. Entries with package and
// core ids (0,0), (0,0), (0,4), (0,4) get core ordinals 0, 0, 1, 1 and thread ordinals 0, 1, 0, 1,
// leaving one package and two cores. The counts are added to, not reset, so it expects freshly
// zeroed tables and state.
HaldenStatus AnalyzeCPUHierarchy(std::uint32_t n) {
    EnumerationState& g = *glbl_ptr;
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "mappings %d", static_cast<int>(n));
    if (n == 0) {
        return HALDEN_FAILURE;
    }
    // One row of core ids per possible package. There are never more packages than entries, so
    // the rows stop at n whatever the package shift allows.
    const std::uint64_t shiftRows = g.pkgIdShift >= 31
                                        ? (std::uint64_t{1} << 31)
                                        : (std::uint64_t{1} << static_cast<unsigned>(g.pkgIdShift));
    const std::uint64_t rows = shiftRows < n ? shiftRows : n;
    const std::uint64_t ckDim = std::uint64_t{n} * rows;
    // Scratch lists for the search: packageIds[h] is the id behind package ordinal h, and the
    // cores of package h occupy the row of n entries starting at coreIds[h * n].
    auto* packageIds = static_cast<std::uint32_t*>(zeroedBlock(std::size_t{n} * sizeof(std::uint32_t)));
    auto* coreIds =
        static_cast<std::uint32_t*>(zeroedBlock(static_cast<std::size_t>(ckDim) * sizeof(std::uint32_t)));
    if (packageIds == nullptr || coreIds == nullptr) {
        DEBUG_ERROR(traceHandle, "\n memory allocation failed ");
        os_free(packageIds);
        os_free(coreIds);
        return HALDEN_FAILURE;
    }
    HaldenStatus status = HALDEN_SUCCESS;
    std::uint32_t packagesSeen = 0;
    std::uint32_t* coresIn = g.perPkg_detectedCoresCount.data;
    std::int32_t* threadsIn = g.perCore_detectedThreadsCount.data;
    const std::uint32_t dim1 = g.perCore_detectedThreadsCount.dim1;
    // The count tables have one entry more than the OS processors, so an enumeration no larger
    // than the processor count passes.
    if (n >= g.perCore_detectedThreadsCount.dim0) {
        DEBUG_ERROR(traceHandle, "\n error. Too large 1st dimension %d which is bigger than %d",
                    static_cast<int>(n), static_cast<int>(g.perCore_detectedThreadsCount.dim0));
        status = HALDEN_FAILURE;
    }
    // Failures leave the loop by status or break and never return from inside it, because both
    // scratch lists are freed after it.
    for (std::uint32_t i = 0; i < n && status == HALDEN_SUCCESS; ++i) {
        ApicAffOrdEntry& e = g.ApicAffOrdMapping[i];
        std::uint32_t h = 0;
        // A linear search over the packages met so far; ending with h equal to packagesSeen means
        // a new package.
        while (h < packagesSeen && packageIds[h] != e.packageId) {
            ++h;
        }
        if (h < packagesSeen) {
            e.packageOrdinal = h;
            if (coresIn[h] >= TOPOLOGY_MAX_CORES_PER_PACKAGE) {
                DEBUG_ERROR(traceHandle, "\n error. Too large 2nd dimension %d which is bigger than %d",
                            static_cast<int>(coresIn[h]), static_cast<int>(TOPOLOGY_MAX_CORES_PER_PACKAGE));
                status = HALDEN_NO_MEMORY;
                break;
            }
            std::uint32_t k = 0;
            // Core ids are compared within this package's row only, since the same core id may
            // occur in several packages.
            const std::uint32_t* row = coreIds + std::uint64_t{h} * n;
            while (k < coresIn[h] && row[k] != e.coreId) {
                ++k;
            }
            if (k < coresIn[h]) {
                e.coreOrdinal = k;
                // The count before the increment is the ordinal: with one thread already seen,
                // this one becomes thread 1 and the count becomes 2.
                e.threadOrdinal = static_cast<std::uint32_t>(threadsIn[std::uint64_t{h} * dim1 + k]);
                ++threadsIn[std::uint64_t{h} * dim1 + k];
            } else {
                const std::uint64_t at = std::uint64_t{h} * n + coresIn[h];
                if (at >= ckDim) {
                    DEBUG_ERROR(traceHandle, "\n error. h* numMappings + core = %d and ckDim= %d",
                                static_cast<int>(at), static_cast<int>(ckDim));
                    status = HALDEN_FAILURE;
                    break;
                }
                coreIds[at] = e.coreId;
                // The count is written at the index of the new core before coresIn[h] grows; the
                // new core's ordinal is that same old value.
                threadsIn[std::uint64_t{h} * dim1 + coresIn[h]] = 1;
                e.coreOrdinal = coresIn[h];
                e.threadOrdinal = 0;
                ++g.coreCount;
                ++coresIn[h];
            }
        } else {
            h = packagesSeen;
            const std::uint64_t at = std::uint64_t{n} * h;
            if (at >= ckDim) {
                DEBUG_ERROR(traceHandle,
                            "\n error. maxPackageDetetcted= %d numMappings= %d maxPackageDetetcted* "
                            "numMappings + 0 = %d "
                            "and ckDim= %d",
                            static_cast<int>(h), static_cast<int>(n), static_cast<int>(at),
                            static_cast<int>(ckDim));
                status = HALDEN_FAILURE;
                break;
            }
            coreIds[at] = e.coreId;
            if (h >= g.perPkg_detectedCoresCount.dim0) {
                DEBUG_ERROR(
                    traceHandle,
                    "\n error. maxPackageDetetcted(%d) >= glbl_ptr->perPkg_detectedCoresCount.dim[0](%d)",
                    static_cast<int>(h), static_cast<int>(g.perPkg_detectedCoresCount.dim0));
                status = HALDEN_FAILURE;
                break;
            }
            packageIds[h] = e.packageId;
            // The entry that reveals a package also supplies its first core and first thread, so
            // all three counts start here and the core total grows with the package total.
            coresIn[h] = 1;
            threadsIn[std::uint64_t{h} * dim1] = 1;
            e.packageOrdinal = h;
            e.coreOrdinal = 0;
            e.threadOrdinal = 0;
            ++g.coreCount;
            ++packagesSeen;
        }
    }
    g.packageCount = packagesSeen;
    os_free(packageIds);
    os_free(coreIds);
    if (status != HALDEN_SUCCESS) {
        g.error = 1;
    }
    return status;
}

HaldenStatus BuildSystemTopologyTables() {
    // The order is fixed: the tables must exist before QueryParseSubIDs fills them, the masks must
    // be known before ids are split, and the hierarchy needs the finished entries. Nothing is
    // freed on failure; firstInitialisation undoes a partial build.
    EnumerationState& g = *glbl_ptr;
    g.osProcessorCount = win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
    DEBUG_INFO(traceHandle, "OS supported CoreCount = %d", static_cast<int>(g.osProcessorCount));
    HaldenStatus status = AllocArrays(g.osProcessorCount);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    status = CPUTopologyParams();
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    std::uint32_t enumerated = 0;
    status = QueryParseSubIDs(&enumerated);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    status = AnalyzeCPUHierarchy(enumerated);
    if (g.error != 0 || status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n Error. AnalyzeCPUHierarchy failed ");
        return status != HALDEN_SUCCESS ? status : HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

HaldenStatus LibTopologyBuild() {
    return BuildSystemTopologyTables();
}

// Gathers the public record from two sources: the processor, package and core totals come from the
// APIC enumeration, while packageCount, threadsPerCore and the per-package lists come from the OS
// view. The two package counts are therefore independent.
void fillLibraryDetails() {
    const EnumerationState& g = *glbl_ptr;
    std::memset(&libraryDetails, 0, sizeof libraryDetails);
    libraryDetails.LogicalCoreCount = static_cast<std::uint16_t>(g.osProcessorCount);
    libraryDetails.PhysicalProcessorCount = static_cast<std::uint16_t>(g.packageCount);
    libraryDetails.PhysicalCoreCount = static_cast<std::uint16_t>(g.coreCount);
    libraryDetails.packageCount = osViewRecord.packageCount;
    libraryDetails.threadsPerCore = osViewRecord.threadsPerCore;
    // The OS view's count is bounded by the size of the arrays as well, so a larger count leaves
    // the rest out.
    for (std::uint32_t k = 0; k < osViewRecord.packageCount && k < TOPOLOGY_MAX_PACKAGES; ++k) {
        libraryDetails.coresPerPackage[k] = osViewRecord.coresPerPackage[k];
        libraryDetails.logicalPerPackage[k] = osViewRecord.logicalPerPackage[k];
    }
    std::uint32_t primaries = 0, secondaries = 0;
    // The walk enumerates every OS processor in order, so entry p is processor p.
    for (std::uint32_t p = 0; p < g.osProcessorCount && p < g.enumeratedCount; ++p) {
        // Thread ordinal 0 is the first thread met on its core. With ordinals 0, 1, 0, 1 for
        // processors 0 to 3, the primary list is 0, 2 and the secondary list 1, 3.
        if (g.ApicAffOrdMapping[p].threadOrdinal == 0) {
            libraryDetails.primaryThreads[primaries++] = static_cast<std::uint16_t>(p);
        } else {
            libraryDetails.secondaryThreads[secondaries++] = static_cast<std::uint16_t>(p);
        }
    }
    std::memcpy(libraryDetails.apicView, apicViewTable,
                std::size_t{g.osProcessorCount} * sizeof(LogicalProcRecord));
    // Each list needs its end mark because its length is stored nowhere else in the record. The
    // mark goes after the last entry written, or in the first slot of an empty list.
    libraryDetails.primaryThreads[primaries] = TOPOLOGY_LIST_END;
    libraryDetails.secondaryThreads[secondaries] = TOPOLOGY_LIST_END;
}

const char* coreTypeName(std::uint32_t type) {
    for (const CoreTypeName& entry : kCoreTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return kCoreTypeOther;
}

// Empties the list but keeps the container, which the caller closes. Deleting index 0 brings the
// next record to the front, so the same index is read until retrieval fails.
void freeCoreTypes() {
    if (coreTypeList == nullptr) {
        return;
    }
    void* item = nullptr;
    while (RetrieveFromIndex(coreTypeList, &item, 0) == HALDEN_SUCCESS) {
        os_free(item);
        // If the entry cannot be removed, going on would fetch the same freed block again and free
        // it twice.
        if (DeleteAtIndex(coreTypeList, 0) != HALDEN_SUCCESS) {
            break;
        }
    }
}

// Adds one record per processor from CPUID leaf 0x1A. An EAX of 0x40000001 gives the name "Core"
// and native model id 1. A failure midway frees only the record in hand; those already inserted
// are left to abandonInitialisation.
HaldenStatus getCurrentHeteroCoreStatus(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* info = static_cast<CoreTypeInfo*>(zeroedBlock(sizeof(CoreTypeInfo)));
        if (info == nullptr) {
            DEBUG_ERROR(traceHandle, "Error allocating memory");
            return HALDEN_NO_MEMORY;
        }
        CPUIDRecord record{};
        const HaldenStatus status = readCpuid(i, 0x1A, 0, &record);
        if (status != HALDEN_SUCCESS) {
            os_free(info);
            return status;
        }
        osStrncpy(info->name, coreTypeName(getBitsFromDWORD(record.eax, 24, 31)), CORE_TYPE_NAME_SIZE - 1);
        info->number = i;
        info->nativeModelId = record.eax & 0xFFFFFFu;
        if (Insert(coreTypeList, info) != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "Error Inserting coreTypePtr ... Exiting ");
            // The list has not taken the record, so it is still owned here.
            os_free(info);
            return HALDEN_FAILURE;
        }
    }
    return HALDEN_SUCCESS;
}

// Puts the calling thread's group affinity back when the first initialisation ends, however it
// ends: the enumeration moves the thread across every processor.
class AffinityRestore {
  public:
    AffinityRestore() {
        saved_ = win::GetThreadGroupAffinity(win::GetCurrentThread(), &previous_) != win::FALSE;
    }
    ~AffinityRestore() {
        // If the affinity could not be read, previous_ holds only zeroes and must not be applied.
        if (saved_ &&
            win::SetThreadGroupAffinity(win::GetCurrentThread(), &previous_, nullptr) == win::FALSE) {
            DEBUG_ERROR(traceHandle, "\nError: SetThreadGroupAffinity failure\n");
        }
    }
    AffinityRestore(const AffinityRestore&) = delete;
    AffinityRestore& operator=(const AffinityRestore&) = delete;

  private:
    win::GROUP_AFFINITY previous_{};
    bool saved_ = false;
};

// Undoes a failed first initialisation: nothing of it stays behind.
void abandonInitialisation(bool hardwareInitialised) {
    // The tables go first, because FreeArrays finds them through glbl_ptr. The trace handle goes
    // last, so that the steps before it can still trace.
    FreeArrays();
    os_free(glbl_ptr);
    glbl_ptr = nullptr;
    // The caller passes true only after hardwareInitialize succeeded, which keeps starts and
    // terminations of the hardware access paired.
    if (hardwareInitialised) {
        hardwareTerminate();
    }
    // The records must be freed while the list can still be walked. A null list means
    // InitContainer failed and there is nothing to close.
    freeCoreTypes();
    if (coreTypeList != nullptr) {
        UnInitContainer(coreTypeList);
        coreTypeList = nullptr;
    }
    if (traceHandle != nullptr) {
        DebugReleasePackage(traceHandle);
        traceHandle = nullptr;
    }
}

// Runs under lifecycleLock with a use count of 0. Each failing step calls abandonInitialisation
// before it returns, so the count stays 0 and a later LibTopologyInit starts afresh. A new step
// that acquires something needs its release added there too.
HaldenStatus firstInitialisation() {
    // Declared first so that it is destroyed last: the thread's affinity is put back on every
    // return, after any clean-up.
    AffinityRestore restore;
    DebugHandle* handle = nullptr;
    if (DebugRegisterPackage(kTracePackage, &handle) == HALDEN_SUCCESS) {
        traceHandle = handle;
    }
    ContainerParams params{};
    osStrncpy(params.name, kCoreTypeListName, CONTAINER_NAME_SIZE - 1);
    params.kind = CONTAINER_LIST;
    params.keyType = CONTAINER_KEY_INT32;  // a plain list: the key is never compared
    HaldenStatus status = InitContainer(&params, &coreTypeList, 0);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "Error in InitContainer ... Exiting ");
        coreTypeList = nullptr;
        abandonInitialisation(false);
        return status;
    }
    // Must precede the first readCpuid, since CPUID is read through the hardware access library.
    status = hardwareInitialize();
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "Plexa Initialize failed ");
        abandonInitialisation(false);
        return status;
    }
    // Copied from the constant, so a change that a form of the SDK makes to sdkCarriedLibVersion
    // does not reach this library.
    libraryVersion = kSdkLibVersion;
    glbl_ptr = static_cast<EnumerationState*>(os_malloc(sizeof(EnumerationState)));
    if (glbl_ptr == nullptr) {
        DEBUG_ERROR(traceHandle, " glbl_ptr memory allocation failed ");
        abandonInitialisation(true);
        return HALDEN_NO_MEMORY;
    }
    // os_malloc gives raw bytes, so the object is constructed in place to obtain its initial
    // values. It is released by os_free without a destructor call, so its members must not depend
    // on one.
    new (glbl_ptr) EnumerationState{};

    CPUIDRecord leaf0{}, leaf1{}, extended{};
    status = readCpuid(0, 0, 0, &leaf0);
    if (status == HALDEN_SUCCESS) {
        status = readCpuid(0, 1, 0, &leaf1);
    }
    if (status == HALDEN_SUCCESS) {
        status = readCpuid(0, 0x80000000u, 0, &extended);
    }
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n reading CPUID failed ");
        abandonInitialisation(true);
        return status;
    }
    // The mask drops the stepping and the processor type, so one comparison covers all steppings
    // of a model. The test below only traces errors; the enumeration goes on regardless.
    const std::uint32_t signature = leaf1.eax & 0x0FFF0FF0u;
    if (leaf0.eax <= 4 && extended.eax > 0x80000004u && signature != 0x10650u) {
        DEBUG_ERROR(traceHandle, "This processor likely supports CPUID leaf reporting for leaf index >=4");
        DEBUG_ERROR(traceHandle,
                    "CPUID leaf reporting for leaf index >=4 may have been disabled by BIOS setting");
        DEBUG_ERROR(traceHandle,
                    "Topology Enumeration can not produce reliable results given the above symptom ");
    }

    status = LibTopologyBuild();
    // Whatever status the build answered, the caller gets HALDEN_FAILURE; the other steps pass
    // their own status on.
    if (status != HALDEN_SUCCESS || glbl_ptr->error != 0 || glbl_ptr->ApicAffOrdMapping == nullptr) {
        DEBUG_ERROR(traceHandle, "\n Init CPU Topology api failed ");
        abandonInitialisation(true);
        return HALDEN_FAILURE;
    }
    // Must come before fillLibraryDetails, which copies one record per processor into a fixed
    // array and adds an end mark after the thread lists. A count equal to the maximum is refused
    // as well.
    if (glbl_ptr->osProcessorCount >= TOPOLOGY_MAX_PROCESSORS) {
        DEBUG_ERROR(traceHandle, "\n Init CPU Topology. Logical Core count is more than expected.");
        abandonInitialisation(true);
        return HALDEN_FAILURE;
    }
    fillLibraryDetails();

    std::uint32_t hybrid = 0;
    status = IsHybridTopology(&hybrid);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n Init isHeteroOn API failed ");
        abandonInitialisation(true);
        return status;
    }
    hybridMachine = hybrid == 1;
    if (hybridMachine) {
        // On other machines the list stays empty, and GetHeteroCoreTypes then answers success with
        // no entries.
        status = getCurrentHeteroCoreStatus(libraryDetails.LogicalCoreCount);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n Init getCurrentHeteroCoreStatus API failed ");
            abandonInitialisation(true);
            return status;
        }
    }
    // Set last, so that no failing path leaves the library counted as in use.
    useCount = 1;
    return HALDEN_SUCCESS;
}

}  // namespace

namespace topology_detail {

// Refines the one-core guess made when leaf 4 is absent. With 8 logical processors and 2 threads
// per core in the OS view, the fields change from one core of 8 threads to 4 cores of 2. Ids split
// before this call keep the old division, so it belongs ahead of ParseIDS4EachThread.
void CPUTopologyLegacyCoresFromOsView() {
    EnumerationState& g = *glbl_ptr;
    const std::uint32_t logical = g.legacyLogical;
    // legacyLogical is nonzero only when the legacy path ran without leaf 4, so fields from better
    // leaves are never overwritten.
    if (logical == 0 || osViewRecord.threadsPerCore < 1) return;
    const auto threads = static_cast<std::uint32_t>(osViewRecord.threadsPerCore);
    // A view that does not divide the package's processors evenly tells nothing better.
    if (threads > logical || logical % threads != 0) return;
    DEBUG_INFO(traceHandle, "legacy leaves: %u threads per core from the OS view",
               static_cast<unsigned>(threads));
    setLegacyFields(threads, logical / threads);
}

// Calls the function set through TopologySetHardwareAccess, or PlexaInitialize when none is set.
// The function is copied under the lock and called outside it, so it may itself change the seam
// without deadlocking.
std::uint32_t hardwareInitialize() {
    std::function<std::uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = accessSeam.initialize;
    }
    return fn ? fn() : PlexaInitialize();
}

std::uint32_t hardwareTerminate() {
    std::function<std::uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = accessSeam.terminate;
    }
    return fn ? fn() : PlexaTerminate();
}

// Splits the APIC id of OS processor p into mapping entry n and the processor's own view record.
// With a package shift of 4, an SMT width of 1 and core mask 0xE, id 0x1B gives package 1, core 5
// and thread 1.
HaldenStatus ParseIDS4EachThread(std::uint32_t p, std::uint32_t n) {
    EnumerationState& g = *glbl_ptr;
    // An n equal to the processor count is accepted, because the tables have one entry beyond it.
    if (p >= g.osProcessorCount || n > g.osProcessorCount || p >= TOPOLOGY_MAX_PROCESSORS) {
        return HALDEN_INVALID_ARGUMENT;
    }
    const std::uint32_t a = apicIdTable[p];
    // The remainder keeps the shift below 32, as shifting a 32-bit value by its full width is
    // undefined in C++.
    const std::uint32_t package = (a & g.pkgIdMask) >> (static_cast<unsigned>(g.pkgIdShift) % 32);
    const std::uint32_t core = (a & g.coreIdMask) >> (static_cast<unsigned>(g.smtIdWidth) % 32);
    const std::uint32_t smt = a & g.smtIdMask;
    ApicAffOrdEntry& e = g.ApicAffOrdMapping[n];
    e.apicId = a;
    e.osProcessor = p;
    e.packageId = package;
    e.coreId = core;
    e.smtId = smt;
    LogicalProcRecord& r = apicViewTable[p];
    r.osProcessor = p;
    r.package = package;
    r.core = core;
    r.thread = smt;
    r.apicId = a;
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x index  = %d apicid =%lx", HALDEN_SUCCESS,
                static_cast<int>(n), static_cast<unsigned long>(a));
    return HALDEN_SUCCESS;
}

// Leaf 0xB gives the full 32-bit id in EDX, leaf 1 an 8-bit id in the top byte of EBX. Before
// CPUTopologyParams has set the flag, leaf 1 is used. A failed read answers 0, which is also a
// possible id.
std::uint32_t GetApicID(std::uint32_t cpu) {
    CPUIDRecord record{};
    const bool leafB = glbl_ptr != nullptr && glbl_ptr->leafB != 0;
    const HaldenStatus status = readCpuid(cpu, leafB ? 0xB : 1, 0, &record);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n read CPUID failed ");
        return 0;
    }
    return leafB ? record.edx : getBitsFromDWORD(record.ebx, 24, 31);
}

}  // namespace topology_detail

void TopologySetHardwareAccess(TopologyHardwareAccess access) {
    // Replaces both functions at once. The seam is read anew at each call, so a change between
    // initialisation and termination would start one implementation and stop the other.
    std::lock_guard<std::mutex> lock(seamLock);
    accessSeam = std::move(access);
}

// ---- Bit operations --------------------------------------------------------------------------

std::uint32_t myBitScanReverse(std::uint32_t* index, std::uint32_t value) {
    // Zero has no highest bit: the answer is 0 and *index keeps its old value, so callers give it
    // a starting value.
    if (value == 0) {
        return 0;
    }
    // Needs no end test, since a nonzero value has a set bit at or above bit 0.
    for (std::uint32_t bit = 31;; --bit) {
        if ((value >> bit) & 1u) {
            *index = bit;
            return 1;
        }
    }
}

std::uint32_t createMask(std::uint32_t count, std::uint32_t* width) {
    // The highest bit of 2 * count - 1 is the number of bits that count values need, rounded up. A
    // count of 1 gives width 0 and mask 0; 4 gives 7, so width 2 and mask 0x3; 6 gives 11, so
    // width 3 and mask 0x7.
    const std::uint32_t v = 2u * count - 1u;
    std::uint32_t i = 0;
    myBitScanReverse(&i, v);
    if (i == 31) {
        if (width != nullptr) {
            *width = 31;
        }
        return 0xFFFFFFFFu;
    }
    if (width != nullptr) {
        *width = i;
    }
    return (1u << i) - 1u;
}

std::uint32_t getBitsFromDWORD(std::uint32_t value, std::uint32_t from, std::uint32_t to) {
    // Handled apart because the mask below would shift by 32, which is undefined. Both bounds are
    // inclusive: bits 16 to 23 of 0x0A200800 are 0x20.
    if (to >= 31) {
        return value >> (from % 32);
    }
    return (value & ((1u << (to + 1)) - 1u)) >> (from % 32);
}

// ---- Public operations -----------------------------------------------------------------------

HaldenStatus LibTopologyInit() {
    std::lock_guard<std::mutex> lock(lifecycleLock);
    // Further users only raise the count, and each one owes a LibTopologyTerminate. The lock is
    // held through a first initialisation, so a second caller waits and then finds the library
    // ready.
    if (useCount > 0) {
        DEBUG_INFO(traceHandle, "Lib Topology already initialized");
        ++useCount;
        return HALDEN_SUCCESS;
    }
    return firstInitialisation();
}

HaldenStatus LibTopologyTerminate() {
    std::lock_guard<std::mutex> lock(lifecycleLock);
    if (useCount == 0) {
        DEBUG_ERROR(traceHandle, "No Instance of Topolgy Lib presently active");
        return HALDEN_FAILURE;
    }
    --useCount;
    // Only the last release can answer success. An earlier one has lowered the count and still
    // answers HALDEN_FAILURE, so a caller must not repeat the call on that status.
    if (useCount > 0) {
        DEBUG_INFO(traceHandle, "Topology Library users still present");
        return HALDEN_FAILURE;
    }
    // Same order as in abandonInitialisation: the tables before the state block that leads to
    // them.
    FreeArrays();
    os_free(glbl_ptr);
    glbl_ptr = nullptr;
    hybridMachine = false;
    const HaldenStatus status = hardwareTerminate();
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n Plexa Terminate failed ");
        return status;
    }
    // The core-type records go with the list; callers' arrays of them are stale from here on.
    freeCoreTypes();
    const HaldenStatus released = UnInitContainer(coreTypeList);
    if (released != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "Error in UNInit coreTypeLinkedListHdl ");
        return released;
    }
    coreTypeList = nullptr;
    if (traceHandle != nullptr) {
        DebugReleasePackage(traceHandle);
        traceHandle = nullptr;
    }
    return HALDEN_SUCCESS;
}

HaldenStatus GetTopologyLibVersion(LibVersion* destination) {
    if (destination == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Needs no initialised library; before the first initialisation the copy is all zero.
    std::memcpy(destination, &libraryVersion, sizeof(LibVersion));
    return HALDEN_SUCCESS;
}

HaldenStatus LibTopologygetProcDetails(ProcDetails* pProcdetails) {
    if (pProcdetails == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::lock_guard<std::mutex> lock(lifecycleLock);
    if (useCount == 0) {
        DEBUG_ERROR(traceHandle, "No Instance of Topolgy Lib presently active");
        return HALDEN_FAILURE;
    }
    if (glbl_ptr == nullptr) {
        DEBUG_ERROR(traceHandle, "\n LibTopology not initialised");
        return HALDEN_FAILURE;
    }
    std::memset(pProcdetails, 0, sizeof(ProcDetails));
    std::memcpy(pProcdetails, &libraryDetails, sizeof(ProcDetails));
    // Points at the library's own OS view record, not at a copy, so the caller must not free it,
    // and a later enumeration may change what it shows.
    pProcdetails->serverProcInfo = &osViewRecord;
    DEBUG_INFO(traceHandle, "Logical Core count %d Physical Core Count %d Physical Processor Count %d",
               pProcdetails->LogicalCoreCount, pProcdetails->PhysicalCoreCount,
               pProcdetails->PhysicalProcessorCount);
    return HALDEN_SUCCESS;
}

HaldenStatus IsHybridTopology(std::uint32_t* hybrid) {
    if (hybrid == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Reads the hybrid flag, bit 15 of EDX in CPUID leaf 7, straight from processor 0. It needs
    // the hardware access but not the library's tables, which lets firstInitialisation call it. On
    // a failed read *hybrid is left as it was.
    CPUIDRecord record{};
    const HaldenStatus status = readCpuid(0, 7, 0, &record);
    if (status == HALDEN_SUCCESS) {
        *hybrid = getBitsFromDWORD(record.edx, 15, 15);
    }
    return status;
}

HaldenStatus GetHeteroCoreTypes(CoreTypeInfo*** types, std::uint32_t* count) {
    if (types == nullptr || count == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *count = 0;
    // The list is counted by fetching successive indexes until one fails, and the array is then
    // allocated to that size. The list must not change between the two passes; no lock is taken
    // here.
    std::uint32_t entries = 0;
    void* item = nullptr;
    if (coreTypeList != nullptr) {
        while (RetrieveFromIndex(coreTypeList, &item, static_cast<std::int32_t>(entries)) == HALDEN_SUCCESS) {
            ++entries;
        }
    }
    *count = entries;
    if (entries == 0) {
        DEBUG_TRACE(traceHandle, TRACE_EXIT, "No core found ");
        *types = nullptr;
        return HALDEN_SUCCESS;
    }
    // The library keeps no pointer to this array, so it belongs to the caller. The records it
    // points to still belong to the list and must not be freed with it.
    auto** array = static_cast<CoreTypeInfo**>(os_malloc(std::size_t{entries} * sizeof(CoreTypeInfo*)));
    if (array == nullptr) {
        DEBUG_ERROR(traceHandle, "Error allocating memory  .. Exiting ");
        *count = 0;
        return HALDEN_FAILURE;
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
        item = nullptr;
        RetrieveFromIndex(coreTypeList, &item, static_cast<std::int32_t>(i));
        array[i] = static_cast<CoreTypeInfo*>(item);
    }
    *types = array;
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "GetHeteroCoreTypes Exit   ");
    return HALDEN_SUCCESS;
}
