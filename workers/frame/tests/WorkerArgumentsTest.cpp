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
using vorn::workers::wholeNumber;
using namespace std::chrono_literals;

TEST(WorkerArguments, WholeNumbersOnly) {
    const struct {
        const char* text;
        bool whole;
        std::int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"63", true, 63},
        {"-1", true, -1},
        {"+7", true, 7},
        {"4294967295", true, 4294967295LL},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"12abc", false, 0},
        {"1e2", false, 0},
        {"0x10", false, 0},
        {" 5", true, 5},
        {"5 ", true, 5},
        {" ", false, 0},
        {"- 5", false, 0},
        {"5 5", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"3.0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::int64_t value = -12345;
        EXPECT_EQ(wholeNumber(c.text, value), c.whole);
        EXPECT_EQ(value, c.whole ? c.value : -12345) << "a refused text leaves the value";
    }
}

struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string output;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.program;
    for (const auto& a : c.args) *os << " '" << a << "'";
}

// The main program's memory-worker words with word `n` replaced.
std::vector<std::string> memWords(std::size_t n, const std::string& text) {
    std::vector<std::string> w = {"Nimbo", "0", "nopath", "0",  "1",   "0",  "4294967295", "1", "0",
                                  "3",     "0", "3",      "16", "100", "64", "0",          "1", "0"};
    w[n - 1] = text;
    return w;
}

std::string refusal(const char* what, const char* text) {
    return std::string("ERROR: Invalid ") + what + " \"" + text + "\". Expected a whole number.\n";
}

class WorkerCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerCommandLine, ANumberItDoesNotTakeIsRefusedWithWhatWasTyped) {
    const Case& c = GetParam();
    Worker w(vorn::kinspect::workerLaunch(std::string(VORN_BIN_DIR) + "/" + c.program, c.args, "pellor-s"));
    EXPECT_EQ(w.waitExit(20s), 1);
    EXPECT_EQ(w.output(), c.output);
}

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
        Case{"ovn_smallcore_stress", {"90", "0", "LPx"}, refusal("logical processor", "LPx")}),
    [](const auto& info) { return std::string(info.param.program) + "_" + std::to_string(info.index); });

}  // namespace

namespace {

std::string outside(const char* what, const char* text, const char* expected) {
    return std::string("ERROR: Invalid ") + what + " \"" + text + "\". Expected " + expected + ".\n";
}

// A whole number outside what the worker takes is refused with what was typed and exit code 1:
// cut to 32 or 16 bits, or taken modulo 64, it would run what nobody typed.
INSTANTIATE_TEST_SUITE_P(
    Range, WorkerCommandLine,
    ::testing::Values(
        Case{"plr_stress",
             {"4294967299", "100", "0", "2", "1", "0"},
             "Invalid test number 4294967299 specified.\n"},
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
             "ERROR: Invalid level 4294967396. Expected 50, 60, 70, 80, 90 or 100.\n"}),
    [](const auto& info) { return std::string(info.param.program) + "_" + std::to_string(info.index); });

}  // namespace
