// The MMIO and platform power-limit controls, PL4, graphics frequency and power delivery over the
// register fake: level lists, encodings, locks, refusals that write nothing, and resets that put
// back what was found.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "controls/ControlLevel.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/CpuControlGfxFreq.h"
#include "controls/cpu/CpuControlPmax.h"
#include "controls/cpu/MmioPowerLimitControls.h"
#include "controls/cpu/PsysPowerLimitControls.h"
#include "controls/tests/ControlConfig.h"
#include "hardware/PlexaAccess.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "testing/KeyValueList.h"
#include "testing/RegisterFake.h"

namespace vorn::platform_controls_test {
namespace {

using nlohmann::json;

// The limit register sits at an offset from the MCHBAR base. PL1 is reached at 0x59A0 and PL2
// through the upper dword at 0x59A4, so bit 63 of the whole register is bit 31 of the PL2 dword.
constexpr std::uint64_t kMchBar = 0xFED10000;
constexpr std::uint64_t kPl1Address = kMchBar + 0x59A0;
constexpr std::uint64_t kPl2Address = kMchBar + 0x59A4;
constexpr std::uint32_t kUnits = 0x606;
constexpr std::uint32_t kSystem = 0x65C;
constexpr std::uint32_t kPackage = 0x610;
constexpr std::uint32_t kPl4 = 0x601;
constexpr std::uint64_t kLock = 1ull << 63;
// PL1 65 W enabled, 28 s, clamp; PL2 81.25 W enabled (1/8 W units).
constexpr std::uint64_t kLimits = 0x0042828A00DC8208;

// Each test gets a fake preloaded with valid registers. Controls read their starting state when
// constructed, so a test that needs another state must change the fake before it builds the
// control.
class PlatformControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The thermal library and the bound hardware pointer are global, so they are reset before
        // and after each test. TearDown runs while the fake still exists, which is why the pointer
        // must be cleared there.
        cputhermal::ResetLibraryForTesting();
        telemetry::BindHardware(&fake);
        // The low bit of the BAR value is its enable bit; the base address is what remains above
        // it.
        fake.SetPci(0, 0x48, kMchBar | 1, 8);
        // Power unit 3 means 1/8 W and time unit 0xA means 1/1024 s. A power field is therefore
        // watts times 8: 65 W is 520, or 0x208, and with the enable bit 0x8208.
        fake.SetMsr(kUnits, 0x000A0E03);
        fake.SetMsr(kPackage, kLimits);
        fake.SetMsr(kSystem, kLimits);
        // The field holds 1200 eighths of a watt. The nonzero bits above it let the PL4 test
        // notice a write that disturbs the rest of the register.
        fake.SetMsr(kPl4, 0xABCD0000'12340000ull | 1200);  // 150 W
        setMmio(kLimits);
    }
    void TearDown() override {
        telemetry::BindHardware(nullptr);
        cputhermal::ResetLibraryForTesting();
    }

    // The fake keeps the 8 bytes at 0x59A0 and the dword at 0x59A4 apart: both are set alike.
    void setMmio(std::uint64_t value) {
        fake.mmio[kPl1Address] = value;
        fake.mmio[kPl2Address] = value >> 32;
    }
    static CpuControlCfgReader config(const json& patch = json::object()) {
        return CpuControlCfgReader(test::controlConfig(patch));
    }
    // Counts MMIO and MSR writes since the fake was made. The sum only grows, so tests take it
    // before a refused request and compare it afterwards.
    std::size_t writes() const { return fake.Count("mmiow") + fake.Count("msrw"); }

