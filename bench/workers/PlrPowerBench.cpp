// plr_power_bench: the simulated package power that a plr_stress run settles at, per level,
// against the level's PL1. Every logical CPU of the simulated machine is fully busy (the profile's
// fixed load of 1, as with a worker on every CPU); the run's first worker sets PL1 and its time
// window, and the package power is measured from the energy counter (MSR 0x611) over one second,
// once two time windows have passed. Goal: within 2 % of PL1 wherever the load can reach PL1.
// A failure says what failed and ends with 1; SIGINT, SIGTERM and SIGHUP end the run as cleanly:
// the worker, the driver service and the state folder go, and the signal ends the program.
//
// usage: plr_power_bench [TDP ...]   (default: 65 and 125, catalogue rows 3 and 1 of pellor-s)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/StopSignals.h"
#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/DriverHost.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the run holds, given back however it ends.
struct Held {
    fs::path folder;      // the platform state folder and the installations
    pid_t worker = -1;    // a plr_stress worker still running
    bool driver = false;  // the library is initialised: the driver service runs
};
Held held;

void releaseDriver() {
    if (!held.driver) return;
    held.driver = false;
    while (PlexaTerminate() == 1) {
    }
    vorn::test::removeDriverService();
}

void endWorker() {
    if (held.worker <= 0) return;
    ::kill(held.worker, SIGKILL);
    ::waitpid(held.worker, nullptr, 0);
    held.worker = -1;
}

// Gives back everything the run holds: its worker, the driver service, its folder.
void releaseAll() {
    endWorker();
    releaseDriver();
    if (!held.folder.empty()) {
        std::error_code ignored;
        fs::remove_all(held.folder, ignored);
        held.folder.clear();
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "plr_power_bench: %s\n", what.c_str());
    releaseAll();
    std::exit(1);
}

// Ends the run for the stop signal that came, as the signal ends a program.
void stopIfSignalled() {
    if (vorn::bench::stopSignal() == 0) return;
    std::fprintf(stderr, "plr_power_bench: stopped by signal %d\n", vorn::bench::stopSignal());
    std::fflush(stdout);
    releaseAll();
    vorn::bench::endByStopSignal();
}

std::uint64_t msr(std::uint32_t number) {
    MSRRecord r{};
    r.msr = number;
    if (ReadMSR(&r) != 1) {
        char what[64];
        std::snprintf(what, sizeof what, "MSR 0x%X unreadable", number);
        fail(what);
    }
    return (std::uint64_t{r.hiContent} << 32) | r.loContent;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    vorn::bench::setChildSignals(attributes);
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) fail("cannot start " + args[0] + ": " + std::strerror(error));
    return pid;
}

