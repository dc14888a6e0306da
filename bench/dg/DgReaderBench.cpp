// One poll (GetFeatureValues with every read feature of both devices selected) of the discrete
// graphics reader on the default machine's two simulated discrete GPUs, through the system's Level
// Zero loader, the simulated driver library and the real driver host: Level Zero calls, register
// reads (driver requests), wall and CPU time per poll, against register reads x one driver round
// trip + the Level Zero calls' own time. Then the same poll every 100 ms while another thread sets
// PL1 in a loop: the poll's wall time beside the setter, and the setter's wait for DgAccessMutex.
//
// Usage: dg_bench [polls]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/ReaderBench.h"
#include "hardware/PlexaAccess.h"
#include "hardware/tests/SimulatedPackage.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/LevelZeroApi.h"
#include "testing/DriverHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::bench::msSince;
using vorn::bench::processCpuMs;

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is p times
// the size, clamped to the last element: 30 values at 0.5 give index 15, the 16th smallest, and p
// = 1.0 gives index 30, clamped to 29, which is the maximum.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The system loader's functions, each counted and timed.
const vorn::api::LevelZeroApi* real = nullptr;
// Running totals that are not reset; poll() takes the difference across one call. They are atomic
// because the setter thread in main goes through the same wrappers while the main thread polls.
std::atomic<long> zeCalls{0};
std::atomic<long> zeNs{0};

template <class Function, class... Args>
ze_result_t timed(Function function, Args... args) {
    // The clock is read right around the call, so the two counter updates stay out of the measured
    // time. A call that returns an error is counted like any other.
    const auto t0 = Clock::now();
    const ze_result_t r = function(args...);
    zeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++zeCalls;
    return r;
}

// The lambda captures nothing, which is what lets it convert to the plain function pointer in the
// table; it therefore reaches the loader's function through the global `real`. The pointer's own
// type fixes the parameter types of `auto...`.
#define COUNTED(field) api.field = [](auto... a) { return timed(real->field, a...); }

// Passed to DGReader as its source of Level Zero functions. The table is static, so the returned
// pointer stays valid for the whole run, and a missing system loader is passed on as nullptr. A
// function without a COUNTED line here is not forwarded to the loader.
const vorn::api::LevelZeroApi* countedLevelZero() {
    static vorn::api::LevelZeroApi api;
    real = vorn::api::LevelZeroApi::system();
    if (real == nullptr) return nullptr;
    COUNTED(init);
    COUNTED(driverGet);
    COUNTED(deviceGet);
    COUNTED(deviceGetProperties);
    COUNTED(devicePciGetProperties);
    COUNTED(enumPowerDomains);
    COUNTED(enumFrequencyDomains);
    COUNTED(frequencyGetProperties);
    COUNTED(enumTemperatureSensors);
    COUNTED(temperatureGetProperties);
    COUNTED(enumFans);
    COUNTED(temperatureGetState);
    COUNTED(frequencyGetState);
    COUNTED(frequencyOcGetFrequencyTarget);
    COUNTED(frequencyOcGetTjMax);
    COUNTED(fanGetState);
    COUNTED(powerGetLimits);
    COUNTED(powerSetLimits);
    return &api;
}

constexpr const char* kFeatures[] = {"DG_DEVID",
                                     "DG_POWER",
                                     "GPU_CORE_TEMP",
                                     "MEM_TEMP",
                                     "SOC_TEMP",
                                     "UNSLICE_GFX_FQE",
                                     "SLICE_GFX_FQE",
                                     "MEM_FREQ",
                                     "TJMAX",
                                     "FAN_SPEED",
                                     "GT_CLIP",
                                     "THERMAL_CLIP",
                                     "THERMAL_MARGIN",
                                     "TCC_OFFSET",
                                     "FAN_TEMP",
                                     "TCC_CLAMP",
                                     "TCC_WIN",
                                     "PL1_EN",
                                     "PL1_CRITICAL_CLAMP",
                                     "PL1_POW",
                                     "PL1_TIME",
                                     "PL2_EN",
                                     "PL2_CRITICAL_CLAMP",
                                     "PL2_POW",
                                     "PL4_AC",
                                     "PL4_DC",
                                     "TIME_UNITY",
                                     "TIME_UNIT"};

// Builds the two halves of the reader's selection: "UIDs" maps each uid, as a string key, to its
// feature entry, and "Selection" lists [uid, true] pairs. Uids run from 1 without gaps. With two
// devices, uid 1 is DG_DEVICES, 2 to 29 belong to device 0 and 30 to 57 to device 1.
nlohmann::json selectAll(int devices) {
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::array();
    int uid = 1;
    auto add = [&](nlohmann::json entry) {
        // The same uid goes into the entry, its key and the selection pair; it is incremented only
        // in the last of these, so the three agree.
        entry["uid"] = uid;
        uids[std::to_string(uid)] = entry;
        selection.push_back({uid++, true});
    };
    add({{"feature", "DG_DEVICES"}});
    for (int d = 0; d < devices; ++d) {
        for (const char* f : kFeatures) add({{"feature", f}, {"devNum", d}});
    }
    return {{"UIDs", uids}, {"Selection", selection}};
}

// Differences over one poll, not running totals; zeMs is the part of wallMs spent inside Level
// Zero calls when nothing else is calling them.
struct Poll {
    double wallMs, cpuMs, zeMs;
    long requests, ze;
};

