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

// The parser over settings of its own and user folders below a fixed documents folder.
struct ParserWorld {
    AppSettings settings;
    std::string documents = "/home/ann/Documents/";
    std::int32_t processors = 16;  // the machine's logical processors

    ParserWorld() {
        settings.pollingTime = 1000;
        settings.logSyncPeriod = 3000;
        settings.logOption = {"Append", "Replace", "Create New"};
        settings.logOptionSelection = "Create New";
        settings.logFormatUserSelection = "csv";
        settings.logFileName = "VornLog";
    }

    CliEnvironment environment() {
        return CliEnvironment{[this] { return settings; }, [this](const AppSettings& s) { settings = s; },
                              [this] { return userFoldersBelow(documents); }, [this] { return processors; }};
    }
    CliCommandParser parser(std::vector<std::string> arguments, bool server) {
        return CliCommandParser(std::move(arguments), server, environment());
    }
};

std::vector<std::string> texts(const std::vector<CommMsg>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(message.getData());
    return out;
}

// "a,a+1,...,b".
std::string numbers(int a, int b) {
    std::string text;
    for (int n = a; n <= b; ++n) text += (n == a ? "" : ",") + std::to_string(n);
    return text;
}

struct ClientCheck {
    std::vector<std::string> arguments;
    bool accepted;
    std::string message;  // the one line written when refused
};

TEST(CliCommandParserTest, ClientArgumentCheck) {
    const std::vector<ClientCheck> cases = {
        {{}, true, ""},
        {{"-p=0"},
         false,
         "Number provided for -p argument is not valid. Out of range: Negative number provided for -p "
         "argument."},
        {{"-p=abc"}, false, "Bad input for -p argument. Not a number. Please pass the numerical value"},
        {{"-t=99999999999"},
         false,
         "Out of range: Highest number provided for -t argument. The number does not fit in 32 bits."},
        {{"-p=250abc"}, true, ""},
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
        {{"-log"}, false, "Invalid option for -l argument."},
        {{"-l=r"}, true, ""},
        {{"-x=1"}, false, "Invalid argument"},
        {{"-s=run.json", "-stop"}, true, ""},
        {{"-helpme"}, false, ""},
        {{"-noappendx"}, true, ""},
        {{"-p=200", "-p=300"}, true, ""},
        {{"-d=5", "-p=0", "-x"},
         false,
         "Number provided for -p argument is not valid. Out of range: Negative number provided for -p "
         "argument."},
    };
    for (const auto& c : cases) {
        ParserWorld world;
        auto parser = world.parser(c.arguments, false);
        std::ostringstream out;
        EXPECT_EQ(parser.validateArgs(out), c.accepted) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(out.str(), c.message.empty() ? "" : c.message + "\n")
            << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(parser.refused(), !c.message.empty()) << ::testing::PrintToString(c.arguments);
    }
}

TEST(CliCommandParserTest, ClientStoredValues) {
    ParserWorld world;
    auto parser =
        world.parser({"-p=250abc", "-p=300", "-m=Run.CSV", "-s=my.json", "-stop", "-noappend"}, false);
    std::ostringstream out;
    ASSERT_TRUE(parser.validateArgs(out));
    EXPECT_EQ(parser.getOption("-p"), CliOptionValue(std::int32_t{300}));
    EXPECT_EQ(parser.getOption("-m"), CliOptionValue(std::string("Run.CSV")));
    EXPECT_EQ(parser.getOption("-logFormat"), CliOptionValue(std::string("csv")));
    EXPECT_EQ(parser.getOption("-s"),
              CliOptionValue(std::string("/home/ann/Documents/Vornhome/script/my.json")));
    EXPECT_FALSE(parser.hasOption("-log"));
    EXPECT_EQ(parser.getOption("-noappend"), CliOptionValue(std::int32_t{0}));
    EXPECT_EQ(parser.getOption("-absent"), CliOptionValue{});

    auto empty = world.parser({}, false);
    ASSERT_TRUE(empty.validateArgs(out));
    EXPECT_EQ(empty.arguments(), std::vector<std::string>{"-log"});
}

