// The numbers of every worker's command line: whole numbers within what the worker takes. Another
// is refused with what was typed and exit code 1, before the worker pins, allocates or changes
// anything; read as 0, or cut to its width, it would start a run nobody asked for, or be refused
// under another value.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "workers/frame/WorkerArguments.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

using vorn::kinspect::Worker;
using vorn::workers::numberArgument;
using vorn::workers::rangedArgument;
using namespace std::chrono_literals;

// The worker's reading is the project's one reading of numbers: a whole number as it stands. The
// main program's command lines end with a blank, which their split leaves out of every word, so a
// blank inside a word is refused like any other character.
TEST(WorkerArguments, WholeNumbersOnly) {
    // Each text is the one accepted spelling of its value. The last two rows are the ends of the
    // signed 64-bit range, so a reader that overflows on the way to either end, or builds
    // INT64_MIN by negating a positive value, shows up here.
    const struct {
        const char* text;
        std::int64_t value;
    } taken[] = {
        {"0", 0},
        {"63", 63},
        {"-1", -1},
        {"4294967295", 4294967295LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(numberArgument(c.text, "level"), c.value);
        // A range whose lower and upper bound are both the value itself still accepts it, so both
        // bounds are inclusive. The last argument is only wording for a refusal, which must not
        // happen here.
        EXPECT_EQ(rangedArgument(c.text, "level", c.value, c.value, "itself"), c.value);
    }
    // The first two texts lie one past each end of the 64-bit range. The others are empty, hold a
    // foreign character or a blank, are a sign without digits, or spell a number a second way:
    // "07" for 7, "-0" for 0.
    for (const char* text : {"9223372036854775808", "-9223372036854775809", "", "abc", "12abc", "1e2", "0x10",
                             " 5", "5 ", " ", "- 5", "5 5", "-", "+", "3.0", "+7", "07", "-0", "+0"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // A refusal ends the process, so the call runs in a child process of the death test. The
        // empty pattern matches whatever was written to stderr. Only exit code 1 is checked here;
        // the wording is compared in WorkerCommandLine.
        EXPECT_EXIT(numberArgument(text, "level"), ::testing::ExitedWithCode(1), "");
    }
    // 64 is a proper whole number and the first value above the upper bound of 63, so the range
    // check alone can refuse it.
    EXPECT_EXIT(rangedArgument("64", "logical processor", 0, 63, "0 to 63"), ::testing::ExitedWithCode(1),
                "");
}

// One launch that must be refused. The program is a file name below VORN_BIN_DIR, args leaves the
// program name out, and output is the entire expected text, newlines included, since it is
// compared for equality.
struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string output;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The
// quotes keep an empty argument or a blank visible in a failure report.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.program;
    for (const auto& a : c.args) *os << " '" << a << "'";
}

// The main program's memory-worker words with word `n` replaced.
std::vector<std::string> memWords(std::size_t n, const std::string& text) {
    // The list has 18 words, the number membw_stress expects. The index n counts from 1 as the
    // usage line does, so memWords(10, "3x") replaces the logical processor "3" at w[9]. It must
    // stay within 1 to 18, because nothing here checks it.
    std::vector<std::string> w = {"Nimbo", "0", "nopath", "0",  "1",   "0",  "4294967295", "1", "0",
                                  "3",     "0", "3",      "16", "100", "64", "0",          "1", "0"};
    w[n - 1] = text;
    return w;
}

// Text for a word that does not read as a whole number at all. A word that does read as one but is
// not taken gets the text of outside() instead, so the expected message also shows which of the
// two checks refused it.
std::string refusal(const char* what, const char* text) {
    return std::string("ERROR: Invalid ") + what + " \"" + text + "\". Expected a whole number.\n";
}

// Text for a value or word the worker understands but does not take, with the accepted set spelled
// out. Several rows use 4294967396, which is 2^32 + 100: cut to 32 bits it would become the valid
// level 100. In the same way 4294967299 would become test 3. The message must therefore quote the
// typed text and not a converted value.
std::string outside(const char* what, const char* text, const char* expected) {
    return std::string("ERROR: Invalid ") + what + " \"" + text + "\". Expected " + expected + ".\n";
}

// Holds no state of its own. The tables Table, Range and Words all feed the single test below, so
// a new refusal needs a new row and no new test body.
class WorkerCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerCommandLine, ANumberItDoesNotTakeIsRefusedWithWhatWasTyped) {
    const Case& c = GetParam();
    // Starts the real executable with the row's arguments. A row whose words are all acceptable
    // would begin an actual run, so each row needs something the worker refuses.
    Worker w(vorn::kinspect::workerLaunch(std::string(VORN_BIN_DIR) + "/" + c.program, c.args, "pellor-s"));
    // The exit is awaited before the output is compared, so the text is complete by then. A worker
    // that accepted the words and kept running would fail here.
    EXPECT_EQ(w.waitExit(20s), 1);
    // Equality, not a search: additional output before or after the refusal fails the row as well.
    EXPECT_EQ(w.output(), c.output);
}

