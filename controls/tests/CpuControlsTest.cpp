// The CPU controls over the register fake (encodings, level lists, refusals, failure paths) and
// over the simulated machine in process (what reaches the registers, bit-exact resets, faults of
// one direction, the power model following a limit).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/CpuControlClockMod.h"
#include "controls/cpu/CpuControlMsrPl1Pow.h"
#include "controls/cpu/CpuControlMsrPl1Tau.h"
#include "controls/cpu/CpuControlMsrPl2Pow.h"
#include "controls/cpu/CpuControlTurbo.h"
#include "controls/cpu/MmioPowerLimitControls.h"
#include "controls/cpu/PsysPowerLimitControls.h"
#include "controls/tests/ControlConfig.h"
#include "hardware/PlexaAccess.h"
#include "platform/machine/MachineTestAccess.h"
#include "testing/RegisterFake.h"
#include "testing/SimulatedMachineFixture.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLimits = 0x610;
// Holds the units that turn raw counts into watts and seconds. Without it the controls have no
// level lists.
constexpr std::uint32_t kUnits = 0x606;
constexpr std::uint32_t kClockMod = 0x19A;
constexpr std::uint32_t kMisc = 0x1A0;
// 1/8 W, 2^-14 J, 1/1024 s.
constexpr std::uint64_t kUnitsValue = 0x000A0E03;
// PL1 65 W enabled, 28 s (Y 14, Z 3); PL2 81.25 W enabled; clamp and high bits as a firmware
// leaves them.
constexpr std::uint64_t kLimitsValue = 0x0042828A00DC8208;

// Stands in for the topology's mapping: core n runs on processor n. A mapping that returns -1
// means that the core has no processor.
std::int32_t sameProcessor(std::uint16_t core) {
    return core;
}

// The fake is reachable in two ways, as the process's bound hardware and through `access`. Tests
// set a register in the fake, build a control, and then compare the fake's stored bits, so a
// control's own report is checked against what it really wrote.
class ControlsOnFakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        telemetry::BindHardware(&fake);
        fake.SetMsr(kUnits, kUnitsValue);
        // The low half ends in 0x8208: the enable bit plus 0x208 = 520 eighths, 65 W. In the high
        // half 0x828A is the enable bit plus 650 eighths, 81.25 W.
        fake.SetMsr(kLimits, kLimitsValue);
    }
    // The binding is process-wide and the fake dies with the fixture, so it must be undone here or
    // the next user would hold a dangling pointer.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Tests pass `*config()` straight to a constructor, and that reader is destroyed at the end of
    // the statement. A control must therefore take what it needs from it while being built.
    static std::unique_ptr<CpuControlCfgReader> config(const json& patch = json::object()) {
        return std::make_unique<CpuControlCfgReader>(test::controlConfig(patch));
    }
    // A running count since the fixture was made, so tests compare it before and after a refused
    // call.
    std::size_t writes() const { return fake.Count("msrw"); }
    // Looks into the fake's storage directly, so it also works while reads of the register are set
    // to fail.
    std::uint64_t limits() const { return fake.msr.at(kLimits); }

    // Must stay above `access`, which is initialised from it.
    test::RegisterFake fake;
    PlexaAccess access{fake};
};

// ---- power limits ----

TEST_F(ControlsOnFakeTest, PowerLevelListsAndTheirDescriptions) {
    // The count is the range from PL1Min up to but not including PL1Max, divided by the step over
    // the divisor. With a maximum of 11 and a divisor of 1 only 10 W remains, and a list of one
    // level reports a step of 0.
    const struct {
        const char* name;
        json patch;
        std::size_t count;
        double min, max, step;
    } pl1Cases[] = {
        {"divisor 4", json::object(), 40, 10, 19.75, 0.25},
        {"divisor 0 acts as 1", {{"PL1StepDivisor", 0}}, 10, 10, 19, 1},
        {"one level", {{"PL1Max", 11}, {"PL1StepDivisor", 1}}, 1, 10, 10, 0},
    };
    for (const auto& c : pl1Cases) {
        CpuControlMsrPl1Pow pl1(access, *config(c.patch));
        ASSERT_EQ(pl1.levels().size(), c.count) << c.name;
        const json view = pl1.getView();
        EXPECT_EQ(view, json({{"commandInfo", "cpu_msr_pl1_pow"},
                              {"Action", "Slider"},
                              {"Min", c.min},
                              {"Max", c.max},
                              {"Stepsize", c.step},
                              {"currentLevel", 65.0},
                              {"ButtonName", "Set"}}))
            << c.name;
        // The comparison above cannot see this, because the JSON library treats 65 and 65.0 as
        // equal.
        EXPECT_TRUE(view["currentLevel"].is_number_float());
    }
    // A step of zero or a negative divisor yields an empty list. The view then drops Min, Max and
    // Stepsize and shows the failure text, even though the limit itself was readable.
    for (const json& patch : {json{{"PL1Step", 0}}, json{{"PL1StepDivisor", -2}}}) {
        CpuControlMsrPl1Pow pl1(access, *config(patch));
        EXPECT_EQ(pl1.getView(), json({{"commandInfo", "cpu_msr_pl1_pow"},
                                       {"Action", "Slider"},
                                       {"currentLevel", "Get Msr Pl1 Power operation Failed"},
                                       {"ButtonName", "Set"}}))
            << patch;
        EXPECT_FALSE(pl1.setControl(15)) << "no levels, no range";
    }

    CpuControlMsrPl2Pow pl2(access, *config());
    EXPECT_EQ(pl2.levels(), (std::vector<double>{50, 60, 70, 80, 90, 100}));
    const json view = pl2.getView();
    EXPECT_EQ(view["currentLevel"], 81) << "whole watts of 81.25";
    // PL2 is reported as an integer and PL1 as a floating-point number; an equality check alone
    // would not tell them apart.
    EXPECT_TRUE(view["currentLevel"].is_number_integer());
    EXPECT_EQ(view["Stepsize"], 10.0);
    EXPECT_EQ(pl2.getCurrentLevel(), json({{"currentLevel", 0}}));
    EXPECT_EQ(pl2.getLeafView("cpu_msr_pl2_pow"), nullptr);
    EXPECT_EQ(CpuControlMsrPl2Pow(access, *config({{"PL2Step", 0}})).getView()["currentLevel"],
              "Get Msr Pl2 Power operation Failed");
    // Minimum and maximum are both 50 here. The upper end is included, so one level is left and
    // the step is 0.
    EXPECT_EQ(CpuControlMsrPl2Pow(access, *config({{"PL2Max", 50}})).getView()["Stepsize"], 0.0);
    EXPECT_EQ(writes(), 0u) << "construction writes nothing";
}

