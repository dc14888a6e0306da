// The trace library: the line format, the outputs, the package registry and the setters.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/trace/TraceTables.h"
#include "sdk/trace/tests/TraceTestSupport.h"

namespace {

using tracetest::takeCaptured;
using tracetest::TraceTest;

// One row of LineFormat. The row sets the handle's two masks and the clock, makes a single
// DebugPrint call and compares the whole captured text, so an empty expected string means that
// nothing may be written.
struct FormatCase {
    const char* what;
    std::uint32_t formatMask;
    // Levels enabled on the handle. A call is written when it shares a bit with this mask, and the
    // markers come from the shared bits alone: error and exit against an error-only mask print
    // just the error marker.
    std::uint32_t levelMask;
    // Levels passed to DebugPrint. Several bits may be set at once; they still give one line, with
    // one marker for each level that is written.
    std::uint32_t callLevels;
    // Picks the time source. With false the line is still written, and its stamp reads NA in place
    // of a number.
    bool clockWorks;
    const char* expected;  // header, one blank, message
};

// Runs all rows through one handle, so each row first has to undo the masks of the row before it.
// Function, line number, time and message stay the same throughout, which leaves the masks and the
// clock as the only causes of a difference.
TEST_F(TraceTest, LineFormat) {
    const FormatCase cases[] = {
        {"entry with every field", FORMAT_ALL, TRACE_ALL, TRACE_ENTRY, true,
         "\n -->  Fn:PlexaInitialize Ln:69 TS:1234 msg"},
        {"error and exit together", FORMAT_ALL, TRACE_ALL, TRACE_ERROR | TRACE_EXIT, true,
         "\n **ERROR**  <--  Fn:PlexaInitialize Ln:69 TS:1234 msg"},
        {"error and exit without markers", FORMAT_ALL & ~FORMAT_MARKERS, TRACE_ALL, TRACE_ERROR | TRACE_EXIT,
         true, "\n Fn:PlexaInitialize Ln:69 TS:1234 msg"},
        {"markers only of levels the handle writes", FORMAT_MARKERS, TRACE_ERROR, TRACE_ERROR | TRACE_EXIT,
         true, "\n **ERROR**  msg"},
        {"every marker in its fixed order", FORMAT_MARKERS, TRACE_ALL, TRACE_ALL, true,
         "\n Info  PARAM  WARN  **ERROR**  -->  <--  msg"},
        {"format mask 0: a line feed alone", 0, TRACE_ALL, TRACE_INFO, true, "\n msg"},
        {"function name alone", FORMAT_FUNCTION, TRACE_ALL, TRACE_INFO, true, "\n Fn:PlexaInitialize msg"},
        {"line number alone", FORMAT_LINE, TRACE_ALL, TRACE_INFO, true, "\n Ln:69 msg"},
        {"time stamp that cannot be read", FORMAT_TIME, TRACE_ALL, TRACE_INFO, false, "\n TS:NA msg"},
        {"level not written", FORMAT_ALL, TRACE_ERROR, TRACE_INFO, true, ""},
    };
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_NE(handle, nullptr);
    for (const FormatCase& c : cases) {
        // The setters add or remove bits and do not assign the mask: a last argument of 0 clears
        // the given bits and 1 sets them. Clearing everything first keeps the levels of the
        // previous row out of this one.
        ASSERT_EQ(DebugSetTraceType(handle, TRACE_ALL, 0), HALDEN_SUCCESS);
        ASSERT_EQ(DebugSetTraceType(handle, c.levelMask, 1), HALDEN_SUCCESS);
        ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_ALL, 0), HALDEN_SUCCESS);
        // For format mask 0 the clearing call above already leaves the wanted state, so there is
        // nothing to set.
        if (c.formatMask != 0) {
            ASSERT_EQ(DebugSetTraceFormat(handle, c.formatMask, 1), HALDEN_SUCCESS);
        }
        DebugSetTimeSource(c.clockWorks ? tracetest::fixedClock : tracetest::brokenClock);
        EXPECT_EQ(DebugPrint(handle, "/src/Plexa.cpp", "PlexaInitialize", 69, c.callLevels, "%s", "msg"),
                  HALDEN_SUCCESS);
        // Taking the text also has to empty the capture, or the next row would see this line in
        // front of its own.
        EXPECT_EQ(takeCaptured(), c.expected) << c.what;
    }
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

