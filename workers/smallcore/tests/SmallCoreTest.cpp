// The three small-core workers as they run: which command lines end with which message and code,
// the pinning of the whole process, and what one pass of the unit of each level executes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/Processes.h"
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

std::string count(const std::string& program, int given, const std::string& levels) {
    return "ERROR: Invalid number of parameters specified. Expected 3, given " + std::to_string(given) +
           ".\nUsage: " + program + " <level: " + levels +
           "> <SMT flag: 0, 1, HT0 or HT1> LP<logical processor: 0 to 31>\n";
}
std::string invalid(const std::string& what, const std::string& text, const std::string& expected) {
    return "ERROR: Invalid " + what + " \"" + text + "\". Expected " + expected + ".\n";
}
const std::string kProcessors = "LP0 to LP31";

std::vector<Case> cases() {
    return {
        {"pellor-s", "ovn_smallcore_stress", {"h"}, 1, count("ovn_smallcore_stress", 1, "100")},
        {"pellor-s", "ovnN_smallcore_stress", {}, 1, count("ovnN_smallcore_stress", 0, "80, 90 or 100")},
        {"pellor-s",
         "ovnPS_smallcore_stress",
         {"100", "1", "LP3", "x"},
         1,
         count("ovnPS_smallcore_stress", 4, "100")},
        {"pellor-s", "ovn_smallcore_stress", {"100", "HT1", "LP3"}, -1, ""},
        {"pellor-s", "ovn_smallcore_stress", {"100", "1", "LP3"}, -1, ""},
        {"pellor-s", "ovnN_smallcore_stress", {"90", "HT0", "LP3"}, -1, ""},
        {"pellor-s", "ovnPS_smallcore_stress", {"100", "0", "LP3"}, -1, ""},
        // Every word is refused with what was typed and what it takes, before the process is pinned.
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "anything", "LP3"},
         1,
         invalid("SMT flag", "anything", "0, 1, HT0 or HT1")},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "HT2", "LP3"},
         1,
         invalid("SMT flag", "HT2", "0, 1, HT0 or HT1")},
        {"pellor-s",
         "ovnN_smallcore_stress",
         {" 90", "HT1", "LP3"},
         1,
         invalid("level", " 90", "a whole number")},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP3 "},
         1,
         invalid("logical processor", "LP3 ", kProcessors)},
        {"pellor-s",
         "ovnPS_smallcore_stress",
         {"100xyz", "0", "LP3"},
         1,
         invalid("level", "100xyz", "a whole number")},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "3"},
         1,
         invalid("logical processor", "3", kProcessors)},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LPx"},
         1,
         invalid("logical processor", "LPx", kProcessors)},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP32"},
         1,
         invalid("logical processor", "LP32", kProcessors)},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP-1"},
         1,
         invalid("logical processor", "LP-1", kProcessors)},
        {"pellor-s", "ovn_smallcore_stress", {"-1", "0", "LP2"}, 1, invalid("level", "-1", "100")},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"4294967396", "0", "LP2"},
         1,
         invalid("level", "4294967396", "100")},
        {"pellor-s", "ovn_smallcore_stress", {"80", "1", "LP3"}, 1, invalid("level", "80", "100")},
        {"pellor-s", "ovnPS_smallcore_stress", {"90", "1", "LP3"}, 1, invalid("level", "90", "100")},
        {"pellor-s",
         "ovnN_smallcore_stress",
         {"70", "HT1", "LP3"},
         1,
         invalid("level", "70", "80, 90 or 100")},
        {"pellor-s",
         "ovnN_smallcore_stress",
         {"level", "HT1", "LP3"},
         1,
         invalid("level", "level", "a whole number")},
        // The level is looked at before the pinning, the pinning before the placement.
        {"pellor-s", "ovn_smallcore_stress", {"90", "1", "LP16"}, 1, invalid("level", "90", "100")},
        {"pellor-s",
         "ovn_smallcore_stress",
         {"100", "1", "LP16"},
         1,
         "Error setting affinity mask <65536>\n"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, SmallCoreArguments, ::testing::ValuesIn(cases()));

// The main program's command lines end with a blank: the one split of a command line leaves it out
// of the last word, so the worker reads its words as they stand and runs.
TEST(SmallCore, RunsTheCommandLinesOfTheMainProgram) {
    vorn::test::WorkerMachine machine("pellor-s");
    for (const char* line :
         {"ovn_smallcore_stress.exe 100 1 LP3 ", "ovn_smallcore_stress.exe 100 HT1 LP3 "}) {
        SCOPED_TRACE(line);
        auto words = vorn::win::splitCommandLine(line);
        ASSERT_EQ(words.size(), 4u);
        Worker w(launch("ovn_smallcore_stress", {words.begin() + 1, words.end()}));
        ASSERT_TRUE(w.runFor(100ms)) << w.output();
        for (int i = 0; i < 100 && w.allowedCpus() != vorn::test::hostCpusOf(0, 3); ++i) {
            ASSERT_TRUE(w.runFor(100ms)) << w.output();
        }
        EXPECT_EQ(w.output(), "");
        EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, 3));
    }
}

// wendro-80 has 80 processors, so the mask of every processor (-1) would be taken: a processor
// word without "LP" is refused there too, not read as every processor.
TEST(SmallCore, AProcessorWordWithoutLpIsRefusedWhereThirtyTwoProcessorsExist) {
    vorn::test::WorkerMachine machine("wendro-80");
    Worker w(launch("ovn_smallcore_stress", {"100", "1", "3"}));
    EXPECT_EQ(w.waitExit(20s), 1);
    EXPECT_EQ(w.output(), invalid("logical processor", "3", kProcessors));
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
    auto l = launch(c.program, {c.level, "1", "LP2"});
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
    Worker w(launch("ovnPS_smallcore_stress", {"100", "0", "LP5"}));
    ASSERT_TRUE(w.runFor(200ms)) << w.output();
    // Generous: on a loaded machine the worker may take seconds to pin itself and reach its unit.
    for (int i = 0; i < 400 && w.registers().r15 == kCentre; ++i) ASSERT_TRUE(w.runFor(50ms));
    EXPECT_EQ(w.registers().r15, kCentre + 0x10100F);
    EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, 5));
    const auto pass = w.countPass(w.registers().r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 240u);
    EXPECT_EQ(pass->store, 120u);
    EXPECT_EQ(pass->longNop, 180u);
}

}  // namespace
