// The topology library's side of processor groups and OS threads: the group check, the
// operating system's view of packages, cores, groups and NUMA nodes, the APIC id of every OS
// processor, the walk that decomposes each one, and the lookups from a core number to an OS
// processor number.

#include <bit>
#include <cstring>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/topology/TopologyInternal.h"
#include "sdk/topology/TopologyLib.h"

namespace win = vorn::win;
using namespace topology_detail;

namespace {

// Size of the stack buffer for the RelationGroup query in SetChkProcessAffinityConsistency. An
// answer that needs more makes that query fail, which sets the enumeration's error flag.
constexpr std::uint32_t kGroupBufferSize = 4096;

std::uint32_t countBits(std::uint64_t mask) {
    return static_cast<std::uint32_t>(std::popcount(mask));
}

// Adds to the counter instead of replacing it, so one counter can run over several groups: masks
// 0xFF and 0x0F leave 12.
void CountMaskBits(std::uint64_t mask, std::uint32_t* counter) {
    *counter += countBits(mask);
}

// The system's message text for an error code; the caller frees it with LocalFree.
HaldenStatus ExMsg(win::DWORD code, char** text) {
    *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the buffer argument, which is why a char** is cast to LPSTR. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, since no arguments are passed for them.
    const win::DWORD length =
        win::FormatMessageA(win::FORMAT_MESSAGE_ALLOCATE_BUFFER | win::FORMAT_MESSAGE_FROM_SYSTEM |
                                win::FORMAT_MESSAGE_IGNORE_INSERTS,
                            nullptr, code, 0, reinterpret_cast<win::LPSTR>(text), 0, nullptr);
    // Only a HALDEN_SUCCESS return hands the caller a buffer to free; GetServerProcInfo calls
    // LocalFree in that case alone.
    if (length == 0 || *text == nullptr) {
        DEBUG_ERROR(traceHandle, "Format message failed while trying to processor Error: %d\n",
                    static_cast<int>(code));
        return HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

// Does no bounds check. The caller must know that the eight header bytes lie inside the buffer,
// and must test Size before it reads the body or steps on.
const win::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* recordAt(const std::uint8_t* buffer, std::size_t offset) {
    return reinterpret_cast<const win::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer + offset);
}

// The group masks a processor record covers.
std::vector<win::GROUP_AFFINITY> masksOf(const win::PROCESSOR_RELATIONSHIP& processor,
                                         std::size_t recordSize) {
    std::vector<win::GROUP_AFFINITY> masks;
    // Number of group masks that fit into the record after its 8-byte header (Relationship and
    // Size) and the fixed fields before GroupMask. The comparison comes first because the
    // subtraction is unsigned and would wrap to a huge count on a short record. With the 64-bit
    // Windows layout a 48-byte record has room for (48 - 8 - 24) / 16 = 1 mask.
    const std::size_t room = recordSize > 8 + offsetof(win::PROCESSOR_RELATIONSHIP, GroupMask)
                                 ? (recordSize - 8 - offsetof(win::PROCESSOR_RELATIONSHIP, GroupMask)) /
                                       sizeof(win::GROUP_AFFINITY)
                                 : 0;
    // The smaller of the stated and the fitting count is used, so a GroupCount larger than the
    // record cannot lead the copy past its end.
    const std::size_t count = processor.GroupCount < room ? processor.GroupCount : room;
    for (std::size_t i = 0; i < count; ++i) {
        win::GROUP_AFFINITY mask{};
        // GroupMask is the start of a variable-length tail, so each entry is reached by byte
        // offset from element 0 and copied out.
        std::memcpy(&mask, reinterpret_cast<const std::uint8_t*>(&processor.GroupMask[0]) + i * sizeof mask,
                    sizeof mask);
        masks.push_back(mask);
    }
    return masks;
}

// True when some processor is in both lists. The group must match as well as the bit, because bit
// 3 of group 0 and bit 3 of group 1 are different processors. An empty list overlaps nothing.
bool overlaps(const std::vector<win::GROUP_AFFINITY>& a, const std::vector<win::GROUP_AFFINITY>& b) {
    for (const auto& x : a) {
        for (const auto& y : b) {
            if (x.Group == y.Group && (x.Mask & y.Mask) != 0) {
                return true;
            }
        }
    }
    return false;
}

// The group record's entry of group g.
win::PROCESSOR_GROUP_INFO groupInfo(const win::GROUP_RELATIONSHIP& group, std::uint32_t g) {
    win::PROCESSOR_GROUP_INFO info{};
    // GroupInfo is a variable-length tail too. The index is not checked here; callers keep g below
    // ActiveGroupCount.
    std::memcpy(&info, reinterpret_cast<const std::uint8_t*>(&group.GroupInfo[0]) + g * sizeof info,
                sizeof info);
    return info;
}

// Reads the APIC id of every active processor of every group, in global-index order, with the
// calling thread bound to each in turn; then the stepping.
bool FetchApicID(const win::GROUP_RELATIONSHIP& group, std::uint32_t* table, std::uint32_t* stepping) {
    // Global index of the next processor. It is not reset between groups, so after a group of 40
    // the first processor of group 1 lands in table[40].
    std::uint32_t next = 0;
    for (std::uint32_t g = 0; g < group.ActiveGroupCount && g < TOPOLOGY_MAX_GROUPS; ++g) {
        const win::PROCESSOR_GROUP_INFO info = groupInfo(group, g);
        win::GROUP_AFFINITY affinity{};
        affinity.Group = static_cast<win::WORD>(g);
        affinity.Mask = info.ActiveProcessorMask;
        // The group has to be entered first: SetThreadAffinityMask below takes a mask within the
        // thread's current group and cannot move it to another one.
        if (win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, nullptr) == win::FALSE) {
            DEBUG_ERROR(traceHandle, "SetThreadGroupAffinity failed. Err: %d\n",
                        static_cast<int>(win::GetLastError()));
            // The thread may still be bound elsewhere at this point; the GroupAffinityRestore
            // object in GetServerProcInfo puts it back on this path as on the others.
            return false;
        }
        // Clear bits are passed over without using up a table entry, so a mask with gaps still
        // gives a dense table.
        for (unsigned k = 0; k < 64; ++k) {
            if (((info.ActiveProcessorMask >> k) & 1u) == 0) {
                continue;
            }
            // Binding to a single bit makes the APIC id read below belong to processor k. The call
            // returns the previous mask, so 0 is its failure value.
            if (win::SetThreadAffinityMask(win::GetCurrentThread(), win::DWORD_PTR{1} << k) == 0) {
                DEBUG_ERROR(traceHandle, "SetThreadAffinityMask failed. Err: %d\n",
                            static_cast<int>(win::GetLastError()));
                return false;
            }
            // The table holds the most processors the library serves; a larger machine is refused.
            if (next >= TOPOLOGY_MAX_PROCESSORS) {
                DEBUG_ERROR(traceHandle, "\n Error: more than %u logical processors",
                            TOPOLOGY_MAX_PROCESSORS);
                return false;
            }
            table[next++] = GetApicID(CPU_ANY);
        }
    }
    // The record carries the request in and the answer out: eax holds leaf 1 before the call and
    // the processor signature after it, whose low four bits are the stepping. It is read once, and
    // walkRelations writes the same value to each OS view entry it fills.
    CPUIDRecord leaf1{};
    leaf1.eax = 1;
    const HaldenStatus status = ReadCPUID(0, &leaf1);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n read CPUID failed. Return status : 0x%x\n", status);
        return false;
    }
    *stepping = leaf1.eax & 0xFu;
    return true;
}