// Rows for unreadable numbers and for words matched whole. Keep to one bad word per row; with two,
// the expected text would depend on the order in which the worker checks them. "9O" ends in the
// letter O, not a zero. The name generator appends the row index because one program appears in
// many rows and test names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerCommandLine,
    ::testing::Values(
        Case{"duo_stress", {"100", "abc", "0"}, refusal("logical processor", "abc")},
        Case{"duo_stress", {"abc", "1", "0"}, refusal("level", "abc")},
        Case{"duo_stress", {"100", "1", "0x"}, refusal("third argument", "0x")},
        Case{"duo_stress", {"1e2", "1", "0"}, refusal("level", "1e2")},
        Case{"duo_stress", {"100", "", "0"}, refusal("logical processor", "")},
        Case{"peak_stress", {"806F0", "4", "x", "0", "1", "0", "0"}, refusal("level", "x")},
        Case{"peak_stress", {"806F0", "4", "100", "0", "2z", "0", "0"}, refusal("logical processor", "2z")},
        Case{"plr_stress", {"3", "100", "0", "one", "0", "0"}, refusal("logical processor", "one")},
        Case{"plr_stress", {"t", "2", "1", "0", "0", "1", "9O"}, refusal("level", "9O")},
        Case{"membw_stress", memWords(10, "3x"), refusal("logical processor", "3x")},
        Case{"membw_stress", memWords(15, "line"), refusal("stride", "line")},
        Case{"ovnS_stress", {"0", "2", "8", "hundred", "1", "1", "1"}, refusal("level", "hundred")},
        Case{"ovnM_stress", {"zero", "2", "8", "100", "1", "1", "1"}, refusal("package", "zero")},
        Case{"ovn_smallcore_stress", {"ninety", "0", "LP3"}, refusal("level", "ninety")},
        // One spelling per number, and words matched whole.
        Case{"duo_stress", {"+100", "1", "0"}, refusal("level", "+100")},
        Case{"duo_stress", {"100", "01", "0"}, refusal("logical processor", "01")},
        Case{"plr_stress",
             {"salad"},
             outside("mode", "salad", "s (save the power levels) or r (restore them)")},
        Case{"plr_stress", {"tdpx", "2", "1", "0", "0", "1", "90"}, outside("mode", "tdpx", "t or tdp")},
        Case{"ovn_smallcore_stress",
             {"100", "0", "LP03"},
             outside("logical processor", "LP03", "LP0 to LP31")},
        Case{"ovn_smallcore_stress",
             {"100", "0", "LP+3"},
             outside("logical processor", "LP+3", "LP0 to LP31")},
        Case{
            "ovn_smallcore_stress", {"100", "0", "LPx"}, outside("logical processor", "LPx", "LP0 to LP31")}),
    [](const auto& info) { return std::string(info.param.program) + "_" + std::to_string(info.index); });

}  // namespace

namespace {

// A whole number outside what the worker takes is refused with what was typed and exit code 1:
// cut to 32 or 16 bits, or taken modulo 64, it would run what nobody typed.
INSTANTIATE_TEST_SUITE_P(
    Range, WorkerCommandLine,
    ::testing::Values(
        Case{"plr_stress",
             {"4294967299", "100", "0", "2", "1", "0"},
             outside("test number", "4294967299", "1 to 8, 10, 12 or 13")},
        Case{"plr_stress",
             {"3", "4294967396", "0", "2", "1", "0"},
             outside("level", "4294967396", "50, 60, 70, 80, 90 or 100")},
        Case{"peak_stress", {"806F0", "4", "-1", "0", "0", "0", "0"}, outside("level", "-1", "0 to 100")},
        Case{"peak_stress",
             {"806F0", "4", "99999999999", "0", "0", "0", "0"},
             outside("level", "99999999999", "0 to 100")},
        Case{"membw_stress", memWords(2, "-1"), outside("mode", "-1", "0 (DRAM) or 1 (file)")},
        Case{"membw_stress", memWords(17, "-1"), outside("kind", "-1", "1 (read), 2 (write), 3 (copy) or 4")},
        Case{"ovnS_stress", {"-1", "2", "8", "100", "1", "1", "1"}, outside("package", "-1", "0")},
        Case{"ovnM_stress",
             {"0", "2", "8", "4294967396", "1", "1", "1"},
             outside("level", "4294967396", "40, 50, 60, 70, 80, 90, 95 or 100")},
        Case{"duo_stress",
             {"4294967396", "1", "0"},
             outside("level", "4294967396", "50, 60, 70, 80, 90 or 100")}),
    [](const auto& info) { return std::string(info.param.program) + "_" + std::to_string(info.index); });

}  // namespace

