#pragma once
// Helpers for the platform tests: a private state folder per test, and child processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/TempFolder.h"

namespace vorn::win::testing {

// A private state folder per test.
using StateFolderTest = vorn::test::StateFolderTest;

// A forked child that runs `body` and reports one byte through a pipe when it is ready.
class Child {
  public:
    explicit Child(const std::function<void(int readyFd)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        readFd_ = fds[0];
    }
    ~Child() {
        kill();
        if (readFd_ >= 0) {
            ::close(readFd_);
        }
    }
    // Waits for the child's byte; false if it ended without sending one.
    bool ready() {
        char c;
        return ::read(readFd_, &c, 1) == 1;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    static void signalReady(int fd) {
        char c = 1;
        (void)!::write(fd, &c, 1);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int readFd_ = -1;
};

}  // namespace vorn::win::testing