// Restores the calling thread's group affinity when the OS view is done.
class GroupAffinityRestore {
  public:
    explicit GroupAffinityRestore(const win::GROUP_AFFINITY& saved) : saved_(saved) {}
    // Runs on every way out of the scope that holds the object. A destructor has no status to
    // return, so a failure is only logged.
    ~GroupAffinityRestore() {
        if (win::SetThreadGroupAffinity(win::GetCurrentThread(), &saved_, nullptr) == win::FALSE) {
            DEBUG_ERROR(traceHandle, "\nError: SetThreadGroupAffinity failure\n");
        }
    }
    // A copy would restore the affinity a second time, at the end of its own lifetime.
    GroupAffinityRestore(const GroupAffinityRestore&) = delete;
    GroupAffinityRestore& operator=(const GroupAffinityRestore&) = delete;

  private:
    // Held by value, so the object does not depend on the caller's variable staying alive or
    // unchanged.
    win::GROUP_AFFINITY saved_;
};

// Works in two passes: first it collects the records, then it derives the counts per package and
// the entries per processor. It adds to counters in osViewRecord, so that record must have been
// zeroed, and the active group and processor counts must already be filled in, as
// GetServerProcInfo does.
HaldenStatus walkRelations(const std::uint8_t* buffer, win::DWORD length, std::uint32_t* stepping) {
    ProcDetails& view = osViewRecord;
    std::vector<std::vector<win::GROUP_AFFINITY>> packages;
    std::vector<std::vector<win::GROUP_AFFINITY>> cores;
    std::vector<std::uint32_t> coreOpenPackage;  // the package opened before each core record
    // Records vary in length and are chained by their Size. The loop goes on only while a full
    // 8-byte header is left to read.
    for (std::size_t offset = 0; offset + 8 <= length;) {
        const auto* record = recordAt(buffer, offset);
        // A Size below 8, zero above all, could keep the walk from moving forward, and a Size past
        // the end would let the body be read outside the buffer.
        if (record->Size < 8 || offset + record->Size > length) {
            DEBUG_ERROR(traceHandle, "\nError: malformed processor information record\n");
            return HALDEN_FAILURE;
        }
        switch (record->Relationship) {
            case win::RelationProcessorCore:
                cores.push_back(masksOf(record->Processor, record->Size));
                // Remembered only as a fallback for a core that no package mask claims; 0 stands
                // in when no package record has come yet.
                coreOpenPackage.push_back(packages.empty() ? 0
                                                           : static_cast<std::uint32_t>(packages.size() - 1));
                break;
            case win::RelationNumaNode:
                ++view.numaNodeCount;
                break;
            case win::RelationCache:
                break;
            case win::RelationProcessorPackage:
                packages.push_back(masksOf(record->Processor, record->Size));
                ++view.packageCount;
                break;
            case win::RelationGroup:
                for (std::uint32_t g = 0; g < record->Group.ActiveGroupCount && g < TOPOLOGY_MAX_GROUPS;
                     ++g) {
                    // Kept for the second pass, which counts these bits to get the number of
                    // processors in each group.
                    view.groupMask[g] = groupInfo(record->Group, g).ActiveProcessorMask;
                }
                // Fills apicIdTable during the walk, because the second pass copies from it. A
                // failure here ends the whole OS view.
                if (!FetchApicID(record->Group, apicIdTable, stepping)) {
                    return HALDEN_FAILURE;
                }
                break;
            default:
                // A relationship not handled above is logged and stepped over by its Size; it does
                // not fail the walk.
                DEBUG_ERROR(traceHandle, "Error: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.  0x%02X\n",
                            static_cast<unsigned>(record->Relationship));
                break;
        }
        offset += record->Size;
    }
    // The OS-view arrays hold 32 packages; a larger machine is not described rather than cut.
    if (packages.size() > TOPOLOGY_MAX_PACKAGES) {
        DEBUG_ERROR(traceHandle, "\nError: more than %u packages\n", TOPOLOGY_MAX_PACKAGES);
        return HALDEN_FAILURE;
    }
    // The number of core records is the divisor for threadsPerCore below, so it must not be zero.
    if (cores.empty()) {
        DEBUG_ERROR(traceHandle, "\nError: no processor core records\n");
        return HALDEN_FAILURE;
    }
    // Each core belongs to the package whose processors it shares, whatever order the records
    // came in; a core no package claims goes to the package opened before it.
    for (std::size_t c = 0; c < cores.size(); ++c) {
        // Starts from the fallback and takes the first package that shares a processor with the
        // core. The package limit checked above keeps this index inside coresPerPackage.
        std::uint32_t owner = coreOpenPackage[c];
        for (std::size_t p = 0; p < packages.size(); ++p) {
            if (overlaps(cores[c], packages[p])) {
                owner = static_cast<std::uint32_t>(p);
                break;
            }
        }
        ++view.coresPerPackage[owner];
    }
    const auto coreRecords = static_cast<std::uint32_t>(cores.size());
    // Global indexes run on from one group to the next: with groups of 40 and 24, entries 0 to 39
    // get group 0 and entries 40 to 63 get group 1.
    std::uint32_t global = 0;
    for (std::uint32_t g = 0; g < view.activeGroupCount && g < TOPOLOGY_MAX_GROUPS; ++g) {
        view.groupProcessorCount[g] = static_cast<std::int32_t>(countBits(view.groupMask[g]));
        for (std::int32_t i = 0; i < view.groupProcessorCount[g] && global < TOPOLOGY_MAX_PROCESSORS;
             ++i, ++global) {
            view.osView[global].group = g;
            view.osView[global].globalIndex = global;
        }
    }
    // A whole-number average over the machine, not a figure for each core: 16 active processors
    // and 8 core records give 2.
    view.threadsPerCore = static_cast<std::int32_t>(view.activeProcessorCount / coreRecords);
    for (std::uint32_t k = 0; k < view.packageCount; ++k) {
        view.logicalPerPackage[k] = view.coresPerPackage[k] * view.threadsPerCore;
    }
    // j follows the global index while packages, cores and threads are counted inside one another,
    // which matches apicIdTable only if the system numbers processors in that order. With 8 cores
    // of 2 threads, j = 5 is package 0, core 2, second thread, and indexInPackage 5.
    std::uint32_t j = 0;
    for (std::uint32_t k = 0; k < view.packageCount; ++k) {
        std::uint32_t inPackage = 0;
        for (std::int32_t c = 0; c < view.coresPerPackage[k]; ++c) {
            for (std::int32_t t = 0; t < view.threadsPerCore && j < TOPOLOGY_MAX_PROCESSORS; ++t, ++j) {
                LogicalProcRecord& r = view.osView[j];
                r.package = k;
                r.core = static_cast<std::uint32_t>(c);
                r.apicId = apicIdTable[j];
                r.stepping = *stepping;
                r.indexInPackage = inPackage++;
            }
        }
    }
    return HALDEN_SUCCESS;
}

}  // namespace

