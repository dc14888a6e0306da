#pragma once
// A library's tests on the default simulated machine under a fixed load, with the hardware seam
// bound to it in this process and a clock the test moves.
#include <gtest/gtest.h>

#include <memory>

#include "platform/machine/Machine.h"
#include "telemetry/common/TelemetryHardware.h"
#include "testing/SimulatedMachineHardware.h"

namespace vorn::test {

class SimulatedMachineFixture : public ::testing::Test {
  protected:
    static vorn::platform::MachineProfile FixedLoad(double load) {
        auto document = vorn::platform::MachineProfile::load("pellor-s").raw();
        document["load"] = load;
        return vorn::platform::MachineProfile::fromJson(document, "pellor-s");
    }

    // The library's own SetUp resets the library, calls this, then initialises the library.
    void BindMachine() { telemetry::BindHardware(&hardware); }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Moves the clock in steps of 10 ms, letting the power model follow each step.
    void Run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            clock->advanceNs(10'000'000);
            machine.power();
        }
    }

    std::shared_ptr<vorn::platform::ManualClock> clock =
        std::make_shared<vorn::platform::ManualClock>(10'000'000'000);
    vorn::platform::Machine machine{FixedLoad(0.5), clock};
    SimulatedMachineHardware hardware{machine, clock};
};

}  // namespace vorn::test
