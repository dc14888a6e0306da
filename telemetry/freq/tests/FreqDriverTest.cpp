// The frequency and P-state libraries over the hardware access library and the real driver host,
// on the default simulated machine with a fixed load. Every logical CPU's reading is compared
// with the ratio the machine itself reports (MSR 0x198) times the bus clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/freq/FreqInternal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/pstate/PStateLib.h"
#include "telemetry/pstate/PStateSystem.h"
#include "testing/DriverHost.h"

namespace freq_test {
namespace {

void Sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

class FreqDriverTest : public vorn::test::DriverHostTest {
  protected:
    void SetUp() override {
        StartWith(0.5);  // below PL1: nothing clips
        if (HasFatalFailure()) return;
        const auto profile = vorn::platform::MachineProfile::fromJson(profile_, "pellor-s-fixed");
        bus_ = profile.pstates().busMhz;
        baseRatio_ = profile.pstates().baseRatio;
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
        freq::BindSystem(nullptr);
        pstate::BindSystem(nullptr);
        FreqAlgoConfig config{1, FREQ_MODE_BOTH, nullptr};
        FreqAlgoNode node{&config, nullptr};
        ASSERT_EQ(InitFreqLib(&node), 1u);
        count_ = freq::State().logicalCount;
        ASSERT_GT(count_, 1u);
    }

    void TearDown() override {
        while (PStateTerminate() == 1) {
        }
        DriverHostTest::TearDown();
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
    }

    // What the machine says CPU `cpu` runs at, in MHz.
    double MachineMhz(std::uint32_t cpu) {
        MSRRecord record{};
        record.cpu = cpu;
        record.msr = 0x198;
        EXPECT_EQ(ReadMSR(&record), 1u);
        return ((record.loContent >> 8) & 0xFF) * bus_;
    }

    // Every logical CPU agrees with the machine: all at once by the non-turbo calculation (three
    // agreeing readings averaged) within 1 %, and one by one by each calculation after a pause
    // (the turbo counters count since the CPU's previous reading): within 1.9 % over that interval
    // (the two counters are two driver calls apart, which a busy host stretches; one ratio step at
    // the top is 2 %), within 2 % for a single 750 us non-turbo window.
    // A CPU gets up to five readings, the pause before each twice the one before.
    void ExpectEveryCpuAt(double expectedMhz) {
        for (std::uint32_t cpu = 0; cpu < count_; ++cpu) {
            EXPECT_NEAR(MachineMhz(cpu), expectedMhz, expectedMhz * 0.01) << "machine, cpu " << cpu;
        }
        const auto within = [&](std::uint32_t mhz) {
            return std::abs(mhz - expectedMhz) <= expectedMhz * 0.01;
        };
        constexpr int kTries = 5;
        {
            std::vector<bool> matched(count_, false);
            std::vector<std::uint32_t> mhz(count_, 0);
            for (int attempt = 0; attempt < kTries && std::count(matched.begin(), matched.end(), false) > 0;
                 ++attempt) {
                // A busy spell of the host skews the 750 us windows of a whole pass: the later
                // tries wait for it to pass.
                if (attempt > 0) Sleep(250 << attempt);
                FrequencyRequest all{FREQ_CALC_NON_TURBO, FREQ_ALL_CPUS, mhz.data()};
                ASSERT_EQ(GetFrequency(1, &all), 1u);
                for (std::uint32_t cpu = 0; cpu < count_; ++cpu)
                    matched[cpu] = matched[cpu] || within(mhz[cpu]);
            }
            for (std::uint32_t cpu = 0; cpu < count_; ++cpu) {
                EXPECT_TRUE(matched[cpu]) << "all CPUs, non-turbo, cpu " << cpu << ": " << mhz[cpu];
            }
        }
        for (std::int32_t calculation : {FREQ_CALC_TURBO, FREQ_CALC_HYBRID, FREQ_CALC_NON_TURBO}) {
            const bool longInterval = calculation == FREQ_CALC_TURBO ||
                                      (calculation == FREQ_CALC_HYBRID && expectedMhz > baseRatio_ * bus_);
            const double margin = expectedMhz * (longInterval ? 0.019 : 0.02);
            std::vector<bool> matched(count_, false);
            std::vector<std::uint32_t> mhz(count_, 0);
            std::vector<std::string> seen(count_);
            for (int attempt = 0; attempt < kTries && std::count(matched.begin(), matched.end(), false) > 0;
                 ++attempt) {
                // Each try doubles the pause: the counters of one reading are two driver calls
                // apart, and a host that stalls between them skews a short interval the most.
                Sleep(500 << attempt);
                for (std::uint32_t cpu = 0; cpu < count_; ++cpu) {
                    if (matched[cpu]) continue;
                    MachineMhz(cpu);  // what the machine says first, from that CPU
                    // The first measurement after the pause runs cold: its counter write takes
                    // tens of microseconds longer to reach the first timer read than the final
                    // counter read takes to reach the second, and a 750 us window then reads a
                    // few % high. One non-turbo measurement warms that path; it leaves the
                    // turbo counters alone.
                    std::uint32_t warm = 0;
                    FrequencyRequest warmUp{FREQ_CALC_NON_TURBO, static_cast<std::int32_t>(cpu), &warm};
                    ASSERT_EQ(GetFrequency(1, &warmUp), 1u);
                    FrequencyRequest one{calculation, static_cast<std::int32_t>(cpu), &mhz[cpu]};
                    ASSERT_EQ(GetFrequency(1, &one), 1u);
                    matched[cpu] = std::abs(mhz[cpu] - expectedMhz) <= margin;
                    seen[cpu] += " " + std::to_string(mhz[cpu]);
                }
            }
            for (std::uint32_t cpu = 0; cpu < count_; ++cpu) {
                EXPECT_TRUE(matched[cpu])
                    << "calculation " << calculation << ", cpu " << cpu << ":" << seen[cpu];
            }
        }
    }

