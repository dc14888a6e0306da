// The logical-processor table on simulated machines of each shape, pinning, the thread-scoped
// save and restore, and the bit operations.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "hardware/LogicalProcessors.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Handles.h"
#include "platform/win/Processors.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using test::StateFolder;
using test::useProfile;

// Uses EXPECT because a fatal assertion can stand only in a function returning void. If the call
// fails, the test is marked failed and goes on with what the struct then holds.
win::GROUP_AFFINITY threadAffinity() {
    win::GROUP_AFFINITY a{};
    EXPECT_TRUE(win::GetThreadGroupAffinity(win::GetCurrentThread(), &a));
    return a;
}

// Compares the group and the mask only. The callers write EXPECT_TRUE(a == b) because GoogleTest's
// own templates would not find an operator declared here for a type of another namespace.
bool operator==(const win::GROUP_AFFINITY& a, const win::GROUP_AFFINITY& b) {
    return a.Group == b.Group && a.Mask == b.Mask;
}

class LogicalProcessorTableTest : public ::testing::TestWithParam<std::string> {
  protected:
    // The table belongs to the process and not to the fixture, so it is reset on both sides: no
    // test starts with another machine's table or leaves its own behind.
    void SetUp() override { resetLogicalProcessorTableForTesting(); }
    void TearDown() override { resetLogicalProcessorTableForTesting(); }
    StateFolder state;
    // Comes after state in the class, so the folder exists before the profile is put to use; SetUp
    // then runs after both.
    const platform::MachineProfile& profile = useProfile(GetParam());
};

TEST_P(LogicalProcessorTableTest, EveryEntryPinsToItsOsProcessor) {
    EXPECT_EQ(buildLogicalProcessorTable(), profile.logicalCpuCount());
    ASSERT_EQ(logicalProcessorTableSize(), profile.logicalCpuCount());
    for (unsigned n = 0; n < profile.logicalCpuCount(); ++n) {
        SCOPED_TRACE(n);
        const auto& cpu = profile.cpu(n);
        EXPECT_EQ(getLogicalProcessorEntry(static_cast<std::int32_t>(n)),
                  (LogicalProcessorEntry{cpu.group, cpu.groupBit}));
        ASSERT_TRUE(pinThreadToLogicalProcessor(static_cast<std::int32_t>(n)));
        EXPECT_EQ(win::currentLogicalCpu(), n);
        std::uint32_t r[4];
        cpuidLeaf1(r);
        // The top byte of EBX in leaf 1 is the initial APIC id. It has eight bits, so the
        // profile's id is masked to match: an id of 261 reads back as 5.
        EXPECT_EQ(r[1] >> 24, cpu.apicId & 0xFFu) << "CPUID runs on the pinned processor";
        cpuidCount(0x1A, r, 0);
        // Leaf 0x1A gives the core type in the top byte of EAX, which on a hybrid profile also
        // shows which kind of core ran the instruction.
        EXPECT_EQ(r[0] >> 24, profile.coreTypes()[cpu.coreType].cpuidCoreType);
    }
}

TEST_P(LogicalProcessorTableTest, ASecondBuildChangesNothing) {
    const std::uint32_t count = buildLogicalProcessorTable();
    // The last entry is compared together with the count: a build that appended to the table would
    // double the count, and one that started over differently could move the end.
    const LogicalProcessorEntry last = getLogicalProcessorEntry(static_cast<std::int32_t>(count - 1));
    EXPECT_EQ(buildLogicalProcessorTable(), count);
    EXPECT_EQ(logicalProcessorTableSize(), count);
    EXPECT_EQ(getLogicalProcessorEntry(static_cast<std::int32_t>(count - 1)), last);
}

TEST_P(LogicalProcessorTableTest, PinsOutsideTheTableChangeNothing) {
    // The table was just reset and is not built by hand here, so a pin is expected to work without
    // a build before it. It also gives the thread a known place to be found in afterwards.
    ASSERT_TRUE(pinThreadToLogicalProcessor(1));
    const win::GROUP_AFFINITY before = threadAffinity();
    EXPECT_FALSE(pinThreadToLogicalProcessor(-1));
    // The size is the first number past the end, since the last entry is at size - 1.
    EXPECT_FALSE(pinThreadToLogicalProcessor(static_cast<std::int32_t>(logicalProcessorTableSize())));
    EXPECT_TRUE(threadAffinity() == before);
    EXPECT_EQ(win::currentLogicalCpu(), 1u);
}

TEST_P(LogicalProcessorTableTest, OneThreadsPinSurvivesAnothersSaveAndRestore) {
    const auto last = static_cast<std::int32_t>(profile.logicalCpuCount() - 1);
    ASSERT_TRUE(pinThreadToLogicalProcessor(last));
    // The async policy forces a second thread; a deferred call would run inside get() on this one
    // and show nothing about two threads. get() also waits for the restore to finish before the
    // check below.
    std::async(std::launch::async, [] {
        SavedAffinityCell saved = saveProcessAffinity();
        const win::GROUP_AFFINITY before = threadAffinity();
        EXPECT_TRUE(pinThreadToLogicalProcessor(2));
        EXPECT_EQ(win::currentLogicalCpu(), 2u);
        restoreProcessAffinity(std::move(saved));
        EXPECT_TRUE(threadAffinity() == before);
    }).get();
    // A restore that reached beyond its own thread would have moved this one off the last
    // processor.
    EXPECT_EQ(win::currentLogicalCpu(), static_cast<unsigned>(last));
}

