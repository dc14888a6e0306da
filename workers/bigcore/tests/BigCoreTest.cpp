// The four big-core builds as they run: which arguments run which unit (identified by r15 and the
// bytes of its code copy) or end with which message and code, and what one pass of each unit
// executes. The expected units come from calibrations.json, the builds' own table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/WorkerMachine.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

using nlohmann::json;
using vorn::kinspect::Launch;
using vorn::kinspect::PassCounts;
using vorn::kinspect::Worker;
using namespace std::chrono_literals;

using vorn::kinspect::kCentre;
using vorn::kinspect::kMapFixedNoReplace;
using vorn::kinspect::lane;
// After a countdown pass rax is expected to hold an address near the centre less this bias, not
// the plain address.
constexpr std::uint64_t kBiasA = 0x5A5A5A5A;
// Option 1 at 3 with a level other than 100.
std::string optionThree() {
    return "ERROR: Invalid option 1 \"3\". Expected 1 or 2 (3 only at level 100).\n";
}
// given leaves out the program name, as the worker reports argc - 1: six arguments give "given 6".
// The usage text must match main's word for word, since outputs are compared whole.
std::string count(const std::string& build, int given) {
    return "ERROR: Invalid number of parameters specified. Expected 7, given " + std::to_string(given) +
           ".\nUsage: " + build +
           " <package> <logical processor> <big-core count> <level> <option 1> <option 2> <SMT flag>\n";
}
// The levels of ovnS_stress, ovnP_stress and ovnM_stress, and the processors of group 0.
const char kLevels[] = "40, 50, 60, 70, 80, 90, 95 or 100";
const char kGroup0[] = "0 to 63 (a processor of group 0)";

// A number outside what the worker takes, named with what was typed.
std::string invalid(const std::string& what, const std::string& text, const std::string& expected) {
    // text is the argument as typed, not the converted number. So 4294967396, which is 2^32 + 100
    // and would become 100 if cut to 32 bits, must come back in full.
    return "ERROR: Invalid " + what + " \"" + text + "\". Expected " + expected + ".\n";
}
// The worker writes this one to stderr and returns -1, while its failed placements go to stdout
// and return 1.
const char kInvalid[] = "Invalid CoreAVX options.\n";

// Parsed once, at the first call. The case generators need the table before any test body runs,
// and a local static is ready whenever they ask. The reference stays good for the whole run, so
// callers may keep references into it.
const json& calibrations() {
    static const json c = json::parse(std::ifstream(VORN_BIGCORE_CALIBRATIONS));
    return c;
}

std::string prefixOf(const std::string& build) {
    // The part before the underscore also starts the unit symbols: "ovnPS_stress" gives "ovnPS",
    // as in ovnPSUnit16_body.
    return build.substr(0, build.find('_'));
}

// Where a unit's loop runs: T + D, or T - D for the two low-form copies.
std::uint64_t loopOf(int unit) {
    // Several units share a loop address, so the address only narrows the choice; unitRunning
    // settles it by comparing bytes. Every distance returned here lies between 0x100000 and
    // 0x104000, the window reachLoop waits for. A unit placed outside it would never count as
    // arrived, so the two must change together.
    const json& u = calibrations()["units"][std::to_string(unit)];
    const std::string kind = u["unit"];
    if (kind == "stream") return u["stream"] == "msub" ? kCentre + 0x10100D : kCentre - 0x103DE9;
    if (kind == "bigcore13") return kCentre + 0x101013;
    if (kind == "bigcore14") return kCentre - 0x103DEB;
    if (kind == "bigcore15") return kCentre + 0x101015;
    // Any kind not named above lands here, so a new kind with another address needs its own line.
    return kCentre + 0x10100F;
}

class BigCore : public ::testing::Test {
  protected:
    // Describes a run of one build without starting it, so that a test can still add to it, such
    // as a failure to inject.
    Launch launch(const std::string& build, std::vector<std::string> args) const {
        Launch l;
        const char* asan = std::getenv("ASAN_OPTIONS");
        // LeakSanitizer does not work in a process under ptrace, so leak detection is turned off.
        // The setting is appended, so options from the environment are kept and this one, read
        // last, wins. The null check is needed because a std::string must not be built from a null
        // pointer.
        l.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
        l.argv = {std::string(VORN_BIN_DIR) + "/" + build};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        // The unit runs on the thread that main starts, while main only waits in join, so that
        // thread is the one to watch.
        l.kernelThread = true;
        return l;
    }