int runToEnd(const std::vector<std::string>& args) {
    int status = 0;
    held.worker = spawn(args);
    ::waitpid(held.worker, &status, 0);
    held.worker = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Package power over `span`, from the 32-bit energy counter.
double packagePower(double joulesPerUnit, std::chrono::milliseconds span) {
    const auto e0 = msr(0x611) & 0xFFFFFFFF;
    const auto t0 = std::chrono::steady_clock::now();
    vorn::bench::pauseFor(span);
    stopIfSignalled();
    const auto e1 = msr(0x611) & 0xFFFFFFFF;
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    return static_cast<double>((e1 - e0) & 0xFFFFFFFF) * joulesPerUnit / seconds;
}

void benchTdp(const fs::path& root, unsigned tdp) {
    const fs::path install = root / ("tdp" + std::to_string(tdp));
    std::error_code ec;
    fs::create_directories(install, ec);
    fs::copy_file(fs::path(VORN_BIN_DIR) / "plr_stress", install / "plr_stress", ec);
    if (ec) fail("cannot install plr_stress in " + install.string() + ": " + ec.message());
    ::chmod(install.c_str(), 0755);
    nlohmann::json p = vorn::platform::MachineProfile::load("pellor-s").raw();
    p["load"] = 1.0;
    p["msr"]["0x614"]["reset"] = "0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%X", tdp * 8);
        return std::string(b);
    }();
    const fs::path profile = install / "profile.json";
    std::ofstream(profile) << p.dump(2);
    ::setenv("QUORL_MACHINE_PROFILE", profile.c_str(), 1);
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load(profile.string()));
    if (!vorn::test::setDriverPath(std::string(VORN_BIN_DIR) + "/Plexadrv"))
        fail("the registry refused the driver path");
    held.driver = true;  // a failed start may have left the service installed
    if (PlexaInitialize() != 1)
        fail("the driver does not start (run as root, with Plexadrv beside this program)");
    const std::uint64_t units = msr(0x606);
    const double joulesPerUnit = std::ldexp(1.0, -static_cast<int>((units >> 8) & 0x1F));
    const double wattsPerUnit = std::ldexp(1.0, -static_cast<int>(units & 0xF));
    const std::string exe = (install / "plr_stress").string();
    std::printf("TDP %u W, package power before the run (the profile's own PL1) %.2f W\n", tdp,
                packagePower(joulesPerUnit, 1000ms));
    std::printf("%6s %10s %10s %9s %s\n", "level", "PL1 W", "power W", "error %", "");
    std::fflush(stdout);
    for (int level : {50, 60, 70, 80, 90, 100}) {
        held.worker = spawn({exe, "3", std::to_string(level), "0", "0", "0", "0"});
        // The winner has changed the limit once its reset file exists; its own load adds nothing
        // to the fixed load of the profile, so it is ended at once.
        for (int i = 0;
             i < 500 && !fs::exists(install / "workload_reset.json") && vorn::bench::stopSignal() == 0; ++i)
            vorn::bench::pauseFor(10ms);
        vorn::bench::pauseFor(100ms);
        stopIfSignalled();
        endWorker();
        if (!fs::exists(install / "workload_reset.json")) {
            fail("plr_stress " + std::to_string(level) + " did not change the power limit within 5 s");
        }
        const std::uint64_t limit = msr(0x610);
        const double pl1 = static_cast<double>(limit & 0x7FFF) * wattsPerUnit;
        const unsigned window = (limit >> 17) & 0x7F;
        const double windowSeconds = std::ldexp(1.0 + (window >> 5) / 4.0, static_cast<int>(window & 0x1F)) *
                                     std::ldexp(1.0, -static_cast<int>((units >> 16) & 0xF));
        vorn::bench::pauseFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(2 * windowSeconds + 0.2)));
        stopIfSignalled();
        const double power = packagePower(joulesPerUnit, 1000ms);
        const double error = 100.0 * (power - pl1) / pl1;
        std::printf("%6d %10.2f %10.2f %+9.2f %s\n", level, pl1, power, error,
                    power < pl1 * 0.98 ? "(the load cannot reach this PL1)"
                                       : (std::abs(error) <= 2.0 ? "" : "(outside 2 %)"));
        std::fflush(stdout);
        if (const int restored = runToEnd({exe, "r"}); restored != 0) {
            fail("plr_stress r did not restore the power limit (exit " + std::to_string(restored) + ")");
        }
        fs::remove(install / "pl_lock.json", ec);
        fs::remove(install / "workload_reset.json", ec);
    }
    releaseDriver();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> tdps;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long tdp = std::strtoul(argv[i], &end, 10);
        // PL1 holds 15 bits of 1/8 W.
        if (end == argv[i] || *end != '\0' || errno != 0 || tdp == 0 || tdp > 4095) {
            std::fprintf(stderr,
                         "plr_power_bench: TDP \"%s\" is not a whole number of watts from 1 to 4095\n"
                         "usage: plr_power_bench [TDP ...]\n",
                         argv[i]);
            return 2;
        }
        tdps.push_back(static_cast<unsigned>(tdp));
    }
    if (tdps.empty()) tdps = {65, 125};
    vorn::bench::holdStopSignals();
    char folder[] = "/tmp/plr-power-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        fail(std::string("cannot make a folder in /tmp: ") + std::strerror(errno));
    held.folder = folder;
    ::setenv("QUORL_STATE_DIR", (fs::path(folder) / "state").c_str(), 1);
    for (unsigned tdp : tdps) {
        benchTdp(folder, tdp);
    }
    releaseAll();
    vorn::bench::pauseFor(std::chrono::nanoseconds::zero());
    stopIfSignalled();  // one that came at the end still ends the run as a signal
    return 0;
}
