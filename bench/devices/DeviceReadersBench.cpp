// One poll (GetFeatureValues with every feature of the reader selected) of the chipset, topology
// and C-state readers through the real driver host, on fixed-load copies of a 16-CPU client and an
// 80-CPU two-package server: driver requests, wall time and CPU time of the calling process per
// poll, and the wall time against requests x one driver round trip measured in the same run.
//
// Usage: devices_bench [polls]. Each machine is measured in a child process of its own (the
// platform keeps one machine profile per process), which prints its lines of figures.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/PlatformState.h"
#include "readers/cpu/PlexaAccess.h"
#include "readers/cpu/Topology.h"
#include "readers/cpu/tests/SimulatedPackage.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/TopoReader.h"
#include "testing/DriverHost.h"

namespace {

double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// UIDs and a selection of every feature in `features`, numbered from 1.
nlohmann::json selectAll(const std::vector<nlohmann::json>& features) {
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::array();
    int uid = 1;
    for (nlohmann::json spec : features) {
        spec["uid"] = uid;
        uids[std::to_string(uid)] = spec;
        selection.push_back({uid++, true});
    }
    return {{"UIDs", uids}, {"Selection", selection}};
}

struct Figures {
    double requests = 0, wallMs = 0, cpuMs = 0;
};

// Polls `reader` `polls` times, 5 ms apart (the readers' rate guards are 2 ms), after one warm-up.
Figures measurePolls(vorn::api::IReaderApi& reader, vorn::test::CountingDevice& device, int polls) {
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
    std::vector<double> wall, cpu;
    std::uint64_t requests = 0;
    for (int i = 0; i < polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t r0 = device.requests;
        const double c0 = processCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        reader.GetFeatureValues(values);
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
        cpu.push_back(processCpuMs() - c0);
        requests += device.requests - r0;
    }
    return {static_cast<double>(requests) / polls, median(wall), median(cpu)};
}

int measure(const std::string& profileName, int polls) {
    auto profile = vorn::test::profileDocument(profileName);
    profile["load"] = 0.5;
    const std::int32_t family = profileName == "wendro-80" ? 1 : 2;
    vorn::test::DriverHost host(profile);
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    if (access->initialize() != 1) {
        std::printf("%-10s the driver did not start\n", profileName.c_str());
        return 1;
    }
    vorn::Topology* topology = vorn::Topology::getInstance();
    if (topology == nullptr) {
        std::printf("%-10s no topology\n", profileName.c_str());
        return 1;
    }
    vorn::test::CountingDevice device;

    // One driver round trip: an MSR read.
    std::vector<double> trips;
    const double tripCpu0 = processCpuMs();
    for (int i = 0; i < 400; ++i) {
        std::uint64_t value = 0;
        const auto w0 = std::chrono::steady_clock::now();
        access->readMsr(0, 0x10, &value);
        trips.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    }
    const double tripCpuMs = (processCpuMs() - tripCpu0) / 400;
    const double tripMs = median(trips);
    std::printf("%-10s one round trip: wall p50 %.3f ms, CPU %.3f ms\n", profileName.c_str(), tripMs,
                tripCpuMs);

    vorn::AppSettings settings;
    settings.platformFamily = family;
    settings.platformDisplayName = family == 1 ? "Wendro Quorl Processor" : "Pellor S Quorl Processor";
    const std::int32_t cpus = topology->getLogicalProcessorCount();
    const std::int32_t cores = topology->getCoreCount(-1);

    auto report = [&](const char* name, vorn::api::IReaderApi& reader, std::size_t features) {
        const Figures f = measurePolls(reader, device, polls);
        std::printf(
            "%-10s %4d CPUs  %-8s %5zu features  %7.1f req/poll  wall p50 %7.3f ms  CPU p50 %7.3f ms  "
            "wall / (req x trip) %5.2f  CPU beyond the trips %6.3f ms\n",
            profileName.c_str(), cpus, name, features, f.requests, f.wallMs, f.cpuMs,
            f.requests > 0 ? f.wallMs / (f.requests * tripMs) : 0.0, f.cpuMs - f.requests * tripCpuMs);
    };

    {
        vorn::api::PCHReader pch("PCH", settings, access, topology);
        if (pch.Init() == 0) {
            std::string supported;
            pch.GetSupportedFeatures(supported);
            std::vector<nlohmann::json> features;
            const nlohmann::json offered = nlohmann::json::parse(supported);
            for (const auto& [key, flag] : offered.items()) features.push_back({{"feature", key.substr(1)}});
            pch.SetUIDstoFeatures(selectAll(features));
            report("PCH", pch, features.size());
        } else {
            std::printf("%-10s PCH not available\n", profileName.c_str());
        }
    }
    {
        vorn::api::TopoReader topo("Topology", settings, access, topology);
        if (topo.Init() == 0) {
            std::vector<nlohmann::json> features;
            for (const char* f : {"TOTAL_PROC", "TOTAL_PHY_CORES", "TOTAL_LOG_CORES", "HT_CAPABILITY"})
                features.push_back({{"feature", f}});
            for (int core = 0; core < cores; ++core)
                features.push_back({{"feature", "PHYCORE_" + std::to_string(core)}});
            topo.SetUIDstoFeatures(selectAll(features));
            report("Topology", topo, features.size());
        }
    }
    {
        vorn::api::CStateReader cstate("CState", settings, access, topology);
        if (cstate.Init() == 0) {
            std::vector<nlohmann::json> features;
            for (const char* f : vorn::api::CStateReader::kPackageFeatures)
                features.push_back({{"feature", f}});
            for (int cpu = 0; cpu < cpus; ++cpu) {
                for (const char* f : {"CORE_C0", "CORE_C1", "CORE_C3", "CORE_C6", "CORE_C7"})
                    features.push_back(
                        {{"feature", f}, {"groupName", "CPU" + std::to_string(cpu) + " CState Residency"}});
            }
            cstate.SetUIDstoFeatures(selectAll(features));
            report("CState", cstate, features.size());
        }
    }
    vorn::Topology::releaseLibrary();
    access->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    for (const char* profile : {"pellor-s", "wendro-80"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            int status = 1;
            try {
                status = measure(profile, polls);
            } catch (const std::exception& e) {
                std::printf("%-10s failed: %s\n", profile, e.what());
            }
            std::fflush(stdout);
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    return 0;
}
