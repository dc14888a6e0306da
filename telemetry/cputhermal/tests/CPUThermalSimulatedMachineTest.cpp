// The library against the simulated machine: its registers, mailboxes and power model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineTestAccess.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/SimulatedMachineHardware.h"

namespace cputhermal_test {

using vorn::test::SimulatedMachineHardware;
namespace {

using vorn::platform::Machine;
using vorn::platform::MachineProfile;
using vorn::platform::ManualClock;

MachineProfile FixedLoad(const char* name, double load) {
    auto document = MachineProfile::load(name).raw();
    document["load"] = load;
    return MachineProfile::fromJson(document, name);
}

class SimulatedMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cputhermal::ResetLibraryForTesting();
        telemetry::BindHardware(&hardware);
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    }
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Moves the machine's time on in steps, as a polling reader would see it.
    void Run(double seconds) {
        const auto steps = static_cast<int>(seconds * 100);
        for (int i = 0; i < steps; ++i) {
            clock->advanceNs(10'000'000);
            machine.power();
        }
    }

    // Warms the readings up: the first call starts the clock, the second takes the counters.
    void Prime(CPUPowerInfo* info) {
        ASSERT_EQ(GetCPUPowerInfoMsr(0, info), 1u);
        Run(0.01);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, info), 1u);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(10'000'000'000);
    Machine machine{FixedLoad("pellor-s", 0.5), clock};
    SimulatedMachineHardware hardware{machine, clock};
};

TEST_F(SimulatedMachineTest, InitialisationFindsTheBarsAndTheBusClock) {
    std::uint64_t mchBar = 0;
    ASSERT_EQ(GetMCHBarAddress(&mchBar), 1u);
    EXPECT_EQ(mchBar, 0xFED10000u);
    EXPECT_EQ(cputhermal::State().mchBar, 0xFED10000u);
    EXPECT_EQ(cputhermal::State().gttmBar, 0x6000000000u);
    EXPECT_DOUBLE_EQ(GetBusClock(nullptr), 100.0);
    EXPECT_EQ(cputhermal::State().logicalCoreCount, machine.logicalCpuCount());
}

TEST_F(SimulatedMachineTest, PowerLimitsAgreeAcrossMsrMmioAndPeci) {
    PowerLimitInfo msr{}, mmio{}, peci{};
    ASSERT_EQ(GetTurboPowerLimitMsr(0, &msr), 1u);
    const std::uint64_t raw = machine.readMsr(0, 0x610);
    EXPECT_DOUBLE_EQ(msr.pl1Power, (raw & 0x7FFF) * 0.125);
    EXPECT_DOUBLE_EQ(msr.pl2Power, ((raw >> 32) & 0x7FFF) * 0.125);
    EXPECT_EQ(msr.pl1Enabled, (raw >> 15) & 1);
    EXPECT_GE(msr.pl1TimeWindow, 1.0);
    ASSERT_EQ(GetTurboPowerLimitMMIO(0, &mmio), 1u);
    ASSERT_EQ(GetPkgTurboPowerLimitPECIMMIO(0, &peci), 1u);
    for (const PowerLimitInfo* other : {&mmio, &peci}) {
        EXPECT_DOUBLE_EQ(other->pl1Power, msr.pl1Power);
        EXPECT_DOUBLE_EQ(other->pl1TimeWindow, msr.pl1TimeWindow);
        EXPECT_DOUBLE_EQ(other->pl2Power, msr.pl2Power);
    }
    PowerSkuUnits units{};
    ASSERT_EQ(GetPackagePowerSkuUnitMsr(0, &units), 1u);
    EXPECT_DOUBLE_EQ(units.powerUnit, 0.125);
}

TEST_F(SimulatedMachineTest, PackagePowerMatchesTheMachineOverOneSecond) {
    CPUPowerInfo info{};
    Prime(&info);
    Run(1.0);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    const double drawn = machine.power().packageW;
    ASSERT_GT(drawn, 5.0);
    EXPECT_NEAR(info.packagePower, drawn, drawn * 0.02);
    EXPECT_GT(info.corePower, 0.0);
    EXPECT_LE(info.corePower + info.graphicsPower, info.packagePower * 1.02);
}

