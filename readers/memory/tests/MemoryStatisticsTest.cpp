// Memory statistics: rate steps of the energy and bandwidth tracks, the sampling interval, DIMM
// temperature averages, and power and bandwidth against the simulated server.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "readers/memory/tests/MemoryTestSupport.h"

namespace vorn {
namespace {

using test::PackageMemory;
using test::SimulatedPackage;

// DRAM power samples 200 ms apart whose requests take 0.1 ms and 20 ms in turn: each is the machine's
// DRAM draw, timed by the time stamp read with the counter or not; the first has no interval.
void ExpectEveryDramPowerSampleIsTheMachinesDraw(SimulatedPackage& sim, PackageMemory& pkg, bool stamped) {
    MEMExtSamples samples;
    test::SlowDevice device(sim.clock);
    const double dramW = sim.machine().testAccess().dramW(0);
    ASSERT_GT(dramW, 1.0);
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        device.latencyNs = n % 2 == 0 ? 100'000 : 20'000'000;
        pkg.stats->UpdateDramPower(samples);
        EXPECT_EQ(samples.energyTrack.stamped, stamped);
        EXPECT_EQ(samples.energyTrack.measured, n > 0);
        if (n > 0) {
            EXPECT_NEAR(samples.energyTrack.rate, dramW, dramW * 0.005);
        }
        sim.advanceMs(200);
    }
}

class TrackTest : public ::testing::Test {
  protected:
    SimulatedPackage sim{"wendro", test::generation("0x806F0", "bar2")};
    PackageMemory pkg{sim, 0};
    const double units = pkg.cpu->getDramEnergyUnits();  // 16384 per joule on this generation

