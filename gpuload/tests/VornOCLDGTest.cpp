// VornOCLDG end to end: command lines against configurations of the OpenCL stand-in, checked on
// the console, the exit code and the stand-in's call trace.

#include <pty.h>
#include <termios.h>

#include <iterator>
#include <thread>

#include "gpuload/tests/VornOCLDGFixture.h"

namespace vorn::gpuload {
namespace {

TEST_F(VornOCLDGTest, WithoutPlatformsEndsWithThePlatformMessage) {
    configure(json::array());
    const Outcome r = run({}, /*noVendors=*/true);
    EXPECT_EQ(r.out, std::string(kBanner) + "\n OpenCL Platform not found. Exiting...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 1);
}

// A configuration the stand-in cannot read leaves it without platforms, and says why.
TEST_F(VornOCLDGTest, BrokenStandInConfigurationOffersNoPlatform) {
    std::ofstream(folder_ / "config.json")
        << R"({"platforms": [{"name": "P", "devices": [{"name": "D", "type": "GPX"}]}]})";
    const Outcome r = run({});
    EXPECT_TRUE(r.out.ends_with("\n OpenCL Platform not found. Exiting...\n")) << r.out;
    EXPECT_NE(r.err.find("Quorl OpenCL stand-in: bad configuration"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unknown device type \"GPX\""), std::string::npos) << r.err;
    EXPECT_EQ(r.code, 1);
}

TEST_F(VornOCLDGTest, NamePartMatchingOnlyAPlatformWithoutGpuEndsWithCodeMinusOne) {
    configure(
        json::array({platform("Quorl CPU Graphics", json::array({json{{"name", "Cpu"}, {"type", "CPU"}}})),
                     platform("Other", json::array({gpu("Quorl Discrete Graphics")}))}));
    const Outcome r = run({"-tGEMM"});
    EXPECT_EQ(r.err, "OpenCL error with code -1. Exiting...\n");
    EXPECT_EQ(r.code, 1);
}

// Runs that end at the forced build failure: everything up to the GEMM test is on the console.
struct SelectionCase {
    const char* what;
    std::vector<std::string> args;
    json platforms;
    std::vector<std::string> out;  // in this order
    std::string err;
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.what;
}

class SelectionTest : public VornOCLDGTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, ConsoleAndExitCode) {
    const SelectionCase& c = GetParam();
    json platforms = c.platforms;
    for (auto& p : platforms) {
        for (auto& d : p["devices"]) d["build_failure"] = true;
    }
    configure(platforms);
    const Outcome r = run(c.args);
    EXPECT_TRUE(inOrder(r.out, c.out)) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_TRUE(r.out.ends_with(kTestError)) << c.what << "\n" << r.out;
}

const std::vector<std::string> kVariant0 = {"\nSelecting", "1, 32, 8, 1"};

INSTANTIATE_TEST_SUITE_P(
    VornOCLDG, SelectionTest,
    ::testing::Values(
        SelectionCase{
            "two GPUs: index 0 is the one ending in B",
            {"-tGEMM", "-P100", "-C0"},
            json::array({platform("Quorl(R) OpenCL Graphics",
                                  json::array({gpu("Quorl Graphics A"), gpu("Quorl Graphics B")}))}),
            {kBanner, "\n Selected Test - GEMM \n\n", "Number of available platforms: 1\n",
             "Platform names:\n    [0] Quorl(R) OpenCL Graphics\n",
             "    [0] Quorl(R) OpenCL Graphics [Selected]\n",
             "Devices (2; filtered by type CL_DEVICE_TYPE_GPU):\n    [0] Quorl Graphics B [Selected]\n"
             "    [1] Quorl Graphics A\n",
             "    CL_DEVICE_NAME: Quorl Graphics B\n    CL_DEVICE_AVAILABLE: 1\n    CL_DEVICE_VENDOR: ",
             "    CL_DEVICE_MAX_MEM_ALLOC_SIZE: ", "1, 32, 8, 1", kTestError},
            ""},
        SelectionCase{
            "-C50: out of range, then device 0",
            {"-C50"},
            json::array({platform("Quorl(R) OpenCL Graphics",
                                  json::array({gpu("Quorl Graphics A"), gpu("Quorl Graphics B")}))}),
            {"Devices (2; filtered by type CL_DEVICE_TYPE_GPU):\n    [0] Quorl Graphics B\n"
             "    [1] Quorl Graphics A\n",
             "\nSelecting first available device of type CL_DEVICE_TYPE_GPU \n",
             "    [0] Quorl Graphics B [Selected]\n", "CL_DEVICE_NAME: Quorl Graphics B\n"},
            "\nGiven index of device (50) is out of range of available devices (among devices of type "
            "CL_DEVICE_TYPE_GPU)\n"},
        SelectionCase{"-P100 is variant 0", {"-P100"}, kOneGpu, {"1, 32, 8, 1"}, ""},
        SelectionCase{"-P90 is variant 1", {"-P90"}, kOneGpu, {"8, 8, 16, 8"}, ""},
        SelectionCase{"-P80 is variant 2", {"-P80"}, kOneGpu, {"4, 8, 8, 1"}, ""},
        SelectionCase{"-P70 is variant 3, -M/-K/-N change nothing",
                      {"-P70", "-M16", "-K16", "-N16", "-I3", "-k"},
                      kOneGpu,
                      {"2, 16, 8, 4"},
                      ""},
        SelectionCase{
            "an empty -p: the first platform whose last GPU sits on a bus other than 0",
            {"-p"},
            json::array({platform("Alpha Graphics", json::array({gpu("Alpha GPU", 0)})),
                         platform("Delta", json::array({gpu("Delta GPU", nullptr)})),
                         platform("Beta", json::array({gpu("Beta GPU 2", 4), gpu("Beta GPU 1", 0)})),
                         platform("Gamma", json::array({gpu("Gamma GPU", 6)}))}),
            {"Platform names:\n    [0] Alpha Graphics\n    [1] Delta\n    [2] Beta\n    [3] Gamma\n",
             "\n\n\n    [3] Gamma [Selected]\n", "CL_DEVICE_NAME: Gamma GPU\n"},
            ""},
        SelectionCase{"no platform matches: the first platform is used",
                      {"-pNothing"},
                      json::array({platform("First", json::array({gpu("First GPU", 0)})),
                                   platform("Second", json::array({gpu("Second GPU")}))}),
                      {"\n\n\nTrying Selection from available platforms :: \n    [0] First [Selected]\n\n",
                       "CL_DEVICE_NAME: First GPU\n"},
                      "There is no found platform with name containing \"Nothing\" as a substring\n\n"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// -h is no option of this program: like any letter it does not know, or a lone minus, it ends the
// program with 1 before any OpenCL call. Without a console there is no key to press: it ends at once.
TEST_F(VornOCLDGTest, UnknownOptionOrLoneMinusEndsWithOne) {
    configure(kOneGpu);
    for (const char* arg : {"-h", "-x", "-"}) {
        const Outcome r = run({"-tHBM", arg, "-tTRIAD"});
        EXPECT_EQ(r.out, std::string(kBanner) + "\n Selected Test - HBM \n\nUnknown option\n") << arg;
        EXPECT_EQ(r.code, 1) << arg;
        EXPECT_TRUE(trace().empty()) << "no OpenCL call before the options are read";
    }
}

// A number of the options is read whole: a device past 50, a negative one, or a value with trailing
// letters or a fraction is refused with what was typed, before any OpenCL call, and ends the
// program with 1; taken as 0 or as its leading digits it would load a device or a size nobody chose.
TEST_F(VornOCLDGTest, NumbersOfTheOptionsAreReadWhole) {
    configure(kOneGpu);
    const struct {
        const char* arg;
        const char* refusal;
    } cases[] = {
        {"-C51", "ERROR: Invalid -C value \"51\". Expected 0 to 50.\n"},
        {"-C-1", "ERROR: Invalid -C value \"-1\". Expected 0 to 50.\n"},
        {"-c1x", "ERROR: Invalid -c value \"1x\". Expected 0 to 50.\n"},
        {"-C", "ERROR: Invalid -C value \"\". Expected 0 to 50.\n"},
        {"-M16x", "ERROR: Invalid -M value \"16x\". Expected a whole number.\n"},
        {"-N1e3", "ERROR: Invalid -N value \"1e3\". Expected a whole number.\n"},
        {"-I1.5", "ERROR: Invalid -I value \"1.5\". Expected a whole number.\n"},
        // A level is one of the four that have a load, not full load for anything else.
        {"-P75", "ERROR: Invalid -P value \"75\". Expected 70, 80, 90 or 100.\n"},
        {"-P9", "ERROR: Invalid -P value \"9\". Expected 70, 80, 90 or 100.\n"},
        {"-P9O", "ERROR: Invalid -P value \"9O\". Expected 70, 80, 90 or 100.\n"},
        {"-P110", "ERROR: Invalid -P value \"110\". Expected 70, 80, 90 or 100.\n"},
        {"-P", "ERROR: Invalid -P value \"\". Expected 70, 80, 90 or 100.\n"},
        // One spelling per number: no "+", no leading zero.
        {"-P+80", "ERROR: Invalid -P value \"+80\". Expected 70, 80, 90 or 100.\n"},
        {"-P080", "ERROR: Invalid -P value \"080\". Expected 70, 80, 90 or 100.\n"},
        {"-C+1", "ERROR: Invalid -C value \"+1\". Expected 0 to 50.\n"},
        {"-C01", "ERROR: Invalid -C value \"01\". Expected 0 to 50.\n"},
        // Words are matched whole: a test it does not know, or a value after a flag, is refused.
        {"-tgemm", "ERROR: Invalid -t value \"gemm\". Expected HBM, GEMM or TRIAD.\n"},
        {"-t5x", "ERROR: Invalid -t value \"5x\". Expected HBM, GEMM or TRIAD.\n"},
        {"-tHBMx", "ERROR: Invalid -t value \"HBMx\". Expected HBM, GEMM or TRIAD.\n"},
        {"-t", "ERROR: Invalid -t value \"\". Expected HBM, GEMM or TRIAD.\n"},
        {"-kx", "ERROR: Invalid -k value \"x\". Expected nothing after -k.\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"-tHBM", c.arg, "-tTRIAD"});
        EXPECT_EQ(r.out, std::string(kBanner) + "\n Selected Test - HBM \n\n" + c.refusal) << c.arg;
        EXPECT_EQ(r.code, 1) << c.arg;
        EXPECT_TRUE(trace().empty()) << "no OpenCL call before the options are read";
    }
}

// Every argument is read: a word that is no option is refused, and the options after it are not
// left unread ("-P80 x -C99" is refused as "-P80 -C99" is).
TEST_F(VornOCLDGTest, AWordThatIsNoOptionIsRefused) {
    configure(kOneGpu);
    const std::string refusal =
        "\". Expected an option: a \"-\", its letter and its value, such as -tGEMM, -P90 or -C1.\n";
    for (const char* word : {"x", "HBM", "", "P80"}) {
        const Outcome r = run({"-tHBM", word, "-C99"});
        EXPECT_EQ(r.out, std::string(kBanner) + "\n Selected Test - HBM \n\nERROR: Invalid argument \"" +
                             word + refusal)
            << word;
        EXPECT_EQ(r.code, 1) << word;
        EXPECT_TRUE(trace().empty()) << "no OpenCL call before the options are read";
    }
}

// From a console, an unknown option asks for a key and ends when one is pressed (Ctrl-C ends it
// too); either way the console is left in the mode it had.
TEST_F(VornOCLDGTest, UnknownOptionOnAConsoleWaitsForAKey) {
    configure(kOneGpu);
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "a key");
        int console = -1, terminal = -1;
        ASSERT_EQ(::openpty(&console, &terminal, nullptr, nullptr, nullptr), 0);
        ::fcntl(console, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        termios before{};
        ASSERT_EQ(::tcgetattr(terminal, &before), 0);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = start({"-h"}, terminal, out[1], none);
        ::close(out[1]);
        ::close(none);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text.find("Press any key to exit\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            char buffer[1024];
            if (::poll(&fd, 1, 1000) <= 0) continue;
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(text, std::string(kBanner) + "Unknown option\nPress any key to exit\n");
        // It reads keys one by one, without echo, once it waits for one.
        termios waiting{};
        const auto raw = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::tcgetattr(terminal, &waiting) == 0 && (waiting.c_lflag & ICANON) != 0 &&
               std::chrono::steady_clock::now() < raw)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO), 0u);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "it waits for the key";
        if (interrupt) {
            ::kill(pid, SIGINT);
        } else {
            EXPECT_EQ(::write(console, "k", 1), 1);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_EQ(ended, pid) << "the key ends it";
        if (interrupt) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        }
        termios after{};
        ASSERT_EQ(::tcgetattr(terminal, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the console's mode put back";
        char echoed = 0;
        ::fcntl(console, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(::read(console, &echoed, 1), -1) << "the key was not echoed";
        ::close(out[0]);
        ::close(console);
        ::close(terminal);
    }
}

// The program is ended by a kill, as the workload ends it: every line it wrote before is in the
// file its output goes to.
TEST_F(VornOCLDGTest, EveryLineReachesTheFileBeforeTheKill) {
    configure(kOneGpu, {{"trace", ""}});  // launches recorded nowhere and not run: the loop spins
    const auto file = folder_ / "console.txt";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = start({"-tGEMM", "-P90", "-C0"}, none, out, out);
    ::close(out);
    ::close(none);
    const auto console = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string last = "\nSGEMM Test Begins...\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (console().find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = console();
    EXPECT_TRUE(inOrder(
        text, {kBanner, "\n Selected Test - GEMM \n\n", "Number of available platforms: 1\n",
               "Devices (1; filtered by type CL_DEVICE_TYPE_GPU):\n    [0] Quorl Graphics [Selected]\n",
               "    CL_DEVICE_MAX_MEM_ALLOC_SIZE: ",
               "8, 8, 16, 8clcreateBuffer done\ncreated kernels\nSet kernel adrg\n" + last}));
    EXPECT_TRUE(text.ends_with(last)) << text;
}

// HBM's host arrays (two of 1.3 GB) cannot be had under an address-space limit of 2 GiB.
TEST_F(VornOCLDGTest, HbmWithoutHostMemoryEndsWithOne) {
#if defined(VORN_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
    configure(kOneGpu);
    const Outcome r = run({"-tHBM"}, false, rlim_t{2} << 30);
    EXPECT_TRUE(inOrder(r.out, {"\n Selected Test - HBM \n\n", "CL_DEVICE_NAME: Quorl Graphics\n"})) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nUnable to allocate memory. Exiting..")) << r.out;
    EXPECT_EQ(r.out.find("TRIAD"), std::string::npos);
    EXPECT_EQ(r.code, 1);
}

// The lines of the trace from the program's creation on.
std::vector<std::string> fromProgram(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("clCreateProgramWithSource")) return {lines.begin() + i, lines.end()};
    }
    return {};
}

// Level 100: batches of 10000 launches without events, one clFinish per batch.
TEST_F(VornOCLDGTest, GemmLevel100LaunchesInBatches) {
    configure(kOneGpu, {{"launch_limit", 10000}});
    const Outcome r = run({"-tGEMM", "-P100", "-C0"});
    EXPECT_TRUE(inOrder(
        r.out,
        {"\n1, 32, 8, 1clcreateBuffer done\ncreated kernels\nSet kernel adrg\n\nSGEMM Test Begins...\n"}))
        << r.out;
    EXPECT_EQ(r.code, 0) << r.err;

    const auto lines = fromProgram(trace());
    const std::vector<std::string> setup = {
        "clCreateProgramWithSource strings=1",
        "clBuildProgram devices=1 options=\"\"",
        "clCreateImage flags=8 format=BGRA/UNORM_INT8 type=0x10f1 width=2048 height=2048",
        "clCreateImage flags=8 format=BGRA/UNORM_INT8 type=0x10f1 width=2048 height=2048",
        "clCreateBuffer flags=9 size=16777216",
        "clCreateKernel name=block_read_32x1_1x8",
        "clSetKernelArg index=0 size=8",
        "clSetKernelArg index=1 size=8",
        "clSetKernelArg index=2 size=8",
        "clSetKernelArg index=3 size=4",
        "clSetKernelArg index=4 size=4",
        "clSetKernelArg index=5 size=4",
        "clSetKernelArg index=6 size=4",
    };
    ASSERT_GE(lines.size(), setup.size() + 10003);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + setup.size()), setup);
    const std::string launch = "clEnqueueNDRangeKernel dims=2 global=2048,64 local=8,1 event=no";
    std::size_t launches = 0;
    std::size_t i = setup.size();
    while (i < lines.size() && lines[i] == launch) ++launches, ++i;
    EXPECT_EQ(launches, 10000u);
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i], "clFinish");
    EXPECT_EQ(lines[i + 1], launch);
    EXPECT_EQ(lines[i + 2], "launch limit 10000 reached");
}

