// Build, render, index and serialise the monitor tree, as every "GetMonitorData" does:
// time per build, time per leaf, text bytes and peak heap, on the default machine (its topology
// read through the driver's dispatch in process) and on a 256-logical-CPU topology, with every
// reader of the shipped feature description answering at once; and the server tree on the
// 384-logical-CPU server (wendro-384). The JSON library's own parse and
// re-serialisation of the same text is the yardstick.
//
// Usage: trees_bench [builds]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/AppHelpers.h"
#include "hardware/Topology.h"
#include "platform/machine/MachineClock.h"
#include "program/Subsystems.h"
#include "sdk/topology/TopologyLib.h"
#include "sdk/topology/TopologySeams.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"
#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

// ---- Heap accounting: live and peak bytes of this process ----

namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const long long live = liveBytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The processor counts of a simulated machine, as the topology wrapper reads them.
vorn::TopologyNumbers machineTopology(const char* profile) {
    vorn::test::StateFolder state;
    TopologySetHardwareAccess(
        {[] { return std::uint32_t{HALDEN_SUCCESS}; }, [] { return std::uint32_t{HALDEN_SUCCESS}; }});
    const auto& machine = vorn::test::useProfile(profile);
    vorn::test::InProcessDriver driver(machine, vorn::platform::MachineClock::shared(state.path()));
    vorn::Topology topology(*vorn::boundTopologyLibrary());
    const vorn::TopologyNumbers numbers = vorn::TopologyNumbers::of(&topology);
    vorn::Topology::releaseLibrary();
    return numbers;
}

// Every reader key of the factory, each answering at once: all capabilities, two TDP levels, four
// scheduling classes per processor, one drive with three power states, one battery, one board,
// one discrete GPU and VPU.
vorn::ReaderMap readers(const vorn::TopologyNumbers& topology) {
    vorn::ReaderMap map;
    json classes = json::object();
    for (int i = 0; i < topology.logicalCount; ++i) classes[std::to_string(i)] = 4;
    for (const auto& kind : vorn::readers()) {
        auto fake = std::make_shared<vorn::test::FakeReader>();
        fake->defaultAnswer = {0, "1"};
        map[std::string(kind.requestName)] = fake;
    }
    auto fake = [&](const char* key) {
        return std::static_pointer_cast<vorn::test::FakeReader>(map.at(key));
    };
    fake("CPU")->capabilities =
        R"({"$HWP":1,"$Gfx Component":1,"$CORE_ACTIVE_FREQ":1,"$PKG_GT_POWER":1,"$GFX_WORKLOAD":1})";
    fake("CPU")->answer("TDP_LEVELS", "2");
    fake("PCH")->capabilities = R"({"$PCH_DTS":1,"$MIN_DTS":1,"$MAX_DTS":1,"$PCH_POWER":1})";
    fake("CState")->capabilities = R"({"$PKG_C0":1,"$PKG_C1":1,"$CORE_C0":1,"$CORE_C1":1})";
    fake("Memory")->capabilities =
        R"({"$DDR Info":1,"$DDR Power Meter":1,"$DDR Thermal Status":1,"$MEM_FREQ":1})";
    fake("KORU")->capabilities =
        R"({"Information":{"a":{"name":"Version","unit":"","value":"1"}},)"
        R"("Temperatures":{"t1":{"name":"Skin","unit":"Degree C"},"t2":{"name":"Ambient","unit":"Degree C"}}})";
    fake("NVMe")->capabilities = R"({"$COM_TEMP":1,"$CURR_TEMP":1,"$FW_VER":1,"$M_NO":1,"$POW_STATE":1})";
    fake("NVMe")->answer("PSD_COUNT", "3").answer("PRODUCT_ID_LIST", R"({"ProductId":["Drive 0"]})");
    fake("VNT")->answer("CLASSES", classes.dump());
    return map;
}

struct Figures {
    double buildMs = 0;  // median of build + render + index + serialise
    double jsonMs = 0;   // median of the JSON library's parse + serialise of the same text
    std::size_t leaves = 0;
    std::size_t bytes = 0;
    long long peakHeap = 0;
};

// The server's two readers: a CPU reader and a memory reader with four controllers of two
// channels of two slots on every package, every one present.
vorn::ReaderMap serverReaders() {
    auto cpu = std::make_shared<vorn::test::FakeReader>();
    auto mem = std::make_shared<vorn::test::FakeReader>();
    mem->defaultAnswer = {0, "1"};
    mem->answer("MC", "4").answer("CNL", "2").answer("SLOT", "2");
    return {{"CPU", cpu}, {"MEM", mem}};
}