namespace topology_detail {

// Rebuilds osViewRecord from scratch on each call. The calling thread is moved from processor to
// processor on the way, so its affinity is saved before anything else can change it.
HaldenStatus GetServerProcInfo() {
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "Entering into GetServerProcInfo");
    // The walk increments package, node and core counts, so values left from an earlier call would
    // be added to.
    std::memset(&osViewRecord, 0, sizeof osViewRecord);
    ProcDetails& view = osViewRecord;
    win::GROUP_AFFINITY saved{};
    if (win::GetThreadGroupAffinity(win::GetCurrentThread(), &saved) == win::FALSE) {
        DEBUG_ERROR(traceHandle, "GetThreadGroupAffinity failed");
        return HALDEN_FAILURE;
    }
    // Must stand before walkRelations, which rebinds the thread. From here on each return restores
    // the saved affinity.
    GroupAffinityRestore restore(saved);
    std::memset(apicIdTable, 0, sizeof apicIdTable);

    win::ULONG highest = 0;
    // Highest node number 0 means a single node. This is only reported; the OS view is built all
    // the same.
    if (win::GetNumaHighestNodeNumber(&highest) == win::FALSE || highest == 0) {
        DEBUG_INFO(traceHandle, "NUMA mode is not supported on this system\n");
    }
    view.maxGroupCount = win::GetMaximumProcessorGroupCount();
    view.activeGroupCount = win::GetActiveProcessorGroupCount();
    view.maxProcessorCount = win::GetMaximumProcessorCount(win::ALL_PROCESSOR_GROUPS);
    view.activeProcessorCount = win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);
    // These calls report failure as 0. Going on with a zero count would give an OS view without
    // groups or processors.
    if (view.maxGroupCount == 0 || view.activeGroupCount == 0 || view.maxProcessorCount == 0 ||
        view.activeProcessorCount == 0) {
        DEBUG_ERROR(traceHandle,
                    "Failed to get the MaxProcGrpCount or MaxActiveProcGrpCount ot MaxProcCount\n");
        return HALDEN_FAILURE;
    }

    std::uint8_t* buffer = nullptr;
    win::DWORD length = 0;
    // The first round passes no buffer and length 0, so the system answers
    // ERROR_INSUFFICIENT_BUFFER and puts the needed size in length. The next round asks again with
    // a buffer of that size, and if the need has grown in between, the loop simply goes round once
    // more.
    for (;;) {
        if (win::GetLogicalProcessorInformationEx(
                win::RelationAll, reinterpret_cast<win::PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer),
                &length) != win::FALSE) {
            if (length != 0) {
                break;
            }
            // An empty answer would be asked again for ever: no relations, no OS view.
            os_free(buffer);
            DEBUG_ERROR(traceHandle, "\nGetLogicalProcessorInformationEx failed. Error: %s\n", "no records");
            return HALDEN_FAILURE;
        }
        // Read at once, before another system call can overwrite the thread's last error.
        const win::DWORD error = win::GetLastError();
        if (error != win::ERROR_INSUFFICIENT_BUFFER) {
            char* text = nullptr;
            if (ExMsg(error, &text) == HALDEN_SUCCESS) {
                DEBUG_ERROR(traceHandle, "\nGetLogicalProcessorInformationEx failed. Error: %s\n", text);
                win::LocalFree(text);
            }
            os_free(buffer);
            return HALDEN_FAILURE;
        }
        // The buffer that was too small is released before its replacement is allocated, so at
        // most one exists at a time.
        os_free(buffer);
        buffer = static_cast<std::uint8_t*>(os_malloc(length));
        if (buffer == nullptr) {
            DEBUG_ERROR(traceHandle, "\nError: Relationship buffer allocation failure\n");
            return HALDEN_FAILURE;
        }
        std::memset(buffer, 0, length);
    }
    std::uint32_t stepping = 0;
    // The status is kept instead of returned directly, so the buffer is freed on success and on
    // failure alike.
    const HaldenStatus status = walkRelations(buffer, length, &stepping);
    os_free(buffer);
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "Exiting GetServerProcInfo");
    return status;
}

