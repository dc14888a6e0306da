// The host executable as a separate process: one machine for every client process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/tests/HostTestSupport.h"
#include "platform/machine/UserMode.h"

// Spawns the host executable and checks that separate client processes reach one simulated machine
// through it. The test writes an MSR over its own device handle, then forks a child that opens a
// second handle and pipes two readings back. User-mode RDTSC and CPUID are then compared with the
// driver's answers. The state folder and profile variable come before the spawn, because the host
// gets its environment from this process.
extern char** environ;

using namespace vorn;
using namespace vorn::kernel::testsupport;
namespace dio = vorn::platform::deviceio;

namespace {

class HostProcess {
  public:
    HostProcess() {
        const std::string exe = std::string(VORN_BIN_DIR) + "/PlexadrvTestHost";
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        // The socket file appearing is the sign that the host is up; the wait gives up after 1000
        // x 5 ms, about 5 s.
        const auto socket = dio::deviceSocketPath("PlexaTest");
        for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~HostProcess() {
        if (pid_ > 0) {
            stop();
        }
    }
    // SIGTERM, as the service manager's stop does; returns the exit status.
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // With the pid cleared the destructor skips a second stop, so a pid already reaped is not
        // signalled again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(DriverHostProcess, TwoProcessesSeeOneMachine) {
    StateFolder state;
    ::setenv("QUORL_MACHINE_PROFILE", "pellor-s", 1);
    HostProcess host;
    ASSERT_GT(host.pid(), 0);
    std::uint32_t error = 0;
    auto f = dio::openDevice("\\\\.\\PlexaTest", dio::kGenericRead | dio::kGenericWrite, error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(writeMsr(*f, 3, 0x774, 0xABCDEF, error));
    const std::uint64_t tscHere = readMsr(*f, 0, 0x10);

    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t child = ::fork();
    // The child leaves through _exit, which runs no destructors; its copy of host would otherwise
    // send SIGTERM to the process the parent still uses.
    if (child == 0) {
        std::uint32_t e = 0;
        auto g = dio::openDevice("\\\\.\\PlexaTest", dio::kGenericRead, e);
        // Zeros remain if the open fails, so the parent's read still completes and its comparison
        // with 0xABCDEF fails.
        std::uint64_t out[2] = {0, 0};
        if (g) {
            out[0] = readMsr(*g, 3, 0x774);
            out[1] = readMsr(*g, 0, 0x10);
        }
        [[maybe_unused]] auto w = ::write(pipeFd[1], out, sizeof out);
        ::_exit(0);
    }
    std::uint64_t seen[2] = {0, 0};
    ASSERT_EQ(::read(pipeFd[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    ::waitpid(child, nullptr, 0);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    EXPECT_EQ(seen[0], 0xABCDEFu);  // the other process sees the write
    EXPECT_GT(seen[1], tscHere);    // and the same, advancing time stamp counter

    // User-mode RDTSC agrees with the machine's TSC (one epoch for every process).
    const std::uint64_t before = readMsr(*f, 0, 0x10);
    const std::uint64_t user = platform::userRdtsc();
    const std::uint64_t after = readMsr(*f, 0, 0x10);
    EXPECT_GE(user, before);
    EXPECT_LE(user, after);
    // User-mode CPUID agrees with CPUID through the driver.
    vorn::kernel::testdriver::CpuidRecord c{};
    c.cpu = 7;
    // Leaf 1 EBX carries the initial APIC ID in its top byte, so the match depends on both paths
    // asking CPU 7.
    c.leaf = 1;
    std::uint32_t returned = 0;
    ASSERT_TRUE(f->control(vorn::kernel::testdriver::kCpuid, &c, sizeof c, &c, sizeof c, &returned, error));
    EXPECT_EQ(platform::userCpuid(7, 1, 0).ebx, c.ebx);

    f.reset();
    EXPECT_EQ(host.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(dio::deviceSocketPath("PlexaTest")));
}
