#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WinTestSupport.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Processes.h"
#include "testing/FrozenProcess.h"
#include "testing/TestSupport.h"

using namespace vorn::win;

namespace {

class ProcessesTest : public vorn::win::testing::StateFolderTest {};

// Runs a command line, capturing its standard output; answers the exit code.
DWORD run(const std::string& commandLine, std::string* output = nullptr, DWORD flags = 0) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    std::string line = commandLine;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return 0xFFFFFFFF;
    }
    CloseHandle(writeEnd);
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(readEnd);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (output != nullptr) {
        *output = text;
    }
    return code;
}

}  // namespace

TEST_F(ProcessesTest, ProgramsAreFoundWithoutTheirWindowsSuffix) {
    std::string out;
    EXPECT_EQ(run("sh.exe -c \"echo hello; exit 7\"", &out), 7u);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(run("sh -c \"exit 0\""), 0u);

    PROCESS_INFORMATION pi{};
    char line[] = "no_such_program_quorl.exe 1 2";
    EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    char sh[] = "sh -c true";
    EXPECT_FALSE(
        CreateProcessA(nullptr, sh, nullptr, nullptr, FALSE, 0, nullptr, "C:\\NoSuchFolder", nullptr, &pi));
    EXPECT_EQ(GetLastError(), 267u);
}

TEST_F(ProcessesTest, ArgumentsEnvironmentAndFolderReachTheChild) {
    std::string out;
    // The command line is split by the Windows rules.
    EXPECT_EQ(run(R"(sh -c "printf '%s|' \"$@\"" x "a b" c\"d "e\\")", &out), 0u);
    EXPECT_EQ(out, "a b|c\"d|e\\|");

    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOA si{};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    char env[] = "QUORL_PROBE=42\0PATH=/usr/bin:/bin\0";
    char line[] = "/bin/sh -c \"echo $QUORL_PROBE $(pwd)\"";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, env, "C:\\Temp", &si, &pi));
    CloseHandle(writeEnd);
    char buffer[512] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof buffer - 1, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "42 " + tempFolder().string() + "\n");
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
}

// A program beside the OpenCL stand-in's vendors folder finds it in its environment, unless the
// caller names a folder or hands an environment of its own.
TEST_F(ProcessesTest, AProgramBesideTheOpenClVendorsFolderIsPointedAtIt) {
    const std::filesystem::path beside = state_ / "with vendors";
    const std::filesystem::path alone = state_ / "alone";
    for (const auto& folder : {beside, alone}) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file("/bin/sh", folder / "probe");
    }
    std::filesystem::create_directory(beside / "opencl-vendors");
    const std::string echo = " -c \"echo ${OCL_ICD_VENDORS-none}\"";
    const auto probe = [&](const std::filesystem::path& folder) {
        std::string out;
        EXPECT_EQ(run(quoteArgument((folder / "probe").string()) + echo, &out), 0u);
        return out;
    };
    ::unsetenv("OCL_ICD_VENDORS");
    EXPECT_EQ(probe(beside), (beside / "opencl-vendors").string() + "\n");
    EXPECT_EQ(probe(alone), "none\n");
    ::setenv("OCL_ICD_VENDORS", "/the/callers", 1);
    EXPECT_EQ(probe(beside), "/the/callers\n");
    ::unsetenv("OCL_ICD_VENDORS");

    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOA si{};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    char env[] = "QUORL_PROBE=42\0";
    std::string line = quoteArgument((beside / "probe").string()) + echo;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, env, nullptr, &si, &pi));
    CloseHandle(writeEnd);
    char buffer[512] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof buffer - 1, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "none\n") << "an environment of the caller's own is left as it is";
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
}

