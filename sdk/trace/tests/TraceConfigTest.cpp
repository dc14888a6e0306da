// "debug.conf": how each line shapes the handles, what a faulty file does, and reading it again
// after the last release.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/trace/TraceTables.h"
#include "sdk/trace/tests/TraceTestSupport.h"

namespace {

// Gives these tests a suite of their own. The helpers writeConf and path come from the base
// fixture.
class TraceConfig : public tracetest::TraceTest {};

// What a registered handle holds after the configuration was applied.
struct Expected {
    // Has no default, so each row states its levels. The defaults below are what a handle holds
    // when no configuration touches it, so {0} means an unchanged handle.
    std::uint64_t levelMask;
    std::uint64_t outputMask = OUTPUT_CONSOLE;
    std::uint32_t formatMask = FORMAT_ALL;
    std::uint32_t debugFlags = DEBUG_FLAG_PACKAGE_FILE;
};

struct ConfCase {
    // Names the row in failure messages.
    const char* what;
    const char* conf;
    const char* package;
    Expected expected;
};

// Each row goes through a full cycle of writing the file, registering, comparing the four settings
// and releasing.
TEST_F(TraceConfig, ConfigurationCases) {
    // 70 characters, beyond the 63 an entry keeps, so the registered name and the stored one
    // differ.
    const std::string longName(70, 'L');
    const std::string longNameLine = longName + ":TraceType<Er>\n";
    // Rows that void the file put a sound line first, usually "Er", and expect {0}, which shows
    // that the sound line is dropped as well. In the memory thermal row the registered name begins
    // with a line feed and a blank. Stripping removes both from any name in the file, so the
    // package's own entry can't match and only "Global" applies.
    const ConfCase cases[] = {
        {"comments, blank lines and section headers only",
         "# comment\n\n[PACKAGES]\n   \n[GLOBAL]\n",
         "Plexa",
         {0}},
        {"blanks anywhere",
         " Pl exa :\tTrace Type < En Ex Er >\r\n",
         "Plexa",
         {TRACE_ENTRY | TRACE_EXIT | TRACE_ERROR}},
        {"EnNo gives 0", "Plexa:TraceType<EnNo>\n", "Plexa", {0}},
        {"NoEn gives 1", "Plexa:TraceType<NoEn>\n", "Plexa", {TRACE_ENTRY}},
        {"EnAl gives all", "Plexa:TraceType<EnAl>\n", "Plexa", {TRACE_ALL}},
        {"empty value gives 0", "Plexa:TraceType<>\nPlexa:OutputType<>\n", "Plexa", {0, 0}},
        {"last value of a key wins", "Plexa:TraceType<En>\nPlexa:TraceType<Ex>\n", "Plexa", {TRACE_EXIT}},
        {"every key",
         "Plexa:TraceType<InPaWa>\nPlexa:OutputType<CoFiIn>\nPlexa:TraceFormatType<FnTd>\n"
         "Plexa:DebugFlagsType<SyTr>\n",
         "Plexa",
         {TRACE_INFO | TRACE_PARAM | TRACE_WARNING, OUTPUT_ALL, FORMAT_FUNCTION | FORMAT_MARKERS,
          DEBUG_FLAG_FLUSH | DEBUG_FLAG_QUEUED}},
        {"text after '>' is ignored", "Plexa:TraceType<Er>anything at all\n", "Plexa", {TRACE_ERROR}},
        {"another package's entry does not apply", "TopologyLib:TraceType<Al>\n", "Plexa", {0}},
        {"names are case-sensitive", "plexa:TraceType<Al>\n", "Plexa", {0}},
        {"odd-length value voids the whole file",
         "Plexa:OutputType<Fi>\nPlexa:TraceType<EnE>\n",
         "Plexa",
         {0}},
        {"unknown word voids the file", "Plexa:TraceType<Er>\nPlexa:TraceType<Xx>\n", "Plexa", {0}},
        {"word of another key voids the file", "Plexa:TraceType<Er>\nPlexa:OutputType<Er>\n", "Plexa", {0}},
        {"unknown key voids the file", "Plexa:TraceType<Er>\nPlexa:Colour<Co>\n", "Plexa", {0}},
        {"missing colon voids the file", "Plexa:TraceType<Er>\nPlexaTraceType<Er>\n", "Plexa", {0}},
        {"missing '<' voids the file", "Plexa:TraceType<Er>\nPlexa:TraceTypeEr>\n", "Plexa", {0}},
        {"missing '>' voids the file", "Plexa:TraceType<Er>\nPlexa:TraceType<Er\n", "Plexa", {0}},
        {"Global overrides the package's own key",
         "Plexa:TraceType<Er>\nGlobal:TraceType<Al>\n",
         "Plexa",
         {TRACE_ALL}},
        {"Global before the package still overrides",
         "Global:TraceType<Al>\nPlexa:TraceType<Er>\n",
         "Plexa",
         {TRACE_ALL}},
        {"keys Global leaves alone stay the package's",
         "Plexa:OutputType<Fi>\nGlobal:TraceType<Wa>\n",
         "Plexa",
         {TRACE_WARNING, OUTPUT_FILE}},
        {"Global reaches packages without entries", "Global:TraceType<Er>\n", "CStateLib", {TRACE_ERROR}},
        {"SyncFlag on a package is ignored without error",
         "Plexa:SyncFlag<Y>\nPlexa:TraceType<Er>\n",
         "Plexa",
         {TRACE_ERROR}},
        {"SyncFlag Y on Global",
         "Global:SyncFlag<Y>\n",
         "Plexa",
         {0, OUTPUT_CONSOLE, FORMAT_ALL, DEBUG_FLAG_PACKAGE_FILE | DEBUG_FLAG_SYNC_GLOBAL}},
        {"SyncFlag y on Global clears", "Global:SyncFlag<y>\n", "Plexa", {0}},
        {"a package name over 63 characters is never matched", longNameLine.c_str(), longName.c_str(), {0}},
        {"only Global reaches the memory thermal package",
         "DDRThermal:TraceType<Er>\nGlobal:OutputType<Fi>\n",
         "\n DDRThermal",
         {0, OUTPUT_FILE}},
        {"DebugFlagsType replaces the four flags",
         "Plexa:DebugFlagsType<No>\n",
         "Plexa",
         {0, OUTPUT_CONSOLE, FORMAT_ALL, 0}},
    };
    for (const ConfCase& c : cases) {
        // Must come before the registration, which is what reads the file.
        writeConf(c.conf);
        DebugHandle* handle = nullptr;
        // A faulty file does not fail the registration; it only leaves the handle with its
        // defaults.
        ASSERT_EQ(DebugRegisterPackage(c.package, &handle), HALDEN_SUCCESS) << c.what;
        ASSERT_NE(handle, nullptr) << c.what;
        EXPECT_EQ(handle->levelMask.load(), c.expected.levelMask) << c.what;
        EXPECT_EQ(handle->outputMask.load(), c.expected.outputMask) << c.what;
        EXPECT_EQ(handle->formatMask.load(), c.expected.formatMask) << c.what;
        EXPECT_EQ(handle->debugFlags.load(), c.expected.debugFlags) << c.what;
        // This is the last handle, so its release drops the configuration. Without it the next row
        // would be judged by this row's file.
        EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS) << c.what;
    }
}

