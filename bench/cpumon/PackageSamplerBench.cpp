// One full snapshot of every package (the CPU reader's order of passes) through the real driver
// host, on fixed-load copies of a 16-CPU client and an 80-CPU two-package server: driver requests,
// wall time and CPU time of the calling process per snapshot.
//
// Usage: cpumon_bench [snapshots]. Each machine is measured in a child process of its own (the
// platform keeps one machine profile per process), which prints one line of figures.

#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/ReaderBench.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace fs = std::filesystem;

namespace {

using vorn::bench::median;
using vorn::bench::processCpuMs;

// A private state folder with a fixed-load copy of the profile, and the driver host of the build
// registered as the driver's executable; the host is stopped and removed at the end.
class HostedMachine {
  public:
    explicit HostedMachine(const std::string& profile) {
        std::string pattern = (fs::temp_directory_path() / "vorn-cpumon-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::setenv("QUORL_STATE_DIR", (folder_ / "state").c_str(), 1);
        ::setenv("QUORL_PROFILE_DIR", (vorn::platform::executableDirectory() / "profiles").c_str(), 1);
        nlohmann::json document = vorn::platform::MachineProfile::load(profile).raw();
        document["load"] = 0.5;
        document["name"] = profile + "-fixed";
        const fs::path file = folder_ / (profile + "-fixed.json");
        std::ofstream(file) << document.dump(2);
        ::setenv("QUORL_MACHINE_PROFILE", file.c_str(), 1);
        const std::string host = (vorn::platform::executableDirectory() / "Plexadrv").string();
        vorn::win::HKEY key = nullptr;
        vorn::win::RegCreateKeyExA(vorn::win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                                   vorn::win::KEY_ALL_ACCESS, nullptr, &key, nullptr);
        vorn::win::RegSetValueExA(key, plexa::kDriverPathValue, 0, vorn::win::REG_SZ,
                                  reinterpret_cast<const vorn::win::BYTE*>(host.c_str()),
                                  static_cast<vorn::win::DWORD>(host.size() + 1));
        vorn::win::RegCloseKey(key);
    }
    ~HostedMachine() {
        while (PlexaTerminate() == 1) {
        }
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

  private:
    fs::path folder_;
};

int measure(const std::string& profile, int snapshots) {
    HostedMachine hosted(profile);
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    if (access->initialize() != 1) {
        std::printf("%-10s the driver did not start\n", profile.c_str());
        return 1;
    }
    vorn::Topology* topology = vorn::Topology::getInstance();
    if (topology == nullptr) {
        std::printf("%-10s no topology\n", profile.c_str());
        return 1;
    }
    vorn::test::CountingDevice device;
    std::vector<std::unique_ptr<vorn::PackageSampler>> samplers;
    std::vector<vorn::CPUExtSamples> records;
    for (std::int32_t p = 0; p < topology->getPackageCount(); ++p) {
        samplers.push_back(std::make_unique<vorn::PackageSampler>(
            p, vorn::createCpuModel(p, access, topology), access, topology));
        samplers.back()->setCounterSource(vorn::PackageSampler::kSourceFixedCounters);
        samplers.back()->init(true);
        records.push_back(vorn::test::SimulatedPackage::records(*samplers.back()));
    }
    const std::uint64_t setUpRequests = device.requests;
    auto snapshot = [&] {
        for (std::size_t p = 0; p < samplers.size(); ++p) vorn::sampleSnapshot(*samplers[p], records[p]);
    };
    snapshot();  // warm-up: the first snapshot measures against time zero
    std::vector<double> wall, cpu;
    const std::uint64_t before = device.requests;
    for (int i = 0; i < snapshots; ++i) {
        const double c0 = processCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        snapshot();
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
        cpu.push_back(processCpuMs() - c0);
    }
    const double requests = static_cast<double>(device.requests - before) / snapshots;
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    const unsigned cpus = static_cast<unsigned>(topology->getLogicalProcessorCount());
    std::printf(
        "%-10s %4u CPUs  set-up %6llu req  snapshot: %7.1f req (%5.2f per CPU)  wall p50 %7.2f ms  "
        "p90 %7.2f ms  CPU p50 %6.2f ms  p90 %6.2f ms  avg util %5.1f %%\n",
        profile.c_str(), cpus, static_cast<unsigned long long>(setUpRequests), requests, requests / cpus,
        wall[wall.size() / 2], wall[wall.size() * 9 / 10], cpu[cpu.size() / 2], cpu[cpu.size() * 9 / 10],
        records.front().avgUtilisation);
    samplers.clear();
    vorn::Topology::releaseLibrary();
    access->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int snapshots = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    for (const char* profile : {"pellor-s", "wendro-80"}) {
        vorn::bench::inChildProcess(profile, [&] { return measure(profile, snapshots); });
    }
    return 0;
}