struct PacedCase {
    const char* level;
    const char* kernel;
    std::vector<std::string> memory;
    const char* launch;
};

void PrintTo(const PacedCase& c, std::ostream* os) {
    *os << "level " << c.level;
}

class PacedGemmTest : public VornOCLDGTest, public ::testing::WithParamInterface<PacedCase> {};

// Levels 90 to 70: one launch at a time, each with its event waited for and released.
TEST_P(PacedGemmTest, OneLaunchAtATime) {
    const PacedCase& c = GetParam();
    configure(kOneGpu, {{"launch_limit", 3}});
    const Outcome r = run({"-tGEMM", std::string("-P") + c.level});
    EXPECT_TRUE(
        inOrder(r.out, {"clcreateBuffer done\ncreated kernels\nSet kernel adrg\n\nSGEMM Test Begins...\n"}));
    EXPECT_EQ(r.code, 0) << r.err;

    std::vector<std::string> expected = {"clCreateProgramWithSource strings=1",
                                         "clBuildProgram devices=1 options=\"-cl-mad-enable -DGPU\""};
    expected.insert(expected.end(), c.memory.begin(), c.memory.end());
    expected.push_back(std::string("clCreateKernel name=") + c.kernel);
    for (int i = 0; i < 3; ++i) expected.push_back("clSetKernelArg index=" + std::to_string(i) + " size=8");
    for (int i = 3; i < 7; ++i) expected.push_back("clSetKernelArg index=" + std::to_string(i) + " size=4");
    for (int i = 0; i < 3; ++i) {
        expected.push_back(c.launch);
        expected.push_back("clWaitForEvents");
        expected.push_back("clReleaseEvent");
    }
    expected.push_back(c.launch);
    expected.push_back("launch limit 3 reached");
    EXPECT_EQ(fromProgram(trace()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    VornOCLDG, PacedGemmTest,
    ::testing::Values(
        PacedCase{"90",
                  "L3_SLM_8x8_8x16",
                  {"clCreateBuffer flags=12 size=16777216", "clCreateBuffer flags=12 size=16777216",
                   "clCreateBuffer flags=9 size=16777216"},
                  "clEnqueueNDRangeKernel dims=2 global=256,256 local=16,8 event=yes"},
        PacedCase{"80",
                  "L3_SIMD_8x4_1x8",
                  {"clCreateBuffer flags=12 size=16777216", "clCreateBuffer flags=12 size=4194304",
                   "clCreateBuffer flags=9 size=4194304"},
                  "clEnqueueNDRangeKernel dims=2 global=128,256 local=8,1 event=yes"},
        PacedCase{"70",
                  "L3_SIMD_16x2_4x8",
                  {"clCreateBuffer flags=12 size=9437184", "clCreateBuffer flags=12 size=9437184",
                   "clCreateBuffer flags=9 size=84934656"},
                  "clEnqueueNDRangeKernel dims=2 global=2304,288 local=8,4 event=yes"}),
    [](const auto& info) { return std::string("Level") + info.param.level; });

// A device whose largest allocation is below a buffer's size: the status rule.
TEST_F(VornOCLDGTest, AllocationBeyondTheDeviceLimitEndsWithTheStatusRule) {
    json device = gpu("Quorl Graphics");
    device["max_alloc"] = 50000000;  // C of level 70 is 84934656 bytes
    configure(json::array({platform("Quorl(R) OpenCL Graphics", json::array({device}))}),
              {{"launch_limit", 1}});
    const Outcome r = run({"-P70"});
    EXPECT_TRUE(inOrder(r.out, {"CL_DEVICE_MAX_MEM_ALLOC_SIZE: 50000000\n", "2, 16, 8, 4"})) << r.out;
    EXPECT_EQ(r.err, "OpenCL error with code -61. Exiting...\n");
    EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace vorn::gpuload