// Calls the reader directly, without registering a package, to see the statuses that registration
// hides.
TEST_F(TraceConfig, ConfigurationReadStatuses) {
    struct Case {
        const char* conf;
        HaldenStatus expected;
        // Whether a line named "Global".
        bool global;
    };
    const Case cases[] = {
        {"Plexa:TraceType<Er>\n", HALDEN_SUCCESS, false},
        {"Global:FileName<x.log>\n", HALDEN_SUCCESS, true},
        {"Plexa:TraceType<E>\n", HALDEN_FAILURE, false},
        {"no separators at all\n", HALDEN_FAILURE, false},
    };
    for (const Case& c : cases) {
        writeConf(c.conf);
        EXPECT_EQ(DebugLoadConfig(), c.expected) << c.conf;
        EXPECT_EQ(DebugConfigReadCleanly(), c.expected == HALDEN_SUCCESS) << c.conf;
        EXPECT_EQ(DebugConfigHasGlobalEntry(), c.global) << c.conf;
        // Success even where the first read failed, because the existing list stops the file from
        // being parsed again.
        EXPECT_EQ(DebugLoadConfig(), HALDEN_SUCCESS) << "a second read while the list exists";
        // Drops the list so that the next row's file is really read.
        EXPECT_EQ(DebugFreeConfig(), HALDEN_SUCCESS);
    }
    std::filesystem::remove(path("debug.conf"));
    EXPECT_EQ(DebugLoadConfig(), HALDEN_SUCCESS) << "no file";
    // With no file no list was made, and freeing nothing is a success as well.
    EXPECT_EQ(DebugFreeConfig(), HALDEN_SUCCESS) << "no list";
}

