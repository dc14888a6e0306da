#pragma once
// What the benchmarks of readers over the driver host share: the process's CPU time, medians, a
// selection of every feature, timed polls with their driver requests, one driver round trip, and
// one child process per machine (the platform keeps one machine profile per process).

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/IReaderApi.h"
#include "hardware/PlexaAccess.h"
#include "hardware/tests/SimulatedPackage.h"

namespace vorn::bench {

inline double processCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// UIDs and a selection of every feature in `features`, numbered from 1.
inline nlohmann::json selectAll(const std::vector<nlohmann::json>& features) {
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::array();
    int uid = 1;
    for (nlohmann::json entry : features) {
        entry["uid"] = uid;
        uids[std::to_string(uid)] = entry;
        selection.push_back({uid++, true});
    }
    return {{"UIDs", uids}, {"Selection", selection}};
}

struct Figures {
    double requests = 0, wallMs = 0, cpuMs = 0;
};

// Polls `reader` `polls` times, `gap` apart, after one warm-up: driver requests per poll, median
// wall and CPU time.
inline Figures measurePolls(api::IReaderApi& reader, test::CountingDevice& device, int polls,
                            std::chrono::milliseconds gap) {
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
    std::vector<double> wall, cpu;
    std::uint64_t requests = 0;
    for (int i = 0; i < polls; ++i) {
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const std::uint64_t r0 = device.requests;
        const double c0 = processCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        reader.GetFeatureValues(values);
        wall.push_back(msSince(w0));
        cpu.push_back(processCpuMs() - c0);
        requests += device.requests - r0;
    }
    return {static_cast<double>(requests) / polls, median(wall), median(cpu)};
}

struct RoundTrip {
    double wallMs = 0;  // median
    double cpuMs = 0;   // mean
};

// One driver round trip: an MSR read, 400 times.
inline RoundTrip measureRoundTrip(PlexaAccess& access) {
    std::vector<double> trips;
    const double cpu0 = processCpuMs();
    for (int i = 0; i < 400; ++i) {
        std::uint64_t value = 0;
        const auto w0 = std::chrono::steady_clock::now();
        access.readMsr(0, 0x10, &value);
        trips.push_back(msSince(w0));
    }
    return {median(trips), (processCpuMs() - cpu0) / 400};
}

// Runs `measure` in a child process of its own and waits for it; an exception is printed under
// the machine's name.
template <class Measure>
void inChildProcess(const char* machine, Measure measure) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 1;
        try {
            status = measure();
        } catch (const std::exception& e) {
            std::printf("%-10s failed: %s\n", machine, e.what());
        }
        std::fflush(stdout);
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace vorn::bench