INSTANTIATE_TEST_SUITE_P(Profiles, LogicalProcessorTableTest,
                         ::testing::Values("pellor-s", "orvane-s", "wendro", "wendro-80"),
                         [](const auto& info) {
                             // GoogleTest allows letters, digits and underscores in a test name,
                             // so "wendro-80" becomes "wendro_80".
                             std::string name = info.param;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

TEST(LogicalProcessorTableShapeTest, HybridCoresListOneEntryPerThread) {
    StateFolder state;
    const auto& profile = useProfile("orvane-s");
    resetLogicalProcessorTableForTesting();
    ASSERT_EQ(buildLogicalProcessorTable(), 20u);
    EXPECT_TRUE(logicalProcessorTablePairedThreads()) << "the first core runs two threads";
    // Six big cores of two threads, then eight small cores of one: bits 0 to 19 of group 0.
    for (std::int32_t n = 0; n < 20; ++n) {
        EXPECT_EQ(getLogicalProcessorEntry(n), (LogicalProcessorEntry{0, static_cast<std::uint64_t>(n)}));
    }
    // The big cores take processors 0 to 11, so 12 is the first small core's, and its only thread
    // is thread 0.
    EXPECT_EQ(profile.cpu(12).thread, 0u);
    resetLogicalProcessorTableForTesting();
}

struct ClassificationCase {
    const char* name;
    const char* profile;
    nlohmann::json changes;
    std::int32_t code;
};

void PrintTo(const ClassificationCase& c, std::ostream* out) {
    *out << c.name;
}

// Each machine in a process of its own (CTest runs every case alone): the platform keeps the
// process's affinity from the first machine it saw.
class ThreadClassificationTest : public ::testing::TestWithParam<ClassificationCase> {
  protected:
    void TearDown() override { resetLogicalProcessorTableForTesting(); }
    StateFolder state;
};

TEST_P(ThreadClassificationTest, CodeOfTheMachine) {
    useProfile(GetParam().profile, GetParam().changes);
    // Pinned to a single processor first, so a walk that left the thread on its last stop, or with
    // a wider mask, would show in the comparison.
    pinThreadToLogicalProcessor(1);
    const win::GROUP_AFFINITY before = threadAffinity();
    EXPECT_EQ(classifyThreadsByApic(), GetParam().code);
    EXPECT_TRUE(threadAffinity() == before) << "the walk gives the thread its affinity back";
}

// Two threads per core give 6 and one gives 5. A machine that cannot be walked gives 8, the same
// code as for the narrowed affinity below.
INSTANTIATE_TEST_SUITE_P(
    Machines, ThreadClassificationTest,
    ::testing::Values(ClassificationCase{"two_threads_per_core", "pellor-s", nlohmann::json::object(), 6},
                      ClassificationCase{"one_thread_per_core", "orvane-n", nlohmann::json::object(), 5},
                      // No logical-processor count in CPUID leaf 1: no field widths to walk by.
                      ClassificationCase{
                          "zero_count", "pellor-s", {{"cpuid", {{"0x1", {{"ebx", "0x0"}}}}}}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadClassificationNarrowedTest, ANarrowedProcessAffinityCannotBeWalked) {
    StateFolder state;
    useProfile("pellor-s");
    win::DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(win::GetProcessAffinityMask(win::GetCurrentProcess(), &process, &system));
    // Leaves the process processors 0 and 1 only, so a walk over the whole machine cannot pin to
    // the others.
    ASSERT_TRUE(win::SetProcessAffinityMask(win::GetCurrentProcess(), 0x3));
    EXPECT_EQ(classifyThreadsByApic(), 8);
    // The mask belongs to the process, so it is put back for whatever runs after this test.
    ASSERT_TRUE(win::SetProcessAffinityMask(win::GetCurrentProcess(), process));
}

TEST(LogicalProcessorBitsTest, BitOperations) {
    EXPECT_EQ(countSetBits(0), 0u);
    // Four bits in each F and one at the bottom: 4 + 4 + 1 = 9.
    EXPECT_EQ(countSetBits(0xF0F0'0000'0000'0001ull), 9u);
    EXPECT_EQ(highestSetBit(1), 0);
    EXPECT_EQ(highestSetBit(0x80000000u), 31);
    EXPECT_EQ(highestSetBit(0), -1);
    struct Case {
        std::uint64_t mask;
        std::int32_t single;
        std::int32_t pair;
    };
    // The pair index counts aligned pairs of bits: 0xC is bits 2 and 3, pair 1, and the top two
    // bits are pair 31. 0x6 has two neighbouring bits, but they lie in pairs 0 and 1, so it is no
    // pair.
    const Case cases[] = {
        {0x1, 0, -1},  {0x3, -1, 0},  {0xC, -1, 1},         {0x6, -1, -1},        {0x5, -1, -1},
        {0x0, -1, -1}, {0x7, -1, -1}, {1ull << 63, 63, -1}, {3ull << 62, -1, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(singleBitIndex(c.mask), c.single);
        EXPECT_EQ(bitPairIndex(c.mask), c.pair);
    }
    // Bits shift up to shift + highestSetBit(count), within the low 8 bits.
    EXPECT_EQ(extractApicField(0xFF, 8, 1), 0x0Eu);
    // The highest bit of 16 is 4, so the field runs from bit 4 up to, but not including, bit 8.
    EXPECT_EQ(extractApicField(0xFF, 16, 4), 0xF0u);
    // A count of 1 needs no bits to tell its members apart, so the field is empty. A count of 0,
    // whose highest bit is -1, must come out as 0 too.
    EXPECT_EQ(extractApicField(0xFF, 1, 0), 0u);
    EXPECT_EQ(extractApicField(0xFF, 0, 0), 0u);
}

}  // namespace
}  // namespace vorn
