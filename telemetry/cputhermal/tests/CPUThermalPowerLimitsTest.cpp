/*
 * Checks how turbo power limits are decoded and which registers they come from. A test plants raw
 * words in the fake machine as MSRs, MMIO words or mailbox replies, calls a reader, and compares
 * watts, seconds and flags with values worked out by hand. The decoder is first tested alone with
 * fixed units, then through the package, per-plane and system readers. Fields preset to values no
 * decode would give show what a reader leaves untouched, and the status tells success (1) from
 * each kind of failure.
 */
#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

using namespace cputhermal;

// Each test starts with the library initialised without a register list; a test that needs named
// registers resets the library and calls Init again.
class PowerLimitTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        Init();
    }
};

TEST_F(PowerLimitTest, DecodesTheLimitWord) {
    PowerSkuUnits units{0.125, 1.0 / 1024, 1.0 / 16384};
    struct Case {
        std::uint32_t word;
        std::uint8_t enabled, clamp;
        double power, window;
    };
    // Bits 14:0 hold the power, bit 15 the enable, bit 16 the clamp, bits 21:17 an exponent Y and
    // bits 23:22 a fraction Z; the window is 2^Y * (1 + Z/4) time units. 0x00DC8118 has 0x118 =
    // 280 counts of 0.125 W = 35 W, and Y = 14, Z = 3 give 16384 * 1.75 / 1024 = 28 s. A zero
    // window field still means one time unit, not none.
    const Case cases[] = {
        {0x00DC8118, 1, 0, 35.0, 28.0},
        {0x00010050, 0, 1, 10.0, 1.0 / 1024},
        {0x00000000, 0, 0, 0.0, 1.0 / 1024},
        {0x00FEFFFF, 1, 0, 0x7FFF * 0.125, (1u << 31) * 1.75 / 1024},
    };
    for (const Case& c : cases) {
        PowerLimitInfo limits{};
        ASSERT_EQ(DecodePowerLimitPair(c.word, c.word, units, &limits), 1u);
        EXPECT_EQ(limits.pl1Enabled, c.enabled) << std::hex << c.word;
        EXPECT_EQ(limits.pl1Clamp, c.clamp) << std::hex << c.word;
        EXPECT_EQ(limits.pl2Enabled, c.enabled);
        EXPECT_EQ(limits.pl2Clamp, c.clamp);
        EXPECT_DOUBLE_EQ(limits.pl1Power, c.power);
        EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, c.window) << std::hex << c.word;
        EXPECT_DOUBLE_EQ(limits.pl2TimeWindow, c.window);
    }
}

TEST_F(PowerLimitTest, MsrAlgorithms) {
    struct Case {
        std::int32_t algo;
        std::uint64_t msr;
        double pl1Power, pl1Window, pl2Power, pl2Window;
    };
    // The high 32 bits are PL2, widened before the shift so that they are not lost. Algo 2 turns a
    // window field of 27 into 28 s, even for a PL2 with no power and no enable bit. Algo 3 counts
    // power in 0.032 W (0x64 = 100 gives 3.2 W) and scales the windows differently: 5 in PL1 is 5
    // s, 10 in PL2 is 0.01 s.
    const Case cases[] = {
        {0, kLimits, 35.0, 28.0, 50.0, 2 * 1.25 / 1024},
        {2, (std::uint64_t{27u << 17} << 32) | (27u << 17) | 0x8118, 35.0, 28.0, 0.0, 28.0},
        {3, (std::uint64_t{(10u << 17) | 0x8064} << 32) | (5u << 17) | 0x8064, 3.2, 5.0, 3.2, 0.01},
    };
    for (const Case& c : cases) {
        machine.msr[0x610] = c.msr;
        PowerLimitInfo limits{};
        // A clamp decodes to 0 or 1, so a surviving 9 proves the field was not written.
        limits.pl1Clamp = 9;
        ASSERT_EQ(GetTurboPowerLimitMsr(c.algo, &limits), 1u) << c.algo;
        EXPECT_DOUBLE_EQ(limits.pl1Power, c.pl1Power) << c.algo;
        EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, c.pl1Window) << c.algo;
        EXPECT_DOUBLE_EQ(limits.pl2Power, c.pl2Power) << c.algo;
        EXPECT_DOUBLE_EQ(limits.pl2TimeWindow, c.pl2Window) << c.algo;
        EXPECT_EQ(limits.pl1Enabled, 1) << c.algo;
        EXPECT_EQ(limits.pl1Clamp, c.algo == 3 ? 9 : 0) << "Algo 3 leaves the clamps alone";
    }
}

TEST_F(PowerLimitTest, MsrReadFailureIsReturned) {
    machine.failingMsr.insert(0x610);
    PowerLimitInfo limits{};
    EXPECT_EQ(GetTurboPowerLimitMsr(0, &limits), 0u);
    // The register still fails here, so status 4 shows that the null check wins over the read
    // failure.
    EXPECT_EQ(GetTurboPowerLimitMsr(0, nullptr), 4u);
}

TEST_F(PowerLimitTest, MmioCopy) {
    machine.mmio[kMchBar + 0x59A0] = 0x00DC8050;
    machine.mmio[kMchBar + 0x59A4] = 0x00008190;
    PowerLimitInfo limits{};
    ASSERT_EQ(GetTurboPowerLimitMMIO(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 10.0);
    EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, 28.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 50.0);
}

