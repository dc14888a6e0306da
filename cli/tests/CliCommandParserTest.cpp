/*
 * Tests the command-line parser in its two modes: a client that takes "-p=250" and a server that
 * takes "-ct 4". ParserWorld supplies settings, folders and a processor count, and hands out
 * parsers bound to them. A test passes arguments, calls validateArgs, parseInputString or both,
 * and compares the requests, notices, stored options and changed settings. The client's bad
 * arguments are mainly found by validateArgs, the server's by parseInputString. Many tests are
 * tables of cases whose expected texts are compared whole, so a changed wording in the parser
 * needs the same change here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "cli/CliCommandParser.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using nlohmann::json;

// The parser over settings of its own and user folders below a fixed documents folder.
struct ParserWorld {
    // The parser reaches these through the environment's two callbacks, so a test can set them
    // before a run and read the outcome here afterwards.
    AppSettings settings;
    // The closing slash belongs to the value, since folder names are appended to it directly.
    // Several expected refusals spell this path out, so changing it breaks them.
    std::string documents = "/home/ann/Documents/";
    // With 16 the server's default workload cores are still 0 to 255; the range only follows the
    // machine above 256 processors.
    std::int32_t processors = 16;  // the machine's logical processors

    // The values differ from those the tests pass on the command line, 1000 against "-p=200" for
    // instance, so an option that was not applied shows up as a failed comparison.
    ParserWorld() {
        settings.pollingTime = 1000;
        settings.logSyncPeriod = 3000;
        // The order matters: "-l=a", "-l=r" and "-l=c" pick the first, second and third entry by
        // position.
        settings.logOption = {"Append", "Replace", "Create New"};
        settings.logOptionSelection = "Create New";
        settings.logFormatUserSelection = "csv";
        settings.logFileName = "VornLog";
    }

    CliEnvironment environment() {
        // The callbacks hold a pointer to this object and read its members when called. The world
        // therefore has to outlive its parsers and must not be moved, while a member changed
        // before a run still takes effect.
        return CliEnvironment{[this] { return settings; }, [this](const AppSettings& s) { settings = s; },
                              [this] { return userFoldersBelow(documents); }, [this] { return processors; }};
    }
    CliCommandParser parser(std::vector<std::string> arguments, bool server) {
        return CliCommandParser(std::move(arguments), server, environment());
    }
};

// Keeps the order of the messages, so that comparing the result also checks the sequence in which
// requests are sent.
std::vector<std::string> texts(const std::vector<CommMsg>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.getData());
    return out;
}

// The refusal of the parse of `parser`'s input; "taken" when it was not refused.
std::string parseRefusal(CliCommandParser& parser) {
    try {
        parser.parseInputString();
        // A word that is no refusal text, so an input that was accepted by mistake shows plainly
        // in the failed comparison.
        return "taken";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// "a,a+1,...,b".
std::string numbers(int a, int b) {
    std::string text;
    // The comma goes before each number but the first: numbers(2, 4) gives "2,3,4". When b is
    // below a the loop does not run and the text is empty.
    for (int n = a; n <= b; ++n) text += (n == a ? "" : ",") + std::to_string(n);
    return text;
}

// A path of these tests (ASCII, no control character) as a refusal shows it: in quotes, and one of
// more than 64 bytes by its first 64 and its length.
std::string shownPath(const std::string& path) {
    // A path of exactly 64 bytes is still shown whole; one of 65 is cut, and the length named
    // after it counts the whole path. The temporary folder's name decides which form a test meets,
    // so both are needed.
    if (path.size() <= 64) return "\"" + path + "\"";
    return "\"" + path.substr(0, 64) + "…\" (a text of " + std::to_string(path.size()) + " bytes)";
}

// One client command line with its expected outcome. Refused with an empty message is a case of
// its own: "-h" ends the run without an error.
struct ClientCheck {
    std::vector<std::string> arguments;
    bool accepted;
    std::string message;  // the one line written when refused
};

// Covers each form of client argument: numbers, file names, options that need another option, and
// flags.
TEST(CliCommandParserTest, ClientArgumentCheck) {
    // Where a line holds several mistakes, the expected text names the first one only: "-d=5 -p=0
    // -x" reports the zero and says nothing of "-x". A number that is too large gets a message of
    // its own, apart from a text that is no number.
    const std::vector<ClientCheck> cases = {
        {{}, true, ""},
        {{"-p=0"},
         false,
         "Number provided for -p argument is not valid. Out of range: Zero provided for -p argument."},
        {{"-t=0"},
         false,
         "Number provided for -t argument is not valid. Out of range: Zero provided for -t argument."},
        {{"-d=-5"},
         false,
         "Number provided for -d argument is not valid. Out of range: Negative number provided for -d "
         "argument."},
        {{"-p=abc"},
         false,
         "Bad input for -p argument. \"abc\" is not a whole number. Please pass the numerical value"},
        {{"-t=99999999999"},
         false,
         "Out of range: Highest number provided for -t argument. \"99999999999\" is above 2147483647."},
        {{"-p=250"}, true, ""},
        {{"-p=+250"},
         false,
         "Bad input for -p argument. \"+250\" is not a whole number. Please pass the numerical value"},
        {{"-p=0250"},
         false,
         "Bad input for -p argument. \"0250\" is not a whole number. Please pass the numerical value"},
        {{"-m=Run.CSV"}, true, ""},
        {{"-m=logs\\run.csv"},
         false,
         "Invalid file format for -m argument. Logs will be saved to the default path. Not supporting custom "
         "path. So provide only the file name"},
        {{"-m=logs/run.csv"},
         false,
         "Invalid file format for -m argument. Logs will be saved to the default path. Not supporting custom "
         "path. So provide only the file name"},
        {{"-m=run.txt"}, false, "Invalid file format for -m argument."},
        {{"-m=.csv"}, false, "Invalid file format for -m argument."},
        {{"-w=ws.json", "-a=report.csv"}, false, "Invalid file format for -a argument."},
        {{"-a=report.html"},
         false,
         "Alert filename(-a) parameter is valid only with workspace parameter(-w)"},
        {{"-w=ws.json", "-a=report.html"}, true, ""},
        {{"-log"}, false, "Invalid argument -log"},
        {{"-l=r"}, true, ""},
        {{"-x=1"}, false, "Invalid argument -x=1"},
        {{"-s=run.json", "-stop"}, true, ""},
        // The flags are matched whole, as the usage spells them.
        {{"-h"}, false, ""},
        {{"-stop"}, true, ""},
        {{"-noappend"}, true, ""},
        {{"-helpme"}, false, "Invalid argument -helpme"},
        {{"-hx"}, false, "Invalid argument -hx"},
        {{"-h=1"}, false, "Invalid argument -h=1"},
        {{"-stopzzz"}, false, "Invalid argument -stopzzz"},
        {{"-stop=1"}, false, "Invalid argument -stop=1"},
        {{"-sto"}, false, "Invalid argument -sto"},
        {{"-noappendx"}, false, "Invalid argument -noappendx"},
        {{"-noappend=0"}, false, "Invalid argument -noappend=0"},
        {{"-x\x1b]0;t\x07"}, false, "Invalid argument -x\\u001b]0;t\\u0007"},
        {{"-noappendzzz"}, false, "Invalid argument -noappendzzz"},
        {{"-noapp"}, false, "Invalid argument -noapp"},
        {{"-p=200", "-stopzzz", "-h"}, false, "Invalid argument -stopzzz"},
        {{"-p=200", "-p=300"}, true, ""},
        {{"-d=5", "-p=0", "-x"},
         false,
         "Number provided for -p argument is not valid. Out of range: Zero provided for -p argument."},
    };
    for (const auto& c : cases) {
        // A new world for each case, since a parser can write to its settings and one case must
        // not change the start of the next.
        ParserWorld world;
        auto parser = world.parser(c.arguments, false);
        std::ostringstream out;
        EXPECT_EQ(parser.validateArgs(out), c.accepted) << ::testing::PrintToString(c.arguments);
        // The whole output is compared, so a second line would fail, and an empty message demands
        // that nothing at all was written.
        EXPECT_EQ(out.str(), c.message.empty() ? "" : c.message + "\n")
            << ::testing::PrintToString(c.arguments);
        // Tells the two kinds of false apart: for "-h" validateArgs returns false while refused()
        // stays false as well.
        EXPECT_EQ(parser.refused(), !c.message.empty()) << ::testing::PrintToString(c.arguments);
    }
}

// Every number of the client's command line is read whole: a value with trailing letters, a
// fraction, an exponent or a hexadecimal prefix is refused with what was typed, never run with its
// leading digits; an option is what was typed before "=", and its refusal names it so.
TEST(CliCommandParserTest, ClientNumbersAreReadWholeAndOptionsAsTyped) {
    // Builds the refusal for a value that is not a whole number, with the value quoted as it was
    // typed.
    const auto bad = [](const std::string& option, const std::string& value) {
        return "Bad input for " + option + " argument. \"" + value +
               "\" is not a whole number. Please pass the numerical value";
    };
    // The limits are taken on both sides: 2147483647 is accepted, and a far longer run of nines is
    // reported as above it. A long negative number is still named negative, so its size does not
    // turn it into a format mistake. In the long "-w" case the 64 shown bytes are the slash and 63
    // letters, out of 1 + 100000. The two bytes c2 9b are one character in UTF-8 and are shown as
    // one code.
    const std::vector<ClientCheck> cases = {
        {{"-p=1e300"}, false, bad("-p", "1e300")},
        {{"-p=12x"}, false, bad("-p", "12x")},
        {{"-t=2x"}, false, bad("-t", "2x")},
        {{"-t=2abc"}, false, bad("-t", "2abc")},
        {{"-t=1.5"}, false, bad("-t", "1.5")},
        {{"-d=5e3"}, false, bad("-d", "5e3")},
        {{"-d=1e3"}, false, bad("-d", "1e3")},
        {{"-p=0x10"}, false, bad("-p", "0x10")},
        {{"-p= 5"}, false, bad("-p", " 5")},
        {{"-p"},
         false,
         "Bad input for -p argument. No number given after \"-p=\". Please pass the numerical value"},
        {{"-d="},
         false,
         "Bad input for -d argument. No number given after \"-d=\". Please pass the numerical value"},
        {{"-t=99999999999999999999999"},
         false,
         "Out of range: Highest number provided for -t argument. \"99999999999999999999999\" is above "
         "2147483647."},
        {{"-p=2147483647"}, true, ""},
        {{"-p=-99999999999999999999999"},
         false,
         "Number provided for -p argument is not valid. Out of range: Negative number provided for -p "
         "argument."},
        {{"-t=-0"}, false, bad("-t", "-0")},
        {{"-t=+5"}, false, bad("-t", "+5")},
        {{"-d=007"}, false, bad("-d", "007")},
        {{"-pkg", "0"}, false, "Invalid argument -pkg"},
        {{"-mt", "1"}, false, "Invalid argument -mt"},
        {{"-pkg=3"}, false, "Invalid argument -pkg=3"},
        {{"-poll=100"}, false, "Invalid argument -poll=100"},
        {{"-w"}, false, "File issue for -w argument. No file name given."},
        {{"-s="}, false, "File issue for -s argument. No file name given."},
        {{"-w=/home/ann/Documents/Vornhome/workspace/full.json"},
         false,
         "File issue for -w argument. Give a file name within /home/ann/Documents/Vornhome/workspace/, not "
         "an absolute path: \"/home/ann/Documents/Vornhome/workspace/full.json\""},
        {{"-s=/tmp/x.json"},
         false,
         "File issue for -s argument. Give a file name within /home/ann/Documents/Vornhome/script/, not an "
         "absolute path: \"/tmp/x.json\""},
        // What was typed is shown as every refusal shows outside text: a long value by its first 64
        // bytes and its length, control characters by their code.
        {{"-p=" + std::string(100'000, 'x')},
         false,
         "Bad input for -p argument. \"" + std::string(64, 'x') +
             "…\" (a text of 100000 bytes) is not a whole number. Please pass the numerical value"},
        {{"-p=1\x1b[2J\x7f\xc2\x9b"},
         false,
         R"(Bad input for -p argument. "1\u001b[2J\u007f\u009b" is not a whole number. Please pass the numerical value)"},
        {{"-t=" + std::string(100'000, '9')},
         false,
         "Out of range: Highest number provided for -t argument. \"" + std::string(64, '9') +
             "…\" (a text of 100000 bytes) is above 2147483647."},
        {{"-w=/" + std::string(100'000, 'w')},
         false,
         "File issue for -w argument. Give a file name within /home/ann/Documents/Vornhome/workspace/, not "
         "an "
         "absolute path: \"/" +
             std::string(63, 'w') + "…\" (a text of 100001 bytes)"},
        {{"-s=/x\x1b]0;y\x07.json"},
         false,
         R"(File issue for -s argument. Give a file name within /home/ann/Documents/Vornhome/script/, not an absolute path: "/x\u001b]0;y\u0007.json")"},
        {{"-m"}, false, "Invalid file format for -m argument."},
        {{"-l"}, false, "Invalid option for -l argument."},
    };
    for (const auto& c : cases) {
        // Adds the arguments to any failure inside the loop body, where the plain checks do not
        // print them.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ParserWorld world;
        auto parser = world.parser(c.arguments, false);
        std::ostringstream out;
        EXPECT_EQ(parser.validateArgs(out), c.accepted);
        EXPECT_EQ(out.str(), c.message.empty() ? "" : c.message + "\n");
        EXPECT_EQ(parser.refused(), !c.message.empty());
        if (c.accepted) {
            // This table has a single accepted case, "-p=2147483647", so its value can stand here.
            // Another accepted case would need an expected value in ClientCheck.
            EXPECT_EQ(parser.getOption("-p"), CliOptionValue(std::int32_t{2147483647}));
        } else {
            // The first two characters are the short option: "-p" for "-p=1e300". For "-pkg" they
            // give "-p" too, which checks that a longer name was not taken for the short one.
            EXPECT_FALSE(parser.hasOption(c.arguments[0].substr(0, 2))) << "a refused value is not kept";
        }
    }
}

// Checks what validateArgs leaves in the option store, before any request is built.
TEST(CliCommandParserTest, ClientStoredValues) {
    ParserWorld world;
    auto parser = world.parser({"-p=250", "-p=300", "-m=Run.CSV", "-s=my.json", "-stop", "-noappend"}, false);
    std::ostringstream out;
    ASSERT_TRUE(parser.validateArgs(out));
    // The last "-p" wins on the client, 300 over 250, whereas the server keeps the first of a
    // repeated option.
    EXPECT_EQ(parser.getOption("-p"), CliOptionValue(std::int32_t{300}));
    EXPECT_EQ(parser.getOption("-m"), CliOptionValue(std::string("Run.CSV")));
    // The format is derived from the extension in small letters, while the file name under "-m"
    // keeps its spelling "Run.CSV".
    EXPECT_EQ(parser.getOption("-logFormat"), CliOptionValue(std::string("csv")));
    // A script name is stored as a full path in the user's script folder, so whoever reads the
    // option need not add the folder again.
    EXPECT_EQ(parser.getOption("-s"),
              CliOptionValue(std::string("/home/ann/Documents/Vornhome/script/my.json")));
    EXPECT_FALSE(parser.hasOption("-log"));
    // A flag is stored with the number 0, so its presence has to be asked with hasOption and not
    // read from the value.
    EXPECT_EQ(parser.getOption("-noappend"), CliOptionValue(std::int32_t{0}));
    // An option that was not given yields a default-made value instead of throwing.
    EXPECT_EQ(parser.getOption("-absent"), CliOptionValue{});

    auto empty = world.parser({}, false);
    ASSERT_TRUE(empty.validateArgs(out));
    // An empty command line means logging, and the parser adds "-log" itself. The same word typed
    // by the user is refused, as ClientArgumentCheck shows.
    EXPECT_EQ(empty.arguments(), std::vector<std::string>{"-log"});
}

// "-l" names an entry of the settings' log option list: a choice beyond the list is refused before
// the run starts, with the option's own message.
TEST(CliCommandParserTest, LogOptionChoiceNamesAnEntryOfTheSettings) {
    // Two entries in an order that does not match the letters: "a" takes the first, "Create New
    // With Time Stamp", although the second begins with "Append". The letter stands for a
    // position, not for an initial.
    const std::vector<std::string> shipped = {"Create New With Time Stamp", "Append To Existing File"};
    struct Case {
        std::vector<std::string> offered;
        std::string choice;
        std::string selected;  // empty: refused
    };
    // The letter "c" needs a third entry: it is refused with the two shipped ones and accepted
    // with three. An empty list refuses even "a".
    const std::vector<Case> cases = {
        {shipped, "a", "Create New With Time Stamp"},
        {shipped, "r", "Append To Existing File"},
        {shipped, "c", ""},
        {{"Append", "Replace", "Create New"}, "c", "Create New"},
        {{}, "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice + " of " + ::testing::PrintToString(c.offered));
        ParserWorld world;
        // The list has to be in place before validateArgs, which is where the choice is checked
        // against it.
        world.settings.logOption = c.offered;
        auto parser = world.parser({"-l=" + c.choice}, false);
        std::ostringstream out;
        EXPECT_EQ(parser.validateArgs(out), !c.selected.empty());
        if (c.selected.empty()) {
            EXPECT_EQ(out.str(), "Invalid option for -l argument.\n");
            EXPECT_TRUE(parser.refused());
            // A refused command line is not parsed further, so there is no selection to compare.
            continue;
        }
        parser.parseInputString();
        // The selection reaches the settings in parseInputString; validateArgs only accepts the
        // letter.
        EXPECT_EQ(world.settings.logOptionSelection, c.selected);
    }
}

// The server's usage text names every option that its parser takes, and no other.
TEST(CliCommandParserTest, ServerUsageTextNamesEveryServerOption) {
    // The path is put together at compile time from the source folder, so the test needs the
    // source tree when it runs, not just the binary.
    std::ifstream in(VORN_SOURCE_DIR "/app/vorn_server_cli_usage.txt");
    // Without the file the set of names would be empty and the comparison below would give a
    // misleading list of differences.
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> named;
    // The second group is the option name. The first demands a start of text, a blank, a comma or
    // a bracket before the dash, so the dash inside a range such as "0-255" or inside a word is
    // not taken for an option.
    const std::regex option(R"((^|[\s,(])(-[a-z][a-z0-9]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        named.insert((*it)[2].str());
    // These three are added by hand; the rest come from the parser's own list. The set makes
    // repeated mentions count once.
    std::set<std::string> taken = {"-ui", "-v", "-h"};
    for (const auto name : serverOptionNames()) taken.emplace(name);
    // Equality works both ways: an option missing from the usage text fails, and so does a name in
    // the text that the parser does not take.
    EXPECT_EQ(named, taken);
}

TEST(CliCommandParserTest, ModeQueries) {
    ParserWorld world;
    // The unknown "-bad" stands first on purpose: the version is shown without validateArgs having
    // run, whatever else was typed.
    auto parser = world.parser({"-bad", "-v"}, false);
    std::ostringstream out;
    EXPECT_TRUE(parser.showVersion(out));
    EXPECT_EQ(out.str(), "****   Version Information   ****\n**** End of Version Information ****\n");
    EXPECT_FALSE(parser.hasUiOption());
    // The question is asked on a parser that lives only for this statement; the world it points to
    // outlives it.
    EXPECT_TRUE(world.parser({"-v", "-ui"}, true).hasUiOption());
    auto server = world.parser({"-h", "whatever"}, true);
    // On the server validateArgs lets even an unknown word pass. Such words are refused later, by
    // parseInputString, with a notice.
    EXPECT_TRUE(server.validateArgs(out));
    EXPECT_TRUE(server.hasHelpOption());
}

// Asks the static check for single values, so neither a world nor a machine is involved. The pairs
// sit at the limits where they can, one value inside and one just outside.
TEST(CliCommandParserTest, ValueChecks) {
    struct Case {
        std::string option, value;
        bool valid;
    };
    // A range may have equal ends ("3-3") but not descending ones ("4-2"). Some upper limits stop
    // one short of the type's largest number: "-t" ends at 4294967294 and "-u" at 2147483646.
    // "-log" takes any word, even one that is itself an option.
    const std::vector<Case> cases = {
        {"-pkg", "3-3", true},
        {"-pkg", "4-2", false},
        {"-pkg", "16", false},
        {"-pkg", "-1", false},
        {"-core", "0-255", true},
        {"-memcore", "256", false},
        {"-gt", "75", false},
        {"-cp", "50", true},
        {"-ct", "0", false},
        {"-ct", "08", false},
        {"-mm", "1", false},
        {"-mm", "0", true},
        {"-s2", "300000", true},
        {"-s2", "300001", false},
        {"-s0", "60001", false},
        {"-t", "0", false},
        {"-t", "4294967294", true},
        {"-t", "4294967295", false},
        {"-i", "9223372036854775807", true},
        {"-i", "9223372036854775808", false},
        {"-thread", "anything", false},
        {"-thread", "1-2", true},
        {"-pkg", "1x", false},
        // One spelling per number: no "+", no leading zero, no "-0", in a range as in a value.
        {"-pkg", "+1", false},
        {"-pkg", "01", false},
        {"-core", "0-01", false},
        {"-core", "00-3", false},
        {"-cp", "050", false},
        {"-u", "+5", false},
        {"-u", "-0", false},
        {"-u", "05", false},
        {"-s1", "+5", false},
        {"-filter", "+12", false},
        {"-filter", "012", false},
        {"-i", "+5", false},
        {"-t", "01", false},
        {"-core", "0-2x", false},
        {"-core", " 3", false},
        {"-s1", "12x", false},
        {"-s1", "1e3", false},
        {"-u", "5x", false},
        {"-t", "1e3", false},
        {"-filter", "12x", false},
        {"-memthr", "-1", false},
        {"-b", "1", true},
        {"-b", "2", false},
        {"-u", "2147483647", false},
        {"-u", "-5", true},
        {"-l", "2", true},
        {"-l", "3", false},
        {"-filter", "12", true},
        {"-filter", "x", false},
        {"-log", "-ct", true},
        {"-cm", "0", true},
        {"-cm", "1-13", true},
        {"-cm", "13-13", true},
        {"-cm", "14", false},
        {"-cm", "5-2", false},
        {"-cm", "2-14", false},
        {"-cm", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CliCommandParser::isArgValid(c.option, c.value), c.valid) << c.option << " " << c.value;
}

// The two helpers share the work: parseRange only splits the text into numbers, and expandRange
// judges the order and lists the members.
TEST(CliCommandParserTest, ParseRange) {
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(CliCommandParser::parseRange("2-5"), (V{2, 5}));
    EXPECT_EQ(CliCommandParser::parseRange("7"), (V{7}));
    // Descending ends are returned as they were typed; the refusal comes from expandRange, which
    // makes an empty list of {4, 2} below.
    EXPECT_EQ(CliCommandParser::parseRange("5-2"), (V{5, 2}));
    EXPECT_EQ(CliCommandParser::parseRange("ab-3"), V{});
    EXPECT_EQ(CliCommandParser::parseRange("3-"), V{});
    // A leading dash is read as a range without its first number, not as the number -3.
    EXPECT_EQ(CliCommandParser::parseRange("-3"), V{});
    // Both ends belong to the range. The last two arguments are the default range and play no part
    // when the first argument says a range was given.
    EXPECT_EQ(expandRange(true, {2, 4}, 0, 15), (V{2, 3, 4}));
    // A given but descending range must stay empty; falling back to 0 to 15 would load packages
    // nobody asked for.
    EXPECT_EQ(expandRange(true, {4, 2}, 0, 15), V{});
    // With nothing given, the default 1 to 3 is listed in full.
    EXPECT_EQ(expandRange(false, {}, 1, 3), (V{1, 2, 3}));
}

// Follows the server parser along its words: which word is a value, which is an option, and what
// is left over.
TEST(CliCommandParserTest, ServerWalk) {
    ParserWorld world;
    // The first "-pkg" wins; a refused value refuses the run and is walked on its own.
    auto first = world.parser({"-pkg", "2", "-pkg", "5", "-core", "99999", "-ct", "4"}, true);
    first.parseInputString();
    EXPECT_EQ(first.getOption("-pkg"), CliOptionValue(std::string("2")));
    // A refused range still counts as an option that was typed, but not as a range that was given.
    // Code that needs the numbers has to ask rangeGiven.
    EXPECT_TRUE(first.hasOption("-core"));
    EXPECT_FALSE(first.rangeGiven("-core"));
    EXPECT_TRUE(first.runRefused());
    // The request is built with the default cores 0 to 255 although the run is refused. The list
    // of messages therefore does not tell whether to run; runRefused does.
    EXPECT_EQ(
        texts(first.getMessages()),
        std::vector<std::string>{R"({"Command":"StartWorkload","params":[{"core-range":[)" + numbers(0, 255) +
                                 R"(],"core-test":"AVX2","pkg-range":[2],"pwr-level":100,)"
                                 R"("workload":"CPU"}]})"});

    // "-log" takes "-ct" as its value; the number is then a word of its own, which refuses the run.
    auto log = world.parser({"-log", "-ct", "4"}, true);
    log.parseInputString();
    EXPECT_EQ(log.getOption("-log"), CliOptionValue(std::string("-ct")));
    EXPECT_FALSE(log.hasOption("-ct"));
    // The stop request follows from the workloads that were taken. Here "-ct" was used up as the
    // log's value, so there is nothing to stop.
    EXPECT_TRUE(log.buildStopWorkload().empty());
    EXPECT_TRUE(log.runRefused());

    // A name containing "-fpga" is no option: it and the number after it refuse the run.
    auto contained = world.parser({"my-fpga.json", "12", "-ct"}, true);
    contained.parseInputString();
    EXPECT_FALSE(contained.hasOption("-fpga"));
    // An option whose value is missing holds the number 0 instead of a text.
    EXPECT_EQ(contained.getOption("-ct"), CliOptionValue(std::int32_t{0}));
    EXPECT_TRUE(contained.runRefused());
    // One notice for each of the three words: the file name, the stray number, and "-ct" for its
    // missing value.
    EXPECT_EQ(contained.notices().size(), 3u);

    // "-memcore" without a value refuses the run; "-i" beyond 32 bits is clamped.
    auto mem = world.parser({"-mt", "1", "-memcore", "-i", "3000000000", "-logdir"}, true);
    mem.parseInputString();
    EXPECT_FALSE(mem.rangeGiven("-memcore"));
    EXPECT_TRUE(mem.runRefused());
    // The first request is the memory workload from "-mt 1", and its cores are the default ones
    // because "-memcore" got no value.
    EXPECT_NE(texts(mem.getMessages()).at(0).find(R"("core-range":[)" + numbers(0, 255) + "]"),
              std::string::npos);
    // The value passes the check, which allows 64-bit numbers, and is then cut to the largest
    // 32-bit one: 3000000000 becomes 2147483647.
    EXPECT_EQ(mem.getOption("-i"), CliOptionValue(std::int32_t{2147483647}));
    EXPECT_FALSE(mem.hasOption("-logdir"));
}

// The server parser of `arguments` on a machine of `processors`, its requests built.
CliCommandParser serverParsed(ParserWorld& world, std::int32_t processors,
                              const std::vector<std::string>& arguments) {
    // The count has to be set before parsing, since the limit of "-core" is derived from it. The
    // returned parser still points to the world, so the caller has to keep that alive.
    world.processors = processors;
    auto parser = world.parser(arguments, true);
    parser.parseInputString();
    return parser;
}

// A range that is no range (letters, the higher number first, a negative number, no value) is one
// mistake with one outcome, as a range past the machine: not every package or processor in its
// place, but a refused run that says what the option takes.
TEST(CliCommandParserTest, ServerMalformedRangesRefuseTheRun) {
    // The common end of the expected notices. What stands before it names the option, the typed
    // value and the numbers the option takes.
    const std::string takes = ": one number, or two joined by \"-\" with the lower first); nothing runs";
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t processors;
        std::string notice;
    };
    // The upper core limit is the larger of 255 and the machine's last processor: 32 processors
    // give 255, 384 give 383. Packages stay at 0 to 15. In the third case the "-1" is used up as
    // the value of the first "-core", and the second "-core" neither replaces it nor adds a
    // notice.
    const std::vector<Case> cases = {
        {{"-ct", "4", "-core", "9-3"}, 32, "Refused: -core 9-3 (cores 0 to 255" + takes},
        {{"-ct", "4", "-core", "all"}, 384, "Refused: -core all (cores 0 to 383" + takes},
        {{"-ct", "4", "-core", "-1", "-core", "3"}, 32, "Refused: -core -1 (cores 0 to 255" + takes},
        {{"-ct", "4", "-pkg", "x"}, 32, "Refused: -pkg x (packages 0 to 15" + takes},
        {{"-ct", "4", "-pkg"}, 32, "Refused: -pkg without a value (packages 0 to 15" + takes},
        {{"-cm", "1", "-pkg", "2-1"}, 32, "Refused: -pkg 2-1 (packages 0 to 15" + takes},
        {{"-mt", "1", "-mempkg", "one"}, 32, "Refused: -mempkg one (packages 0 to 15" + takes},
        {{"-mt", "1", "-memcore", "1-"}, 32, "Refused: -memcore 1- (cores 0 to 255" + takes},
        {{"-log", "x", "-pkg", "3-1"}, 32, "Refused: -pkg 3-1 (packages 0 to 15" + takes},
        {{"-ct", "4", "-pkg", "1x"}, 32, "Refused: -pkg 1x (packages 0 to 15" + takes},
        {{"-ct", "4", "-core", "0-3x"}, 32, "Refused: -core 0-3x (cores 0 to 255" + takes},
        {{"-ct", "4", "-core", "1e2"}, 32, "Refused: -core 1e2 (cores 0 to 255" + takes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " on " + std::to_string(c.processors));
        ParserWorld world;
        auto parser = serverParsed(world, c.processors, c.arguments);
        // Comparing the whole list also checks that one mistake gives one notice, without a second
        // one for the value as a stray word.
        EXPECT_EQ(parser.notices(), std::vector<std::string>{c.notice});
        EXPECT_TRUE(parser.runRefused());
    }
}

// A range past what its option takes names a package or processor no machine here has: it is not
// taken as not given (which would load every processor) but refuses the run, as a range of
// processors this machine lacks does when the workload starts.
TEST(CliCommandParserTest, ServerRangesPastTheMachineRefuseTheRun) {
    // The notice opens like that of a malformed range but ends with a different reason, so the
    // user learns that the number was understood and is too high.
    const std::string takes = ": one number, or two joined by \"-\" with the lower first); ";
    const std::string noProcessor = "this machine has no such processor: nothing runs";
    const std::string noPackage = "this machine has no such package: nothing runs";
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t processors;
        std::string notice;
    };
    // The case of 384 on 384 processors tests the edge: they are numbered 0 to 383. For "60-300"
    // one end lies inside and the range is still refused as a whole, not cut to 60 to 255. The
    // logging case shows that the range counts without a workload too.
    const std::vector<Case> cases = {
        {{"-ct", "4", "-core", "256"}, 64, "Refused: -core 256 (cores 0 to 255" + takes + noProcessor},
        {{"-ct", "4", "-core", "999"}, 32, "Refused: -core 999 (cores 0 to 255" + takes + noProcessor},
        {{"-ct", "4", "-core", "384"}, 384, "Refused: -core 384 (cores 0 to 383" + takes + noProcessor},
        {{"-ct", "4", "-core", "60-300"}, 64, "Refused: -core 60-300 (cores 0 to 255" + takes + noProcessor},
        {{"-ct", "4", "-pkg", "16"}, 32, "Refused: -pkg 16 (packages 0 to 15" + takes + noPackage},
        {{"-cm", "1", "-pkg", "99"}, 32, "Refused: -pkg 99 (packages 0 to 15" + takes + noPackage},
        {{"-mt", "1", "-mempkg", "16"}, 32, "Refused: -mempkg 16 (packages 0 to 15" + takes + noPackage},
        {{"-mt", "1", "-memcore", "256"}, 32, "Refused: -memcore 256 (cores 0 to 255" + takes + noProcessor},
        {{"-log", "x", "-core", "300-400"},
         16,
         "Refused: -core 300-400 (cores 0 to 255" + takes + noProcessor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " on " + std::to_string(c.processors));
        ParserWorld world;
        auto parser = serverParsed(world, c.processors, c.arguments);
        EXPECT_TRUE(parser.runRefused());
        EXPECT_EQ(parser.notices(), std::vector<std::string>{c.notice});
    }
    // Within what the option takes the run goes on: the workload refuses processors the machine
    // lacks itself.
    ParserWorld world;
    world.processors = 64;
    // Processor 64 does not exist among 64, which end at 63, yet it lies within 0 to 255, so the
    // parser lets it pass without a notice.
    auto within = world.parser({"-ct", "4", "-core", "64"}, true);
    within.parseInputString();
    EXPECT_FALSE(within.runRefused());
    EXPECT_TRUE(within.notices().empty());
}

// A refused test or level names the option and what it takes; no workload of it runs.
TEST(CliCommandParserTest, ServerRefusedWorkloadsSaySo) {
    const std::string noCpu = "no CPU workload runs";
    // The CPU test list stands in each notice about "-ct", so a test added to the parser has to be
    // added here as well.
    const std::string cpuTests =
        " (CPU tests 1 Thermal Workload, 2 ntdp, 3 AVX1, 4 AVX2, 5 avx512, 6 pmax, 7 pmax-app, 8 turbo-bin); "
        "no CPU workload runs";
    struct Case {
        std::vector<std::string> arguments;
        std::string notice;
    };
    // Each case asks for one kind of workload, so refusing it leaves no request at all. A wrong
    // power level or phase length drops the CPU workload whether it stands before or after "-ct".
    // The spelling counts as well: "055" is refused although its number is not in the list either
    // way.
    const std::vector<Case> cases = {
        {{"-ct", "9"}, "Refused: -ct 9" + cpuTests},
        {{"-ct", "0"}, "Refused: -ct 0" + cpuTests},
        {{"-ct", "abc"}, "Refused: -ct abc" + cpuTests},
        {{"-ct"}, "Refused: -ct without a value" + cpuTests},
        {{"-mt", "4"},
         "Refused: -mt 4 (memory tests 1 Memory Read, 2 Memory Write, 3 Memory Rd/Wr, or 0 for none); no "
         "memory workload runs"},
        {{"-gt", "75"}, "Refused: -gt 75 (graphics levels 60, 70, 80, 90 or 100); no graphics workload runs"},
        // The level and phases of the CPU workload, before or after "-ct": not the default in
        // their place, but no CPU workload.
        {{"-ct", "4", "-cp", "55"}, "Refused: -cp 55 (power levels 50, 60, 70, 80, 90 or 100); " + noCpu},
        {{"-cp", "055", "-ct", "3"}, "Refused: -cp 055 (power levels 50, 60, 70, 80, 90 or 100); " + noCpu},
        {{"-ct", "4", "-cp"},
         "Refused: -cp without a value (power levels 50, 60, 70, 80, 90 or 100); " + noCpu},
        {{"-ct", "6", "-s0", "60001"}, "Refused: -s0 60001 (milliseconds 0 to 60000); " + noCpu},
        {{"-ct", "6", "-s1", "-5"}, "Refused: -s1 -5 (milliseconds 0 to 60000); " + noCpu},
        {{"-ct", "7", "-s2", "x"}, "Refused: -s2 x (milliseconds 0 to 300000); " + noCpu},
        {{"-ct", "6", "-s0", "2000x"}, "Refused: -s0 2000x (milliseconds 0 to 60000); " + noCpu},
        {{"-ct", "4x"}, "Refused: -ct 4x" + cpuTests},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ParserWorld world;
        auto parser = world.parser(c.arguments, true);
        parser.parseInputString();
        EXPECT_TRUE(parser.getMessages().empty());
        EXPECT_EQ(parser.notices(), std::vector<std::string>{c.notice});
        // The milder of two refusals: the request was dropped, but the run as a whole was not. An
        // unknown word or a malformed range sets runRefused instead.
        EXPECT_TRUE(parser.requestRefused());
        EXPECT_FALSE(parser.runRefused());
    }
}

// A value outside the list of an option that no request reads is still a mistake: the run is
// refused with the option's choices rather than run as if the option had not been given.
TEST(CliCommandParserTest, ServerRefusedListValuesRefuseTheRun) {
    struct Case {
        std::vector<std::string> arguments;
        std::string notice;
    };
    // The notices end with "nothing runs", unlike those of a refused workload, because the whole
    // run is given up. They also name the choices, as a list for short ones and as limits for
    // whole numbers.
    const std::vector<Case> cases = {
        {{"-ct", "4", "-mp", "55"}, "Refused: -mp 55 (power levels 50, 60, 70, 80, 90 or 100); nothing runs"},
        {{"-ct", "4", "-fp", "101"},
         "Refused: -fp 101 (power levels 50, 60, 70, 80, 90 or 100); nothing runs"},
        {{"-ct", "4", "-ft", "2"}, "Refused: -ft 2 (0 or 1); nothing runs"},
        {{"-ct", "4", "-avx", "4"}, "Refused: -avx 4 (0, 1, 2 or 3); nothing runs"},
        {{"-log", "x", "-b", "yes"}, "Refused: -b yes (0 or 1); nothing runs"},
        {{"-log", "x", "-l"}, "Refused: -l without a value (0, 1 or 2); nothing runs"},
        {{"-log", "x", "-u", "5x"},
         "Refused: -u 5x (a whole number from -2147483647 to 2147483646); nothing runs"},
        {{"-log", "x", "-i", "1e6"},
         "Refused: -i 1e6 (a whole number from 1 to 9223372036854775807); nothing runs"},
        {{"-log", "x", "-t", "0"}, "Refused: -t 0 (a whole number from 1 to 4294967294); nothing runs"},
        {{"-log", "x", "-filter", "31x"},
         "Refused: -filter 31x (a whole number from 0 to 9223372036854775807); nothing runs"},
        {{"-log", "x", "-moncpu"},
         "Refused: -moncpu without a value (a whole number from 0 to 9223372036854775807); nothing runs"},
        {{"-log", "x", "-thread", "1-2x"},
         "Refused: -thread 1-2x (threads 0 or more: one number, or two joined by \"-\" with the lower "
         "first); "
         "nothing runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ParserWorld world;
        auto parser = world.parser(c.arguments, true);
        parser.parseInputString();
        EXPECT_EQ(parser.notices(), std::vector<std::string>{c.notice});
        EXPECT_TRUE(parser.runRefused());
    }
    // Accepted values refuse nothing.
    ParserWorld world;
    // Takes values at the edges of what is allowed, such as 0 for "-s0" and 300000 for "-s2", and
    // several options together, to show that they do not disturb one another.
    auto accepted = world.parser({"-ct", "4", "-cp", "50", "-mp", "90", "-ft", "1", "-avx", "0", "-b", "1",
                                  "-l", "2", "-s0", "0", "-s2", "300000"},
                                 true);
    accepted.parseInputString();
    EXPECT_TRUE(accepted.notices().empty());
    EXPECT_FALSE(accepted.runRefused());
    // Stops here if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(accepted.getMessages().size(), 1u);
    // The level comes from "-cp 50"; the 90 given with "-mp" must not show up in its place.
    EXPECT_NE(accepted.getMessages()[0].getData().find(R"("pwr-level":50)"), std::string::npos);
}

// Every option is matched whole, as the usage spells it: an argument that only holds an option's
// name, or an option with a prefix or a suffix, is no option, and a word that is neither an option
// nor the value of one refuses the run rather than running without it.
TEST(CliCommandParserTest, ServerOptionsAreMatchedWhole) {
    // The notice for a word that is neither an option nor a value; the word is passed in the form
    // in which it is shown.
    const auto refused = [](const std::string& word) {
        return "Refused: " + word + " (no option, nor the value of one: the usage lists them); nothing runs";
    };
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> notices;
    };
    // An unknown option takes no value, so "-cpx 50" gives two notices, one for each word. A known
    // option with a bad value takes its value along and gives one. In the long case 64 of 5000
    // bytes are shown, without the quotes that client refusals put around a value.
    const std::vector<Case> cases = {
        {{"-ct", "4", "-cpx", "50"}, {refused("-cpx"), refused("50")}},
        {{"-ct", "4", "-memcorex", "3"}, {refused("-memcorex"), refused("3")}},
        {{"-ct", "4", "x-filter", "3"}, {refused("x-filter"), refused("3")}},
        {{"-ct", "4", "-fpga2"}, {refused("-fpga2")}},
        {{"-ct", "4", "-"}, {refused("-")}},
        {{"-ct", "4", "stray"}, {refused("stray")}},
        {{"-ct", "4", "3"}, {refused("3")}},
        // A refused value is named once, with its option.
        {{"-ct", "4", "-u", "+5"},
         {"Refused: -u +5 (a whole number from -2147483647 to 2147483646); nothing runs"}},
        // What was typed is shown as every refusal shows outside text: a control character by its
        // code, never to the terminal as itself, and a long word cut to its first bytes.
        {{"-ct", "4", "x\x1b[2J"}, {refused("x\\u001b[2J")}},
        {{"-ct", "4", std::string(5000, 'w')}, {refused(std::string(64, 'w') + "… (a text of 5000 bytes)")}},
        {{"-ct", "4", "-u", "5\x7f"},
         {"Refused: -u 5\\u007f (a whole number from -2147483647 to 2147483646); nothing runs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ParserWorld world;
        auto parser = world.parser(c.arguments, true);
        parser.parseInputString();
        // The notices are expected in the order in which the words were typed.
        EXPECT_EQ(parser.notices(), c.notices);
        EXPECT_TRUE(parser.runRefused());
    }
    // A repeated option keeps the first, its value going with it; the file after "-s" and the value
    // after "-log" are no options either.
    const std::vector<std::vector<std::string>> accepted = {
        {"-ct", "4", "-pkg", "0", "-pkg", "1"},
        {"-ct", "4", "-u", "1", "-u", "-5"},
        {"-ct", "4", "-log", "x", "-log", "-y"},
        {"-ct", "4", "-y", "-y"},
        {"-s", "-fpga.json"},
        {"-ct", "4", "-core", "-1", "-core", "3"},
    };
    for (const auto& arguments : accepted) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        ParserWorld world;
        auto parser = world.parser(arguments, true);
        parser.parseInputString();
        // Only the last list has "-1" as its fourth word. There the value is refused once, and the
        // repeated "-core 3" must not add a notice. The size is tested first because "-s
        // -fpga.json" has just two words.
        const bool refusedCore = arguments.size() > 4 && arguments[3] == "-1";
        EXPECT_EQ(parser.notices().size(), refusedCore ? 1u : 0u);
        EXPECT_EQ(parser.runRefused(), refusedCore);
    }
}

// Compares complete request texts. The keys inside a request stand in alphabetical order, so a new
// key has to be put at its sorted place in the expected text.
TEST(CliCommandParserTest, ServerRequestLists) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> requests;
        // The data of the matching stop request; empty where no workload was asked for.
        std::string stopWorkload;
    };
    // Requests come in a fixed order, CPU, graphics, memory, however the options were typed. "-mt
    // 0" starts nothing but still gives a stop for memory. Logging defaults count from 1, workload
    // defaults from 0. A single "-cm" value adds "monitor":"cpu", while a range such as "1-3"
    // leaves that key out. The level is sent for AVX2 but not for the thermal test, and pmax sends
    // its "s1" phase.
    const std::vector<Case> cases = {
        {{"-ct", "6", "-s1", "4000", "-pkg", "0", "-core", "2-3"},
         {R"({"Command":"StartWorkload","params":[{"core-range":[2,3],"core-test":"pmax","pkg-range":[0],"s1":4000,"workload":"CPU"}]})"},
         R"({"Command":"StopWorkload","params":[{"workload":"CPU"}]})"},
        {{"-ct", "1", "-pkg", "1", "-core", "0"},
         {R"({"Command":"StartWorkload","params":[{"core-range":[0],"core-test":"Thermal Workload","pkg-range":[1],"workload":"CPU"}]})"},
         R"({"Command":"StopWorkload","params":[{"workload":"CPU"}]})"},
        {{"-mt", "2", "-gt", "80", "-ct", "4", "-cp", "80", "-pkg", "0", "-core", "2-3", "-mempkg", "0",
          "-memcore", "1"},
         {R"({"Command":"StartWorkload","params":[{"core-range":[2,3],"core-test":"AVX2","pkg-range":[0],"pwr-level":80,"workload":"CPU"}]})",
          R"({"Command":"StartWorkload","params":[{"pwr-level":80,"workload":"GFX"}]})",
          R"({"Command":"StartWorkload","params":[{"core-range":[1],"core-test":"Memory Write","pkg-range":[0],"workload":"MEM"}]})"},
         R"({"Command":"StopWorkload","params":[{"workload":"CPU"},{"workload":"GFX"},{"workload":"MEM"}]})"},
        // No option gives the memory workload its buffer size ("-mp" is read by nothing): the start
        // takes the one the catalogue preselects.
        {{"-mt", "1", "-mempkg", "0", "-memcore", "0-1"},
         {R"({"Command":"StartWorkload","params":[{"core-range":[0,1],"core-test":"Memory Read","pkg-range":[0],"workload":"MEM"}]})"},
         R"({"Command":"StopWorkload","params":[{"workload":"MEM"}]})"},
        {{"-mt", "3", "-mp", "50"},
         {R"({"Command":"StartWorkload","params":[{"core-range":[)" + numbers(0, 255) +
          R"(],"core-test":"Memory Rd/Wr","pkg-range":[)" + numbers(0, 15) + R"(],"workload":"MEM"}]})"},
         R"({"Command":"StopWorkload","params":[{"workload":"MEM"}]})"},
        {{"-mt", "0"}, {}, R"({"Command":"StopWorkload","params":[{"workload":"MEM"}]})"},
        {{"-log"},
         {R"({"Command":"StartLogging","params":[{"core-range":[)" + numbers(1, 255) +
          R"(],"logging":"cpu","pkg-range":[)" + numbers(1, 15) + "]}]}"},
         ""},
        {{"-cm", "1-3", "-mm", "0", "-pkg", "3", "-core", "2-4"},
         {R"({"Command":"StartMonitor","params":[{"core-range":[2,3,4],"features":["Core Frequency","Uncore Frequency","Utilization"],"pkg-range":[3]}]})",
          R"({"Command":"StartMonitor","params":[{"core-range":[2,3,4],"features":["Temperature","Power","Read"],"pkg-range":[3]}]})"},
         ""},
        {{"-cm", "0", "-pkg", "1", "-core", "1"},
         {R"({"Command":"StartMonitor","params":[{"core-range":[1],"features":["All"],"monitor":"cpu","pkg-range":[1]}]})"},
         ""},
        // A range the feature table does not hold, or whose higher index comes first, is refused:
        // no CPU monitor (the parser notes why).
        {{"-cm", "5-2", "-pkg", "1", "-core", "1"}, {}, ""},
        {{"-cm", "12-40", "-pkg", "1", "-core", "1"}, {}, ""},
        {{"-cm", "77", "-pkg", "1", "-core", "1"}, {}, ""},
        {{"-cm", "x", "-pkg", "1", "-core", "1"}, {}, ""},
        {{"-cm", "12-13", "-pkg", "1", "-core", "1"},
         {R"({"Command":"StartMonitor","params":[{"core-range":[1],"features":["Voltage","Power"],"pkg-range":[1]}]})"},
         ""},
        // A script is loaded from the user's script folder before it runs; the first "-s" counts.
        {{"-cm", "1", "-pkg", "1", "-core", "1", "-s", "Run.json", "-s", "other.json"},
         {R"({"Command":"GetScriptData"})",
          R"({"Command":"StartMonitor","params":[{"core-range":[1],"features":["Core Frequency"],"monitor":"cpu","pkg-range":[1]}]})"},
         ""},
        {{"-s"}, {}, ""},
    };
    for (const auto& c : cases) {
        ParserWorld world;
        auto parser = world.parser(c.arguments, true);
        std::ostringstream out;
        ASSERT_TRUE(parser.validateArgs(out));
        parser.parseInputString();
        EXPECT_EQ(texts(parser.getMessages()), c.requests) << ::testing::PrintToString(c.arguments);
        // The stop request is built from the same parsed options, so it is asked after
        // parseInputString.
        EXPECT_EQ(parser.buildStopWorkload().getData(), c.stopWorkload)
            << ::testing::PrintToString(c.arguments);
    }
}

// On a machine of more than 256 logical processors the CPU workload's cores reach its last one:
// "-core" takes their numbers, and its default names every processor. The memory workload's
// cores count within a package and keep their default.
TEST(CliCommandParserTest, ServerCoresOfAMachineOfMoreThan256Processors) {
    // One server run on a machine of the given size, which must give exactly one request.
    struct Case {
        std::int32_t processors;
        std::vector<std::string> arguments;
        std::string request;
    };
    // The one StartWorkload request of a run: its cores, test, packages and kind (the memory
    // workload names no size: it takes the catalogue's).
    auto start = [](const std::string& cores, const std::string& test, const std::string& packages,
                    const std::string& kind) {
        // The two kinds differ before the workload's name: CPU carries the default level of 100,
        // memory closes its package list and adds nothing. With "3" for both cores and packages
        // the memory text holds "core-range":[3] and "pkg-range":[3].
        return R"({"Command":"StartWorkload","params":[{"core-range":[)" + cores + R"(],"core-test":")" +
               test + R"(","pkg-range":[)" + packages + (kind == "MEM" ? "]" : R"(],"pwr-level":100)") +
               R"(,"workload":")" + kind + R"("}]})";
    };
    // The sizes 384 and 16 lie on either side of 256. On 384 processors the CPU default grows to 0
    // to 383 while the memory default stays at 0 to 255, though "-memcore 300" is accepted there.
    const std::vector<Case> cases = {
        {384, {"-ct", "4", "-pkg", "3", "-core", "288-383"}, start(numbers(288, 383), "AVX2", "3", "CPU")},
        {384, {"-ct", "3", "-pkg", "2-3"}, start(numbers(0, 383), "AVX1", "2,3", "CPU")},
        // Past the machine's last processor: refused, so the default range applies (every processor).
        {384, {"-ct", "3", "-pkg", "3", "-core", "384"}, start(numbers(0, 383), "AVX1", "3", "CPU")},
        {384, {"-mt", "1", "-mempkg", "3"}, start(numbers(0, 255), "Memory Read", "3", "MEM")},
        {384, {"-mt", "1", "-mempkg", "3", "-memcore", "300"}, start("300", "Memory Read", "3", "MEM")},
        // A smaller machine keeps 0 to 255.
        {16, {"-ct", "3", "-pkg", "0", "-core", "288"}, start(numbers(0, 255), "AVX1", "0", "CPU")},
        {16, {"-ct", "3", "-pkg", "0"}, start(numbers(0, 255), "AVX1", "0", "CPU")},
    };
    for (const auto& c : cases) {
        ParserWorld world;
        world.processors = c.processors;
        auto parser = world.parser(c.arguments, true);
        std::ostringstream out;
        ASSERT_TRUE(parser.validateArgs(out));
        parser.parseInputString();
        // Only the texts are compared here. That a range past the machine also refuses the run is
        // checked in ServerRangesPastTheMachineRefuseTheRun.
        EXPECT_EQ(texts(parser.getMessages()), std::vector<std::string>{c.request})
            << c.processors << " " << ::testing::PrintToString(c.arguments);
    }
}

TEST(CliCommandParserTest, ServerDefaultsOfLogAndMonitorAndScriptPath) {
    ParserWorld world;
    // Monitor, workload, script and log are typed in this order, and the requests below come in
    // another: script, log, workload, monitor.
    auto parser = world.parser({"-cm", "13", "-ct", "3", "-cp", "70", "-s", "Mixed.json", "-log"}, true);
    parser.parseInputString();
    const auto requests = texts(parser.getMessages());
    // Has to hold before the four elements are read by index.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], R"({"Command":"GetScriptData"})");
    // The long number lists are checked in pieces: here the end of the log request with its
    // packages 1 to 15, then the start and the end of its cores.
    EXPECT_NE(requests[1].find(R"("logging":"cpu","pkg-range":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"),
              std::string::npos);
    EXPECT_NE(requests[1].find(R"("core-range":[1,2,)"), std::string::npos);
    EXPECT_NE(requests[1].find(R"(,254,255],"logging")"), std::string::npos);
    // The workload counts cores from 0, the log request above from 1; mixing up the two defaults
    // would fail here.
    EXPECT_NE(requests[2].find(R"("core-range":[0,1,)"), std::string::npos);
    EXPECT_NE(
        requests[2].find(R"(,255],"core-test":"AVX1","pkg-range":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
                         R"("pwr-level":70,"workload":"CPU"})"),
        std::string::npos);
    // Feature 13 is "Power", and the monitor uses the package default that starts at 1, like the
    // log.
    EXPECT_NE(
        requests[3].find(R"("features":["Power"],"monitor":"cpu","pkg-range":[1,2,3,4,5,6,7,8,9,10,11,12,)"),
        std::string::npos);
    // The script's name keeps its capital letter, since a file system may tell the two spellings
    // apart.
    EXPECT_EQ(parser.optionText("-s"), "/home/ann/Documents/Vornhome/script/Mixed.json");
    EXPECT_EQ(parser.monitorComponent, "cpu");
    // The two stop requests carry no parameters and come from static calls, so no parsed command
    // line is needed to send them.
    EXPECT_EQ(CliCommandParser::buildStopLogging().getData(), R"({"Command":"StopLogging"})");
    EXPECT_EQ(CliCommandParser::buildStopScripts().getData(), R"({"Command":"StopScripts"})");
}

TEST(CliCommandParserTest, ClientRequestListsAndSettings) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> requests;
    };
    // A request for the target information comes first in each mode, and "-stop" sends nothing
    // beyond it. "TimeToExecute" is attached to the last request of these lists, whichever that
    // is, so the time does not start with the first request when another follows.
    const std::vector<Case> cases = {
        {{},
         {R"({"Command":"GetTargetInfo"})", R"({"Command":"GetCommonData"})",
          R"({"Command":"GetLogHeaderServer"})"}},
        {{"-t=30"},
         {R"({"Command":"GetTargetInfo"})", R"({"Command":"GetCommonData"})",
          R"({"Command":"GetLogHeaderServer","TimeToExecute":30})"}},
        {{"-s=run.json"}, {R"({"Command":"GetTargetInfo"})", R"({"Command":"GetScriptData"})"}},
        {{"-stop"}, {R"({"Command":"GetTargetInfo"})"}},
        // The time limit starts with the request that begins the mode, whichever it is.
        {{"-s=run.json", "-t=2"},
         {R"({"Command":"GetTargetInfo"})", R"({"Command":"GetScriptData","TimeToExecute":2})"}},
        {{"-t=2", "-stop"}, {R"({"Command":"GetTargetInfo","TimeToExecute":2})"}},
    };
    for (const auto& c : cases) {
        ParserWorld world;
        auto parser = world.parser(c.arguments, false);
        std::ostringstream out;
        ASSERT_TRUE(parser.validateArgs(out));
        parser.parseInputString();
        EXPECT_EQ(texts(parser.getMessages()), c.requests) << ::testing::PrintToString(c.arguments);
        // The log folder is filled in by parsing, for a script or a stop just as for logging;
        // ParserWorld leaves it unset.
        EXPECT_EQ(world.settings.logPath, "/home/ann/Documents/Vornhome/log/");
    }

    ParserWorld world;
    // One value for each setting that the client can change, each different from the start values
    // of ParserWorld.
    auto parser = world.parser({"-p=200", "-d=700", "-t=9", "-m=Run.Html", "-noappend", "-l=r"}, false);
    std::ostringstream out;
    ASSERT_TRUE(parser.validateArgs(out));
    parser.parseInputString();
    EXPECT_EQ(world.settings.pollingTime, 200);
    EXPECT_EQ(world.settings.logSyncPeriod, 700);
    EXPECT_EQ(world.settings.timeToExecute, 9u);
    // The name keeps its capitals while the format derived from it is written in small letters,
    // "html", replacing the "csv" set at the start.
    EXPECT_EQ(world.settings.logFileName, "Run.Html");
    EXPECT_EQ(world.settings.logFormatUserSelection, "html");
    EXPECT_FALSE(world.settings.appendTimeStamp);
    // "r" picks the second entry of the three that ParserWorld offers.
    EXPECT_EQ(world.settings.logOptionSelection, "Replace");
}

// A workspace in the form "SaveWorkspace" writes.
json savedWorkspace() {
    // Each call returns a new document, so a test can spoil one field without touching the others.
    // The polling time of 500 differs from both the world's 1000 and the 200 that the tests type,
    // which shows which source won.
    return json::parse(
        R"({"VornWorkSpace":{"Version":1.0,"MONITORCHECKED":{},"ALERTSCHECKED":{"Condition":[]},
        "USERCHECKED":{"DisplayRefreshRate":1000,"PollingTime":500,"ResetControlsOnClose":true,
        "LogSettings":{"log":{"logType":"Table","format":"csv","syncPeriod":1,"fileName":"VornLog",
        "fileOption":"Append","logStaticData":0}}}}})");
}

TEST(CliCommandParserTest, ClientWorkspace) {
    // These tests need real files, so the documents folder points into a temporary one instead of
    // the fixed path.
    test::TempFolder home;
    ParserWorld world;
    // ParserWorld leaves this list empty, and the saved workspace names the format "csv".
    world.settings.logFormats = {"csv", "html"};
    // The slash has to be added, because the folder names are appended directly.
    world.documents = home.path().string() + "/";
    home.write("Vornhome/workspace/full.json", savedWorkspace().dump());
    // The same workspace without its alerts section; the load request must then end in 0 instead
    // of the section's name.
    json bareDocument = savedWorkspace();
    bareDocument["VornWorkSpace"].erase("ALERTSCHECKED");
    home.write("Vornhome/workspace/bare.json", bareDocument.dump());
    const std::string folder = world.documents + "Vornhome/workspace/";

    auto full = world.parser({"-p=200", "-w=full.json", "-a=alerts.html"}, false);
    std::ostringstream out;
    ASSERT_TRUE(full.validateArgs(out));
    full.parseInputString();
    // The second request is the load, after the target information. Its single argument text
    // starts with the full path, followed by the names of the sections to load.
    EXPECT_EQ(texts(full.getMessages())[1],
              R"({"Command":"LoadWorkspace","params":{"Args":")" + folder +
                  R"(full.json,USERCHECKED,MONITORCHECKED,0,0,ALERTSCHECKED"}})");
    EXPECT_EQ(world.settings.pollingTime, 200);  // the command line wins over the workspace
    // Shows that the file was read at all: only the workspace sets this, no option does.
    EXPECT_TRUE(world.settings.resetControlsOnClose);
    EXPECT_EQ(world.settings.alertReportFileName, "alerts.html");
    // "-a" is kept only: the command line starts no alerts, as its usage text says.
    for (const std::string& text : texts(full.getMessages()))
        EXPECT_EQ(text.find("Alert"), std::string::npos) << text;
    EXPECT_EQ(world.settings.workspaceFilePath, folder + "full.json");

    auto bare = world.parser({"-w=bare.json"}, false);
    ASSERT_TRUE(bare.validateArgs(out));
    bare.parseInputString();
    EXPECT_EQ(texts(bare.getMessages())[1], R"({"Command":"LoadWorkspace","params":{"Args":")" + folder +
                                                R"(bare.json,USERCHECKED,MONITORCHECKED,0,0,0"}})");
    // The settings still hold 200 from the first parser. Without "-p" the workspace's 500 replaces
    // it.
    EXPECT_EQ(world.settings.pollingTime, 500);
}

// "-w=" takes what "LoadWorkspace" takes, with its refusal: a file of the workspace folder in the
// form a save writes. A refused one ends the run after the target information, the settings as
// they were.
TEST(CliCommandParserTest, ClientWorkspaceRefusals) {
    test::TempFolder home;
    ParserWorld world;
    world.settings.logFormats = {"csv", "html"};
    world.documents = home.path().string() + "/";
    const std::string folder = world.documents + "Vornhome/workspace/";
    // This valid workspace lies two levels above the workspace folder, exactly where
    // "../../x.json" leads. The refusal is thus for the place and not for a missing file.
    home.write("x.json", savedWorkspace().dump());
    // From here on each document starts as a valid one and gets a single mistake, so the refusal
    // can only come from that field.
    json maybe = savedWorkspace();
    maybe["VornWorkSpace"]["USERCHECKED"]["LogSettings"]["log"]["fileOption"] = "Maybe";
    json negative = savedWorkspace();
    negative["VornWorkSpace"]["USERCHECKED"]["LogSettings"]["log"]["syncPeriod"] = -1;
    json named = savedWorkspace();
    // The name is a number where a text belongs. The refusal must give the path down to it, with
    // the list index in brackets.
    named["VornWorkSpace"]["ALERTSCHECKED"]["Features"] =
        json::parse(R"([{"groupName":"g","name":123,"reader":"CPU","unit":"W"}])");
    json level = savedWorkspace();
    // The nested braces make a list with one object. The level is the number 2, which is refused
    // even though the text "2" would be a level.
    level["VornWorkSpace"]["ALERTSCHECKED"]["Condition"] = json::array({{{"exp", "(a_b>1)"}, {"lvl", 2}}});
    json noLevel = savedWorkspace();
    // The first condition is correct and the second is not, so the expected index is 1: the check
    // goes on past the first entry. The level "01" is refused because a level has one spelling.
    noLevel["VornWorkSpace"]["ALERTSCHECKED"]["Condition"] =
        json::array({{{"exp", "(a_b>1)"}, {"lvl", "1"}}, {{"exp", "(a_b>2)"}, {"lvl", "01"}}});
    // A level holding terminal controls: the refusal shows them by their code, so that none
    // reaches the terminal as one.
    json escaped = savedWorkspace();
    escaped["VornWorkSpace"]["ALERTSCHECKED"]["Condition"] =
        json::array({{{"exp", "(a_b>1)"}, {"lvl", "\x1b[2J\x1b]0;owned\x07"}}});
    const std::string failed = "LoadWorkspaceRequest Failed: ";
    // The way to the log settings as a refusal writes it, with each name in quotes and dots
    // between them.
    const std::string log = R"("VornWorkSpace"."USERCHECKED"."LogSettings"."log".)";
    const struct {
        std::string name;
        // Empty for the file that must be missing and for the one that was already written outside
        // the workspace folder.
        std::string content;  // none: no file is written
        std::string refusal;
    } cases[] = {
        {"maybe.json", maybe.dump(),
         failed + log + R"("fileOption" takes "Append", "Replace" or "Create New", not "Maybe")"},
        {"negative.json", negative.dump(),
         failed + log + R"("syncPeriod" takes a whole number of milliseconds from 0 to 2147483647, not -1)"},
        {"named.json", named.dump(),
         failed + R"("VornWorkSpace"."ALERTSCHECKED"."Features"[0]."name" takes a text, not 123)"},
        {"level.json", level.dump(),
         failed + R"("VornWorkSpace"."ALERTSCHECKED"."Condition"[0]."lvl" takes a text, not 2)"},
        {"nolevel.json", noLevel.dump(),
         failed +
             R"("VornWorkSpace"."ALERTSCHECKED"."Condition"[1]."lvl" takes a level, "1" (information), "2" (warning) or "3" (error), not "01")"},
        {"escaped.json", escaped.dump(),
         failed +
             R"("VornWorkSpace"."ALERTSCHECKED"."Condition"[0]."lvl" takes a level, "1" (information), "2" (warning) or "3" (error), not "\u001b[2J\u001b]0;owned\u0007")"},
        {"foo.json", R"({"foo":1})",
         failed +
             R"(the file is no workspace: it takes an object with "VornWorkSpace", not an object without it)"},
        {"five.json", R"({"VornWorkSpace":5})", failed + R"("VornWorkSpace" takes an object, not 5)"},
        {"../../x.json", "", failed + "outside the workspace folder: " + shownPath(folder + "../../x.json")},
        {"none.json", "", failed + "WorkSpace File does not exist: " + shownPath(folder + "none.json")},
        {"deep.json",
         R"({"VornWorkSpace":{"USERCHECKED":{"PollingTime":500},"MONITORCHECKED":)" +
             std::string(1000000, '[') + std::string(1000000, ']') + "}}",
         failed + "arrays and objects nest deeper than 1000 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.empty()) home.write("Vornhome/workspace/" + c.name, c.content);
        // The world is shared by all the cases, so the polling time is set back before each one to
        // make the last check meaningful.
        world.settings.pollingTime = 1000;
        auto parser = world.parser({"-p=200", "-w=" + c.name}, false);
        std::ostringstream out;
        // The arguments themselves are in order; the file is opened later, so the refusal comes
        // from parseInputString.
        ASSERT_TRUE(parser.validateArgs(out));
        EXPECT_EQ(parseRefusal(parser), c.refusal);
        // The first request is already in the list when the exception is thrown, and nothing may
        // follow it.
        EXPECT_EQ(texts(parser.getMessages()), std::vector<std::string>{R"({"Command":"GetTargetInfo"})"});
        // Neither the typed 200 nor the 500 of the file may have been applied: a refused workspace
        // leaves even the options of the command line without effect.
        EXPECT_EQ(world.settings.pollingTime, 1000);
    }
    // The path is shown as every refusal shows outside text, on the terminal as in a reply: a
    // long one by its first 64 bytes and its length, control characters by their code.
    const struct {
        // The folder's path has 39 bytes, so 25 letters of the long name fit into the 64 that are
        // shown, and the length is 39 + 100000 = 100039. In the second name the control characters
        // appear as codes while the letters around them stay readable.
        std::string name;
        std::string refusal;
    } paths[] = {
        {std::string(100'000, 'w'),
         failed + "WorkSpace File does not exist: \"/home/ann/Documents/Vornhome/workspace/" +
             std::string(25, 'w') + "…\" (a text of 100039 bytes)"},
        {"a\x1b[2J\x7f\xc2\x9b"
         "b.json",
         failed +
             R"(WorkSpace File does not exist: "/home/ann/Documents/Vornhome/workspace/a\u001b[2J\u007f\u009bb.json")"},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.refusal);
        ParserWorld elsewhere;  // a workspace folder that is not there
        // No "-p" is given and no file is written: these cases look at the text of the refusal
        // alone.
        auto parser = elsewhere.parser({"-w=" + c.name}, false);
        std::ostringstream out;
        ASSERT_TRUE(parser.validateArgs(out));
        EXPECT_EQ(parseRefusal(parser), c.refusal);
    }
}

}  // namespace
}  // namespace vorn
