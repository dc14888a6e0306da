// Temperature, ratio and regulator readings against the simulated machine's own registers,
// CPUID and mailboxes.
#include <gtest/gtest.h>

#include "platform/machine/Machine.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/SimulatedMachineHardware.h"

namespace cputhermal_test {

using vorn::test::SimulatedMachineHardware;
namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;

// Each test runs once per machine profile. SetUp builds a machine at half load, puts the simulated
// hardware over it and starts the library, so tests can compare what the library answers with the
// registers and CPUID read straight from the same machine. Nothing here moves the clock after
// setup.
class SimulatedReadingsTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        auto document = MachineProfile::load(GetParam()).raw();
        document["load"] = 0.5;
        machine = std::make_unique<Machine>(MachineProfile::fromJson(document, GetParam()), clock);
        hardware = std::make_unique<SimulatedMachineHardware>(*machine, clock);
        // The reset drops state left by an earlier test, and the hardware has to be bound before
        // the library starts, because starting it reads through that binding.
        cputhermal::ResetLibraryForTesting();
        telemetry::BindHardware(hardware.get());
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Declared first because SetUp hands it to both the machine and the hardware; the hardware,
    // built on the machine, is declared last and so destroyed first.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000'000'000);
    std::unique_ptr<Machine> machine;
    std::unique_ptr<SimulatedMachineHardware> hardware;
};

// The hottest core is at least as hot as any one core and no hotter than TjMax.
TEST_P(SimulatedReadingsTest, HottestCoreBoundsEveryCore) {
    std::uint32_t hottest = 0, tjMax = 0;
    ASSERT_EQ(GetPackageTemperature(3, &hottest), 1u);
    ASSERT_EQ(getCPUTJMax(0, &tjMax), 1u);
    EXPECT_LE(hottest, tjMax);
    for (unsigned cpu = 0; cpu < machine->logicalCpuCount(); ++cpu) {
        std::uint32_t temp = 0;
        ASSERT_EQ(GetCPUCoreDts(0, static_cast<std::int32_t>(cpu), &temp), 1u) << cpu;
        EXPECT_LE(temp, hottest) << cpu;
    }
}

TEST_P(SimulatedReadingsTest, HwpSearchFindsTheCoreTypes) {
    unsigned firstBig = ~0u, firstSmall = ~0u;
    // Counting down lets the lowest CPU of each type write last: with small cores at 4 to 7,
    // firstSmall ends as 4. A type that is absent keeps ~0u.
    for (unsigned cpu = machine->logicalCpuCount(); cpu-- > 0;) {
        const std::uint32_t type = (machine->cpuid(cpu, 0x1A, 0).eax >> 24) & 0x7F;
        (type == 0x20 ? firstSmall : firstBig) = cpu;
    }
    HwpCapabilities caps{};
    ASSERT_EQ(GetHWPCapabilities(1, &caps), 1u);
    const std::uint64_t big = machine->readMsr(firstBig, 0x771);
    EXPECT_EQ(caps.highestPerformance, big & 0xFF);
    // Without a small core the search has nothing to select and answers 6.
    EXPECT_EQ(GetHWPCapabilities(2, &caps), firstSmall == ~0u ? 6u : 1u);
}

TEST_P(SimulatedReadingsTest, TurboRatiosFollowTheRatioLimitRegister) {
    CoreActFrq freqs{};
    ASSERT_EQ(GetTurboRatioLmtMsr(0, &freqs), 1u);
    const std::uint64_t limits = machine->readMsr(0, 0x1AD);
    // Each byte is a ratio of the 100 MHz bus clock, so 0x37 would give 5500.
    EXPECT_EQ(freqs.coreFrq[0], (limits & 0xFF) * 100);
    EXPECT_EQ(freqs.coreFrq[7], (limits >> 56) * 100);
    EXPECT_EQ(freqs.HFMFreq, ((machine->readMsr(0, 0xCE) >> 8) & 0xFF) * 100);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SimulatedReadingsTest, ::testing::Values("pellor-s", "orvane-s"));

}  // namespace
}  // namespace cputhermal_test
