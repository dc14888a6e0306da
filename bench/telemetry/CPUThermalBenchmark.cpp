// Per-call cost of the CPU thermal library's readings: CPU time and the number of register
// requests (each a driver round trip on the production path), against the simulated machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/telemetry/SimulatedMachineBench.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace {

struct Bench : telemetry_bench::SimulatedMachineBench {
    Bench() : SimulatedMachineBench("requests/call") {
        cputhermal::ResetLibraryForTesting();
        BindMachine();
        InitCPUThermalLib(nullptr);
    }
};

// The package-power group of the CPU reader: one call per poll.
void PackagePowerReading(benchmark::State& state) {
    Bench bench;
    CPUPowerInfo info{};
    bench.Run(state, 1'000'000'000, [&] { return GetCPUPowerInfoMsr(0, &info); });
}
BENCHMARK(PackagePowerReading);

// A second reading inside 2 ms: served from the stored values.
void PackagePowerRepeated(benchmark::State& state) {
    Bench bench;
    CPUPowerInfo info{};
    GetCPUPowerInfoMsr(0, &info);
    bench.Run(state, 0, [&] { return GetCPUPowerInfoMsr(0, &info); });
}
BENCHMARK(PackagePowerRepeated);

void PowerLimitsMsr(benchmark::State& state) {
    Bench bench;
    PowerLimitInfo limits{};
    bench.Run(state, 0, [&] { return GetTurboPowerLimitMsr(0, &limits); });
}
BENCHMARK(PowerLimitsMsr);

// Two PECI-style mailbox transactions and the PECI units: three transactions, each with a 1 ms
// sleep on real hardware.
void PowerLimitsPeci(benchmark::State& state) {
    Bench bench;
    PowerLimitInfo limits{};
    bench.Run(state, 0, [&] { return GetPkgTurboPowerLimitPECIMMIO(0, &limits); });
}
BENCHMARK(PowerLimitsPeci);

void PlatformPowerReading(benchmark::State& state) {
    Bench bench;
    CPUPowerInfo info{};
    bench.Run(state, 1'000'000'000, [&] { return GetPlatformPowerInfoMsr(0, &info); });
}
BENCHMARK(PlatformPowerReading);

}  // namespace

BENCHMARK_MAIN();
