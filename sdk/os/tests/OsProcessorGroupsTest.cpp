// Processor groups: the system-wide CPU number maps to a group and a bit, over a table and over
// the platform's two-group machine (80 CPUs in groups of 40).

#include <gtest/gtest.h>

#include <thread>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/os/OsProcessorGroups.h"
#include "testing/TempFolder.h"

namespace {

// Checks how a system-wide CPU number becomes a group and a one-bit mask, first on tables filled
// from given counts, then on the machine profile in place for the process. Expected rows go
// through expectMappings, which takes the lookup as a function, so the table lookup and
// osGetCPUGroupAffinity are held to the same rules. The profile is process-wide state:
// EightyCpuMachine sets it before the tests, and the one test that changes it puts it back.
struct Mapping {
    std::uint32_t cpu;
    HaldenStatus status;
    // Group and mask are compared only for HALDEN_SUCCESS; refused rows carry 0 as filler.
    std::uint16_t group;
    std::uint64_t mask;
};

void expectMappings(const std::vector<Mapping>& mappings,
                    const std::function<HaldenStatus(std::uint32_t, GROUP_AFFINITY*)>& lookUp) {
    for (const Mapping& m : mappings) {
        GROUP_AFFINITY affinity{};
        // A group no row expects, so a lookup that succeeds without writing the group cannot pass
        // as group 0.
        affinity.Group = 0xEE;
        // A wrong status ends this helper and skips the remaining rows, but the calling test
        // carries on.
        ASSERT_EQ(lookUp(m.cpu, &affinity), m.status) << "CPU " << m.cpu;
        if (m.status == HALDEN_SUCCESS) {
            EXPECT_EQ(affinity.Group, m.group) << "CPU " << m.cpu;
            EXPECT_EQ(affinity.Mask, m.mask) << "CPU " << m.cpu;
        }
    }
}

TEST(ProcessorGroups, TwoGroupsOf40And24) {
    // Left uninitialised, so the free mark checked in slot 2 must come from the fill.
    OsProcessorGroupEntry table[OS_PROCESSOR_GROUP_SLOTS];
    const std::uint32_t counts[] = {40, 24};
    ASSERT_EQ(osFillProcessorGroupTable(table, counts, 2), 2u);
    EXPECT_EQ(table[2].group, OS_PROCESSOR_GROUP_FREE);
    // CPU 63 lies 63 - 40 = 23 places into the second group, hence bit 23. CPU 64 is the first
    // past 40 + 24.
    expectMappings(
        {
            {0, HALDEN_SUCCESS, 0, 1},
            {39, HALDEN_SUCCESS, 0, 1ull << 39},
            {40, HALDEN_SUCCESS, 1, 1},
            {63, HALDEN_SUCCESS, 1, 1ull << 23},
            {64, HALDEN_FAILURE, 0, 0},
            {2036, HALDEN_FAILURE, 0, 0},
        },
        [&](std::uint32_t cpu, GROUP_AFFINITY* a) { return osLookUpProcessorGroup(table, cpu, a); });
    GROUP_AFFINITY unused{};
    EXPECT_EQ(osLookUpProcessorGroup(table, 0, nullptr), HALDEN_NULL_OR_EMPTY);
    (void)unused;
}

TEST(ProcessorGroups, AtMost32GroupsAreServed) {
    OsProcessorGroupEntry table[OS_PROCESSOR_GROUP_SLOTS];
    std::uint32_t counts[40];
    // Forty groups of 2 are offered and 32 kept, which covers CPUs 0 to 63. CPU 63 is in group 63
    // / 2 = 31, while CPU 64 would need group 32.
    std::fill(std::begin(counts), std::end(counts), 2u);
    EXPECT_EQ(osFillProcessorGroupTable(table, counts, 40), 32u);
    GROUP_AFFINITY affinity{};
    EXPECT_EQ(osLookUpProcessorGroup(table, 63, &affinity), HALDEN_SUCCESS);
    EXPECT_EQ(affinity.Group, 31);
    EXPECT_EQ(osLookUpProcessorGroup(table, 64, &affinity), HALDEN_FAILURE);
}

// The platform's 80-CPU machine: two groups of 40.
class EightyCpuMachine : public ::testing::Environment {
  public:
    void SetUp() override {
        using vorn::platform::MachineProfile;
        // Must be in place before the groups are first built, since the expected counts and masks
        // are those of this profile.
        MachineProfile::useForThisProcess(MachineProfile::load("wendro-80"));
    }
};

TEST(ProcessorGroups, PlatformMachineWithTwoGroups) {
    EXPECT_EQ(osInitProcessorGroups(), 2u);
    EXPECT_EQ(osInitProcessorGroups(), 2u) << "built once";
    expectMappings(
        {
            {0, HALDEN_SUCCESS, 0, 1},
            {39, HALDEN_SUCCESS, 0, 1ull << 39},
            {40, HALDEN_SUCCESS, 1, 1},
            {79, HALDEN_SUCCESS, 1, 1ull << 39},
            {80, HALDEN_FAILURE, 0, 0},
            {2036, HALDEN_FAILURE, 0, 0},
        },
        osGetCPUGroupAffinity);
}

TEST(ProcessorGroups, BindMovesTheCallingThreadOnly) {
    // Binding happens on a thread of its own, so the affinity of the thread running the tests
    // stays as it was for later tests.
    std::thread worker([] {
        // The order crosses groups at each step: 40 is in group 1, 3 in group 0, 79 in group 1
        // again.
        for (std::uint32_t cpu : {40u, 3u, 79u}) {
            ASSERT_EQ(osBindThreadToCPU(cpu), HALDEN_SUCCESS);
            EXPECT_EQ(vorn::win::currentLogicalCpu(), cpu);
            GROUP_AFFINITY now{};
            ASSERT_TRUE(vorn::win::GetThreadGroupAffinity(vorn::win::GetCurrentThread(), &now));
            GROUP_AFFINITY expected{};
            ASSERT_EQ(osGetCPUGroupAffinity(cpu, &expected), HALDEN_SUCCESS);
            EXPECT_EQ(now.Group, expected.Group);
            EXPECT_EQ(now.Mask, expected.Mask);
        }
        EXPECT_EQ(osBindThreadToCPU(80), HALDEN_FAILURE);
    });
    worker.join();
}

// A tool or test that puts this process on another machine gets that machine's groups, and the
// first machine's again when it comes back.
TEST(ProcessorGroups, FollowTheMachinePutInPlace) {
    using vorn::platform::MachineProfile;
    // Builds the two-group table first, so the 1 expected after the switch shows a rebuild, not a
    // first build.
    ASSERT_EQ(osInitProcessorGroups(), 2u);
    MachineProfile::useForThisProcess(MachineProfile::load("pellor-s"));
    EXPECT_EQ(osInitProcessorGroups(), 1u);
    expectMappings({{15, HALDEN_SUCCESS, 0, 1ull << 15}, {16, HALDEN_FAILURE, 0, 0}}, osGetCPUGroupAffinity);
    // CPU 40 exists on the 80-CPU machine but not on this one; a table kept from before would
    // accept it.
    std::thread([] { EXPECT_EQ(osBindThreadToCPU(40), HALDEN_FAILURE); }).join();

    // Also restores the profile the other tests rely on. A failed row above returns only from
    // expectMappings, so this line is still reached.
    MachineProfile::useForThisProcess(MachineProfile::load("wendro-80"));
    EXPECT_EQ(osInitProcessorGroups(), 2u);
    expectMappings({{40, HALDEN_SUCCESS, 1, 1}, {79, HALDEN_SUCCESS, 1, 1ull << 39}}, osGetCPUGroupAffinity);
    std::thread([] {
        ASSERT_EQ(osBindThreadToCPU(79), HALDEN_SUCCESS);
        EXPECT_EQ(vorn::win::currentLogicalCpu(), 79u);
    }).join();
}

TEST(OsMachine, InstalledMemory) {
    std::uint64_t bytes = 0;
    ASSERT_EQ(osGetInstalledMemory(&bytes), HALDEN_SUCCESS);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(bytes % 1024, 0u);
    EXPECT_EQ(osGetInstalledMemory(nullptr), HALDEN_NULL_OR_EMPTY);
}

}  // namespace

// Googletest sets environments up in order of registration, so the state folder comes before the
// machine profile.
static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
static auto* const gMachine = ::testing::AddGlobalTestEnvironment(new EightyCpuMachine);
