/*
 * Serves the Windows processor, group, NUMA and affinity calls from the current MachineProfile. An
 * entry point first fetches the profile through currentMachine or machineFor, which set the error
 * on failure, then answers from the profile or from the affinity state. That state is a map from
 * thread id to Affinity plus a process default, guarded by affinityLock and emptied by
 * followMachine when the profile changes. Thread setters record the simulated affinity through
 * setThread, which may then pin the host thread with pinHost; currentLogicalCpu reads it back to
 * tell which simulated CPU the caller is on. buildRecords assembles the topology records with
 * RecordWriter.
 */
#include "platform/win/Processors.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/machine/MachineProfile.h"

namespace vorn::win {

namespace {

using vorn::platform::MachineProfile;

// Turns the exception of a profile that cannot be had into null plus an error code, so the callers
// below just return their failure value and leave the error as it was set here.
const MachineProfile* currentMachine() {
    try {
        return &MachineProfile::current();
    } catch (const std::exception&) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
}

// The kernel's thread id, which is what the sched_ calls take and what keys threadAffinity. It is
// asked for anew at each use because it changes in a forked child.
pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The host CPUs this process may run on, as found at first use.
const std::vector<int>& hostCpus() {
    // Filled once and kept. pinHost asks for this list before it pins, so the list is not narrowed
    // by the pinning done here; read again later, it could show just the CPUs the caller was
    // pinned to.
    static const std::vector<int> cpus = [] {
        std::vector<int> v;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int i = 0; i < CPU_SETSIZE; ++i) {
                if (CPU_ISSET(i, &set)) {
                    v.push_back(i);
                }
            }
        }
        // The list must not be empty, because its users take a remainder by its size. CPU 0 stands
        // in when the host mask cannot be read.
        if (v.empty()) {
            v.push_back(0);
        }
        return v;
    }();
    return cpus;
}

// A simulated group and the processors in it, bit n for processor n of that group. A mask of 0 is
// a mere starting value: validAffinity refuses it.
struct Affinity {
    WORD group = 0;
    KAFFINITY mask = 0;
};

// Virtual affinity of every thread that used it, and the process default for the others, on the
// machine they were set on.
std::mutex affinityLock;  // guards threadAffinity, processAffinity, processGroups, affinityMachine
// A thread without an entry follows the process default, including later changes to it.
std::map<pid_t, Affinity> threadAffinity;
// Empty until processDefault fills it or SetProcessAffinityMask sets it.
std::optional<Affinity> processAffinity;
// Starts with the bit of group 0, where the process default lies. setThread adds bits, and they
// are dropped again when the machine changes.
std::uint64_t processGroups = 1;  // bit g: a thread of this process has run in group g
// Compared by address, so another profile object counts as another machine even if its contents
// are equal.
const MachineProfile* affinityMachine = nullptr;

// A tool or test that makes another profile current puts this process on another machine: the
// affinities of the earlier one name processors that may not exist there, and its process mask
// would keep every thread off the new machine's other processors. The process starts afresh on
// the new machine, as a process that starts there. Called with affinityLock held.
void followMachine(const MachineProfile& m) {
    if (affinityMachine == &m) {
        return;
    }
    affinityMachine = &m;
    threadAffinity.clear();
    processAffinity.reset();
    processGroups = 1;
}

// Removes a thread's entry when the thread ends, so a later thread with the same id starts afresh.
struct ThreadEntry {
    // 0 means this thread has recorded nothing and there is nothing to erase; setThread fills it
    // in together with the map entry.
    pid_t tid = 0;
    ~ThreadEntry() {
        if (tid != 0) {
            std::lock_guard lock(affinityLock);
            threadAffinity.erase(tid);
        }
    }
};
thread_local ThreadEntry threadEntry;

// Moves the forking thread's affinity to its new id. If thread 100 forks and the child's thread is
// 200, the child still has threadEntry.tid 100, finds that entry, clears the map and stores the
// affinity under 200. Without an entry the tid goes back to 0. Needs affinityLock held.
void forgetOtherThreadsAfterFork() {
    // The child has one thread; the parent's entries name threads that are not ours.
    std::optional<Affinity> mine;
    if (auto it = threadAffinity.find(threadEntry.tid); it != threadAffinity.end()) {
        mine = it->second;
    }
    threadAffinity.clear();
    threadEntry.tid = mine ? threadId() : 0;
    if (mine) {
        threadAffinity[threadEntry.tid] = *mine;
    }
}

