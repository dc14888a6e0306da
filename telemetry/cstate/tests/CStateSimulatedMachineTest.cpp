// The residencies on the simulated machine, on a clock the test moves: a busy and an idle CPU,
// residencies that follow a change of load, and requests whose cost changes from one reading to
// the next.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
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

// Requests that each take `latencyNs` of the machine's clock, their registers read halfway through;
// a list of reads is one request.
class SlowHardware final : public vorn::test::SimulatedMachineHardware {
  public:
    SlowHardware(Machine& machine, std::shared_ptr<ManualClock> clock)
        : SimulatedMachineHardware(machine, clock), clock_(std::move(clock)) {}
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override {
        clock_->advanceNs(latencyNs / 2);
        const HaldenStatus status = SimulatedMachineHardware::ReadMSR(cpu, msr, high, low);
        clock_->advanceNs(latencyNs - latencyNs / 2);
        return status;
    }
    void ReadMSRList(telemetry::MsrListRead* reads, std::size_t count) override {
        clock_->advanceNs(latencyNs / 2);
        for (std::size_t i = 0; i < count; ++i)
            reads[i].status =
                SimulatedMachineHardware::ReadMSR(reads[i].cpu, reads[i].msr, &reads[i].high, &reads[i].low);
        clock_->advanceNs(latencyNs - latencyNs / 2);
    }
    std::int64_t latencyNs = 0;

  private:
    std::shared_ptr<ManualClock> clock_;
};

// Requests that take 20 ms at one reading and 0.1 ms at the next (a host busy to a different degree
// each time) shift no counter against the ticks that time it: a package that never sleeps reads
// C0 100 % and no package C1, and each core's states add up to what its load leaves.
TEST(CStateUnevenRequestsTest, EachReadingMeasuresOverTheTicksOfItsOwnMoment) {
    auto document = MachineProfile::load("pellor-s").raw();
    std::vector<double> load(16, 1.0);
    load[2] = load[3] = 0.5;  // core 1: busy while either thread is, 75 % of the time
    document["load"] = load;
    const auto clock = std::make_shared<ManualClock>(10'000'000'000);
    Machine machine(MachineProfile::fromJson(document, "pellor-s"), clock);
    SlowHardware hardware(machine, clock);
    cstate::ResetLibraryForTesting();
    telemetry::BindHardware(&hardware);
    ASSERT_EQ(InitCStateLib(0, machine.logicalCpuCount()), 1u);
    const std::int64_t latencies[] = {100'000, 20'000'000, 100'000, 20'000'000, 100'000, 20'000'000};
    for (std::size_t n = 0; n < std::size(latencies); ++n) {
        SCOPED_TRACE(n);
        hardware.latencyNs = latencies[n];
        PkgCStateResidency package{};
        CoreCStateResidency busy{}, half{};
        ASSERT_EQ(getPkgCStateResidencyInfo(2, &package), 1u);
        ASSERT_EQ(getCoreCStateResidencyInfo(2, 0, &busy), 1u);
        ASSERT_EQ(getCoreCStateResidencyInfo(2, 3, &half), 1u);
        clock->advanceNs(1'000'000'000);
        if (n < 2) continue;  // the first computation starts the interval, the second measures from it
        EXPECT_NEAR(package.C0, 100.0, 1e-6);
        EXPECT_LT(package.C1, 1e-6) << "a package in C0 all the time";
        EXPECT_NEAR(busy.C0, 100.0, 1e-6);
        EXPECT_NEAR(half.C0, 75.0, 0.01);
        EXPECT_NEAR(half.C6, 0.6 * 25.0, 0.01);
        EXPECT_NEAR(Sum(half), 100.0, 1e-9);
    }
    telemetry::BindHardware(nullptr);
}

}  // namespace
