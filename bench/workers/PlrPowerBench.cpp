// plr_power_bench: the simulated package power that a plr_stress run settles at, per level,
// against the level's PL1. Every logical CPU of the simulated machine is fully busy (the profile's
// fixed load of 1, as with a worker on every CPU); the run's first worker sets PL1 and its time
// window, and the package power is measured from the energy counter (MSR 0x611) over one second,
// once two time windows have passed. Goal: within 2 % of PL1 wherever the load can reach PL1.
//
// usage: plr_power_bench [TDP ...]   (default: 65 and 125, catalogue rows 3 and 1 of pellor-s)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t msr(std::uint32_t number) {
    MSRRecord r{};
    r.msr = number;
    if (ReadMSR(&r) != 1) {
        std::fprintf(stderr, "MSR 0x%X unreadable\n", number);
        std::exit(1);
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
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int runToEnd(const std::vector<std::string>& args) {
    int status = 0;
    waitpid(spawn(args), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Package power over `span`, from the 32-bit energy counter.
double packagePower(double joulesPerUnit, std::chrono::milliseconds span) {
    const auto e0 = msr(0x611) & 0xFFFFFFFF;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto e1 = msr(0x611) & 0xFFFFFFFF;
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    return static_cast<double>((e1 - e0) & 0xFFFFFFFF) * joulesPerUnit / seconds;
}

void benchTdp(const fs::path& root, unsigned tdp) {
    const fs::path install = root / ("tdp" + std::to_string(tdp));
    fs::create_directories(install);
    ::chmod(install.c_str(), 0755);
    fs::copy_file(fs::path(VORN_BIN_DIR) / "plr_stress", install / "plr_stress");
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
    {
        vorn::win::HKEY key = nullptr;
        vorn::win::RegCreateKeyExA(vorn::win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                                   vorn::win::KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const std::string host = std::string(VORN_BIN_DIR) + "/Plexadrv";
        vorn::win::RegSetValueExA(key, plexa::kDriverPathValue, 0, vorn::win::REG_SZ,
                                  reinterpret_cast<const vorn::win::BYTE*>(host.c_str()),
                                  static_cast<vorn::win::DWORD>(host.size() + 1));
        vorn::win::RegCloseKey(key);
    }
    if (PlexaInitialize() != 1) {
        std::fprintf(stderr, "driver init failed\n");
        std::exit(1);
    }
    const std::uint64_t units = msr(0x606);
    const double joulesPerUnit = std::ldexp(1.0, -static_cast<int>((units >> 8) & 0x1F));
    const double wattsPerUnit = std::ldexp(1.0, -static_cast<int>(units & 0xF));
    const std::string exe = (install / "plr_stress").string();
    std::printf("TDP %u W, package power before the run (the profile's own PL1) %.2f W\n", tdp,
                packagePower(joulesPerUnit, 1000ms));
    std::printf("%6s %10s %10s %9s %s\n", "level", "PL1 W", "power W", "error %", "");
    for (int level : {50, 60, 70, 80, 90, 100}) {
        const pid_t worker = spawn({exe, "3", std::to_string(level), "0", "0", "0", "0"});
        // The winner has changed the limit once its reset file exists; its own load adds nothing
        // to the fixed load of the profile, so it is ended at once.
        for (int i = 0; i < 500 && !fs::exists(install / "workload_reset.json"); ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        ::kill(worker, SIGKILL);
        waitpid(worker, nullptr, 0);
        const std::uint64_t limit = msr(0x610);
        const double pl1 = static_cast<double>(limit & 0x7FFF) * wattsPerUnit;
        const unsigned window = (limit >> 17) & 0x7F;
        const double windowSeconds = std::ldexp(1.0 + (window >> 5) / 4.0, static_cast<int>(window & 0x1F)) *
                                     std::ldexp(1.0, -static_cast<int>((units >> 16) & 0xF));
        std::this_thread::sleep_for(std::chrono::duration<double>(2 * windowSeconds + 0.2));
        const double power = packagePower(joulesPerUnit, 1000ms);
        const double error = 100.0 * (power - pl1) / pl1;
        std::printf("%6d %10.2f %10.2f %+9.2f %s\n", level, pl1, power, error,
                    power < pl1 * 0.98 ? "(the load cannot reach this PL1)"
                                       : (std::abs(error) <= 2.0 ? "" : "(outside 2 %)"));
        if (runToEnd({exe, "r"}) != 0) {
            std::fprintf(stderr, "restore failed\n");
        }
        fs::remove(install / "pl_lock.json");
    }
    while (PlexaTerminate() == 1) {
    }
    vorn::win::SC_HANDLE manager =
        vorn::win::OpenSCManagerA(nullptr, nullptr, vorn::win::SC_MANAGER_ALL_ACCESS);
    if (manager != nullptr) {
        vorn::win::SC_HANDLE service =
            vorn::win::OpenServiceA(manager, plexa::kDriverServiceName, vorn::win::SERVICE_ALL_ACCESS);
        if (service != nullptr) {
            vorn::win::SERVICE_STATUS status{};
            vorn::win::ControlService(service, vorn::win::SERVICE_CONTROL_STOP, &status);
            vorn::win::DeleteService(service);
            vorn::win::CloseServiceHandle(service);
        }
        vorn::win::CloseServiceHandle(manager);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> tdps;
    for (int i = 1; i < argc; ++i) tdps.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    if (tdps.empty()) tdps = {65, 125};
    char folder[] = "/tmp/plr-power-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::setenv("QUORL_STATE_DIR", (fs::path(folder) / "state").c_str(), 1);
    for (unsigned tdp : tdps) {
        benchTdp(folder, tdp);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