    // Runs the worker until its kernel thread has left the setup stub; false when it ended.
    static bool reachLoop(Worker& w) {
        // The stub copies 200 KiB into fresh pages: on a loaded machine that may take a while.
        for (int i = 0; i < 100; ++i) {
            // At 50 ms a turn, 100 turns give the stub about 5 seconds of running time before the
            // test gives up.
            if (!w.runFor(50ms)) return false;
            // r15 holds T + D or T - D once the stub has jumped into the copy.
            const std::uint64_t r15 = w.registers().r15;
            // The values are unsigned, so the smaller is taken from the larger; a plain r15 -
            // kCentre would wrap for the copies below the centre.
            const std::uint64_t distance = r15 > kCentre ? r15 - kCentre : kCentre - r15;
            if (distance > 0x100000 && distance < 0x104000) return true;
        }
        // The test is marked as failed, yet true is returned, because false is kept for a worker
        // that ended. Callers read false as a refusal and may skip the test on it.
        ADD_FAILURE() << "the unit never left its setup stub";
        return true;
    }

    // A worker stopped in its unit's loop; null when it ended.
    std::unique_ptr<Worker> inLoop(const std::string& build, std::vector<std::string> args) {
        auto w = std::make_unique<Worker>(launch(build, std::move(args)));
        // On null the Worker is destroyed and its output goes with it. A test that must read a
        // refusal message holds its own Worker and calls reachLoop directly.
        return reachLoop(*w) ? std::move(w) : nullptr;
    }

    // The unit whose body the worker's code copy holds: the copy at r15 equals the body of the unit
    // with the same loop address, in the worker's own code.
    static std::optional<int> unitRunning(Worker& w, const std::string& build) {
        // Meaningful only once reachLoop has succeeded, since before that r15 need not point at a
        // code copy.
        const std::uint64_t r15 = w.registers().r15;
        for (const auto& [number, unit] : calibrations()["units"].items()) {
            const int n = std::stoi(number);
            if (loopOf(n) != r15) continue;
            // For ovnP_stress and unit 13 this gives ovnPUnit13, whose _body and _end symbols
            // bound the original code.
            const std::string symbol = prefixOf(build) + "Unit" + number;
            std::uint64_t body = 0, end = 0;
            try {
                body = w.symbol(symbol + "_body");
                end = w.symbol(symbol + "_end");
            } catch (const std::exception&) {
                continue;  // not a unit of this build
            }
            // Both reads come from the worker's own memory, so the test needs no copy of the
            // machine code and follows a rebuilt unit by itself.
            if (w.read(r15, end - body) == w.read(body, end - body)) return n;
        }
        // No match compares unequal to every unit number, so a caller's EXPECT_EQ fails rather
        // than passing by chance.
        return std::nullopt;
    }

    vorn::test::WorkerMachine machine_;
};

// --- arguments to unit or message -------------------------------------------------------------

struct Case {
    std::string build;
    std::vector<std::string> args;
    int unit;          // the unit that runs, or -1
    // The value as main returns it: 1 for a refused argument or a failed placement, -1 for options
    // that no unit serves.
    int code;          // when no unit runs
    std::string text;  // its output
};

// GoogleTest finds this by argument type and prints it for a failing case. The quotes make an
// argument such as " 1" show its space.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.build;
    for (const auto& a : c.args) *os << " '" << a << "'";
}

// BigCore already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class BigCoreArguments : public BigCore, public ::testing::WithParamInterface<Case> {};

TEST_P(BigCoreArguments, RunTheUnitOrEndWithTheMessage) {
    const Case& c = GetParam();
    Worker w(launch(c.build, c.args));
    // Unit 0 exists, so only a negative number means that no unit runs.
    if (c.unit < 0) {
        EXPECT_EQ(w.waitExit(20s), c.code);
        // The output is compared whole, so an extra line before or after the message fails as
        // well.
        EXPECT_EQ(w.output(), c.text);
        return;
    }
    const bool reached = reachLoop(w);
    // Unit 15 is the one unit built on AVX-512; where it is missing the worker refuses it by name.
    if (!reached && c.unit == 15 && w.output() == "ERROR: processor lacks AVX/FMA/AVX-512F/AVX-512VL.\n") {
        GTEST_SKIP() << "no AVX-512F and VL here";
    }
    // Stops here because the checks below read registers and memory, which an ended worker no
    // longer has.
    ASSERT_TRUE(reached) << w.output();
    EXPECT_EQ(unitRunning(w, c.build), c.unit);
    // The thread must be allowed on just the host processors that stand for the logical processor
    // given as the second argument.
    EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, static_cast<unsigned>(std::stoi(c.args[1]))));
    // A failed pinning prints a line and runs on, so an empty output also shows that the pinning
    // call succeeded.
    EXPECT_EQ(w.output(), "");
}