// A host whose every register request takes `latencyNs` of the machine's time, the registers being
// read halfway through; a list of reads is one request.
class SlowHardware final : public SimulatedMachineHardware {
  public:
    SlowHardware(Machine& machine, std::shared_ptr<ManualClock> clock)
        : SimulatedMachineHardware(machine, clock), clock_(std::move(clock)) {}

    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override {
        return Slowly([&] { return SimulatedMachineHardware::ReadMSR(cpu, msr, high, low); });
    }
    void ReadMSRList(telemetry::MsrListRead* reads, std::size_t count) override {
        Slowly([&] {
            for (std::size_t i = 0; i < count; ++i)
                reads[i].status = SimulatedMachineHardware::ReadMSR(reads[i].cpu, reads[i].msr,
                                                                    &reads[i].high, &reads[i].low);
            return 1u;
        });
    }
    HaldenStatus ReadMMIOStored(std::uint64_t base, std::uint32_t offset, void* destination,
                                std::uint32_t size) override {
        return Slowly(
            [&] { return SimulatedMachineHardware::ReadMMIOStored(base, offset, destination, size); });
    }

    std::int64_t latencyNs = 0;

  private:
    template <class Request>
    HaldenStatus Slowly(Request request) {
        clock_->advanceNs(latencyNs / 2);
        const HaldenStatus status = request();
        clock_->advanceNs(latencyNs - latencyNs / 2);
        return status;
    }

    std::shared_ptr<ManualClock> clock_;
};

// Pushes 200 ms apart on a busy host, whose requests take 0.1 ms at one push and 20 ms at the next,
// with the averaged package power read beside the powers at each: every power covers one interval
// of its counter, so the package power is the machine's, and the rest of the package is the
// package's power less its cores' and graphics', at every push.
TEST(SimulatedMachineUnevenRequests, EachPowerAndTheRestOfThePackageShowOneMoment) {
    cputhermal::ResetLibraryForTesting();
    auto clock = std::make_shared<ManualClock>(10'000'000'000);
    Machine machine{FixedLoad("pellor-p", 0.3), clock};
    SlowHardware hardware{machine, clock};
    telemetry::BindHardware(&hardware);
    ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    CPUPowerInfo info{};
    CPUPowerInfo averaged{};
    for (int push = 0; push < 12; ++push) {
        SCOPED_TRACE(push);
        hardware.latencyNs = push % 2 == 0 ? 100'000 : 20'000'000;
        ASSERT_EQ(GetCPUPowerInfoMmioPeci(0, &averaged), 1u);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
        const vorn::platform::PowerSnapshot drawn = machine.power();
        if (push >= 3) {
            EXPECT_NEAR(info.packagePower, drawn.packageW, drawn.packageW * 0.005);
            EXPECT_NEAR(info.corePower, drawn.coresW, drawn.coresW * 0.005);
            EXPECT_NEAR(info.restPower, drawn.packageW - drawn.coresW - drawn.graphicsW, 0.05);
        }
        for (int step = 0; step < 20; ++step) {
            clock->advanceNs(10'000'000);
            machine.power();
        }
    }
    telemetry::BindHardware(nullptr);
}

TEST_F(SimulatedMachineTest, LoweringPl1BelowTheDrawConvergesWithinTheWindow) {
    struct Case {
        const char* what;
        std::uint32_t windowBits;  // bits 23:17 of the PL1 word
        double window;             // s
    };
    const Case cases[] = {
        {"one second", 10u << 17, 1.0},                              // 2^10 / 1024 s
        {"the shipped 28 seconds", (3u << 22) | (14u << 17), 28.0},  // 2^14 * 1.75 / 1024 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cputhermal::ResetLibraryForTesting();
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
        machine.writeMsr(0, 0x610, 0x0042828A00DC8208ull);  // 65 W: above the draw
        Run(30.0);
        CPUPowerInfo info{};
        Prime(&info);
        Run(1.0);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
        const double drawn = info.packagePower;
        ASSERT_NEAR(drawn, machine.power().packageW, drawn * 0.02);
        const double pl1 = std::floor(drawn * 0.6);
        ASSERT_GT(pl1, 4.0);

        const std::uint64_t old = machine.readMsr(0, 0x610);
        const std::uint64_t word = static_cast<std::uint64_t>(pl1 * 8) | (1u << 15) | c.windowBits;
        machine.writeMsr(0, 0x610, (old & ~0x00FFFFFFull) | word);
        PowerLimitInfo limits{};
        ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
        ASSERT_DOUBLE_EQ(limits.pl1Power, pl1);
        ASSERT_DOUBLE_EQ(limits.pl1TimeWindow, c.window);

        // Polled once a second: the limit takes hold at once, and since the machine holds the power
        // averaged over the window to PL1, the reading settles at PL1 within two windows and stays.
        const int window = static_cast<int>(c.window);
        for (int second = 1; second <= 3 * window; ++second) {
            Run(1.0);
            ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
            EXPECT_LT(info.packagePower, pl1 * 1.02) << second << " s";
            if (second >= 2 * window) {
                EXPECT_NEAR(info.packagePower, pl1, pl1 * 0.02) << second << " s";
            }
        }
        EXPECT_NEAR(info.avgPackagePower, pl1, pl1 * 0.05);
    }
}

TEST_F(SimulatedMachineTest, PlatformPowerAndPl4) {
    CPUPowerInfo info{};
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    Run(0.01);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    Run(1.0);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    EXPECT_GT(info.platformPower, machine.power().packageW * 0.98);

    double pl4 = 0;
    ASSERT_EQ(GetPlatformPower4Msr(0, &pl4), 1u);
    EXPECT_DOUBLE_EQ(pl4, (machine.readMsr(0, 0x601) & 0x1FFF) * 0.125);
    PowerLimitInfo record{};
    ASSERT_EQ(GetPlatformPowerLimit4PECIMMIO(0, &record), 1u);
    EXPECT_DOUBLE_EQ(record.pl2TimeWindow, pl4);
}

TEST_F(SimulatedMachineTest, SidebandAndFirmwareMailboxes) {
    std::uint32_t status = 0;
    // The graphics frequency status of the power unit: port 4, register 0xD8.
    ASSERT_EQ(cputhermal::SidebandRead(4, 0xD8, 31, 0, 6, &status), 1u);
    EXPECT_EQ(status, 0x00001A10u);
    double ratio = 0;
    ASSERT_EQ(GetEDRAMRatiofromMailBox(&ratio), 1u);
    EXPECT_DOUBLE_EQ(ratio, 1.6);
    std::uint8_t psys = 0;
    ASSERT_EQ(IsPsysEnabled(0, &psys), 1u);
    EXPECT_EQ(psys, 1);
    machine.testAccess().mailboxCompletion(vorn::platform::MailboxKind::Pcode, 1);
    EXPECT_EQ(GetEDRAMRatiofromMailBox(&ratio), 5u);
}

}  // namespace
}  // namespace cputhermal_test