    // The machine's read and write traffic over the package's channels, in MB/s.
    std::pair<double, double> machineTraffic() {
        double read = 0, write = 0;
        for (std::int32_t c = 0; c < 4; ++c) {
            if (!pkg.stats->IsControllerPresent(c)) continue;
            for (std::int32_t h = 0; h < 2; ++h) {
                read += sim.machine().testAccess().memoryTraffic(0, c, h)[0];
                write += sim.machine().testAccess().memoryTraffic(0, c, h)[1];
            }
        }
        return {read, write};
    }
};

TEST_F(TrackTest, EnergyStepsGiveWatts) {
    ASSERT_EQ(units, 16384.0);
    struct Case {
        const char* what;
        std::uint32_t first, second;
        std::uint64_t elapsedUs;
        double startRate, rate;
    };
    const Case cases[] = {
        {"unchanged counter: 0 W", 1000, 1000, 1'000'000, 7, 0},
        {"2 W over one second", 0, 2 * 16384, 1'000'000, 7, 2},
        {"wrapped at 32 bits", 0xFFFFFF00u, 0x100, 1'000'000, 7, 512 / 16384.0},
        {"no time passed: the power stays", 0, 16384, 0, 7, 7},
        {"above 1000 W: the power stays", 0, 1001 * 16384, 1'000'000, 7, 7},
        {"ran backwards (a huge step): the power stays", 5000, 4000, 1'000'000, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CounterTrack track;
        pkg.stats->UpdateEnergyTrack(track, c.first, 5'000'000);
        EXPECT_EQ(track.rate, 0) << "the first reading only primes";
        track.rate = c.startRate;
        pkg.stats->UpdateEnergyTrack(track, c.second, 5'000'000 + c.elapsedUs);
        EXPECT_DOUBLE_EQ(track.rate, c.rate);
    }
}

TEST(BandwidthTrackTest, StepsGiveMegabytesPerSecond) {
    struct Case {
        const char* what;
        std::uint64_t first, second;
        std::uint64_t elapsedUs;
        double startRate, rate;
    };
    const Case cases[] = {
        {"unchanged counter: 0", 1000, 1000, 1'000'000, 5, 0},
        {"a million transfers in a second: 64 MB/s", 0, 1'000'000, 1'000'000, 0, 64},
        {"wrapped at 64 bits", ~std::uint64_t{0} - 9, 5, 1'000'000, 0, 15 * 64 / 1e6},
        {"no time passed: the rate stays", 0, 1000, 0, 5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CounterTrack track;
        MEMStatistics::UpdateBandwidthTrack(track, c.first, 3'000'000);
        EXPECT_EQ(track.rate, 0) << "the first reading only primes";
        track.rate = c.startRate;
        MEMStatistics::UpdateBandwidthTrack(track, c.second, 3'000'000 + c.elapsedUs);
        EXPECT_DOUBLE_EQ(track.rate, c.rate);
    }
    // A counter that ran backwards makes an absurd step, which the package update refuses.
    CounterTrack track;
    MEMStatistics::UpdateBandwidthTrack(track, 5000, 1'000'000);
    MEMStatistics::UpdateBandwidthTrack(track, 4000, 2'000'000);
    EXPECT_GT(track.rate, MEMStatistics::kMaximumBandwidthMBs);
}

TEST_F(TrackTest, PackageValuesFollowTheMachineAndAreSampledOncePerInterval) {
    MEMExtSamples samples;
    pkg.stats->InitChannelCounters();
    pkg.stats->UpdateDramPower(samples);
    pkg.stats->UpdateBandwidth(samples);
    EXPECT_EQ(samples.energyTrack.rate, 0);
    EXPECT_EQ(samples.readTotal, 0);

    sim.advanceMs(1000);
    pkg.stats->UpdateDramPower(samples);
    pkg.stats->UpdateBandwidth(samples);
    const double dramW = sim.machine().testAccess().dramW(0);
    EXPECT_NEAR(samples.energyTrack.rate, dramW, dramW * 0.01);
    const auto [read, write] = machineTraffic();
    ASSERT_GT(read, 0);
    EXPECT_NEAR(samples.readTotal, read, read * 0.01);
    EXPECT_NEAR(samples.writeTotal, write, write * 0.01);
    EXPECT_EQ(samples.ddrtReadTotal, 0);

    // Within the interval the stored values answer; the registers are not read again.
    const std::uint64_t before = sim.device.requests;
    sim.advanceMs(10);
    pkg.stats->UpdateDramPower(samples);
    pkg.stats->UpdateBandwidth(samples);
    EXPECT_EQ(sim.device.requests, before);
    EXPECT_NEAR(samples.readTotal, read, read * 0.01);
}

// DRAM power samples 200 ms apart whose requests take 0.1 ms and 20 ms in turn, as on a busy host:
// the counter is timed by the time stamp read in its own request, so every sample is the machine's
// DRAM draw; the first reading has no interval and measures nothing.
TEST_F(TrackTest, EveryDramPowerSampleIsTheMachinesDraw) {
    ExpectEveryDramPowerSampleIsTheMachinesDraw(sim, pkg, true);
}

// The same on a processor whose time stamp has no known rate (no non-turbo ratio): the counter is
// timed by the statistics' clock read on both sides of it, not by a clock read before its request.
TEST(DramPowerWithoutTimeStampTest, EverySampleIsTheMachinesDraw) {
    nlohmann::json changes = test::generation("0x806F0", "bar2");
    changes["msr"]["0xCE"] = {{"scope", "package"}, {"reset", "0x0008080000000000"}};
    SimulatedPackage sim{"wendro", changes};
    PackageMemory pkg{sim, 0};
    ASSERT_EQ(pkg.cpu->getTimeStampHz(), 0.0);
    ExpectEveryDramPowerSampleIsTheMachinesDraw(sim, pkg, false);
}

// Bandwidth passes a second apart whose requests take 0.1 ms and 20 ms in turn, as on a busy host:
// each channel counter is timed by the clock as of its own read, not by the pass's start, so every
// pass reads the machine's traffic.
TEST_F(TrackTest, EveryBandwidthPassIsTheMachinesTraffic) {
    MEMExtSamples samples;
    pkg.stats->InitChannelCounters();
    test::SlowDevice device(sim.clock);
    const auto [read, write] = machineTraffic();
    ASSERT_GT(read, 0);
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        device.latencyNs = n % 2 == 0 ? 100'000 : 20'000'000;
        pkg.stats->UpdateBandwidth(samples);
        if (n > 0) {
            EXPECT_NEAR(samples.readTotal, read, read * 0.005);
            EXPECT_NEAR(samples.writeTotal, write, write * 0.005);
        }
        sim.advanceMs(1000);
    }
}

TEST(TemperatureTest, ControllerAveragesAndTheHottestDimm) {
    // Probe the DIMMs' base temperature, then place two DIMMs at 40 and 45 degrees.
    nlohmann::json changes = {{"load", 0.5}};
    double base = 0;
    {
        SimulatedPackage probe{"wendro", changes};
        const auto snapshot = probe.machine().power();
        const double ambient = probe.machine().profile().power().ambientC;
        base = ambient + 0.2 * (probe.machine().power().packageC - ambient);
        (void)snapshot;
    }
    auto packages = platform::MachineProfile::load("wendro").raw()["server_memory"]["packages"];
    packages[0]["dimms"] = {{{"at", "1/0/0"}, {"rise_c", 40 - base}},
                            {{"at", "1/1/1"}, {"rise_c", 45 - base}}};
    changes["server_memory"] = {{"packages", packages}};
    SimulatedPackage sim{"wendro", changes};
    PackageMemory pkg(sim, 0);
    MEMExtSamples samples;
    EXPECT_EQ(samples.controllerTemperatures, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pkg.stats->UpdateDimmTemperatures(samples), 4);
    EXPECT_EQ(samples.controllerTemperatures, (std::array<std::uint32_t, 4>{0, 42, 0, 0}));
    EXPECT_EQ(pkg.stats->HottestSlotTemperature(), 45);
    EXPECT_EQ(pkg.stats->GetActiveChannelCount(), 2u);
    EXPECT_EQ(pkg.stats->GetDimmStatusBit(3, 1, 0, 0), 0u);
}

}  // namespace
}  // namespace vorn
