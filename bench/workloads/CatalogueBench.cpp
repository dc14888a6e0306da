// "GetWorkLoadData" built without the power-level run (the SKU file, the catalogue file, the level
// file and the whole tree, serialised) against parsing the same catalogue file alone, in one run,
// for each shipped catalogue on a Pellor client with SMT and a two-package server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AppHelpers.h"
#include "testing/TempFolder.h"
#include "workloads/WorkloadTreeView.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Needs at least one round, since it indexes the middle element; main clamps the count to 1 or
// more.
template <class F>
double medianMicros(int rounds, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With
    // 2000 rounds this picks index 1000, the upper of the two middle values.
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0 in atoi and is then raised to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const fs::path shipped = fs::path(vorn::getExecutablePath());
    struct Case {
        const char* sku;
        std::int32_t family;
        std::int32_t packages;
        std::int32_t logical;
    };
    std::printf("%-8s %-30s %12s %12s %8s %8s\n", "sku", "catalogue", "build us", "parse us", "ratio",
                "bytes");
    for (const Case c : {Case{"client", 2, 1, 16}, Case{"client", 0, 1, 20}, Case{"client", 3, 1, 16},
                         Case{"server", 1, 2, 64}}) {
        // A new folder per case, so the build finds just the SKU, catalogue and level files
        // written for it.
        vorn::test::TempFolder folder("vorn-catalogue-bench");
        const char* file = vorn::catalogueFileName(c.family);
        fs::copy_file(shipped / file, folder.path() / file);
        folder.write("platform_sku.json", std::string(R"({"platform_sku":")") + c.sku + "\"}");
        folder.write("workload_powerlevels.json", R"({"power_levels":[50,60,70,80,90,100]})");
        vorn::CatalogueMachine machine;
        machine.family = c.family;
        machine.variant = 1;
        machine.smt = true;
        machine.packages = c.packages;
        machine.logicalProcessors = c.logical;
        // A fixed count, so the device lookup adds next to nothing to the timing.
        machine.dgDevices = [] { return 2; };
        vorn::CatalogueOptions options;
        options.folder = folder.path();
        // Keeps the power-level run out of the measured time; the levels were written to the
        // folder above.
        options.measurePowerLevels = false;
        std::size_t bytes = 0;
        // Keeping the size of the result also supplies the bytes column.
        const double build =
            medianMicros(rounds, [&] { bytes = vorn::buildWorkloadCatalogue(machine, options).size(); });
        // Reads the same copied file from disk in every round, so file access counts here too.
        const double parse = medianMicros(rounds, [&] {
            nlohmann::json catalogue;
            vorn::readJsonFile(file, catalogue, folder.path());
        });
        // A ratio of 1.00 would mean that the whole build costs no more than reading and parsing
        // its catalogue file.
        std::printf("%-8s %-30s %12.1f %12.1f %8.2f %8zu\n", c.sku, file, build, parse, build / parse, bytes);
    }
    return 0;
}