TEST_F(TraceConfig, CopyUntilAndStripWhitespace) {
    char destination[32];
    // The result is the separator's index, which is also the length of the copied text: 5 for
    // "Plexa".
    EXPECT_EQ(DebugCopyUntil("Plexa:TraceType", ':', destination), 5);
    EXPECT_STREQ(destination, "Plexa");
    // -1 tells a missing separator apart from one at index 0.
    EXPECT_EQ(DebugCopyUntil("NoSeparator", ':', destination), -1);
    // Holds each of the six whitespace characters at least once, at both ends and between letters.
    char line[] = " a\tb\nc\rd\ve\ff ";
    DebugStripWhitespace(line);
    EXPECT_STREQ(line, "abcdef");
}

// Every word of the key table sets its bit, alone and after "No".
TEST_F(TraceConfig, EveryConfigurationWord) {
    // DebugParseConfValue works on the entry it is given, so no file or list is needed. One entry
    // serves all keys and words.
    DebugConfEntry entry{};
    std::strcpy(entry.packageName, "Plexa");
    for (const DebugConfMaskKey& key : kDebugConfMaskKeys) {
        for (std::size_t i = 0; i < key.wordCount; ++i) {
            // The leading "No" clears nothing yet, so "NoAl" must give the full mask and "NoNo"
            // must give 0.
            const std::string value = "No" + std::string(key.words[i].word);
            ASSERT_EQ(DebugParseConfValue(&entry, std::string(key.key).c_str(), value.c_str()),
                      HALDEN_SUCCESS);
            std::uint32_t got = 0;
            // Picks the field the same way as the parser, with DebugFlagsType as the default.
            switch (key.keyBit) {
                case DEBUG_CONF_TRACE_TYPE:
                    got = static_cast<std::uint32_t>(entry.levelMask);
                    break;
                case DEBUG_CONF_OUTPUT_TYPE:
                    got = static_cast<std::uint32_t>(entry.outputMask);
                    break;
                case DEBUG_CONF_TRACE_FORMAT_TYPE:
                    got = entry.formatMask;
                    break;
                default:
                    got = entry.debugFlags;
                    break;
            }
            // Exact equality also shows that each parse replaces the field: bits left from the
            // word before would make it fail.
            EXPECT_EQ(got, key.words[i].bits) << key.key << " " << key.words[i].word;
            // Holds for "No" as well, where the value is 0 but the key still counts as given.
            EXPECT_NE(entry.setKeys & key.keyBit, 0u);
        }
    }
}

// The lock refuses setters, not the configuration, so a locked package keeps the levels its file
// gave it.
TEST_F(TraceConfig, LockedPackageKeepsConfiguredLevels) {
    struct Case {
        const char* conf;
        // The status expected when the package tries to clear its levels.
        HaldenStatus clearing;
        // The level mask after that attempt: still 63 when locked, 0 when not.
        std::uint64_t after;
    };
    const Case cases[] = {
        {"UsrCPUUtility:TraceType<Al>\nUsrCPUUtility:DebugFlagsType<Lo>\n", HALDEN_INVALID_ARGUMENT,
         TRACE_ALL},
        {"UsrCPUUtility:TraceType<Al>\n", HALDEN_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        writeConf(c.conf);
        DebugHandle* handle = nullptr;
        ASSERT_EQ(DebugRegisterPackage("UsrCPUUtility", &handle), HALDEN_SUCCESS);
        // What the CPU utility library's initialise does.
        EXPECT_EQ(DebugSetTraceType(handle, TRACE_ALL, 0), c.clearing);
        // Read from the handle itself, so a setter that reported a refusal but changed the mask
        // would be caught.
        EXPECT_EQ(handle->levelMask.load(), c.after);
        EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
    }
}

TEST_F(TraceConfig, LogFilesOfPackagesAndGlobal) {
    // "Global" gives a file and an empty format. With no markers, function, line or time, a line
    // is just a line feed, a blank and the message.
    writeConf(
        "Plexa:OutputType<Fi>\nPlexa:TraceType<Er>\nPlexa:FileName<plexa.log>\n"
        "TopologyLib:TraceType<In>\n"
        "Global:FileName<all.log>\nGlobal:TraceFormatType<No>\n");
    DebugHandle* plexa = nullptr;
    DebugHandle* topology = nullptr;
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    ASSERT_EQ(DebugRegisterPackage("TopologyLib", &topology), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), TRACE_ERROR) << "Global set only files and format";
    // TopologyLib's entry gives no file name, so its lines can reach the global file only.
    EXPECT_EQ(topology->levelMask.load(), TRACE_INFO);
    // The file is opened for the first handle and kept in the "Global" entry, so the second handle
    // gets the same pointer.
    EXPECT_EQ(plexa->globalFile.load(), topology->globalFile.load()) << "one shared global file";
    // TopologyLib has no OutputType line and starts on the console. These two calls move its
    // output to the file.
    ASSERT_EQ(DebugSetOutputType(topology, OUTPUT_CONSOLE, 0), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetOutputType(topology, OUTPUT_FILE, 1), HALDEN_SUCCESS);

    // Goes to both files: the package file flag is on by default, and the global file is written
    // as well.
    DebugPrint(plexa, "", "f", 1, TRACE_ERROR, "p1");
    DebugPrint(topology, "", "f", 1, TRACE_INFO, "t1");
    // Plexa's mask holds errors only, so this must appear in neither file.
    DebugPrint(plexa, "", "f", 1, TRACE_INFO, "not written");
    // Both packages are released before the files are read, because the last release closes them.
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(topology), HALDEN_SUCCESS);
    EXPECT_EQ(tracetest::readFile(path("plexa.log")), "\n p1");
    // Lines of both packages stand in the order of the calls, since they share one stream.
    EXPECT_EQ(tracetest::readFile(path("all.log")), "\n p1\n t1");
}