// With only the second word failing, PL1 has been readable, yet its field must stay at 3: nothing
// may be stored until both words are in.
TEST_F(PowerLimitTest, AnUnreadableMmioWordIsAFailureAndWritesNothing) {
    for (const std::uint64_t failing : {kMchBar + 0x59A0, kMchBar + 0x59A4}) {
        machine.failingMmio.insert(failing);
        PowerLimitInfo limits{};
        limits.pl1Power = 3;
        limits.pl2TimeWindow = 4;
        EXPECT_EQ(GetTurboPowerLimitMMIO(0, &limits), machine.faultStatus)
            << "the read's own status " << std::hex << failing;
        EXPECT_EQ(limits.pl1Power, 3) << "untouched";
        EXPECT_EQ(limits.pl2TimeWindow, 4) << "untouched";
        EXPECT_EQ(limits.pl1Enabled, 0);
        machine.failingMmio.erase(failing);
    }
}

TEST_F(PowerLimitTest, PeciReads) {
    machine.pcode = [](std::uint32_t word, std::uint32_t) -> std::uint32_t {
        switch (word) {
            case 0x1E03:
                return 0x000A0E03;
            case 0x1A03:
                return 0x00DC8118;
            case 0x1B03:
                return 0x00018190;
            // The plane replies differ in the request only by bit 16: plane 0 fills PL1, plane 1
            // fills PL2. 0x28 is 40 counts, 5 W, with the enable bit clear.
            case 0x001903:
                return 0x00DC8050;
            case 0x011903:
                return 0x00000028;
            default:
                return 0;
        }
    };
    PowerLimitInfo limits{};
    ASSERT_EQ(GetPkgTurboPowerLimitPECIMMIO(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 35.0);
    EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, 28.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 50.0);
    EXPECT_EQ(limits.pl2Clamp, 1);

    PowerLimitInfo solver{};
    ASSERT_EQ(GetPkgTurboPowerLimitPECIMMIO(2, &solver), 1u);
    EXPECT_DOUBLE_EQ(solver.pl1Power, 35.0);
    EXPECT_DOUBLE_EQ(solver.pl2Power, 50.0);
    EXPECT_EQ(GetPkgTurboPowerLimitPECIMMIO(3, &solver), 5u);

    PowerLimitInfo planes{};
    planes.pl1Clamp = 7;
    ASSERT_EQ(GetPerPlaneTurboPowerLimitPECIMMIO(0, &planes), 1u);
    EXPECT_DOUBLE_EQ(planes.pl1Power, 10.0);
    EXPECT_EQ(planes.pl1Enabled, 1);
    EXPECT_DOUBLE_EQ(planes.pl2Power, 5.0);
    EXPECT_EQ(planes.pl2Enabled, 0);
    EXPECT_EQ(planes.pl1Clamp, 7);

    machine.completionCode = 1;
    EXPECT_EQ(GetPkgTurboPowerLimitPECIMMIO(0, &limits), 5u);
}

// Planes without a register decode as a word of 0 rather than being skipped: the old 3 W is
// overwritten and the window becomes one time unit.
TEST_F(PowerLimitTest, PerPlaneWithoutPlaneMsrsGivesZeroLimits) {
    PowerLimitInfo limits{};
    limits.pl1Power = 3;
    ASSERT_EQ(GetPerPlaneTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 0.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 0.0);
    EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, 1.0 / 1024);
}

TEST_F(PowerLimitTest, PerPlaneMsrsNamedByTheRegisterFile) {
    ResetLibraryForTesting();
    KeyValueList list{{"PP0_POWER_LIMIT", 0x638}, {"PP1_POWER_LIMIT", 0x640}};
    Init(list.head());
    machine.msr[0x638] = 0x00DC8050;
    machine.msr[0x640] = 0x00008028;
    PowerLimitInfo limits{};
    ASSERT_EQ(GetPerPlaneTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 10.0);
    EXPECT_DOUBLE_EQ(limits.pl1TimeWindow, 28.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 5.0);

    struct Case {
        std::uint32_t w;
        double window;
    };
    // Algo 3 windows are not linear in the field: 4 and 10 give five seconds a step, but 0 gives 1
    // s and 11 gives 255 s.
    for (const Case& c : {Case{0, 1.0}, Case{4, 20.0}, Case{10, 50.0}, Case{11, 255.0}}) {
        machine.msr[0x638] = (c.w << 17) | 0x8064;
        PowerLimitInfo algo3{};
        ASSERT_EQ(GetPerPlaneTurboPowerLimitMsr(3, &algo3), 1u);
        EXPECT_DOUBLE_EQ(algo3.pl1TimeWindow, c.window) << c.w;
        EXPECT_DOUBLE_EQ(algo3.pl1Power, 3.2);
    }
}

TEST_F(PowerLimitTest, SystemLimitReadsItsOwnMsr) {
    // PL1 at 10 W tells this register from 0x610, which the fixture starts at 35 W; PL2 is 50 W in
    // both.
    machine.msr[0x65C] = 0x00008190'00DC8050;
    PowerLimitInfo limits{};
    ASSERT_EQ(GetSystemTurboPowerLimitMsr(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.pl1Power, 10.0);
    EXPECT_DOUBLE_EQ(limits.pl2Power, 50.0);
}

}  // namespace
}  // namespace cputhermal_test