std::vector<Case> edgeCases() {
    // Arguments are checked from left to right and the first bad one is named: with "any text" as
    // the count, the option 2 of 7 is never reached. With option 1 at 2 the level plays no part in
    // the choice, so level 60 runs unit 14 on odd processor 3. With SMT flag 0 and option 1 at 1
    // only level 100 has a unit, so level 90 ends with the invalid options message.
    std::vector<Case> cases = {
        {"ovnS_stress", {"0", "5", "8", "100", "1", "1", "1"}, 16, 0, ""},
        {"ovnPS_stress", {"0", "5", "8", "100", "1", "1", "1"}, 16, 0, ""},
        {"ovnP_stress", {"0", "5", "8", "100", "1", "1", "1"}, 6, 0, ""},
        {"ovnM_stress", {"0", "5", "8", "100", "1", "1", "1"}, 6, 0, ""},
        {"ovnS_stress", {"0", "4", "8", "80", "1", "1", "1"}, 19, 0, ""},
        {"ovnP_stress", {"0", "4", "8", "80", "1", "1", "1"}, 4, 0, ""},
        {"ovnM_stress", {"0", "4", "8", "80", "1", "1", "1"}, 10, 0, ""},
        {"ovnPS_stress", {"0", "4", "8", "80", "1", "1", "1"}, -1, 1, invalid("level", "80", "100")},
        {"ovnS_stress", {"0", "4", "8", "90", "1", "1", "0"}, -1, -1, kInvalid},
        {"ovnS_stress",
         {"0", "3", "any text", "50", "2", "7", "0"},
         -1,
         1,
         "ERROR: Invalid big-core count \"any text\". Expected a whole number.\n"},
        {"ovnPS_stress", {"0", "2", "8", "100", "2", "1", "0"}, 15, 0, ""},
        {"ovnP_stress", {"0", "2", "8", "100", "2", "1", "1"}, 13, 0, ""},
        {"ovnM_stress", {"0", "3", "8", "60", "2", "1", "1"}, 14, 0, ""},
        {"ovnP_stress", {"0", "3", "8", "100", "2", "0", "1"}, -1, -1, kInvalid},
        {"ovnS_stress", {"0", "2", "8", "100", "1", "0", "1"}, -1, -1, kInvalid},
        {"ovnP_stress", {"0", "2", "8", "100", "1", "1", "0"}, 0, 0, ""},
        {"ovnP_stress", {"0", "2", "8", "100", "3", "0", "1"}, -1, -1, kInvalid},
        {"ovnM_stress", {"0", "2", "8", "100", "3", "1", "0"}, -1, -1, kInvalid},
        {"ovnS_stress", {"0", "2", "8", "90", "3", "0", "1"}, -1, 1, optionThree()},
        {"ovnP_stress", {"1", "2", "8", "100", "1", "1", "1"}, -1, 1, invalid("package", "1", "0")},
        {"ovnS_stress", {"-1", "2", "8", "100", "1", "1", "1"}, -1, 1, invalid("package", "-1", "0")},
        {"ovnP_stress", {"0", "2", "8", "55", "1", "1", "1"}, -1, 1, invalid("level", "55", kLevels)},
        {"ovnM_stress", {"0", "2", "8", "45", "1", "1", "1"}, -1, 1, invalid("level", "45", kLevels)},
        {"ovnS_stress",
         {"0", "2", "8", "4294967396", "1", "1", "1"},
         -1,
         1,
         invalid("level", "4294967396", kLevels)},
        {"ovnPS_stress", {"0", "2", "8", "95", "1", "1", "1"}, -1, 1, invalid("level", "95", "100")},
        {"ovnS_stress", {"0", "2", "8", "100", "1", "1"}, -1, 1, count("ovnS_stress", 6)},
        {"ovnP_stress", {"0", "2", "8", "100", "1", "1", "1", "1"}, -1, 1, count("ovnP_stress", 8)},
        {"ovnPS_stress", {}, -1, 1, count("ovnPS_stress", 0)},
        {"ovnM_stress",
         {"0", "2", "8", "100", "1", "1", " 1"},
         -1,
         1,
         "ERROR: Invalid SMT flag \" 1\". Expected a whole number.\n"},
        {"ovnS_stress",
         {"0", "64", "8", "100", "1", "1", "1"},
         -1,
         1,
         invalid("logical processor", "64", kGroup0)},
        {"ovnS_stress",
         {"0", "-1", "8", "100", "1", "1", "1"},
         -1,
         1,
         invalid("logical processor", "-1", kGroup0)},
        {"ovnS_stress", {"0", "2", "8", "100", "4", "1", "1"}, -1, 1, invalid("option 1", "4", "1, 2 or 3")},
        {"ovnS_stress", {"0", "2", "8", "100", "0", "1", "1"}, -1, 1, invalid("option 1", "0", "1, 2 or 3")},
        {"ovnP_stress", {"0", "2", "8", "100", "1", "2", "1"}, -1, 1, invalid("option 2", "2", "0 or 1")},
        {"ovnM_stress", {"0", "2", "8", "100", "1", "1", "-1"}, -1, 1, invalid("SMT flag", "-1", "0 or 1")},
    };
    // Every accepted level and parity of every build, from the builds' table: a level without a row
    // (40, 95) is a combination no unit serves.
    for (const auto& [build, row] : calibrations()["builds"].items()) {
        for (int level : row["levels"]) {
            // One even and one odd processor; cpu % 2 then picks the matching entry of the pair,
            // so 6 takes the first and 7 the second.
            for (int cpu : {6, 7}) {
                const std::string key = std::to_string(level);
                const int unit = row["table"].contains(key) ? row["table"][key][cpu % 2].get<int>() : -1;
                // Code and message are filled in for every row but are read only when the unit is
                // -1.
                cases.push_back(
                    {build, {"0", std::to_string(cpu), "8", key, "1", "1", "1"}, unit, -1, kInvalid});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, BigCoreArguments, ::testing::ValuesIn(edgeCases()));

TEST_F(BigCore, OptionsNoUnitServesAreRefusedAfterThePlacementTheOthersBefore) {
    auto refusedPlacement = [&](std::vector<std::string> args) {
        auto l = launch("ovnS_stress", std::move(args));
        // Makes the placement of the segment fail. Whichever message then appears shows which
        // check came first.
        l.failures.push_back({9, 3, kMapFixedNoReplace, kMapFixedNoReplace, ENOMEM});
        Worker w(l);
        EXPECT_EQ(w.waitExit(20s), 1);
        return w.output();
    };
    // These options pass every argument check but have no unit. The placement error appears in
    // place of the invalid options message, so the unit is chosen after the memory is placed. The
    // three calls below still give their own refusals, so those checks run before it.
    EXPECT_EQ(refusedPlacement({"0", "4", "8", "90", "1", "1", "0"}),
              "ERROR: segment memory allocation failed.\n");
    EXPECT_EQ(refusedPlacement({"1", "4", "8", "100", "1", "1", "1"}), invalid("package", "1", "0"));
    EXPECT_EQ(refusedPlacement({"0", "4", "8", "55", "1", "1", "1"}), invalid("level", "55", kLevels));
    EXPECT_EQ(refusedPlacement({"0", "4", "8", "95", "3", "1", "1"}), optionThree());
}

TEST_F(BigCore, AProcessorTheMachineLacksRunsUnpinned) {
    // 40 is within the accepted 0 to 63, so the argument check lets it through and only the
    // pinning fails.
    auto w = inLoop("ovnS_stress", {"0", "40", "8", "100", "1", "1", "1"});  // pellor-s has 16
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->output(), "Thread affinity error 87.\n");
    // The unit follows from the number given, not from where the thread really runs.
    EXPECT_EQ(unitRunning(*w, "ovnS_stress"), 16);
}

// --- one pass of each unit -----------------------------------------------------------------------

struct Work {
    // Instruction counts of one pass; nop6 is compared with the longNop count of PassCounts.
    std::uint64_t fma, store, load, nop6;
};

// What one pass of a first-family unit executes, by exit point ("whole": no exit).
Work streamWork(const json& exit) {
    // A whole pass is 54 blocks of 4 fma, 2 stores, 1 load and 3 long nops, hence 216, 108, 54 and
    // 162. In an exit pair the first number is the blocks completed and the second a point in the
    // next one: {8, 2} gives 8 * 4 + 2 = 34 fma, 16 stores, 8 loads and 24 nops. What the second
    // number adds follows no single formula, as 9 adds 4 fma and no nop but 5 adds 2 fma and 3
    // nops, so the entries are listed.
    if (exit.is_null()) return {216, 108, 54, 162};
    static const std::map<std::pair<int, int>, Work> table = {
        {{53, 9}, {216, 108, 54, 159}}, {{49, 9}, {200, 100, 50, 147}}, {{32, 9}, {132, 66, 33, 96}},
        {{23, 9}, {96, 48, 24, 69}},    {{8, 2}, {34, 16, 8, 24}},      {{0, 13}, {4, 2, 1, 3}},
        {{0, 5}, {2, 0, 0, 3}},         {{0, 2}, {2, 0, 0, 0}},         {{0, 1}, {1, 0, 0, 0}},
        {{0, 0}, {0, 0, 0, 0}},
    };
    // at throws for a pair not in the table, so a new exit point in the calibrations needs an
    // entry here first.
    return table.at({exit[0].get<int>(), exit[1].get<int>()});
}

struct StreamCase {
    std::string build;
    int level;
    int cpu;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.build << " level " << c.level << " cpu " << c.cpu;
}

class BigCoreStreams : public BigCore, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(BigCoreStreams, APassRunsTheWorkOfItsExitPoint) {
    const auto& c = GetParam();
    const json& row = calibrations()["builds"][c.build];
    const int unit = row["table"][std::to_string(c.level)][c.cpu % 2];
    auto w = inLoop(c.build, {"0", std::to_string(c.cpu), "8", std::to_string(c.level), "1", "1", "1"});
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(unitRunning(*w, c.build), unit);
    // Exit points are kept per build, so one unit may leave its loop at different points in two
    // builds. A null entry means that the pass runs whole.
    const json& exit = row["exits"][std::to_string(unit)];
    const Work work = streamWork(exit);
    // r15 holds the address where the loop begins, so the pass is counted from there.
    const auto pass = w->countPass(w->registers().r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, work.fma);
    EXPECT_EQ(pass->store, work.store);
    EXPECT_EQ(pass->load, work.load);
    EXPECT_EQ(pass->longNop, work.nop6);
    EXPECT_EQ(pass->jmp, exit.is_null() ? 1u : 2u);  // the exit jump and the closing jump
}

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    for (const auto& [build, row] : calibrations()["builds"].items()) {
        for (const auto& [level, pair] : row["table"].items()) {
            for (int parity : {0, 1}) {
                const int unit = pair[parity];
                // Other kinds of unit have no exit pair and are counted in the tests further down.
                if (calibrations()["units"][std::to_string(unit)]["unit"] != "stream") continue;
                // When both parities share a unit, the even case already covers it.
                if (parity == 1 && pair[0] == pair[1]) continue;
                // 2 + parity keeps the parity: processor 2 takes the first unit of the pair, 3 the
                // second.
                cases.push_back({build, std::stoi(level), 2 + parity});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calibrations, BigCoreStreams, ::testing::ValuesIn(streamCases()));

TEST_F(BigCore, Unit16KeepsItsAccumulators) {
    auto w = inLoop("ovnPS_stress", {"0", "1", "8", "100", "1", "1", "1"});
    ASSERT_NE(w, nullptr);
    const auto pass = w->countPass(w->registers().r15);
    ASSERT_TRUE(pass);
    // 60 blocks of the same mix as the streams: 60 * 4 = 240 fma, 120 stores, 60 loads and 180
    // long nops.
    EXPECT_EQ(pass->fma, 240u);
    EXPECT_EQ(pass->store, 120u);
    EXPECT_EQ(pass->load, 60u);
    EXPECT_EQ(pass->longNop, 180u);
    // Lanes are compared as raw bits, so a drift in the last bit of an accumulator fails too.
    for (int x : {0, 1, 4, 5, 8, 9}) EXPECT_EQ(lane(w->vector(x), 1), 0x4000000000000002u) << x;
    for (int x : {2, 3, 6, 7, 10, 11}) EXPECT_EQ(lane(w->vector(x), 0), 0xBFFFFFFFFFFFFFFDu) << x;
}

struct CountdownCase {
    int level;
    std::uint64_t fma, decrements;
};

void PrintTo(const CountdownCase& c, std::ostream* os) {
    *os << "level " << c.level;
}

class BigCoreCountdowns : public BigCore, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(BigCoreCountdowns, RunTheirBlocksThenTheDecrementsAndRestoreRax) {
    const auto& c = GetParam();
    auto w = inLoop("ovnS_stress", {"0", "2", "8", std::to_string(c.level), "1", "1", "1"});
    ASSERT_NE(w, nullptr);
    const std::uint64_t r15 = w->registers().r15;
    // Registers are read again after this call, so the checks on rax and the vectors see the state
    // that the next pass starts from.
    const auto pass = w->countPass(r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, c.fma);
    EXPECT_EQ(pass->dec, c.decrements);
    EXPECT_EQ(w->registers().rax, kCentre + 0x10000 - kBiasA);
    for (int x : {0, 1, 4, 5, 8, 9}) EXPECT_EQ(lane(w->vector(x), 0), 0x4000000000000002u) << x;
}

// Levels 70, 80 and 90 do the same 240 fma and differ only in the decrements that follow, 1300,
// 350 and 150: the fewer there are, the larger the share of heavy work. Level 60 has both fewer
// fma and far more decrements.
INSTANTIATE_TEST_SUITE_P(Units17To20, BigCoreCountdowns,
                         ::testing::Values(CountdownCase{60, 96, 25000}, CountdownCase{70, 240, 1300},
                                           CountdownCase{80, 240, 350}, CountdownCase{90, 240, 150}));

TEST_F(BigCore, Units13And14RunTheirPairAndOnlyUnit14Overflows) {
    auto even = inLoop("ovnP_stress", {"0", "2", "8", "100", "2", "1", "1"});
    auto odd = inLoop("ovnP_stress", {"0", "3", "8", "100", "2", "1", "1"});
    // Both must be in their loops before either is used, as the loop below dereferences them.
    ASSERT_TRUE(even && odd);
    for (Worker* w : {even.get(), odd.get()}) {
        const auto pass = w->countPass(w->registers().r15);
        ASSERT_TRUE(pass);
        // 46 blocks of 4 fma, 3 stores and 3 long nops: 184, 138 and 138.
        EXPECT_EQ(pass->fma, 184u);
        EXPECT_EQ(pass->store, 138u);
        EXPECT_EQ(pass->longNop, 138u);
    }
    for (int x = 0; x < 8; ++x) EXPECT_EQ(lane(even->vector(x), 3), 0x4000000000000002u) << x;
    // Unit 14's accumulators grow without bound, reach +inf within a few passes and stay there.
    ASSERT_TRUE(odd->runFor(20ms));
    for (int x = 4; x < 12; ++x) EXPECT_EQ(lane(odd->vector(x), 3), 0x7FF0000000000000u) << x;
    // A pass can still be counted after the overflow, so the infinities do not stop the loop.
    EXPECT_TRUE(odd->countPass(odd->registers().r15));
}

TEST_F(BigCore, Unit15RunsItsBlocksWhereAvx512Exists) {
    // With option 1 at 2 and SMT flag 0 the unit is the same at every accepted level, so 70 serves
    // as well as 100. The Worker is held here because its message is needed if it refuses to run.
    auto w = std::make_unique<Worker>(launch("ovnM_stress", {"0", "2", "8", "70", "2", "1", "0"}));
    if (!reachLoop(*w)) {
        // Only this exact refusal leads to a skip; a worker that ended for another reason fails
        // the test.
        ASSERT_EQ(w->output(), "ERROR: processor lacks AVX/FMA/AVX-512F/AVX-512VL.\n");
        GTEST_SKIP() << "no AVX-512F and VL here";
    }
    ASSERT_EQ(unitRunning(*w, "ovnM_stress"), 15);
    const auto pass = w->countPass(w->registers().r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 256u);
    EXPECT_EQ(pass->store, 128u);
    EXPECT_EQ(pass->longNop, 256u);
    EXPECT_EQ(lane(w->vector(0), 3), 0x4000000000000002u);
    // This accumulator overflows to infinity while the one checked above it stays finite, so both
    // kinds are pinned down.
    EXPECT_EQ(lane(w->vector(14), 0), 0x7FF0000000000000u);
}

}  // namespace
