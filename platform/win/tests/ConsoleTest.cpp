/*
 * Runs the test program again as a child whose standard output and error go to a socket, pipe or
 * terminal that nobody reads, and checks that ReleaseStandardStreams ends a blocked write and lets
 * the child finish. One test body plays both parts, and an environment variable tells the child's
 * run from the parent's. The child answers by its exit code. The parent keeps both ends of the
 * stream open, polls for the child's end, and then reads the blocking flag of its own descriptor,
 * which shares an open file description with the child's output.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "WinTestSupport.h"
#include "platform/win/Console.h"

using namespace vorn::win;

namespace {

extern "C" char** environ;

// Whether a thread of this process, but the calling one, waits in a write to standard output.
bool aWriteToStandardOutputWaits() {
    // The entries of /proc/self/task are kernel thread ids, so the caller is recognised by gettid
    // and not by its pthread handle.
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (std::stol(task.path().filename().string()) == self) continue;
        // For a blocked thread this file holds the system call's number and then its arguments in
        // hex. A running thread shows a word instead, so reading a number fails and the thread is
        // passed over.
        std::ifstream in(task.path() / "syscall");
        long call = -1;
        std::string descriptor;
        if (in >> call >> descriptor && call == SYS_write && std::stol(descriptor, nullptr, 16) == 1)
            return true;
    }
    return false;
}

// The kinds of stream a program's output may be left on with nobody reading it.
enum class Stream { Socket, Pipe, Terminal };

struct StreamCase {
    const char* name;
    Stream stream;
    bool ownDescriptionStays;  // whether the description the starter shares keeps blocking
};

// GoogleTest finds this by argument lookup and prints the case by name instead of as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.name;
}

class ReleaseStandardStreamsTest : public ::testing::TestWithParam<StreamCase> {};

// A program whose output nobody reads waits in a write; once its streams are released, the write
// that waits ends, and every later write returns at once, so the program ends. A pipe or terminal
// keeps the description its starter shares as it was (a shell would find its terminal changed).
TEST_P(ReleaseStandardStreamsTest, AWriteThatWaitsEndsAndNoLaterOneWaits) {
    // The child's part: fill the stream until a write blocks, release the streams, then write
    // more.
    if (std::getenv("VORN_TEST_RELEASE_STREAMS") != nullptr) {
        std::atomic<bool> stop{false};
        std::thread writer([&stop] {
            const std::string line(200, 'x');
            while (!stop) {
                [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, line.data(), line.size());
            }
        });
        bool waited = false;
        // Waits up to 2000 times 5 ms, about 10 s, for the stream to fill up.
        for (int i = 0; i < 2000 && !waited; ++i) {
            waited = aWriteToStandardOutputWaits();
            if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ReleaseStandardStreams();
        // The writer sees this only once its blocked write has returned, so the join would hang if
        // the release had not ended that write.
        stop = true;
        writer.join();
        const std::string more(100000, 'y');
        std::cout << more << std::endl;
        std::fputs(more.c_str(), stderr);
        ReleaseStandardStreams();
        std::cout << more << std::endl;
        // Leaves without GoogleTest's own exit code: 3 means that no write was ever seen waiting,
        // so the run proved nothing.
        std::_Exit(waited ? 0 : 3);
    }
    int ours = -1;
    int theirs = -1;
    switch (GetParam().stream) {
        case Stream::Socket: {
            int fds[2];
            // Close-on-exec keeps these two descriptors out of the child, which gets only the
            // copies made by dup2 below.
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            ours = fds[0];
            theirs = fds[1];
            break;
        }
        case Stream::Pipe: {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            ours = fds[0];
            theirs = fds[1];
            break;
        }
        case Stream::Terminal: {
            ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(ours, 0);
            ASSERT_EQ(::grantpt(ours), 0);
            // The terminal's other side can be opened only after grantpt and unlockpt.
            ASSERT_EQ(::unlockpt(ours), 0);
            theirs = ::open(::ptsname(ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(theirs, 0);
            break;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs, STDERR_FILENO);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The full name, with the parameter's suffix, makes the child run just this case.
    const std::string filter =
        "--gtest_filter=" +
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "." +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.emplace_back("VORN_TEST_RELEASE_STREAMS=1");
    std::vector<char*> envp;
    // Pointers are taken once the vector has stopped growing, since a reallocation would move the
    // strings.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    bool ended = false;
    // Polls up to 3000 times 10 ms, so a child that hangs fails the test instead of blocking it.
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "still waiting on its output after 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // O_NONBLOCK belongs to the open file description, so a change made by the child on its dup2
    // copy shows here too.
    const bool blocking = (::fcntl(theirs, F_GETFL) & O_NONBLOCK) == 0;
    EXPECT_EQ(blocking, GetParam().ownDescriptionStays);
    ::close(ours);
    ::close(theirs);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReleaseStandardStreamsTest,
                         ::testing::Values(StreamCase{"Socket", Stream::Socket, false},
                                           StreamCase{"Pipe", Stream::Pipe, true},
                                           StreamCase{"Terminal", Stream::Terminal, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
