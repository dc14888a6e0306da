// Per-call cost of the temperature, ratio, graphics and regulator readings of the CPU thermal
// library: CPU time and register requests (each a driver round trip on the production path),
// against the simulated machine on a moved clock. The per-rail regulator readings are the
// costliest per poll: a configuration transaction before each rail command.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/machine/Machine.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/SimulatedMachineHardware.h"

namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;

struct Bench {
    Bench() {
        auto document = MachineProfile::load("pellor-s").raw();
        document["load"] = 0.5;
        clock = std::make_shared<ManualClock>(10'000'000'000);
        machine = std::make_unique<Machine>(MachineProfile::fromJson(document, "pellor-s"), clock);
        hardware = std::make_unique<vorn::test::SimulatedMachineHardware>(*machine, clock);
        cputhermal::ResetLibraryForTesting();
        telemetry::BindHardware(hardware.get());
        InitCPUThermalLib(nullptr);
    }
    ~Bench() { telemetry::BindHardware(nullptr); }

    template <class Call>
    void Run(benchmark::State& state, Call call) {
        const std::uint64_t before = hardware->requests();
        for (auto _ : state) {
            clock->advanceNs(10'000'000);
            benchmark::DoNotOptimize(call());
        }
        state.counters["requests/call"] =
            static_cast<double>(hardware->requests() - before) / static_cast<double>(state.iterations());
    }

    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<vorn::test::SimulatedMachineHardware> hardware;
};

void CoreTemperature(benchmark::State& state) {
    Bench bench;
    std::uint32_t temp = 0;
    bench.Run(state, [&] { return GetCPUCoreDts(0, 1, &temp); });
}
BENCHMARK(CoreTemperature);

// One read per logical CPU.
void HottestCoreTemperature(benchmark::State& state) {
    Bench bench;
    std::uint32_t temp = 0;
    bench.Run(state, [&] { return GetPackageTemperature(3, &temp); });
}
BENCHMARK(HottestCoreTemperature);

void TurboRatioLimits(benchmark::State& state) {
    Bench bench;
    CoreActFrq freqs{};
    bench.Run(state, [&] { return GetTurboRatioLmtMsr(0, &freqs); });
}
BENCHMARK(TurboRatioLimits);

void GraphicsFrequency(benchmark::State& state) {
    Bench bench;
    GfxFrequency freq{};
    bench.Run(state, [&] { return GetGfxFrequency(4, &freq); });
}
BENCHMARK(GraphicsFrequency);

void RegulatorSlewRate(benchmark::State& state) {
    Bench bench;
    std::uint32_t rate = 0;
    bench.Run(state, [&] { return getVRSlewRateFromMailBox(0, &rate); });
}
BENCHMARK(RegulatorSlewRate);

void RegulatorTdc(benchmark::State& state) {
    Bench bench;
    double out[2] = {};
    bench.Run(state, [&] { return GetVRTDCInfo(0, 0, out); });
}
BENCHMARK(RegulatorTdc);

}  // namespace

BENCHMARK_MAIN();
