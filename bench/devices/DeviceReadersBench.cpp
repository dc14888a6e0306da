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

#include "bench/ReaderBench.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/PlatformState.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/TopoReader.h"
#include "testing/DriverHost.h"

namespace {

using vorn::bench::Figures;
using vorn::bench::measurePolls;
using vorn::bench::median;
using vorn::bench::processCpuMs;
using vorn::bench::selectAll;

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
    const vorn::bench::RoundTrip trip = vorn::bench::measureRoundTrip(*access);
    const double tripCpuMs = trip.cpuMs;
    const double tripMs = trip.wallMs;
    std::printf("%-10s one round trip: wall p50 %.3f ms, CPU %.3f ms\n", profileName.c_str(), tripMs,
                tripCpuMs);

    vorn::AppSettings settings;
    settings.platformFamily = family;
    settings.platformDisplayName = family == 1 ? "Wendro Quorl Processor" : "Pellor S Quorl Processor";
    const std::int32_t cpus = topology->getLogicalProcessorCount();
    const std::int32_t cores = topology->getCoreCount(-1);

    auto report = [&](const char* name, vorn::api::IReaderApi& reader, std::size_t features) {
        const Figures f = measurePolls(reader, device, polls, std::chrono::milliseconds(5));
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
        vorn::bench::inChildProcess(profile, [&] { return measure(profile, polls); });
    }
    return 0;
}
