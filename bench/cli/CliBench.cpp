// Command-line monitoring on a synthetic two-package tree (64 cores with two threads each per
// package, 50 features at every package, core and thread): one printed refresh (value tables
// rebuilt, the table written to /dev/null line by line with a flush each) against writing the same
// precomputed lines with the same flushes; and the monitor list of the server defaults ("-cm 0",
// packages 1 to 15, cores 1 to 255) by keyed lookups against a walk of the whole uid map per
// lookup.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliOrchestrator.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kPackages = 2;
constexpr int kCores = 64;
constexpr int kThreads = 2;
constexpr int kFeatures = 50;

double ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

template <class F>
double medianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(ms(start, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

json leaves(int pkg, int core, int thread, int& uid) {
    json features = json::array();
    for (int f = 0; f < kFeatures; ++f) {
        features.push_back(
            {{"Name", "Feature " + std::to_string(f)},
             {"Param", {{"pkg", pkg}, {"core", core}, {"thread", thread}, {"uid", uid++}, {"unit", "u"}}}});
    }
    return {{"Features", features}};
}

json syntheticTree(int& uids) {
    json packages = json::array();
    for (int p = 0; p < kPackages; ++p) {
        json cores = json::array();
        for (int c = 0; c < kCores; ++c) {
            json threads = json::array();
            for (int t = 0; t < kThreads; ++t) threads.push_back({{"data", leaves(p, c, t, uids)}});
            cores.push_back({{"data", leaves(p, c, -1, uids)}, {"children", threads}});
        }
        packages.push_back({{"data", leaves(p, -1, -1, uids)}, {"children", cores}});
    }
    return {{"Data", json::array({{{"CPU", packages}}})}};
}

// The lookup as a walk over the whole map, first match wins.
std::int32_t linearFind(const vorn::CpuFeatureUids& uids, const std::string& package, std::int32_t core,
                        std::int32_t thread, const std::string& feature) {
    for (const auto& [key, uid] : uids) {
        if (key.second.package == package && key.second.core == core && key.second.thread == thread &&
            key.first == feature)
            return uid;
    }
    return -1;
}

// The lookups of the monitor list for the given features over the server defaults.
std::size_t linearList(const vorn::CpuFeatureUids& uids, const std::vector<std::string>& features) {
    std::size_t found = 0;
    for (const auto& feature : features) {
        for (int p = 1; p <= 15; ++p) {
            const std::string package = "CPU" + std::to_string(p - 1);
            if (linearFind(uids, package, -1, -1, feature) != -1) ++found;
            for (int c = 0; c < 255; ++c) {
                for (int t : {-1, 0, 1}) found += linearFind(uids, package, c, t, feature) != -1;
            }
        }
    }
    return found;
}

}  // namespace

int main() {
    std::ostringstream console;
    vorn::CliCommandParser parser(
        {"-cm", "0"}, true,
        vorn::CliEnvironment{[] { return vorn::AppSettings{}; }, [](const vorn::AppSettings&) {},
                             [] { return vorn::UserFolders{}; }});
    parser.parseInputString();
    const std::string request = parser.getMessages().front().getData();
    vorn::CliOrchestrator orchestrator(parser,
                                       vorn::CliIo{[](vorn::CommMsg) {}, &console, &console, {}, nullptr});
    int uids = 0;
    const json tree = syntheticTree(uids);
    orchestrator.sendGetCommonData(vorn::CommMsg(request));
    orchestrator.onGetMonitorData(tree);
    std::printf("tree: %d packages x %d cores x %d threads, %d features, %zu uids\n", kPackages, kCores,
                kThreads, kFeatures, orchestrator.cpuFeatureUids().size());

    // One refresh: every uid gets a value.
    json push = {{"Command", "StartMonitor"}, {"Data", json::array()}};
    for (int uid = 0; uid < uids; ++uid)
        push["Data"].push_back({{"Key", uid}, {"Value", std::to_string(1000 + uid % 4000) + ".5"}});
    std::ofstream devnull("/dev/null");
    vorn::CliValuePrinter printer(devnull);
    const auto refresh = [&] {
        printer.buildCpuValueTree(orchestrator.cpuFeatureNames(), orchestrator.cpuFeatureUids());
        printer.printIndexValueInfo(push, {}, "cpu");
    };
    // The same table as precomputed lines.
    std::ostringstream captured;
    vorn::CliValuePrinter capture(captured);
    capture.buildCpuValueTree(orchestrator.cpuFeatureNames(), orchestrator.cpuFeatureUids());
    capture.printIndexValueInfo(push, {}, "cpu");
    std::vector<std::string> lines;
    {
        std::istringstream in(captured.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    }
    const auto precomputed = [&] {
        for (const auto& line : lines) {
            devnull << line;
            devnull.flush();
        }
    };
    refresh();
    precomputed();
    const double buildMs = medianMs(51, [&] {
        printer.buildCpuValueTree(orchestrator.cpuFeatureNames(), orchestrator.cpuFeatureUids());
    });
    const json emptyPush = json::object();
    const double printMs = medianMs(51, [&] { printer.printIndexValueInfo(emptyPush, {}, "cpu"); });
    std::printf("of which: tables rebuilt %.3f ms, table printed without taking values %.3f ms\n", buildMs,
                printMs);
    const double refreshMs = medianMs(51, refresh);
    const double writeMs = medianMs(51, precomputed);
    std::printf("printed refresh: %.3f ms; the same %zu lines precomputed: %.3f ms; ratio %.2f\n", refreshMs,
                lines.size(), writeMs, refreshMs / writeMs);

    // The monitor list of the server defaults.
    const json pending = json::parse(request);
    std::size_t keyedCount = 0;
    const double keyedMs = medianMs(5, [&] {
        const auto list = orchestrator.buildAddToMonitorList(pending);
        keyedCount = json::parse(list.front().getData())["params"]["Args"].size();
    });
    // The walk takes about a minute for all 50 features: one feature is timed and scaled.
    const std::vector<std::string> one = {"Feature 0"};
    const auto start = Clock::now();
    const std::size_t oneFound = linearList(orchestrator.cpuFeatureUids(), one);
    const double linearOneMs = ms(start, Clock::now());
    std::printf(
        "monitor list (server defaults, \"All\"): keyed %.1f ms for %zu uids; walk %.1f ms for one feature "
        "(%zu uids), about %.0f ms for all %d; speed-up about %.0fx\n",
        keyedMs, keyedCount, linearOneMs, oneFound, linearOneMs * kFeatures, kFeatures,
        linearOneMs * kFeatures / keyedMs);
    return 0;
}