TEST_F(ProcessesTest, TerminateKillsReapsAndSetsTheExitCode) {
    PROCESS_INFORMATION pi{};
    char line[] = "sleep 30";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               nullptr, &pi));
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 3));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 4));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Reaped: no zombie is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pi.dwProcessId)));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// A process killed from outside is ending from the moment the kill is sent, until it has been
// reaped; one that runs, or is only stopped, is not.
TEST_F(ProcessesTest, AKillFromOutsideMakesItsEndUnderWay) {
    PROCESS_INFORMATION pi{};
    char line[] = "sleep 30";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               nullptr, &pi));
    const auto pid = static_cast<pid_t>(pi.dwProcessId);
    EXPECT_FALSE(ProcessEndUnderWay(pi.hProcess));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    EXPECT_FALSE(ProcessEndUnderWay(pi.hProcess)) << "stopped, not ending";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(ProcessEndUnderWay(pi.hProcess)) << "at once after the kill";
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(ProcessEndUnderWay(pi.hProcess));
    EXPECT_FALSE(ProcessEndUnderWay(nullptr));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

namespace {

// `count` children that sleep until they are ended, and their process handles.
std::vector<PROCESS_INFORMATION> sleepers(std::size_t count, DWORD flags = 0) {
    std::vector<PROCESS_INFORMATION> children(count);
    for (auto& pi : children) {
        char line[] = "sleep 30";
        EXPECT_TRUE(
            CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, flags, nullptr, nullptr, nullptr, &pi));
    }
    return children;
}
std::vector<HANDLE> processesOf(const std::vector<PROCESS_INFORMATION>& children) {
    std::vector<HANDLE> processes;
    for (const auto& pi : children) processes.push_back(pi.hProcess);
    return processes;
}

}  // namespace

// Many processes terminated together: each killed, reaped and given the exit code; one that had
// already ended makes the answer FALSE without keeping the others alive.
TEST_F(ProcessesTest, TerminateProcessesKillsAndReapsThemAll) {
    std::vector<PROCESS_INFORMATION> children = sleepers(8);
    std::vector<HANDLE> processes = processesOf(children);
    ASSERT_TRUE(TerminateProcesses(static_cast<DWORD>(processes.size()), processes.data(), 5, 10000));
    for (const auto& pi : children) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 5u);
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pi.dwProcessId)));
    }

    PROCESS_INFORMATION live{};
    char line[] = "sleep 30";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &live));
    const HANDLE mixed[] = {children[0].hProcess, live.hProcess};
    EXPECT_FALSE(TerminateProcesses(2, mixed, 6, 10000));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(live.hProcess, &code));
    EXPECT_EQ(code, 6u);
    ASSERT_TRUE(GetExitCodeProcess(children[0].hProcess, &code));
    EXPECT_EQ(code, 5u) << "an ended process keeps its exit code";
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(live.dwProcessId)));

    EXPECT_TRUE(TerminateProcesses(0, nullptr, 0, 0));
    EXPECT_FALSE(TerminateProcesses(1, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (auto& pi : children) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(live.hProcess);
    CloseHandle(live.hThread);
}

namespace {

// Waits until the child has ended without reaping it (no call of the layer looks at it).
bool becomesZombie(DWORD pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1500; ++i) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

// A child that has ended on its own but is not reaped yet still takes a signal: a kill sent to
// it must not replace its own exit code, and it is refused as for any ended process.
TEST_F(ProcessesTest, AKillOfAnEndedChildNotYetReapedKeepsItsOwnExitCode) {
    struct Case {
        const char* line;
        DWORD code;
    };
    const Case cases[] = {
        {"sh -c \"exit 7\"", 7u},
        {"sh -c \"kill -SEGV $$\"", 128u + SIGSEGV},
        {"sh -c \"kill -KILL $$\"", 128u + SIGKILL},  // not our kill: its own end
    };
    for (const bool together : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.line) + (together ? " (TerminateProcesses)" : " (TerminateProcess)"));
            PROCESS_INFORMATION pi{};
            std::string line = c.line;
            ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       nullptr, &pi));
            ASSERT_TRUE(becomesZombie(pi.dwProcessId));
            SetLastError(ERROR_SUCCESS);
            const BOOL killed =
                together ? TerminateProcesses(1, &pi.hProcess, 0, 10000) : TerminateProcess(pi.hProcess, 0);
            EXPECT_FALSE(killed);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            DWORD code = 0;
            ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
            EXPECT_EQ(std::to_string(code), std::to_string(c.code));
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pi.dwProcessId))) << "reaped";
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
}

