// readJsonFile walks the whole tree below the working folder on every call: time against the
// number of files beside the program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/AppHelpers.h"

namespace {

namespace fs = std::filesystem;

void BM_ReadJsonFile(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "vorn_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Marks the run as failed; returning here keeps the timed loop from starting without a
        // folder.
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path root = pattern;
    const auto files = state.range(0);
    for (std::int64_t i = 0; i < files; ++i) {
        // The files are spread over at most 16 subfolders: 10 files give ten folders with one
        // each, 1000 give 62 or 63 in each of 16.
        const fs::path folder = root / ("sub" + std::to_string(i % 16));
        fs::create_directories(folder);
        std::ofstream(folder / ("log" + std::to_string(i) + ".csv")) << "Date,Time\n";
    }
    // The file to be found lies in the root itself, beside the subfolders, and is not included in
    // the "files" counter.
    std::ofstream(root / "app_settings.json") << R"({"Settings":{"pollingTime":1000}})";
    nlohmann::json out;
    for (auto _ : state) {
        vorn::readJsonFile("app_settings.json", out, root);
        benchmark::DoNotOptimize(out);
    }
    state.counters["files"] = static_cast<double>(files);
    // Removal comes after the loop, so like the setup it is not timed.
    fs::remove_all(root);
}

BENCHMARK(BM_ReadJsonFile)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