// Reports through g.error, which QueryParseSubIDs tests afterwards. It binds the thread to each
// group in turn, counts the processors the system really grants, and fills g.processAffinity only
// when that sum equals the active count. The mask must already be allocated, and the thread's
// affinity is not put back here.
void SetChkProcessAffinityConsistency(std::uint32_t osProcessorCount) {
    EnumerationState& g = *glbl_ptr;
    if (GetServerProcInfo() != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "GetServerProcInfo failed. Please check TopologyLib.lib\n");
        g.error = 1;
    }
    osViewPointer = &osViewRecord;
    const std::uint32_t count = win::GetActiveProcessorCount(win::ALL_PROCESSOR_GROUPS);

    // The bytes are read as a record structure, so the array needs that structure's alignment.
    alignas(win::SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) std::uint8_t buffer[kGroupBufferSize] = {};
    win::DWORD length = kGroupBufferSize;
    if (win::GetLogicalProcessorInformationEx(
            win::RelationGroup, reinterpret_cast<win::PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer),
            &length) == win::FALSE) {
        g.error = 1;
        DEBUG_ERROR(traceHandle, "GetLogicalProcessorInformationEx failed.\n");
        return;
    }
    const auto* record = recordAt(buffer, 0);
    if (length < 8 || record->Relationship != win::RelationGroup) {
        g.error = 1;
        return;
    }
    if (count > TOPOLOGY_MAX_PROCESSORS) {
        g.error = 1;
    }
    const win::WORD groups = win::GetActiveProcessorGroupCount();
    DEBUG_INFO(traceHandle, "grpCount = %d", static_cast<int>(groups));
    std::uint32_t sum = 0;
    // One entry for each active group, and at least one so that the list passed to the system is
    // not empty.
    std::vector<win::USHORT> processGroups(groups > 0 ? groups : 1);
    for (std::uint32_t grp = 0; grp < record->Group.ActiveGroupCount && grp < TOPOLOGY_MAX_GROUPS; ++grp) {
        // Goes in as the capacity of the list and comes back as the number of groups, so it is set
        // again on every round.
        win::USHORT groupCount = static_cast<win::USHORT>(processGroups.size());
        if (win::GetProcessGroupAffinity(win::GetCurrentProcess(), &groupCount, processGroups.data()) ==
            win::FALSE) {
            g.error = 1;
            DEBUG_ERROR(traceHandle, "Error getting GroupAffinity");
            break;
        }
        const win::PROCESSOR_GROUP_INFO info = groupInfo(record->Group, grp);
        const std::uint32_t active = info.ActiveProcessorCount;
        // The lowest `active` bits set: 4 gives 0xF, 40 gives 0xFFFFFFFFFF. A full group of 64 is
        // handled apart because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t mask = active >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << active) - 1);
        DEBUG_INFO(traceHandle, "group affinity = %ld and Mask = 0x%lx", static_cast<long>(grp),
                   static_cast<unsigned long>(mask));
        win::GROUP_AFFINITY affinity{};
        affinity.Group = static_cast<win::WORD>(grp);
        affinity.Mask = mask;
        if (win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, nullptr) == win::FALSE) {
            g.error = 1;
            DEBUG_ERROR(traceHandle, "Set Group affinity failed");
            return;
        }
        // The mask is read back so that the sum counts what the thread was given and not what was
        // asked for.
        win::GROUP_AFFINITY readBack{};
        win::GetThreadGroupAffinity(win::GetCurrentThread(), &readBack);
        CountMaskBits(readBack.Mask, &sum);
        DEBUG_INFO(traceHandle, "grp_affinity.Mask = %lx  sum=%d", static_cast<unsigned long>(readBack.Mask),
                   static_cast<int>(sum));
        if (sum > count) {
            g.error = 1;
            DEBUG_ERROR(traceHandle, "Error User affinity sun > oscores sum = %d lcl_OSProcessorCount = %d ",
                        static_cast<int>(sum), static_cast<int>(osProcessorCount));
            break;
        }
    }
    // Groups of 40 and 24 add up to 64 and set bits 0 to 63, one for each global index. Any other
    // sum means the thread cannot reach all active processors, and the enumeration is refused.
    if (sum == count) {
        for (std::uint32_t p = 0; p < count; ++p) {
            SetGenericAffinityBit(&g.processAffinity, p);
        }
    } else {
        g.error = 1;
    }
}

