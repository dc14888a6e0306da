// Nanoseconds per trace call whose level the handle does not write, through the tracing macros
// and through a plain DebugPrint call, and the cost of a line written to a log file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/trace/Trace.h"

namespace {

// The benchmark works in a folder of its own: no "debug.conf", its own platform state.
struct Workspace {
    Workspace() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-trace-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        folder = pattern;
        ::setenv("QUORL_STATE_DIR", folder.c_str(), 1);
        std::filesystem::current_path(folder);
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};

DebugHandle* registerPackage() {
    DebugHandle* handle = nullptr;
    if (DebugRegisterPackage("Plexa", &handle) != HALDEN_SUCCESS) {
        std::abort();
    }
    return handle;
}

void DisabledTraceMacro(benchmark::State& state) {
    DebugHandle* handle = registerPackage();
    int value = 0;
    for (auto _ : state) {
        DEBUG_PARAM(handle, "Freq %d Data 0x%x", value, value);
        benchmark::DoNotOptimize(value);
        ++value;
    }
    DebugReleasePackage(handle);
}
BENCHMARK(DisabledTraceMacro);

void DisabledDebugPrintCall(benchmark::State& state) {
    DebugHandle* handle = registerPackage();
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            DebugPrint(handle, __FILE__, __func__, __LINE__, TRACE_PARAM, "Freq %d Data 0x%x", value, value));
        ++value;
    }
    DebugReleasePackage(handle);
}
BENCHMARK(DisabledDebugPrintCall);

void UnregisteredTraceMacro(benchmark::State& state) {
    DebugHandle* handle = nullptr;  // a library whose registration failed
    benchmark::DoNotOptimize(handle);
    int value = 0;
    for (auto _ : state) {
        DEBUG_ERROR(handle, "\n os_malloc failed %d", value);
        ++value;
    }
}
BENCHMARK(UnregisteredTraceMacro);

void LineWrittenToFile(benchmark::State& state) {
    DebugHandle* handle = registerPackage();
    OsFile* file = osFopen("bench.log", "w");
    DebugSetTraceType(handle, TRACE_ALL, 1);
    DebugSetOutputType(handle, OUTPUT_CONSOLE, 0);
    DebugSetOutputType(handle, OUTPUT_FILE, 1);
    DebugSetGlobalFileAll(file);
    int value = 0;
    for (auto _ : state) {
        DEBUG_PARAM(handle, "Power limit1 Enabled %d PowerLimit1 %f ", value, 65.0);
        ++value;
    }
    DebugReleasePackage(handle);
    osFclose(file);
}
BENCHMARK(LineWrittenToFile);

}  // namespace

int main(int argc, char** argv) {
    Workspace workspace;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
