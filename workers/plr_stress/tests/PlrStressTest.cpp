// plr_stress as it runs: the real executable, installed in a test's own folder, over the real
// driver host on a simulated machine; workers watched and always killed by kinspect.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "testing/DriverHost.h"
#include "testing/WorkerMachine.h"
#include "workers/kview/KView.h"
#include "workers/kview/WorkerTesting.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::kinspect::hostCpusOf;
using vorn::kinspect::lane;
using vorn::kinspect::Launch;
using vorn::kinspect::Worker;
using namespace std::chrono_literals;

using vorn::kinspect::kCentre;
using vorn::kinspect::kMapFixedNoReplace;

// Digits come out in upper case after a lower-case "0x", as in "0xA700". The profile edits below
// use it to write their numbers as strings.
std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

// A missing file gives an empty string, so a comparison with expected contents fails without a
// separate check for existence.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test calls Start itself, because the profile and its edits differ from test to test.
// Workers are then run to their end (run), stopped at a unit's entry (enterUnit) or left in the
// kernel for a while (inKernel). The test keeps its own library session open meanwhile, so msr can
// read the simulated registers before, during and after a worker's life. Files left by workers are
// looked up in the installation folder through file.
class PlrStress : public ::testing::Test {
  protected:
    // A state folder, an installation folder holding plr_stress, and the machine `profile` as
    // `edit` leaves it; the test holds the driver host for its whole run.
    void Start(const std::function<void(json&)>& edit = {}, const std::string& profile = "pellor-s",
               bool libraryStarts = true) {
        char folder[] = "/tmp/plr-stress-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        install_ = root_ / "install";
        // The chmod below fixes the mode whatever the umask is. trustedFolder refuses a folder
        // that group or others may write, and also one not owned by root, so the tests that expect
        // a change or a restore depend on the user they run as.
        fs::create_directories(install_);
        ::chmod(install_.c_str(), 0755);
        fs::copy_file(fs::path(VORN_BIN_DIR) / "plr_stress", install_ / "plr_stress");
        ::setenv("QUORL_STATE_DIR", (root_ / "state").c_str(), 1);
        json p = vorn::platform::MachineProfile::load(profile).raw();
        p["load"] = 0.25;
        // The edit comes after the default load is set, so a test may override that as well.
        if (edit) edit(p);
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before it is loaded again below.
        std::ofstream(root_ / "profile.json") << p.dump(2);
        ::setenv("QUORL_MACHINE_PROFILE", (root_ / "profile.json").c_str(), 1);
        vorn::platform::MachineProfile::useForThisProcess(
            vorn::platform::MachineProfile::load((root_ / "profile.json").string()));
        ;
        // The path has to be set before PlexaInitialize, which installs the driver from it.
        vorn::test::setDriverPath(std::string(VORN_BIN_DIR) + "/Plexadrv");
        // The test's own start installs the driver; where the driver refuses the processor it
        // fails (and keeps the driver), as the workers' starts will.
        const auto started = PlexaInitialize();
        // A test that passes false expects the start to fail, so the status is not checked for it.
        if (libraryStarts) {
            ASSERT_EQ(started, 1u);
        }
    }

    void TearDown() override {
        // Closes every start this process still holds; the loop ends at the first answer other
        // than 1. The driver service is removed after that.
        while (PlexaTerminate() == 1) {
        }
        vorn::test::removeDriverService();
        ::unsetenv("QUORL_RECORD_PROCESSES");
        ::unsetenv("QUORL_TEST_CLOCK");
        std::error_code ec;
        // root_ stays empty when mkdtemp fails in Start, and TearDown runs even then.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    std::string exe() const { return (install_ / "plr_stress").string(); }

    Launch launch(std::vector<std::string> args) const {
        Launch l;
        // LeakSanitizer cannot stop a traced process at its exit; the workers' own leak checks
        // are of no interest here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // Options from the environment are kept and the leak setting is appended; with none set,
        // the string is just ":detect_leaks=0".
        l.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
        l.argv = {exe()};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        return l;
    }

    struct Result {
        // An empty code is unequal to every int, so a worker that gives no exit code fails the
        // comparison in the test.
        std::optional<int> code;
        std::string output;
    };

    // A form that ends by itself.
    Result run(std::vector<std::string> args) {
        Worker w(launch(std::move(args)));
        // The output is taken after the wait, so it holds what the worker printed up to its end.
        auto code = w.waitExit(20s);
        return {code, w.output()};
    }

    // A worker stopped as it enters its unit.
    std::unique_ptr<Worker> enterUnit(std::vector<std::string> args, const std::string& unit) {
        auto l = launch(std::move(args));
        l.stopAt = unit;
        return std::make_unique<Worker>(l);
    }

    // A worker in its kernel: stopped as it enters `unit`, then run for 200 ms.
    std::unique_ptr<Worker> inKernel(std::vector<std::string> args, const std::string& unit) {
        auto w = enterUnit(std::move(args), unit);
        // A non-fatal check, as this function returns a value: the test goes on with the worker,
        // and the failure shows what it had printed.
        EXPECT_TRUE(w->runFor(200ms)) << w->output();
        return w;
    }

    static std::uint64_t msr(std::uint32_t number) {
        // Zero initialisation selects processor 0, the one the workers' readMsr and writeMsr use
        // too.
        MSRRecord r{};
        r.msr = number;
        EXPECT_EQ(ReadMSR(&r), 1u) << hex(number);
        return (std::uint64_t{r.hiContent} << 32) | r.loContent;
    }

    fs::path file(const char* name) const { return install_ / name; }

    fs::path root_, install_;
};

// Changes the value a register has when the simulated machine starts, so it works only from the
// edit passed to Start. The power unit is 1/8 W here, so a TDP of 125 W is written as 125 * 8 =
// 1000 to 0x614.
void setMsrReset(json& p, const char* msr, std::uint64_t value) {
    p["msr"][msr]["reset"] = hex(value);
}

// pellor-s's 0x610: PL1 field 0x208 (65 W at PU 3), window field 0x6E, PL2 and upper bits set.
constexpr std::uint64_t kPowerLimit = 0x0042828A00DC8208;

// --- argument forms ---------------------------------------------------------------------------

struct FormCase {
    std::vector<std::string> args;
    int code;
    std::string output;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << "plr_stress";
    // The quotes keep empty and padded arguments such as '' and ' +7 ' readable in a failure
    // message.
    for (const auto& a : c.args) *os << " '" << a << "'";
}

class PlrStressForms : public PlrStress, public ::testing::WithParamInterface<FormCase> {};

// A refused form must leave no trace: the exact output and exit code are compared, the limit
// register is read before and after, and none of the three files may appear. The missing lock file
// also shows that changeOnce did not get as far as creating it.
TEST_P(PlrStressForms, RefusedBeforeAnythingIsTouched) {
    Start();
    const auto before = msr(0x610);
    const auto r = run(GetParam().args);
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.output, GetParam().output);
    EXPECT_EQ(msr(0x610), before);
    EXPECT_FALSE(fs::exists(file("pl_lock.json")));
    EXPECT_FALSE(fs::exists(file("workload_reset.json")));
    EXPECT_FALSE(fs::exists(file("workload_powerlevels.json")));
}