TEST_F(ControlsOnFakeTest, PowerWritesTouchTheirOwnBitsOnly) {
    CpuControlMsrPl1Pow pl1(access, *config({{"PL1Min", 4}, {"PL1Max", 200}, {"PL1StepDivisor", 8}}));
    ASSERT_TRUE(pl1.setControl(45.3));
    // 45.3 * 8 = 362.4, cut to 362. The time window in bits 23:17 shares this half of the register
    // and must survive.
    EXPECT_EQ(limits(), (kLimitsValue & ~0xFFFFull) | 0x8000 | 362) << "bits 31:16 and the PL2 half as read";
    EXPECT_EQ(pl1.getView()["currentLevel"], 45.25) << "the limit as written: 362 eighths";

    // Built after PL1 was changed, so the register this control first sees already holds 362 in
    // its low half.
    CpuControlMsrPl2Pow pl2(access, *config());
    ASSERT_TRUE(pl2.setControl(60));
    // 60 W is 480 eighths.
    EXPECT_EQ(limits() >> 32, ((kLimitsValue >> 32) & ~0xFFFFull) | 0x8000 | 480);
    EXPECT_EQ(limits() & 0xFFFFFFFF, (kLimitsValue & 0xFFFF0000) | 0x8000 | 362) << "PL1 half untouched";

    pl1.reset();
    // Must put back the PL2 bits alone. Restoring the whole value seen at construction would bring
    // back the 362 that pl1.reset() has just removed.
    pl2.reset();
    EXPECT_EQ(limits(), kLimitsValue);
    EXPECT_EQ(pl1.currentWatts(), 65);
    EXPECT_EQ(pl2.getView()["currentLevel"], 81);
}

