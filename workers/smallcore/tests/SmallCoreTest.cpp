// The three small-core workers as they run: which command lines end with which message and code,
// the pinning of the whole process, and what one pass of the unit of each level executes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/WorkerMachine.h"
#include "workers/kview/KView.h"

namespace {

using vorn::kinspect::Launch;
using vorn::kinspect::Worker;
using namespace std::chrono_literals;

constexpr std::uint64_t kCentre = std::uint64_t{1} << 46;

Launch launch(const std::string& program, std::vector<std::string> args) {
    Launch l;
    const char* asan = std::getenv("ASAN_OPTIONS");
    l.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    l.argv = {std::string(VORN_BIN_DIR) + "/" + program};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    return l;
}

std::string path(const std::string& program) {
    return std::string(VORN_BIN_DIR) + "/" + program;
}

struct Case {
    const char* profile;
    std::string program;
    std::vector<std::string> args;
    int code;          // -1: runs on, pinned to the processor of its "LP" word
    std::string text;  // the output when it ends
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.profile << " " << c.program;
    for (const auto& a : c.args) *os << " '" << a << "'";
}

class SmallCoreArguments : public ::testing::TestWithParam<Case> {};

TEST_P(SmallCoreArguments, EndOrRun) {
    const Case& c = GetParam();
    vorn::test::WorkerMachine machine(c.profile);
    Worker w(launch(c.program, c.args));
    if (c.code >= 0) {
        EXPECT_EQ(w.waitExit(20s), c.code);
        EXPECT_EQ(w.output(), c.text);
        return;
    }
    const auto processor = static_cast<unsigned>(std::stoi(c.args[2].substr(2)));
    const std::string cpus = vorn::test::hostCpusOf(0, processor);
    // The worker pins itself soon after its start; a slow host (a sanitizer build on two busy
    // cores) may need more than one slice to get there.
    ASSERT_TRUE(w.runFor(100ms)) << w.output();
    for (int i = 0; i < 100 && w.allowedCpus() != cpus; ++i) ASSERT_TRUE(w.runFor(100ms)) << w.output();
    EXPECT_EQ(w.output(), "");
    EXPECT_EQ(w.allowedCpus(), cpus);
}

const std::string kWrongWords = "Not a command prompt version\nThis library is part of the software utility!";
std::string invalidLevel(const std::string& program) {
    return "Invalid power level specified by user.!\nEnter \"" + path(program) + " h\" for help\n";
}

std::vector<Case> cases() {
    return {
        {"pellor-s", "ovn_smallcore_stress", {"h"}, 1, kWrongWords},
        {"pellor-s", "ovnN_smallcore_stress", {}, 1, kWrongWords},
        {"pellor-s", "ovnPS_smallcore_stress", {"100", "1", "LP3", "x"}, 1, kWrongWords},
        {"pellor-s", "ovn_smallcore_stress", {"100", "HT1", "LP3 "}, -1, ""},
        {"pellor-s", "ovn_smallcore_stress", {"100", "1", "LP3 "}, -1, ""},
        {"pellor-s", "ovn_smallcore_stress", {"100", "anything", "LP3"}, -1, ""},
        {"pellor-s", "ovnN_smallcore_stress", {" 90", "HT1", "LP3 "}, -1, ""},
        {"pellor-s",
         "ovnPS_smallcore_stress",
         {"100xyz", "0", "LP3 "},
         1,
         "ERROR: Invalid level \"100xyz\". Expected a whole number.\n"},
        // No "LP": the mask stays -1, more processors than pellor-s has.
        {"pellor-s", "ovn_smallcore_stress", {"100", "1", "3"}, 1, "Error setting affinity mask <-1>\n"},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP16"},
         1,
         "Error setting affinity mask <65536>\n"},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP32"},
         1,
         "ERROR: Invalid logical processor \"LP32\". Expected LP0 to LP31.\n"},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP-1"},
         1,
         "ERROR: Invalid logical processor \"LP-1\". Expected LP0 to LP31.\n"},
        // The level is looked at after the pinning.
        {"pellor-s", "ovn_smallcore_stress", {"90", "1", "LP16"}, 1, "Error setting affinity mask <65536>\n"},
        {"pellor-s", "ovn_smallcore_stress", {"80", "1", "LP3"}, 1, invalidLevel("ovn_smallcore_stress")},
        {"pellor-s", "ovnPS_smallcore_stress", {"90", "1", "LP3"}, 1, invalidLevel("ovnPS_smallcore_stress")},
        {"pellor-s", "ovnN_smallcore_stress", {"70", "HT1", "LP3"}, 1, invalidLevel("ovnN_smallcore_stress")},
        {"pellor-s",
         "ovnN_smallcore_stress",
         {"level", "HT1", "LP3"},
         1,
         "ERROR: Invalid level \"level\". Expected a whole number.\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, SmallCoreArguments, ::testing::ValuesIn(cases()));

// wendro-80 has 80 processors: the mask -1 names 32 that exist, so the system takes it.
TEST(SmallCore, MaskMinusOneIsTakenWhereThirtyTwoProcessorsExist) {
    vorn::test::WorkerMachine machine("wendro-80");
    Worker w(launch("ovn_smallcore_stress", {"100", "1", "3"}));
    ASSERT_TRUE(w.runFor(100ms)) << w.output();
    EXPECT_EQ(w.output(), "");
}

struct LevelCase {
    std::string program;
    std::string level;
    std::string unit;
    std::uint64_t pauses;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.program << " " << c.level;
}

class SmallCoreLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SmallCoreLevels, APassRunsTheStreamAndThePausesOfItsLevel) {
    const auto& c = GetParam();
    vorn::test::WorkerMachine machine;
    auto l = launch(c.program, {c.level, "1", "LP2 "});
    l.stopAt = c.unit;
    Worker w(l);
    ASSERT_TRUE(w.runFor(100ms)) << w.output();
    EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, 2));
    const auto loop = w.symbol(c.unit + "_loop");
    const auto pass = w.countPass(loop);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 64u);
    EXPECT_EQ(pass->store, 48u);
    EXPECT_EQ(pass->imul, 31u);
    EXPECT_EQ(pass->pause, c.pauses);
    const auto rsi = w.registers().rsi;
    ASSERT_TRUE(w.countPass(loop));
    EXPECT_EQ(w.registers().rsi - rsi, 3u);
    // It runs in place, in the program's own code.
    EXPECT_EQ(w.registers().rip, loop);
}

INSTANTIATE_TEST_SUITE_P(Units, SmallCoreLevels,
                         ::testing::Values(LevelCase{"ovn_smallcore_stress", "100", "smallUnit100", 0},
                                           LevelCase{"ovnN_smallcore_stress", "100", "smallUnit100", 0},
                                           LevelCase{"ovnN_smallcore_stress", "90", "smallUnit90", 1},
                                           LevelCase{"ovnN_smallcore_stress", "80", "smallUnit80", 2}));

TEST(SmallCore, PsRunsUnit16InItsCopy) {
    vorn::test::WorkerMachine machine;
    Worker w(launch("ovnPS_smallcore_stress", {"100", "0", "LP5 "}));
    ASSERT_TRUE(w.runFor(200ms)) << w.output();
    for (int i = 0; i < 50 && w.registers().r15 == kCentre; ++i) ASSERT_TRUE(w.runFor(50ms));
    EXPECT_EQ(w.registers().r15, kCentre + 0x10100F);
    EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, 5));
    const auto pass = w.countPass(w.registers().r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 240u);
    EXPECT_EQ(pass->store, 120u);
    EXPECT_EQ(pass->longNop, 180u);
}

}  // namespace
