// The library over the hardware access library and the real driver host, on the default
// simulated machine with a fixed load. Real time passes here (about ten seconds), so the margins
// are generous where a reading depends on when the host answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/DriverHost.h"

namespace cputhermal_test {
namespace {

constexpr double kLoad = 0.5;

void Sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

class DriverTest : public vorn::test::DriverHostTest {
  protected:
    void SetUp() override {
        StartWith(kLoad);
        if (HasFatalFailure()) return;
        cputhermal::ResetLibraryForTesting();
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    }

    // What the machine draws at the fixed load: idle, plus each core busy whenever one of its two
    // threads is, at the turbo ratio limit of the cores active at once (a share of its power at
    // the maximum turbo).
    double ExpectedPackageW() const {
        const auto& power = profile_.at("power");
        unsigned cores = 0;
        for (const auto& group : profile_.at("topology").at("cores"))
            cores += group.at("count").get<unsigned>();
        const double coreBusy = 1.0 - (1.0 - kLoad) * (1.0 - kLoad);
        return power.at("idle_w").get<double>() +
               cores * coreBusy * power.at("busy_w_per_core").get<double>() * RatioAtTheLoad() /
                   profile_.at("pstates").at("max_turbo_ratio").get<double>();
    }
};

TEST_F(DriverTest, FindsTheBarsDecodesTheLimitsAndReadsThePackagePower) {
    std::uint64_t mchBar = 0;
    ASSERT_EQ(GetMCHBarAddress(&mchBar), 1u);
    EXPECT_EQ(mchBar, 0xFED10000u);
    EXPECT_EQ(cputhermal::State().gttmBar, 0x6000000000u);
    // Measured over one real second: a loaded host may skew it by a few percent.
    EXPECT_NEAR(GetBusClock(nullptr), 100.0, 3.0);

    MSRRecord raw{};
    raw.cpu = CPU_ANY;
    raw.msr = 0x610;
    ASSERT_EQ(ReadMSR(&raw), 1u);
    PowerLimitInfo limits{};
    ASSERT_EQ(GetTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, (raw.loContent & 0x7FFF) * 0.125);
    EXPECT_DOUBLE_EQ(limits.pl2Power, (raw.hiContent & 0x7FFF) * 0.125);
    EXPECT_EQ(limits.pl1Enabled, (raw.loContent >> 15) & 1);
    EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, std::ldexp(1.0, (raw.loContent >> 17) & 0x1F) *
                                               (1.0 + ((raw.loContent >> 22) & 3) * 0.25) / 1024.0);

    CPUPowerInfo info{};
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    Sleep(5);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    Sleep(1000);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    const double expected = ExpectedPackageW();
    ASSERT_LT(expected, limits.pl1Power);
    EXPECT_NEAR(info.packagePower, expected, expected * 0.02);
}

TEST_F(DriverTest, LoweringPl1BelowTheDrawConvergesToIt) {
    const double pl1 = std::floor(ExpectedPackageW() * 0.6);
    MSRRecord record{};
    record.cpu = CPU_ANY;
    record.msr = 0x610;
    ASSERT_EQ(ReadMSR(&record), 1u);
    // PL1 with a window of 2^10 / 1024 = 1 s.
    record.loContent =
        (record.loContent & ~0x00FFFFFFu) | static_cast<std::uint32_t>(pl1 * 8) | (1u << 15) | (10u << 17);
    ASSERT_EQ(WriteMSR(&record), 1u);

    CPUPowerInfo info{};
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    Sleep(5);
    ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    // The machine holds the power averaged over the window to PL1: two windows and a margin.
    for (int second = 0; second < 3; ++second) {
        Sleep(1000);
        ASSERT_EQ(GetCPUPowerInfoMsr(0, &info), 1u);
    }
    EXPECT_NEAR(info.packagePower, pl1, pl1 * 0.02);
}

}  // namespace
}  // namespace cputhermal_test