// Header and message have separate limits, and text over a limit is cut, not refused. The message
// keeps 255 characters and the header 99, with the leading line feed counted in the header.
TEST_F(TraceTest, MessageAndHeaderAreCut) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_ALL, 1), HALDEN_SUCCESS);
    const std::string longMessage(400, 'm');
    DebugPrint(handle, "", "f", 1, TRACE_INFO, "%s", longMessage.c_str());
    const std::string line = takeCaptured();
    const std::string header = "\n Info  Fn:f Ln:1 TS:1234";
    // 255 of the 400 letters remain, while the header in front of them is complete: a long message
    // takes no room from the header.
    EXPECT_EQ(line, header + " " + std::string(255, 'm'));

    const std::string longName(150, 'n');
    DebugPrint(handle, "", longName.c_str(), 123456789, TRACE_INFO, "x");
    const std::string cut = takeCaptured();
    // The 99 characters include the line feed. The text before the name takes 11, so at most 88 of
    // the 150 letters fit and neither the line number nor the time stamp has room. The blank and
    // the message are still added after the cut header.
    ASSERT_EQ(cut.size(), 99u + 2u) << "header of 99 characters, a blank, the message";
    EXPECT_EQ(cut.substr(0, 12), "\n Info  Fn:n");
    EXPECT_EQ(cut.substr(99), " x");
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

// A line number longer than six digits loses its last digits, not its first: 12345678 is printed
// as 123456. The format is reduced to the line number so that the header limit plays no part.
TEST_F(TraceTest, LineNumberKeepsSixDigits) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_ALL, 1), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_ALL, 0), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_LINE, 1), HALDEN_SUCCESS);
    DebugPrint(handle, "", "f", 12345678, TRACE_INFO, "x");
    EXPECT_EQ(takeCaptured(), "\n Ln:123456 x");
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