// "-l" names an entry of the settings' log option list: a choice beyond the list is refused before
// the run starts, with the option's own message.
TEST(CliCommandParserTest, LogOptionChoiceNamesAnEntryOfTheSettings) {
    const std::vector<std::string> shipped = {"Create New With Time Stamp", "Append To Existing File"};
    struct Case {
        std::vector<std::string> offered;
        std::string choice;
        std::string selected;  // empty: refused
    };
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
        world.settings.logOption = c.offered;
        auto parser = world.parser({"-l=" + c.choice}, false);
        std::ostringstream out;
        EXPECT_EQ(parser.validateArgs(out), !c.selected.empty());
        if (c.selected.empty()) {
            EXPECT_EQ(out.str(), "Invalid option for -l argument.\n");
            EXPECT_TRUE(parser.refused());
            continue;
        }
        parser.parseInputString();
        EXPECT_EQ(world.settings.logOptionSelection, c.selected);
    }
}

// The server's usage text names every option that its parser takes, and no other.
TEST(CliCommandParserTest, ServerUsageTextNamesEveryServerOption) {
    std::ifstream in(VORN_SOURCE_DIR "/app/vorn_server_cli_usage.txt");
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> named;
    const std::regex option(R"((^|[\s,(])(-[a-z][a-z0-9]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        named.insert((*it)[2].str());
    std::set<std::string> taken = {"-ui", "-v", "-h"};
    for (const auto name : serverOptionNames()) taken.emplace(name);
    EXPECT_EQ(named, taken);
}

TEST(CliCommandParserTest, ModeQueries) {
    ParserWorld world;
    auto parser = world.parser({"-bad", "-v"}, false);
    std::ostringstream out;
    EXPECT_TRUE(parser.showVersion(out));
    EXPECT_EQ(out.str(), "****   Version Information   ****\n**** End of Version Information ****\n");
    EXPECT_FALSE(parser.hasUiOption());
    EXPECT_TRUE(world.parser({"-v", "-ui"}, true).hasUiOption());
    auto server = world.parser({"-h", "whatever"}, true);
    EXPECT_TRUE(server.validateArgs(out));
    EXPECT_TRUE(server.hasHelpOption());
}

TEST(CliCommandParserTest, ValueChecks) {
    struct Case {
        std::string option, value;
        bool valid;
    };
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
        {"-i", "18446744073709551614", true},
        {"-i", "18446744073709551615", false},
        {"-thread", "anything", true},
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

TEST(CliCommandParserTest, ParseRange) {
    using V = std::vector<std::int32_t>;
    EXPECT_EQ(CliCommandParser::parseRange("2-5"), (V{2, 5}));
    EXPECT_EQ(CliCommandParser::parseRange("7"), (V{7}));
    EXPECT_EQ(CliCommandParser::parseRange("5-2"), (V{5, 2}));
    EXPECT_EQ(CliCommandParser::parseRange("ab-3"), V{});
    EXPECT_EQ(CliCommandParser::parseRange("3-"), V{});
    EXPECT_EQ(CliCommandParser::parseRange("-3"), V{});
    EXPECT_EQ(expandRange(true, {2, 4}, 0, 15), (V{2, 3, 4}));
    EXPECT_EQ(expandRange(true, {4, 2}, 0, 15), V{});
    EXPECT_EQ(expandRange(false, {}, 1, 3), (V{1, 2, 3}));
}

TEST(CliCommandParserTest, ServerWalk) {
    ParserWorld world;
    // The first "-pkg" wins; a refused value is taken as not given (the request's own default)
    // and is walked on its own.
    auto first = world.parser({"-pkg", "2", "-pkg", "5", "-core", "99999", "-ct", "4"}, true);
    first.parseInputString();
    EXPECT_EQ(first.getOption("-pkg"), CliOptionValue(std::string("2")));
    EXPECT_TRUE(first.hasOption("-core"));
    EXPECT_FALSE(first.rangeGiven("-core"));
    EXPECT_EQ(
        texts(first.getMessages()),
        std::vector<std::string>{R"({"Command":"StartWorkload","params":[{"core-range":[)" + numbers(0, 255) +
                                 R"(],"core-test":"AVX2","pkg-range":[2],"pwr-level":100,)"
                                 R"("workload":"CPU"}]})"});

    // "-log" takes "-ct" as its value; the number is then ignored.
    auto log = world.parser({"-log", "-ct", "4"}, true);
    log.parseInputString();
    EXPECT_EQ(log.getOption("-log"), CliOptionValue(std::string("-ct")));
    EXPECT_FALSE(log.hasOption("-ct"));
    EXPECT_TRUE(log.buildStopWorkload().empty());

    // A name containing "-fpga" is that option, and takes the next number.
    auto contained = world.parser({"my-fpga.json", "12", "-ct"}, true);
    contained.parseInputString();
    EXPECT_EQ(contained.getOption("-fpga"), CliOptionValue(std::uint64_t{12}));
    EXPECT_EQ(contained.getOption("-ct"), CliOptionValue(std::int32_t{0}));
    EXPECT_TRUE(contained.getMessages().empty());

    // "-memcore" without a value is taken as not given; "-i" beyond 32 bits is clamped.
    auto mem = world.parser({"-mt", "1", "-memcore", "-i", "3000000000", "-logdir"}, true);
    mem.parseInputString();
    EXPECT_FALSE(mem.rangeGiven("-memcore"));
    EXPECT_NE(texts(mem.getMessages()).at(0).find(R"("core-range":[)" + numbers(0, 255) + "]"),
              std::string::npos);
    EXPECT_EQ(mem.getOption("-i"), CliOptionValue(std::int32_t{2147483647}));
    EXPECT_FALSE(mem.hasOption("-logdir"));
}

// A refused or missing range is taken as not given: every request gets its own default, so the
// workload keeps package 0 and processor 0 (a stand-in "1-16" or "1-64" would drop them), and the
// refusal says so.
TEST(CliCommandParserTest, ServerRefusedRangesTakeEachRequestsDefault) {
    const std::string takes = ": one number, or two joined by \"-\" with the lower first); ";
    struct Case {
        std::vector<std::string> arguments;
        std::int32_t processors;
        std::string member;  // of the first request
        std::string notice;
    };
    const std::vector<Case> cases = {
        {{"-ct", "4", "-core", "999"},
         32,
         R"("core-range":[)" + numbers(0, 255) + "]",
         "Refused: -core 999 (cores 0 to 255" + takes + "-core is taken as not given: every core"},
        {{"-ct", "4", "-core", "999"},
         384,
         R"("core-range":[)" + numbers(0, 383) + "]",
         "Refused: -core 999 (cores 0 to 383" + takes + "-core is taken as not given: every core"},
        {{"-ct", "4", "-core", "999", "-core", "3"},
         32,
         R"("core-range":[)" + numbers(0, 255) + "]",
         "Refused: -core 999 (cores 0 to 255" + takes + "-core is taken as not given: every core"},
        {{"-ct", "4", "-pkg", "99"},
         32,
         R"("pkg-range":[)" + numbers(0, 15) + "]",
         "Refused: -pkg 99 (packages 0 to 15" + takes + "-pkg is taken as not given: every package"},
        {{"-ct", "4", "-pkg"},
         32,
         R"("pkg-range":[)" + numbers(0, 15) + "]",
         "Refused: -pkg without a value (packages 0 to 15" + takes +
             "-pkg is taken as not given: every package"},
        {{"-cm", "1", "-pkg", "16"},
         32,
         R"("pkg-range":[)" + numbers(1, 15) + "]",
         "Refused: -pkg 16 (packages 0 to 15" + takes + "-pkg is taken as not given: every package"},
        {{"-mt", "1", "-mempkg", "16"},
         32,
         R"("pkg-range":[)" + numbers(0, 15) + "]",
         "Refused: -mempkg 16 (packages 0 to 15" + takes + "-mempkg is taken as not given: every package"},
        {{"-mt", "1", "-memcore", "256"},
         32,
         R"("core-range":[)" + numbers(0, 255) + "]",
         "Refused: -memcore 256 (cores 0 to 255" + takes + "-memcore is taken as not given: every core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " on " + std::to_string(c.processors));
        ParserWorld world;
        world.processors = c.processors;
        auto parser = world.parser(c.arguments, true);
        parser.parseInputString();
        ASSERT_EQ(parser.getMessages().size(), 1u);
        EXPECT_NE(parser.getMessages()[0].getData().find(c.member), std::string::npos)
            << parser.getMessages()[0].getData();
        EXPECT_EQ(parser.notices(), std::vector<std::string>{c.notice});
    }
}

TEST(CliCommandParserTest, ServerRequestLists) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> requests;
        std::string stopWorkload;
    };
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
          R"(],"core-test":"Memory Rd/Wr","pkg-range":[)" + numbers(0, 15) +
          R"(],"workload":"MEM"}]})"},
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
        EXPECT_EQ(parser.buildStopWorkload().getData(), c.stopWorkload)
            << ::testing::PrintToString(c.arguments);
    }
}

