// Time and peak memory of the first LibTopologyInit on simulated machines of several sizes.
//
// Usage: topology_bench [repetitions]. Each profile is measured in a child process of its own
// (the platform keeps one machine profile per process), which prints one line of figures.
// The enumeration binds the thread to every logical CPU with a pause of 1 ms each, so the time
// is at least 1 ms per CPU; the figures show what the rest costs.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/MachineClock.h"
#include "sdk/topology/TopologyLib.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace {

// A /proc/self/status field in KiB.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
        }
    }
    return -1;
}

int measure(const char* profile, int repetitions) {
    vorn::test::StateFolder state;
    TopologySetHardwareAccess(
        {[] { return std::uint32_t{HALDEN_SUCCESS}; }, [] { return std::uint32_t{HALDEN_SUCCESS}; }});
    const auto& machine = vorn::test::useProfile(profile);
    vorn::test::InProcessDriver driver(machine, vorn::platform::MachineClock::shared(state.path()));
    const long rssBefore = statusKiB("VmRSS:");
    std::vector<double> ms;
    long peak = 0;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (LibTopologyInit() != HALDEN_SUCCESS) {
            std::printf("%-12s initialisation failed\n", profile);
            return 1;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, statusKiB("VmHWM:"));
        LibTopologyTerminate();
    }
    std::sort(ms.begin(), ms.end());
    const unsigned cpus = machine.logicalCpuCount();
    const double median = ms[ms.size() / 2];
    std::printf(
        "%-12s %5u CPUs  init median %8.1f ms  min %8.1f ms  (%.2f ms/CPU, %.2f ms/CPU above the 1 ms pause)"
        "  peak RSS +%ld KiB\n",
        profile, cpus, median, ms.front(), median / cpus, median / cpus - 1.0, peak - rssBefore);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--profile") == 0) {
        return measure(argv[2], std::atoi(argv[3]));
    }
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return 1;
    }
    int failures = 0;
    for (const char* profile : {"pellor-s", "wendro-80", "wendro-384"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string count = std::to_string(repetitions);
            ::execl(path, path, "--profile", profile, count.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