// `given` leaves out the program name, so a bare call reports 0. The text says "Expected 6" even
// for the counts that come near the other forms.
std::string count(int given) {
    return "ERROR: Invalid number of parameters specified. Expected 6, given " + std::to_string(given) +
           ".\n"
           "Usage: plr_stress <test> <level> <processor group> <logical processor> <SMT flag> <thread "
           "index>\n"
           "       plr_stress s | r\n"
           "       plr_stress t|tdp <big-core count> <big-core switch> <small-core count> <small-core switch>"
           " <SMT flag> <level>\n";
}
const char kTests[] = "1 to 8, 10, 12 or 13";
// The second line is the text terminateHardwareAccess prints when PlexaTerminate answers anything
// but 1. It belongs to the expected output of a test number that has no unit.
const char kNot[] = "** Not implemented **\nUnable to terminate the PLEXALIB library\n";
const char kLevels[] = "50, 60, 70, 80, 90 or 100";
const char kSaveOrRestore[] = "s (save the power levels) or r (restore them)";

// A number outside what the worker takes, named with what was typed.
std::string invalid(const std::string& what, const std::string& text, const std::string& expected) {
    return "ERROR: Invalid " + what + " \"" + text + "\". Expected " + expected + ".\n";
}

// Tests 6 and 7 give this text when no event named "pmax" exists. PlrStressPlacedFirst creates the
// event to get past it.
std::string noPmax(int test) {
    return "ERROR: Test " + std::to_string(test) +
           " needs the event \"pmax\", which does not exist: tests 6 and 7 run only while the main "
           "program's pmax cycle holds it.\n";
}

// Several rows guard against numbers being cut or read loosely. 4294967299 is 2^32 + 3 and
// 4294967396 is 2^32 + 100, so a parser that kept 32 bits would take them for test 3 and level
// 100. "+7", "07" and " +7 " are refused because a number must be written plainly. Logical
// processors are numbered across the whole machine, 64 to a group, so group 1 takes 64 to 127 and
// refuses 6.
INSTANTIATE_TEST_SUITE_P(
    Table, PlrStressForms,
    ::testing::Values(
        FormCase{{}, 1, count(0)}, FormCase{{"s", "x"}, 1, count(2)},
        // The mode words are matched whole, never by their first letter.
        FormCase{{"x"}, 1, invalid("mode", "x", kSaveOrRestore)},
        FormCase{{"salad"}, 1, invalid("mode", "salad", kSaveOrRestore)},
        FormCase{{"rubbish"}, 1, invalid("mode", "rubbish", kSaveOrRestore)},
        FormCase{{"S"}, 1, invalid("mode", "S", kSaveOrRestore)},
        FormCase{{""}, 1, invalid("mode", "", kSaveOrRestore)},
        FormCase{{"x", "8", "1", "16", "0", "1", "90"}, 1, invalid("mode", "x", "t or tdp")},
        FormCase{{"tx", "8", "1", "16", "0", "1", "90"}, 1, invalid("mode", "tx", "t or tdp")},
        FormCase{{"td", "8", "1", "16", "0", "1", "90"}, 1, invalid("mode", "td", "t or tdp")},
        FormCase{{"tdpx", "8", "1", "16", "0", "1", "90"}, 1, invalid("mode", "tdpx", "t or tdp")},
        FormCase{{"3", "100", "0", "0", "0"}, 1, count(5)},
        FormCase{{"9", "100", "0", "0", "0", "0"}, 1, invalid("test number", "9", kTests)},
        FormCase{{"11", "100", "0", "0", "0", "0"}, 1, invalid("test number", "11", kTests)},
        FormCase{{"4294967299", "100", "0", "2", "1", "0"}, 1, invalid("test number", "4294967299", kTests)},
        FormCase{
            {"99999999999", "100", "0", "2", "1", "0"}, 1, invalid("test number", "99999999999", kTests)},
        FormCase{{"3", "4294967396", "0", "2", "1", "0"}, 1, invalid("level", "4294967396", kLevels)},
        FormCase{{"3", "55", "0", "2", "1", "0"}, 1, invalid("level", "55", kLevels)},
        FormCase{{"3", "-100", "0", "2", "1", "0"}, 1, invalid("level", "-100", kLevels)},
        FormCase{{"3", "100", "65536", "2", "1", "0"}, 1, invalid("processor group", "65536", "0 to 65535")},
        FormCase{{"3", "100", "0", "70", "1", "0"},
                 1,
                 invalid("logical processor", "70", "0 to 63 (processor group 0)")},
        FormCase{{"3", "100", "1", "6", "1", "0"},
                 1,
                 invalid("logical processor", "6", "64 to 127 (processor group 1)")},
        FormCase{{"3", "100", "0", "-1", "1", "0"},
                 1,
                 invalid("logical processor", "-1", "0 to 63 (processor group 0)")},
        FormCase{{"3", "100", "0", "2", "2", "0"}, 1, invalid("SMT flag", "2", "0 or 1")},
        FormCase{{"3", "100", "0", "2", "1", "-1"}, 1, invalid("thread index", "-1", "0 or 1")},
        FormCase{{"t", "99999", "1", "0", "0", "1", "90"}, 1, invalid("big-core count", "99999", "0 to 16")},
        FormCase{{"t", "8", "2", "0", "0", "1", "90"}, 1, invalid("big-core switch", "2", "0 or 1")},
        FormCase{{"tdp", "8", "1", "-1", "0", "1", "90"}, 1, invalid("small-core count", "-1", "0 to 16")},
        FormCase{{"t", "8", "1", "0", "0", "1", "95"}, 1, invalid("level", "95", kLevels)},
        FormCase{{"word", "100", "0", "0", "0", "0"},
                 1,
                 "ERROR: Invalid test number \"word\". Expected a whole number.\n"},
        FormCase{{"1", "70", "0", "1", "0", "1"}, 1, kNot},
        FormCase{{"7", "70", "0", "1", "0", "1"}, 1, noPmax(7)},
        FormCase{{"+7", "70", "0", "1", "0", "1"},
                 1,
                 "ERROR: Invalid test number \"+7\". Expected a whole number.\n"},
        FormCase{{"07", "70", "0", "1", "0", "1"},
                 1,
                 "ERROR: Invalid test number \"07\". Expected a whole number.\n"},
        FormCase{{" +7 ", "70", "0", "1", "0", "1"},
                 1,
                 "ERROR: Invalid test number \" +7 \". Expected a whole number.\n"},
        FormCase{{" +7xyz", "70", "0", "1", "0", "1"},
                 1,
                 "ERROR: Invalid test number \" +7xyz\". Expected a whole number.\n"},
        FormCase{{"6", "70", "0", "1", "0", "1"}, 1, noPmax(6)},
        FormCase{{"8", "100", "0", "1", "0", "1"}, 1, kNot}));

