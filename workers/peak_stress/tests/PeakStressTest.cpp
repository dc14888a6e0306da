// peak_stress as it runs: the real executable, watched and always killed by kinspect, with its own
// platform state folder (the "pmax" event, the simulated processor groups).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "testing/TempFolder.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

using namespace vorn::kinspect;
using namespace std::chrono_literals;

// System call numbers of x86-64 Linux. An entry in a launch's failures starts with one of them to
// say which call is to fail.
constexpr long kMmap = 9;
constexpr long kClockNanosleep = 230;

// Two simulated processor groups of 40, so that groups and bits can be told apart.
constexpr const char* kProfile = "wendro-80";

// Every test here starts its worker through launch. Tests that need a running unit stop it at the
// unit's symbol, most of them through inKernel. The same profile is set for the test process in
// SetUp and named in launch for the worker, because affinities expected on one side are compared
// with those taken on the other.
class PeakStress : public vorn::test::StateFolderTest {
  protected:
    void SetUp() override {
        StateFolderTest::SetUp();
        vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load(kProfile));
    }

    static Launch launch(const std::vector<std::string>& args) {
        return vorn::kinspect::workerLaunch(std::string(VORN_BIN_DIR) + "/peak_stress", args, kProfile);
    }

    // A worker stopped as it enters `unit`, then run for `time`.
    static std::unique_ptr<Worker> inKernel(std::vector<std::string> args, const std::string& unit,
                                            std::chrono::milliseconds time = 200ms) {
        // The stop has to be in the launch before the Worker is built from it.
        auto l = launch(std::move(args));
        l.stopAt = unit;
        auto w = std::make_unique<Worker>(l);
        // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // with the worker's output and the worker is handed back all the same.
        EXPECT_TRUE(w->runFor(time)) << w->output();
        return w;
    }
};

// --- arguments ----------------------------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    // Arguments after the program name, as typed; a valid call has seven.
    std::vector<std::string> args;
    int code;
    // The whole output, compared exactly. Only the pointer is kept, so the text must outlive the
    // tests.
    const char* output;
    bool allocates;  // whether the segment is placed before the outcome
    // Whether the test creates the "pmax" event before it starts the worker.
    bool pmax = false;
};

// googletest finds this by argument-dependent lookup and shows the case's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class PeakStressArguments : public PeakStress, public ::testing::WithParamInterface<ArgumentCase> {};

// Runs each case twice: first undisturbed, for its message and exit code, then with the segment's
// mapping refused. The second run shows which side of the allocation the outcome lies on, which
// the message alone cannot tell.
TEST_P(PeakStressArguments, EndWithTheirMessageAndCode) {
    const ArgumentCase& c = GetParam();
    // Past the numbers' checks the worker asks for AVX-512, which every unit needs.
    if (c.allocates && lacksAvx512()) {
        // Without AVX-512, the cases that would go on to the allocation share this one ending.
        // Cases refused by the number checks never get that far, so they are still tested in full
        // on such a processor.
        Worker w(launch(c.args));
        EXPECT_EQ(w.waitExit(20s), -1);
        EXPECT_EQ(w.output(), "ERROR: processor lacks AVX-512F/VL.\n");
        GTEST_SKIP() << "this processor lacks AVX-512F/VL: the outcome past the check cannot be seen here";
    }
    vorn::win::HANDLE event = nullptr;
    // Created before either worker starts and closed only after both runs, so that the second run
    // meets the same event as the first.
    if (c.pmax) event = vorn::win::CreateEventA(nullptr, vorn::win::TRUE, vorn::win::FALSE, "pmax");
    {
        // The inner block destroys this worker before the second one is launched.
        Worker w(launch(c.args));
        EXPECT_EQ(w.waitExit(20s), c.code);
        EXPECT_EQ(w.output(), c.output);
    }
    // With every segment refused the same arguments show whether they got as far as placing it.
    auto refused = launch(c.args);
    // The entry reads: call, argument index, mask, value, error. Argument 3 of mmap is its flags,
    // so a mapping with the kMapFixedNoReplace bit fails with ENOMEM whatever its other flags are,
    // and other mappings go through.
    refused.failures.push_back({kMmap, 3, kMapFixedNoReplace, kMapFixedNoReplace, ENOMEM});
    Worker w(refused);
    if (c.allocates) {
        EXPECT_EQ(w.waitExit(20s), -1);
        EXPECT_EQ(w.output(), "ERRPR: segment memory allocation failed.\n");
    } else {
        // Refused arguments must end exactly as in the first run. An unchanged message could still
        // hide an attempted mapping, so the count of failed calls must also be zero.
        EXPECT_EQ(w.waitExit(20s), c.code);
        EXPECT_EQ(w.output(), c.output);
        EXPECT_EQ(w.failedCalls(), 0u);
    }
    if (event != nullptr) vorn::win::CloseHandle(event);
}

