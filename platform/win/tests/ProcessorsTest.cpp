/*
 * Checks the Windows processor and affinity calls against named machine profiles, so the expected
 * numbers do not depend on the host's own hardware. A test puts the process on a profile with
 * useProfile and then compares counts, topology records or affinity masks with that machine.
 * Topology buffers come from records, which also checks the size protocol, and walk steps through
 * them where there can be several records. Affinity changes run inside a short-lived std::thread,
 * which leaves the test runner's own thread alone. The profile and the process affinity are shared
 * by the whole process, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <bit>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"

using namespace vorn::win;
using vorn::platform::MachineProfile;

namespace {

// The choice holds for the process and not just for the calling thread: threads started afterwards
// see the same machine.
void useProfile(const char* name) {
    MachineProfile::useForThisProcess(MachineProfile::load(name));
}

// Asks three times: without a buffer to learn the length, with a length one byte short, and with
// the exact length. The checks are EXPECTs because gtest's ASSERT macros need a function that
// returns void.
std::vector<BYTE> records(LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    DWORD length = 0;
    EXPECT_FALSE(GetLogicalProcessorInformationEx(relation, nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GT(length, 0u);
    std::vector<BYTE> buffer(length);
    // The refused call has to write the full length back over this value, which is what the
    // comparison after it proves.
    DWORD shorter = length - 1;
    EXPECT_FALSE(GetLogicalProcessorInformationEx(
        relation, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &shorter));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shorter, length);
    EXPECT_TRUE(GetLogicalProcessorInformationEx(
        relation, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()), &length));
    EXPECT_EQ(length, buffer.size());
    return buffer;
}

// Records differ in length, so the Size of each one leads to the next. A failed ASSERT leaves walk
// only, and the calling test goes on with what it has gathered so far.
template <class F>
void walk(const std::vector<BYTE>& buffer, F&& visit) {
    std::size_t at = 0;
    while (at < buffer.size()) {
        auto* r = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
        // Relationship and Size take four bytes each, so a smaller record cannot hold its own
        // header. A Size of zero would also keep the loop in place forever.
        ASSERT_GE(r->Size, 8u);
        ASSERT_LE(at + r->Size, buffer.size());
        visit(*r);
        at += r->Size;
    }
}

}  // namespace

// The four machines are visited in one process, so each round also shows that the counts follow a
// change of profile. A group's mask has 64 bits: 64 processors still fit in one group, while 80
// need two.
TEST(ProcessorsTest, CountsComeFromTheProfile) {
    struct Case {
        const char* profile;
        DWORD cpus;
        WORD groups;
        ULONG highestNode;
    };
    for (const auto& c : {Case{"pellor-s", 16, 1, 0}, Case{"wendro", 64, 1, 1}, Case{"wendro-80", 80, 2, 1},
                          Case{"orvane-s", 20, 1, 0}}) {
        useProfile(c.profile);
        EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), c.cpus) << c.profile;
        EXPECT_EQ(GetMaximumProcessorCount(ALL_PROCESSOR_GROUPS), c.cpus) << c.profile;
        EXPECT_EQ(GetActiveProcessorGroupCount(), c.groups) << c.profile;
        EXPECT_EQ(GetMaximumProcessorGroupCount(), c.groups) << c.profile;
        // No case expects 99, so a call that succeeds without writing the node fails the
        // comparison.
        ULONG node = 99;
        EXPECT_TRUE(GetNumaHighestNodeNumber(&node));
        EXPECT_EQ(node, c.highestNode) << c.profile;
        // Groups count from zero, which makes c.groups the first number past the end, such as 2 on
        // a machine with groups 0 and 1.
        EXPECT_EQ(GetActiveProcessorCount(c.groups), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// Here the processor number is the group times 40 plus the bit within the group, so group 1 with
// bit 39 gives 40 + 39 = 79.
TEST(ProcessorsTest, EightyCpusMapToTwoGroupsOfForty) {
    useProfile("wendro-80");
    EXPECT_EQ(GetActiveProcessorCount(0), 40u);
    EXPECT_EQ(GetActiveProcessorCount(1), 40u);
    struct Case {
        WORD group;
        KAFFINITY mask;
        unsigned cpu;
    };
    std::thread([] {
        // The list goes from group 0 to group 1 and back, so a binding to one group must fully
        // replace the one before it.
        for (const auto& c :
             {Case{0, 1ull << 39, 39}, Case{1, 1ull, 40}, Case{1, 1ull << 39, 79}, Case{0, 1, 0}}) {
            GROUP_AFFINITY a{c.mask, c.group, {0, 0, 0}};
            ASSERT_TRUE(SetThreadGroupAffinity(GetCurrentThread(), &a, nullptr));
            EXPECT_EQ(currentLogicalCpu(), c.cpu);
            PROCESSOR_NUMBER n{};
            GetCurrentProcessorNumberEx(&n);
            EXPECT_EQ(n.Group, c.group);
            // Each mask has a single bit, so its trailing zeros give the number within the group.
            // For processor 79 that is 39, whereas currentLogicalCpu counts across both groups.
            EXPECT_EQ(n.Number, std::countr_zero(c.mask));
        }
        // Group 1 has bits 0 to 39, so bit 40 is its first absent processor.
        GROUP_AFFINITY absent{1ull << 40, 1, {0, 0, 0}};
        EXPECT_FALSE(SetThreadGroupAffinity(GetCurrentThread(), &absent, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Bit 0 exists in both groups, so the refusal can only be due to group 2.
        GROUP_AFFINITY noGroup{1, 2, {0, 0, 0}};
        EXPECT_FALSE(SetThreadGroupAffinity(GetCurrentThread(), &noGroup, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // Node 1 fills group 1. Its mask is the low 40 bits because bits count from the start of
        // the group and not from processor 40.
        GROUP_AFFINITY node{};
        ASSERT_TRUE(GetNumaNodeProcessorMaskEx(1, &node));
        EXPECT_EQ(node.Group, 1);
        EXPECT_EQ(node.Mask, (1ull << 40) - 1);
    }).join();
}

// Six cores with two threads and eight with one make 6 * 2 + 8 = 20 logical processors, the number
// that the package mask and the group record must show as well.
TEST(ProcessorsTest, HybridRecordsListFourteenCoresWithTheirThreads) {
    useProfile("orvane-s");
    auto buffer = records(RelationAll);
    std::vector<int> threadsPerCore;
    std::vector<int> efficiency;
    int packages = 0, numa = 0, groups = 0, caches = 0;
    // RelationAll stands for "no record seen yet", since a record names one concrete relation.
    LOGICAL_PROCESSOR_RELATIONSHIP first = RelationAll, last = RelationAll;
    walk(buffer, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
        if (first == RelationAll) {
            first = r.Relationship;
        }
        last = r.Relationship;
        switch (r.Relationship) {
            case RelationProcessorCore:
                ASSERT_EQ(r.Processor.GroupCount, 1);
                // The set bits of a core's mask are its hardware threads, and the SMT flag has to
                // be present exactly when there are two.
                threadsPerCore.push_back(std::popcount(r.Processor.GroupMask[0].Mask));
                EXPECT_EQ((r.Processor.Flags & LTP_PC_SMT) != 0, threadsPerCore.back() == 2);
                efficiency.push_back(r.Processor.EfficiencyClass);
                break;
            case RelationProcessorPackage:
                ++packages;
                EXPECT_EQ(r.Processor.GroupMask[0].Mask, (1ull << 20) - 1);
                break;
            case RelationNumaNode:
                ++numa;
                break;
            case RelationCache:
                ++caches;
                break;
            case RelationGroup:
                ++groups;
                EXPECT_EQ(r.Group.ActiveGroupCount, 1);
                EXPECT_EQ(r.Group.GroupInfo[0].ActiveProcessorCount, 20);
                break;
            // A relation without a case above fails the test, so a new kind of record needs its
            // own case and count.
            default:
                ADD_FAILURE() << "relation " << r.Relationship;
        }
    });
    EXPECT_EQ(first, RelationProcessorPackage);  // a package comes before its cores
    EXPECT_EQ(last, RelationGroup);
    // A wrong count stops the test here. The efficiency list grows together with this one, so
    // front() and back() below have elements to read.
    ASSERT_EQ(threadsPerCore.size(), 14u);
    EXPECT_EQ(threadsPerCore, (std::vector<int>{2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}));
    // Windows gives faster cores the higher class, so the two-thread cores at the front must rank
    // above the one-thread cores at the end.
    EXPECT_GT(efficiency.front(), efficiency.back());
    EXPECT_EQ(packages, 1);
    EXPECT_EQ(numa, 1);
    EXPECT_EQ(groups, 1);
    // Three caches for each of the 14 cores and one more for the machine make 43 records.
    EXPECT_EQ(caches, 14 * 3 + 1);
}

// All groups share one record that fills the whole buffer, which is why it is read directly and
// not through walk.
TEST(ProcessorsTest, GroupRelationComesAloneAndFirst) {
    useProfile("wendro-80");
    auto buffer = records(RelationGroup);
    auto* r = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    ASSERT_EQ(r->Relationship, RelationGroup);
    EXPECT_EQ(r->Size, buffer.size());
    EXPECT_EQ(r->Group.ActiveGroupCount, 2);
    EXPECT_EQ(r->Group.GroupInfo[1].ActiveProcessorMask, (1ull << 40) - 1);

    // Packages of a two-package part each lie in their own group.
    auto all = records(RelationProcessorPackage);
    std::vector<WORD> packageGroups;
    walk(all, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& rec) {
        packageGroups.push_back(rec.Processor.GroupMask[0].Group);
    });
    EXPECT_EQ(packageGroups, (std::vector<WORD>{0, 1}));

    // A null buffer with length 0 usually gives ERROR_INSUFFICIENT_BUFFER, so the error expected
    // here shows that the unknown relation is refused before the size is considered.
    DWORD length = 0;
    EXPECT_FALSE(
        GetLogicalProcessorInformationEx(static_cast<LOGICAL_PROCESSOR_RELATIONSHIP>(9), nullptr, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The machine has 16 processors, so a valid mask is a non-empty subset of 0xFFFF.
TEST(ProcessorsTest, ThreadAffinityMaskRefusesAbsentProcessors) {
    useProfile("pellor-s");
    std::thread([] {
        struct Case {
            DWORD_PTR mask;
            bool accepted;
        };
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x4), 0xFFFFu);  // answers the previous mask
        EXPECT_EQ(currentLogicalCpu(), 2u);
        // 0x1FFFF holds all 16 present processors and the absent bit 16. It is refused as a whole
        // and not trimmed to the part that exists.
        for (const auto& c : {Case{0x1, true}, Case{0xFFFF, true}, Case{0x10000, false}, Case{0x1FFFF, false},
                              Case{0, false}, Case{1ull << 63, false}}) {
            // Clears the error of an earlier refusal, so the code read below belongs to this call.
            SetLastError(0);
            DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), c.mask);
            EXPECT_EQ(before != 0, c.accepted) << std::hex << c.mask;
            if (!c.accepted) {
                EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            }
        }
        GROUP_AFFINITY now{};
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        // The last accepted mask was 0xFFFF, and the four refused ones after it must not have
        // changed it.
        EXPECT_EQ(now.Mask, 0xFFFFu);
    }).join();
}

// The second thread starts only after the first has been joined, because it has to find the
// process affinity that the first one set.
TEST(ProcessorsTest, ProcessAffinityAndGroups) {
    useProfile("wendro-80");
    std::thread([] {
        USHORT count = 0;
        EXPECT_FALSE(GetProcessGroupAffinity(GetCurrentProcess(), &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_GE(count, 1);
        GROUP_AFFINITY g1{0xF, 1, {0, 0, 0}};
        ASSERT_TRUE(SetThreadGroupAffinity(GetCurrentThread(), &g1, nullptr));
        USHORT groups[4] = {};
        // count goes in as the room in the array, 4, and comes out as the number of groups, 2.
        count = 4;
        ASSERT_TRUE(GetProcessGroupAffinity(GetCurrentProcess(), &count, groups));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(groups[1], 1);

        DWORD_PTR process = 0, system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        EXPECT_EQ(system, (1ull << 40) - 1);
        EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), 1ull << 41));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // 0x30 is processors 4 and 5 of group 0. The call also pulls this thread, bound to group 1
        // until now, back onto the process's processors.
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), 0x30));
        GROUP_AFFINITY now{};
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        EXPECT_EQ(now.Group, 0);
        EXPECT_EQ(now.Mask, 0x30u);
    }).join();
    // A thread that never set its affinity has the process's.
    std::thread([] {
        GROUP_AFFINITY now{};
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        EXPECT_EQ(now.Mask, 0x30u);
        EXPECT_FALSE(GetThreadGroupAffinity(reinterpret_cast<HANDLE>(8), &now));
        // A thread stays within its process's processors.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x10), 0x30u);
        // Processor 0 exists on the machine but lies outside the process mask 0x30, so the call
        // answers 0, its sign of failure.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x1), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }).join();
}

// A binding for the driver's requests alone names the processor in the thread's requests and leaves
// the host thread where it runs; SetThreadGroupAffinity still moves it.
TEST(ProcessorsTest, RequestAffinityMovesTheSimulatedThreadOnly) {
    useProfile("pellor-s");
    std::thread([] {
        // Asks the Linux kernel for the real affinity of the calling thread (pid 0), to set
        // against the simulated one.
        auto hostMask = [] {
            cpu_set_t set;
            CPU_ZERO(&set);
            EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
            return set;
        };
        const cpu_set_t start = hostMask();
        // The last comparison needs two different host CPUs. The skip returns from the lambda,
        // which is the rest of the test.
        if (CPU_COUNT(&start) < 2) {
            GTEST_SKIP() << "one host CPU: every simulated processor stands on it";
        }
        GROUP_AFFINITY first{0x1, 0, {0, 0, 0}};
        ASSERT_TRUE(SetThreadGroupAffinity(GetCurrentThread(), &first, nullptr));
        const cpu_set_t onFirst = hostMask();
        EXPECT_EQ(CPU_COUNT(&onFirst), 1);

        GROUP_AFFINITY second{0x2, 0, {0, 0, 0}};
        GROUP_AFFINITY previous{};
        // Hands back the simulated affinity 0x1 and moves the simulated thread to processor 1,
        // while the host mask read below must still equal onFirst.
        ASSERT_TRUE(SetThreadRequestAffinity(GetCurrentThread(), &second, &previous));
        EXPECT_EQ(previous.Mask, 0x1u);
        EXPECT_EQ(currentLogicalCpu(), 1u);
        GROUP_AFFINITY now{};
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        EXPECT_EQ(now.Mask, 0x2u);
        cpu_set_t after = hostMask();
        EXPECT_TRUE(CPU_EQUAL(&after, &onFirst));

        // The simulated thread already stands on this mask, yet the host thread must move now. The
        // call therefore cannot be skipped merely because the mask looks unchanged.
        ASSERT_TRUE(SetThreadGroupAffinity(GetCurrentThread(), &second, nullptr));
        after = hostMask();
        EXPECT_EQ(CPU_COUNT(&after), 1);
        EXPECT_FALSE(CPU_EQUAL(&after, &onFirst));

        GROUP_AFFINITY absent{0x10000, 0, {0, 0, 0}};
        EXPECT_FALSE(SetThreadRequestAffinity(GetCurrentThread(), &absent, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(currentLogicalCpu(), 1u);
    }).join();
}

// A process put on another machine starts afresh there: the affinities set on the earlier one
// neither hold nor keep its threads off the new machine's processors.
TEST(ProcessorsTest, AnotherMachineStartsTheProcessAfresh) {
    // Everything runs in one thread, because its own affinity has to live through the profile
    // changes to show that they drop it.
    std::thread([] {
        useProfile("pellor-s");
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), 0x3));
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x2), 0x3u);

        useProfile("wendro-80");  // two groups of 40
        DWORD_PTR process = 0, system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
        EXPECT_EQ(process, (1ull << 40) - 1);
        GROUP_AFFINITY now{};
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        EXPECT_EQ(now.Group, 0);
        EXPECT_EQ(now.Mask, (1ull << 40) - 1);
        // The answer is the full mask of group 0, so the earlier 0x2 is gone. Bit 39 did not exist
        // on the 16-processor machine.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 1ull << 39), (1ull << 40) - 1);
        EXPECT_EQ(currentLogicalCpu(), 39u);
        // Bit 0 of group 1 is processor 40. It leaves the thread in a group that the next profile
        // does not have.
        GROUP_AFFINITY second{0x1, 1, {0, 0, 0}};
        ASSERT_TRUE(SetThreadGroupAffinity(GetCurrentThread(), &second, nullptr));
        EXPECT_EQ(currentLogicalCpu(), 40u);

        useProfile("pellor-s");  // group 1 is gone: the thread is back on the process's processors
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &now));
        EXPECT_EQ(now.Group, 0);
        EXPECT_EQ(now.Mask, 0xFFFFu);
        USHORT groups[2] = {};
        USHORT count = 2;
        ASSERT_TRUE(GetProcessGroupAffinity(GetCurrentProcess(), &count, groups));
        EXPECT_EQ(count, 1);
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0x8000), 0xFFFFu);
    }).join();
}

// The 64 processors lie in groups of 40 and 24, so the second package, processors 32 to 63, is cut
// by the group boundary at 40.
TEST(ProcessorsTest, APackageAcrossTwoGroupsCarriesAMaskForEach) {
    useProfile("wendro-groups-40-24");
    auto buffer = records(RelationAll);
    std::vector<std::vector<std::pair<WORD, KAFFINITY>>> packages;
    int cores = 0;
    walk(buffer, [&](const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX& r) {
        if (r.Relationship == RelationProcessorPackage) {
            packages.emplace_back();
            // The record holds one mask for each group the package touches, and GroupCount says
            // how many there are.
            for (WORD g = 0; g < r.Processor.GroupCount; ++g) {
                packages.back().emplace_back(r.Processor.GroupMask[g].Group, r.Processor.GroupMask[g].Mask);
            }
        } else if (r.Relationship == RelationProcessorCore) {
            ++cores;
            EXPECT_EQ(r.Processor.GroupCount, 1);  // a core never straddles groups
        }
    });
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0], (std::vector<std::pair<WORD, KAFFINITY>>{{0, 0xFFFFFFFFull}}));
    // Bits 32 to 39 of group 0 and the 24 bits of group 1 make 8 + 24 = 32 processors, as many as
    // the first package has in one mask.
    EXPECT_EQ(packages[1], (std::vector<std::pair<WORD, KAFFINITY>>{{0, 0xFFull << 32}, {1, 0xFFFFFFull}}));
    EXPECT_EQ(cores, 32);
    EXPECT_EQ(GetActiveProcessorCount(1), 24u);
}
