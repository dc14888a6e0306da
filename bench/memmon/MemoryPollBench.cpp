// One poll of every package-level memory feature ("TEMPERATURE", "POWER", "READ", "WRITE",
// "DDR-T_READ", "DDR-T_WRITE" of each package) through the real driver host, on a fixed-load copy
// of the "wendro" server: driver requests per poll against the registers such a poll must read
// (one per populated slot, four counters per channel of a present controller, one energy read
// per package), and the CPU time of a poll against as many bare driver round trips (MSR reads)
// measured in the same run.
//
// Usage: memmon_bench [polls]. Polls are 60 ms apart, beyond the reader's sampling interval, so
// each one reads the registers.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/Win.h"
#include "readers/memory/MEMReader.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace fs = std::filesystem;

namespace {

double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A private state folder with a fixed-load copy of the profile, and the driver host of the build
// registered as the driver's executable; the host is stopped and removed at the end.
class HostedMachine {
  public:
    explicit HostedMachine(const std::string& profile) {
        std::string pattern = (fs::temp_directory_path() / "vorn-memmon-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::setenv("QUORL_STATE_DIR", (folder_ / "state").c_str(), 1);
        ::setenv("QUORL_PROFILE_DIR", (vorn::platform::executableDirectory() / "profiles").c_str(), 1);
        nlohmann::json document = vorn::platform::MachineProfile::load(profile).raw();
        document["load"] = 0.5;
        document["name"] = profile + "-fixed";
        // Two packages with buses and memory of their own (the profile's packages share one set
        // of bus numbers).
        document["server_memory"]["bus_msr"] = "0x128";
        document["server_memory"]["packages"] = nlohmann::json::parse(R"([
            {"buses": [0, 30, 61, 92, 123, 154], "slot": 0, "bars": ["0x10", "0x40", "0x70", "0xA0"],
             "dimms": ["0/0/0", "0/1/0", "1/0/0", "1/1/0", "2/0/0", "2/1/1", "3/0/0", "3/1/0"]},
            {"buses": [128, 144, 160, 176, 192, 208], "slot": 1, "bars": ["0x100", "0x130", "0x160", "0x190"],
             "dimms": ["0/0/0", "0/0/1", "0/1/0", "1/0/0", "2/1/0"]}])");
        serverMemory = document["server_memory"];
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

    nlohmann::json serverMemory;

  private:
    fs::path folder_;
};

// The registers one poll must read, from the machine's own description of the server.
std::uint64_t registersPerPoll(const nlohmann::json& serverMemory) {
    std::uint64_t registers = 0;
    for (const auto& package : serverMemory["packages"]) {
        std::vector<bool> present(4, false);
        for (const auto& dimm : package["dimms"]) {
            const std::string at = dimm.is_string() ? dimm.get<std::string>() : dimm["at"].get<std::string>();
            present[static_cast<std::size_t>(at[0] - '0')] = true;
            ++registers;  // its temperature
        }
        for (const bool p : present) registers += p ? 2 * 4 : 0;  // two channels of four counters
        ++registers;                                              // DRAM energy
    }
    return registers;
}

int measure(const std::string& profile, int polls) {
    HostedMachine hosted(profile);
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    if (access->initialize() != 1) {
        std::printf("%-8s the driver did not start\n", profile.c_str());
        return 1;
    }
    vorn::Topology* topology = vorn::Topology::getInstance();
    if (topology == nullptr) {
        std::printf("%-8s no topology\n", profile.c_str());
        return 1;
    }
    vorn::test::CountingDevice device;
    vorn::api::MEMReader reader("MEM", vorn::AppSettings{}, access, topology);
    if (reader.Init() != 0) {
        std::printf("%-8s the reader did not start\n", profile.c_str());
        return 1;
    }
    const std::uint64_t setUpRequests = device.requests;
    const std::int32_t packages = topology->getPackageCount();
    auto poll = [&] {
        std::string text;
        for (std::int32_t p = 0; p < packages; ++p)
            for (const char* feature : {"TEMPERATURE", "POWER", "READ", "WRITE", "DDR-T_READ", "DDR-T_WRITE"})
                reader.GetValue({{"feature", feature}, {"pkg", p}}, text);
    };
    poll();  // the first poll primes the tracks
    std::vector<double> pollCpu, bareCpu;
    std::uint64_t pollRequests = 0;
    for (int i = 0; i < polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const std::uint64_t before = device.requests;
        const double c0 = processCpuMs();
        poll();
        pollCpu.push_back(processCpuMs() - c0);
        const std::uint64_t requests = device.requests - before;
        pollRequests += requests;
        // As many bare round trips, right after.
        const double b0 = processCpuMs();
        std::uint64_t value = 0;
        for (std::uint64_t r = 0; r < requests; ++r) access->readMsr(0, 0x619, &value);
        bareCpu.push_back(processCpuMs() - b0);
    }
    std::sort(pollCpu.begin(), pollCpu.end());
    std::sort(bareCpu.begin(), bareCpu.end());
    const nlohmann::json& serverMemory = hosted.serverMemory;
    const double perPoll = static_cast<double>(pollRequests) / polls;
    std::printf(
        "%-8s set-up %5llu req  poll: %6.1f req (registers %llu)  CPU p50 %6.3f ms p90 %6.3f ms  "
        "bare round trips CPU p50 %6.3f ms p90 %6.3f ms  ratio p50 %4.2f\n",
        profile.c_str(), static_cast<unsigned long long>(setUpRequests), perPoll,
        static_cast<unsigned long long>(registersPerPoll(serverMemory)), pollCpu[pollCpu.size() / 2],
        pollCpu[pollCpu.size() * 9 / 10], bareCpu[bareCpu.size() / 2], bareCpu[bareCpu.size() * 9 / 10],
        pollCpu[pollCpu.size() / 2] / bareCpu[bareCpu.size() / 2]);
    vorn::Topology::releaseLibrary();
    access->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    try {
        return measure("wendro", polls);
    } catch (const std::exception& e) {
        std::printf("wendro   failed: %s\n", e.what());
        return 1;
    }
}