// Tests without a unit place the segment first and, for 6 and 7, find "pmax" before they say so.
struct PlacedFirstCase {
    std::vector<std::string> args;
    // Whether the test creates the "pmax" event before it starts the worker.
    bool pmax;
    int code;            // with the segment placed
    std::string output;  // likewise
};

void PrintTo(const PlacedFirstCase& c, std::ostream* os) {
    *os << "plr_stress";
    for (const auto& a : c.args) *os << " '" << a << "'";
    *os << (c.pmax ? " with pmax" : "");
}

class PlrStressPlacedFirst : public PlrStress, public ::testing::WithParamInterface<PlacedFirstCase> {};

// Runs each argument list twice. The first worker gets its segment and must end with the row's own
// message. The second is refused the segment and must report that instead, which shows that the
// placement comes before both the "pmax" check and the "Not implemented" answer.
TEST_P(PlrStressPlacedFirst, ThenSayNotImplemented) {
    Start();
    const auto& c = GetParam();
    vorn::win::HANDLE event = nullptr;
    // The event is created before the first worker and closed after the second one has ended, so
    // both find it under its name.
    if (c.pmax) event = vorn::win::CreateEventW(nullptr, vorn::win::TRUE, vorn::win::FALSE, L"pmax");
    {
        Worker w(launch(c.args));
        EXPECT_EQ(w.waitExit(20s), c.code);
        EXPECT_EQ(w.output(), c.output);
    }
    auto refused = launch(c.args);
    // Makes the worker's mmap calls at an exact address fail with ENOMEM, so no place for the
    // segment can be had.
    refused.failures.push_back({9, 3, kMapFixedNoReplace, kMapFixedNoReplace, ENOMEM});
    Worker w(refused);
    EXPECT_EQ(w.waitExit(20s), -1);
    EXPECT_EQ(w.output(), "ERRPR: segment memory allocation failed.\n");
    if (event != nullptr) vorn::win::CloseHandle(event);
}

// The last row has no event and expects the "pmax" message, while the same test number with the
// event gets as far as "Not implemented".
INSTANTIATE_TEST_SUITE_P(Table, PlrStressPlacedFirst,
                         ::testing::Values(PlacedFirstCase{{"1", "70", "0", "1", "0", "1"}, false, 1, kNot},
                                           PlacedFirstCase{{"7", "70", "0", "1", "0", "1"}, true, 1, kNot},
                                           PlacedFirstCase{{"6", "100", "0", "1", "0", "1"}, true, 1, kNot},
                                           PlacedFirstCase{
                                               {"7", "100", "0", "1", "0", "1"}, false, 1, noPmax(7)}));

// --- the worker's own form of the SDK -------------------------------------------------------------