// The lock is held across fork(), so the child never inherits it taken by a thread it lacks.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork([] { affinityLock.lock(); }, [] { affinityLock.unlock(); },
                       [] {
                           // The mutex is not recursive, so the hold taken before the fork must
                           // end before the guard on the next line can take it again.
                           affinityLock.unlock();
                           std::lock_guard lock(affinityLock);
                           forgetOtherThreadsAfterFork();
                       });
    }
} forkHandlers;

// The affinity of threads that set none: all of group 0 until a process mask is set. Needs
// affinityLock held, since it may write both affinityMachine and processAffinity.
Affinity processDefault(const MachineProfile& m) {
    followMachine(m);
    if (!processAffinity) {
        processAffinity = Affinity{0, m.groups().front().mask()};
    }
    return *processAffinity;
}

// Pins host thread `tid` to the host CPUs that stand for the simulated CPUs of `a`.
void pinHost(pid_t tid, const MachineProfile& m, const Affinity& a) {
    const auto& host = hostCpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned bit = 0; bit < 64; ++bit) {
        if ((a.mask >> bit) & 1u) {
            // A bit that names no processor of the group is skipped. Simulated CPUs wrap around
            // the host list: with host CPUs 2 and 3, simulated CPU 5 gives 5 % 2 = 1 and so host
            // CPU 3. Several simulated CPUs may thus share one host CPU.
            if (auto cpu = m.cpuAt(a.group, bit)) {
                CPU_SET(host[*cpu % host.size()], &set);
            }
        }
    }
    // The kernel refuses an empty set, so the thread stays where it is.
    if (CPU_COUNT(&set) == 0) {
        return;
    }
    // A thread already on those CPUs is left alone: setting the same mask again still waits for the
    // scheduler, and threads that bind and unbind for every register request do so thousands of times.
    cpu_set_t now;
    CPU_ZERO(&now);
    if (sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &set)) {
        return;
    }
    sched_setaffinity(tid, sizeof set, &set);  // best effort: the simulated affinity is what counts
}

// Takes affinityLock itself, so a caller must not hold it. The default is returned without being
// stored for the thread; an entry here would cut the thread off from the process default.
Affinity currentThreadAffinity(const MachineProfile& m) {
    std::lock_guard lock(affinityLock);
    followMachine(m);
    auto it = threadAffinity.find(threadId());
    return it != threadAffinity.end() ? it->second : processDefault(m);
}

// Compares with the value GetCurrentThread() returns and does not look the handle up, so a handle
// with a different value is refused by machineFor.
bool isCurrentThread(HANDLE thread) {
    return thread == GetCurrentThread();
}
bool isCurrentProcess(HANDLE process) {
    return process == GetCurrentProcess();
}

