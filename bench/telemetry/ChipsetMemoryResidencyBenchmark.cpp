// Per-poll cost of the chipset, memory and C-state readings: CPU time and the number of register
// requests (each a driver round trip on the production path), against the simulated machine in
// process on a moved clock (the chipset mailbox's 1 ms wait takes no wall time here).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/telemetry/SimulatedMachineBench.h"
#include "telemetry/cstate/CState.h"
#include "telemetry/cstate/CStateInternal.h"
#include "telemetry/ddrthermal/DDRThermal.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace {

struct Bench : telemetry_bench::SimulatedMachineBench {
    Bench() : SimulatedMachineBench("requests/poll") {
        pchthermal::ResetLibraryForTesting();
        ddrthermal::ResetLibraryForTesting();
        cstate::ResetLibraryForTesting();
        BindMachine();
        InitPCHThermalLib(nullptr);
        InitDDRThermal(nullptr);
        InitCStateLib(0, machine->logicalCpuCount());
    }
};

// Every logical CPU's core residencies and the package's, once a second.
void ResidencyPoll(benchmark::State& state) {
    Bench bench;
    const auto cpus = static_cast<std::int32_t>(bench.machine->logicalCpuCount());
    CoreCStateResidency core{};
    PkgCStateResidency package{};
    bench.Run(state, 1'000'000'000, [&] {
        for (std::int32_t cpu = 0; cpu < cpus; ++cpu) getCoreCStateResidencyInfo(2, cpu, &core);
        getPkgCStateResidencyInfo(2, &package);
    });
}
BENCHMARK(ResidencyPoll);

// The memory values of one poll: four DIMM temperatures and states, the frequency over the
// sideband, the energy reading.
void MemoryPoll(benchmark::State& state) {
    Bench bench;
    double value = 0;
    std::uint32_t word = 0;
    DdrEnergyReading energy{};
    bench.Run(state, 1'000'000'000, [&] {
        for (std::uint8_t channel = 0; channel < 2; ++channel) {
            for (std::uint8_t dimm = 0; dimm < 2; ++dimm) {
                GetDDRdimmTemperartureMmio(0, channel, dimm, &value);
                GetDDRdimmStatusMmio(0, channel, dimm, &word);
            }
        }
        GetMemoryFrequency(2, 0, &word);
        GetDdrEnergyStatus(0, &energy);
    });
}
BENCHMARK(MemoryPoll);

// The chipset values of one poll: range temperatures, throttle levels, cross-throttle, power.
void ChipsetPoll(benchmark::State& state) {
    Bench bench;
    std::int32_t temperature = 0;
    ThrottleLevels levels{};
    CrossThrottleInfo cross{};
    double power = 0;
    bench.Run(state, 1'000'000'000, [&] {
        GetPCHMinTempMRP(&temperature);
        GetPCHMaxTempMRP(&temperature);
        GetThrottleTemperature(3, &levels);
        GetCrossThrottleInfo(2, &cross);
        GetPCHPowerValue(1, &power);
    });
}
BENCHMARK(ChipsetPoll);

}  // namespace

BENCHMARK_MAIN();
