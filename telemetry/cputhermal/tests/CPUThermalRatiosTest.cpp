// P-state ratios, turbo ratio limits, platform information, configurable TDP, HWP, HDC, RC6,
// firmware version and the bus clock.
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

constexpr std::uint64_t kTurboRatios = 0x2728292A2B2C2D2E;      // 46, 45, ... 39 active-core ratios
constexpr std::uint64_t kPlatformInfo = 0x0008'0C04'0000'1E00;  // LFM 8, Pn 12, 2 cTDP levels, HFM 30
constexpr std::uint32_t kSmallCore = 0x20000000;
constexpr std::uint32_t kBigCore = 0x40000000;

// SetUp only fills the simulated registers. Each test calls Init itself, so it can first change
// the bus clock, the turbo state or the CPU count that the library will see.
class RatiosTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        // The ratio sits in bits 8 to 15: 0x2A00 gives 42 and, in the next register, 0x1F00 gives
        // 31.
        machine.msr[0x198] = 0x2A00;
        machine.msr[0x199] = 0x1F00;
        machine.msr[0x1AD] = kTurboRatios;
        machine.msr[0x1AE] = 0x0807060504030201;
        // Small-core ratios run from the lowest byte up, like kTurboRatios, so the ninth entry of
        // coreFrq comes from 0x23, or 35.
        machine.msr[0x650] = 0x2020212122222323;
        machine.msr[0x651] = 0x0807060504030201;
        machine.msr[0xCE] = kPlatformInfo;
        // Bit 31 is the lock and the low byte is the ratio, 0x1D or 29.
        machine.msr[0x64C] = 0x8000001D;
        machine.msr[0x648] = 0x1E;
        // Powers here count eighths of a watt: 0x118 is 280, or 35 W; 0x190 is 400, or 50 W; 0xC8
        // is 200, or 25 W.
        machine.msr[0x649] = 0x00C8'0190'0019'0118;  // min 25 W, max 50 W; ratio 25, TDP 35 W
        machine.msr[0x64A] = 0x0000'0000'0023'0208;
        machine.msr[0x64B] = 0x80000002;
        machine.msr[0x771] = 0x080C1E32;
        machine.msr[0x774] = 0x0000000280003208;
        machine.msr[0x1AA] = 0x00001440;  // HDC status 2, CPPC version 1
        machine.msr[0x652] = 0x0328F047;
        // The microcode revision is in the upper 32 bits, so the expected version is 0x119.
        machine.msr[0x8B] = 0x0000011900000000;
        machine.msr[0x3A] = 0x40005;
        machine.mmio[kGttmBar + 0x138124] = 0;
        machine.mmio[kGttmBar + 0x138128] = 0;
    }

    // Checks the status without stopping the test and hands back the capabilities, which start
    // zeroed. Status 1 is success throughout these tests.
    HwpCapabilities Hwp(std::int32_t algo, HaldenStatus expected) {
        HwpCapabilities caps{};
        EXPECT_EQ(GetHWPCapabilities(algo, &caps), expected);
        return caps;
    }
};