// The machine behind a call about `handle`, which may only name the current thread or process;
// null, with the error set, when no machine is loaded or the handle names another.
const MachineProfile* machineFor(HANDLE handle, bool (*isCurrent)(HANDLE)) {
    const auto* m = currentMachine();
    // With no machine the error from currentMachine stands, whatever the handle is.
    if (m != nullptr && !isCurrent(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return m;
}

// The group is checked first because it then indexes the group list. The mask must name at least
// one processor and none outside the group: with a group mask of 0xF, 0x11 leaves 0x10 over and
// fails.
bool validAffinity(const MachineProfile& m, WORD group, KAFFINITY mask) {
    return group < m.groups().size() && mask != 0 && (mask & ~m.groups()[group].mask()) == 0;
}

// Records an affinity that has already passed validAffinity. The lock is released before pinHost,
// so other threads do not wait for it while the scheduler moves this one.
void setThread(const MachineProfile& m, const Affinity& a, bool moveHostThread) {
    {
        std::lock_guard lock(affinityLock);
        followMachine(m);
        // Set along with the map entry, so that the entry is erased when this thread ends.
        threadEntry.tid = threadId();
        threadAffinity[threadEntry.tid] = a;
        // One bit per group, which needs group numbers below 64.
        processGroups |= 1ull << a.group;
    }
    if (moveHostThread) {
        pinHost(0, m, a);
    }
}

// Builds the records of GetLogicalProcessorInformationEx.
class RecordWriter {
  public:
    // Appends one record: a 4-byte relation, a 4-byte size and the body. The size counts the 8
    // header bytes too, as readers step from record to record by it: a 40-byte body gives a record
    // of size 48.
    void add(LOGICAL_PROCESSOR_RELATIONSHIP relation, std::size_t bodySize, const void* body) {
        const std::size_t size = 8 + bodySize;
        std::size_t at = bytes_.size();
        bytes_.resize(at + size, 0);
        DWORD rel = relation;
        DWORD sz = static_cast<DWORD>(size);
        std::memcpy(&bytes_[at], &rel, 4);
        std::memcpy(&bytes_[at + 4], &sz, 4);
        std::memcpy(&bytes_[at + 8], body, bodySize);
    }
    const std::vector<BYTE>& bytes() const { return bytes_; }

  private:
    std::vector<BYTE> bytes_;
};

// Group masks of a set of CPUs, one entry per group they reach.
std::vector<GROUP_AFFINITY> masksOf(const MachineProfile& m, const std::vector<unsigned>& cpus) {
    std::vector<GROUP_AFFINITY> out;
    for (unsigned c : cpus) {
        const auto& cpu = m.cpu(c);
        // Looks at the last entry alone, so CPUs of one group must stand together in the list or
        // the group gets two entries. If CPUs 62 and 63 are in group 0 and 64 in group 1, the
        // result is two entries, the first with bits 62 and 63.
        if (out.empty() || out.back().Group != cpu.group) {
            out.push_back(GROUP_AFFINITY{0, static_cast<WORD>(cpu.group), {0, 0, 0}});
        }
        out.back().Mask |= 1ull << cpu.groupBit;
    }
    return out;
}

// Lays out a PROCESSOR_RELATIONSHIP by offset, because the struct declares one mask and a record
// may need more. The count sits at byte 22 and the 16-byte masks start at 24, so one mask makes a
// body of 24 + 16 = 40 bytes.
void addProcessor(RecordWriter& w, LOGICAL_PROCESSOR_RELATIONSHIP relation, BYTE flags, BYTE efficiency,
                  const std::vector<GROUP_AFFINITY>& masks) {
    std::vector<BYTE> body(24 + 16 * masks.size(), 0);
    body[0] = flags;
    body[1] = efficiency;
    WORD count = static_cast<WORD>(masks.size());
    std::memcpy(&body[22], &count, 2);
    std::memcpy(&body[24], masks.data(), 16 * masks.size());
    w.add(relation, body.size(), body.data());
}

// Copies the 32 bytes of CACHE_RELATIONSHIP that precede its mask, then the whole mask list from
// byte 32 on. The offsets must follow the struct if it changes.
void addCache(RecordWriter& w, BYTE level, BYTE ways, DWORD size, PROCESSOR_CACHE_TYPE type,
              const std::vector<GROUP_AFFINITY>& masks) {
    std::vector<BYTE> body(32 + 16 * masks.size(), 0);
    CACHE_RELATIONSHIP c{};
    c.Level = level;
    c.Associativity = ways;
    c.LineSize = 64;
    c.CacheSize = size;
    c.Type = type;
    c.GroupCount = static_cast<WORD>(masks.size());
    std::memcpy(body.data(), &c, 32);
    std::memcpy(&body[32], masks.data(), 16 * masks.size());
    w.add(RelationCache, body.size(), body.data());
}

// Node number at byte 0, mask count at 22, masks from 24. The record is labelled RelationNumaNode
// also when RelationNumaNodeEx was asked for.
void addNuma(RecordWriter& w, const vorn::platform::NumaNode& node) {
    std::vector<BYTE> body(24 + 16 * node.groupMasks.size(), 0);
    DWORD number = node.number;
    std::memcpy(body.data(), &number, 4);
    WORD count = static_cast<WORD>(node.groupMasks.size());
    std::memcpy(&body[22], &count, 2);
    for (std::size_t i = 0; i < node.groupMasks.size(); ++i) {
        GROUP_AFFINITY g{node.groupMasks[i].mask, static_cast<WORD>(node.groupMasks[i].group), {0, 0, 0}};
        std::memcpy(&body[24 + 16 * i], &g, 16);
    }
    w.add(RelationNumaNode, body.size(), body.data());
}

// One record for the whole machine, with 48 bytes per group after a 24-byte head. Two groups give
// a body of 24 + 96 = 120 bytes and a record of 128. Maximum and active counts are the same
// numbers.
void addGroup(RecordWriter& w, const MachineProfile& m) {
    const auto& groups = m.groups();
    std::vector<BYTE> body(24 + 48 * groups.size(), 0);
    WORD n = static_cast<WORD>(groups.size());
    std::memcpy(&body[0], &n, 2);
    std::memcpy(&body[2], &n, 2);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        PROCESSOR_GROUP_INFO info{};
        info.MaximumProcessorCount = static_cast<BYTE>(groups[g].count);
        info.ActiveProcessorCount = static_cast<BYTE>(groups[g].count);
        info.ActiveProcessorMask = groups[g].mask();
        std::memcpy(&body[24 + 48 * g], &info, 48);
    }
    w.add(RelationGroup, body.size(), body.data());
}

std::vector<BYTE> buildRecords(const MachineProfile& m, LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    RecordWriter w;
    const bool all = relation == RelationAll;
    const auto& cpus = m.logicalCpus();
    // Packages, cores and caches share one walk, since RelationAll wants them interleaved; the
    // inner tests pick out what was asked for.
    if (all || relation == RelationProcessorPackage || relation == RelationProcessorCore ||
        relation == RelationCache) {
        for (unsigned pkg = 0; pkg < m.packages(); ++pkg) {
            std::vector<unsigned> pkgCpus;
            for (const auto& c : cpus) {
                if (c.package == pkg) {
                    pkgCpus.push_back(c.index);
                }
            }
            if (all || relation == RelationProcessorPackage) {
                addProcessor(w, RelationProcessorPackage, 0, 0, masksOf(m, pkgCpus));
            }
            // The inner loop moves i past one core, and at least past its first CPU, so this loop
            // ends. The threads of a core must be neighbours in the list: CPUs with cores 0, 0, 1,
            // 1 make two core records, while 0, 1, 0, 1 would make four.
            for (std::size_t i = 0; i < pkgCpus.size();) {
                const auto& first = m.cpu(pkgCpus[i]);
                const auto& type = m.coreTypes()[first.coreType];
                std::vector<unsigned> coreCpus;
                while (i < pkgCpus.size() && m.cpu(pkgCpus[i]).globalCore == first.globalCore) {
                    coreCpus.push_back(pkgCpus[i++]);
                }
                auto masks = masksOf(m, coreCpus);
                if (all || relation == RelationProcessorCore) {
                    addProcessor(w, RelationProcessorCore, coreCpus.size() > 1 ? LTP_PC_SMT : 0,
                                 type.efficiencyClass, masks);
                }
                if (all || relation == RelationCache) {
                    // Cache sizes are fixed here and do not come from the profile. Level 1 and 2
                    // caches carry the core's masks, so the core's threads share them.
                    addCache(w, 1, 12, 48 * 1024, CacheData, masks);
                    addCache(w, 1, 8, 32 * 1024, CacheInstruction, masks);
                    addCache(w, 2, 16, 2048 * 1024, CacheUnified, masks);
                }
            }
            if (all || relation == RelationCache) {
                // The level 3 cache carries the masks of the whole package, so its cores share it.
                addCache(w, 3, 12, 32 * 1024 * 1024, CacheUnified, masksOf(m, pkgCpus));
            }
        }
    }
    if (all || relation == RelationNumaNode || relation == RelationNumaNodeEx) {
        for (const auto& node : m.numaNodes()) {
            addNuma(w, node);
        }
    }
    if (all || relation == RelationGroup) {
        addGroup(w, m);
    }
    return w.bytes();
}

}  // namespace