// Pins the state of a newly registered handle. Of the masks only the level mask starts at 0, and
// that alone keeps the handle silent; this is why the tests that expect output enable a level
// first. A line that is filtered out still counts as success.
TEST_F(TraceTest, WithoutConfigurationNothingIsWritten) {
    DebugHandle* handle = registerCaptured("Plexa");
    EXPECT_EQ(handle->levelMask.load(), 0u);
    EXPECT_EQ(handle->outputMask.load(), OUTPUT_CONSOLE);
    EXPECT_EQ(handle->formatMask.load(), FORMAT_ALL);
    EXPECT_EQ(handle->debugFlags.load(), DEBUG_FLAG_PACKAGE_FILE);
    EXPECT_EQ(handle->callbackMask.load(), TRACE_ALL);
    EXPECT_EQ(DebugPrint(handle, "", "f", 1, TRACE_ALL, "x"), HALDEN_SUCCESS);
    EXPECT_FALSE(DebugWouldPrint(handle, TRACE_ALL));
    EXPECT_EQ(takeCaptured(), "");
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

TEST_F(TraceTest, NullHandleAnswers4AndWritesNothing) {
    EXPECT_EQ(DebugPrint(nullptr, "", "f", 1, TRACE_ALL, "x"), HALDEN_NULL_OR_EMPTY);
    EXPECT_FALSE(DebugWouldPrint(nullptr, TRACE_ALL));
    // The macro gives no status to check, so what matters here is that it can be used with a null
    // handle. The cast gives the macro a pointer of the handle's type.
    DEBUG_ERROR(static_cast<DebugHandle*>(nullptr), "\n not written");
    EXPECT_EQ(DebugReleasePackage(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DebugSetTraceType(nullptr, TRACE_ALL, 1), HALDEN_NULL_OR_EMPTY);
    // A non-null start value that is never dereferenced here. The output argument is therefore
    // valid as far as the null check goes, and the refusal below can only come from the null name.
    DebugHandle* out = reinterpret_cast<DebugHandle*>(0x10);
    EXPECT_EQ(DebugRegisterPackage(nullptr, &out), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DebugRegisterPackage("Plexa", nullptr), HALDEN_NULL_OR_EMPTY);
}

// Goes through the output kinds on one handle. Each part clears or adds output bits from where the
// last one stopped, so the order of the parts matters. All format fields are off, which leaves a
// line feed, a blank and the message.
TEST_F(TraceTest, OutputKinds) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_ALL, 1), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_ALL, 0), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetUserPrinter(handle, tracetest::captureUserPrinter), HALDEN_SUCCESS);

    // The user printer alone writes nothing.
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_ALL, 0), HALDEN_SUCCESS);
    // The user printer is already installed at this point, so the empty result below comes from
    // the output mask and not from a missing printer.
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_USER, 1), HALDEN_SUCCESS);
    EXPECT_EQ(DebugPrint(handle, "", "f", 1, TRACE_INFO, "a"), HALDEN_SUCCESS);
    EXPECT_EQ(takeCaptured(), "");
    EXPECT_EQ(tracetest::takeUserCaptured(), "");

    // With console output it is served too.
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_CONSOLE, 1), HALDEN_SUCCESS);
    DebugPrint(handle, "", "f", 1, TRACE_INFO, "b");
    EXPECT_EQ(takeCaptured(), "\n b");
    EXPECT_EQ(tracetest::takeUserCaptured(), "\n b");

    // File output with no log file open writes nothing and succeeds.
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_ALL, 0), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_FILE, 1), HALDEN_SUCCESS);
    EXPECT_EQ(DebugPrint(handle, "", "f", 1, TRACE_INFO, "c"), HALDEN_SUCCESS);
    EXPECT_EQ(takeCaptured(), "");

    // A package file set by the caller receives the lines while the package-file flag is on.
    OsFile* file = osFopen(path("own.log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(DebugSetPackageFile(handle, file), HALDEN_SUCCESS);
    DebugPrint(handle, "", "f", 1, TRACE_INFO, "d");
    // File output stays enabled and the package file stays set; only the flag changes. That is
    // enough to keep line "e" out of the file.
    ASSERT_EQ(DebugSetDebugFlag(handle, DEBUG_FLAG_PACKAGE_FILE, 0), HALDEN_SUCCESS);
    DebugPrint(handle, "", "f", 1, TRACE_INFO, "e");
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
    // The file belongs to the caller, who closes it after the release, when the handle can no
    // longer write to it. Reading it back comes after the close so that buffered text has reached
    // the disk.
    osFclose(file);
    EXPECT_EQ(tracetest::readFile(path("own.log")), "\n d");
}

namespace callbackrecord {
std::uint32_t levels = 0;
std::string message;
std::uint32_t size = 0;
int calls = 0;
// Records what the library passed in. The text is copied into a string, so the checks made after
// DebugPrint returns do not depend on how long the library's buffer lives.
void callback(std::uint32_t levelBits, char* text, std::uint32_t bufferSize) {
    levels = levelBits;
    message = text;
    size = bufferSize;
    ++calls;
}
}  // namespace callbackrecord

// The level mask stays 0 in this test, so no line reaches the console, yet the callback is served.
// Its own mask decides which calls it gets, and it receives the formatted message without a
// header.
TEST_F(TraceTest, CallbackIgnoresLevelAndOutputMasks) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetCallback(handle, callbackrecord::callback), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetCallbackMask(handle, TRACE_ERROR | TRACE_WARNING), HALDEN_SUCCESS);
    // Entry is in neither the level mask nor the callback mask, and the answer is still true: with
    // a callback installed the function does not rule a call out. True therefore does not promise
    // that the callback will run.
    EXPECT_TRUE(DebugWouldPrint(handle, TRACE_ENTRY));
    DebugPrint(handle, "", "f", 1, TRACE_ERROR | TRACE_EXIT, "failed %d", 7);
    EXPECT_EQ(callbackrecord::calls, 1);
    // The callback is given the levels of the call that are also in its mask: error and exit
    // against error and warning leaves error.
    EXPECT_EQ(callbackrecord::levels, TRACE_ERROR);
    EXPECT_EQ(callbackrecord::message, "failed 7");
    EXPECT_EQ(callbackrecord::size, DEBUG_CALLBACK_BUFFER_SIZE);
    DebugPrint(handle, "", "f", 1, TRACE_INFO, "not for the callback");
    EXPECT_EQ(callbackrecord::calls, 1);
    EXPECT_EQ(takeCaptured(), "") << "the level mask is still 0";
    // Null is a valid value here and removes the callback, whereas DebugSetConsolePrinter refuses
    // null.
    ASSERT_EQ(DebugSetCallback(handle, nullptr), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

TEST_F(TraceTest, TracingMacros) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_ENTRY | TRACE_EXIT | TRACE_ERROR, 1), HALDEN_SUCCESS);
    // Line numbers would change with each edit above the macros, so they are left out of the
    // expected text, as is the time.
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_TIME | FORMAT_LINE, 0), HALDEN_SUCCESS);
    // The macros take the function name from where they stand, and inside a lambda that name is
    // operator(). The entry macro also writes it as its message, so it appears twice on the entry
    // line.
    auto tracedFunction = [&] {
        DEBUG_ENTRY(handle);
        DEBUG_PARAM(handle, "Freq %d", 100);  // level not written
        DEBUG_ERROR(handle, "\n os_malloc failed ");
        DEBUG_EXIT(handle, HALDEN_NO_MEMORY);
    };
    tracedFunction();
    // The parameter line is absent because its level is not enabled. A line feed inside a message
    // is kept, so the error and exit messages start on a line of their own below their header. The
    // status is printed in hexadecimal.
    EXPECT_EQ(takeCaptured(),
              "\n -->  Fn:operator() operator()"
              "\n **ERROR**  Fn:operator() \n os_malloc failed "
              "\n <--  Fn:operator() \n return status : 0x3");
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

