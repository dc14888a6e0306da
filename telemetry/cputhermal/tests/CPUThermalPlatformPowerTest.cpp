#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using namespace cputhermal;

constexpr double kCalibration = 1000.0 / 16384;  // mJ per count of kUnits

class PlatformPowerTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        Init();
    }
    // Counts for `watts` over `ms`: power = counts / ms * calibration.
    static std::uint32_t Counts(double watts, std::uint64_t ms) {
        return static_cast<std::uint32_t>(watts * static_cast<double>(ms) / kCalibration + 0.5);
    }
    // The first reading and the counter's baseline.
    void Baseline() {
        GetPlatformPowerInfoMsr(0, &info_);
        machine.Advance(5);
        GetPlatformPowerInfoMsr(0, &info_);
    }
    // Watts with two decimals.
    static std::string Text(double watts) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", watts);
        return std::string(text);
    }
    // A second at `watts`, then a reading: `field` of it, in watts with two decimals.
    std::string Second(double watts, double CPUPowerInfo::*field) {
        machine.msr[0x64D] += Counts(watts, 1000);
        machine.Advance(1000);
        EXPECT_EQ(GetPlatformPowerInfoMsr(0, &info_), 1u);
        return Text(info_.*field);
    }
    CPUPowerInfo info_{};
};

TEST_F(PlatformPowerTest, PlatformPowerLimitWord) {
    struct Case {
        std::uint32_t word;
        std::uint8_t enabled, locked;
        double duty, power;
    };
    const Case cases[] = {
        {0xE00080C8, 1, 1, 96.0, 25.0},
        {0x78000050, 0, 0, 100.0, 10.0},  // a duty cycle of 120 is reported as 100
    };
    for (const Case& c : cases) {
        machine.msr[0x615] = c.word;
        PlatformPowerLimitInfo limit{};
        ASSERT_EQ(GetPlatformPowerLimitMsr(0, &limit), 1u);
        EXPECT_EQ(limit.enabled, c.enabled);
        EXPECT_EQ(limit.locked, c.locked);
        EXPECT_DOUBLE_EQ(limit.dutyCycle, c.duty);
        EXPECT_DOUBLE_EQ(limit.power, c.power);
        EXPECT_DOUBLE_EQ(limit.timeWindow, 1.0 / 1024);
    }
    machine.pcode = [](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        return word == 0x3903 ? 0xE00080C8 : (word == 0x1E03 ? 0x000A0E03 : 0);
    };
    PlatformPowerLimitInfo peci{};
    ASSERT_EQ(GetPlatformPowerLimitPECIMMIO(0, &peci), 1u);
    EXPECT_DOUBLE_EQ(peci.dutyCycle, 96.0);
    EXPECT_DOUBLE_EQ(peci.power, 25.0);
    EXPECT_EQ(peci.locked, 0);
}

TEST_F(PlatformPowerTest, PlatformPowerAndItsAverage) {
    CPUPowerInfo info{};
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    machine.Advance(5);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);  // the counter's baseline
    machine.msr[0x64D] += Counts(40.0, 1000);
    machine.Advance(1000);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.platformPower, 40.0, 0.01);
    EXPECT_NEAR(info.avgPlatformPower, 40.0, 0.01);
    ASSERT_EQ(GetPlatformPowerInfoMsr(99, &info), 1u);
    EXPECT_DOUBLE_EQ(info.platformPower, 0.0);
    EXPECT_DOUBLE_EQ(info.avgPlatformPower, 0.0);
}

// The platform average is held under twice the psys PL1, but an average above a newly lowered
// limit follows the power down: from 45 W, a psys PL1 of 20 W (cap 40 W) and 20 W.
TEST_F(PlatformPowerTest, PlatformAverageFollowsThePowerDownUnderALoweredLimit) {
    Baseline();
    const auto second = [&](double watts) { return Second(watts, &CPUPowerInfo::avgPlatformPower); };
    EXPECT_EQ(second(45.0), "45.00");
    machine.msr[0x65C] = 0x004280C8'00DC80A0;  // psys PL2 25 W, PL1 20 W over the same 28 s
    EXPECT_EQ(second(20.0), "44.11");          // 45 + (20 - 45) / 28
    for (int s = 0; s < 300; ++s) second(20.0);
    EXPECT_EQ(second(20.0), "20.00");
}