namespace {

// A word that is no number of the worker's, or a command line of another length, is refused with
// what was typed and what the worker takes, exit code 1: run or pinned, it would load what nobody
// asked for.
std::string count(int expected, int given, const std::string& usage) {
    // Both numbers leave out the program name: duo_stress started without arguments gives
    // "Expected 3, given 0". The usage text follows directly after the newline and must bring its
    // own.
    return "ERROR: Invalid number of parameters specified. Expected " + std::to_string(expected) +
           ", given " + std::to_string(given) + ".\n" + usage;
}

// Rows for wrong words and for wrong argument counts. An empty argument still counts, so "100",
// "0", "LP2", "" is reported as 4 given. The usage of plr_stress shows forms of 1, 6 and 7 words;
// five words fit none of them, and the message then names 6.
INSTANTIATE_TEST_SUITE_P(
    Words, WorkerCommandLine,
    ::testing::Values(
        Case{"ovn_smallcore_stress", {"100", "abc", "LP2"}, outside("SMT flag", "abc", "0, 1, HT0 or HT1")},
        Case{"ovn_smallcore_stress", {"100", "0", "2"}, outside("logical processor", "2", "LP0 to LP31")},
        Case{"ovn_smallcore_stress", {"-1", "0", "LP2"}, outside("level", "-1", "100")},
        Case{"ovn_smallcore_stress", {"4294967396", "0", "LP2"}, outside("level", "4294967396", "100")},
        Case{"peak_stress",
             {"zzz", "3", "100", "0", "2", "1", "0"},
             outside("processor signature", "zzz", "a hexadecimal number within 32 bits, such as 806F0")},
        Case{"peak_stress", {"806F0", "9", "100", "0", "2", "1", "0"}, outside("test number", "9", "1 to 8")},
        Case{"ovnS_stress",
             {"0", "2", "8", "90", "3", "1", "1"},
             outside("option 1", "3", "1 or 2 (3 only at level 100)")},
        Case{"membw_stress", memWords(1, "nimbo"), outside("first word", "nimbo", "Nimbo")},
        Case{"plr_stress",
             {"3", "100", "0", "2", "1"},
             count(6, 5,
                   "Usage: plr_stress <test> <level> <processor group> <logical processor> <SMT flag> "
                   "<thread index>\n"
                   "       plr_stress s | r\n"
                   "       plr_stress t|tdp <big-core count> <big-core switch> <small-core count> "
                   "<small-core switch>"
                   " <SMT flag> <level>\n")},
        Case{"peak_stress",
             {"806F0", "3", "100", "0", "2", "1", "0", "0"},
             count(7, 8,
                   "Usage: peak_stress <processor signature> <test> <level> <processor group> <logical "
                   "processor>"
                   " <SMT flag> <thread index>\n")},
        Case{"duo_stress", {}, count(3, 0, "Usage: duo_stress <level> <logical processor> <third>\n")},
        Case{"ovnM_stress",
             {"0", "2", "8", "100", "1", "1"},
             count(7, 6,
                   "Usage: ovnM_stress <package> <logical processor> <big-core count> <level> <option 1> "
                   "<option 2>"
                   " <SMT flag>\n")},
        Case{"ovn_smallcore_stress",
             {"100", "0", "LP2", ""},
             count(3, 4,
                   "Usage: ovn_smallcore_stress <level: 100> <SMT flag: 0, 1, HT0 or HT1> LP<logical "
                   "processor: 0 to "
                   "31>\n")},
        Case{"membw_stress",
             {"Nimbo"},
             count(
                 18, 1,
                 "Usage: membw_stress Nimbo <mode> <folder> <file number 1> <file number 2> <thread count>"
                 " <thread mask> <SMT flag> <processor group> <logical processor> <processor group>"
                 " <logical processor> <region size in MiB> <word> <stride> <word> <kind> <store width>\n")}),
    [](const auto& info) { return std::string(info.param.program) + "_" + std::to_string(info.index); });

}  // namespace