    // The machine asks the power scheme again at most every 20 ms, on its next access.
    void LetTheMachineSeeTheScheme() {
        for (int k = 0; k < 3; ++k) {
            MachineMhz(0);
            Sleep(30);
        }
    }

    double bus_ = 100.0;
    unsigned baseRatio_ = 0;
    std::uint32_t count_ = 0;
};

TEST_F(FreqDriverTest, EveryLogicalCpuReadsAtTheMachinesTurboFrequency) {
    // Both threads of every core half busy: six of the eight cores active at once, below the
    // maximum turbo of one.
    const auto& profile = vorn::platform::MachineProfile::current();
    ASSERT_EQ(RatioAtTheLoad(), profile.pstates().maxTurboRatio - 3);
    ExpectEveryCpuAt(RatioAtTheLoad() * bus_);
}

TEST_F(FreqDriverTest, ChoosingAPStateMovesEveryCpuToIt) {
    PStateEntry table[PSTATE_CONTROL_TABLE_ROWS] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(GetPStateInfo(table, &count, PSTATE_CONTROL_TABLE_ROWS), 1u);
    ASSERT_GT(count, 2u);
    EXPECT_EQ(table[0].frequency, baseRatio_ * bus_);
    ASSERT_EQ(InitializePowerScheme(), 1u);
    const std::uint32_t chosen = count / 2;
    ASSERT_EQ(SetPState(table, chosen), 1u);
    LetTheMachineSeeTheScheme();
    ExpectEveryCpuAt(table[chosen].frequency);
    std::uint32_t current = 0;
    ASSERT_EQ(GetCurrentPState(&current, table), 1u);
    EXPECT_EQ(current, chosen);

    // The restored scheme gives turbo back.
    ASSERT_EQ(RestorePowerScheme(), 1u);
    LetTheMachineSeeTheScheme();
    ExpectEveryCpuAt(RatioAtTheLoad() * bus_);
}

TEST_F(FreqDriverTest, DisengagedTurboCapsEveryCpuAtTheBaseFrequency) {
    MSRRecord misc{};
    misc.cpu = CPU_ANY;
    misc.msr = 0x1A0;
    ASSERT_EQ(ReadMSR(&misc), 1u);
    misc.hiContent |= 1u << 6;  // bit 38
    ASSERT_EQ(WriteMSR(&misc), 1u);
    ExpectEveryCpuAt(baseRatio_ * bus_);
    // The hybrid calculation no longer sees turbo and measures against the PM timer.
    EXPECT_EQ(freq::State().procTurbo, 0u);
}

}  // namespace
}  // namespace freq_test