// On a machine of more than 256 logical processors the CPU workload's cores reach its last one:
// "-core" takes their numbers, and its default names every processor. The memory workload's
// cores count within a package and keep their default.
TEST(CliCommandParserTest, ServerCoresOfAMachineOfMoreThan256Processors) {
    struct Case {
        std::int32_t processors;
        std::vector<std::string> arguments;
        std::string request;
    };
    // The one StartWorkload request of a run: its cores, test, packages and kind.
    auto start = [](const std::string& cores, const std::string& test, const std::string& packages,
                    const std::string& kind) {
        return R"({"Command":"StartWorkload","params":[{"core-range":[)" + cores + R"(],"core-test":")" +
               test + R"(","pkg-range":[)" + packages + R"(],"pwr-level":100,"workload":")" + kind +
               R"("}]})";
    };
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
        EXPECT_EQ(texts(parser.getMessages()), std::vector<std::string>{c.request})
            << c.processors << " " << ::testing::PrintToString(c.arguments);
    }
}

TEST(CliCommandParserTest, ServerDefaultsOfLogAndMonitorAndScriptPath) {
    ParserWorld world;
    auto parser = world.parser({"-cm", "13", "-ct", "3", "-cp", "70", "-s", "Mixed.json", "-log"}, true);
    parser.parseInputString();
    const auto requests = texts(parser.getMessages());
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], R"({"Command":"GetScriptData"})");
    EXPECT_NE(requests[1].find(R"("logging":"cpu","pkg-range":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})"),
              std::string::npos);
    EXPECT_NE(requests[1].find(R"("core-range":[1,2,)"), std::string::npos);
    EXPECT_NE(requests[1].find(R"(,254,255],"logging")"), std::string::npos);
    EXPECT_NE(requests[2].find(R"("core-range":[0,1,)"), std::string::npos);
    EXPECT_NE(
        requests[2].find(R"(,255],"core-test":"AVX1","pkg-range":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
                         R"("pwr-level":70,"workload":"CPU"})"),
        std::string::npos);
    EXPECT_NE(
        requests[3].find(R"("features":["Power"],"monitor":"cpu","pkg-range":[1,2,3,4,5,6,7,8,9,10,11,12,)"),
        std::string::npos);
    EXPECT_EQ(parser.optionText("-s"), "/home/ann/Documents/Vornhome/script/Mixed.json");
    EXPECT_EQ(parser.monitorComponent, "cpu");
    EXPECT_EQ(CliCommandParser::buildStopLogging().getData(), R"({"Command":"StopLogging"})");
    EXPECT_EQ(CliCommandParser::buildStopScripts().getData(), R"({"Command":"StopScripts"})");
}