    // Declared before the access object, which is built from it: members are initialised in
    // declaration order.
    test::RegisterFake fake;
    PlexaAccess access{fake};
};

// ---- MMIO ----

TEST_F(PlatformControlsTest, MmioPowerEncodingAndLevels) {
    CpuControlMmioPl1Pow pl1(access, config({{"PL1Min", 4}, {"PL1Max", 200}, {"PL1StepDivisor", 8}}));
    EXPECT_TRUE(pl1.isSupported());
    EXPECT_EQ(pl1.getView()["currentLevel"], 65);
    // Its list is in eighths of a watt, the control takes whole watts: the slider shows those,
    // and its own Max is a level the check takes.
    EXPECT_EQ(pl1.getView()["Min"], 4.0);
    // PL1Max is an exclusive bound. The last entry below 200 is 199.875, and the whole watt under
    // it is 199.
    EXPECT_EQ(pl1.getView()["Max"], 199.0);
    EXPECT_EQ(pl1.getView()["Stepsize"], 1.0);
    const TakenLevel atMax = takeLevel("cpu_mmio_pl1_pow", pl1.getView(), pl1.getView()["Max"], true);
    EXPECT_EQ(atMax.level, 199.0) << atMax.refusal;
    // 45.125 W is a whole number of eighths, yet it is refused because the check follows the
    // whole-watt steps the view announces.
    EXPECT_EQ(takeLevel("cpu_mmio_pl1_pow", pl1.getView(), 45.125, true).refusal,
              "Level 45.125 refused: \"cpu_mmio_pl1_pow\" takes 4 to 199 in steps of 1");
    ASSERT_TRUE(pl1.setControl(45));
    // 45 W is 360 eighths, and 0x8000 is the enable bit that a power request sets along with the
    // value.
    EXPECT_EQ(fake.mmio[kPl1Address], (kLimits & ~0xFFFFull) | 0x8000 | 360) << "PL2 half and 31:16 as read";

    CpuControlMmioPl2Pow pl2(access, config());
    // Unlike PL1, the PL2 list includes its maximum, so 100 is an entry.
    EXPECT_EQ(pl2.levels(), (std::vector<double>{50, 60, 70, 80, 90, 100}));
    ASSERT_TRUE(pl2.setControl(60));
    EXPECT_EQ(fake.mmio[kPl2Address], ((kLimits >> 32) & ~0xFFFFull) | 0x8000 | 480);

    // A zero divisor or step yields no list. The view then drops Min, Max and Stepsize and carries
    // the failure text in place of a level.
    EXPECT_EQ(CpuControlMmioPl1Pow(access, config({{"PL1StepDivisor", 0}})).getView(),
              json({{"commandInfo", "cpu_mmio_pl1_pow"},
                    {"Action", "Slider"},
                    {"currentLevel", "Get MMIO Pl1 Power operation Failed"},
                    {"ButtonName", "Set"}}));
    EXPECT_EQ(CpuControlMmioPl2Pow(access, config({{"PL2Step", 0}})).getView()["currentLevel"],
              "Get MMIO Pl2 Power operation Failed");

    const std::size_t before = writes();
    // 3 lies just below PL1Min and 200 is the excluded maximum. The largest int32 would overflow
    // 32 bits when multiplied by 8, so the refusal has to come before the scaling.
    for (std::int32_t watts : {3, 200, -1, std::numeric_limits<std::int32_t>::max()})
        EXPECT_FALSE(pl1.setControl(watts)) << watts;
    for (std::int32_t watts : {49, 101}) EXPECT_FALSE(pl2.setControl(watts)) << watts;
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(pl1.currentWatts(), 45);
}

TEST_F(PlatformControlsTest, MmioLimitDisabledAtStartIsEnabledByEveryRequest) {
    // Only bit 15, the PL1 enable, is cleared. The control reports itself unsupported in this
    // state but still accepts requests.
    const std::uint64_t found = kLimits & ~0x8000ull;
    setMmio(found);
    CpuControlMmioPl1Pow pl1(access, config());
    EXPECT_FALSE(pl1.isSupported());
    ASSERT_TRUE(pl1.setControl(15)) << "a request enables a limit found disabled";
    // 15 W is 120 eighths; the enable bit must appear although it was clear when the control was
    // built.
    EXPECT_EQ(fake.mmio[kPl1Address] & 0xFFFF, 0x8000u | 120);
    pl1.reset();
    EXPECT_EQ(fake.mmio[kPl1Address], found) << "the initial raw power with bit 15 clear";
    ASSERT_TRUE(pl1.setControl(12));
    EXPECT_EQ(fake.mmio[kPl1Address] & 0xFFFF, 0x8000u | 96)
        << "a request after the reset holds as the first";

    // The counterpart with a limit found enabled: the reset must leave bit 15 set and return the
    // register to exactly its starting value.
    setMmio(kLimits);
    CpuControlMmioPl1Pow enabled(access, config());
    ASSERT_TRUE(enabled.setControl(19));
    enabled.reset();
    EXPECT_EQ(fake.mmio[kPl1Address], kLimits);
}

TEST_F(PlatformControlsTest, MmioLockStopsPowerAndStatusButNotTheTimeWindow) {
    // The lock has to be in place in both copies the fake keeps, since the PL2 controls access the
    // upper dword alone.
    setMmio(kLimits | kLock);
    CpuControlMmioPl1Pow pl1(access, config());
    CpuControlMmioPl2Pow pl2(access, config());
    CpuControlMmioPL1Status pl1Status(access);
    CpuControlMmioPL2Status pl2Status(access);
    CpuControlMmioPl1Tau tau(access, config());
    EXPECT_FALSE(pl1.setControl(15));
    EXPECT_FALSE(pl2.setControl(60));
    EXPECT_FALSE(pl1Status.setControl(1));
    EXPECT_FALSE(pl2Status.setControl(1));
    // A reset is a write too, so it has to respect the lock just as a request does.
    pl1.reset();
    pl2.reset();
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(pl1.currentWatts(), 65) << "the level shown is what the register holds";
    EXPECT_EQ(pl1Status.getView()["currentLevel"], "Enable");

    // Index 5 is 2.5 s: 2^11 time units are 2 s, and Z 1 multiplies that by 1.25. Bits 23:17 then
    // hold 1 << 5 | 11, which is 43.
    ASSERT_TRUE(tau.setControl(5));
    EXPECT_EQ(fake.Count("mmiow"), 1u);
    EXPECT_EQ((fake.mmio[kPl1Address] >> 17) & 0x7F, (1u << 5) | 11u) << "2.5 s: Z 1, Y 11";
    EXPECT_EQ(fake.mmio[kPl1Address] >> 32, (kLimits | kLock) >> 32) << "a 4-byte access";
    tau.reset();
    EXPECT_EQ(fake.mmio[kPl1Address], kLimits | kLock);
}

TEST_F(PlatformControlsTest, MmioStatusTouchesTheEnableBitOnly) {
    // The status list runs opposite to the bit: level 0 is Enable and level 1 is Disable, so a
    // request for 1 clears bit 15 of the accessed value.
    const struct {
        std::uint64_t address;
        bool pl2;
        std::int32_t level;
        std::uint64_t expected;  // the accessed value after the request
    } cases[] = {
        {kPl1Address, false, 1, kLimits & ~0x8000ull},
        {kPl1Address, false, 0, kLimits},
        {kPl2Address, true, 1, (kLimits >> 32) & ~0x8000ull},
        {kPl2Address, true, 0, kLimits >> 32},
    };
    for (const auto& c : cases) {
        setMmio(kLimits);
        // Held through the common base so that PL1 and PL2 go through the same assertions, each
        // control being built after the register is set back.
        std::unique_ptr<MmioLimitStatus> status;
        if (c.pl2) {
            status = std::make_unique<CpuControlMmioPL2Status>(access);
        } else {
            status = std::make_unique<CpuControlMmioPL1Status>(access);
        }
        ASSERT_TRUE(status->setControl(c.level)) << c.level;
        EXPECT_EQ(fake.mmio[c.address], c.expected) << c.level;
        EXPECT_EQ(status->getView()["currentLevel"], c.level != 0 ? "Disable" : "Enable");
        const std::size_t before = writes();
        EXPECT_FALSE(status->setControl(2));
        EXPECT_FALSE(status->setControl(-4)) << "no entry of the list";
        EXPECT_EQ(writes(), before);
        status->reset();
        EXPECT_EQ(fake.mmio[c.address], c.pl2 ? kLimits >> 32 : kLimits);
    }
}

TEST_F(PlatformControlsTest, MmioControlsThatReadNothingWriteNothing) {
    // The reads fail only while the controls are constructed. Once the registers answer again, the
    // controls must still refuse, because they hold no starting value that a reset could put back.
    fake.failingMmio.insert(kPl1Address);
    fake.failingMmio.insert(kPl2Address);
    CpuControlMmioPl1Pow pl1(access, config());
    CpuControlMmioPL1Status status(access);
    CpuControlMmioPl1Tau tau(access, config());
    EXPECT_FALSE(pl1.isSupported());
    EXPECT_FALSE(status.isSupported());
    EXPECT_FALSE(tau.isSupported());
    EXPECT_EQ(tau.getView()["currentLevel"], "Operation MMIO Pl1 Tau Levels Failed");
    fake.failingMmio.clear();
    pl1.reset();
    status.reset();
    tau.reset();
    EXPECT_FALSE(status.setControl(1));
    EXPECT_FALSE(tau.setControl(1));
    EXPECT_EQ(writes(), 0u);

    // No MCHBAR: nothing is read or written.
    fake.SetPci(0, 0x48, 0, 8);
    CpuControlMmioPl2Pow blind(access, config());
    EXPECT_FALSE(blind.setControl(60));
    // One read for each of the three constructors above. Neither their later resets and requests
    // nor the control without a base address adds another.
    EXPECT_EQ(fake.Count("mmio"), 3u) << "only the reads of the first three controls";
}

// ---- platform power limits and PL4 ----

TEST_F(PlatformControlsTest, PsysLevelLists) {
    // The three lists treat their maximum differently. PL1 steps by 1/2 W from 10 to 19.5, which
    // makes 20 entries; PL2 includes 20; PL4 stops at 15.
    const auto cfg = config({{"PL1Min", 10},
                             {"PL1Max", 20},
                             {"PL1Step", 1},
                             {"PL1StepDivisor", 2},
                             {"PL2Min", 10},
                             {"PL2Max", 20},
                             {"PL2Step", 5},
                             {"PL4Min", 10},
                             {"PL4Max", 20},
                             {"PL4Step", 5}});
    CpuControlPsysPl1Pow pl1(access, cfg);
    ASSERT_EQ(pl1.levels().size(), 20u);
    EXPECT_EQ(pl1.getView()["Max"], 19.5);
    EXPECT_EQ(pl1.getView()["Stepsize"], 0.5);
    EXPECT_EQ(CpuControlPsysPl2Pow(access, cfg).levels(), (std::vector<double>{10, 15, 20}));
    CpuControlPsysPl4Pow pl4(access, cfg, 0);
    EXPECT_EQ(pl4.levels(), (std::vector<double>{10, 15}));
    // The level shown comes from the register, 1200 / 8 = 150 W, even though the configured list
    // ends far below it.
    EXPECT_EQ(pl4.getView()["currentLevel"], 150);

    // Asking for 60 levels gives a computed list of 48, so index 47 is the last one accepted.
    CpuControlPsysPl1Tau tau(access, config({{"PL1TauLevels", 60}}));
    EXPECT_EQ(tau.list().levels.size(), 48u);
    EXPECT_TRUE(tau.setControl(47));
    EXPECT_FALSE(tau.setControl(48));
    CpuControlPsysPl1Tau algo3(access, config({{"TauCalcAlgo", 3}, {"PL1TauLevels", 6}}));
    EXPECT_FALSE(algo3.list().direct) << "TauCalcAlgo 3 takes the computed list here";
    EXPECT_EQ(algo3.list().levels[1], 2 * algo3.list().levels[0]) << "f(Z) = 1 + Z";
}

TEST_F(PlatformControlsTest, PsysWritesAndTheirResets) {
    CpuControlPsysPl1Pow pl1(access, config());
    CpuControlPsysPl2Pow pl2(access, config());
    CpuControlPsysPL1Status pl1Status(access);
    CpuControlPsysPL2Status pl2Status(access);
    // 12.55 W between two power units: 100 eighths are written, and the tree shows them.
    ASSERT_TRUE(pl1.setControl(12.55));
    EXPECT_EQ(pl1.getView()["currentLevel"], 12.5);
    ASSERT_TRUE(pl2.setControl(60));
    // Both limits share one MSR, so each control must change its own half and keep the other. The
    // mask clears bits 15:0 and 47:32, which then hold 100 and 480 with their enable bits.
    EXPECT_EQ(fake.msr[kSystem], (kLimits & ~0x0000FFFF0000FFFFull) | (0x8000ull | 480) << 32 | 0x8000 | 100);
    ASSERT_TRUE(pl1Status.setControl(1));
    EXPECT_EQ(fake.msr[kSystem] & 0xFFFF, 100u) << "bit 15 alone";
    ASSERT_TRUE(pl2Status.setControl(1));
    EXPECT_EQ((fake.msr[kSystem] >> 32) & 0xFFFF, 480u);
    EXPECT_EQ((fake.msr[kSystem] >> 16) & 0xFF, (kLimits >> 16) & 0xFF) << "clamp and window kept";
    // Each reset puts back only its own field; after all four the register must equal the value
    // found.
    pl1Status.reset();
    pl2Status.reset();
    pl1.reset();
    pl2.reset();
    EXPECT_EQ(fake.msr[kSystem], kLimits);

    const std::size_t before = writes();
    // Every ordered comparison with NaN is false, so a check that merely looks for values below
    // the minimum or above the maximum would let it through.
    for (double watts : {9.5, 20.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(pl1.setControl(watts));
    EXPECT_FALSE(pl2.setControl(110));
    EXPECT_FALSE(pl1Status.setControl(2));
    EXPECT_EQ(writes(), before);

    // The lock stops all four.
    fake.msr[kSystem] = kLimits | kLock;
    EXPECT_FALSE(pl1.setControl(15));
    EXPECT_FALSE(pl2.setControl(70));
    EXPECT_FALSE(pl1Status.setControl(1));
    EXPECT_FALSE(pl2Status.setControl(0));
    EXPECT_EQ(writes(), before);
    // The register holds 81.25 W, which this view shows as whole watts.
    EXPECT_EQ(pl2.getView()["currentLevel"], 81);
}

TEST_F(PlatformControlsTest, PsysLimitDisabledAtStartAndUnreadableRegisters) {
    // Shifted by 32, the enable bit is bit 47, the one belonging to PL2; PL1 stays enabled.
    const std::uint64_t found = kLimits & ~(0x8000ull << 32);
    fake.msr[kSystem] = found;
    CpuControlPsysPl2Pow pl2(access, config());
    EXPECT_FALSE(pl2.isSupported());
    ASSERT_TRUE(pl2.setControl(90));
    pl2.reset();
    EXPECT_EQ(fake.msr[kSystem], found);
    ASSERT_TRUE(pl2.setControl(70));
    EXPECT_EQ((fake.msr[kSystem] >> 32) & 0xFFFF, 0x8000u | 560) << "enabled again after the reset";

    // These controls are constructed while their registers fail. The requests that follow use
    // levels from the lists, so what refuses them is the missing starting value and not the range.
    fake.failingMsr = {kSystem, kPl4, kPackage};
    CpuControlPsysPl1Pow pl1(access, config());
    CpuControlPsysPL1Status status(access);
    CpuControlPsysPl4Pow pl4(access, config(), 0);
    CpuControlPsysPl1Tau tau(access, config());
    EXPECT_EQ(CpuControlPsysPl2Pow(access, config()).getView()["currentLevel"],
              "Get Psys Pl2 Power operation Failed");
    fake.failingMsr.clear();
    const std::size_t before = writes();
    pl1.reset();
    status.reset();
    pl4.reset();
    tau.reset();
    EXPECT_FALSE(status.setControl(1));
    EXPECT_FALSE(pl4.setControl(20));
    EXPECT_FALSE(tau.setControl(2));
    EXPECT_EQ(writes(), before) << "a failed read writes nothing";
}

// The platform window is bits 23:17 of MSR 0x65C: the package's window in 0x610 is neither read
// nor written by it, and the lock bit of 0x65C stops it as it stops the other platform controls.
TEST_F(PlatformControlsTest, PsysTimeWindowIsThePlatformsOwn) {
    constexpr std::uint64_t kWindow = 0x7Full << 17;
    // Y takes bits 21:17 and Z bits 23:22. The window lasts 2^Y * (1 + Z/4) time units, so Y 11
    // and Z 1 give 2048 * 1.25 / 1024 = 2.5 s.
    const auto window = [](unsigned y, unsigned z) {
        return std::uint64_t{y} << 17 | std::uint64_t{z} << 22;
    };
    const std::uint64_t system = (kLimits & ~kWindow) | window(11, 1);  // 2.5 s
    fake.msr[kSystem] = system;
    CpuControlPsysPl1Tau tau(access, config());
    ASSERT_TRUE(tau.isSupported());
    EXPECT_EQ(tau.initialIndex(), 5);
    EXPECT_EQ(tau.getView()["currentLevel"], 2.5);

    struct Case {
        int index;
        std::uint64_t field;
        double seconds;
    };
    // In these cases Y is 10 + index / 4 and Z is index % 4. Index 19 gives Y 14 and Z 3: 16 s *
    // 1.75 = 28 s.
    for (const Case& c :
         {Case{19, window(14, 3), 28.0}, Case{0, window(10, 0), 1.0}, Case{6, window(11, 2), 3.0}}) {
        ASSERT_TRUE(tau.setControl(c.index)) << c.index;
        EXPECT_EQ(fake.msr[kSystem], (system & ~kWindow) | c.field) << c.index;
        EXPECT_EQ(tau.getView()["currentLevel"], c.seconds) << c.index;
    }
    EXPECT_EQ(fake.msr[kPackage], kLimits) << "the package's window is not the platform's";
    tau.reset();
    EXPECT_EQ(fake.msr[kSystem], system);

    fake.msr[kSystem] = system | kLock;
    const std::size_t before = writes();
    EXPECT_FALSE(tau.setControl(19));
    tau.reset();
    EXPECT_EQ(writes(), before) << "the lock stops the window";
    EXPECT_EQ(tau.getView()["currentLevel"], 2.5);

    // The direct list writes its index into the platform's register.
    fake.msr[kSystem] = system;
    // Here the index is itself the 7-bit field, so 100 levels fit below 128 and the 48-entry end
    // of the computed list does not apply.
    CpuControlPsysPl1Tau direct(access, config({{"TauCalcAlgo", 2}, {"PL1TauLevels", 100}}));
    ASSERT_TRUE(direct.setControl(99));
    EXPECT_EQ(fake.msr[kSystem], (system & ~kWindow) | 99ull << 17);

    // Each register stands alone: an unreadable package register leaves the platform window.
    fake.failingMsr = {kPackage};
    CpuControlPsysPl1Tau alone(access, config());
    EXPECT_TRUE(alone.isSupported());
    EXPECT_TRUE(alone.setControl(3));
    fake.failingMsr = {kSystem};
    CpuControlPsysPl1Tau without(access, config());
    EXPECT_FALSE(without.isSupported());
    EXPECT_EQ(without.getView()["currentLevel"], "Get Psys PL1 Tau operation Failed");
    fake.failingMsr.clear();
}

TEST_F(PlatformControlsTest, Pl4WritesItsFieldAndNeverOnFamily1) {
    const std::uint64_t found = fake.msr[kPl4];
    CpuControlPsysPl4Pow pl4(access, config(), 0);
    ASSERT_TRUE(pl4.setControl(99));
    // 99 W is 792 eighths in bits 15:0; everything above must stay as found.
    EXPECT_EQ(fake.msr[kPl4], (found & ~0xFFFFull) | 792);
    EXPECT_FALSE(pl4.setControl(9));
    EXPECT_FALSE(pl4.setControl(100)) << "PL4Max is no entry";
    pl4.reset();
    EXPECT_EQ(fake.msr[kPl4], found);

    // With 1 as the last argument the control still reads and shows the limit, but neither a
    // request nor a reset may write.
    CpuControlPsysPl4Pow family1(access, config(), 1);
    const std::size_t before = writes();
    EXPECT_FALSE(family1.setControl(50));
    family1.reset();
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(family1.currentWatts(), 150);
}

// ---- graphics frequency ----

class GfxFreqTest : public PlatformControlsTest {
  protected:
    static constexpr std::uint64_t kCap = kMchBar + 0x5998;
    static constexpr std::uint64_t kLimit = kMchBar + 0x5994;
    // A 20 MHz PLL: the capability and the limit in 10 MHz steps.
    void Init(std::uint32_t rp0, std::uint32_t rpn, std::uint32_t limit) {
        fake.mmio[kCap] = (rpn / 10) << 16 | (rp0 / 10);
        fake.mmio[kLimit] = limit == 0 ? 0xFF : limit / 10;
        ASSERT_EQ(InitCPUThermalLib(keys.head()), 1u);
    }
    test::KeyValueList keys{{"GFX_PLL_FREQUENCY_EBBET", 20}};
};

TEST_F(GfxFreqTest, ListAndLevelFound) {
    // Entry 0 means no limit, entry 1 is RPn, and the rest follow in 50 MHz steps: 300 to 1200 is
    // 19 frequencies, 20 entries in all. An RP0 of 1230 still ends at 1200. A limit between
    // entries shows the lower one, and one above RP0 shows 0.
    const struct {
        std::uint32_t rp0, limit;
        std::size_t entries;
        std::uint32_t last, shown;
    } cases[] = {
        {1200, 1000, 20, 1200, 1000}, {1230, 1230, 20, 1200, 1200}, {1200, 1010, 20, 1200, 1000},
        {1200, 0, 20, 1200, 0},       {1200, 1250, 20, 1200, 0},    {300, 300, 2, 300, 300},
    };
    for (const auto& c : cases) {
        Init(c.rp0, 300, c.limit);
        CpuControlGfxFreq gfx;
        EXPECT_TRUE(gfx.isSupported());
        ASSERT_EQ(gfx.frequencies().size(), c.entries) << c.rp0;
        EXPECT_EQ(gfx.frequencies()[1], 300u);
        EXPECT_EQ(gfx.frequencies().back(), c.last);
        EXPECT_EQ(gfx.getView()["currentLevel"], c.shown) << c.limit;
    }
}

TEST_F(GfxFreqTest, LevelsWriteLimitsAndResetRestoresTheLimitFound) {
    Init(1200, 300, 1000);
    CpuControlGfxFreq gfx;
    ASSERT_TRUE(gfx.setControl(1));
    EXPECT_EQ(fake.mmio[kLimit] & 0xFFFF, 30u) << "RPn";
    ASSERT_TRUE(gfx.setControl(0));
    EXPECT_EQ(fake.mmio[kLimit] & 0xFFFF, 0xFFu) << "no limit";
    const std::size_t before = writes();
    // With 20 entries the last index is 19, so 20 is the first one past the end.
    EXPECT_FALSE(gfx.setControl(20));
    EXPECT_FALSE(gfx.setControl(-1));
    EXPECT_EQ(writes(), before);
    ASSERT_TRUE(gfx.setControl(5));
    EXPECT_EQ(gfx.getView()["currentLevel"], 500);
    gfx.reset();
    // 1000 MHz is 100 steps of 10 MHz.
    EXPECT_EQ(fake.mmio[kLimit] & 0xFFFF, 100u);
    EXPECT_EQ(gfx.getView()["currentLevel"], 1000);
    const std::size_t after = writes();
    gfx.reset();
    EXPECT_EQ(writes(), after) << "nothing to restore";
}

TEST_F(GfxFreqTest, AResetShowsTheLimitFoundAsConstructionShowedIt) {
    const struct {
        std::uint32_t rp0, limit, shown;
    } cases[] = {
        {1230, 1230, 1200}, {1230, 1220, 1200}, {1200, 1010, 1000}, {1200, 1250, 0}, {1200, 0, 0},
    };
    for (const auto& c : cases) {
        Init(c.rp0, 300, c.limit);
        // The raw register is kept for comparison because a limit may lie between entries: 1220
        // MHz is shown as 1200, but the reset must write back 122 and not 120.
        const std::uint64_t found = fake.mmio[kLimit];
        CpuControlGfxFreq gfx;
        EXPECT_EQ(gfx.getView()["currentLevel"], c.shown) << c.rp0 << " " << c.limit;
        ASSERT_TRUE(gfx.setControl(3));
        EXPECT_EQ(gfx.getView()["currentLevel"], 400);
        gfx.reset();
        EXPECT_EQ(fake.mmio[kLimit], found) << c.rp0 << " " << c.limit;
        EXPECT_EQ(gfx.getView()["currentLevel"], c.shown) << c.rp0 << " " << c.limit;
    }
}

TEST_F(GfxFreqTest, UnreadableOrInvertedCapabilityLeavesItUnsupported) {
    // RP0 below RPn leaves no range to build a list from, and the failure text names both
    // frequencies.
    Init(200, 300, 0);
    CpuControlGfxFreq inverted;
    EXPECT_FALSE(inverted.isSupported());
    EXPECT_EQ(inverted.failureText(), "MaxP0Freq = 200 smaller than MaxPNFreq = 300 is not supported");
    // The capability is valid this time and only the limit read fails, which alone is enough to
    // make the control unsupported.
    fake.failingMmio.insert(kLimit);
    Init(1200, 300, 0);
    CpuControlGfxFreq noLimit;
    EXPECT_FALSE(noLimit.isSupported());
    // Readable registers do not revive controls that failed at construction: requests and resets
    // still write nothing.
    fake.failingMmio.clear();
    const std::size_t before = writes();
    EXPECT_FALSE(inverted.setControl(0));
    EXPECT_FALSE(noLimit.setControl(1));
    inverted.reset();
    noLimit.reset();
    EXPECT_EQ(writes(), before);
}

// ---- power delivery ----

TEST(PmaxTest, LeavesAcceptTheirRangesAndResetRestoresTheDefaults) {
    // The durations are read through static functions and init() is static as well, so the levels
    // outlive an instance. This test needs no hardware fake.
    CpuControlPmax pmax;
    const struct {
        const char* leaf;
        std::int32_t level;
        bool accepted;
    } cases[] = {
        {"cpu_pd_act_dur", 0, false},       {"cpu_pd_act_dur", 100, true},
        {"cpu_pd_act_dur", 101, false},     {"cpu_pd_idle_dur", 0, true},
        {"cpu_pd_idle_dur", 100, true},     {"cpu_pd_idle_dur", -1, false},
        {"cpu_pd_idle_dur", 101, false},    {"cpu_pd_start_delay", 0, true},
        {"cpu_pd_start_delay", 100, true},  {"cpu_pd_start_delay", -1, false},
        {"cpu_pd_start_delay", 101, false}, {"cpu_pmax", 5, false},
    };
    for (const auto& c : cases) {
        // Back to the defaults before each case, so that a refused level must show the default and
        // not the level of the case before.
        CpuControlPmax::init();
        EXPECT_EQ(pmax.setControl(c.level, c.leaf), c.accepted) << c.leaf << " " << c.level;
        const json view = pmax.getLeafView(c.leaf);
        // This name is not a leaf that can be set: the request is refused and its view is a JSON
        // null.
        if (std::string(c.leaf) == "cpu_pmax") {
            EXPECT_EQ(view, nullptr);
            continue;
        }
        // For each leaf the default is also its minimum: 1 for the active duration, 0 for the
        // other two.
        const std::int32_t defaultLevel = std::string(c.leaf) == "cpu_pd_act_dur" ? 1 : 0;
        EXPECT_EQ(view["currentLevel"], c.accepted ? c.level : defaultLevel) << c.leaf;
        EXPECT_EQ(view["Min"], defaultLevel);
        EXPECT_EQ(view["Max"], 100);
    }
    // Each leaf gets a different value away from its default, so a reset that misses one or mixes
    // them up shows.
    ASSERT_TRUE(pmax.setControl(7, "cpu_pd_act_dur"));
    ASSERT_TRUE(pmax.setControl(8, "cpu_pd_idle_dur"));
    ASSERT_TRUE(pmax.setControl(9, "cpu_pd_start_delay"));
    pmax.reset();
    EXPECT_EQ(CpuControlPmax::activeDuration(), 1);
    EXPECT_EQ(CpuControlPmax::idleDuration(), 0);
    EXPECT_EQ(CpuControlPmax::startDelay(), 0);
}

}  // namespace
}  // namespace vorn::platform_controls_test
