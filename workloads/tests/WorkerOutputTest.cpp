// Passing a worker's output on: a stream that nobody reads takes what it can at once and the rest is
// dropped, so neither the other outputs nor this process's exit wait for it; the last line is kept
// all the same. A regular file gets everything, at its own offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/WorkerOutput.h"
#include "workloads/WorkerProcess.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::ScopedEnv;

// A descriptor closed with the object.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct PipeEnds {
    OwnedFd read;
    OwnedFd write;
};

PipeEnds makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Starts `path` with `args` (the program name first), its standard output and error the given
// descriptors where they are not -1. Its pid, or -1.
pid_t spawnWith(const std::string& path, const std::vector<std::string>& args, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A shell running `script`, its standard output or error (`stream`) the descriptor `to`.
pid_t spawnShell(const std::string& script, int stream, int to) {
    return spawnWith("/bin/sh", {"sh", "-c", script}, stream == STDOUT_FILENO ? to : -1,
                     stream == STDERR_FILENO ? to : -1);
}

// The wait status of the child `pid` once it has ended (0: it exited with 0), waiting up to `ms`;
// empty when it has not ended by then (it is then killed and reaped).
std::optional<int> endWithin(pid_t pid, int ms) {
    const OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd look{ended.get(), POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int left = ms;
    while (ended.get() >= 0 && ::poll(&look, 1, left) < 0 && errno == EINTR) {
        left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count());
        if (left < 0) left = 0;
    }
    int status = 0;
    if (look.revents == 0 || ::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return status;
}

// What arrives on `fd` until it holds `size` bytes or `ms` have passed.
std::string readFor(int fd, std::size_t size, int ms) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.size() < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd look{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&look, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - text.size()));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether `actual` is `expected`, told by their sizes and where they first differ: a diff of texts
// this long would take more memory than the machine has.
::testing::AssertionResult sameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
    return ::testing::AssertionFailure()
           << actual.size() << " bytes, not " << expected.size() << "; from byte " << at << " \""
           << actual.substr(at, 40) << "\" where \"" << expected.substr(at, 40) << "\" was expected";
}

// A worker that floods its standard error, then says why it ends.
constexpr const char* kFlood = "yes | head -c 10000000 >&2; echo 'last words' >&2";

class WorkerOutputTest : public ::testing::Test {
  private:
    test::StateFolder state_;
};

// A stream of this process that nobody reads, as each kind of destination.
struct UnreadStream {
    OwnedFd passOnTo;  // what the output is passed on to
    OwnedFd other;     // the end nobody reads (none when the reader has gone)
};

UnreadStream unreadPipe() {
    PipeEnds ends = makePipe();
    return {std::move(ends.write), std::move(ends.read)};
}

UnreadStream pipeWithoutReader() {
    PipeEnds ends = makePipe();
    return {std::move(ends.write), OwnedFd()};
}

UnreadStream unreadTerminal() {
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        ADD_FAILURE() << "no terminal: " << std::strerror(errno);
        return {};
    }
    return {OwnedFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC)), std::move(master)};
}