TEST_F(TraceConfig, UnwritableLogFileLeavesThatPackageUntraced) {
    // The folder does not exist, so opening the log file fails. The line itself is well formed,
    // and the file still counts as read cleanly.
    const std::string conf = "Plexa:FileName<" + path("no-such-folder").string() +
                             "/plexa.log>\n"
                             "TopologyLib:TraceType<Er>\n";
    writeConf(conf);
    // Starts as a made-up address that is not null, to show that a failed registration overwrites
    // it.
    DebugHandle* plexa = reinterpret_cast<DebugHandle*>(0x10);
    EXPECT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_FAILURE);
    EXPECT_EQ(plexa, nullptr);
    // An untraced package may go on calling DebugPrint with its null handle and just gets this
    // status.
    EXPECT_EQ(DebugPrint(plexa, "", "f", 1, TRACE_ALL, "x"), HALDEN_NULL_OR_EMPTY);
    DebugHandle* topology = nullptr;
    // The failure stays with the package that names the file. Another entry of the same
    // configuration still applies.
    ASSERT_EQ(DebugRegisterPackage("TopologyLib", &topology), HALDEN_SUCCESS);
    EXPECT_EQ(topology->levelMask.load(), TRACE_ERROR);
    EXPECT_EQ(DebugReleasePackage(topology), HALDEN_SUCCESS);

    // A log file named by Global that cannot be opened fails every registration, and nothing is
    // kept: once the file is fixed, the next registration works.
    writeConf("Global:FileName<" + path("no-such-folder").string() + "/all.log>\n");
    EXPECT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_FAILURE);
    // No handle was kept by the failed registration, so this file is read without any release in
    // between.
    writeConf("Plexa:TraceType<Ex>\n");
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), TRACE_EXIT);
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);
}

// Whether each of these files is accepted is left open. What counts is that status and handle
// agree and that the library still works afterwards.
TEST_F(TraceConfig, MalformedOrOversizedFilesLeaveTheLibraryWorking) {
    // 37 is odd, so i * 37 modulo 256 runs through all 256 byte values in each block of 256. The
    // 4096 bytes hold every value 16 times, line feeds and zero bytes included.
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        binary += static_cast<char>((i * 37) % 256);
    }
    std::string manyPackages;
    // 1100 different names go past the limit of 1024 entries.
    for (int i = 0; i < 1100; ++i) {
        manyPackages += "P" + std::to_string(i) + ":TraceType<Er>\n";
    }
    // A read takes at most 255 characters, so the long rows arrive in pieces. The 2000 '#' fill
    // seven reads (1785) and leave 215. With the 20 characters after them the eighth piece has 235
    // and still begins with '#', so that line is skipped as a comment. In the last row the length
    // is explicit because a plain literal would stop at the zero byte: 28 characters and the
    // literal's own terminator make 29.
    const std::vector<std::string> files = {
        binary,
        "Plexa:TraceType<" + std::string(600, 'E') + "n>\n",        // a value longer than a read
        std::string(2000, '#') + "Plexa:TraceType<Er>\n",           // continuation of a long comment
        "Plexa:FileName<" + std::string(300, 'f') + ">\n",          // a long log file name
        "Plexa:TraceType<Er>\n" + std::string(100000, ' ') + "\n",  // long run of blanks
        manyPackages,                                               // more packages than are kept
        std::string("Plexa:TraceType<Er>\0garbage\n", 29),          // embedded NUL
    };
    for (const std::string& text : files) {
        writeConf(text);
        DebugHandle* handle = nullptr;
        const HaldenStatus status = DebugRegisterPackage("Plexa", &handle);
        if (status == HALDEN_SUCCESS) {
            // Set before printing so that the line goes to the capture and not to the test's
            // standard output.
            DebugSetConsolePrinter(handle, tracetest::capturePrinter);
            EXPECT_EQ(DebugPrint(handle, "", "f", 1, TRACE_ALL, "x"), HALDEN_SUCCESS);
            EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
        } else {
            // Without success the handle must be null, so there is nothing to release.
            EXPECT_EQ(handle, nullptr);
        }
    }
    // Empties the capture so that these lines don't reach a later test.
    tracetest::takeCaptured();
    // The last files still let the library trace from a later, sound configuration.
    writeConf("Plexa:TraceType<Wa>\n");
    DebugHandle* handle = nullptr;
    ASSERT_EQ(DebugRegisterPackage("Plexa", &handle), HALDEN_SUCCESS);
    EXPECT_EQ(handle->levelMask.load(), TRACE_WARNING);
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