Figures measure(const vorn::TopologyNumbers& topology, int builds, bool server = false) {
    vorn::MonitorTreeViewInputs inputs;
    inputs.isServer = server;
    inputs.topology = topology;
    inputs.searchRoot = vorn::getExecutablePath();
    const vorn::ReaderMap map = server ? serverReaders() : readers(topology);
    Figures figures;
    std::vector<double> build, parse;
    for (int i = 0; i < builds; ++i) {
        const long long before = liveBytes.load();
        peakBytes = before;
        const auto start = Clock::now();
        vorn::MonitorTreeView view(map, inputs);
        if (view.CreateTreeView(json(), {}) != 0) {
            std::fprintf(stderr, "the feature description did not load\n");
            std::exit(1);
        }
        vorn::DataSet data;
        view.buildIndex(data);
        const std::string text = view.getTreeString();
        build.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        figures.peakHeap = std::max(figures.peakHeap, peakBytes.load() - before);

        const auto parseStart = Clock::now();
        const std::string again = json::parse(text).dump();
        parse.push_back(std::chrono::duration<double, std::milli>(Clock::now() - parseStart).count());
        figures.bytes = text.size() + (again.size() == text.size() ? 0 : 1);
        figures.leaves = static_cast<std::size_t>(std::count_if(
            data.begin(), data.end(), [](const auto& entry) { return entry.second->isLeaf(); }));
    }
    std::sort(build.begin(), build.end());
    std::sort(parse.begin(), parse.end());
    figures.buildMs = build[build.size() / 2];
    figures.jsonMs = parse[parse.size() / 2];
    return figures;
}

void print(const char* name, const vorn::TopologyNumbers& t, const Figures& f) {
    std::printf(
        "%-10s %4d CPUs %4d cores  leaves %6zu  build %8.3f ms  (%6.3f us/leaf)  text %8zu bytes  "
        "peak heap %8.1f KiB  JSON parse+dump %7.3f ms  ratio %4.2f\n",
        name, t.logicalCount, t.coreCount, f.leaves, f.buildMs,
        1000.0 * f.buildMs / static_cast<double>(f.leaves), f.bytes, static_cast<double>(f.peakHeap) / 1024.0,
        f.jsonMs, f.buildMs / f.jsonMs);
}

}  // namespace

int main(int argc, char** argv) {
    const int builds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const vorn::TopologyNumbers pellor = machineTopology("pellor-s");
    // The topology library enumerates one machine per process, so the server's counts are those of
    // its profile: four packages of 48 cores with two threads each.
    vorn::TopologyNumbers wendro = vorn::test::topologyOf(48, 384, 384, 192, 4);
    wendro.packages.assign(4, {48, 96, 2});
    const vorn::TopologyNumbers large = vorn::test::topologyOf(128, 256, 256, 128, 1);

    const Figures small = measure(pellor, builds);
    const Figures big = measure(large, std::max(1, builds / 4));
    print("pellor-s", pellor, small);
    print("fake-256", large, big);
    const Figures server = measure(wendro, std::max(1, builds / 4), true);
    print("wendro-384", wendro, server);
    const double perLeafSmall = small.buildMs / static_cast<double>(small.leaves);
    const double perLeafBig = big.buildMs / static_cast<double>(big.leaves);
    std::printf("pellor-s build: %.2f %% of the 1 s display refresh period (goal <= 5 %%)\n",
                small.buildMs / 10.0);
    std::printf("time per leaf, 256 CPUs against pellor-s: %.2fx (goal <= 2x)\n", perLeafBig / perLeafSmall);
    std::printf("build against the JSON library's parse+dump: pellor-s %.2fx, 256 CPUs %.2fx (goal <= 4x)\n",
                small.buildMs / small.jsonMs, big.buildMs / big.jsonMs);
    std::printf(
        "wendro-384 server tree: %.2f %% of the 1 s display refresh period (goal <= 20 %%), "
        "%.1f text bytes per leaf, %.2fx the JSON library's parse+dump (goal <= 4x)\n",
        server.buildMs / 10.0, static_cast<double>(server.bytes) / static_cast<double>(server.leaves),
        server.buildMs / server.jsonMs);
    return 0;
}