// The worker's start ends after the hypervisor probe: with the Plexa trace on, a machine with an
// SDEV table shows the probe and no SDEV check.
TEST_F(PlrStress, ItsLibraryStartLooksForNoSdevTable) {
    Start({}, "pellor-s-sdev");
    // "debug.conf" is read from the working folder, which the worker takes from this process.
    std::ofstream(file("debug.conf")) << "Plexa:TraceType<Al>\nPlexa:OutputType<Co>\n";
    // The working folder belongs to the whole process, so it is put back before any check, and
    // later tests do not start in a folder that TearDown has deleted.
    const auto back = fs::current_path();
    fs::current_path(install_);
    const auto r = run({"s"});
    fs::current_path(back);
    EXPECT_EQ(r.code, 0) << r.output;
    // Finding the probe's line proves that the trace was on. Without it, the absence of the SDEV
    // line below would prove nothing.
    EXPECT_NE(r.output.find("HyperV value : 0"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SDEVACPITableChecked"), std::string::npos) << r.output;
}

// --- a library that does not start ----------------------------------------------------------------

// The driver refuses a processor of another vendor: the library start answers 0, which is a
// failure like any status but 1. Every form that needs the library says so and stops there.
class PlrStressWithoutLibrary : public PlrStress,
                                public ::testing::WithParamInterface<std::vector<std::string>> {};

// Covers the save, worker and restore forms with one expected output. The reset file is planted
// first and compared byte for byte afterwards: the restore form has something it could act on and
// must leave it alone, and the worker form must not replace it.
TEST_P(PlrStressWithoutLibrary, SaysSoTouchesNothingAndEndsWithOne) {
    // The false tells Start that the test's own library start is expected to fail on this profile
    // too.
    Start({}, "pellor-s-othervendor", false);
    std::ofstream(file("workload_reset.json")) << R"({"PL1": 50.0, "PL1Time": 3})";
    const auto r = run(GetParam());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, "Unable to initialize the PLEXALIB library 0\ndriver init failed\n");
    EXPECT_FALSE(fs::exists(file("pl_lock.json")));
    EXPECT_FALSE(fs::exists(file("workload_powerlevels.json")));
    EXPECT_EQ(slurp(file("workload_reset.json")), R"({"PL1": 50.0, "PL1Time": 3})");
}

INSTANTIATE_TEST_SUITE_P(Forms, PlrStressWithoutLibrary,
                         ::testing::Values(std::vector<std::string>{"s"},
                                           std::vector<std::string>{"3", "100", "0", "1", "1", "0"},
                                           std::vector<std::string>{"r"}));

// --- catalogue ----------------------------------------------------------------------------------

struct CatalogueCase {
    const char* name;
    // The full signature with its stepping, as the profile wants it; the expected text shows it
    // without the stepping.
    const char* signature;
    std::uint32_t host;
    std::uint32_t tdp;
    const char* expected;
};

void PrintTo(const CatalogueCase& c, std::ostream* os) {
    *os << c.name;
}

class PlrStressCatalogue : public PlrStress, public ::testing::WithParamInterface<CatalogueCase> {};

// Shapes the machine to the case through the three values lookUp compares. The second run finds
// the first one's file and must overwrite it with the same bytes, so nothing may be appended and
// no text may depend on the run.
TEST_P(PlrStressCatalogue, WritesTheRowOfThePlatformTwiceAlike) {
    const auto& c = GetParam();
    Start([&](json& p) {
        p["signature"] = c.signature;
        p["pci"]["0:0.0"]["device"] = hex(c.host);
        setMsrReset(p, "0x614", c.tdp * 8);
    });
    for (int i = 0; i < 2; ++i) {
        const auto r = run({"s"});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(slurp(file("workload_powerlevels.json")), c.expected);
    }
}

// The expected texts are compared whole, so key order and indentation count; the keys are sorted
// by nlohmann::json. Numbers are decimal: 45159 is 0xB067, 42752 is 0xA700 and 42880 is 0xA780.
// "row2" lacks levels 50 and 60, because its table entries are 0. "unknown" has no row at 95 W:
// its core counts are 0, its graphics id is the one read from the device, and "turboenabled" is
// absent.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlrStressCatalogue,
    ::testing::Values(
        CatalogueCase{
            "row1", "0xB0671", 0xA700, 125,
            "{\n    \"bigcores\": 8,\n    \"cpuid\": 45159,\n    \"cpuname\": \"Pellor S Quorl Processor\",\n"
            "    \"graphicsid\": 42880,\n    \"hostid\": 42752,\n    \"power_levels\": [\n        50,\n"
            "        60,\n        70,\n        80,\n        90,\n        100\n    ],\n"
            "    \"smallcores\": 16,\n    \"tdp\": 125,\n    \"turboenabled\": 1\n}\n"},
        CatalogueCase{
            "row2", "0xB0671", 0xA700, 35,
            "{\n    \"bigcores\": 8,\n    \"cpuid\": 45159,\n    \"cpuname\": \"Pellor S Quorl Processor\",\n"
            "    \"graphicsid\": 42880,\n    \"hostid\": 42752,\n    \"power_levels\": [\n        70,\n"
            "        80,\n        90,\n        100\n    ],\n"
            "    \"smallcores\": 16,\n    \"tdp\": 35,\n    \"turboenabled\": 1\n}\n"},
        CatalogueCase{
            "row3", "0xB0671", 0xA700, 65,
            "{\n    \"bigcores\": 8,\n    \"cpuid\": 45159,\n    \"cpuname\": \"Pellor S Quorl Processor\",\n"
            "    \"graphicsid\": 42880,\n    \"hostid\": 42752,\n    \"power_levels\": [\n        50,\n"
            "        60,\n        70,\n        80,\n        90,\n        100\n    ],\n"
            "    \"smallcores\": 16,\n    \"tdp\": 65,\n    \"turboenabled\": 1\n}\n"},
        CatalogueCase{
            "unknown", "0xB0671", 0xA700, 95,
            "{\n    \"bigcores\": 0,\n    \"cpuid\": 45159,\n    \"cpuname\": \"Pellor S Quorl Processor\",\n"
            "    \"graphicsid\": 42880,\n    \"hostid\": 42752,\n    \"power_levels\": [\n        100\n    "
            "],\n"
            "    \"smallcores\": 0,\n    \"tdp\": 95\n}\n"},
        // Rows 5 and 6 match alike: the first wins (its graphics id, A7A0, also equals row 6's);
        // rows 7 and 9 likewise, whatever the graphics device.
        CatalogueCase{
            "row5", "0xB06A2", 0xA707, 45,
            "{\n    \"bigcores\": 4,\n    \"cpuid\": 45162,\n    \"cpuname\": \"Pellor P Quorl Processor\",\n"
            "    \"graphicsid\": 42912,\n    \"hostid\": 42759,\n    \"power_levels\": [\n        50,\n"
            "        60,\n        70,\n        80,\n        90,\n        100\n    ],\n"
            "    \"smallcores\": 8,\n    \"tdp\": 45,\n    \"turboenabled\": 1\n}\n"},
        CatalogueCase{
            "row7", "0xB06A2", 0xA707, 28,
            "{\n    \"bigcores\": 4,\n    \"cpuid\": 45162,\n    \"cpuname\": \"Pellor P Quorl Processor\",\n"
            "    \"graphicsid\": 42912,\n    \"hostid\": 42759,\n    \"power_levels\": [\n        50,\n"
            "        60,\n        70,\n        80,\n        90,\n        100\n    ],\n"
            "    \"smallcores\": 8,\n    \"tdp\": 28,\n    \"turboenabled\": 1\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- one-time change and restore --------------------------------------------------------------

TEST_F(PlrStress, WinnerSetsPl1AndWindowRestoreGivesTheRegistersBackBitExactly) {
    Start([](json& p) { setMsrReset(p, "0x614", 125 * 8); });  // row 1
    // Both registers are kept whole, so the restore can be compared bit by bit and not just by its
    // fields.
    const auto limit = msr(0x610), misc = msr(0x1A0);
    {
        // The row holds 117.87763 W for level 70, and the register ends up at 118 W, since
        // changeOnce takes whole watts. Stopping at the unit's entry means the change has already
        // been made.
        auto w = enterUnit({"3", "70", "0", "1", "0", "1"}, "plrUnit3");
        const auto changed = msr(0x610);
        EXPECT_EQ(changed & 0x7FFF, 944u);  // 118 W at 1/8 W
        EXPECT_EQ((changed >> 17) & 0x7F, 8u);
        // 0xFE7FFF covers the two fields a run may change, bits 14:0 and 23:17. The bits between
        // them and the upper half must equal the start value.
        EXPECT_EQ(changed & ~std::uint64_t{0xFE7FFF}, limit & ~std::uint64_t{0xFE7FFF});
        EXPECT_TRUE(fs::exists(file("pl_lock.json")));
        // 65.0 is field 0x208 = 520 divided by 8. The extra parentheses keep the macro from
        // splitting the braced list at its commas.
        EXPECT_EQ(json::parse(slurp(file("workload_reset.json"))),
                  (json{{"PL1", 65.0}, {"PL1Time", 0x6E}, {"turboenabled", 1}}));
    }  // the winner is killed here, as Vorn ends a run
    auto r = run({"r"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(msr(0x610), limit);
    EXPECT_EQ(msr(0x1A0), misc);
    EXPECT_FALSE(fs::exists(file("pl_lock.json")));
    EXPECT_FALSE(fs::exists(file("workload_reset.json")));
    // With the reset file gone, the form ends with 0 and writes no register.
    r = run({"r"});  // nothing left to restore
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(msr(0x610), limit);
}

// A limit with a fraction shows that the record does not pass through whole watts. Field 500 is
// 62.5 W; recorded as 62 it would come back as 496, and the last comparison would fail.
TEST_F(PlrStress, ResetFileHoldsTheExactPriorLimit) {
    Start([](json& p) {
        setMsrReset(p, "0x614", 125 * 8);
        setMsrReset(p, "0x610", (kPowerLimit & ~std::uint64_t{0x7FFF}) | 500);  // 62.5 W
    });
    const auto limit = msr(0x610);
    { auto w = enterUnit({"3", "90", "0", "0", "0", "0"}, "plrUnit3"); }
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json")))["PL1"], 62.5);
    // 122 W, from the row's 122.29254 W for level 90.
    EXPECT_EQ(msr(0x610) & 0x7FFF, 122u * 8);
    EXPECT_EQ(run({"r"}).code, 0);
    EXPECT_EQ(msr(0x610), limit);
}

// Checks the lock under a real race. The recorded PL1 must be the 65 W from before either worker:
// a second worker that also recorded and changed would have found 111 W in the register.
TEST_F(PlrStress, TwoWorkersAtOnceMakeOneChange) {
    Start([](json& p) { setMsrReset(p, "0x614", 125 * 8); });
    // Each worker is traced from its own thread, so both start and race for the lock together.
    std::uint64_t r15[2] = {};
    // Each thread writes its own element of r15, and both are joined before the array is read, so
    // no further locking is needed. The worker object ends with the lambda, but its register
    // changes stay in the simulated machine.
    auto watch = [&](int i, std::vector<std::string> args) {
        auto w = inKernel(std::move(args), "plrUnit3");
        r15[i] = w->registers().r15;
    };
    std::thread a(watch, 0, std::vector<std::string>{"3", "50", "0", "0", "0", "0"});
    std::thread b(watch, 1, std::vector<std::string>{"3", "50", "0", "1", "0", "1"});
    a.join();
    b.join();
    // Level 50 of row 1 is 111.46272 W, which gives 111 W or field 888.
    EXPECT_EQ(msr(0x610) & 0x7FFF, 111u * 8);
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json")))["PL1"], 65.0);
    // Both ran the same kernel at the same centre.
    EXPECT_EQ(r15[0], kCentre + 0x10100F);
    EXPECT_EQ(r15[1], kCentre + 0x10100F);
}

TEST_F(PlrStress, LockLeftFromAnEarlierRunChangesNothing) {
    Start([](json& p) { setMsrReset(p, "0x614", 125 * 8); });
    // An empty file is enough, since changeOnce looks at the lock's existence and not at its
    // contents.
    std::ofstream(file("pl_lock.json")).close();
    const auto limit = msr(0x610);
    { auto w = enterUnit({"3", "60", "0", "1", "0", "1"}, "plrUnit3"); }
    EXPECT_EQ(msr(0x610), limit);
    EXPECT_FALSE(fs::exists(file("workload_reset.json")));
    EXPECT_EQ(run({"r"}).code, 0);  // no reset file: nothing written, the lock stays
    EXPECT_TRUE(fs::exists(file("pl_lock.json")));
}

// The planted 50 W stands for the state before a run that was never restored. The worker must keep
// it, though the register now says 65 W, and add just the missing turbo state. The restore then
// goes back to 50 W, which is field 400, and to window 3.
TEST_F(PlrStress, WinnerKeepsThePriorValuesOfAnUnrestoredRun) {
    Start([](json& p) { setMsrReset(p, "0x614", 125 * 8); });
    std::ofstream(file("workload_reset.json")) << R"({"PL1": 50.0, "PL1Time": 3})";
    { auto w = enterUnit({"3", "80", "0", "1", "0", "1"}, "plrUnit3"); }
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json"))),
              (json{{"PL1", 50.0}, {"PL1Time", 3}, {"turboenabled", 1}}));
    EXPECT_EQ(run({"r"}).code, 0);
    EXPECT_EQ(msr(0x610) & 0x7FFF, 400u);
    EXPECT_EQ((msr(0x610) >> 17) & 0x7F, 3u);
}

// Nested half a million deep: a reset file the worker could not write again is no record of prior
// values. A winner replaces it with the values it finds (as it replaces one that is not JSON);
// a restore refuses it (see the refusals below).
const std::string kDeepReset =
    R"({"PL1": 50.0, "PL1Time": 3, "x": )" + std::string(500000, '[') + std::string(500000, ']') + "}";

// The planted text is a little over a million bytes, below the 1 MiB limit of readResetText, so
// the nesting check is what rejects it. Its PL1 of 50 would otherwise be kept as a prior value;
// finding 65 shows that the file was replaced.
TEST_F(PlrStress, WinnerReplacesAResetFileNestedTooDeep) {
    Start([](json& p) { setMsrReset(p, "0x614", 125 * 8); });
    std::ofstream(file("workload_reset.json")) << kDeepReset;
    { auto w = enterUnit({"3", "70", "0", "1", "0", "1"}, "plrUnit3"); }
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json"))),
              (json{{"PL1", 65.0}, {"PL1Time", 0x6E}, {"turboenabled", 1}}));
}

// No row matches at 95 W, but level 100 needs none. The limit is neither changed nor recorded, so
// the reset file holds the turbo state alone.
TEST_F(PlrStress, LevelHundredOnAnUnknownPlatformRunsWithoutChangingTheLimit) {
    Start([](json& p) { setMsrReset(p, "0x614", 95 * 8); });
    const auto limit = msr(0x610);
    { auto w = enterUnit({"3", "100", "0", "1", "0", "1"}, "plrUnit3"); }
    EXPECT_EQ(msr(0x610), limit);
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json"))), (json{{"turboenabled", 1}}));
}

struct EndCase {
    const char* name;
    std::uint32_t tdp;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class PlrStressEnds : public PlrStress, public ::testing::WithParamInterface<EndCase> {};

// These forms end before changeOnce: it creates the lock file ahead of any register write, so a
// missing lock shows that it was not reached. The message is searched for within the output, not
// compared whole.
TEST_P(PlrStressEnds, WithCodeOneAndNothingChanged) {
    Start([&](json& p) { setMsrReset(p, "0x614", GetParam().tdp * 8); });
    const auto limit = msr(0x610);
    const auto r = run(GetParam().args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
    EXPECT_EQ(msr(0x610), limit);
    EXPECT_FALSE(fs::exists(file("pl_lock.json")));
}

// Three ways to have no limit for a level: 55 is no level at all, the 35 W row holds 0 for level
// 50, and 95 W has no row. The last message gives the key in decimal: 45159 is 0xB067 and 42752 is
// 0xA700.
INSTANTIATE_TEST_SUITE_P(
    Table, PlrStressEnds,
    ::testing::Values(
        EndCase{"level55",
                125,
                {"3", "55", "0", "1", "0", "1"},
                "ERROR: Invalid level \"55\". Expected 50, 60, 70, 80, 90 or 100.\n"},
        EndCase{"zeroRow", 35, {"3", "50", "0", "1", "0", "1"}, "failed to get the pl1 level for 50%\n"},
        EndCase{"noRow",
                95,
                {"3", "70", "0", "1", "0", "1"},
                "Unable to find the pl data for cpuid:45159, hostid:42752\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the power unit, readPowerLimit returns false and both forms give up. The save form must
// stop before it opens its file, so not even an empty one may appear.
TEST_F(PlrStress, FailedPowerUnitReadEndsTheFormWithNothingChanged) {
    Start([](json& p) { p["msr"]["0x606"]["fail"] = true; });
    const auto limit = msr(0x610);
    auto r = run({"3", "70", "0", "1", "0", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("RAPL MSR READ FAILED : "), std::string::npos) << r.output;
    r = run({"s"});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(file("workload_powerlevels.json")));
    EXPECT_EQ(msr(0x610), limit);
}

// readPowerLimit returns true with limitKnown false here, so the worker still runs at level 70 but
// leaves the limit out of its record. The register is not compared, because msr's own read of
// 0x610 would fail as well.
TEST_F(PlrStress, FailedLimitReadRecordsAndChangesNoLimit) {
    Start([](json& p) { p["msr"]["0x610"]["fail"] = true; });
    { auto w = enterUnit({"3", "70", "0", "1", "0", "1"}, "plrUnit3"); }
    EXPECT_EQ(json::parse(slurp(file("workload_reset.json"))), (json{{"turboenabled", 1}}));
}

struct RefusalCase {
    const char* name;
    const char* reset;
    // When left null, the test checks just the common prefix of the message.
    const char* reason = nullptr;  // the refusal's reason, where a case checks it
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class PlrStressRestoreRefusals : public PlrStress, public ::testing::WithParamInterface<RefusalCase> {};

// A refused restore keeps the record and the lock, so it can be tried again once the cause is
// gone. The limit is compared too, as a refusal must come before the first register write.
TEST_P(PlrStressRestoreRefusals, KeepBothFiles) {
    Start();
    const auto limit = msr(0x610);
    std::ofstream(file("pl_lock.json")).close();
    std::ofstream(file("workload_reset.json")) << GetParam().reset;
    const auto r = run({"r"});
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can match nowhere but at the start, so this tests for a prefix.
    EXPECT_EQ(r.output.rfind("Unable to restore power levels: ", 0), 0u) << r.output;
    if (GetParam().reason != nullptr) {
        EXPECT_NE(r.output.find(GetParam().reason), std::string::npos) << r.output;
    }
    EXPECT_TRUE(fs::exists(file("pl_lock.json")));
    EXPECT_TRUE(fs::exists(file("workload_reset.json")));
    EXPECT_EQ(msr(0x610), limit);
}

// The rows fail at different stages. "pl1TooLarge" passes the document check and is refused on
// conversion, as 5000 W at 8 units per watt is 40000, above the field's 32767. A window of 200
// exceeds the 7-bit 127 and is refused with the document. kDeepReset lives as long as the process,
// so its c_str() pointer stays valid in the row.
INSTANTIATE_TEST_SUITE_P(Table, PlrStressRestoreRefusals,
                         ::testing::Values(RefusalCase{"notJson", "{\"PL1\": "},
                                           RefusalCase{"pl1WithoutWindow", R"({"PL1": 65.0})"},
                                           RefusalCase{"pl1TooLarge", R"({"PL1": 5000.0, "PL1Time": 8})"},
                                           RefusalCase{"pl1Zero", R"({"PL1": 0.0, "PL1Time": 8})"},
                                           RefusalCase{"windowTooLarge", R"({"PL1": 65.0, "PL1Time": 200})"},
                                           RefusalCase{"turboTwo", R"({"turboenabled": 2})"},
                                           RefusalCase{"array", "[1, 2]"},
                                           RefusalCase{"nestedTooDeep", kDeepReset.c_str(),
                                                       "the reset file's arrays and objects nest deeper than "
                                                       "1000 levels"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- launcher ---------------------------------------------------------------------------------

TEST_F(PlrStress, LauncherStartsOneWorkerPerProcessorOneSecondApart) {
    Start();
    ::setenv("QUORL_RECORD_PROCESSES", (root_ / "spawned.jsonl").c_str(), 1);
    ::setenv("QUORL_TEST_CLOCK", "1", 1);
    // A stale lock would keep the new workers from changing the limit, so the launcher is expected
    // to remove it.
    std::ofstream(file("pl_lock.json")).close();
    const auto r = run({"t", "8", "1", "16", "0", "1", "90"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(fs::exists(file("pl_lock.json")));
    std::ifstream in(root_ / "spawned.jsonl");
    std::vector<json> spawned;
    for (std::string line; std::getline(in, line);) spawned.push_back(json::parse(line));
    // Eight big cores with SMT on make 16 workers. The 16 small cores add none, because their
    // switch is 0.
    ASSERT_EQ(spawned.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        // The first worker is due one second after the start and the last at 16000 ms.
        EXPECT_EQ(spawned[i]["ms"], 1000 * (i + 1));
        EXPECT_EQ(spawned[i]["application"], exe());
        // In order: the executable, test 3, level, group 0, processor, SMT flag and thread index.
        // The index alternates between 0 and 1, so processors 0 and 1 are the two threads of one
        // core.
        EXPECT_EQ(spawned[i]["argv"],
                  (json{exe(), "3", "90", "0", std::to_string(i), "1", std::to_string(i % 2)}));
    }
    EXPECT_EQ(r.output.rfind("Big/Small/Smt : 8/16/1\n", 0), 0u);
    EXPECT_NE(r.output.find("Running WL on core '15' with args : " + exe() + " 3 90 0 15 1 1\nDone...\n"),
              std::string::npos)
        << r.output;
}

// One big core and two small ones, all switched on and without SMT, give three workers: test 12
// for the big core, then test 13 for each small one.
TEST_F(PlrStress, TdpLauncherLoadsBothCoreKindsWithTheTdpTests) {
    Start();
    ::setenv("QUORL_RECORD_PROCESSES", (root_ / "spawned.jsonl").c_str(), 1);
    ::setenv("QUORL_TEST_CLOCK", "1", 1);
    const auto r = run({"tdp", "1", "1", "2", "1", "0", "60"});
    ASSERT_EQ(r.code, 0) << r.output;
    std::ifstream in(root_ / "spawned.jsonl");
    std::vector<std::string> tests;
    for (std::string line; std::getline(in, line);) tests.push_back(json::parse(line)["argv"][1]);
    EXPECT_EQ(tests, (std::vector<std::string>{"12", "13", "13"}));
}

// --- the kernel, seen from outside ------------------------------------------------------------

TEST_F(PlrStress, Test3RunsUnit16InItsCopyPinnedToItsProcessor) {
    Start();
    // The worker was let run for 200 ms first, so the registers are those of a kernel in full
    // swing and not of its set-up.
    auto worker = inKernel({"3", "100", "0", "1", "0", "1"}, "plrUnit3");
    Worker& w = *worker;
    const auto r = w.registers();
    EXPECT_EQ(r.r15, kCentre + 0x10100F);
    // r15 holds the start of the copied code. An instruction pointer within the 7640 bytes from
    // there shows that the worker runs the copy and not the unit in the executable.
    EXPECT_GE(r.rip, r.r15);
    EXPECT_LT(r.rip, r.r15 + 7640);
    EXPECT_EQ(w.allowedCpus(), vorn::test::hostCpusOf(0, 1));
    // One pass is counted from the copy's start. The counts below pin down the instruction mix, so
    // a change to the kernel's code has to be matched here.
    const auto pass = w.countPass(r.r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 240u);
    EXPECT_EQ(pass->store, 120u);
    EXPECT_EQ(pass->load, 60u);
    EXPECT_EQ(pass->longNop, 180u);
    // Fixed points: the accumulators never move.
    for (int x : {0, 1, 4, 5, 8, 9}) EXPECT_EQ(lane(w.vector(x), 1), 0x4000000000000002u) << x;
    for (int x : {2, 3, 6, 7, 10, 11}) EXPECT_EQ(lane(w.vector(x), 0), 0xBFFFFFFFFFFFFFFDu) << x;
    // The block copies hold the record's blocks.
    EXPECT_EQ(w.read(kCentre + 0x10000 + 0x80, 8), std::vector<std::uint8_t>({2, 0, 0, 0, 0, 0, 0, 0x40}));
}

TEST_F(PlrStress, Test12EndsEachPassWithThirteenPausePairs) {
    Start();
    auto worker = inKernel({"12", "100", "0", "0", "0", "0"}, "plrUnit12");
    Worker& w = *worker;
    const auto r15 = w.registers().r15;
    // The copy starts two bytes lower than test 3's 0x10100F, so the entry offset belongs to the
    // unit and cannot be shared between tests.
    EXPECT_EQ(r15, kCentre + 0x10100D);
    const auto pass = w.countPass(r15);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 216u);
    // Equal counts of nop and pause are what the pairs come to; test 3's pass is checked for
    // neither.
    EXPECT_EQ(pass->nop, 13u);
    EXPECT_EQ(pass->pause, 13u);
}

TEST_F(PlrStress, Test10RunsTheSmallCoreLoopInPlace) {
    Start();
    auto worker = inKernel({"10", "100", "0", "0", "0", "0"}, "plrUnit10");
    Worker& w = *worker;
    // The loop is found by its symbol in the executable, as this unit is not run from a copy at
    // r15.
    const auto loop = w.symbol("plrUnit10_loop");
    const auto before = w.registers().rsi;
    const auto pass = w.countPass(loop);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 64u);
    EXPECT_EQ(pass->store, 48u);
    EXPECT_EQ(pass->imul, 31u);
    EXPECT_EQ(pass->pause, 0u);
    const auto after = w.registers().rsi;
    w.countPass(loop);
    // `after` was read at the end of a counted pass, so one more pass must move rsi by exactly 3.
    // `before` was read wherever the 200 ms ended, so for that one the test asks just for growth.
    EXPECT_EQ(w.registers().rsi - after, 3u);
    EXPECT_GT(after, before);
}

TEST_F(PlrStress, Test13EntersItsLoopAfterThreeNops) {
    Start();
    Worker w([&] {
        auto l = launch({"13", "100", "0", "0", "0", "0"});
        // Stops at a label ahead of the loop instead of at the unit's entry, so that the step into
        // the loop can be counted.
        l.stopAt = "plrUnit13_reload";
        return l;
    }());
    const auto loop = w.symbol("plrUnit13_loop");
    vorn::kinspect::PassCounts entry;
    // The step limit keeps a worker that misses the loop from being stepped for ever. The
    // instructions on the way are counted in `entry`, apart from those of a pass.
    ASSERT_TRUE(w.stepTo(loop, 10000, &entry));
    EXPECT_EQ(entry.nop, 3u);
    EXPECT_EQ(entry.fma, 0u);
    const auto pass = w.countPass(loop);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->fma, 64u);
    EXPECT_EQ(pass->store, 48u);
}

TEST_F(PlrStress, ProcessorSeventyIsBitSixOfGroupOne) {
    Start({}, "wendro-80");
    // 70 is 64 + 6, so in group 1 it is bit 6. The expected host processors are worked out from
    // that pair, while the worker is given the number 70.
    const std::string expected = vorn::test::hostCpusOf(1, 6);
    auto worker = inKernel({"3", "100", "1", "70", "0", "0"}, "plrUnit3");
    Worker& w = *worker;
    EXPECT_EQ(w.allowedCpus(), expected);
    EXPECT_EQ(w.registers().r15, kCentre + 0x10100F);
}

// Comparing the whole output shows that the message is printed once, not for each centre that was
// tried.
TEST_F(PlrStress, RefusedSegmentIsReportedOnce) {
    Start();
    auto l = launch({"3", "100", "0", "1", "0", "1"});
    // mmap at an exact address: every centre is refused.
    l.failures.push_back({9, 3, kMapFixedNoReplace, kMapFixedNoReplace, ENOMEM});
    Worker w(l);
    EXPECT_EQ(w.waitExit(20s), -1);
    EXPECT_EQ(w.output(), "ERRPR: segment memory allocation failed.\n");
}

TEST_F(PlrStress, PinningFailureIsReportedAndTheKernelStillRuns) {
    Start();
    // pellor-s has one group: processor 321 is bit 1 of group 5.
    auto worker = inKernel({"3", "100", "5", "321", "0", "1"}, "plrUnit3");
    Worker& w = *worker;
    // 87 is the Windows code for an invalid parameter. Failed pinning is no reason to stop: the
    // worker prints this line and goes on into the same kernel at the same place.
    EXPECT_EQ(w.output(), "SetProcessAffinityMask error 87.\n");
    EXPECT_EQ(w.registers().r15, kCentre + 0x10100F);
}

}  // namespace
