// The residencies on the simulated machine, on a clock the test moves: a busy and an idle CPU,
// and residencies that follow a change of load.
#include <gtest/gtest.h>

#include <vector>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineTestAccess.h"
#include "telemetry/cstate/CState.h"
#include "telemetry/cstate/CStateInternal.h"
#include "testing/SimulatedMachineHardware.h"

namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;

// CPUs 0 and 1 (one core's two threads) fully busy, the rest idle.
MachineProfile OneBusyCore() {
    auto document = MachineProfile::load("pellor-s").raw();
    document["load"] = std::vector<double>{1.0, 1.0};
    return MachineProfile::fromJson(document, "pellor-s");
}

double Sum(const CoreCStateResidency& r) {
    return r.C0 + r.C1 + r.C3 + r.C6 + r.C7;
}

class CStateSimulatedMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cstate::ResetLibraryForTesting();
        telemetry::BindHardware(&hardware);
        ASSERT_EQ(InitCStateLib(0, machine.logicalCpuCount()), 1u);
    }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    void Run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) clock->advanceNs(10'000'000);
    }

    // Starts the interval of every CPU and of the package; the next reading covers what follows.
    void Start() {
        CoreCStateResidency core{};
        PkgCStateResidency package{};
        for (int pass = 0; pass < 2; ++pass) {
            for (std::int32_t cpu = 0; cpu < 4; ++cpu)
                ASSERT_EQ(getCoreCStateResidencyInfo(2, cpu, &core), 1u);
            ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
            Run(0.01);
        }
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000'000'000);
    Machine machine{OneBusyCore(), clock};
    vorn::test::SimulatedMachineHardware hardware{machine, clock};
};

TEST_F(CStateSimulatedMachineTest, BusyAndIdleCpusAddUpAndFollowTheLoad) {
    Start();
    Run(1.0);
    CoreCStateResidency busy{}, idle{};
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 0, &busy), 1u);
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 2, &idle), 1u);
    EXPECT_NEAR(Sum(busy), 100.0, 0.5);
    EXPECT_NEAR(Sum(idle), 100.0, 0.5);
    EXPECT_GT(busy.C0, 99.0);
    EXPECT_LT(idle.C0, 1.0);
    EXPECT_GT(idle.C6, idle.C7);  // the machine splits its idle time 10/60/30 over C1, C6, C7
    EXPECT_NEAR(idle.C1, 10.0, 1.0);

    PkgCStateResidency package{};
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    EXPECT_GT(package.C0, 99.0);  // one busy core keeps the package awake

    // The load moves to the second core.
    machine.testAccess().setBusy(std::vector<double>{0.0, 0.0, 1.0, 1.0});
    Run(1.0);
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 0, &busy), 1u);
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 2, &idle), 1u);
    EXPECT_LT(busy.C0, 1.0);
    EXPECT_GT(idle.C0, 99.0);

    // All idle: the package sleeps too.
    machine.testAccess().setBusy(std::vector<double>{0.0});
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    Run(1.0);
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
    EXPECT_LT(package.C0, 1.0);
    EXPECT_NEAR(package.C0 + package.C1 + package.C2 + package.C3 + package.C6 + package.C7 + package.C8 +
                    package.C9 + package.C10,
                100.0, 0.5);
}

TEST_F(CStateSimulatedMachineTest, HalfBusyThreadsOfOneCore) {
    machine.testAccess().setBusy(std::vector<double>{0.5, 0.5});
    Start();
    Run(2.0);
    CoreCStateResidency r{};
    ASSERT_EQ(getCoreCStateResidencyInfo(2, 1, &r), 1u);
    // The core sleeps only while both its threads do: (1 - 0.5)^2 of the time.
    EXPECT_NEAR(r.C0, 75.0, 1.0);
    EXPECT_NEAR(Sum(r), 100.0, 0.5);
}

}  // namespace