TEST_F(RatiosTest, CurrentRatioReadsTheNamedCpuOrTheCurrentOne) {
    Init();
    struct Case {
        std::int32_t cpu;
        // The log keeps each read as text: command, register, CPU. CPU -1 turns into 0x7f4 (2036),
        // the number that stands for the current CPU.
        const char* logged;
    } const cases[] = {{0, "msrr 0x198 0x0"}, {3, "msrr 0x198 0x3"}, {-1, "msrr 0x198 0x7f4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        std::uint32_t ratio = 0;
        ASSERT_EQ(GetCurrentPStateRatio(0, c.cpu, &ratio), 1u);
        EXPECT_EQ(ratio, 42u);
        EXPECT_EQ(machine.log.back(), c.logged);
    }
    std::uint32_t ratio = 0;
    ASSERT_EQ(GetPStateRequestRatio(1, &ratio), 1u);
    EXPECT_EQ(ratio, 31u);
}

TEST_F(RatiosTest, TurboRatioLimitsInMegahertz) {
    struct Case {
        const char* name;
        double busClock;
        std::uint32_t turboState;
        bool smallCoreRegister;
        std::uint32_t core1, core8, core9, lfm, hfm, pn;
    } const cases[] = {
        {"100 MHz bus", 100.0, 2, true, 4600, 3900, 3500, 800, 3000, 1200},
        {"99.8 MHz bus rounds", 99.8, 2, true, 4591, 3892, 3493, 798, 2994, 1198},
        {"turbo disabled still reads", 100.0, 3, true, 4600, 3900, 3500, 800, 3000, 1200},
        {"no turbo: zero ratios", 100.0, 0, true, 0, 0, 0, 800, 3000, 1200},
        {"no small-core register keeps the caller's", 100.0, 2, false, 4600, 3900, 77, 800, 3000, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bus clock is measured once, at initialisation, so each case needs a fresh library
        // and a new Init after its clock is set.
        cputhermal::ResetLibraryForTesting();
        machine.busClockMHz = c.busClock;
        machine.turboState = c.turboState;
        if (c.smallCoreRegister)
            machine.failingMsr.erase(0x650);
        else
            machine.failingMsr.insert(0x650);
        Init();
        CoreActFrq freqs{};
        // The filler 77 tells an entry that was left alone from one that was written as zero. The
        // last case relies on it: 0x650 fails, the call still succeeds, and the ninth entry stays
        // 77.
        for (std::uint32_t& f : freqs.coreFrq) f = 77;
        ASSERT_EQ(GetTurboRatioLmtMsr(0, &freqs), 1u);
        EXPECT_EQ(freqs.coreFrq[0], c.core1);
        EXPECT_EQ(freqs.coreFrq[7], c.core8);
        EXPECT_EQ(freqs.coreFrq[8], c.core9);
        EXPECT_EQ(freqs.LFMFreq, c.lfm);
        EXPECT_EQ(freqs.HFMFreq, c.hfm);
        EXPECT_EQ(freqs.PNFreq, c.pn);
    }
    EXPECT_EQ(GetTurboRatioLmtMsr(0, nullptr), 5u);
    // No new Init follows, so the changed result shows that the turbo state is queried on each
    // call and that its failure status is passed through as it is.
    machine.turboStatus = 5;
    CoreActFrq freqs{};
    EXPECT_EQ(GetTurboRatioLmtMsr(0, &freqs), 5u);
}

TEST_F(RatiosTest, PlatformInformationAndConfigurableTdp) {
    Init();
    // Bits 40 to 47, which held the Pn ratio 12, are now zero, so the 800 MHz minimum can only
    // come from the 8 in bits 48 to 55. The 0x04 in bits 32 to 39 gives two levels once shifted
    // right by one.
    machine.msr[0xCE] = 0x0008'0004'0000'1E00;
    CPUPlatformInfo info{};
    ASSERT_EQ(GetPlatformInfoMsr(0, &info), 1u);
    EXPECT_EQ(info.numberofConfigTDPLevels, 2u);
    EXPECT_EQ(info.ConfigTDPSupported, 1u);
    EXPECT_EQ(info.LPMSupported, 0u);
    EXPECT_EQ(info.minimumOperatingFrequency, 800u);
    EXPECT_EQ(info.maximumNonTurboFrequency, 3000u);

    // Level 1 reads 0x649, while 0 and 2 both read 0x64A. Level 257 is 0x101 and behaves as level
    // 1, matching its low byte.
    struct Level {
        std::int32_t level;
        const char* register_;
        double tdp;
    } const levels[] = {{1, "msrr 0x649 0x7f4", 35.0},
                        {0, "msrr 0x64a 0x7f4", 65.0},
                        {2, "msrr 0x64a 0x7f4", 65.0},
                        {257, "msrr 0x649 0x7f4", 35.0}};
    for (const Level& l : levels) {
        SCOPED_TRACE(l.level);
        // Several levels share a register, so the test compares counts before and after the call
        // instead of looking for a first read.
        const std::size_t before = machine.Count(l.register_);
        ConfigTdpLevel out{};
        ASSERT_EQ(GetConfigTDPMsr(0, l.level, &out), 1u);
        EXPECT_EQ(machine.Count(l.register_), before + 1);
        EXPECT_DOUBLE_EQ(out.tdp, l.tdp);
    }
    ConfigTdpLevel level1{};
    ASSERT_EQ(GetConfigTDPMsr(0, 1, &level1), 1u);
    EXPECT_DOUBLE_EQ(level1.minPower, 25.0);
    EXPECT_DOUBLE_EQ(level1.maxPower, 50.0);
    EXPECT_EQ(level1.tdpRatio, 25u);

    ConfigTdpControl control{};
    ASSERT_EQ(GetConfigTDPControlMsr(0, &control), 1u);
    EXPECT_EQ(control.configTdpLocked, 1u);
    EXPECT_EQ(control.currentTdpLevel, 2u);
    std::uint32_t value = 0, locked = 0;
    // This call converts the ratio 30 to 3000 MHz, whereas the turbo activation call below returns
    // its ratio, 29, unconverted.
    ASSERT_EQ(GetConfigTDPNominalFreqMsr(0, &value), 1u);
    EXPECT_EQ(value, 3000u);
    ASSERT_EQ(GetTurboActivationRatioMsr(0, &value, &locked), 1u);
    EXPECT_EQ(value, 29u);
    EXPECT_EQ(locked, 1u);
}

TEST_F(RatiosTest, HwpCapabilitiesOfTheChosenCore) {
    machine.logicalCount = 40;
    for (std::uint32_t cpu = 0; cpu < 40; ++cpu) {
        // The top byte of EAX in CPUID leaf 0x1A is the core type. CPUs 0 to 7 are small and 8 to
        // 39 big, so form 1 should pick CPU 8, form 2 CPU 0, and form 3 the current CPU.
        machine.cpuid[{cpu, 0x1A}] = {cpu < 8 ? kSmallCore : kBigCore, 0, 0, 0};
    }
    Init();
    HwpCapabilities caps = Hwp(1, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x8");
    // The four capabilities are the bytes of 0x080C1E32 from the lowest up.
    EXPECT_EQ(caps.highestPerformance, 0x32u);
    EXPECT_EQ(caps.guaranteedPerformance, 0x1Eu);
    EXPECT_EQ(caps.mostEfficientPerformance, 0x0Cu);
    EXPECT_EQ(caps.lowestPerformance, 0x08u);
    Hwp(2, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x0");
    Hwp(3, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x7f4");

    // Past 32 CPUs the search goes on through the topology.
    for (std::uint32_t cpu = 0; cpu < 40; ++cpu)
        machine.cpuid[{cpu, 0x1A}] = {cpu < 35 ? kSmallCore : kBigCore, 0, 0, 0};
    // CPU 35 (0x23) is the first big one. The core types changed after Init, so the search must
    // run anew on each call.
    Hwp(1, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x23");
    // All small: the big-core form reads the current CPU.
    for (std::uint32_t cpu = 0; cpu < 40; ++cpu) machine.cpuid[{cpu, 0x1A}] = {kSmallCore, 0, 0, 0};
    Hwp(1, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x7f4");
    // No small core: the small-core form has nothing to read.
    for (std::uint32_t cpu = 0; cpu < 40; ++cpu) machine.cpuid[{cpu, 0x1A}] = {0, 0, 0, 0};
    Hwp(2, 6);
    // Type 0 is neither small nor big, yet CPU 0 is chosen: the big-core form takes the first CPU
    // that is not small, without asking for type 0x40.
    Hwp(1, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x0");
    // A failed CPUID read before any small core ends the search there.
    machine.cpuid.clear();
    Hwp(1, 1);
    EXPECT_EQ(machine.log.back(), "msrr 0x771 0x0");
}

TEST_F(RatiosTest, HwpRequestsVersionAndDutyCycling) {
    Init();
    std::uint8_t version = 0;
    ASSERT_EQ(GetHWPCalabilityVersionMSR(0, &version), 1u);
    EXPECT_EQ(version, 1u);
    std::uint64_t request = 0, second = 0;
    ASSERT_EQ(GetOSPMRequestedHWPCapabilitiesMSR(0, &request), 1u);
    EXPECT_EQ(request, 0x0000000280003208u);
    // This value exists for CPU 5 alone; other CPUs fall back to the shared register. With 4 as
    // the last argument, the second result comes from CPU 5 and the first does not.
    machine.msrOnCpu[{5, 0x774}] = 0x1234;
    ASSERT_EQ(GetOSPMRequestedHWPCapabilitiesMSR_Hybrid(0, &request, &second, 4), 1u);
    EXPECT_EQ(request, 0x0000000280003208u);
    EXPECT_EQ(second, 0x1234u);
    std::uint32_t status = 0;
    ASSERT_EQ(GetHDCStatus(0, &status), 1u);
    EXPECT_EQ(status, 2u);
    PkgHdcConfig config{};
    // The low bits give 7; shifting right by 5 and keeping seven bits gives 2; by 12, likewise,
    // gives 15; by 19 gives 0x65, or 101. Both times are scaled by 50, and the duty value becomes
    // a percentage of 127.
    ASSERT_EQ(GetPkgHDCConfig(0, &config), 1u);  // 0x0328F047
    EXPECT_EQ(config.hdcThreadEnable, 7u);
    EXPECT_EQ(config.hdcMaxForceIdle, 2u * 50);
    EXPECT_DOUBLE_EQ(config.hdcDirectCntl, 15 / 127.0 * 100);
    EXPECT_EQ(config.hdcMinActiveTime, 0x65u * 50);
}

TEST_F(RatiosTest, Rc6ResidencyClasses) {
    Init();
    struct Case {
        // The nonzero results equal 100 * (1 - reply / 128), rounded: 42 gives 67.2 and so 67.
        // Only particular replies count, though: 7 would work out near 95 but yields 0.
        std::uint32_t reply, value;
    } const cases[] = {{6, 95}, {13, 90}, {32, 75}, {42, 67}, {64, 50}, {96, 25}, {7, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        machine.mmio[kGttmBar + 0x138128] = c.reply;
        // Both mailbox registers are set again on every pass, so no case depends on what the
        // previous query left there.
        machine.mmio[kGttmBar + 0x138124] = 0;
        std::uint32_t value = 99;
        ASSERT_EQ(GetCurrentRC6State(0, &value), 1u);
        EXPECT_EQ(value, c.value);
    }
    // With the graphics device gone, a newly initialised library must return 6 and leave the
    // caller's 99 untouched.
    cputhermal::ResetLibraryForTesting();
    machine.pci.erase(kGraphics);
    Init();
    std::uint32_t value = 99;
    EXPECT_EQ(GetCurrentRC6State(0, &value), 6u);
    EXPECT_EQ(value, 99u);
}

TEST_F(RatiosTest, FirmwareVersionByMailboxAndByMicrocodeRevision) {
    // Any other command word gets 0, so the expected version proves that exactly 0x00040003 was
    // sent.
    machine.pcode = [](std::uint32_t word, std::uint32_t) { return word == 0x00040003u ? 0x00010203u : 0u; };
    machine.cpuid[{0, 1}] = {0xB0671, 0, 0, 0};
    Init();
    std::uint32_t version = 0;
    ASSERT_EQ(GetFirmwareVersion(0, &version), 1u);
    EXPECT_EQ(version, 0x00010203u);
    ASSERT_EQ(GetFirmwareVersion(2, &version), 1u);
    EXPECT_EQ(version, 0x119u);
    // The revision path depends on CPUID as well as on register 0x8B, so removing the CPUID data
    // makes it fail.
    machine.cpuid.clear();
    EXPECT_NE(GetFirmwareVersion(2, &version), 1u);
    EXPECT_EQ(GetFirmwareVersion(3, &version), 5u);
}

TEST_F(RatiosTest, RawTurboRegistersOfBigAndSmallCores) {
    Init();
    struct Case {
        const char* name;
        std::uint8_t big;
        std::uint32_t turboState;
        HaldenStatus turboStatus;
        std::uint32_t failing;
        HaldenStatus status;
        // These are the registers expected in the two records, with 0 for a record that was not
        // filled. A failing first read still leaves its number in the first record. Failure of the
        // turbo query or the first read gives 6, of the second read 5.
        std::uint32_t firstMsr, secondMsr;
    } const cases[] = {
        {"big cores", 1, 2, 1, 0, 1, 0x1AD, 0x1AE},
        {"small cores", 0, 2, 1, 0, 1, 0x650, 0x651},
        {"no turbo reads nothing", 1, 0, 1, 0, 1, 0, 0},
        {"failed turbo query", 1, 2, 5, 0, 6, 0, 0},
        {"failed ratios", 1, 2, 1, 0x1AD, 6, 0x1AD, 0},
        {"failed core counts", 0, 2, 1, 0x651, 5, 0x650, 0x651},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.turboState = c.turboState;
        machine.turboStatus = c.turboStatus;
        // Assignment replaces the whole set, which drops the previous case's failure. A 0 here
        // means no register under test fails.
        machine.failingMsr = {c.failing};
        MSRRecord first{}, second{};
        EXPECT_EQ(GetCoreFreqMSR(c.big, &first, &second), c.status);
        EXPECT_EQ(first.msr, c.firstMsr);
        EXPECT_EQ(second.msr, c.secondMsr);
        if (c.status == 1 && c.firstMsr != 0) {
            EXPECT_EQ(first.cpu, 2036u);
            // The high half is widened to 64 bits before the shift, since shifting a 32-bit value
            // by 32 is undefined.
            EXPECT_EQ(std::uint64_t{first.hiContent} << 32 | first.loContent, machine.msr[c.firstMsr]);
        }
    }
}

TEST_F(RatiosTest, EnclaveBitAndBusClock) {
    Init();
    // The unchanged access count shows that a null pointer is rejected before any register is
    // read.
    const int before = machine.registerAccesses;
    EXPECT_EQ(IsQpeSupportEnabled(0, nullptr), 4u);
    EXPECT_EQ(machine.registerAccesses, before);
    std::uint8_t enabled = 9;
    ASSERT_EQ(IsQpeSupportEnabled(2, &enabled), 1u);
    EXPECT_EQ(enabled, 1u);
    EXPECT_EQ(machine.log.back(), "msrr 0x3a 0x2");
    machine.failingMsr.insert(0x3A);
    EXPECT_NE(IsQpeSupportEnabled(2, &enabled), 1u);
    // A failed read also writes 0 over the earlier 1, so the flag never keeps a stale "enabled".
    EXPECT_EQ(enabled, 0u);

    double bus = 0, tsc = 0;
    // The return value is the TSC frequency, the same number that is stored through the second
    // pointer.
    EXPECT_DOUBLE_EQ(GetBusClockAndTsc(&bus, &tsc), 2400.0);
    EXPECT_DOUBLE_EQ(bus, 100.0);
    EXPECT_DOUBLE_EQ(tsc, 2400.0);
    EXPECT_EQ(machine.busClockMeasurements, 1) << "measured once, at initialisation";
}

}  // namespace
}  // namespace cputhermal_test