TEST_F(TraceConfig, ConfigurationIsReadAgainAfterTheLastRelease) {
    writeConf("Plexa:TraceType<En>\nTopologyLib:TraceType<En>\n");
    DebugHandle* plexa = nullptr;
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), TRACE_ENTRY);

    // While a package stays registered the file is not read again.
    writeConf("Plexa:TraceType<Ex>\nTopologyLib:TraceType<Ex>\n");
    DebugHandle* topology = nullptr;
    // TopologyLib registers for the first time here, yet gets the old file's "En", because the
    // entries already read are used.
    ASSERT_EQ(DebugRegisterPackage("TopologyLib", &topology), HALDEN_SUCCESS);
    EXPECT_EQ(topology->levelMask.load(), TRACE_ENTRY);
    EXPECT_EQ(DebugReleasePackage(topology), HALDEN_SUCCESS);
    // Plexa goes last, and only this release drops the configuration. TopologyLib's release above
    // left it in place.
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);

    // After the last release the next registration reads the new file.
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), TRACE_EXIT);
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);

    // A faulty file is read again too, and its fault forgotten once it is mended.
    writeConf("Plexa:TraceType<Exx>\n");
    // "Exx" has an odd length and voids the file. Registration still succeeds, with the default
    // levels.
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), 0u);
    // Needed for the next read: the list of a faulty file also stays until the last release.
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);
    writeConf("Plexa:TraceType<Pa>\n");
    ASSERT_EQ(DebugRegisterPackage("Plexa", &plexa), HALDEN_SUCCESS);
    EXPECT_EQ(plexa->levelMask.load(), TRACE_PARAM);
    EXPECT_EQ(DebugReleasePackage(plexa), HALDEN_SUCCESS);
}

// When the system refuses the handle list's named lock, registration fails and the library runs
// untraced; it works again once the lock can be had.
TEST_F(TraceConfig, WithoutItsNamedLockTheLibraryRunsUntraced) {
    writeConf("Plexa:TraceType<Er>\n");
    // The variable must be set at this point, since a std::string can't be built from a null
    // pointer.
    const std::string saved = std::getenv("QUORL_STATE_DIR");
    // A plain file where a folder is expected. The temporary stream closes it at the end of the
    // statement.
    std::ofstream(path("not-a-folder")) << "x";
    ::setenv("QUORL_STATE_DIR", path("not-a-folder").c_str(), 1);
    DebugHandle* handle = reinterpret_cast<DebugHandle*>(0x10);
    // EXPECT and not ASSERT up to the restore below, so a failed check can't leave the changed
    // variable behind for later tests.
    EXPECT_EQ(DebugRegisterPackage("Plexa", &handle), HALDEN_FAILURE);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(DebugPrint(handle, "", "f", 1, TRACE_ERROR, "x"), HALDEN_NULL_OR_EMPTY);
    ::setenv("QUORL_STATE_DIR", saved.c_str(), 1);
    // Succeeds without any other reset, so the failed attempt left nothing behind that blocks a
    // registration.
    ASSERT_EQ(DebugRegisterPackage("Plexa", &handle), HALDEN_SUCCESS);
    EXPECT_EQ(handle->levelMask.load(), TRACE_ERROR);
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

}  // namespace

// The initialiser does the work: it registers the environment before main runs the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