// The order matters: the mask is allocated, the check fills it and builds the OS view, and only
// then is each processor visited. The result goes to *enumerated on success alone; a failing
// return leaves it as it was.
HaldenStatus QueryParseSubIDs(std::uint32_t* enumerated) {
    EnumerationState& g = *glbl_ptr;
    if (AllocateGenericAffinityMask(&g.processAffinity, g.osProcessorCount) != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n AllocateGenericAffinityMask calling failed ");
        return HALDEN_FAILURE;
    }
    SetChkProcessAffinityConsistency(g.osProcessorCount);
    if (g.error != 0) {
        DEBUG_ERROR(traceHandle, "\n SetChkProcessAffinityConsistency api returns error ");
        return HALDEN_FAILURE;
    }
    // Placed after the check because that is where the OS view gets filled.
    CPUTopologyLegacyCoresFromOsView();
    std::uint32_t n = 0;
    for (std::uint32_t p = 0; p < g.osProcessorCount; ++p) {
        // Compared with 1 and not with zero, since the test returns 255 for a processor outside
        // the mask.
        if (TestGenericAffinityBit(&g.processAffinity, p) != 1) {
            continue;
        }
        // CPUID answers for the processor it runs on, so the thread must sit on p before its ids
        // are parsed.
        if (osBindThreadToCPU(p) != HALDEN_SUCCESS) {
            g.error = 1;
            DEBUG_ERROR(traceHandle, "not able to set Affinity for %d core", static_cast<int>(p));
            break;
        }
        // p is the OS processor number and n the dense index of the entry. They part as soon as a
        // processor is skipped.
        if (ParseIDS4EachThread(p, n) != HALDEN_SUCCESS) {
            g.error = 1;
            break;
        }
        ++n;
    }
    // Stored after a failure too, when it tells how many processors were parsed before the stop.
    g.enumeratedCount = n;
    if (g.error != 0) {
        DEBUG_ERROR(traceHandle, "\n Error. BindContext api might have failed ");
        return HALDEN_FAILURE;
    }
    *enumerated = n;
    return HALDEN_SUCCESS;
}

}  // namespace topology_detail

