// Ctrl-C in command-line mode: `Vorn` runs its default client log run (as root, on the default
// simulated machine) from its build folder with a home and a platform state folder of its own; once
// the settings block is printed and a pause has passed (3 s by default), SIGINT goes to it and the
// time to its exit is taken. Prints each run and the median.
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True once `condition` holds; false after `limit`.
template <class F>
bool within(Clock::duration limit, F&& condition) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One run: the milliseconds from SIGINT to the exit, or a negative number when the run failed.
double oneRun(const fs::path& vorn, const fs::path& work, int pauseSeconds) {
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
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = vorn.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    const bool logging = within(std::chrono::seconds(60), [&] {
        return fileText(output).find("Time to execute") != std::string::npos;
    });
    if (logging) std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));
    const auto start = Clock::now();
    ::kill(pid, logging ? SIGINT : SIGKILL);
    const bool ended =
        within(std::chrono::seconds(30), [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    const bool closed = fileText(output).find("Please wait application is closing !!!") != std::string::npos;
    return logging && closed && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int pauseSeconds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "cli_ctrlc_bench: the driver host needs root\n");
        return 1;
    }
    const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path() / "Vorn";
    char pattern[] = "/tmp/cli-ctrlc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path work = pattern;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = oneRun(vorn, work / std::to_string(i), pauseSeconds);
        if (ms < 0) {
            std::printf("run %d failed\n", i + 1);
            continue;
        }
        std::printf("run %d: SIGINT to exit %.0f ms\n", i + 1, ms);
        times.push_back(ms);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (times.empty()) return 1;
    std::sort(times.begin(), times.end());
    std::printf(
        "Ctrl-C %d s into a client log run to its end: median %.0f ms over %zu runs (min %.0f, max %.0f)\n",
        pauseSeconds, times[times.size() / 2], times.size(), times.front(), times.back());
    return 0;
}