// A child's handle costs no descriptor while nobody waits on it, so that hundreds of workers fit
// in the usual open-files limit; a wait opens one for its own length.
TEST_F(ProcessesTest, AChildsHandleHoldsNoDescriptor) {
    const std::size_t before = vorn::test::openDescriptors();
    std::vector<PROCESS_INFORMATION> children = sleepers(40, CREATE_NO_WINDOW);
    EXPECT_EQ(WaitForSingleObject(children.front().hProcess, 20), WAIT_TIMEOUT);
    EXPECT_EQ(vorn::test::openDescriptors(), before);
    std::vector<HANDLE> processes = processesOf(children);
    EXPECT_TRUE(TerminateProcesses(static_cast<DWORD>(processes.size()), processes.data(), 0, 10000));
    EXPECT_EQ(vorn::test::openDescriptors(), before);
    for (auto& pi : children) {
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
}

// A child the kernel holds (frozen) takes its kill only once it runs again: the kill's wait ends at
// its bound, the children killed beside it, listed after it, are reaped all the same, and the held
// one, its handle closed, is reaped as soon as it has ended, with no later call of this layer.
TEST_F(ProcessesTest, AKilledChildTheKernelHoldsIsReapedOnceItEnds) {
    std::vector<PROCESS_INFORMATION> children = sleepers(4);
    std::vector<HANDLE> processes = processesOf(children);
    const auto closeAll = [&] {
        for (auto& pi : children) {
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    };
    vorn::test::FrozenProcess frozen(static_cast<int>(children[0].dwProcessId));
    if (!frozen.frozen()) {
        TerminateProcesses(static_cast<DWORD>(processes.size()), processes.data(), 0, 10000);
        closeAll();
        GTEST_SKIP() << "no cgroup freezer to hold a child";
    }
    EXPECT_FALSE(TerminateProcesses(static_cast<DWORD>(processes.size()), processes.data(), 0, 300));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(children[0].hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    for (std::size_t i = 1; i < children.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(children[i].hProcess, 0), WAIT_OBJECT_0) << i;
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(children[i].dwProcessId))) << i;
    }
    closeAll();
    const std::string proc = "/proc/" + std::to_string(children[0].dwProcessId);
    EXPECT_TRUE(std::filesystem::exists(proc));
    frozen.thaw();
    EXPECT_TRUE(vorn::test::eventually([&] { return !std::filesystem::exists(proc); }));
}

namespace {

// The context switches of this process's thread named `name` so far; -1 when it has none.
long long switchesOfThread(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (!std::getline(comm, text) || text != name) continue;
        std::ifstream status(task.path() / "status");
        long long total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
        return total;
    }
    return -1;
}

}  // namespace