UnreadStream unreadSocket() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A worker flooding a stream that nobody reads ends on its own, its last line is kept, and another
// worker's output passed on after it still arrives at once: passing on never waits for a reader.
// A pipe is filled to half its size at most, so this program's own messages on it still fit.
TEST_F(WorkerOutputTest, AFloodToAStreamNobodyReadsHoldsUpNoOtherOutputAndKeepsItsLastLine) {
    const struct {
        const char* name;
        std::function<UnreadStream()> make;
        bool halfFull;  // the unread end then holds the flood's first half-pipe
    } cases[] = {
        {"a pipe nobody reads", unreadPipe, true},
        {"a pipe whose reader has gone", pipeWithoutReader, false},
        {"a terminal nobody reads", unreadTerminal, false},
        {"a socket nobody reads", unreadSocket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnreadStream stream = c.make();
        ASSERT_GE(stream.passOnTo.get(), 0);
        int floodEnd = -1;
        const auto flood = WorkerOutput::open(floodEnd, stream.passOnTo.get());
        ASSERT_NE(flood, nullptr);
        const pid_t flooding = spawnShell(kFlood, STDERR_FILENO, floodEnd);
        ::close(floodEnd);
        ASSERT_GT(flooding, 0);
        EXPECT_EQ(endWithin(flooding, 30000), 0);
        EXPECT_EQ(flood->lastLine(), "last words");

        PipeEnds read = makePipe();
        int secondEnd = -1;
        const auto second = WorkerOutput::open(secondEnd, read.write.get());
        ASSERT_NE(second, nullptr);
        const pid_t saying = spawnShell("echo 'second output'", STDOUT_FILENO, secondEnd);
        ::close(secondEnd);
        ASSERT_GT(saying, 0);
        EXPECT_EQ(endWithin(saying, 10000), 0);
        EXPECT_EQ(readFor(read.read.get(), 14, 10000), "second output\n");
        EXPECT_EQ(second->lastLine(), "second output");

        if (c.halfFull) {
            const int size = ::fcntl(stream.other.get(), F_GETPIPE_SZ);
            int queued = 0;
            ASSERT_EQ(::ioctl(stream.other.get(), FIONREAD, &queued), 0);
            ASSERT_GT(size, 0);
            EXPECT_EQ(queued, size / 2);
            std::string firstHalf;
            for (int i = 0; i < size / 4; ++i) firstHalf += "y\n";
            EXPECT_TRUE(
                sameText(readFor(stream.other.get(), static_cast<std::size_t>(queued), 10000), firstHalf));
        }
    }
}

// A regular file is written at its own offset, shared with this program's writes, and takes all of
// a worker's output in order: nothing of what was there before is overwritten, nothing is dropped.
TEST_F(WorkerOutputTest, ARegularFileTakesEverythingAtItsOwnOffset) {
    test::TempFolder folder("vorn-worker-output");
    const fs::path file = folder.path() / "passed";
    const OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "before\n", 7), 7);
    int writeEnd = -1;
    const auto output = WorkerOutput::open(writeEnd, fd.get());
    ASSERT_NE(output, nullptr);
    // Several pipes' worth: none of it may be dropped.
    const pid_t worker = spawnShell("seq 1 30000", STDOUT_FILENO, writeEnd);
    ::close(writeEnd);
    ASSERT_GT(worker, 0);
    EXPECT_EQ(endWithin(worker, 30000), 0);
    std::string expected = "before\n";
    for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
    // The relay passes it on by itself, soon after.
    EXPECT_TRUE(eventually([&] { return textOf(file) == expected; }))
        << sameText(textOf(file), expected).message();
    EXPECT_EQ(output->lastLine(), "30000");
    ASSERT_EQ(::write(fd.get(), "after\n", 6), 6);
    EXPECT_TRUE(sameText(textOf(file), expected + "after\n"));
}

// This process's exit passes the workers' output on a last time and ends the relay: with its
// standard error a pipe that nobody reads and a worker flooding it, the exit is not held up. Seen in
// a process of its own (this test, run again there).
TEST_F(WorkerOutputTest, AProcessWhoseStandardErrorNobodyReadsExitsWhileAWorkerFloodsIt) {
    if (std::getenv("VORN_TEST_UNREAD_STANDARD_ERROR") != nullptr) {
        std::uint32_t error = 1;
        auto worker =
            WorkerProcess::start("/bin/sh", "sh -c \"exec yes 'a worker flooding its standard error' >&2\"",
                                 {.keepOutput = true}, error);
        ASSERT_TRUE(worker.has_value()) << error;
        // The flood has reached this process's standard error: the relay passes it on.
        EXPECT_TRUE(eventually(
            [] {
                int queued = 0;
                return ::ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued >= 16 * 1024;
            },
            10000));
        // The worker is stopped here, as a program's end stops its workers; the exit follows.
        return;
    }
    test::TempFolder folder("vorn-worker-output");
    const fs::path out = folder.path() / "stdout";
    const OwnedFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(outFd.get(), 0);
    PipeEnds unread = makePipe();
    const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    pid_t child = -1;
    {
        const ScopedEnv unreadError("VORN_TEST_UNREAD_STANDARD_ERROR", "1");
        child = spawnWith(fs::read_symlink("/proc/self/exe").string(), {"vorn_workloads_tests", filter},
                          outFd.get(), unread.write.get());
    }
    unread.write.reset();
    ASSERT_GT(child, 0);
    const auto status = endWithin(child, 20000);
    EXPECT_EQ(status, 0) << (status ? "" : "still running after 20 s, killed");
    const std::string said = textOf(out);
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
}

}  // namespace
}  // namespace vorn