// Without a psys PL1 window of a second or more (none set at all, as the machines start, or a psys
// PL1 set with its window field at one time unit) the platform takes no average: the average reads
// 0 (none), whatever the caller held and whether or not one was taken before; given a window
// again, it starts afresh at the power.
TEST_F(PlatformPowerTest, PlatformAverageHasNoneWithoutAWindow) {
    constexpr std::uint64_t kPl1OverOneUnit = 0x00008118;  // psys PL1 35 W, window of one time unit
    constexpr std::uint64_t kQuarterSecond = 0x00428190'00108118;
    struct Case {
        const char* what;
        bool averagedFirst;  // a second under the 28 s psys window before the window goes
        std::uint64_t limits;
    };
    const Case cases[] = {
        {"no psys limits from the start", false, 0},
        {"a psys PL1 over one time unit from the start", false, kPl1OverOneUnit},
        {"no psys limits after an average", true, 0},
        {"a psys PL1 over one time unit after an average", true, kPl1OverOneUnit},
        {"0.25 s after an average", true, kQuarterSecond},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x65C] = c.averagedFirst ? kLimits : c.limits;
        Baseline();
        EXPECT_EQ(Second(40.0, &CPUPowerInfo::avgPlatformPower), c.averagedFirst ? "40.00" : "0.00")
            << c.what;
        machine.msr[0x65C] = c.limits;
        // The platform power goes on as it runs: 45 W, then 30 W.
        for (const char* watts : {"45.00", "30.00"}) {
            info_.avgPlatformPower = -7;
            EXPECT_EQ(Second(std::stod(watts), &CPUPowerInfo::avgPlatformPower), "0.00") << c.what;
            EXPECT_EQ(Text(info_.platformPower), watts) << c.what;
        }
        // Within 2 ms the stored average is repeated.
        CPUPowerInfo again{};
        again.avgPlatformPower = -7;
        ASSERT_EQ(GetPlatformPowerInfoMsr(0, &again), 1u) << c.what;
        EXPECT_EQ(Text(again.avgPlatformPower), "0.00") << c.what;
        machine.msr[0x65C] = kLimits;
        EXPECT_EQ(Second(12.0, &CPUPowerInfo::avgPlatformPower), "12.00") << c.what;
        EXPECT_EQ(Second(40.0, &CPUPowerInfo::avgPlatformPower), "13.00") << c.what;  // 12 + 28 / 28
    }
}

TEST_F(PlatformPowerTest, WithoutPsysLimitsEveryReadingStillCounts) {
    machine.msr[0x65C] = 0;
    CPUPowerInfo info{};
    GetPlatformPowerInfoMsr(0, &info);
    machine.Advance(5);
    GetPlatformPowerInfoMsr(0, &info);
    machine.msr[0x64D] += Counts(40.0, 1000);
    machine.Advance(1000);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.platformPower, 40.0, 0.01);
}

TEST_F(PlatformPowerTest, PlatformSpikeAndWrapRepeatTheLastPower) {
    CPUPowerInfo info{};
    GetPlatformPowerInfoMsr(0, &info);
    machine.Advance(5);
    GetPlatformPowerInfoMsr(0, &info);
    machine.msr[0x64D] += Counts(40.0, 1000);
    machine.Advance(1000);
    GetPlatformPowerInfoMsr(0, &info);
    ASSERT_NEAR(info.platformPower, 40.0, 0.01);
    machine.msr[0x64D] += Counts(80.0, 1000);  // above the psys PL2 of 50 W
    machine.Advance(1000);
    GetPlatformPowerInfoMsr(0, &info);
    EXPECT_NEAR(info.platformPower, 40.0, 0.01);
    machine.msr[0x64D] = 0x10;  // wrapped
    machine.Advance(1000);
    ASSERT_EQ(GetPlatformPowerInfoMsr(0, &info), 1u);
    EXPECT_NEAR(info.platformPower, 40.0, 0.01);
}