// A child let go while it runs (a service host, a worker held past its kill) is reaped the moment
// it ends, and until then the thread that reaps it sleeps: a power tool costs nothing at rest.
TEST_F(ProcessesTest, AChildLetGoIsReapedWhenItEndsAndNothingWakesMeanwhile) {
    std::vector<PROCESS_INFORMATION> children = sleepers(2, CREATE_NO_WINDOW);
    for (auto& pi : children) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    ASSERT_TRUE(vorn::test::eventually([] { return switchesOfThread("orphan-reaper") >= 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the look at what it was handed
    const long long before = switchesOfThread("orphan-reaper");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(switchesOfThread("orphan-reaper") - before, 2) << "woke while nothing ended";
    for (const auto& pi : children) {
        const std::string proc = "/proc/" + std::to_string(pi.dwProcessId);
        ASSERT_EQ(::kill(static_cast<pid_t>(pi.dwProcessId), SIGKILL), 0);
        EXPECT_TRUE(vorn::test::eventually([&] { return !std::filesystem::exists(proc); })) << proc;
    }
}

// A process that exits while it holds children's handles, one child let go and one tied, ends
// cleanly: the layer's threads stop and are joined at the exit, before the handles still open are
// closed by the end of the process, which then find them stopped, not gone.
TEST_F(ProcessesTest, AProcessExitsCleanlyWhileItHoldsChildren) {
    if (std::getenv("VORN_TEST_EXIT_WITH_CHILDREN") != nullptr) {
        std::vector<PROCESS_INFORMATION> kept = sleepers(1, CREATE_NO_WINDOW);
        std::vector<PROCESS_INFORMATION> tied = sleepers(1, CREATE_NO_WINDOW | CREATE_TIED_TO_CALLER);
        std::vector<PROCESS_INFORMATION> letGo = sleepers(1, CREATE_NO_WINDOW);
        CloseHandle(letGo[0].hThread);
        CloseHandle(letGo[0].hProcess);
        std::printf("children %lu %lu %lu\n", static_cast<unsigned long>(kept[0].dwProcessId),
                    static_cast<unsigned long>(tied[0].dwProcessId),
                    static_cast<unsigned long>(letGo[0].dwProcessId));
        std::fflush(stdout);
        std::exit(7);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    EXPECT_EQ(run("sh -c \"VORN_TEST_EXIT_WITH_CHILDREN=1 exec '" + self +
                      "' --gtest_filter=ProcessesTest.AProcessExitsCleanlyWhileItHoldsChildren\"",
                  &out),
              7u)
        << out;
    const auto at = out.find("children ");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream pids(out.substr(at + 9));
    for (int i = 0; i < 3; ++i) {
        pid_t pid = 0;
        ASSERT_TRUE(pids >> pid) << out;
        // The tied one has died with it; the others run on, as they would on Windows.
        if (i != 1) {
            EXPECT_EQ(::kill(pid, SIGKILL), 0) << pid;
        }
    }
}

TEST_F(ProcessesTest, AChildClosedWithoutAWaitIsReapedLater) {
    PROCESS_INFORMATION pi{};
    char line[] = "true";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string proc = "/proc/" + std::to_string(pi.dwProcessId);
    for (int i = 0; i < 200 && std::filesystem::exists(proc); ++i) {
        ::usleep(20000);
        DWORD code;
        GetExitCodeProcess(nullptr, &code);  // any later call of the layer reaps
    }
    EXPECT_FALSE(std::filesystem::exists(proc));
}

// A creator process is killed; this test adopts its orphans (subreaper) and sees which die.
TEST_F(ProcessesTest, TiedChildrenDieWithTheProcessThatCreatedThem) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const bool tied : {true, false}) {
        SCOPED_TRACE(tied ? "tied" : "not tied");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t creator = ::fork();
        ASSERT_GE(creator, 0);
        if (creator == 0) {
            // Created from a thread that ends at once: the child must outlive that thread.
            int result[2] = {0, 0};
            std::thread([&] {
                PROCESS_INFORMATION pi{};
                char line[] = "sleep 30";
                const DWORD flags = CREATE_NO_WINDOW | (tied ? CREATE_TIED_TO_CALLER : 0);
                if (CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, flags, nullptr, nullptr, nullptr,
                                   &pi)) {
                    result[0] = static_cast<int>(pi.dwProcessId);
                }
            }).join();
            ::usleep(100000);
            result[1] = result[0] > 0 && ::kill(result[0], 0) == 0;
            (void)!::write(report[1], result, sizeof result);
            for (;;) ::pause();
        }
        ::close(report[1]);
        int result[2] = {0, 0};
        ASSERT_EQ(::read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
        ::close(report[0]);
        ASSERT_GT(result[0], 0);
        EXPECT_EQ(result[1], 1) << "alive after its creating thread ended";
        ::kill(creator, SIGKILL);
        ::waitpid(creator, nullptr, 0);
        const pid_t child = result[0];
        int status = 0;
        bool died = false;
        for (int i = 0; i < 300 && !died; ++i) {
            died = ::waitpid(child, &status, WNOHANG) == child;
            if (!died) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(died, tied);
        if (died) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessesTest, ChildrenDoNotInheritARaisedPriorityOrPolicy) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "raising the priority needs root";
    }
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS));
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), REALTIME_PRIORITY_CLASS);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // best non-realtime, not a realtime policy
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), -20);
    sched_param fifo{};
    fifo.sched_priority = 1;
    const bool raisedPolicy = sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;

    std::string out;
    EXPECT_EQ(run("sh -c \"cut -d' ' -f19,41 /proc/self/stat\"", &out), 0u);
    EXPECT_EQ(out, "0 0\n");  // nice 0, policy SCHED_OTHER
    EXPECT_EQ(run("sh -c \"cut -d' ' -f19 /proc/self/stat\"", &out, BELOW_NORMAL_PRIORITY_CLASS), 0u);
    EXPECT_EQ(out, "10\n");

    sched_param normal{};
    if (raisedPolicy) {
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Hundreds of children, each costing descriptors, fit: the raise takes every descriptor the
// process is allowed, and the children it creates begin with the limit it began with. Seen in a
// process of its own started with a soft limit of 64 (this test, run again there).
TEST_F(ProcessesTest, TheRaiseTakesEveryDescriptorAllowedAndChildrenBeginWithTheFirstLimit) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (std::getenv("VORN_TEST_DESCRIPTOR_LIMIT") != nullptr) {
        ASSERT_EQ(files.rlim_cur, 64u);
        ASSERT_TRUE(RaiseOpenFileLimit());
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        EXPECT_EQ(files.rlim_cur, files.rlim_max);
        // A second raise changes nothing, the children's limit included.
        EXPECT_TRUE(RaiseOpenFileLimit());
        std::string out;
        EXPECT_EQ(run("sh -c \"ulimit -Sn\"", &out), 0u);
        EXPECT_EQ(out, "64\n");
        // With more descriptors open than the first limit allows, each child still writes into
        // its own pipe, whose ends lie past that limit, and nowhere else.
        std::vector<int> held;
        for (int i = 0; i < 200; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GT(held.back(), 200);
        for (const DWORD flags : {DWORD{0}, CREATE_TIED_TO_CALLER}) {
            EXPECT_EQ(run("sh -c \"echo out; echo err >&2; ulimit -Sn\"", &out, flags), 0u);
            EXPECT_EQ(out, "out\nerr\n64\n") << flags;
        }
        for (const int fd : held) ::close(fd);
        return;
    }
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 64) GTEST_SKIP() << "a hard limit of 64 or less";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    EXPECT_EQ(run("sh -c \"ulimit -Sn 64 && VORN_TEST_DESCRIPTOR_LIMIT=1 exec '" + self +
                      "' --gtest_filter=ProcessesTest."
                      "TheRaiseTakesEveryDescriptorAllowedAndChildrenBeginWithTheFirstLimit\"",
                  &out),
              0u)
        << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A child whose streams cannot be moved into place (no descriptor left to move them through) is
// never run: with this process's own stream in place of its pipe it would write there. Its
// creation fails with the reason. Seen in a process of its own whose limit is 64 (soft and hard).
TEST_F(ProcessesTest, AChildWhoseStreamsCannotBeSetUpIsNeverRun) {
    if (std::getenv("VORN_TEST_STREAMS_NOT_SET_UP") != nullptr) {
        // The same creations once while descriptors are left: the layer's threads start now, and
        // a sanitizer's checks, which need a descriptor of their own, have seen every type.
        for (const DWORD flags : {DWORD{0}, CREATE_TIED_TO_CALLER}) {
            std::string out;
            EXPECT_EQ(run("sh -c \"echo child-ok\"", &out, flags), 0u);
        }
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        // Room for what the creation itself opens (/dev/null and a pipe of its own), none for the
        // child's move of its stream.
        ASSERT_GE(held.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            ::close(held.back());
            held.pop_back();
        }
        for (const DWORD flags : {DWORD{0}, CREATE_TIED_TO_CALLER}) {
            STARTUPINFOA si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = writeEnd;
            PROCESS_INFORMATION pi{};
            char line[] = "sh -c \"echo child-ran; echo child-ran >&2\"";
            EXPECT_FALSE(
                CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi))
                << flags;
            EXPECT_EQ(GetLastError(), 4u) << "too many open files";
        }
        for (const int fd : held) ::close(fd);
        CloseHandle(writeEnd);
        char byte = 0;
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(readEnd, &byte, 1, &got, nullptr) && got > 0) << "nothing ran to write";
        CloseHandle(readEnd);
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string out;
    EXPECT_EQ(run("sh -c \"ulimit -n 64 && VORN_TEST_STREAMS_NOT_SET_UP=1 exec '" + self +
                      "' --gtest_filter=ProcessesTest.AChildWhoseStreamsCannotBeSetUpIsNeverRun\"",
                  &out),
              0u)
        << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("child-ran"), std::string::npos) << out;
}

