#pragma once
// The default simulated machine under a fixed load in process, on a clock the benchmark moves,
// for the telemetry libraries' benchmarks. The library's own bench resets and initialises its
// library around BindMachine; the seam is released when the bench ends.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/machine/Machine.h"
#include "telemetry/common/TelemetryHardware.h"
#include "testing/SimulatedMachineHardware.h"

namespace telemetry_bench {

struct SimulatedMachineBench {
    // `counter`: the name under which the register requests per iteration are reported.
    explicit SimulatedMachineBench(const char* counter) : counter_(counter) {
        auto document = vorn::platform::MachineProfile::load("pellor-s").raw();
        document["load"] = 0.5;
        clock = std::make_shared<vorn::platform::ManualClock>(10'000'000'000);
        machine = std::make_unique<vorn::platform::Machine>(
            vorn::platform::MachineProfile::fromJson(document, "pellor-s"), clock);
        hardware = std::make_unique<vorn::test::SimulatedMachineHardware>(*machine, clock);
    }
    ~SimulatedMachineBench() { telemetry::BindHardware(nullptr); }
    SimulatedMachineBench(const SimulatedMachineBench&) = delete;
    SimulatedMachineBench& operator=(const SimulatedMachineBench&) = delete;

    void BindMachine() { telemetry::BindHardware(hardware.get()); }

    // Each iteration moves the clock by `stepNs`, then calls `call` once.
    template <class Call>
    void Run(benchmark::State& state, std::int64_t stepNs, Call call) {
        const std::uint64_t before = hardware->requests();
        for (auto _ : state) {
            clock->advanceNs(stepNs);
            if constexpr (std::is_void_v<decltype(call())>) {
                call();
            } else {
                benchmark::DoNotOptimize(call());
            }
        }
        state.counters[counter_] =
            static_cast<double>(hardware->requests() - before) / static_cast<double>(state.iterations());
    }

    std::shared_ptr<vorn::platform::ManualClock> clock;
    std::unique_ptr<vorn::platform::Machine> machine;
    std::unique_ptr<vorn::test::SimulatedMachineHardware> hardware;

  private:
    const char* counter_;
};

}  // namespace telemetry_bench