// Registering a name again returns the same handle and raises its use count, and each registration
// needs its own release. Here "Plexa" is registered twice, so the first release leaves it usable
// and the second removes it.
TEST_F(TraceTest, RegistrationCountsUses) {
    DebugHandle* first = registerCaptured("Plexa");
    DebugHandle* second = nullptr;
    ASSERT_EQ(DebugRegisterPackage("Plexa", &second), HALDEN_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->useCount, 2u);
    DebugHandle* other = nullptr;
    ASSERT_EQ(DebugRegisterPackage("plexa", &other), HALDEN_SUCCESS);
    EXPECT_NE(other, first) << "names are compared case-sensitively";

    EXPECT_EQ(DebugReleasePackage(first), HALDEN_SUCCESS);
    EXPECT_EQ(DebugSetTraceType(first, TRACE_INFO, 1), HALDEN_SUCCESS) << "still registered";
    EXPECT_EQ(DebugReleasePackage(first), HALDEN_SUCCESS);
    // Once the last use is gone the pointer is no longer accepted. Setters answer with an invalid
    // argument, while a further release answers with a failure.
    EXPECT_EQ(DebugSetTraceType(first, TRACE_INFO, 1), HALDEN_INVALID_ARGUMENT) << "gone";
    EXPECT_EQ(DebugReleasePackage(first), HALDEN_FAILURE);
    EXPECT_EQ(DebugReleasePackage(other), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(other), HALDEN_FAILURE) << "after the library was torn down";
    // A handle that never came from DebugRegisterPackage is refused as well, so a caller cannot
    // build one of its own.
    DebugHandle foreign{};
    EXPECT_EQ(DebugReleasePackage(&foreign), HALDEN_FAILURE);
}