std::string count(int given) {
    return "ERROR: Invalid number of parameters specified. Expected 7, given " + std::to_string(given) +
           ".\nUsage: peak_stress <processor signature> <test> <level> <processor group> <logical processor>"
           " <SMT flag> <thread index>\n";
}
// Named strings of static lifetime, because the table keeps just the c_str() pointers; a
// temporary's text would be gone before the tests read it.
const std::string kCount6 = count(6);
const std::string kCount8 = count(8);

// Expected where the arguments are valid but select no unit, such as test 1, or test 3 at level
// 55.
const char kNot[] = "** Not implemented **\n";
const char kNoPmax6[] =
    "ERROR: Test 6 needs the event \"pmax\", which does not exist: tests 6 and 7 run only while the main "
    "program's pmax cycle holds it.\n";
const char kNoPmax7[] =
    "ERROR: Test 7 needs the event \"pmax\", which does not exist: tests 6 and 7 run only while the main "
    "program's pmax cycle holds it.\n";

// Many rows sit just past a limit or would turn valid if cut short. Group 65537 cut to 16 bits
// would be group 1, which exists, and processor 64 modulo 64 would be 0. Signature 1806F0000 needs
// 33 bits. 526064 is 0x806F0 written in decimal, yet it is also a valid hexadecimal number, so it
// is accepted as one. "+8" is refused as no whole number, whereas "-1" is read as a number and
// refused by its range.
INSTANTIATE_TEST_SUITE_P(
    Table, PeakStressArguments,
    ::testing::Values(
        ArgumentCase{"sixArguments", {"806F0", "3", "100", "0", "0", "0"}, 1, kCount6.c_str(), false},
        ArgumentCase{
            "eightArguments", {"806F0", "3", "100", "0", "0", "0", "0", "0"}, 1, kCount8.c_str(), false},
        ArgumentCase{
            "signatureWord",
            {"zzz", "3", "100", "0", "2", "1", "0"},
            1,
            "ERROR: Invalid processor signature \"zzz\". Expected a hexadecimal number within 32 bits, "
            "such as 806F0.\n",
            false},
        ArgumentCase{
            "signatureBeyond32Bits",
            {"1806F0000", "3", "100", "0", "2", "1", "0"},
            1,
            "ERROR: Invalid processor signature \"1806F0000\". Expected a hexadecimal number within 32 "
            "bits, such as 806F0.\n",
            false},
        ArgumentCase{"signatureWithPrefix", {"0x806F0", "1", "100", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"signatureInDecimal", {"526064", "1", "100", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"test0",
                     {"806F0", "0", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \"0\". Expected 1 to 8.\n",
                     false},
        ArgumentCase{"test9",
                     {"806F0", "9", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \"9\". Expected 1 to 8.\n",
                     false},
        ArgumentCase{"testWord",
                     {"806F0", "avx", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \"avx\". Expected a whole number.\n",
                     false},
        ArgumentCase{"testHuge",
                     {"806F0", "99999999999", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \"99999999999\". Expected 1 to 8.\n",
                     false},
        ArgumentCase{"test1", {"806F0", "1", "100", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"test2", {"806F0", "2", "100", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"test8", {"806F0", "8", "100", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"test8Signed",
                     {"806F0", "+8", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \"+8\". Expected a whole number.\n",
                     false},
        ArgumentCase{"test8Blanks",
                     {"806F0", " +8 ", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \" +8 \". Expected a whole number.\n",
                     false},
        ArgumentCase{"test8x",
                     {"806F0", " +8x", "100", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid test number \" +8x\". Expected a whole number.\n",
                     false},
        ArgumentCase{"test7WithPmax", {"806F0", "7", "100", "0", "0", "0", "0"}, 1, kNot, true, true},
        ArgumentCase{"test7WithoutPmax", {"806F0", "7", "100", "0", "0", "0", "0"}, 1, kNoPmax7, true},
        ArgumentCase{"test6WithoutPmax", {"806F0", "6", "100", "0", "0", "0", "0"}, 1, kNoPmax6, true},
        ArgumentCase{"level55", {"806F0", "3", "55", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"level0", {"806F0", "3", "0", "0", "0", "0", "0"}, 1, kNot, true},
        ArgumentCase{"levelNegative",
                     {"806F0", "4", "-1", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid level \"-1\". Expected 0 to 100.\n",
                     false},
        ArgumentCase{"levelHuge",
                     {"806F0", "4", "99999999999", "0", "0", "0", "0"},
                     1,
                     "ERROR: Invalid level \"99999999999\". Expected 0 to 100.\n",
                     false},
        ArgumentCase{"group65537",
                     {"806F0", "4", "100", "65537", "0", "0", "0"},
                     1,
                     "ERROR: Invalid processor group \"65537\". Expected 0 to 65535.\n",
                     false},
        ArgumentCase{
            "processor64",
            {"806F0", "4", "100", "0", "64", "0", "0"},
            1,
            "ERROR: Invalid logical processor \"64\". Expected 0 to 63 (its number within the group).\n",
            false},
        ArgumentCase{"smtFlag2",
                     {"806F0", "3", "100", "0", "0", "2", "0"},
                     1,
                     "ERROR: Invalid SMT flag \"2\". Expected 0 or 1.\n",
                     false},
        ArgumentCase{"threadIndex2",
                     {"806F0", "5", "100", "0", "0", "1", "2"},
                     1,
                     "ERROR: Invalid thread index \"2\". Expected 0 or 1.\n",
                     false},
        ArgumentCase{"threadIndexNegative",
                     {"806F0", "4", "100", "0", "0", "1", "-1"},
                     1,
                     "ERROR: Invalid thread index \"-1\". Expected 0 or 1.\n",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the dispatch table, seen from inside the running worker --------------------------------------

struct UnitCase {
    const char* name;
    std::vector<std::string> args;  // test, level, SMT flag, thread index
    // The symbol the worker is stopped at. With "_body" and "_data" appended it also names the
    // unit's code and its data block.
    const char* unit;
    std::int64_t distance;  // signed: the low form lies below the centre
    // Length of the unit's code in bytes, used both to compare the copy and to bound it while
    // stepping.
    std::size_t body;
    int lanes;  // of each accumulator
    // Instructions expected in one pass, from the start address until it is reached again.
    PassCounts pass;
    // The unit loops in its original body, not in the copy, although the copy is still placed and
    // r15 still points to it.
    bool inPlace = false;
    bool shortLoop = false;
};

void PrintTo(const UnitCase& c, std::ostream* os) {
    *os << c.name;
}

// Leaves the jump counts unset; the test checks those apart, for the short loop only. Integer
// stores come last with a default because only the test 5 and 6 units make them.
PassCounts counts(std::uint64_t fma, std::uint64_t store, std::uint64_t load, std::uint64_t pause,
                  std::uint64_t intStore = 0) {
    PassCounts c;
    c.fma = fma;
    c.store = store;
    c.load = load;
    c.pause = pause;
    c.intStore = intStore;
    return c;
}

class PeakStressUnits : public PeakStress, public ::testing::WithParamInterface<UnitCase> {};

// Identifies the unit by r15 and its bytes, then counts one pass, and only then checks registers
// and data. Those last checks therefore cover the timed run as well as the stepped passes: a
// drifting accumulator or a stray store would show up there.
TEST_P(PeakStressUnits, RunTheirBodyWithFixedPointsAndUnchangedBlocks) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    const UnitCase& c = GetParam();
    // The case gives test, level, SMT flag and thread index; signature, group 0 and processor 3
    // are filled in here. The affinity check below relies on that same 0 and 3.
    std::vector<std::string> args = {"806F0", c.args[0], c.args[1], "0", "3", c.args[2], c.args[3]};
    if (std::string(c.args[0]) == "6") {
        // Test 6 ends with an error when the event is missing, so it has to exist before the
        // worker starts.
        ASSERT_NE(vorn::win::CreateEventA(nullptr, vorn::win::TRUE, vorn::win::FALSE, "pmax"), nullptr);
    }
    auto worker = inKernel(args, c.unit);
    Worker& w = *worker;
    const auto r15 = w.registers().r15;
    // A negative distance wraps in the unsigned cast, and the addition wraps back: -0x103DEB gives
    // kCentre - 0x103DEB.
    const std::uint64_t copy = kCentre + static_cast<std::uint64_t>(c.distance);
    EXPECT_EQ(r15, copy);
    EXPECT_EQ(w.allowedCpus(), hostCpusOf(0, 3));
    // The copy at r15 is the unit's body: r15 and the bytes there identify the unit.
    const std::uint64_t body = w.symbol(std::string(c.unit) + "_body");
    EXPECT_EQ(w.read(copy, c.body), w.read(body, c.body));

    // An in-place unit never passes through its copy, so a pass counted from there would have no
    // beginning.
    const std::uint64_t start = c.inPlace ? body : copy;
    const auto pass = w.countPass(start);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, c.pass.fma);
    EXPECT_EQ(pass->store, c.pass.store);
    if (!c.inPlace) {  // an in-place pass counts the callback's own stores too
        EXPECT_EQ(pass->intStore, c.pass.intStore);
    }
    EXPECT_EQ(pass->load, c.pass.load);
    EXPECT_EQ(pass->pause, c.pass.pause);
    if (c.shortLoop) {
        EXPECT_EQ(pass->jcc, 1u);  // the never-taken je; no block-ending jump
        EXPECT_EQ(pass->jmp, 1u);
    }
    if (c.inPlace) {
        // One more pass, stepped by hand: the copy never runs.
        std::uint64_t rip = w.registers().rip;
        // The i == 0 term lets the first step leave start; without it the loop would end at once
        // when rip already stands there. The 20000 steps bound the loop should start never come
        // round again.
        for (int i = 0; i < 20000 && (i == 0 || rip != start); ++i) {
            ASSERT_FALSE(rip >= copy && rip < copy + c.body) << "ran its copy";
            rip = w.step();
        }
    }
    const bool thread0 = std::string(c.args[3]) == "0";
    // Kept as raw 64-bit patterns, so a lane that is off by its lowest bit already fails. The
    // thread index alone decides which of the two applies.
    const std::uint64_t fixed = thread0 ? 0x4000000000000002 : 0xBFFFFFFFFFFFFFFD;
    // A lane is 64 bits wide, so 2, 4 or 8 lanes check 128, 256 or 512 bits of each of the twelve
    // registers.
    for (int x = 0; x < 12; ++x) {
        const auto v = w.vector(x);
        for (int l = 0; l < c.lanes; ++l) EXPECT_EQ(lane(v, l), fixed) << "register " << x << " lane " << l;
    }
    const std::uint64_t data = w.symbol(std::string(c.unit) + "_data");
    // Both 64 KiB blocks around the centre come from one data symbol: the upper from its start,
    // the lower from 0x101 (257) bytes further on. Reading both takes 0x10101 bytes of that
    // symbol.
    EXPECT_EQ(w.read(kCentre + 0x10000, 0x10000), w.read(data, 0x10000));
    EXPECT_EQ(w.read(kCentre - 0x20000, 0x10000), w.read(data + 0x101, 0x10000));
}

// Where the test 3 units' copies lie relative to the centre: above it for thread 0, below it for
// thread 1.
constexpr std::int64_t kLow0 = 0x101015, kLow1 = -0x103DEB;

// For test 3 the level picks the unit, so each level from 50 to 100 has a row per thread. The rows
// of tests 4 to 6 use levels such as 37, 0 and 55 to show that these tests run at levels test 3
// has no unit for.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, PeakStressUnits,
    ::testing::Values(
        UnitCase{"x100t0", {"3", "100", "1", "0"}, "peakX100_0", kLow0, 7636, 2, counts(240, 240, 60, 0)},
        UnitCase{"x90t0", {"3", "90", "1", "0"}, "peakX90_0", kLow0, 7638, 2, counts(240, 240, 60, 1)},
        UnitCase{
            "x80t0", {"3", "80", "1", "0"}, "peakX80_0", kLow0, 7636, 2, counts(2, 2, 1, 1), false, true},
        UnitCase{"x70t0", {"3", "70", "1", "0"}, "peakX70_0", kLow0, 7652, 2, counts(240, 240, 60, 8)},
        UnitCase{"x60t0", {"3", "60", "1", "0"}, "peakX60_0", kLow0, 7680, 2, counts(240, 240, 60, 42)},
        UnitCase{"x50t0", {"3", "50", "1", "0"}, "peakX50_0", kLow0, 7672, 2, counts(240, 240, 60, 0), true},
        UnitCase{"x100t1", {"3", "100", "1", "1"}, "peakX100_1", kLow1, 7636, 2, counts(240, 240, 0, 0)},
        UnitCase{"x90t1", {"3", "90", "1", "1"}, "peakX90_1", kLow1, 7636, 2, counts(240, 240, 0, 0)},
        UnitCase{"x80t1", {"3", "80", "1", "1"}, "peakX80_1", kLow1, 7636, 2, counts(240, 240, 0, 0)},
        UnitCase{"x70t1", {"3", "70", "1", "1"}, "peakX70_1", kLow1, 7652, 2, counts(240, 240, 0, 8)},
        UnitCase{"x60t1", {"3", "60", "1", "1"}, "peakX60_1", kLow1, 7668, 2, counts(238, 238, 0, 42)},
        UnitCase{"x50t1", {"3", "50", "1", "1"}, "peakX50_1", kLow1, 7672, 2, counts(240, 240, 0, 0), true},
        UnitCase{"w0", {"4", "37", "0", "0"}, "peakW0", 0x101016, 7634, 4, counts(240, 120, 0, 0)},
        UnitCase{"w1", {"4", "100", "1", "1"}, "peakW1", -0x103DEB, 7636, 4, counts(240, 240, 0, 0)},
        UnitCase{"z0", {"5", "0", "1", "0"}, "peakZ0_test5", 0x101020, 6465, 8, counts(204, 0, 0, 0, 204)},
        UnitCase{"z1", {"5", "100", "1", "1"}, "peakZ1_test5", -0x103DE0, 6465, 8, counts(204, 0, 0, 0, 204)},
        UnitCase{
            "z0pmax", {"6", "55", "0", "0"}, "peakZ0_test6", 0x101020, 6465, 8, counts(204, 0, 0, 0, 204)},
        UnitCase{
            "z1pmax", {"6", "100", "1", "1"}, "peakZ1_test6", -0x103DE0, 6465, 8, counts(204, 0, 0, 0, 204)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pinning --------------------------------------------------------------------------------------

struct PinCase {
    // Group and processor as typed on the command line; the two numbers after them are the
    // simulated group and the bit within it that the worker must end up on.
    const char* group;
    const char* processor;
    unsigned short hostGroup;
    unsigned bit;
};

class PeakStressPinning : public PeakStress, public ::testing::WithParamInterface<PinCase> {};

// The processor within its group and the group as given; a number past them is refused (above).
TEST_P(PeakStressPinning, TakesTheProcessorWithinItsGroup) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    const PinCase& c = GetParam();
    // Thread index 0 of test 5 selects peakZ0_test5. A short run is enough, since only the
    // affinity is read.
    auto w = inKernel({"806F0", "5", "100", c.group, c.processor, "1", "0"}, "peakZ0_test5", 50ms);
    EXPECT_EQ(w->allowedCpus(), hostCpusOf(c.hostGroup, c.bit));
}

// 39 is the last processor of a 40-wide group. The row for group 1 tells numbering within the
// group from numbering across the machine, where the same processor would come after the 40 of
// group 0.
INSTANTIATE_TEST_SUITE_P(Table, PeakStressPinning,
                         ::testing::Values(PinCase{"0", "0", 0, 0}, PinCase{"0", "39", 0, 39},
                                           PinCase{"1", "6", 1, 6}));

// --- the level-50 throttle -------------------------------------------------------------------------

TEST_F(PeakStress, Level50SleepsOncePer53000CallbacksNeverOnTheFirst) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the units cannot run here";
    auto l = launch({"806F0", "3", "50", "0", "2", "0", "0"});
    // The thread 0 unit of level 50, one of the two test 3 units that run in place.
    l.stopAt = "peakX50_0";
    // Every sleep is made to fail at once, so that each is seen and none takes time.
    l.failures.push_back({kClockNanosleep, -1, 0, 0, EINVAL});
    Worker w(l);
    ASSERT_TRUE(w.runFor(1500ms)) << w.output();
    // The mangled name is needed because the counter sits in an unnamed namespace inside
    // vorn::workers. It is read as four raw bytes and copied into an integer below.
    const auto calls = w.read(w.symbol("_ZN4vorn7workers12_GLOBAL__N_113throttleCallsE"), 4);
    std::uint32_t count = 0;
    std::memcpy(&count, calls.data(), 4);
    // Exactly 53000 would not do: the worker may have stopped before the sleep belonging to that
    // call, and nothing would have been seen.
    ASSERT_GT(count, 53000u) << "too few passes to see a sleep";
    const std::uint64_t sleeps = w.failedCalls();
    // Stopped between a 53000th call and its sleep, that sleep is still to come.
    if (count % 53000 == 0) {
        // At 106000 calls, for example, either 2 sleeps or 1 is right.
        EXPECT_TRUE(sleeps == count / 53000 || sleeps + 1 == count / 53000) << count << " " << sleeps;
    } else {
        // At 120000 calls the division gives 2. A worker that also slept on its first call would
        // show 3 and fail.
        EXPECT_EQ(sleeps, count / 53000) << count;
    }
}

// Argument 2 of mmap is the protection, and 7 is read 1 + write 2 + execute 4. The full mask makes
// only that exact combination fail, so the segment is still placed and the worker reaches the
// message for the aux page instead of the one for the segment.
TEST_F(PeakStress, RefusedAuxPageIsReported) {
    if (lacksAvx512()) GTEST_SKIP() << "this processor lacks AVX-512F/VL: the page is placed past that check";
    auto l = launch({"806F0", "3", "100", "0", "0", "0", "0"});
    // Only the worker's own memory is mapped readable, writable and executable at once.
    l.failures.push_back({kMmap, 2, ~std::uint64_t{0}, 7, ENOMEM});
    Worker w(l);
    EXPECT_EQ(w.waitExit(20s), -1);
    EXPECT_EQ(w.output(), "ERROR: aux memory allocation failed.\n");
}

}  // namespace