DWORD GetActiveProcessorCount(WORD group) {
    const auto* m = currentMachine();
    if (m == nullptr) {
        return 0;
    }
    // Must come before the range check, which would refuse this value as a group number.
    if (group == ALL_PROCESSOR_GROUPS) {
        return m->logicalCpuCount();
    }
    if (group >= m->groups().size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return m->groups()[group].count;
}

// The profile's count serves as both the maximum and the active number, as in addGroup.
DWORD GetMaximumProcessorCount(WORD group) {
    return GetActiveProcessorCount(group);
}

WORD GetActiveProcessorGroupCount() {
    const auto* m = currentMachine();
    return m == nullptr ? 0 : static_cast<WORD>(m->groups().size());
}

WORD GetMaximumProcessorGroupCount() {
    return GetActiveProcessorGroupCount();
}

// Nodes count from 0, so four nodes give 3.
BOOL GetNumaHighestNodeNumber(PULONG highest) {
    const auto* m = currentMachine();
    if (m == nullptr) {
        return FALSE;
    }
    if (highest == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *highest = static_cast<ULONG>(m->numaNodes().size() - 1);
    return TRUE;
}

// Gives the one group and mask the profile holds for the node as a whole; the list with a mask per
// group goes out through addNuma.
BOOL GetNumaNodeProcessorMaskEx(USHORT node, PGROUP_AFFINITY mask) {
    const auto* m = currentMachine();
    if (m == nullptr) {
        return FALSE;
    }
    if (mask == nullptr || node >= m->numaNodes().size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto& n = m->numaNodes()[node];
    *mask = GROUP_AFFINITY{n.groupMask, static_cast<WORD>(n.group), {0, 0, 0}};
    return TRUE;
}

BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relation,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length) {
    const auto* m = currentMachine();
    if (m == nullptr) {
        return FALSE;
    }
    if (length == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // buildRecords makes nothing for the die and module relations, so they are refused here along
    // with unknown values; otherwise the caller would get success with no records.
    switch (relation) {
        case RelationProcessorCore:
        case RelationNumaNode:
        case RelationCache:
        case RelationProcessorPackage:
        case RelationGroup:
        case RelationNumaNodeEx:
        case RelationAll:
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    auto records = buildRecords(*m, relation);
    // The length is read as the buffer's size and written as the size needed. Callers usually call
    // once with a null buffer to learn it, then again with a buffer that large.
    if (buffer == nullptr || *length < records.size()) {
        *length = static_cast<DWORD>(records.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, records.data(), records.size());
    *length = static_cast<DWORD>(records.size());
    return TRUE;
}

BOOL GetThreadGroupAffinity(HANDLE thread, PGROUP_AFFINITY out) {
    const auto* m = machineFor(thread, isCurrentThread);
    if (m == nullptr) {
        return FALSE;
    }
    if (out == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    auto a = currentThreadAffinity(*m);
    *out = GROUP_AFFINITY{a.mask, a.group, {0, 0, 0}};
    return TRUE;
}

namespace {

// Shared by the two setters, which differ in whether the host thread moves. The arguments are
// checked before anything changes. The old affinity is read before the new one is stored and
// written out last, so `previous` may point to the same object as `affinity`.
BOOL setThreadGroup(HANDLE thread, const GROUP_AFFINITY* affinity, PGROUP_AFFINITY previous,
                    bool moveHostThread) {
    const auto* m = machineFor(thread, isCurrentThread);
    if (m == nullptr) {
        return FALSE;
    }
    if (affinity == nullptr || affinity->Reserved[0] != 0 || affinity->Reserved[1] != 0 ||
        affinity->Reserved[2] != 0 || !validAffinity(*m, affinity->Group, affinity->Mask)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto old = currentThreadAffinity(*m);
    setThread(*m, Affinity{affinity->Group, affinity->Mask}, moveHostThread);
    if (previous != nullptr) {
        *previous = GROUP_AFFINITY{old.mask, old.group, {0, 0, 0}};
    }
    return TRUE;
}

}  // namespace

BOOL SetThreadGroupAffinity(HANDLE thread, const GROUP_AFFINITY* affinity, PGROUP_AFFINITY previous) {
    return setThreadGroup(thread, affinity, previous, true);
}

BOOL SetThreadRequestAffinity(HANDLE thread, const GROUP_AFFINITY* affinity, PGROUP_AFFINITY previous) {
    return setThreadGroup(thread, affinity, previous, false);
}

// Returns the earlier mask, or 0 on failure. The two cannot be confused, as an affinity in force
// has at least one bit set.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    const auto* m = machineFor(thread, isCurrentThread);
    if (m == nullptr) {
        return 0;
    }
    auto old = currentThreadAffinity(*m);
    KAFFINITY allowed = ~KAFFINITY{0};
    // The process mask describes group 0, so it cannot limit a thread that sits in another group.
    // The lock must end with this block, because setThread takes it again.
    if (old.group == 0) {
        std::lock_guard lock(affinityLock);
        allowed = processDefault(*m).mask;  // a thread may not leave its process's processors
    }
    if (!validAffinity(*m, old.group, mask) || (mask & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    setThread(*m, Affinity{old.group, mask}, true);
    return old.mask;
}

BOOL GetProcessGroupAffinity(HANDLE process, USHORT* groupCount, USHORT* groupArray) {
    const auto* m = machineFor(process, isCurrentProcess);
    if (m == nullptr) {
        return FALSE;
    }
    if (groupCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::uint64_t groups;
    {
        std::lock_guard lock(affinityLock);
        followMachine(*m);
        groups = processGroups;
    }
    // One array slot per set bit: groups 0 and 2 give the bits 101, a count of 2 and the array 0,
    // 2.
    const USHORT needed = static_cast<USHORT>(std::popcount(groups));
    if (groupArray == nullptr || *groupCount < needed) {
        *groupCount = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    USHORT n = 0;
    for (USHORT g = 0; g < 64; ++g) {
        if ((groups >> g) & 1u) {
            groupArray[n++] = g;
        }
    }
    *groupCount = n;
    return TRUE;
}

// Both masks are those of group 0. The lock is held to the end because processDefault needs it.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
    const auto* m = machineFor(process, isCurrentProcess);
    if (m == nullptr) {
        return FALSE;
    }
    if (processMask == nullptr || systemMask == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard lock(affinityLock);
    *processMask = processDefault(*m).mask;
    *systemMask = m->groups().front().mask();
    return TRUE;
}

BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR mask) {
    const auto* m = machineFor(process, isCurrentProcess);
    if (m == nullptr) {
        return FALSE;
    }
    if (!validAffinity(*m, 0, mask)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every thread of the process moves to the new mask, as on Windows.
    std::lock_guard lock(affinityLock);
    // Must precede the assignment: were the machine new, the next followMachine call would
    // otherwise throw the mask just set away.
    followMachine(*m);
    processAffinity = Affinity{0, mask};
    // Entries are overwritten, so a thread bound to another group comes back to group 0. Threads
    // without an entry take the new mask from the process default.
    for (auto& [tid, a] : threadAffinity) {
        a = Affinity{0, mask};
        pinHost(tid, *m, a);
    }
    // The caller may have no entry in the map, so it is pinned here; id 0 means the calling
    // thread.
    pinHost(0, *m, *processAffinity);
    return TRUE;
}

unsigned currentLogicalCpu() {
    const auto* m = currentMachine();
    if (m == nullptr) {
        return 0;
    }
    auto a = currentThreadAffinity(*m);
    // One bit settles the answer without asking the host: a mask of 0x8 gives bit 3. The look-up
    // has a value because a stored mask names processors of its group alone.
    if (std::popcount(a.mask) == 1) {
        return *m->cpuAt(a.group, static_cast<unsigned>(std::countr_zero(a.mask)));
    }
    // Several candidates: the one the host CPU we run on stands for, else the lowest.
    const auto& host = hostCpus();
    // A failure gives -1, which matches no host CPU and leads to the lowest candidate.
    int hostCpu = sched_getcpu();
    std::optional<unsigned> lowest;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (((a.mask >> bit) & 1u) == 0) {
            continue;
        }
        auto cpu = m->cpuAt(a.group, bit);
        if (!cpu) {
            continue;
        }
        if (!lowest) {
            lowest = cpu;
        }
        // With host CPUs 0 and 1 and simulated CPUs 0 to 3 in the mask, a thread on host CPU 1
        // matches both 1 and 3; the lower bit, here 1, wins.
        if (host[*cpu % host.size()] == hostCpu) {
            return *cpu;
        }
    }
    return lowest.value_or(0);
}

// currentLogicalCpu numbers across groups, while this call reports the position within the group,
// hence the step through groupBit.
DWORD GetCurrentProcessorNumber() {
    const auto* m = currentMachine();
    return m == nullptr ? 0 : m->cpu(currentLogicalCpu()).groupBit;
}

// Has no way to report failure: with no machine or a null pointer nothing is written.
void GetCurrentProcessorNumberEx(PPROCESSOR_NUMBER number) {
    const auto* m = currentMachine();
    if (number == nullptr || m == nullptr) {
        return;
    }
    const auto& cpu = m->cpu(currentLogicalCpu());
    *number = PROCESSOR_NUMBER{static_cast<WORD>(cpu.group), static_cast<BYTE>(cpu.groupBit), 0};
}

}  // namespace vorn::win
