// VornOCLGfx and VornOCLGLCM: their options, and each program started with the command line the
// workloads give it, against configurations of the OpenCL stand-in whose devices of the wrong kind
// fail every build: the right device takes the GEMM launches (a second or so of real load), the
// integrated load shows its hidden window, and the program and its window end when it is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpuload/DeviceLoad.h"
#include "platform/win/Window.h"
#include "testing/TempFolder.h"

// Two kinds of test share this file: one calls parseLoadOptions directly, the others run the built
// programs as child processes. For the latter the fixture writes a device configuration, Started
// spawns the program with an environment that points to it, and the test then polls a trace file
// of OpenCL calls or waits for the exit code. The configuration must be written before the program
// is started. Both sides meet only in the test's temporary folder, which holds configuration,
// trace, kernel cache and standard error.
extern char** environ;

namespace vorn::gpuload {
namespace {

using nlohmann::json;

// Builds an argv-style array that ends in a null pointer. The entries point into the given
// strings, so these must outlive the result and stay unchanged; the non-const reference also keeps
// temporaries out.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Takes the words by value, so the parser gets writable text of its own. The count leaves out the
// closing null pointer, as argc does.
LoadOptions parsed(std::vector<std::string> words) {
    auto argv = pointers(words);
    return parseLoadOptions(static_cast<int>(words.size()), argv.data());
}

// Covers what is accepted, what is refused and how a refusal is worded.
TEST(DeviceLoadOptionsTest, CommandLinesWithAndWithoutTheProgramName) {
    struct Case {
        std::vector<std::string> words;
        std::string platform;
        std::uint32_t device;
        int variant;
    };
    // A level selects the highest table level that does not exceed it: 99 gives 90 (variant 1) and
    // 89 gives 80 (variant 2). Values outside the table are clamped, 120 to variant 0 and 60 to
    // variant 3. Left-out options mean variant 0, device 0 and no platform name. In the first case
    // the first word is already an option and must not be skipped as a program name.
    const std::vector<Case> cases = {
        {{"-tGEMM", "-pQuorl", "-P90"}, "Quorl", 0, 1},
        {{"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C1"}, "", 1, 0},
        {{"VornOCLGLCM.exe", "-tGEMM", "-P70", "-C0"}, "", 0, 3},
        {{"VornOCLGLCM.exe", "-P89", "-c2"}, "", 2, 2},
        {{"VornOCLGLCM.exe", "-P99"}, "", 0, 1},
        {{"VornOCLGLCM.exe", "-P120"}, "", 0, 0},
        {{"VornOCLGLCM.exe", "-P60"}, "", 0, 3},
        {{"VornOCLGLCM.exe"}, "", 0, 0},
    };
    for (const auto& c : cases) {
        const LoadOptions o = parsed(c.words);
        EXPECT_EQ(o.platformNamePart, c.platform) << c.words.back();
        EXPECT_EQ(o.deviceIndex, c.device) << c.words.back();
        EXPECT_EQ(o.loadVariant, c.variant) << c.words.back();
    }
    // Among these are another test name, a negative, half-numeric or empty number, a letter O in
    // place of a zero, a fraction, an unknown option, a bare word and a lone dash.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-tHBM"},
                                                  {"VornOCLGLCM.exe", "-C-1"},
                                                  {"VornOCLGLCM.exe", "-C1x"},
                                                  {"VornOCLGLCM.exe", "-C"},
                                                  {"VornOCLGLCM.exe", "-P9O"},
                                                  {"VornOCLGLCM.exe", "-P90.5"},
                                                  {"-tGEMM", "-P"},
                                                  {"VornOCLGLCM.exe", "-x"},
                                                  {"VornOCLGLCM.exe", "GEMM"},
                                                  {"-tGEMM", "-"}}) {
        EXPECT_THROW(parsed(words), Error) << words.back();
    }
    // A number is read whole, and its refusal says what was typed.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"-P9O", "invalid level \"9O\"; a whole number"},
        {"-C1x", "invalid device \"1x\"; a device number, 0 or more"},
        {"-C-1", "invalid device \"-1\"; a device number, 0 or more"},
    };
    // The quoted part is the text after the option letter, without "-P" or "-C". Reaching
    // ADD_FAILURE means that nothing was thrown.
    for (const auto& [word, message] : refusals) {
        try {
            parsed({"VornOCLGLCM.exe", word});
            ADD_FAILURE() << word << " was taken";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// A program started with an exact argument vector, its standard error in a file, killed at the end.
class Started {
  public:
    // argv is passed on as it stands, first word included, because one of the programs is started
    // without its name in front. A failed start does not throw; it shows as pid() being -1.
    Started(const std::string& program, std::vector<std::string> argv, const std::filesystem::path& folder)
        : errors_(folder / "stderr.txt") {
        // Settings of the host under these names are dropped instead of being followed by a second
        // entry, since with duplicates it would be up to the child which one counts. rfind with
        // position 0 tests for a prefix, so "OCL_ICD_" removes the whole family.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.rfind("OCL_ICD_", 0) != 0 && entry.rfind("QUORL_OPENCL_CONFIG=", 0) != 0 &&
                entry.rfind("POCL_CACHE_DIR=", 0) != 0)
                env.push_back(entry);
        }
        // Points the OpenCL loader at the vendor folder of the build, so drivers installed on the
        // host play no part.
        env.push_back("OCL_ICD_VENDORS=" VORN_BIN_DIR "/opencl-vendors");
        env.push_back("OCL_ICD_PLATFORM_SORT=none");
        env.push_back("QUORL_OPENCL_CONFIG=" + (folder / "config.json").string());
        // A kernel cache inside the test's folder starts empty, so each test compiles its kernels
        // anew and no run depends on an earlier one.
        env.push_back("POCL_CACHE_DIR=" + (folder / "pocl").string());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is truncated at each start. Two programs started with the same folder share it,
        // so the errors of the first must be read before the second begins.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string path = VORN_BIN_DIR "/" + program;
        // These arrays point into argv and env, which both live until posix_spawn has returned;
        // the child works on copies.
        auto args = pointers(argv);
        auto envp = pointers(env);
        // posix_spawn reports failure through its return value, and pid_ is then not to be relied
        // on, hence the explicit -1.
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A copy would hold the same process id, and the second destructor could signal a process that
    // is no longer ours.
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    // Ends the child when an ASSERT leaves the test early too, so no load keeps running after a
    // failure.
    ~Started() { kill(); }

    pid_t pid() const { return pid_; }
    // The exit code once it ends within the limit; -1 when it runs on.
    int exitCode(std::chrono::seconds limit) {
        // Polls without blocking every 20 ms. After -1 the child is still owned and still running,
        // and the destructor ends it.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped and its id may be given out again, so it is forgotten
                // at once.
                pid_ = -1;
                // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137,
                // which cannot be mistaken for the expected exit code 1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Ends it as the workloads do; true once it has ended.
    bool kill() {
        // The guard matters: to the system call, -1 means every process the caller may signal.
        // With no child left there is nothing to end, which counts as success.
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGKILL);
        // Blocks until the child is gone, so a check made after kill() sees the state without it.
        const bool ended = ::waitpid(pid_, nullptr, 0) == pid_;
        pid_ = -1;
        return ended;
    }
    // Reads the file afresh, so it can also be used while the program runs; a missing file gives
    // an empty string.
    std::string errors() const {
        std::ifstream in(errors_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::filesystem::path errors_;
    pid_t pid_ = -1;
};

// Describes one device for the configuration. An integrated device carries the flag "integrated",
// a discrete one a PCI bus number instead. fails marks a device that no program may pick: its
// builds fail, so a wrong choice never reaches a launch.
json gpu(const std::string& name, bool integrated, bool fails) {
    json d = {{"name", name}, {"type", "GPU"}, {"build_failure", fails}};
    if (integrated) {
        d["integrated"] = true;
    } else {
        d["pci_bus"] = 3;
    }
    return d;
}

class DeviceLoadProgramTest : public ::testing::Test {
  protected:
    void configure(json platforms) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a program can be started. A second call replaces the configuration and
        // keeps the trace path.
        std::ofstream(folder_.path() / "config.json")
            << json{{"platforms", std::move(platforms)}, {"trace", trace().string()}}.dump();
    }
    std::filesystem::path trace() const { return folder_.path() / "trace.txt"; }
    // Compares whole lines, so a line that the program has written only in part does not match
    // yet. The file is opened anew on each call to see what was added since.
    bool traced(const std::string& line) const {
        std::ifstream in(trace());
        for (std::string l; std::getline(in, l);) {
            if (l == line) return true;
        }
        return false;
    }
    // Waits (bounded: the first kernel build of a fresh cache takes seconds on a busy host).
    static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // One last look after the deadline, for a condition that came true during the final sleep.
        return condition();
    }

    // A Started in a test body is destroyed before these members, so its process has ended by the
    // time the folder object goes.
    test::TempFolder folder_{"vorn-device-load"};
    test::StateFolder state_;
};

// The discrete device is listed first and fails its builds, so a program that simply took the
// first GPU would never produce the awaited launch.
TEST_F(DeviceLoadProgramTest, VornOCLGfxLoadsTheIntegratedDeviceBehindItsHiddenWindow) {
    configure({{{"name", "Quorl(R) OpenCL Graphics"}, {"devices", {gpu("Quorl Discrete", false, true)}}},
               {{"name", "Quorl(R) OpenCL Integrated Graphics"},
                {"devices", {gpu("Quorl Integrated", true, false)}}}});
    // There is no program name here: "-tGEMM" is argv[0] of the child.
    Started gfx("VornOCLGfx", {"-tGEMM", "-pQuorl", "-P90"}, folder_.path());
    ASSERT_GT(gfx.pid(), 0);
    // The level 90 kernel of the GEMM test, one launch at a time.
    ASSERT_TRUE(eventually(
        [&] { return traced("clEnqueueNDRangeKernel dims=2 global=256,256 local=16,8 event=yes"); },
        std::chrono::seconds(120)))
        << gfx.errors();
    // The awaited launch shows that the load is running; only then is the window looked up, by its
    // title alone.
    win::HWND window = win::FindWindowA(nullptr, "yapp-dx");
    ASSERT_NE(window, nullptr);
    // Ties the window to this very process, so one left by another program under the same title
    // would not pass.
    EXPECT_EQ(win::GetWindowThreadProcessId(window, nullptr), static_cast<win::DWORD>(gfx.pid()));
    EXPECT_FALSE(win::IsWindowVisible(window)) << "its window starts hidden";
    EXPECT_EQ(gfx.errors(), "");
    EXPECT_TRUE(gfx.kill());
    // kill() returns after the process has been reaped, so no waiting is needed before the window
    // is looked up again.
    EXPECT_EQ(win::FindWindowA(nullptr, "yapp-dx"), nullptr);
}

TEST_F(DeviceLoadProgramTest, VornOCLGLCMLoadsTheDiscreteDeviceItIsGiven) {
    // Device ordering puts "Quorl Graphics 2" first: device 1 is "Quorl Graphics 1".
    configure({{{"name", "Quorl(R) OpenCL Integrated Graphics"},
                {"devices", {gpu("Quorl Integrated", true, true)}}},
               {{"name", "Quorl(R) OpenCL Graphics"},
                {"devices", {gpu("Quorl Graphics 1", false, false), gpu("Quorl Graphics 2", false, true)}}}});
    // "-C1" counts in sorted order. Taken as an index into the configured list it would mean
    // "Quorl Graphics 2", whose builds fail, so the launch appears only if the ordering was
    // applied. Level 100 then gives 2048 / 1 by 2048 / 32 = 64 work-items.
    Started glcm("VornOCLGLCM", {"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C1"}, folder_.path());
    ASSERT_GT(glcm.pid(), 0);
    // The level 100 kernel, launches queued back to back.
    ASSERT_TRUE(
        eventually([&] { return traced("clEnqueueNDRangeKernel dims=2 global=2048,64 local=8,1 event=no"); },
                   std::chrono::seconds(120)))
        << glcm.errors();
    // With neither class nor title given, the search matches any top-level window, so this is
    // stronger than looking for one title.
    EXPECT_EQ(win::FindWindowA(nullptr, nullptr), nullptr) << "no window";
    EXPECT_TRUE(glcm.kill());
}

TEST_F(DeviceLoadProgramTest, WithoutADeviceOfItsKindAProgramSaysSoAndEnds) {
    // This device can build, so a program that fell back to the wrong kind would run on and
    // exitCode would return -1 instead of 1.
    configure({{{"name", "Quorl(R) OpenCL Graphics"}, {"devices", {gpu("Quorl Discrete", false, false)}}}});
    Started gfx("VornOCLGfx", {"-tGEMM", "-pQuorl", "-P90"}, folder_.path());
    EXPECT_EQ(gfx.exitCode(std::chrono::seconds(60)), 1);
    // The whole text is compared, so nothing else may be written to standard error. The count
    // covers devices of the wanted kind only: the discrete one is not included.
    EXPECT_EQ(gfx.errors(), "VornOCLGfx: no integrated graphics device 0 (0 found)\n");
    Started glcm("VornOCLGLCM", {"VornOCLGLCM.exe", "-tGEMM", "-P100", "-C1"}, folder_.path());
    EXPECT_EQ(glcm.exitCode(std::chrono::seconds(60)), 1);
    // Here the kind is right but the number is not: one device was found, so 0 is the only valid
    // index.
    EXPECT_EQ(glcm.errors(), "VornOCLGLCM: no discrete graphics device 1 (1 found)\n");
    EXPECT_EQ(win::FindWindowA(nullptr, "yapp-dx"), nullptr);

    configure(json::array());  // a machine without graphics: no platform at all
    Started none("VornOCLGfx", {"-tGEMM", "-pQuorl", "-P90"}, folder_.path());
    // Having no platform ends in the same message and exit code as having no device of the right
    // kind.
    EXPECT_EQ(none.exitCode(std::chrono::seconds(60)), 1);
    EXPECT_EQ(none.errors(), "VornOCLGfx: no integrated graphics device 0 (0 found)\n");
}

}  // namespace
}  // namespace vorn::gpuload