// ---- Generic affinity masks ------------------------------------------------------------------

HaldenStatus AllocateGenericAffinityMask(GenericAffinityMask* mask, std::uint32_t highestProcessor) {
    if (mask == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The argument is the highest processor number to hold, hence the extra byte: 80 gives 11
    // bytes, which cover processors 0 to 87. Storage already attached to the mask is not freed
    // here.
    const std::uint32_t bytes = highestProcessor / 8 + 1;
    mask->bytes = static_cast<std::uint8_t*>(os_malloc(bytes));
    if (mask->bytes == nullptr) {
        mask->byteCount = 0;
        DEBUG_ERROR(traceHandle, "\n Error: AllocateGenericAffinityMask 2nd malloc failed ");
        return HALDEN_FAILURE;
    }
    std::memset(mask->bytes, 0, bytes);
    mask->byteCount = bytes;
    return HALDEN_SUCCESS;
}

HaldenStatus SetGenericAffinityBit(GenericAffinityMask* mask, std::uint32_t processor) {
    if (mask == nullptr || mask->bytes == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The limit is the rounded-up capacity, not the number passed at allocation: a mask made for
    // 80 accepts 87 and refuses 88.
    if (processor >= mask->byteCount * 8) {
        DEBUG_ERROR(traceHandle, "\n Error: Wanted cpu %u but mask only supports up to %u CPUs ", processor,
                    mask->byteCount * 8);
        return HALDEN_FAILURE;
    }
    // Eight processors to a byte, lowest bit first: processor 41 is bit 1 of byte 5.
    mask->bytes[processor / 8] =
        static_cast<std::uint8_t>(mask->bytes[processor / 8] | (1u << (processor % 8)));
    return HALDEN_SUCCESS;
}

// Has three answers: 0 or 1 for the bit, and 255 when there is no mask or the processor lies
// outside it. Callers must not treat the result as a plain boolean.
std::uint32_t TestGenericAffinityBit(const GenericAffinityMask* mask, std::uint32_t processor) {
    if (mask == nullptr || mask->bytes == nullptr || processor >= mask->byteCount * 8) {
        DEBUG_ERROR(traceHandle, "\n Error: Wanted cpu %d but mask only supports up to %d CPUs ",
                    static_cast<int>(processor), mask == nullptr ? 0 : static_cast<int>(mask->byteCount * 8));
        return 255;
    }
    return (mask->bytes[processor / 8] >> (processor % 8)) & 1u;
}

void FreeGenericAffinityMask(GenericAffinityMask* mask) {
    if (mask == nullptr) {
        return;
    }
    os_free(mask->bytes);
    // With pointer and size cleared, later Set and Test calls report a missing mask instead of
    // touching freed memory.
    mask->bytes = nullptr;
    mask->byteCount = 0;
}

// ---- Lookups ---------------------------------------------------------------------------------

namespace {

// The first apicView entry of package `socket`, or the logical count when none has it.
std::uint32_t firstOfPackage(std::uint32_t socket) {
    // The count doubles as the not-found value, so callers compare the result with it before they
    // index apicView.
    const std::uint32_t count = libraryDetails.LogicalCoreCount;
    std::uint32_t i = 0;
    while (i < count && libraryDetails.apicView[i].package != socket) {
        ++i;
    }
    return i;
}

}  // namespace

// Takes the n-th entry counted from the package's first, which relies on a package's entries
// standing next to each other in apicView. In every failure but a null pointer, *out is left at 0.
HaldenStatus GetOSThreadforLogicalCore(std::uint32_t socket, std::uint32_t n, std::int32_t* out) {
    if (out == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *out = 0;
    if (useCount == 0) {
        DEBUG_ERROR(traceHandle, "No Instance of Topology Lib presently active");
        return HALDEN_FAILURE;
    }
    const std::uint32_t count = libraryDetails.LogicalCoreCount;
    const std::uint32_t first = firstOfPackage(socket);
    if (first >= count) {
        DEBUG_ERROR(traceHandle, "\n GetOSThreadforLogicalCore failed ");
        return HALDEN_FAILURE;
    }
    // Added in 64 bits so that a very large n cannot wrap round to a valid index.
    const std::uint64_t entry = std::uint64_t{first} + n;
    // The package test catches an n that runs into the next package. With package 1 starting at
    // entry 32, n = 9 reads entry 41.
    if (entry >= count || libraryDetails.apicView[entry].package != socket) {
        DEBUG_ERROR(traceHandle, "Invalid core number");
        return HALDEN_FAILURE;
    }
    *out = static_cast<std::int32_t>(libraryDetails.apicView[entry].osProcessor);
    DEBUG_INFO(traceHandle, "\n Socket %d Logical Core %d OSThread %d", static_cast<int>(socket),
               static_cast<int>(n), *out);
    return HALDEN_SUCCESS;
}

// Returns the OS processor of a core's first thread. The entry is found by arithmetic where all
// cores have the same thread count, and by a scan on hybrid machines.
HaldenStatus GetOSThreadforPhysicalCore(std::uint32_t socket, std::uint32_t n, std::int32_t* out) {
    if (out == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *out = 0;
    if (useCount == 0) {
        DEBUG_ERROR_EXIT(traceHandle, "No Instance of Topology Lib presently active.. return status : 0x%x",
                         HALDEN_FAILURE);
        return HALDEN_FAILURE;
    }
    const std::uint32_t count = libraryDetails.LogicalCoreCount;
    const std::uint32_t first = firstOfPackage(socket);
    if (first >= count) {
        DEBUG_ERROR(traceHandle, "\n GetOSThreadforPhysicalCore failed ");
        return HALDEN_FAILURE;
    }
    // Starts as not found; if the scan below never reaches the n-th core, the range test after it
    // refuses the call.
    std::uint64_t entry = count;
    std::uint64_t shown = n;
    if (hybridMachine) {
        // Cores with one thread and cores with two may share a package: the n-th core is the
        // n-th first thread met in the package.
        std::uint32_t seen = 0;
        // Six two-thread cores fill entries 0 to 11, so the seventh first thread met, n = 6, is
        // entry 12.
        for (std::uint32_t i = first; i < count; ++i) {
            const LogicalProcRecord& r = libraryDetails.apicView[i];
            if (r.package == socket && r.thread == 0) {
                if (seen == n) {
                    entry = i;
                    break;
                }
                ++seen;
            }
        }
    } else {
        // More logical than physical cores is taken as two entries per core, so core 3 is 6
        // entries after the package's first. With equal counts each core has a single entry.
        shown =
            libraryDetails.LogicalCoreCount != libraryDetails.PhysicalCoreCount ? 2 * std::uint64_t{n} : n;
        entry = first + shown;
    }
    // The range test must come first, as it guards the two reads after it. The thread test makes
    // sure the entry found is the first thread of a core.
    if (entry >= count || libraryDetails.apicView[entry].package != socket ||
        libraryDetails.apicView[entry].thread != 0) {
        DEBUG_ERROR(traceHandle, "\nInvalid core number");
        return HALDEN_FAILURE;
    }
    *out = static_cast<std::int32_t>(libraryDetails.apicView[entry].osProcessor);
    DEBUG_INFO(traceHandle, "\n Socket %d Physical Core %d OSThread %d", static_cast<int>(socket),
               static_cast<int>(shown), *out);
    return HALDEN_SUCCESS;
}
