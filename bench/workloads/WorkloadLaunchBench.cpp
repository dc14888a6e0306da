// Starting the CPU workers: the CPU workload's Run (pauses at zero) until every worker has logged
// its start, against a bare loop of posix_spawn of the same program in the same run; then the
// stop, and on the 16-CPU machine the stop with the real pauses. The workers are the tests'
// stand-in, which logs and sleeps. Then the stop of busy workers (the stand-in spinning) with the
// real pauses, against ending them one after another, and on the 16-CPU machine the same for busy
// workers holding written memory, ended as the memory workload's stop ends them. Each machine runs
// in a process of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "testing/TempFolder.h"
#include "workloads/CPUWorkload.h"
#include "workloads/WorkerProcess.h"
#include "workloads/WorkerProcesses.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::size_t logLines(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
}

bool waitForLines(const fs::path& file, std::size_t count) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (logLines(file) < count) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int measure(const char* profile, std::int32_t family, std::int32_t variant, const char* program, bool busy) {
    vorn::test::SimulatedPackage machine(profile);
    vorn::test::TempFolder folder("vorn-bench-workers");
    fs::copy_file(VORN_TEST_WORKER, folder.path() / program);
    const fs::path log = folder.path() / "workers.log";
    ::setenv("VORN_TEST_WORKER_LOG", log.c_str(), 1);
    const auto cpus = static_cast<std::size_t>(machine.topology.getLogicalProcessorCount());

    json packages = json::array();
    for (std::int32_t p = 0; p < machine.topology.getPackageCount(); ++p) packages.push_back(p);
    json processors = json::array();
    for (std::size_t k = 0; k < cpus; ++k) processors.push_back(k);
    // A test the package worker has a load for, on every processor.
    json request = {{"workload", "CPU"},        {"core-test", "AVX2"}, {"pkg-range", packages},
                    {"core-range", processors}, {"pwr-level", 100},    {"workload-str", "2;AVX2"}};
    vorn::AppSettings settings;
    settings.platformFamily = family;
    settings.platformVariant = variant;

    // Bare loop: the same program, the same number of times, waited for the same way.
    const std::string path = (folder.path() / program).string();
    const auto b0 = Clock::now();
    std::vector<pid_t> pids;
    for (std::size_t k = 0; k < cpus; ++k) {
        const std::string number = std::to_string(k);
        std::vector<char*> argv = {
            const_cast<char*>(program), const_cast<char*>("526064"), const_cast<char*>("2"),
            const_cast<char*>("100"),   const_cast<char*>("0"),      const_cast<char*>(number.c_str()),
            const_cast<char*>("1"),     const_cast<char*>("0"),      nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
            pids.push_back(pid);
    }
    const bool bareOk = waitForLines(log, cpus);
    const double bareMs = msSince(b0);
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    fs::remove(log);

    auto instant = std::make_shared<vorn::ManualClock>(true);
    double runMs = 0;
    double stopMs = 0;
    bool runOk = false;
    {
        vorn::CPUWorkload workload(settings, machine.access, &machine.topology,
                                   vorn::CPUWorkload::Options{folder.path(), instant});
        const auto r0 = Clock::now();
        json entry = request;
        runOk = workload.Run(entry) == 0 && waitForLines(log, cpus);
        runMs = msSince(r0);
        const auto s0 = Clock::now();
        json stop = request;
        workload.Stop(stop);
        stopMs = msSince(s0);
    }
    std::printf(
        "%-10s %4zu workers  bare spawn loop %8.1f ms  StartWorkload %8.1f ms  ratio %5.2f  "
        "StopWorkload (pauses at zero) %7.1f ms%s\n",
        profile, cpus, bareMs, runMs, runMs / bareMs, stopMs, bareOk && runOk ? "" : "  INCOMPLETE");

    if (busy) {
        // Busy workers (spinning at the lowest priority, so that the host is loaded as a real run
        // loads it): the stop as the program makes it, every worker ended together and then the
        // pauses (100 ms, one second); against ending the same workers one after another, a kill
        // and its reap each, as the stop did before.
        ::setenv("VORN_TEST_WORKER_SPIN", "1", 1);
        fs::remove(log);
        {
            vorn::CPUWorkload workload(settings, machine.access, &machine.topology,
                                       vorn::CPUWorkload::Options{folder.path(), vorn::Clock::steady()});
            json entry = request;
            workload.Run(entry);
            const bool started = waitForLines(log, cpus);
            const auto s0 = Clock::now();
            json stop = request;
            workload.Stop(stop);
            std::printf("%-10s %4zu busy workers  StopWorkload with the real pauses %8.1f ms%s\n", profile,
                        cpus, msSince(s0), started ? "" : "  INCOMPLETE");
        }
        // Busy workers started directly; `lines` log lines each once they run.
        const auto startWorkers = [&](std::size_t lines, bool& started) {
            fs::remove(log);
            vorn::WorkerList workers;
            for (std::size_t k = 0; k < cpus; ++k) {
                std::uint32_t error = 0;
                auto worker = vorn::WorkerProcess::start(path, program, {}, error);
                if (worker) workers.push_back(std::make_shared<vorn::WorkerProcess>(std::move(*worker)));
            }
            started = waitForLines(log, lines * workers.size()) && workers.size() == cpus;
            return workers;
        };
        bool started = false;
        vorn::WorkerList workers = startWorkers(1, started);
        const auto t0 = Clock::now();
        for (auto& worker : workers) worker->terminate();
        std::printf("%-10s %4zu busy workers  ended one after another (kill and reap each) %8.1f ms%s\n",
                    profile, workers.size(), msSince(t0), started ? "" : "  INCOMPLETE");
        if (cpus <= 16) {
            // Busy workers that each hold a written buffer, as memory workers do: their ends give
            // the memory back, on the CPUs the workers not yet killed keep busy. Ended as the
            // memory, graphics and card stops end them (every one killed, then each reaped),
            // against one after another.
            ::setenv("VORN_TEST_WORKER_HOLD_MIB", "128", 1);
            for (const bool together : {true, false}) {
                workers = startWorkers(2, started);
                const auto m0 = Clock::now();
                const std::size_t count = workers.size();
                if (together) {
                    vorn::endWorkers(workers);
                } else {
                    for (auto& worker : workers) worker->terminate();
                }
                std::printf("%-10s %4zu busy workers holding 128 MiB each  %s %8.1f ms%s\n", profile, count,
                            together ? "ended together (endWorkers)         "
                                     : "ended one after another (kill and reap each)",
                            msSince(m0), started ? "" : "  INCOMPLETE");
            }
            ::unsetenv("VORN_TEST_WORKER_HOLD_MIB");
        }
        ::unsetenv("VORN_TEST_WORKER_SPIN");
    }

    if (cpus <= 16) {
        // The stop as the program makes it: 100 ms after each kill, then one second.
        fs::remove(log);
        vorn::CPUWorkload workload(settings, machine.access, &machine.topology,
                                   vorn::CPUWorkload::Options{folder.path(), vorn::Clock::steady()});
        json entry = request;
        workload.Run(entry);
        waitForLines(log, cpus);
        const auto s0 = Clock::now();
        json stop = request;
        workload.Stop(stop);
        std::printf("%-10s %4zu workers  StopWorkload with the real pauses %8.1f ms\n", profile, cpus,
                    msSince(s0));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    struct Machine {
        const char* profile;
        std::int32_t family;
        std::int32_t variant;
        const char* program;
        bool busy;  // also the stop of busy workers
    };
    // Every machine with the settings of Wendro's family: one package worker per CPU, and no restore
    // run at the stop.
    for (const Machine m :
         {Machine{"pellor-s", 1, 6, "peak_stress", true}, Machine{"wendro-80", 1, 6, "peak_stress", true},
          Machine{"wendro-384", 1, 6, "peak_stress", true}}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            int status = 1;
            try {
                status = measure(m.profile, m.family, m.variant, m.program, m.busy);
            } catch (const std::exception& e) {
                std::printf("%-10s failed: %s\n", m.profile, e.what());
            }
            std::fflush(stdout);
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return 0;
}
