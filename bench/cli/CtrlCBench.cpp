// Ctrl-C in command-line mode: `Vorn` runs its default client log run (as root, on the default
// simulated machine) from its build folder with a home and a platform state folder of its own; once
// the settings block is printed and a pause has passed (3 s by default), SIGINT goes to it and the
// time to its exit is taken. Prints each run and the median. A run that fails says why (what Vorn
// said when it ended by itself) and the program then ends with 1; SIGINT, SIGTERM and SIGHUP end
// the running Vorn as a Ctrl-C does and then the program as the signal does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/StopSignals.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once `condition` holds; false after `limit` or when a stop signal came.
template <class F>
bool within(Clock::duration limit, F&& condition) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end || vorn::bench::pauseFor(std::chrono::milliseconds(1))) return false;
    }
    return true;
}

// The last five lines of a program's output, for a run that failed.
std::string tailOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    if (from < text.size()) lines.push_back(text.substr(from));
    std::string tail;
    for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
        tail += (tail.empty() ? "  " : "\n  ") + lines[i];
    }
    return tail.empty() ? "  (nothing)" : tail;
}

std::string exitText(int status) {
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with " + std::to_string(WEXITSTATUS(status));
}

struct Run {
    double ms = -1;   // SIGINT to exit, when the run worked
    std::string why;  // else what went wrong
};

// One run: the milliseconds from SIGINT to the exit, or why it failed. Vorn is reaped however the
// run ends; a stop signal ends it with SIGINT, as a Ctrl-C would, before the caller goes.
Run oneRun(const fs::path& vorn, const fs::path& work, int pauseSeconds) {
    fs::create_directories(work / "state");
    fs::permissions(work / "state", fs::perms::owner_all);
    fs::create_directories(work / "home");  // no Documents: the program makes its folders
    std::vector<std::string> env = {"HOME=" + (work / "home").string(),
                                    "QUORL_STATE_DIR=" + (work / "state").string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("QUORL_STATE_DIR=", 0) != 0) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path output = work / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    vorn::bench::setChildSignals(attributes);
    std::string program = vorn.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return {-1, "Vorn cannot be started: " + std::string(std::strerror(spawned))};
    int status = 0;
    bool ended = false;
    const bool logging = within(std::chrono::seconds(60), [&] {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || fileText(output).find("Time to execute") != std::string::npos;
    });
    if (ended) {
        return {-1, "Vorn " + exitText(status) + " before it logged; it said:\n" + tailOf(fileText(output))};
    }
    if (logging) vorn::bench::pauseFor(std::chrono::seconds(pauseSeconds));
    const bool stopped = vorn::bench::stopSignal() != 0;
    const auto start = Clock::now();
    ::kill(pid, logging || stopped ? SIGINT : SIGKILL);
    // A stop signal that came meanwhile does not cut this wait short: Vorn is reaped first.
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < limit) {
        ::usleep(1000);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {-1, "Vorn did not end within 30 s of SIGINT and was killed"};
    }
    if (stopped) return {-1, "stopped"};
    if (!logging) return {-1, "Vorn did not print its settings block (\"Time to execute\") within 60 s"};
    if (fileText(output).find("Please wait application is closing !!!") == std::string::npos) {
        return {-1, "Vorn did not print \"Please wait application is closing !!!\"; it said:\n" +
                        tailOf(fileText(output))};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {-1, "Vorn " + exitText(status) + " after SIGINT; it said:\n" + tailOf(fileText(output))};
    }
    return {ms, ""};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int pauseSeconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "cli_ctrlc_bench: the driver host needs root\n");
        return 1;
    }
    vorn::bench::holdStopSignals();
    const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path() / "Vorn";
    char pattern[] = "/tmp/cli-ctrlc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cli_ctrlc_bench: cannot make a folder in /tmp\n");
        return 1;
    }
    const fs::path work = pattern;
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < runs && vorn::bench::stopSignal() == 0; ++i) {
        const Run run = oneRun(vorn, work / std::to_string(i), pauseSeconds);
        if (vorn::bench::stopSignal() != 0) break;
        if (run.ms < 0) {
            std::printf("run %d failed: %s\n", i + 1, run.why.c_str());
            std::fflush(stdout);
            ++failed;
            continue;
        }
        std::printf("run %d: SIGINT to exit %.0f ms\n", i + 1, run.ms);
        std::fflush(stdout);
        times.push_back(run.ms);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (vorn::bench::pauseFor(std::chrono::nanoseconds::zero())) vorn::bench::endByStopSignal();
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        std::printf(
            "Ctrl-C %d s into a client log run to its end: median %.0f ms over %zu runs (min %.0f, max "
            "%.0f)\n",
            pauseSeconds, times[times.size() / 2], times.size(), times.front(), times.back());
    }
    if (failed != 0) {
        std::fprintf(stderr, "cli_ctrlc_bench: %d of %d runs failed\n", failed, runs);
        return 1;
    }
    return 0;
}
