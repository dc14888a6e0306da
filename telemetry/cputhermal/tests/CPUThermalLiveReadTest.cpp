// Each family of thermal, ratio, graphics and regulator values read through the hardware access
// library and the real driver host on the default simulated machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/DriverHost.h"

namespace cputhermal_test {
namespace {

// Runs the library against a driver host started for the test. Expected values come from the
// machine profile where it has them; other results are held to ranges, to agreement between two
// calls or just to a success status, since the values belong to a simulated machine and not to
// registers set by the test.
class LiveReadTest : public vorn::test::DriverHostTest {
  protected:
    void SetUp() override {
        StartWith(0.5);
        // A fatal failure inside StartWith returns only from StartWith, so SetUp has to check for
        // it before it initialises the library without a host.
        if (HasFatalFailure()) return;
        cputhermal::ResetLibraryForTesting();
        ASSERT_EQ(InitCPUThermalLib(nullptr), 1u);
    }

    // In degrees Celsius. at() throws when the profile lacks the key, so a missing entry fails the
    // test instead of yielding a default.
    double TjMax() const { return profile_.at("power").at("tjmax_c").get<double>(); }
    double Ambient() const { return profile_.at("power").at("ambient_c").get<double>(); }
};

TEST_F(LiveReadTest, Temperatures) {
    std::uint32_t tjMax = 0;
    ASSERT_EQ(getCPUTJMax(0, &tjMax), 1u);
    EXPECT_EQ(tjMax, static_cast<std::uint32_t>(TjMax()));
    // One core and three package selectors are read in turn. They are separate readings in whole
    // degrees, so they are held to a range and compared with a tolerance of 2 rather than for
    // equality.
    std::uint32_t core = 0, package = 0, mmio = 0, hottest = 0;
    ASSERT_EQ(GetCPUCoreDts(0, 3, &core), 1u);
    ASSERT_EQ(GetPackageTemperature(0, &package), 1u);
    ASSERT_EQ(GetPackageTemperature(2, &mmio), 1u);
    ASSERT_EQ(GetPackageTemperature(3, &hottest), 1u);
    for (std::uint32_t temp : {core, package, mmio, hottest}) {
        // The extra degree below ambient leaves room for a reading cut down to a whole number.
        EXPECT_GE(temp, Ambient() - 1);
        EXPECT_LE(temp, TjMax());
    }
    EXPECT_NEAR(package, mmio, 2.0);
    double margin = 0, average = 0, tau = -1;
    ASSERT_EQ(GetThermalMarginValueMSR(0, &margin), 1u);
    // The margin is the distance to TjMax, so a package at 60 with a TjMax of 100 should give
    // about 40.
    EXPECT_NEAR(margin, TjMax() - package, 2.0);
    ASSERT_EQ(GetTjAvgTemperature(0, &average), 1u);
    EXPECT_NEAR(average, package, 2.0);
    ASSERT_EQ(GetTjAvgTau(0, &tau), 1u);
    EXPECT_GE(tau, 0.0);
    // Starts at 99 so that the expected 0 can only have been written by the call.
    std::uint32_t offset = 99;
    ASSERT_EQ(GetTCCOffsetValue(0, &offset), 1u);
    EXPECT_EQ(offset, 0u);
    TccOffsetInfo info{};
    ASSERT_EQ(GetTCCOffsetInfoValue(0, &info), 1u);
    ASSERT_EQ(GetTControlOffsetValueMSR(0, &offset), 1u);
}

TEST_F(LiveReadTest, ThermalStatusAndClipCauses) {
    std::uint32_t status = 0;
    ASSERT_EQ(GetIAThermalStatus(0, &status), 1u);
    // Bit 31 is the valid bit; without it the temperature field of the status means nothing.
    EXPECT_NE(status & 0x80000000u, 0u) << "the package reading is valid";
    ASSERT_EQ(GetGTThermalStatus(0, &status), 1u);
    // One record serves all the calls because only their status is checked. The causes themselves
    // depend on the state of the machine.
    ClipCauseRecord record{};
    for (std::int32_t algo : {0, 2}) EXPECT_EQ(GetCpuClippingCauseMsr(algo, &record), 1u);
    EXPECT_EQ(GetGtClippingCauseMsr(0, &record), 1u);
    EXPECT_EQ(GetCpuClippingCauseMMIO(5, &record), 1u);
    EXPECT_EQ(GetGtClippingCauseMMIO(5, &record), 1u);
}

TEST_F(LiveReadTest, RatiosAndProcessorFeatures) {
    const auto& pstates = profile_.at("pstates");
    std::uint32_t ratio = 0;
    // Index -1 is accepted as well as real processor numbers. The current ratio may move between
    // reads, so it only has to lie between the profile's minimum and its highest turbo ratio.
    for (std::int32_t cpu : {-1, 0, 5}) {
        ASSERT_EQ(GetCurrentPStateRatio(0, cpu, &ratio), 1u) << cpu;
        EXPECT_GE(ratio, pstates.at("min_ratio").get<std::uint32_t>());
        EXPECT_LE(ratio, pstates.at("max_turbo_ratio").get<std::uint32_t>());
    }
    ASSERT_EQ(GetPStateRequestRatio(0, &ratio), 1u);
    CoreActFrq freqs{};
    ASSERT_EQ(GetTurboRatioLmtMsr(0, &freqs), 1u);
    // Ratios become MHz by the 100 MHz bus clock, so a ratio of 42 would be 4200. Entry 0 must
    // equal the highest turbo ratio of the profile.
    EXPECT_EQ(freqs.coreFrq[0], pstates.at("max_turbo_ratio").get<std::uint32_t>() * 100);
    EXPECT_EQ(freqs.HFMFreq, pstates.at("base_ratio").get<std::uint32_t>() * 100);
    CPUPlatformInfo info{};
    ASSERT_EQ(GetPlatformInfoMsr(0, &info), 1u);
    // Two separate calls must agree on the base frequency; a change to the scaling of just one of
    // them shows up here.
    EXPECT_EQ(info.maximumNonTurboFrequency, freqs.HFMFreq);
    ConfigTdpControl control{};
    ASSERT_EQ(GetConfigTDPControlMsr(0, &control), 1u);
    ConfigTdpLevel level{};
    ASSERT_EQ(GetConfigTDPMsr(0, 1, &level), 1u);
    EXPECT_GT(level.tdp, 0.0);
    // From here on ratio is mostly a scratch output: the nominal, activation and HDC calls are
    // checked by status alone.
    ASSERT_EQ(GetConfigTDPNominalFreqMsr(0, &ratio), 1u);
    std::uint32_t locked = 0;
    ASSERT_EQ(GetTurboActivationRatioMsr(0, &ratio, &locked), 1u);
    HwpCapabilities caps{};
    ASSERT_EQ(GetHWPCapabilities(0, &caps), 1u);
    EXPECT_GT(caps.highestPerformance, 0u);
    std::uint8_t version = 0;
    ASSERT_EQ(GetHWPCalabilityVersionMSR(0, &version), 1u);
    std::uint64_t request = 0;
    ASSERT_EQ(GetOSPMRequestedHWPCapabilitiesMSR(0, &request), 1u);
    ASSERT_EQ(GetHDCStatus(0, &ratio), 1u);
    PkgHdcConfig hdc{};
    ASSERT_EQ(GetPkgHDCConfig(0, &hdc), 1u);
    std::uint32_t rc6 = 99;
    ASSERT_EQ(GetCurrentRC6State(0, &rc6), 1u);
    EXPECT_EQ(rc6, 95u) << "idle graphics";
    std::uint32_t firmware = 0, microcode = 0;
    ASSERT_EQ(GetFirmwareVersion(1, &firmware), 1u);
    ASSERT_EQ(GetFirmwareVersion(2, &microcode), 1u);
    EXPECT_NE(microcode, 0u);
    MSRRecord first{}, second{};
    EXPECT_EQ(GetCoreFreqMSR(1, &first, &second), 1u);
    std::uint8_t enabled = 0;
    EXPECT_EQ(IsQpeSupportEnabled(0, &enabled), 1u);
    double bus = 0, tsc = 0;
    // The return value only has to be positive, while the bus clock has to be 100 exactly, in line
    // with the factor used for the ratios above.
    EXPECT_GT(GetBusClockAndTsc(&bus, &tsc), 0.0);
    EXPECT_DOUBLE_EQ(bus, 100.0);
}

TEST_F(LiveReadTest, GraphicsValues) {
    std::int32_t temp = 0;
    ASSERT_EQ(GetGfxDts(3, &temp), 1u);
    EXPECT_GT(temp, 0);
    EXPECT_LE(temp, TjMax());
    GfxFrequency freq{};
    // Selector 4 reports the ratio without looking at a running bit, so a frequency above 0 can be
    // expected even while the graphics are idle; selector 0 would give 0 in that state.
    ASSERT_EQ(GetGfxFrequency(4, &freq), 1u);
    EXPECT_GT(freq.curUnsliceGfxFreq, 0u);
    GfxPStateCapability caps{};
    ASSERT_EQ(GetGfxPStateCapability(0, &caps), 1u);
    EXPECT_GE(caps.MaxP0Freq, caps.MaxP1Freq);
    EXPECT_GE(caps.MaxP1Freq, caps.MaxPNFreq);
    EXPECT_GT(caps.MaxPNFreq, 0u);
    // Starts at 7 so that 0, the value for no limit, must come from the call.
    std::uint32_t limit = 7;
    ASSERT_EQ(GetGfxPStateLimits(0, &limit), 1u);
    EXPECT_EQ(limit, 0u) << "no limit";
    // 1100 is a whole number of 50 MHz steps (22), so it comes back unchanged; 1125 would read
    // back as 1100.
    ASSERT_EQ(SetGfxPStateLimits(0, 1100), 1u);
    ASSERT_EQ(GetGfxPStateLimits(0, &limit), 1u);
    EXPECT_EQ(limit, 1100u);
    // Setting 0 lifts the limit again.
    ASSERT_EQ(SetGfxPStateLimits(0, 0), 1u);
    double volts = 0;
    ASSERT_EQ(GetGTTargetVoltageMMIO(0, &volts), 1u);
    // This overwrites the graphics voltage, so the two bounds below apply to the core voltage
    // only.
    ASSERT_EQ(GetIATargetVoltageMsr(0, &volts), 1u);
    EXPECT_GT(volts, 0.5);
    EXPECT_LT(volts, 2.0);
}

TEST_F(LiveReadTest, VoltageRegulatorsAndCurrentLimits) {
    // Bit 4 is already set in the start value, and the check wants it clear, so it passes only if
    // the call stored an address.
    std::uint32_t address = 0xFF;
    ASSERT_EQ(GetVRAddress(0, &address), 1u);
    EXPECT_EQ(address & 0x10, 0u) << "the core rail has a regulator";
    double offset = 0, slope = 0;
    ASSERT_EQ(GetVR(0, &offset, &slope), 1u);
    std::uint32_t value = 0;
    ASSERT_EQ(getVRSlewRateFromMailBox(0, &value), 1u);
    // The slew rate is a code from 0 to 3 and not a rate in volts.
    EXPECT_LE(value, 3u);
    ASSERT_EQ(getVRLoadLineFromMailBox(0, &value), 1u);
    ASSERT_EQ(getVRPsCutoffFromMailBox(0, &value), 1u);
    ASSERT_EQ(getAcousticMitigationFromMailBox(&value), 1u);
    double volts = 0;
    ASSERT_EQ(getVRVoltageFromMailBox(0, 0, &volts), 1u);
    EXPECT_GT(volts, 0.0);
    double amps = 0;
    ASSERT_EQ(GetVRImaxInfo(0, 0, &amps), 1u);
    EXPECT_GT(amps, 0.0);
    // The call receives the whole array, which has room for two values; only the first is checked.
    double tdc[2] = {0, 0};
    ASSERT_EQ(GetVRTDCInfo(0, 0, tdc), 1u);
    EXPECT_GT(tdc[0], 0.0);
    ASSERT_EQ(getICCMaxMsr(0, &amps), 1u);
    EXPECT_GT(amps, 0.0);
    ASSERT_EQ(getICCMaxPECIMMIO(0, &amps), 1u);
    ASSERT_EQ(getFIVRIccMaxFromMailBox(0, 0, &amps), 1u);
    EXPECT_GT(amps, 0.0);
    double pmax = 0;
    ASSERT_EQ(getPsysPmaxVRInfo(0, &pmax), 1u);
    EXPECT_GT(pmax, 0.0);
}

}  // namespace
}  // namespace cputhermal_test