TEST_F(ControlsOnFakeTest, LevelsOutsideTheRangeAreRefusedAndWriteNothing) {
    CpuControlMsrPl1Pow pl1(access, *config());
    CpuControlMsrPl2Pow pl2(access, *config());
    // 19.76 lies just above the last level, 19.75. NaN compares false with everything, so a range
    // check has to be written so that a false comparison refuses the level.
    for (double watts : {9.99, 19.76, 20.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(pl1.setControl(watts)) << watts;
    }
    // 12.1 * 8 = 96.8, cut to 96, which is why 12.0 is the level shown afterwards.
    EXPECT_TRUE(pl1.setControl(12.1)) << "inside the range, not on a step";
    const std::size_t before = writes();
    // The largest 32-bit value is included because multiplying it by 8 in 32 bits would overflow.
    for (std::int32_t watts : {49, 101, -50, std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_FALSE(pl2.setControl(watts)) << watts;
    }
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(pl1.currentWatts(), 12.0) << "the last accepted level stays, as written (96 eighths)";
    EXPECT_EQ(pl2.currentWatts(), 81);

    // A level whose raw value would spill out of bits 14:0 into the enable bit.
    CpuControlMsrPl1Pow wide(access, *config({{"PL1Min", 4000}, {"PL1Max", 4200}, {"PL1StepDivisor", 1}}));
    // 4095.875 * 8 = 32767, the largest count that fits in bits 14:0.
    EXPECT_TRUE(wide.setControl(4095.875));
    EXPECT_EQ(limits() & 0xFFFF, 0xFFFFu);
    // 4096 * 8 = 32768 is exactly the enable bit, so the level is refused although it is within
    // the configured maximum of 4200.
    EXPECT_FALSE(wide.setControl(4096));
    EXPECT_EQ(limits() & 0xFFFF, 0xFFFFu);
}

TEST_F(ControlsOnFakeTest, TauCalcAlgo3ScalesLevelsAndResetRestoresTheRawBits) {
    // Keeps the limit enabled and stores 1600 counts, a value that this mode does not produce when
    // it is asked for 50 W.
    fake.SetMsr(kLimits, (kLimitsValue & ~0xFFFFull) | 0x8000 | 1600);
    const std::uint64_t found = limits();
    CpuControlMsrPl1Pow pl1(access, *config({{"TauCalcAlgo", 3}, {"PL1Min", 4}, {"PL1Max", 200}}));
    // A quarter of the 1/8 W that the units register gives: 1/32 W for each count.
    EXPECT_DOUBLE_EQ(pl1.units().powerUnit, 0.03125);
    EXPECT_EQ(pl1.getView()["currentLevel"], 50.0);
    // The list is scaled by 1.024, so the configured minimum of 4 is offered as 4.096.
    EXPECT_DOUBLE_EQ(pl1.levels().front(), 4.096) << "levels offered in the library's units";
    ASSERT_TRUE(pl1.setControl(50));
    // 50 * 1.024 / 0.03125 = 1638.4, cut to 1638.
    EXPECT_EQ(limits() & 0x7FFF, 1638u);
    pl1.reset();
    EXPECT_EQ(limits(), found) << "1600, not a re-encoding of 50 W";
    EXPECT_EQ(pl1.getView()["currentLevel"], 50.0);
}

TEST_F(ControlsOnFakeTest, ALimitDisabledAtStartIsNeverWritten) {
    // The shift binds tighter than the OR, so this clears bit 15 and bit 47, the enable bits of
    // PL1 and PL2.
    fake.SetMsr(kLimits, kLimitsValue & ~(0x8000ull | 0x8000ull << 32));
    CpuControlMsrPl1Pow pl1(access, *config());
    CpuControlMsrPl2Pow pl2(access, *config());
    EXPECT_FALSE(pl1.isSupported());
    EXPECT_FALSE(pl2.isSupported());
    EXPECT_FALSE(pl1.setControl(15));
    EXPECT_FALSE(pl2.setControl(60));
    pl1.reset();
    pl2.reset();
    EXPECT_EQ(writes(), 0u);
    // Unlike after a failed read, the list is still shown: a disabled limit was read correctly and
    // is merely not settable.
    EXPECT_EQ(pl1.getView()["Min"], 10.0) << "the levels are still described";
}

TEST_F(ControlsOnFakeTest, UnreadableRegistersLeaveControlsUnsupportedWithTheirTexts) {
    // The fault is in place while the three controls are built, which is when they read the
    // register and decide whether they are supported.
    fake.failingMsr.insert(kLimits);
    std::unique_ptr<CpuControlMsrPl1Pow> pl1;
    std::unique_ptr<CpuControlMsrPl2Pow> pl2;
    std::unique_ptr<CpuControlMsrPl1Tau> tau;
    ASSERT_NO_THROW(pl1 = std::make_unique<CpuControlMsrPl1Pow>(access, *config()));
    ASSERT_NO_THROW(pl2 = std::make_unique<CpuControlMsrPl2Pow>(access, *config()));
    ASSERT_NO_THROW(tau = std::make_unique<CpuControlMsrPl1Tau>(access, *config()));
    EXPECT_EQ(pl1->getView()["currentLevel"], "Get Msr Pl1 Power operation Failed");
    EXPECT_EQ(pl2->getView()["currentLevel"], "Get Msr Pl2 Power operation Failed");
    EXPECT_EQ(tau->getView()["currentLevel"], "Get Msr Pl1 Tau operation Failed");
    // The register is readable again from here on, yet the controls must go on refusing: support
    // is settled at construction and they hold no found value to restore.
    fake.failingMsr.clear();
    EXPECT_FALSE(pl1->setControl(15));
    EXPECT_FALSE(tau->setControl(1));
    pl1->reset();
    pl2->reset();
    tau->reset();
    EXPECT_EQ(writes(), 0u) << "the zero of a failed read is never written back";

    // Units that cannot be had: no levels, nothing offered.
    fake.failingMsr.insert(kUnits);
    CpuControlMsrPl1Pow noUnits(access, *config());
    EXPECT_FALSE(noUnits.isSupported());
    EXPECT_EQ(noUnits.getView()["currentLevel"], "Get Msr Pl1 Power operation Failed");
    CpuControlMsrPl1Tau tauNoUnits(access, *config());
    // The window's own register was read, so the control counts as supported. Its list needs the
    // units, however, so it is empty and even index 0 is refused.
    EXPECT_TRUE(tauNoUnits.isSupported());
    EXPECT_FALSE(tauNoUnits.setControl(0));
    tauNoUnits.reset();
    EXPECT_EQ(limits(), kLimitsValue);
}

// A register fake on which the writes of one register to one processor fault while set.
struct OneProcessorFaults : test::RegisterFake {
    std::pair<std::uint32_t, std::uint32_t> failingWrite{0, 0};  // {processor, register}; 0: none
    HaldenStatus WriteMSR(std::uint32_t cpu, std::uint32_t index, std::uint32_t high,
                          std::uint32_t low) override {
        // Returns before the base class stores anything, so a refused write leaves the old value
        // in place.
        if (failingWrite == std::pair{cpu, index}) return faultStatus;
        return RegisterFake::WriteMSR(cpu, index, high, low);
    }
};

// A package limit of two packages (processors 0 and 16): a level lands on both or on neither, and
// a reset tries both, says when one was left changed, and keeps showing the level in force.
TEST(PackageLimitsOnFakeTest, ASetReachesBothPackagesOrNeitherAndAResetTriesBoth) {
    // A local fake replaces the fixture's, because the override is needed and the register is kept
    // per processor.
    OneProcessorFaults fake;
    telemetry::BindHardware(&fake);
    // Undoes the binding also when an ASSERT leaves the test early. It is declared after the fake,
    // so it runs before the fake is destroyed.
    const struct Unbind {
        ~Unbind() { telemetry::BindHardware(nullptr); }
    } unbind;
    fake.SetMsr(kUnits, kUnitsValue);
    // The second package's PL1: 62 W.
    const std::uint64_t found[] = {kLimitsValue, (kLimitsValue & ~0x7FFFull) | 496};
    // Different values on the two processors show whether a reset returns each package to its own:
    // 520 eighths on one, 62 * 8 = 496 on the other.
    fake.SetMsr(kLimits, found[0], 0);
    fake.SetMsr(kLimits, found[1], 16);
    PlexaAccess access{fake};
    const CpuControlCfgReader config(test::controlConfig());
    // The list names one processor for each package, and they are written in this order. A fault
    // on 16 therefore strikes after 0 has already been changed.
    CpuControlMsrPl1Pow pl1(access, config, {0, 16});
    const auto limits = [&](std::uint32_t cpu) { return fake.msrOnCpu.at({cpu, kLimits}); };
    const std::uint64_t at12W5 = 0x8000 | 100;  // 12.5 W, enabled

    fake.failingWrite = {16, kLimits};
    EXPECT_FALSE(pl1.setControl(12.5));
    EXPECT_EQ(limits(0), found[0]) << "put back after the second package refused";
    EXPECT_EQ(limits(16), found[1]);
    // The set failed as a whole, so the control goes on showing the level found.
    EXPECT_EQ(pl1.getView()["currentLevel"], 65.0);

    fake.failingWrite = {0, 0};
    ASSERT_TRUE(pl1.setControl(12.5));
    EXPECT_EQ(limits(0), (found[0] & ~0xFFFFull) | at12W5);
    EXPECT_EQ(limits(16), (found[1] & ~0xFFFFull) | at12W5);

    // Now the reset fails halfway. Package 0 is back to its own value while package 16 still holds
    // 12.5 W, so reset() returns false and the view stays at 12.5.
    fake.failingWrite = {16, kLimits};
    EXPECT_FALSE(pl1.reset());
    EXPECT_EQ(limits(0), found[0]);
    EXPECT_EQ(limits(16), (found[1] & ~0xFFFFull) | at12W5);
    EXPECT_EQ(pl1.getView()["currentLevel"], 12.5);

    fake.failingWrite = {0, 0};
    // The saved values must outlive the failed attempt, so that a second reset can finish the
    // work.
    EXPECT_TRUE(pl1.reset());
    EXPECT_EQ(limits(0), found[0]);
    EXPECT_EQ(limits(16), found[1]);
    EXPECT_EQ(pl1.getView()["currentLevel"], 65.0);
}

// ---- time window ----

TEST_F(ControlsOnFakeTest, ComputedTimeWindowList) {
    CpuControlMsrPl1Tau tau(access, *config());
    const auto& levels = tau.list().levels;
    ASSERT_EQ(levels.size(), 48u);
    EXPECT_EQ(tau.pl1TauMax(), 48);
    // Four entries for each power of two: 1 to 1.75 in quarters, then 2 to 3.5 in halves, then 4
    // to 7 in whole seconds.
    EXPECT_EQ(std::vector<double>(levels.begin(), levels.begin() + 14),
              (std::vector<double>{1, 1.25, 1.5, 1.75, 2, 2.5, 3, 3.5, 4, 5, 6, 7, 8, 10}));
    // Y 21, Z 3: 2^21 / 1024 = 2048, times 1.75.
    EXPECT_EQ(levels.back(), 3584);
    EXPECT_EQ(tau.initialIndex(), 19) << "28 s: Y 14, Z 3";
    EXPECT_EQ(tau.getView()["currentLevel"], 28.0);
    EXPECT_EQ(tau.getView()["DropDownValue"].size(), 48u);
    EXPECT_EQ(tau.getCurrentLevel(), nullptr);

    ASSERT_TRUE(tau.setControl(5));
    // Index 5 splits into Y = 10 + 5 / 4 = 11 and Z = 5 % 4 = 1.
    EXPECT_EQ((limits() >> 17) & 0x1F, 11u);
    EXPECT_EQ((limits() >> 22) & 0x3, 1u);
    // Compares everything outside bits 23:17, so the PL1 power, its enable bit and the PL2 half
    // are covered too.
    EXPECT_EQ(limits() & ~(0x7Full << 17), kLimitsValue & ~(0x7Full << 17));
    EXPECT_EQ(tau.getView()["currentLevel"], 2.5);

    const std::size_t before = writes();
    EXPECT_FALSE(tau.setControl(-1));
    EXPECT_FALSE(tau.setControl(48));
    EXPECT_EQ(writes(), before);
    // A refused index leaves the last accepted one in force.
    EXPECT_EQ(tau.currentIndex(), 5);
    tau.reset();
    EXPECT_EQ(limits(), kLimitsValue);
}

TEST_F(ControlsOnFakeTest, DirectTimeWindowList) {
    // Algorithm 2 stores the index itself and algorithm 3 the index plus one. A found 7 is thus
    // entry 7 or entry 6. With algorithm 3 a found 0 has no entry, while 10 is the last one; with
    // algorithm 2, 10 is already past the end.
    const struct {
        int algo;
        std::uint64_t found;   // bits 23:17 at construction
        int initialIndex;      // the entry they hold, or 0
        std::uint64_t index4;  // what entry 4 (5 s) writes
    } cases[] = {
        {2, 7, 7, 4}, {3, 7, 6, 5}, {3, 0, 0, 5}, {2, 10, 0, 4}, {3, 10, 9, 5}, {2, 100, 0, 4},
    };
    for (const auto& c : cases) {
        // Replaces the window field alone and leaves the power limits as the fixture set them.
        const std::uint64_t value = (kLimitsValue & ~(0x7Full << 17)) | c.found << 17;
        fake.SetMsr(kLimits, value);
        CpuControlMsrPl1Tau tau(access, *config({{"TauCalcAlgo", c.algo}, {"PL1TauLevels", 10}}));
        EXPECT_EQ(tau.list().levels, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(tau.initialIndex(), c.initialIndex) << "algo " << c.algo << " found " << c.found;
        ASSERT_TRUE(tau.setControl(4));
        EXPECT_EQ((limits() >> 17) & 0x7F, c.index4) << "algo " << c.algo;
        EXPECT_FALSE(tau.setControl(10));
        tau.reset();
        EXPECT_EQ(limits(), value) << "bits found are written back, matched or not";
    }
    // The written count must fit 7 bits.
    CpuControlMsrPl1Tau wide(access, *config({{"TauCalcAlgo", 3}, {"PL1TauLevels", 500}}));
    // 500 entries are asked for, but the highest index, 126, is written as 127, which fills the
    // seven bits. A longer list would spill into bit 24.
    EXPECT_EQ(wide.list().levels.size(), 127u);
    ASSERT_TRUE(wide.setControl(126));
    EXPECT_EQ((limits() >> 17) & 0x7F, 127u);
    // The neighbouring bits above the window are unchanged even with the field full.
    EXPECT_EQ(limits() >> 24, kLimitsValue >> 24);
}

// ---- clock modulation and turbo ----

class PerCoreOnFakeTest : public ControlsOnFakeTest {
  protected:
    // Bit 5 of EAX in CPUID leaf 6 announces the extended duty field. Tests set it before building
    // a control.
    void extended(std::uint32_t cpu, bool on) { fake.cpuid[{cpu, 6}] = {on ? 0x20u : 0x0u, 0, 0, 0}; }
    // Reads the fake's entry for one processor; at() throws if the test never gave that processor
    // the register.
    std::uint64_t clockMod(std::uint32_t cpu) const { return fake.msrOnCpu.at({cpu, kClockMod}); }
};

TEST_F(PerCoreOnFakeTest, ClockModulationEncodings) {
    extended(1, true);
    extended(2, false);
    const std::uint64_t high = 0xDEADull << 32;
    // The low byte 0xB5 has bit 4 set and 5 in bits 3:0, so the duty is 5 * 6.25 = 31.25. The
    // remaining bits are filler that a reset must bring back.
    fake.SetMsr(kClockMod, high | 0xA5A5A5B5, 1);  // enabled, duty index 5 (extended)
    fake.SetMsr(kClockMod, 0, 2);
    CpuControlClockMod ext(1, access, sameProcessor);
    CpuControlClockMod plain(2, access, sameProcessor);
    EXPECT_TRUE(ext.extended());
    EXPECT_EQ(ext.levels().size(), 16u);
    EXPECT_EQ(ext.currentLevel(), 31.25);
    EXPECT_EQ(ext.getView(), json({{"commandInfo", "core_1"},
                                   {"coreId", 1},
                                   {"Action", "Slider"},
                                   {"Min", 0.0},
                                   {"Max", 93.75},
                                   {"Stepsize", 6.25},
                                   {"currentLevel", 31.25},
                                   {"ButtonName", "Set"}}));
    EXPECT_EQ(plain.levels().size(), 8u);
    EXPECT_EQ(plain.getView()["Max"], 87.5);

    // The order of the rows matters. Switching off keeps bits 31:5, so that row has to run while
    // they still hold the found filler; the next row writes them as zero. For `plain`, 37.5 is
    // index 3, shifted left by one and enabled: 0x16.
    const struct {
        CpuControlClockMod* control;
        std::uint32_t cpu;
        double level;
        std::uint64_t expected;
    } cases[] = {
        {&ext, 1, 0, high | 0xA5A5A5A0},  // off: bits 4:0 cleared, 31:5 kept
        {&ext, 1, 37.5, high | 0x16},     // 31:5 written as 0
        {&ext, 1, 93.75, high | 0x1F},   {&plain, 2, 37.5, 0x16}, {&plain, 2, 87.5, 0x1E},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.control->setControl(c.level)) << c.level;
        EXPECT_EQ(clockMod(c.cpu), c.expected) << c.level;
        EXPECT_EQ(c.control->getCurrentLevel(), json({{"coreId", c.cpu}, {"currentLevel", c.level}}));
    }
    const std::size_t before = writes();
    EXPECT_FALSE(plain.setControl(93.75)) << "not in the list without the extended field";
    // 40 lies between the steps 37.5 and 43.75. Unlike the power limits, which accept values
    // between steps, clock modulation takes only levels in its list.
    EXPECT_FALSE(ext.setControl(40));
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(plain.currentLevel(), 87.5);

    ext.reset();
    plain.reset();
    // The filler in bits 31:5 was lost on the way, so this can only come from the saved raw value.
    EXPECT_EQ(clockMod(1), high | 0xA5A5A5B5);
    EXPECT_EQ(clockMod(2), 0u);
    EXPECT_EQ(ext.currentLevel(), 31.25);
}

TEST_F(PerCoreOnFakeTest, ClockModulationFoundOffWithADutyFieldResetsBitExact) {
    extended(0, false);
    // The duty bits hold index 5, but with the enable bit clear the level counts as 0.
    fake.SetMsr(kClockMod, 0x0A, 0);  // enable clear, duty bits set
    CpuControlClockMod control(0, access, sameProcessor);
    EXPECT_EQ(control.currentLevel(), 0);
    ASSERT_TRUE(control.setControl(50));
    // 50 percent is index 4: 4 << 1 is 8, plus the enable bit 0x10.
    EXPECT_EQ(clockMod(0), 0x18u);
    control.reset();
    // Setting level 0 would clear the duty bits as well, so the reset has to write the saved bits
    // and not the level.
    EXPECT_EQ(clockMod(0), 0x0Au);
}

TEST_F(PerCoreOnFakeTest, PerCoreControlsThatCannotReadWriteNothing) {
    extended(0, true);
    // No register on the processor, and a core without a processor.
    CpuControlClockMod unreadable(0, access, sameProcessor);
    CpuControlTurbo turboUnreadable(0, access, sameProcessor);
    // A mapping of -1 leaves the control with no processor to read from, so it is built
    // unsupported.
    CpuControlClockMod noProcessor(3, access, [](std::uint16_t) { return -1; });
    // The registers appear only after the controls were built. From here on a write could succeed,
    // so a zero count shows that the controls themselves hold back.
    fake.SetMsr(kClockMod, 0x1F, 0);
    fake.SetMsr(kMisc, 0, 0);
    for (CpuControlClockMod* c : {&unreadable, &noProcessor}) {
        EXPECT_FALSE(c->isSupported());
        EXPECT_FALSE(c->setControl(50));
        c->reset();
    }
    EXPECT_EQ(turboUnreadable.getView()["currentLevel"], "Disable");
    EXPECT_FALSE(turboUnreadable.setControl(0));
    turboUnreadable.reset();
    EXPECT_EQ(writes(), 0u);
    // The name comes from the core number and does not depend on a processor being found.
    EXPECT_EQ(noProcessor.getView()["commandInfo"], "core_3");
}

TEST_F(PerCoreOnFakeTest, TurboSetsAndRestoresBit38) {
    constexpr std::uint64_t kFound = 0x0000000000850089;
    fake.SetMsr(kMisc, kFound, 4);
    CpuControlTurbo turbo(4, access, sameProcessor);
    EXPECT_TRUE(turbo.isSupported());
    EXPECT_EQ(turbo.getView(), json({{"commandInfo", "core_4"},
                                     {"coreId", 4},
                                     {"Action", "DropDown"},
                                     {"DropDownValue", json::array({"Enable", "Disable"})},
                                     {"currentLevel", "Enable"},
                                     {"ButtonName", "Set"}}));
    // Any level other than 0 disables, negative ones included, and is reported back as 1.
    // Returning to 0 between the rows shows that bit 38 is cleared as well as set.
    const struct {
        std::int32_t level;
        bool disabled;
    } cases[] = {{1, true}, {0, false}, {7, true}, {-3, true}, {0, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(turbo.setControl(c.level));
        EXPECT_EQ(fake.msrOnCpu.at({4, kMisc}), kFound | (c.disabled ? 1ull << 38 : 0)) << c.level;
        EXPECT_EQ(turbo.getCurrentLevel()["currentLevel"], c.disabled ? 1 : 0);
    }
    // The last row left turbo enabled, as it was found, so it is disabled again to give the reset
    // something to undo.
    ASSERT_TRUE(turbo.setControl(1));
    turbo.reset();
    EXPECT_EQ(fake.msrOnCpu.at({4, kMisc}), kFound);
    EXPECT_EQ(turbo.getView()["currentLevel"], "Enable");
}

TEST_F(PerCoreOnFakeTest, ShutdownStepResetsOnlyWhenTheSettingSaysSo) {
    extended(0, true);
    fake.SetMsr(kClockMod, 0, 0);
    fake.SetMsr(kMisc, 0, 0);
    // Held through the common interface, which is what closeCpuControls() takes.
    const std::vector<std::shared_ptr<ICpuControl>> controls = {
        std::make_shared<CpuControlClockMod>(0, access, sameProcessor),
        std::make_shared<CpuControlTurbo>(0, access, sameProcessor),
        std::make_shared<CpuControlMsrPl1Pow>(access, *config())};
    // The casts recover the concrete types, whose setControl() takes different argument types.
    // They are unchecked, so the indices must match the order of the list above.
    ASSERT_TRUE(std::static_pointer_cast<CpuControlClockMod>(controls[0])->setControl(50));
    ASSERT_TRUE(std::static_pointer_cast<CpuControlTurbo>(controls[1])->setControl(1));
    ASSERT_TRUE(std::static_pointer_cast<CpuControlMsrPl1Pow>(controls[2])->setControl(12));
    const auto changed = std::make_tuple(clockMod(0), fake.msrOnCpu.at({0, kMisc}), limits());
    // With false the call must leave the levels in force, and also leave the controls able to
    // reset in the call after it.
    closeCpuControls(controls, false);
    EXPECT_EQ(std::make_tuple(clockMod(0), fake.msrOnCpu.at({0, kMisc}), limits()), changed);
    closeCpuControls(controls, true);
    EXPECT_EQ(std::make_tuple(clockMod(0), fake.msrOnCpu.at({0, kMisc}), limits()),
              std::make_tuple(std::uint64_t{0}, std::uint64_t{0}, kLimitsValue));
}

// ---- on the simulated machine in process ----

class ControlsOnMachineTest : public test::SimulatedMachineFixture {
  protected:
    // Binds the simulated machine in place of the register fake used by the tests above.
    void SetUp() override { BindMachine(); }

    std::unique_ptr<CpuControlCfgReader> config(const json& patch = json::object()) {
        return std::make_unique<CpuControlCfgReader>(test::controlConfig(patch));
    }
    // Every register the controls change, per processor.
    std::vector<std::uint64_t> snapshot() {
        // The power limit is read once, through processor 0, while the other two registers are
        // read for each processor.
        std::vector<std::uint64_t> values = {machine.readMsr(0, kLimits)};
        for (unsigned cpu = 0; cpu < machine.logicalCpuCount(); ++cpu) {
            values.push_back(machine.readMsr(cpu, kClockMod));
            values.push_back(machine.readMsr(cpu, kMisc));
        }
        return values;
    }

    // Shares its name with the `test` namespace. `test::controlConfig` above still resolves,
    // because name lookup before `::` passes over functions.
    platform::MachineTestAccess& test() { return machine.testAccess(); }
    PlexaAccess access{hardware};
};

// Groups one control of each kind for the package with a clock modulation and a turbo control for
// each processor.
struct ControlSet {
    std::vector<std::shared_ptr<CpuControlClockMod>> clockMods;
    std::vector<std::shared_ptr<CpuControlTurbo>> turbos;
    std::shared_ptr<CpuControlMsrPl1Pow> pl1;
    std::shared_ptr<CpuControlMsrPl2Pow> pl2;
    std::shared_ptr<CpuControlMsrPl1Tau> tau;

    // The three package controls share one register, and each restores its own bits, so their
    // order in this list does not affect the result.
    std::vector<std::shared_ptr<ICpuControl>> all() const {
        std::vector<std::shared_ptr<ICpuControl>> v = {pl1, pl2, tau};
        v.insert(v.end(), clockMods.begin(), clockMods.end());
        v.insert(v.end(), turbos.begin(), turbos.end());
        return v;
    }
};

// Each control saves the state it finds while being built, so this has to be called before any
// level is set.
ControlSet makeControls(PlexaAccess& access, const CpuControlCfgReader& config, unsigned cpus) {
    ControlSet set;
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        const auto core = static_cast<std::uint16_t>(cpu);
        set.clockMods.push_back(std::make_shared<CpuControlClockMod>(core, access, sameProcessor));
        set.turbos.push_back(std::make_shared<CpuControlTurbo>(core, access, sameProcessor));
    }
    set.pl1 = std::make_shared<CpuControlMsrPl1Pow>(access, config);
    set.pl2 = std::make_shared<CpuControlMsrPl2Pow>(access, config);
    set.tau = std::make_shared<CpuControlMsrPl1Tau>(access, config);
    return set;
}

TEST_F(ControlsOnMachineTest, AcceptedSequencesResetBitExact) {
    // Clock modulation found on with a duty of its own on one processor.
    machine.writeMsr(3, kClockMod, 0x13);
    // Processor 3 already holds 0x13, enabled with index 3, so the resets cannot pass by simply
    // clearing the register.
    const std::vector<std::uint64_t> before = snapshot();
    const auto cfg = config({{"PL1Min", 4}, {"PL1Max", 200}, {"PL1StepDivisor", 8}});
    // The second pass relies on the first having restored everything, because its new controls
    // take the machine as they find it.
    for (const bool viaShutdown : {false, true}) {
        ControlSet set = makeControls(access, *cfg, machine.logicalCpuCount());
        for (unsigned cpu = 0; cpu < machine.logicalCpuCount(); ++cpu) {
            const double duty = set.clockMods[cpu]->extended() ? 6.25 * (cpu % 16) : 12.5 * (cpu % 8);
            ASSERT_TRUE(set.clockMods[cpu]->setControl(duty)) << cpu;
            // A second, different level follows at once. With the extended field, processor 3's
            // first duty is 18.75, which is the very 0x13 it was found with; the change to 0 makes
            // sure that its reset has work to do.
            ASSERT_TRUE(set.clockMods[cpu]->setControl(duty == 0 ? 50 : 0)) << cpu;
            ASSERT_TRUE(set.turbos[cpu]->setControl(static_cast<std::int32_t>(cpu % 2))) << cpu;
        }
        // Several accepted levels in a row: the reset must return to the value found at
        // construction, not to the one before the last.
        for (double watts : {45.3, 10.0, 120.5}) ASSERT_TRUE(set.pl1->setControl(watts)) << watts;
        for (std::int32_t watts : {60, 90}) ASSERT_TRUE(set.pl2->setControl(watts)) << watts;
        for (std::int32_t index : {0, 47, 5}) ASSERT_TRUE(set.tau->setControl(index)) << index;
        EXPECT_NE(snapshot(), before);
        if (viaShutdown) {
            closeCpuControls(set.all(), false);
            EXPECT_NE(snapshot(), before) << "resetControlsOnClose false leaves the changes";
            closeCpuControls(set.all(), true);
        } else {
            for (const auto& control : set.all()) control->reset();
        }
        EXPECT_EQ(snapshot(), before) << (viaShutdown ? "shutdown step" : "reset");
    }
}

TEST_F(ControlsOnMachineTest, RefusedLevelsReachNoRegister) {
    ControlSet set = makeControls(access, *config(), 2);
    // Recording starts after the controls are built, so the log holds only what the setControl()
    // calls write.
    test().recordMsrWrites(true);
    EXPECT_FALSE(set.pl1->setControl(9.75));
    EXPECT_FALSE(set.pl1->setControl(20));
    EXPECT_FALSE(set.pl2->setControl(40));
    EXPECT_FALSE(set.pl2->setControl(110));
    EXPECT_FALSE(set.tau->setControl(-1));
    EXPECT_FALSE(set.tau->setControl(48));
    // 3.0 lies between 0 and the first step, and 100 lies above the last one.
    EXPECT_FALSE(set.clockMods[1]->setControl(3.0));
    EXPECT_FALSE(set.clockMods[1]->setControl(100));
    EXPECT_TRUE(test().msrWrites().empty());
    // An accepted level on the same machine shows that the recording works, and that one set makes
    // a single write on the processor it is meant for.
    ASSERT_TRUE(set.turbos[1]->setControl(1));
    EXPECT_EQ(test().msrWrites(), (std::vector<platform::MsrWrite>{{1, kMisc, machine.readMsr(1, kMisc)}}));
}

TEST_F(ControlsOnMachineTest, FaultsOfOneDirectionKeepTheDescribedLevel) {
    ControlSet set = makeControls(access, *config(), 1);
    const std::uint64_t found = machine.readMsr(0, kLimits);
    const json pl1View = set.pl1->getView();
    const json tauView = set.tau->getView();
    // A set reads the register, changes its own bits and writes it back. The first pass stops that
    // at the read, the second at the write.
    for (const bool readsFail : {true, false}) {
        if (readsFail) {
            test().failMsrReads(kLimits, true);
        } else {
            test().failMsrWrites(kLimits, true);
        }
        EXPECT_FALSE(set.pl1->setControl(12));
        EXPECT_FALSE(set.pl2->setControl(60));
        EXPECT_FALSE(set.tau->setControl(3));
        // A reset during the fault must not upset the description either.
        set.pl1->reset();
        // Both faults are cleared, whichever was on, because the checks below have to read the
        // register.
        test().failMsrReads(kLimits, false);
        test().failMsrWrites(kLimits, false);
        EXPECT_EQ(set.pl1->getView(), pl1View) << "the description shows what the hardware holds";
        EXPECT_EQ(set.tau->getView(), tauView);
        EXPECT_EQ(machine.readMsr(0, kLimits), found);
    }
    // These two registers fault on writes alone, so the levels read at construction stay valid and
    // must still be shown.
    test().failMsrWrites(kClockMod, true);
    test().failMsrWrites(kMisc, true);
    const double duty = set.clockMods[0]->currentLevel();
    EXPECT_FALSE(set.clockMods[0]->setControl(50));
    EXPECT_FALSE(set.turbos[0]->setControl(1));
    EXPECT_EQ(set.clockMods[0]->currentLevel(), duty);
    EXPECT_EQ(set.turbos[0]->getView()["currentLevel"], "Enable");

    // Faulting at construction: unsupported with the failure texts, nothing raised.
    test().failMsr(kLimits, true);
    ControlSet blind = makeControls(access, *config(), 1);
    EXPECT_EQ(blind.pl1->getView()["currentLevel"], "Get Msr Pl1 Power operation Failed");
    EXPECT_EQ(blind.pl2->getView()["currentLevel"], "Get Msr Pl2 Power operation Failed");
    EXPECT_EQ(blind.tau->getView()["currentLevel"], "Get Msr Pl1 Tau operation Failed");
    test().failMsr(kLimits, false);
}

TEST_F(ControlsOnMachineTest, ThePowerModelFollowsALoweredLimit) {
    // Loads every processor fully, so that the power drawn is held down by a limit and not by a
    // lack of work.
    test().setBusy(std::vector<double>(machine.logicalCpuCount(), 1.0));
    CpuControlMsrPl1Pow pl1(access, *config());
    Run(5);
    // Guards the rest of the test: if the machine drew less than 15 W by itself, lowering the
    // limit would prove nothing.
    ASSERT_GT(machine.power().averageW, 25.0);
    ASSERT_TRUE(pl1.setControl(15));
    // The average takes time to fall to the new limit, hence the much longer run than before.
    Run(300);
    EXPECT_NEAR(machine.power().averageW, 15.0, 0.5);
    // Has to come before the next part, or the 15 W limit would be the lower one and hide the 18
    // W.
    pl1.reset();

    // The hub's copy holds the package too: the lower of the two limits wins.
    CpuControlMmioPl1Pow mmio(access, *config());
    ASSERT_TRUE(mmio.setControl(18));
    Run(300);
    EXPECT_NEAR(machine.power().averageW, 18.0, 0.5);
    mmio.reset();
    Run(60);
    // With both limits back, the power climbs above 25 W again, so the resets take effect in the
    // model as well as in the registers.
    EXPECT_GT(machine.power().averageW, 25.0);
}

TEST_F(ControlsOnMachineTest, SettableLockBitsStopTheirRegistersWrites) {
    // The base address is read from PCI configuration space. Its low four bits are masked off, as
    // they are not part of the address.
    const std::uint64_t mchbar = machine.readPciConfig(0, 0, 0, 0x48, 4) & ~0xFull;
    const std::uint64_t lock = 1ull << 63;
    // The lock is set before any control is built, so the controls meet registers that are already
    // locked.
    machine.writePhysical(mchbar + 0x59A0, 8, machine.readPhysical(mchbar + 0x59A0, 8) | lock);
    machine.writeMsr(0, 0x65C, machine.readMsr(0, 0x65C) | lock);
    // Read after locking, so the value to compare with includes bit 63.
    const std::uint64_t mmioFound = machine.readPhysical(mchbar + 0x59A0, 8);
    const std::uint64_t systemFound = machine.readMsr(0, 0x65C);
    CpuControlMmioPl1Pow mmioPl1(access, *config());
    CpuControlMmioPl2Pow mmioPl2(access, *config());
    CpuControlMmioPL1Status mmioStatus(access);
    CpuControlPsysPl1Pow psysPl1(access, *config());
    CpuControlPsysPL2Status psysStatus(access);
    CpuControlMmioPl1Tau tau(access, *config());
    test().recordMsrWrites(true);
    EXPECT_FALSE(mmioPl1.setControl(15));
    // The one lock bit covers the whole register, so PL2 is refused just like PL1.
    EXPECT_FALSE(mmioPl2.setControl(60));
    EXPECT_FALSE(mmioStatus.setControl(1));
    EXPECT_FALSE(psysPl1.setControl(15));
    EXPECT_FALSE(psysStatus.setControl(1));
    // Covers the platform limit, which is a model-specific register. The memory-mapped one does
    // not appear in this log and is compared by value in the next line.
    EXPECT_TRUE(test().msrWrites().empty());
    EXPECT_EQ(machine.readPhysical(mchbar + 0x59A0, 8), mmioFound);
    EXPECT_EQ(machine.readMsr(0, 0x65C), systemFound);
    ASSERT_TRUE(tau.setControl(3)) << "the lock leaves the time window free";
    // The accepted window really reached the locked register, so the refusals above were not
    // caused by an unreachable address.
    EXPECT_NE(machine.readPhysical(mchbar + 0x59A0, 8), mmioFound);
    tau.reset();
    EXPECT_EQ(machine.readPhysical(mchbar + 0x59A0, 8), mmioFound);
}

}  // namespace
}  // namespace vorn
