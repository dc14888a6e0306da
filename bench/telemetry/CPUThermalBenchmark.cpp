// Per-call cost of the CPU thermal library's readings: CPU time and the number of register
// requests (each a driver round trip on the production path), against the simulated machine.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/machine/Machine.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "telemetry/cputhermal/tests/SimulatedMachineHardware.h"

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
    hardware = std::make_unique<cputhermal_test::SimulatedMachineHardware>(*machine, clock);
    cputhermal::ResetLibraryForTesting();
    telemetry::BindHardware(hardware.get());
    InitCPUThermalLib(nullptr);
  }
  ~Bench() { telemetry::BindHardware(nullptr); }

  template <class Call>
  void Run(benchmark::State& state, std::int64_t stepNs, Call call) {
    const std::uint64_t before = hardware->requests();
    for (auto _ : state) {
      clock->advanceNs(stepNs);
      benchmark::DoNotOptimize(call());
    }
    state.counters["requests/call"] =
        static_cast<double>(hardware->requests() - before) / static_cast<double>(state.iterations());
  }

  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<cputhermal_test::SimulatedMachineHardware> hardware;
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
