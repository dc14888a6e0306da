// One poll of the client's default monitor selection on pellor-s: every reader the program makes
// (the keys of the "Client" block of "monitor_features.json", through the platform context's
// reader factory), every leaf of the monitor tree built over them selected for Monitor, then each
// reader's GetFeatureValues once, as the engine's polling threads do each turn. Figures per poll:
// CPU time of the polling thread (the driver host's own time is not Vorn's), wall time and driver
// requests, per reader and for the whole poll; the machine runs at a fixed 50 % load.
//
// Usage: engine_bench [polls]. Run as root (the driver host needs it), from any folder: the
// program's files are read beside the executable, as the program does.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/AppHelpers.h"
#include "app/MonitorTreeAdapter.h"
#include "app/PlatformContext.h"
#include "app/Subsystems.h"
#include "readers/cpu/PlexaAccess.h"
#include "readers/cpu/Topology.h"
#include "readers/cpu/tests/SimulatedPackage.h"
#include "testing/DriverHost.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

struct Series {
    std::vector<double> cpu, wall;
    std::uint64_t requests = 0;
    std::size_t selected = 0;
};

int measure(int polls) {
    vorn::test::DriverHost host(vorn::test::profileDocument("pellor-s", {{"load", 0.5}}));
    vorn::registerReadersAndWorkloads();
    vorn::PlatformContext& context = vorn::PlatformContext::getInstance();
    context.Initialize();
    if (context.isClientSku() == 0) {
        std::printf("pellor-s was not detected as a client\n");
        return 1;
    }

    // The readers, as the controller makes them.
    json features;
    vorn::readJsonFile("monitor_features.json", features);
    vorn::ReaderMap readers;
    for (const auto& [key, ignored] : features.at("Client").items()) {
        std::shared_ptr<vorn::api::IReaderApi> reader;
        if (context.getReader(key, reader) == 0 && reader) readers.emplace(key, std::move(reader));
    }

    // The tree over them, its index, and every leaf selected for Monitor.
    const auto tree = vorn::makeMonitorTree(readers);
    if (tree->CreateTreeView(json(), {}) != 0) {
        std::printf("the monitor tree could not be built\n");
        return 1;
    }
    vorn::MonitorIndex index;
    if (tree->buildIndex(index) != 0) {
        std::printf("the monitor tree could not be indexed\n");
        return 1;
    }
    std::map<std::string, Series> series;
    std::size_t leaves = 0;
    for (const auto& [uid, node] : index) {
        if (!node.leaf) continue;
        const std::string key = node.param.is_object() ? node.param.value("reader", "") : "";
        const auto reader = readers.find(key);
        if (reader == readers.end()) continue;
        reader->second->UpdateComponentFeatureSet(uid, true);
        ++series[key].selected;
        ++leaves;
    }

    vorn::test::CountingDevice device;
    std::map<std::int32_t, std::string> values;
    for (auto& [key, reader] : readers) reader->GetFeatureValues(values);  // warm-up

    Series total;
    std::size_t valuesPerPoll = 0;
    for (int i = 0; i < polls; ++i) {
        // Beyond the readers' 2 ms rate guards, so that every poll reads the hardware.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        double pollCpu = 0, pollWall = 0;
        valuesPerPoll = 0;
        for (auto& [key, reader] : readers) {
            values.clear();
            const std::uint64_t r0 = device.requests;
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = threadCpuMs();
            reader->GetFeatureValues(values);
            const double cpu = threadCpuMs() - c0;
            const double wall =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
            Series& s = series[key];
            s.cpu.push_back(cpu);
            s.wall.push_back(wall);
            s.requests += device.requests - r0;
            pollCpu += cpu;
            pollWall += wall;
            valuesPerPoll += values.size();
        }
        total.cpu.push_back(pollCpu);
        total.wall.push_back(pollWall);
    }
    for (const auto& [key, s] : series) total.requests += s.requests;

    std::printf(
        "pellor-s, load 0.5: %zu readers, %zu tree nodes, %zu leaves selected, %zu values per poll, "
        "%d polls\n",
        readers.size(), index.size(), leaves, valuesPerPoll, polls);
    for (const auto& [key, s] : series) {
        std::printf("  %-9s %4zu leaves  %7.1f req/poll  CPU p50 %7.3f ms  p99 %7.3f ms  wall p50 %7.3f ms\n",
                    key.c_str(), s.selected, static_cast<double>(s.requests) / polls, percentile(s.cpu, 0.5),
                    percentile(s.cpu, 0.99), percentile(s.wall, 0.5));
    }
    const double cpu50 = percentile(total.cpu, 0.5);
    std::printf(
        "  one poll  %7.1f req/poll  CPU p50 %.3f ms  p99 %.3f ms  wall p50 %.3f ms  (goal: CPU <= 2 ms, "
        "%s)\n",
        static_cast<double>(total.requests) / polls, cpu50, percentile(total.cpu, 0.99),
        percentile(total.wall, 0.5), cpu50 <= 2.0 ? "met" : "not met");

    readers.clear();
    vorn::Topology::releaseLibrary();
    vorn::PlexaAccess::getInstance()->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    try {
        fs::current_path(fs::canonical("/proc/self/exe").parent_path());
        return measure(polls);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
