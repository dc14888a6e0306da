#pragma once
// Helpers for the launcher tests: a private state folder, installation folders holding a copy of
// the launcher, fake Vorn programs and a fake document opener, and runs of the launcher with
// bounded waits. The test process adopts the processes the launcher leaves behind, so it can
// watch and reap them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::launcher::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const fs::path kBin = VORN_BIN_DIR;
inline const char kLauncherFile[] = "Quorl(R)VornStudio";

inline std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const fs::path& file, const std::string& text, bool executable = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    if (executable) {
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

// Waits until `done` holds or the time is up; answers the last result.
template <class Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The exit status of a child (or adopted) process once it ends within the limit.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<int> status;
    waitFor(
        [&] {
            int s = 0;
            const pid_t r = ::waitpid(pid, &s, WNOHANG);
            if (r == pid) status = s;
            return r != 0;
        },
        limit);
    return status;
}

// True while `pid` is a running child or adopted process of this one.
inline bool runningChild(pid_t pid) {
    int s = 0;
    return pid > 0 && ::waitpid(pid, &s, WNOHANG) == 0;
}

// The id a fake Vorn recorded, or 0.
inline pid_t recordedPid(const fs::path& folder) {
    std::ifstream in(folder / "vorn.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

struct LauncherRun {
    int exitCode = -1000;  // -1000: did not end in time
    std::string standardError;
};

class LauncherFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorn-launcher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
        // The fake opener records how many arguments it got and the first one.
        opener_ = state_ / "opener";
        writeFile(opener_,
                  "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                  "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n",
                  true);
        ::setenv("QUORL_DOCUMENT_OPENER", opener_.c_str(), 1);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        for (pid_t pid : leftovers_) {
            if (runningChild(pid)) ::kill(pid, SIGKILL);
            waitForExit(pid, std::chrono::seconds(10));
        }
        ::unsetenv("QUORL_DOCUMENT_OPENER");
        ::unsetenv("QUORL_STATE_DIR");
        std::error_code ec;
        fs::remove_all(state_, ec);
    }

    // A folder with a copy of the launcher and, unless told otherwise, the user interface page.
    fs::path installation(const std::string& name, bool withPage = true) {
        const fs::path folder = state_ / name;
        fs::create_directories(folder);
        fs::copy_file(kBin / kLauncherFile, folder / kLauncherFile, fs::copy_options::overwrite_existing);
        if (withPage) writeFile(folder / "UI" / "index.html", "<html></html>\n");
        return folder;
    }

    // A fake Vorn: it records its id and its arguments, then runs `body` (shell).
    static void fakeVorn(const fs::path& folder, const std::string& body) {
        writeFile(folder / "Vorn",
                  "#!/bin/sh\nhere=$(dirname \"$0\")\necho $$ > \"$here/vorn.pid\"\n"
                  "echo \"$@\" >> \"$here/started\"\n" +
                      body,
                  true);
    }

    // Runs the launcher of `folder` as `user` (root: unchanged) with standard error in a file.
    LauncherRun runLauncher(const fs::path& folder, uid_t user = 0) {
        const fs::path errors = state_ / "launcher.stderr";
        const std::string program = (folder / kLauncherFile).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int none = ::open("/dev/null", O_RDWR);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(none, 0);
            ::dup2(none, 1);
            ::dup2(err, 2);
            if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
                ::_exit(126);
            }
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        LauncherRun run;
        const auto status = waitForExit(pid, std::chrono::seconds(120));
        if (!status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            run.exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
        }
        run.standardError = fileText(errors);
        if (const pid_t vorn = recordedPid(folder)) leftovers_.push_back(vorn);
        return run;
    }

    // What the fake opener received, once it ran.
    std::string opened() const {
        const fs::path record = state_ / "opened";
        if (!waitFor([&] { return fs::exists(record); })) return "(the opener never ran)";
        return fileText(record);
    }

    fs::path state_;
    fs::path opener_;
    std::vector<pid_t> leftovers_;  // processes to end at the end of the test
};

}  // namespace vorn::launcher::testing