Poll poll(vorn::api::DGReader& reader, vorn::test::CountingDevice& device) {
    std::map<std::int32_t, std::string> values;
    // Snapshots of the shared counters. Calls made by another thread during the poll would land in
    // the differences as well.
    const long r0 = static_cast<long>(device.requests), z0 = zeCalls, n0 = zeNs;
    const double c0 = processCpuMs();
    const auto w0 = Clock::now();
    reader.GetFeatureValues(values);
    // Braced initialisers are evaluated left to right, so the wall time is taken first and the
    // remaining reads do not lengthen it.
    return {msSince(w0), processCpuMs() - c0, static_cast<double>(zeNs - n0) / 1e6,
            static_cast<long>(device.requests) - r0, zeCalls - z0};
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1, so there is at least one
    // sample to take percentiles of.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    // Declared first, so it is destroyed last, after the reader and the counting device.
    vorn::test::DriverHost host("pellor-s");
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    if (access->initialize() != 1) {
        std::printf("the driver did not start\n");
        return 1;
    }
    vorn::test::CountingDevice device;
    const double tripMs = vorn::bench::measureRoundTrip(*access).wallMs;

    vorn::AppSettings settings;
    settings.pollingTime = 100;
    vorn::api::DGReader reader("DG", settings, access, nullptr, &countedLevelZero);
    if (reader.Init() != 0) {
        std::printf("no discrete GPU: the Level Zero loader or the simulated driver is missing\n");
        return 1;
    }
    // The device count is known only after Init, so the selection is built here and must be set
    // before the first poll.
    const int devices = static_cast<int>(reader.deviceCount());
    reader.SetUIDstoFeatures(selectAll(devices));
    std::printf("one driver round trip: wall p50 %.3f ms; %d devices, %zu features per poll\n", tripMs,
                devices, 1 + devices * std::size(kFeatures));

    poll(reader, device);  // warm-up
    std::vector<double> wall, cpu, ze;
    Poll last{};
    for (int i = 0; i < polls; ++i) {
        // The pause keeps the polls from running back to back.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        last = poll(reader, device);
        wall.push_back(last.wallMs);
        cpu.push_back(last.cpuMs);
        ze.push_back(last.zeMs);
    }
    const double wallP50 = percentile(wall, 0.5), zeP50 = percentile(ze, 0.5);
    // The expected cost if the reader added nothing of its own. For example, 20 reads at 0.05 ms
    // plus 1 ms of Level Zero time give 2 ms, and a measured 2.3 ms prints as 1.15. The read count
    // comes from the last poll alone.
    const double budget = static_cast<double>(last.requests) * tripMs + zeP50;
    std::printf(
        "alone:  %ld Level Zero calls, %ld register reads per poll; wall p50 %.3f ms, CPU p50 %.3f ms, "
        "Level Zero time p50 %.3f ms; wall / (reads x trip + Level Zero) %.2f (goal <= 1.2)\n",
        last.ze, last.requests, wallP50, percentile(cpu, 0.5), zeP50, wallP50 / budget);

    // The same poll every 100 ms beside a thread that sets PL1 in a loop.
    std::atomic<bool> stop{false};
    std::atomic<long> sets{0};
    // Written only by the setter thread and read only after join(), so it needs no lock.
    std::vector<double> setterWait;
    std::thread setter([&] {
        int watts = 150;
        while (!stop) {
            const auto w0 = Clock::now();
            { std::lock_guard lock(vorn::DgAccessMutex); }  // the wait a request of this thread sees
            setterWait.push_back(msSince(w0));
            std::string text;
            reader.GetValue({{"feature", "SET_PL1"}, {"devNum", 0}, {"value", watts}}, text);
            // Alternates 150 and 149, so each request carries a different value from the one
            // before it.
            watts = watts == 150 ? 149 : 150;
            ++sets;
        }
    });
    std::vector<double> busyWall, waits;
    // A third of the polls, but at least 10: 30 polls give 10 rounds, 90 give 30.
    for (int i = 0; i < std::max(10, polls / 3); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The poll's own wait for the mutex, measured as a request of the polling thread would see it.
        const auto w0 = Clock::now();
        { std::lock_guard lock(vorn::DgAccessMutex); }
        waits.push_back(msSince(w0));
        // Only the wall time is kept here, because the setter's own calls also move the Level Zero
        // counters.
        busyWall.push_back(poll(reader, device).wallMs);
    }
    // The setter finishes the set it is in before it sees the flag; after the join its vector and
    // count no longer change.
    stop = true;
    setter.join();
    std::printf(
        "beside a PL1 setter (%ld sets): poll wall p50 %.3f ms p99 %.3f ms (alone p50 %.3f ms); one mutex "
        "acquisition by the poller p50 %.4f ms max %.4f ms; by the setter p50 %.4f ms max %.4f ms\n",
        sets.load(), percentile(busyWall, 0.5), percentile(busyWall, 0.99), wallP50, percentile(waits, 0.5),
        percentile(waits, 1.0), percentile(setterWait, 0.5), percentile(setterWait, 1.0));
    std::string text;
    // The loop may have ended on 149, so device 0 is put back to 150 before the driver access
    // ends.
    reader.GetValue({{"feature", "SET_PL1"}, {"devNum", 0}, {"value", 150}}, text);
    access->terminate();
    return 0;
}