TEST(CommandLineTest, SplitsAndQuotesByTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"     1     2", {"1", "2"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(a\\b "c\\" d)", {R"(a\\b)", R"(c\)", "d"}},
        {R"(a\"b)", {R"(a"b)"}},
        {R"("a""b")", {R"(a"b)"}},
        {R"("")", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
    }
    for (std::string arg : {"plain", "with space", R"(q"uote)", R"(trail\)", R"(mid\"x)", ""}) {
        EXPECT_EQ(splitCommandLine(quoteArgument(arg)), std::vector<std::string>{arg}) << arg;
    }
}

TEST_F(ProcessesTest, WindowsFoldersMapInOnePlace) {
    ::setenv("HOME", (state_ / "home").c_str(), 1);
    ::unsetenv("SUDO_USER");
    const std::string exe = installationFolder().string();
    struct Case {
        const char* windows;
        std::string linux;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Quorl Corporation\\Quorl(R)Vorn\\workload_powerlevels.json",
         exe + "/workload_powerlevels.json"},
        {"c:\\program files\\quorl corporation\\Quorl(R)Plexadrv\\Plexadrv.sys", exe + "/Plexadrv.sys"},
        {"C:\\Users\\someone\\Documents\\Vornhome\\log\\a.csv",
         (state_ / "home/Documents/Vornhome/log/a.csv").string()},
        {"C:\\Temp\\x.txt", (state_ / "Temp/x.txt").string()},
        {"C:\\Temp\\..\\..\\etc\\passwd", (state_ / "Temp/etc/passwd").string()},
        {"D:\\data\\f", (state_ / "drives/d/data/f").string()},
        {"C:\\Windows\\System32\\ze_loader.dll",
         (state_ / "drives/c/Windows/System32/ze_loader.dll").string()},
        {"Vornhome\\script\\s.json", "Vornhome/script/s.json"},
        {"\\\\.\\Plexadrv", "\\\\.\\Plexadrv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mapWindowsPath(c.windows), c.linux) << c.windows;
    }
    EXPECT_EQ(executablePath("C:\\Program Files\\Quorl Corporation\\Quorl(R)Plexadrv\\Plexadrv.sys"),
              exe + "/Plexadrv");
    EXPECT_EQ(executablePath("plr_stress.EXE"), "plr_stress");
    EXPECT_TRUE(std::filesystem::is_directory(state_ / "Temp"));
    EXPECT_FALSE(startingUserName().empty());
}