namespace cputhermal_test {
namespace {

// Power readings average over the PL1 window and skip the average below one second, so every
// simulated machine ships PL1 with its long window (PL2 has the short one).
TEST(SimulatedMachineProfiles, ShipPl1WithAWindowToAverageOver) {
    int profiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(MachineProfile::profilesDirectory())) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto clock = std::make_shared<ManualClock>(10'000'000'000);
        Machine machine(MachineProfile::fromFile(entry.path()), clock);
        SimulatedMachineHardware hardware(machine, clock);
        cputhermal::ResetLibraryForTesting();
        telemetry::BindHardware(&hardware);
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
        PowerLimitInfo limits{};
        ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
        EXPECT_GE(limits.pl1TimeWindow, 1.0);
        EXPECT_LE(limits.pl1Power, limits.pl2Power);
        telemetry::BindHardware(nullptr);
        ++profiles;
    }
    EXPECT_GT(profiles, 10);
}

}  // namespace
}  // namespace cputhermal_test

namespace cputhermal_test {
namespace {

// A host bridge whose MCHBAR enable bit is clear: the library starts, the values of its registers
// read, and what would go through the bar answers 5.
TEST(SimulatedMachineWithoutMchBar, StartsAndReadsItsRegisters) {
    cputhermal::ResetLibraryForTesting();
    auto document = vorn::platform::MachineProfile::load("pellor-s").raw();
    document["load"] = 0.5;
    document["pci"]["0:0.0"]["config"]["0x48"] = "0xFED10000";
    auto clock = std::make_shared<vorn::platform::ManualClock>(10'000'000'000);
    vorn::platform::Machine machine{vorn::platform::MachineProfile::fromJson(document, "pellor-s"), clock};
    SimulatedMachineHardware hardware{machine, clock};
    telemetry::BindHardware(&hardware);
    EXPECT_EQ(InitCPUThermalLib(nullptr), 1u);
    std::uint32_t core = 0;
    EXPECT_EQ(GetCPUCoreDts(0, 0, &core), 1u);
    EXPECT_GT(core, 20u);
    std::uint32_t package = 0;
    EXPECT_EQ(GetPackageTemperature(0, &package), 1u);
    EXPECT_EQ(GetPackageTemperature(2, &package), 5u);  // the bar's register
    // The limits' copy in the bar answers 5 like every other register there, and the MSR still reads.
    PowerLimitInfo limits{};
    EXPECT_EQ(GetTurboPowerLimitMMIO(0, &limits), 5u);
    EXPECT_EQ(limits.pl1Power, 0.0);
    EXPECT_EQ(limits.pl1TimeWindow, 0.0) << "no window of one time unit";
    EXPECT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_GT(limits.pl1Power, 0.0);
    std::uint64_t base = 0;
    EXPECT_EQ(GetMCHBarAddress(&base), 5u);
    telemetry::BindHardware(nullptr);
}

}  // namespace
}  // namespace cputhermal_test