// Uses a locked and an unlocked handle side by side. Setters for one handle report the lock as an
// invalid argument, whereas the setters for all handles pass over the locked one and still
// succeed.
TEST_F(TraceTest, SettersOnLockedAndUnregisteredHandles) {
    DebugHandle* locked = registerCaptured("Plexa");
    DebugHandle* open = registerCaptured("TopologyLib");
    ASSERT_EQ(DebugSetTraceType(locked, TRACE_ERROR, 1), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetDebugFlag(locked, DEBUG_FLAG_LOCK, 1), HALDEN_SUCCESS);

    EXPECT_EQ(DebugSetTraceType(locked, TRACE_ALL, 0), HALDEN_INVALID_ARGUMENT);
    // A refused call must leave the mask as it was, so the value is checked along with the status.
    EXPECT_EQ(locked->levelMask.load(), TRACE_ERROR);
    EXPECT_EQ(DebugSetOutputType(locked, OUTPUT_FILE, 1), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(DebugSetTraceFormat(locked, FORMAT_TIME, 0), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(DebugSetCallbackMask(locked, 1), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(DebugSetConsolePrinter(locked, tracetest::capturePrinter), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(DebugSetConsolePrinter(open, nullptr), HALDEN_NULL_OR_EMPTY);
    // The known level bits add up to 63, so 64 contains none of them and there would be nothing to
    // change.
    EXPECT_EQ(DebugSetTraceType(open, 64, 1), HALDEN_INVALID_ARGUMENT) << "no bit of 63";

    // The setters on every handle skip the locked one.
    EXPECT_EQ(DebugSetTraceTypeAll(TRACE_INFO, 1), HALDEN_SUCCESS);
    EXPECT_EQ(open->levelMask.load(), TRACE_INFO);
    EXPECT_EQ(locked->levelMask.load(), TRACE_ERROR);
    EXPECT_EQ(DebugSetOutputTypeAll(OUTPUT_FILE, 1), HALDEN_SUCCESS);
    EXPECT_EQ(open->outputMask.load(), OUTPUT_CONSOLE | OUTPUT_FILE);
    EXPECT_EQ(locked->outputMask.load(), OUTPUT_CONSOLE);
    EXPECT_EQ(DebugSetTraceFormatAll(FORMAT_TIME, 0), HALDEN_SUCCESS);
    EXPECT_EQ(open->formatMask.load(), FORMAT_ALL & ~FORMAT_TIME);
    EXPECT_EQ(locked->formatMask.load(), FORMAT_ALL);
    EXPECT_EQ(DebugSetTraceTypeAll(64, 1), HALDEN_INVALID_ARGUMENT);

    // Flags and sync reach every handle, locked or not.
    EXPECT_EQ(DebugSetDebugFlagAll(DEBUG_FLAG_QUEUED | DEBUG_FLAG_PACKAGE_FILE, 1), HALDEN_SUCCESS);
    EXPECT_EQ(locked->debugFlags.load() & DEBUG_FLAG_QUEUED, DEBUG_FLAG_QUEUED);
    EXPECT_EQ(open->debugFlags.load() & DEBUG_FLAG_QUEUED, DEBUG_FLAG_QUEUED);
    EXPECT_EQ(DebugSetSyncFlagAll(1), HALDEN_SUCCESS);
    EXPECT_NE(locked->debugFlags.load() & DEBUG_FLAG_SYNC_GLOBAL, 0u);
    EXPECT_EQ(DebugSetDebugFlagAll(0, 1), HALDEN_INVALID_ARGUMENT);

    // One flag per call: the first of Sy, Lg, Tr, Lo present.
    EXPECT_EQ(DebugSetDebugFlag(open, DEBUG_FLAG_LOCK | DEBUG_FLAG_PACKAGE_FILE, 0), HALDEN_SUCCESS);
    EXPECT_EQ(open->debugFlags.load() & (DEBUG_FLAG_LOCK | DEBUG_FLAG_PACKAGE_FILE), 0u);
    // Both flags are clear before this call. Asking for both sets only the package-file flag, as
    // it comes before the lock in the fixed order, and the handle stays unlocked.
    EXPECT_EQ(DebugSetDebugFlag(open, DEBUG_FLAG_LOCK | DEBUG_FLAG_PACKAGE_FILE, 1), HALDEN_SUCCESS);
    EXPECT_EQ(open->debugFlags.load() & (DEBUG_FLAG_LOCK | DEBUG_FLAG_PACKAGE_FILE), DEBUG_FLAG_PACKAGE_FILE);

    // The lock flag itself can be changed on a locked handle. Without this exception a lock could
    // never be lifted, and the next call shows that the ordinary setters work again afterwards.
    EXPECT_EQ(DebugSetDebugFlag(locked, DEBUG_FLAG_LOCK, 0), HALDEN_SUCCESS) << "unlocking is allowed";
    EXPECT_EQ(DebugSetTraceType(locked, TRACE_ALL, 0), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(locked), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(open), HALDEN_SUCCESS);
    // Both handles are released by now. Having no handle to change is not an error.
    EXPECT_EQ(DebugSetTraceTypeAll(TRACE_INFO, 1), HALDEN_SUCCESS) << "no list: 1";
}

// A dump has a title and then rows of eight bytes, each starting with the address of its first
// byte. Ten bytes give one full row and one with two bytes, which covers the padding too.
TEST_F(TraceTest, HexDumpRows) {
    DebugHandle* handle = registerCaptured("Plexa");
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_PARAM, 1), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_ALL, 0), HALDEN_SUCCESS);
    const unsigned char data[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xa9, 0xff};
    ASSERT_EQ(DebugHexDump(handle, TRACE_PARAM, data, sizeof(data), "", "f", 5), HALDEN_SUCCESS);
    char first[80];
    char second[80];
    // The address of the local array differs between runs, so the expected text is built from the
    // real pointer, padded to 16 hexadecimal digits.
    std::snprintf(first, sizeof(first), "0x%016lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data)));
    // The second row starts eight bytes further on, at the byte 0xa9.
    std::snprintf(second, sizeof(second), "0x%016lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(data + 8)));
    const std::string title = std::string(29, ' ') + std::string(20, '-') + "Values" + std::string(18, '-');
    // The full row ends in one blank and the short row in seven. These trailing blanks are part of
    // the compared text.
    EXPECT_EQ(takeCaptured(), "\n " + title + "\n  Pos  " + first +
                                  ":  0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 " + "\n  Pos  " + second +
                                  ":  0xa9 0xff" + std::string(7, ' '));
    EXPECT_EQ(DebugHexDump(handle, TRACE_PARAM, nullptr, 1, "", "f", 5), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DebugHexDump(nullptr, TRACE_PARAM, data, 1, "", "f", 5), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
    // A zeroed handle that was never registered gets a different status from a null one, although
    // the data is valid in this call.
    DebugHandle foreign{};
    EXPECT_EQ(DebugHexDump(&foreign, TRACE_PARAM, data, 1, "", "f", 5), HALDEN_INVALID_ARGUMENT);
}

TEST_F(TraceTest, LibVersion) {
    DebugHandle* handle = registerCaptured("Plexa");
    LibVersion version{};
    ASSERT_EQ(GetDebugLibVersion(&version), HALDEN_SUCCESS);
    // The parts are strings, so leading zeros count: "04" and "4" would not be equal.
    EXPECT_STREQ(version.major, "04");
    EXPECT_STREQ(version.minor, "02");
    EXPECT_STREQ(version.build, "00");
    EXPECT_STREQ(version.revision, "1017");
    EXPECT_EQ(GetDebugLibVersion(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
}

// The levels in the marker table must not overlap and must together cover every level. A level
// listed twice fails the first check, and a level with no entry leaves its bit out of the final
// sum.
TEST_F(TraceTest, MarkerTableMatchesTheLevels) {
    std::uint32_t all = 0;
    for (const DebugLevelMarker& marker : kDebugLevelMarkers) {
        EXPECT_EQ(all & marker.level, 0u);
        all |= marker.level;
    }
    EXPECT_EQ(all, TRACE_ALL);
}

// Libraries initialise and terminate on threads of their own: registrations and releases of the
// same and of different packages, with lines written meanwhile, leave one consistent registry.
TEST_F(TraceTest, ConcurrentRegistrationAndRelease) {
    // Written before the first registration so that the setting is there when handles are created.
    // New packages then start with the error level instead of 0.
    writeConf("Global:TraceType<Er>\n");
    // Held until the end so that one package is always registered. The releases in the threads can
    // then never be the last one, which would tear the library down in the middle of the test.
    DebugHandle* keeper = registerCaptured("Keeper");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, because the loop goes on changing it while the
        // thread runs.
        threads.emplace_back([t] {
            const std::string own = "Package" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                DebugHandle* shared = nullptr;
                DebugHandle* mine = nullptr;
                // All six threads share this name, so its use count rises and falls under
                // contention.
                ASSERT_EQ(DebugRegisterPackage("Shared", &shared), HALDEN_SUCCESS);
                ASSERT_EQ(DebugRegisterPackage(own.c_str(), &mine), HALDEN_SUCCESS);
                // The thread's own package has a single use and disappears in each round. Every
                // new registration must therefore take its level from the configuration again.
                ASSERT_EQ(mine->levelMask.load(), TRACE_ERROR);
                DebugPrint(shared, "", "f", 1, TRACE_INFO, "not written %d", i);
                // If a check in this lambda fails, it leaves the lambda at once and ends only this
                // thread. Registrations still held then show up in the count of the shared package
                // below.
                ASSERT_EQ(DebugReleasePackage(mine), HALDEN_SUCCESS);
                ASSERT_EQ(DebugReleasePackage(shared), HALDEN_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(keeper->useCount, 1u);
    DebugHandle* shared = nullptr;
    ASSERT_EQ(DebugRegisterPackage("Shared", &shared), HALDEN_SUCCESS);
    // The 1200 registrations made by the threads must all be gone, so this new one is the first
    // use. A lost release would leave a higher number.
    EXPECT_EQ(shared->useCount, 1u) << "every registration was released";
    EXPECT_EQ(DebugReleasePackage(shared), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(keeper), HALDEN_SUCCESS);
    EXPECT_EQ(DebugReleasePackage(keeper), HALDEN_FAILURE) << "the library was torn down";
}

// Lines written from several threads at once each reach the file whole.
TEST_F(TraceTest, ConcurrentLinesDoNotInterleave) {
    DebugHandle* handle = registerCaptured("Plexa");
    OsFile* file = osFopen(path("all.log").c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(DebugSetTraceType(handle, TRACE_INFO, 1), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_CONSOLE, 0), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetOutputType(handle, OUTPUT_FILE, 1), HALDEN_SUCCESS);
    // Without the time stamp every header is the same, which lets the check below compare a fixed
    // prefix.
    ASSERT_EQ(DebugSetTraceFormat(handle, FORMAT_TIME, 0), HALDEN_SUCCESS);
    // No package file is set on the handle, so its file output goes to this global file.
    ASSERT_EQ(DebugSetGlobalFileAll(file), HALDEN_SUCCESS);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([handle, t] {
            // With the digit and the colon the message has 102 characters, which stays under the
            // 255 limit, so no line is cut.
            const std::string payload(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                DebugPrint(handle, "", "writer", 7, TRACE_INFO, "%d:%s", t, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The release comes before the close, so the library has finished with the file when the
    // caller closes it.
    EXPECT_EQ(DebugReleasePackage(handle), HALDEN_SUCCESS);
    osFclose(file);
    const std::string text = tracetest::readFile(path("all.log"));
    std::vector<int> perThread(kThreads, 0);
    std::size_t at = 0;
    while (at < text.size()) {
        // A line starts with its line feed instead of ending with one. The search begins one
        // character later so that it finds the start of the next line and not this one. A whole
        // line has 125 characters: a prefix of 23, the digit, the colon and 100 letters.
        const std::size_t next = text.find('\n', at + 1);
        const std::string line = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const std::string prefix = "\n Info  Fn:writer Ln:7 ";
        ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
        // The thread number is read as a single digit, so this works for at most ten threads.
        const int t = line[prefix.size()] - '0';
        // Checked before the number is used as an index, since damaged text could hold any
        // character here.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line.substr(prefix.size() + 1), ":" + std::string(100, static_cast<char>('a' + t))) << line;
        ++perThread[static_cast<std::size_t>(t)];
        // The last line has no line feed after it. Moving to the end of the text then stops the
        // loop.
        at = next == std::string::npos ? text.size() : next;
    }
    // Whole lines are not enough: each thread must also have all of its 500 lines in the file, so
    // a dropped line fails here.
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kLines));
}

}  // namespace

// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment object and deletes it, so it must not
// be deleted here.
static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