TEST(CliCommandParserTest, ClientRequestListsAndSettings) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> requests;
    };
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
        EXPECT_EQ(world.settings.logPath, "/home/ann/Documents/Vornhome/log/");
    }

    ParserWorld world;
    auto parser = world.parser({"-p=200", "-d=700", "-t=9", "-m=Run.Html", "-noappend", "-l=r"}, false);
    std::ostringstream out;
    ASSERT_TRUE(parser.validateArgs(out));
    parser.parseInputString();
    EXPECT_EQ(world.settings.pollingTime, 200);
    EXPECT_EQ(world.settings.logSyncPeriod, 700);
    EXPECT_EQ(world.settings.timeToExecute, 9u);
    EXPECT_EQ(world.settings.logFileName, "Run.Html");
    EXPECT_EQ(world.settings.logFormatUserSelection, "html");
    EXPECT_FALSE(world.settings.appendTimeStamp);
    EXPECT_EQ(world.settings.logOptionSelection, "Replace");
}

TEST(CliCommandParserTest, ClientWorkspace) {
    test::TempFolder home;
    ParserWorld world;
    world.documents = home.path().string() + "/";
    home.write("Vornhome/workspace/full.json",
               R"({"VornWorkSpace":{"USERCHECKED":{"PollingTime":500,"ResetControlsOnClose":true},)"
               R"("MONITORCHECKED":{},"ALERTSCHECKED":{}}})");
    home.write("Vornhome/workspace/bare.json", R"({"Other":1})");
    const std::string folder = world.documents + "Vornhome/workspace/";

    auto full = world.parser({"-p=200", "-w=full.json", "-a=alerts.html"}, false);
    std::ostringstream out;
    ASSERT_TRUE(full.validateArgs(out));
    full.parseInputString();
    EXPECT_EQ(texts(full.getMessages())[1],
              R"({"Command":"LoadWorkspace","params":{"Args":")" + folder +
                  R"(full.json,USERCHECKED,MONITORCHECKED,0,0,ALERTSCHECKED"}})");
    EXPECT_EQ(world.settings.pollingTime, 200);  // the command line wins over the workspace
    EXPECT_TRUE(world.settings.resetControlsOnClose);
    EXPECT_EQ(world.settings.alertReportFileName, "alerts.html");
    // "-a" is kept only: the command line starts no alerts, as its usage text says.
    for (const std::string& text : texts(full.getMessages()))
        EXPECT_EQ(text.find("Alert"), std::string::npos) << text;
    EXPECT_EQ(world.settings.workspaceFilePath, folder + "full.json");

    auto bare = world.parser({"-w=bare.json"}, false);
    ASSERT_TRUE(bare.validateArgs(out));
    bare.parseInputString();
    EXPECT_EQ(texts(bare.getMessages())[1],
              R"({"Command":"LoadWorkspace","params":{"Args":")" + folder + R"(bare.json,0,0,0,0,0"}})");

    // A missing workspace fails after the target information; the settings stay as they were.
    world.settings.pollingTime = 1000;
    auto missing = world.parser({"-p=200", "-w=none.json"}, false);
    ASSERT_TRUE(missing.validateArgs(out));
    EXPECT_THROW(
        {
            try {
                missing.parseInputString();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "WorkSpace File does not exist");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(texts(missing.getMessages()), std::vector<std::string>{R"({"Command":"GetTargetInfo"})"});
    EXPECT_EQ(world.settings.pollingTime, 1000);
}

}  // namespace
}  // namespace vorn