// Only an enabled psys limit holds the platform: a platform power above a disabled PL2 (its field
// at 50 W) is the power drawn, not a spike to repeat the last power over; twice an enabled PL1
// (70 W) caps it then, and with neither enabled nothing does.
TEST_F(PlatformPowerTest, OnlyAnEnabledPsysLimitCapsThePlatformPower) {
    struct Case {
        const char* what;
        std::uint64_t limits;
        double watts;
        const char* expected;
    };
    const Case cases[] = {
        {"above an enabled PL2", kLimits, 60.0, "40.00"},
        // Held at its PL2 of 50 W: a count above it over the second is the limit, not a spike.
        {"at an enabled PL2, a count above", kLimits, 50.0 + kCalibration / 1000, "50.00"},
        {"above a disabled PL2", 0x00420190'00DC8118, 60.0, "60.00"},
        {"above a disabled PL2 and twice PL1", 0x00420190'00DC8118, 75.0, "40.00"},
        {"above disabled PL1 and PL2", 0x00420190'00DC0118, 75.0, "75.00"},
    };
    for (const Case& c : cases) {
        ResetLibraryForTesting();
        Init();
        machine.msr[0x65C] = c.limits;
        Baseline();
        EXPECT_EQ(Second(40.0, &CPUPowerInfo::platformPower), "40.00") << c.what;
        // Each second a new reading, not the previous one repeated.
        EXPECT_EQ(Second(c.watts, &CPUPowerInfo::platformPower), c.expected) << c.what;
        EXPECT_EQ(Second(c.watts - 1.0, &CPUPowerInfo::platformPower),
                  std::string(c.expected) == "40.00" ? "40.00" : Text(c.watts - 1.0))
            << c.what;
    }
}

// Psys limits lowered in the middle of an interval: the platform drew up to the old limits for part
// of it, so its power over it is no spike; from then on the new cap holds.
TEST_F(PlatformPowerTest, AnIntervalAcrossLoweredPsysLimitsIsNoSpike) {
    Baseline();
    const auto second = [&](double watts) { return Second(watts, &CPUPowerInfo::platformPower); };
    EXPECT_EQ(second(48.0), "48.00");
    machine.msr[0x65C] = 0x004280C8'00DC80A0;  // psys PL2 25 W, PL1 20 W
    EXPECT_EQ(second(34.0), "34.00");          // half a second at 48 W, half at 20 W
    EXPECT_EQ(second(30.0), "34.00") << "above the new cap at both ends: the last power, repeated";
    EXPECT_EQ(second(16.0), "16.00");
    // Raised again: the interval across the change may hold up to the higher, new cap.
    machine.msr[0x65C] = kLimits;  // psys PL2 50 W, PL1 35 W
    EXPECT_EQ(second(45.0), "45.00");
    // Limits set where there were none: nothing held the platform at the start of the interval.
    machine.msr[0x65C] = 0;
    EXPECT_EQ(second(70.0), "70.00");
    machine.msr[0x65C] = 0x004280C8'00DC80A0;
    EXPECT_EQ(second(60.0), "60.00");
    EXPECT_EQ(second(30.0), "60.00") << "above the cap at both ends";
}

TEST_F(PlatformPowerTest, PsysPeciValues) {
    std::uint32_t energy = 0x1000;
    machine.pcode = [&](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        switch (word) {
            case 0x1E03:
                return 0x000A0E03;
            case 0x3A03:
                return 0x00DC8118;
            case 0x3B03:
                return 0x00018190;
            case 0xFE0303:
                return energy;
            default:
                return 0;
        }
    };
    PsysLimitInfo pl1{};
    ASSERT_EQ(GetPsysPeciMmioPowerLimit1(0, &pl1), 1u);
    EXPECT_DOUBLE_EQ(pl1.power, 35.0);
    EXPECT_DOUBLE_EQ(pl1.timeWindow, 28.0);
    EXPECT_EQ(pl1.enabled, 1);
    PsysLimitInfo pl2{};
    ASSERT_EQ(GetPsysPeciMmioPowerLimit2(1, &pl2), 1u);
    EXPECT_DOUBLE_EQ(pl2.power, 50.0);
    EXPECT_EQ(pl2.clamp, 1);

    double power = 0;
    machine.mailboxLatencyMs = 1;  // each transaction takes time
    ASSERT_EQ(GetPsysPeciPower(0, &power), 1u);
    energy += Counts(20.0, 500);
    machine.Advance(500);
    const std::uint64_t before = machine.nowMs;
    ASSERT_EQ(GetPsysPeciPower(0, &power), 1u);
    // The mailbox transaction after the time reading does not count towards the interval.
    EXPECT_NEAR(power, 20.0, 0.05);
    EXPECT_GT(machine.nowMs, before);
}

TEST_F(PlatformPowerTest, PsysEnabledFollowsTheVrConfiguration) {
    struct Case {
        std::uint32_t config;
        std::uint8_t enabled;
    };
    for (const Case& c :
         {Case{0x00000000, 1}, Case{0x40000000, 0}, Case{0x80000000, 0}, Case{0x001F03E0, 1}}) {
        machine.pcode = [&](std::uint32_t word, std::uint32_t) { return word == 0x18 ? c.config : 0u; };
        std::uint8_t enabled = 9;
        ASSERT_EQ(IsPsysEnabled(0, &enabled), 1u);
        EXPECT_EQ(enabled, c.enabled) << std::hex << c.config;
    }
}

TEST_F(PlatformPowerTest, PowerLimit4) {
    machine.msr[0x601] = 0x00000320;  // 100 W
    machine.msr[0x602] = 0x00000190;  // 50 W
    double pl4 = 0;
    ASSERT_EQ(GetPlatformPower4Msr(0, &pl4), 1u);
    EXPECT_DOUBLE_EQ(pl4, 100.0);

    ResetLibraryForTesting();
    KeyValueList list{{"MSR_PLATFORM_POWER_4", 0x602}};
    Init(list.head());
    ASSERT_EQ(GetPlatformPower4Msr(1, &pl4), 1u);
    EXPECT_DOUBLE_EQ(pl4, 50.0);
    ASSERT_EQ(GetPlatformPower4Msr(2, &pl4), 1u);
    EXPECT_DOUBLE_EQ(pl4, 100.0);

    machine.pcode = [](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        switch (word) {
            case 0x1E03:
                return 0x000A0E03;
            case 0x3C03:
                return 0xFFFFE320;  // only bits 12:0 count
            case 0x4803:
                return 0x00000050;
            default:
                return 0;
        }
    };
    PowerLimitInfo record{};
    ASSERT_EQ(GetPlatformPowerLimit4PECIMMIO(0, &record), 1u);
    EXPECT_DOUBLE_EQ(record.pl2TimeWindow, 100.0);
    EXPECT_DOUBLE_EQ(record.pl1Power, 0.0);
    PowerLimitInfo solver{};
    ASSERT_EQ(GetPlatformPowerLimit4PECIMMIO(2, &solver), 1u);
    EXPECT_DOUBLE_EQ(solver.pl2TimeWindow, 100.0);

    double offset = 0;
    machine.mmio[kMchBar + 0x5B08] = 0x28;
    ASSERT_EQ(getPl4OffsetMMIO(0, &offset), 1u);
    EXPECT_DOUBLE_EQ(offset, 5.0);
    ASSERT_EQ(getPeciPl4OffsetMMIO(0, &offset), 1u);
    EXPECT_DOUBLE_EQ(offset, 10.0);
    machine.completionCode = 1;
    offset = -1;
    EXPECT_EQ(getPeciPl4OffsetMMIO(0, &offset), 5u);
    EXPECT_DOUBLE_EQ(offset, -1);
}

// Energy counters read through the mailbox are timed by the clock as of their read, wherever the
// host holds the caller up: counters that run at 32 counts a ms (1.953125 W at 1/16384 J) read
// 1.953125 W over a second. The holds are per answer of the clock, in order: the EDRAM reading
// reads it once for its 2 ms rule and twice around its counter, the platform reading twice.
TEST_F(PlatformPowerTest, AHostThatHoldsTheCallerUpDoesNotSkewTheMailboxEnergies) {
    machine.pcode = [&](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        if (word == 0x1E03) return 0x000A0E03;
        return word == 0x032E || word == 0xFE0303 ? static_cast<std::uint32_t>(32 * machine.nowMs) : 0;
    };
    const auto edram = [](double* power) { return GetEDRAMPowerfromBiosMailBox(0, power); };
    const auto platform = [](double* power) { return GetPsysPeciPower(0, power); };
    struct Case {
        const char* name;
        std::function<HaldenStatus(double*)> read;
        std::vector<std::uint64_t> before;  // ms held before each clock answer
        std::vector<std::uint64_t> after;   // and after it
    };
    const Case cases[] = {
        {"EDRAM: between the baseline's clock and its counter", edram, {}, {0, 160}},
        {"EDRAM: between the sample's clock and its counter", edram, {}, {0, 0, 0, 0, 160}},
        {"EDRAM: between the sample's counter and its clock", edram, {0, 0, 0, 0, 0, 0, 160}, {}},
        {"platform: between the clock and its counter", platform, {}, {0, 0, 160}},
        {"platform: between the counter and its clock", platform, {0, 0, 0, 0, 0, 160}, {}},
    };
    for (const Case& c : cases) {
        State().edramEnergy = {};
        State().psysPeci = {};
        machine.heldBeforeTimeReadMs = c.before;
        machine.heldAfterTimeReadMs = c.after;
        machine.timeReads = 0;
        double power = -1;
        ASSERT_EQ(c.read(&power), 1u) << c.name;
        machine.Advance(5);
        ASSERT_EQ(c.read(&power), 1u) << c.name;
        machine.Advance(1000);
        ASSERT_EQ(c.read(&power), 1u) << c.name;
        char text[32];
        std::snprintf(text, sizeof(text), "%.6f", power);
        EXPECT_EQ(std::string(text), "1.953125") << c.name;
    }
}

TEST_F(PlatformPowerTest, FirmwareEnergies) {
    std::uint32_t edram = 0x100;
    std::uint32_t systemAgent = 0x100;
    machine.pcode = [&](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        switch (word) {
            case 0x032E:
                return edram;
            case 0x002E:
                return systemAgent;
            case 0x052E:
                return systemAgent;
            case 0x0033:
                return 0x2A;  // 42 -> 4.2
            default:
                return 0;
        }
    };
    double power = -1;
    ASSERT_EQ(GetEDRAMPowerfromBiosMailBox(0, &power), 1u);  // starts the clock
    EXPECT_DOUBLE_EQ(power, -1);
    machine.Advance(5);
    ASSERT_EQ(GetEDRAMPowerfromBiosMailBox(0, &power), 1u);          // the counter's baseline
    edram += static_cast<std::uint32_t>(2.0 * 1.0 / (1.0 / 16384));  // 2 W over 1 s
    machine.Advance(1000);
    ASSERT_EQ(GetEDRAMPowerfromBiosMailBox(0, &power), 1u);
    EXPECT_NEAR(power, 2.0, 0.02);
    machine.nowMs = State().edramEnergy.previousTime + 1;
    power = -1;
    machine.registerAccesses = 0;
    ASSERT_EQ(GetEDRAMPowerfromBiosMailBox(0, &power), 1u);
    EXPECT_DOUBLE_EQ(power, -1);
    EXPECT_EQ(machine.registerAccesses, 1);  // the units only

    ASSERT_EQ(GetSAPowerfromBiosMailBox(2, &power), 1u);
    machine.Advance(5);
    ASSERT_EQ(GetSAPowerfromBiosMailBox(2, &power), 1u);
    EXPECT_EQ(machine.pcodeCommands.back(), 0x8000052Eu);
    EXPECT_EQ(GetSAPowerfromBiosMailBox(3, &power), 5u);

    double ratio = 0;
    ASSERT_EQ(GetEDRAMRatiofromMailBox(&ratio), 1u);
    EXPECT_DOUBLE_EQ(ratio, 4.2);
    machine.completionCode = 1;
    EXPECT_EQ(GetEDRAMRatiofromMailBox(&ratio), 5u);
    EXPECT_DOUBLE_EQ(ratio, 0.0);
}

}  // namespace
}  // namespace cputhermal_test
