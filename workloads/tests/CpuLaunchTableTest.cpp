// The worker program and command line of one logical processor, by family, variant, core class,
// level and test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workloads/CpuLaunchTable.h"

namespace vorn {
namespace {

// Checks the pure lookups that turn a processor's family, variant, core class, level and test into
// a worker program and its command line, without starting any process. Test names map to numbers,
// those numbers and the level decide whether the package worker has a load, and cpuWorkerCommand
// builds the final text from a CpuLaunchInputs. The tests walk tables of cases and compare exact
// strings, so a change in spacing or argument order fails them. The one state carried between
// calls is the count passed by reference to cpuWorkerCommand, which the Orvane M small-core rule
// depends on.
TEST(CpuLaunchTableTest, TestNumbersAreExactNames) {
    // Case matters: "AVX2" is 4 while "avx2" is 0, and "avx512" is 5 only in lower case. Zero is
    // the answer for a name without a number, which includes "turbo-bin" although workers do run
    // it.
    const std::pair<const char*, int> cases[] = {
        {"Thermal Workload", 1},
        {"ntdp", 2},
        {"AVX1", 3},
        {"AVX2", 4},
        {"avx512", 5},
        {"pmax", 6},
        {"pmax-app", 7},
        {"TurboTest Big Core", 11},
        {"TurboTest Small Core", 12},
        {"avx2", 0},
        {"turbo-bin", 0},
        {"sse", 0},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(cpuCoreTestNumber(name), number) << name;
    // The argument is the family: 2 has its own program, and 0 shares the package worker's name
    // with 1 here even though its cores are started through other programs.
    EXPECT_EQ(cpuCheckedProgram(2), "plr_stress.exe");
    EXPECT_EQ(cpuCheckedProgram(0), "peak_stress.exe");
    EXPECT_EQ(cpuCheckedProgram(1), "peak_stress.exe");
}

// The package worker has loads for the 128-bit test at its six levels and for the 256-bit,
// 512-bit and pmax tests; a platform whose processors get it runs no other test (the turbo check
// runs its vector passes). The other workers run every test.
TEST(CpuLaunchTableTest, TestsThePlatformsWorkerRuns) {
    // An empty level stands for a request that names none, and it is judged on the test alone:
    // family 1 accepts "AVX1" without a level but refuses it at 55.
    const struct {
        int family, variant;
        const char* test;
        std::optional<int> level;
        bool runs;
    } cases[] = {
        {1, 6, "AVX1", std::nullopt, true},
        {1, 6, "AVX1", 50, true},
        {1, 6, "AVX1", 100, true},
        {1, 6, "AVX1", 55, false},
        {1, 6, "AVX1", 40, false},
        {1, 6, "AVX2", 55, true},
        {1, 6, "avx512", std::nullopt, true},
        {1, 6, "pmax", std::nullopt, true},
        {1, 6, "turbo-bin", std::nullopt, true},
        {1, 6, "Thermal Workload", std::nullopt, false},
        {1, 6, "Thermal Workload", 100, false},
        {1, 6, "ntdp", std::nullopt, false},
        {1, 6, "pmax-app", std::nullopt, false},
        {1, 6, "TurboTest Big Core", std::nullopt, false},
        {1, 6, "TurboTest Small Core", std::nullopt, false},
        {3, 11, "ntdp", std::nullopt, false},
        {3, 12, "AVX2", std::nullopt, true},
        {5, 15, "pmax-app", std::nullopt, false},
        {2, 7, "Thermal Workload", std::nullopt, true},
        // The power-level worker takes 50 to 100 in steps of ten, for every test.
        {2, 7, "AVX1", 55, false},
        {2, 7, "pmax", 60, true},
        {2, 7, "pmax", 101, false},
        // The package worker runs "pmax" and the wide vector tests at 0 to 100.
        {1, 6, "pmax", 0, true},
        {1, 6, "pmax", 100, true},
        {1, 6, "pmax", 101, false},
        {1, 6, "pmax", -1, false},
        {1, 6, "AVX2", 101, false},
        {2, 9, "pmax-app", std::nullopt, true},
        {0, 0, "ntdp", std::nullopt, true},
        {0, 3, "Thermal Workload", std::nullopt, true},
        {0, 5, "TurboTest Small Core", std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A missing level prints as -1, so a failure of "pmax" without a level reads the same as
        // one of "pmax" at the real level -1; the expected value tells them apart.
        EXPECT_EQ(cpuTestRunsOn(c.family, c.variant, c.test, c.level), c.runs)
            << c.family << "/" << c.variant << " " << c.test << " at " << c.level.value_or(-1);
    }
    // The first argument is a number from cpuCoreTestNumber: 3 is "AVX1", held to steps of ten, so
    // 90 has a load and 95 has none; 6 is "pmax", which takes 1 but not 101.
    EXPECT_TRUE(packageWorkerHasLoad(3, 90));
    EXPECT_FALSE(packageWorkerHasLoad(3, 95));
    EXPECT_TRUE(packageWorkerHasLoad(6, 1));
    EXPECT_FALSE(packageWorkerHasLoad(6, 101));
    // Number 0 has no load even at 100, yet cpuTestRunsOn accepts "turbo-bin", whose number is 0.
    // That acceptance therefore cannot come from this lookup.
    for (const int test : {0, 1, 2, 7, 8, 11, 12}) EXPECT_FALSE(packageWorkerHasLoad(test, 100)) << test;
}

// Each case gives cpuWorkerCommand one set of inputs and compares the program and the whole
// command line, or expects no command at all.
TEST(CpuLaunchTableTest, CommandLinesFollowTheTable) {
    struct Case {
        const char* name;
        CpuLaunchInputs in;
        const char* program;  // null: nothing starts
        const char* commandLine;
    };
    // Sets both currentTest and test to "AVX2", so a case that changes just one of them shows
    // which field its worker reads. Fields not set here keep their defaults unless the case fills
    // them in.
    auto inputs = [](std::int32_t family, std::int32_t variant, bool big, bool small, std::int32_t level,
                     std::uint32_t processor) {
        CpuLaunchInputs in;
        in.family = family;
        in.variant = variant;
        in.inBig = big;
        in.inSmall = small;
        in.level = level;
        in.processor = processor;
        in.smt = true;
        in.currentTest = "AVX2";
        in.test = "AVX2";
        return in;
    };
    CpuLaunchInputs pellor = inputs(2, 7, true, false, 80, 5);
    // The thread index is the last argument: 1 here ends the line in 1, while the Pellor cases
    // that leave it alone end in 0.
    pellor.threadIndex = 1;
    CpuLaunchInputs pellorSmall = inputs(2, 9, false, true, 80, 5);
    // Only currentTest changes, and the first argument follows it: a small core gets 13 under this
    // test and 10 under "turbo-bin"; a big core gets 12 under its own turbo test and 3 under
    // "AVX2".
    pellorSmall.currentTest = "TurboTest Small Core";
    pellorSmall.threadIndex = 1;
    CpuLaunchInputs pellorBigTurbo = inputs(2, 7, true, false, 100, 2);
    pellorBigTurbo.currentTest = "TurboTest Big Core";
    CpuLaunchInputs pellorSmallOther = inputs(2, 7, false, true, 100, 12);
    pellorSmallOther.currentTest = "turbo-bin";
    CpuLaunchInputs orvaneP = inputs(0, 1, true, false, 90, 3);
    // The big-core count is the third argument, after package and processor: "0 3 16 90" is
    // package 0, processor 3, 16 big cores, level 90.
    orvaneP.bigCount = 16;
    CpuLaunchInputs orvaneN = inputs(0, 3, false, true, 90, 2);
    // Without SMT the flag is written HT0. This variant's small-core program also receives the
    // requested level, 90, where the other small-core programs are given 100.
    orvaneN.smt = false;
    CpuLaunchInputs peak = inputs(1, 6, false, false, 100, 67);
    // The package worker's number comes from test, not currentTest: "avx512" gives 5, where the
    // "AVX2" left in currentTest would give 4.
    peak.test = "avx512";
    peak.signature = 526064;
    peak.group = 1;
    // Processor 67 is number 3 of group 1 (64 + 3). The command line carries the group and number,
    // and 67 itself does not appear.
    peak.number = 3;
    peak.threadIndex = 0;
    CpuLaunchInputs orvanePs = inputs(0, 5, true, false, 80, 4);
    orvanePs.bigCount = 12;
    orvanePs.package = 1;
    CpuLaunchInputs sbga = inputs(0, 4, false, true, 80, 9);

    // The small-core command lines end in a space, which is part of the expected text. On Orvane P
    // a small core starts nothing at 60 or 70, but at 90 it starts and is told 100.
    const Case cases[] = {
        {"Pellor, big core", pellor, "plr_stress.exe", "plr_stress.exe 3 80 0 5 1 1"},
        {"Pellor, small core under TurboTest Small Core", pellorSmall, "plr_stress.exe",
         "plr_stress.exe 13 80 0 5 1 1"},
        {"Pellor, big core under TurboTest Big Core", pellorBigTurbo, "plr_stress.exe",
         "plr_stress.exe 12 100 0 2 1 0"},
        {"Pellor, small core otherwise", pellorSmallOther, "plr_stress.exe",
         "plr_stress.exe 10 100 0 12 1 0"},
        {"Orvane P, big core", orvaneP, "ovnP_stress.exe", "ovnP_stress.exe 0 3 16 90 1 1 1"},
        {"Orvane P, small core", inputs(0, 1, false, true, 90, 14), "ovn_smallcore_stress.exe",
         "ovn_smallcore_stress.exe 100 1 LP14 "},
        {"Orvane P, small core at 60", inputs(0, 1, false, true, 60, 14), nullptr, nullptr},
        {"Orvane P, small core at 70", inputs(0, 1, false, true, 70, 14), nullptr, nullptr},
        {"Orvane S, processor in neither set", inputs(0, 0, false, false, 90, 3), nullptr, nullptr},
        {"Orvane N, big core", inputs(0, 3, true, false, 90, 3), nullptr, nullptr},
        {"Orvane N, small core", orvaneN, "ovnN_smallcore_stress.exe",
         "ovnN_smallcore_stress.exe 90 HT0 LP2 "},
        {"Orvane PS, big core", orvanePs, "ovnPS_stress.exe", "ovnPS_stress.exe 1 4 12 80 1 1 1"},
        {"Orvane PS, small core", inputs(0, 5, false, true, 80, 20), "ovnPS_smallcore_stress.exe",
         "ovnPS_smallcore_stress.exe 100 1 LP20 "},
        {"Orvane SBGA, big core", inputs(0, 4, true, false, 80, 1), "ovnS_stress.exe",
         "ovnS_stress.exe 0 1 0 80 1 1 1"},
        {"Orvane SBGA, small core", sbga, "ovn_smallcore_stress.exe",
         "ovn_smallcore_stress.exe 100 HT1 LP9 "},
        {"Orvane M, big core", inputs(0, 2, true, false, 80, 1), "ovnM_stress.exe",
         "ovnM_stress.exe 0 1 0 80 1 1 1"},
        {"another family: the package worker, signature in decimal", peak, "peak_stress.exe",
         "peak_stress.exe 526064 5 100 1 3 1 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at zero for each case, so no start counted in one case can affect the next.
        std::uint32_t count = 0;
        const auto command = cpuWorkerCommand(c.in, count);
        if (c.program == nullptr) {
            EXPECT_FALSE(command.has_value());
            continue;
        }
        // Must stay an ASSERT: the lines below dereference the command, and an empty optional has
        // nothing to read.
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->program, c.program);
        EXPECT_EQ(command->commandLine, c.commandLine);
    }
}

// The levels each core worker takes as the table starts it: a big-core build those of its level
// table with SMT and its level-100 unit alone without, a small-core program its own; the package and
// power-level workers have none here. A command tells the level and SMT flag it gives its program.
TEST(CpuLaunchTableTest, CoreWorkersTakeTheLevelsOfTheirProgram) {
    using Levels = std::vector<std::int32_t>;
    const Levels table = {50, 60, 70, 80, 90, 100};
    // Programs are matched by full name, so "ovnP_stress" without its extension has no levels and
    // is not a big-core worker. ovnPS_stress.exe takes 100 alone even with SMT.
    const struct {
        const char* program;
        bool smt;
        Levels levels;
        bool big;
    } cases[] = {
        {"ovnS_stress.exe", true, table, true},
        {"ovnS_stress.exe", false, {100}, true},
        {"ovnP_stress.exe", true, table, true},
        {"ovnP_stress.exe", false, {100}, true},
        {"ovnM_stress.exe", true, table, true},
        {"ovnM_stress.exe", false, {100}, true},
        {"ovnPS_stress.exe", true, {100}, true},
        {"ovnPS_stress.exe", false, {100}, true},
        {"ovn_smallcore_stress.exe", true, {100}, false},
        {"ovn_smallcore_stress.exe", false, {100}, false},
        {"ovnN_smallcore_stress.exe", false, {80, 90, 100}, false},
        {"ovnPS_smallcore_stress.exe", true, {100}, false},
        {"plr_stress.exe", true, {}, false},
        {"peak_stress.exe", true, {}, false},
        {"ovnP_stress", true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.smt ? " with SMT" : " without SMT"));
        EXPECT_EQ(coreWorkerLevels(c.program, c.smt), c.levels);
        EXPECT_EQ(isBigCoreWorker(c.program), c.big);
    }

    // A big core's level is passed on as asked, even one outside the table such as 95 or 101.
    // Variant 3's small core likewise gets 70, which coreWorkerLevels does not list for its
    // program; variants 1, 4 and 5 turn theirs into 100.
    const struct {
        std::int32_t variant;
        bool big;
        bool smt;
        std::int32_t level;
        std::int32_t given;  // the level the command gives its program
    } commands[] = {
        {1, true, true, 90, 90},   {1, false, true, 90, 100}, {0, true, false, 101, 101},
        {3, false, false, 70, 70}, {5, false, true, 80, 100}, {4, false, true, 50, 100},
        {2, true, true, 95, 95},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(std::to_string(c.variant) + (c.big ? " big" : " small") + " at " +
                     std::to_string(c.level));
        CpuLaunchInputs in;
        in.family = 0;
        in.variant = c.variant;
        in.inBig = c.big;
        in.inSmall = !c.big;
        in.smt = c.smt;
        in.level = c.level;
        std::uint32_t count = 0;
        const auto command = cpuWorkerCommand(in, count);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->level, c.given);
        EXPECT_EQ(command->smt, c.smt);
    }
}

// Orvane M loads one, two or three small-core threads at 70, 80 and 90, every one at 100, none
// at other levels; each started one runs at 100.
TEST(CpuLaunchTableTest, OrvaneMSmallCoreRuleCountsStarts) {
    const std::pair<std::int32_t, std::uint32_t> cases[] = {{70, 1},  {80, 2}, {90, 3},
                                                            {100, 6}, {60, 0}, {50, 0}};
    for (const auto& [level, expected] : cases) {
        SCOPED_TRACE(level);
        // Lives outside the processor loop because the rule needs the starts so far: at 80, six
        // calls must yield two commands in total. Reset inside the loop, every call would look
        // like the first.
        std::uint32_t count = 0;
        std::uint32_t started = 0;
        for (std::uint32_t k = 10; k < 16; ++k) {
            CpuLaunchInputs in;
            in.family = 0;
            in.variant = 2;
            in.inSmall = true;
            in.smt = true;
            in.level = level;
            in.processor = k;
            // An empty result is a normal answer here, meaning this processor stays idle.
            if (auto command = cpuWorkerCommand(in, count)) {
                ++started;
                EXPECT_EQ(command->commandLine,
                          "ovn_smallcore_stress.exe 100 1 LP" + std::to_string(k) + " ");
            }
        }
        EXPECT_EQ(started, expected);
        // The function's own count must match the commands it returned, so a call that starts
        // nothing must leave it unchanged.
        EXPECT_EQ(count, expected);
    }
}

}  // namespace
}  // namespace vorn
