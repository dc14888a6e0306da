// The check of a whole script before it runs: every refusal with its exact message, loops included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "script/ScriptValidation.h"
#include "script/tests/ScriptTestSupport.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::row;

// Builds the start of a workload on the CPU that passes when it is paired with stopRow(). The
// level is the second parameter here but the last field of the row, "Arg4", so that a case can
// change the level without spelling out the cores.
json startRow(const char* test = "AVX2", const char* level = "90", const char* first = "All Cores",
              const char* last = "All Cores") {
    return row("Start Workload", "CPU", test, first, last, level);
}
// Builds the stop that matches startRow(), for the full range only: a case on other cores spells
// its stop out with row(), because a stop has to name the same range as its start. The level is
// empty by default, as pairing does not look at it.
json stopRow(const char* test = "AVX2", const char* level = "") {
    return row("Stop Workload", "CPU", test, "All Cores", "All Cores", level);
}

// Expected where the first and last core of a row do not go together, or where the test cannot run
// on the cores named.
const std::string kIncorrect = "Incorrect script file. Please check the script file.";
// Expected when a second start of the same test comes before a stop, whatever its level and
// whether or not a loop stands between the two.
const std::string kTwice = "Trying to run a workload which is already running.";
// Names the workload alone. A log left open in a loop body gives the same sentence with "start
// log, " in that place, so its case spells the text out.
const std::string kLoopUnbalanced = std::string("Illegal ") + "start workload " +
                                    "found without its respective" + " stop " + "added inside the loop.";

// Runs one table of scripts through sanitizeScripts. Cases that hold two faults fix the order of
// the checks: a stop before its start together with the delay "3-Sec" must give the delay's
// message, so the values of all rows are checked before starts and stops are paired.
TEST(ScriptValidationTest, RefusalsAndTheirMessages) {
    const json loop = row("Start Loop", "", "2"), endLoop = row("Stop Loop"),
               delay = row("Delay", "", "1-Sec");
    // One script and the exact text expected for it. The text also decides the expected result, so
    // a case cannot ask for a refusal without saying which one.
    struct Case {
        const char* name;
        std::vector<json> rows;
        std::string message;  // empty: the script passes
    };
    // Where several kinds stay open, one message lists them with the log ahead of the loop, each
    // followed by a comma. The two nested loop cases belong together: a start in the outer body
    // before an inner loop passes, while the same start inside the inner body is refused, because
    // the inner body is still checked at its own stop.
    const Case cases[] = {
        {"an empty script", {}, ""},
        {"loops, delays and pairs",
         {loop, delay, startRow(), stopRow(), endLoop, row("Start Log"), row("Stop Log")},
         ""},
        // A row without an operation fails, with its reason, when the run reaches it.
        {"None passes", {delay, row("None")}, ""},
        {"a command of no row", {delay, row("Jump")}, R"(Row 1 names no row command ("Jump").)"},
        {"a command too long to show",
         {row(std::string(100, 'J').c_str())},
         "Row 0 names no row command (\"" + std::string(64, 'J') + "…\" (a text of 100 bytes))."},
        {"a command with control characters",
         {row("J\x1b[2Jump")},
         R"(Row 0 names no row command ("J\u001b[2Jump").)"},
        {"a delay that lacks its delay", {row("Delay")}, R"(Row 0 lacks "Arg1", which "Delay" needs.)"},
        {"a control that lacks its value",
         {row("Set Control", "CPU", "Power", "Turbo")},
         R"(Row 0 lacks "Arg3", which "Set Control" needs.)"},
        {"a loop that lacks its count",
         {{{"Command", "Start Loop"}, {"Component", ""}}, endLoop},
         R"(Row 0 lacks "Arg1", which "Start Loop" needs.)"},
        {"an unknown delay after None", {row("None"), row("Delay", "", "3-Sec")}, "Delay value invalid."},
        {"a stop first", {stopRow(), startRow()}, "Illegal stop workload found before start workload."},
        {"an unknown delay after a stop first",
         {stopRow(), startRow(), row("Delay", "", "3-Sec")},
         "Delay value invalid."},
        {"a stop loop first", {endLoop, loop}, "Illegal stop loop found before start loop."},
        {"a stop log first", {row("Stop Log"), row("Start Log")}, "Illegal stop log found before start log."},
        {"a start without its stop",
         {startRow()},
         std::string("Illegal ") + "start workload " + "found without its respective" + " stop " + "added."},
        {"log and loop without stops",
         {row("Start Log"), loop},
         std::string("Illegal ") + "start log, " + "start loop, " + "found without its respective" +
             " stop " + "added."},
        // A level that a start needs is named as what the row lacks.
        {"no level",
         {startRow("AVX2", ""), stopRow()},
         R"(Row 0 lacks "Arg4", which "Start Workload" needs.)"},
        {"a turbo test needs no level",
         {startRow("TurboTest Big Core", ""), stopRow("TurboTest Big Core")},
         ""},
        {"Thermal Workload on all cores",
         {startRow("Thermal Workload", ""), stopRow("Thermal Workload")},
         ""},
        {"Thermal Workload on one core",
         {startRow("Thermal Workload", "", "Cores 1", "Cores 1"),
          row("Stop Workload", "CPU", "Thermal Workload", "Cores 1", "Cores 1")},
         kIncorrect},
        {"All Cores with one core",
         {startRow("AVX2", "90", "All Cores", "Cores 2"),
          row("Stop Workload", "CPU", "AVX2", "All Cores", "Cores 2")},
         kIncorrect},
        {"one core",
         {startRow("AVX2", "90", "Cores 2", "Cores 2"),
          row("Stop Workload", "CPU", "AVX2", "Cores 2", "Cores 2")},
         ""},
        {"started twice at two levels",
         {startRow("AVX2", "80"), startRow("AVX2", "90"), stopRow(), stopRow()},
         kTwice},
        {"the stop's level does not count", {startRow("AVX2", "80"), stopRow("AVX2", "90")}, ""},
        {"a stop of another test", {startRow("AVX2"), stopRow("AVX1")}, "Invalid stop workload command."},
        {"two log starts",
         {row("Start Log"), row("Start Log"), row("Stop Log"), row("Stop Log")},
         "An instance of Log is already running."},
        {"a loop body that leaves a workload running",
         {loop, startRow(), endLoop, stopRow()},
         kLoopUnbalanced},
        {"a loop body that leaves a log running",
         {loop, row("Start Log"), endLoop, row("Stop Log")},
         std::string("Illegal ") + "start log, " + "found without its respective" + " stop " +
             "added inside the loop."},
        {"a nested loop ends the check of the enclosing body",
         {loop, startRow(), loop, endLoop, endLoop, stopRow()},
         ""},
        {"a workload open before the loop started in it",
         {startRow(), loop, startRow(), stopRow(), endLoop, stopRow()},
         kTwice},
        {"nested bodies are checked", {loop, loop, startRow(), endLoop, endLoop, stopRow()}, kLoopUnbalanced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with text in it, so a refusal has to replace the old content: appending to it, or
        // leaving it as it was, would fail the comparison below.
        std::string message = "left over";
        // The empty object stands for a catalogue that knows no test, so the results in this table
        // come from the rows alone.
        const bool passed = sanitizeScripts(c.rows, json::object(), json(), message);
        EXPECT_EQ(passed, c.message.empty());
        // For a script that passes only the result is compared, so this table does not settle what
        // becomes of the text that was there before.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(ScriptValidationTest, ThermalWorkloadFirstCoreDependsOnTheCatalogue) {
    // One core as the first and all cores as the last, a mixture that the table above does not try
    // for this test. The level is left empty because this test needs none, which leaves the range
    // as the only ground for refusal.
    const std::vector<json> rows = {startRow("Thermal Workload", "", "Cores 1", "All Cores"),
                                    row("Stop Workload", "CPU", "Thermal Workload", "Cores 1", "All Cores")};
    // The catalogue is nested by component, then test, then "RowData", and here gives the test 4
    // cores. The second check below uses an empty catalogue, so the rows are judged both with and
    // without a known count.
    const json withCount = {{"CPU", {{"Thermal Workload", {{"RowData", {{"CoreCount", 4}}}}}}}};
    std::string message;
    // Either way the first core must equal the last one.
    EXPECT_FALSE(sanitizeScripts(rows, withCount, json(), message));
    EXPECT_EQ(message, kIncorrect);
    EXPECT_FALSE(sanitizeScripts(rows, json::object(), json(), message));
    EXPECT_EQ(message, kIncorrect);
}

// A loop count that is no whole number (blanks around it included), or one that no count of passes
// holds, is refused before any row runs; counts of no pass (0, below) run, skipping the body.
TEST(ScriptValidationTest, LoopCountsThatCannotRunAreRefused) {
    // The common end of the refusals of a count. It begins with a blank because it follows the
    // closing quote of the text shown. The limit is the largest signed 32-bit number, so
    // 2147483647 passes and 2147483648 is the first to be refused.
    const std::string notWhole = " is not a whole number of passes up to 2147483647.";
    struct Case {
        // Held as json and not as a string, so that the table can also give the number 2, which is
        // refused for its type, and null, which stands for a missing field.
        json count;
        std::string message;  // empty: the script passes
    };
    // The count of 22 digits is 2 to the power of 70. Its low 64 bits are all zero, so a parser
    // that wrapped around would read it as 0, a count that passes; the case proves that overflow
    // is noticed. In the case with control characters the last two bytes are the UTF-8 form of
    // U+009B, which is why they appear as one escape.
    const Case cases[] = {
        {"2", ""},
        // One spelling per number: no "+", no leading zero.
        {"+3", R"(Loop count invalid: "+3")" + notWhole},
        {"03", R"(Loop count invalid: "03")" + notWhole},
        {"0", ""},
        {"-1", ""},
        {"2147483647", ""},
        {"abc", R"(Loop count invalid: "abc")" + notWhole},
        {"1180591620717411303424", R"(Loop count invalid: "1180591620717411303424")" + notWhole},
        {"2147483648", R"(Loop count invalid: "2147483648")" + notWhole},
        {"2abc", R"(Loop count invalid: "2abc")" + notWhole},
        {"2.5", R"(Loop count invalid: "2.5")" + notWhole},
        {"+-2", R"(Loop count invalid: "+-2")" + notWhole},
        {"", R"(Row 0 lacks "Arg1", which "Start Loop" needs.)"},
        {" 2", R"(Loop count invalid: " 2")" + notWhole},
        {"2 ", R"(Loop count invalid: "2 ")" + notWhole},
        {" 5 ", R"(Loop count invalid: " 5 ")" + notWhole},
        {"1e2", R"(Loop count invalid: "1e2")" + notWhole},
        // Shown as every refusal shows outside text.
        {std::string(100'000, '9'),
         "Loop count invalid: \"" + std::string(64, '9') + "…\" (a text of 100000 bytes)" + notWhole},
        {"2\x1b[2J\x7f\xc2\x9b", R"(Loop count invalid: "2\u001b[2J\u007f\u009b")" + notWhole},
        {2, R"(Row 0 has a field "Arg1" that is not a text.)"},
        {nullptr, R"(Row 0 lacks "Arg1", which "Start Loop" needs.)"},
    };
    for (const auto& c : cases) {
        // The dump keeps the quotes of a text, so a failure at "2" can be told from one at the
        // number 2.
        SCOPED_TRACE(c.count.dump());
        json loop = row("Start Loop");
        // Null removes the field instead of being stored in it, so this case covers a row without
        // "Arg1", while the empty text covers a row whose "Arg1" is blank. Both get the same
        // message.
        if (c.count.is_null()) {
            loop.erase("Arg1");
        } else {
            loop["Arg1"] = c.count;
        }
        std::string message;
        // The loop is closed and its body is a valid delay, so the count is the only thing that
        // can be refused.
        EXPECT_EQ(sanitizeScripts({loop, row("Delay", "", "1-Sec"), row("Stop Loop")}, json::object(), json(),
                                  message),
                  c.message.empty());
        // Compared for passing scripts too: the message starts empty here and has to stay so.
        EXPECT_EQ(message, c.message);
        // The count is checked with the commands, before the pairs of starts and stops.
        EXPECT_FALSE(sanitizeScripts({stopRow(), loop, row("Stop Loop")}, json::object(), json(), message));
        // The stop in front moves the loop from row 0 to row 1, so a message that names the row
        // changes with it: "Row 0 lacks" becomes "Row 1 lacks". Messages about the count's value
        // carry no index and stay the same.
        std::string moved = c.message;
        if (const auto at = moved.find("Row 0"); at != std::string::npos) moved.replace(at, 5, "Row 1");
        // A valid count lets the check go on to the pairs, where the leading stop is refused. A
        // bad count must win over that stop.
        EXPECT_EQ(message, c.message.empty() ? "Illegal stop workload found before start workload." : moved);
    }
}

// A row that is no row is refused with its index and what is wrong, never with a library's text.
TEST(ScriptValidationTest, RowsThatAreNoRowsAreRefusedByTheirPlace) {
    // A delay whose "Arg1" is the number 1. It is used as the second row of its case, so the
    // message has to give index 1 and not merely the first row.
    json delay = row("Delay");
    delay["Arg1"] = 1;
    // Here the field is gone altogether, unlike the empty "Arg4" in the first table.
    json levelFree = startRow("Thermal Workload", "");
    levelFree.erase("Arg4");
    // In each case the outer braces are the list of rows and the inner ones build the row itself.
    // The row made from json::array() is an empty array, which is refused before any field is
    // looked up.
    const struct {
        std::vector<json> rows;
        std::string message;
    } cases[] = {
        {{{{"Command", 5}}}, R"(Row 0 has a field "Command" that is not a text.)"},
        {{row("Delay", "", "1-Sec"), delay}, R"(Row 1 has a field "Arg1" that is not a text.)"},
        {{json::array()}, "Row 0 is not an object of texts."},
        {{{{"Arg1", "1-Sec"}}}, R"(Row 0 lacks "Command".)"},
        {{row("Reset Control", "CPU", "Power")}, R"(Row 0 lacks "Arg2", which "Reset Control" needs.)"},
        {{row("Stop Workload", "CPU", "AVX2", "All Cores")},
         R"(Row 0 lacks "Arg3", which "Stop Workload" needs.)"},
        // A test that runs without a level needs none; the row may leave it out, also at its stop.
        {{levelFree, stopRow("Thermal Workload")}, ""},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so the script that passes must leave it empty.
        std::string message;
        EXPECT_EQ(sanitizeScripts(c.rows, json::object(), json(), message), c.message.empty()) << c.message;
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
}  // namespace vorn
