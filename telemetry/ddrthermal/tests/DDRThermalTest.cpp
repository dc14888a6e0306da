// The memory thermal library against a register fake: the register map, DIMM values,
// configuration words, memory frequencies, the sideband, and the DRAM power operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/ddrthermal/DDRThermal.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "testing/KeyValueList.h"
#include "testing/RegisterFake.h"

namespace {

using telemetry::PciBdf;
using vorn::test::KeyValueList;
using vorn::test::RegisterFake;

constexpr std::uint32_t kHostBridge = PciBdf(0, 0, 0);
// The fake's log spells out full addresses, so the "0xfed1..." strings in the tests below depend
// on this base.
constexpr std::uint64_t kMch = 0xFED10000;

// Puts the library on a fake whose registers start at zero, so a test sets only the ones it cares
// about. Initialisation is left to each test, because some change registers first or expect it to
// fail.
class DDRThermalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.faultStatus = 5;  // these cases see a fault passed on as 5
        ddrthermal::ResetLibraryForTesting();
        // Bit 0 is the enable bit; without it the library takes no base from this register.
        fake.SetPci(kHostBridge, 0x48, kMch | 1, 8);
        // The sideband's command, data and upper address registers, in that order.
        fake.SetPci(kHostBridge, 0xD0, 0, 4);
        fake.SetPci(kHostBridge, 0xD4, 0, 4);
        fake.SetPci(kHostBridge, 0xD8, 0, 4);
        // The map mixes kinds of value: configuration offsets, MSR numbers and ports as well as
        // memory-mapped offsets. The threshold lets through only the last kind.
        for (const auto& key : ddrthermal::kRegisterKeys) {
            if (key.defaultValue >= 0x4000) fake.SetMmio(kMch + key.defaultValue, 0);
        }
        // The high dword of the power limit has no key of its own; the library reaches it as the
        // limit's offset plus 4.
        fake.SetMmio(kMch + 0x58E4, 0);
        fake.SetMmio(kMch + 0x7094, 0);
        // The key table covers only the first register of each per-DIMM or per-channel group.
        // These loops add the rest: eight threshold words, and four channels of temperatures and
        // throttle durations.
        for (unsigned i = 1; i < 8; ++i) fake.SetMmio(kMch + 0x5890 + 4 * i, 0);
        for (unsigned i = 1; i < 4; ++i) {
            fake.SetMmio(kMch + 0x58B0 + 4 * i, 0);
            fake.SetMmio(kMch + 0x58C0 + 8 * i, 0);
        }
        fake.SetMmio(kMch + 0x58D8, 0);
        // Units of 1/8 W and 1/1024 s, the same as the fixed memory-mapped ones, so one limit word
        // decodes alike through either path.
        fake.SetMsr(0x606, 0x000A0003);
        fake.SetMsr(0x618, 0);
        fake.SetMsr(0x61B, 0);
        telemetry::BindHardware(&fake);
    }
    // The fake is a member of the fixture and is destroyed after this, so the binding must not
    // outlast the test.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    void Init() { ASSERT_EQ(InitDDRThermal(nullptr), 1u); }

    RegisterFake fake;
};

TEST_F(DDRThermalTest, RegisterMapDefaultsAndOverrides) {
    EXPECT_EQ(ddrthermal::kRegisterKeyCount, 35u);
    // MEM_FREQ appears twice and the later entry wins, so it ends as 0x5E08. The unknown key is
    // passed over without failing the call.
    const KeyValueList list(
        {{"MCHBAR", 0x50}, {"MEM_FREQ", 0x1}, {"mem_freq", 0x2}, {"NOT_A_KEY", 3}, {"MEM_FREQ", 0x5E08}});
    // The base sits 0x10000 higher at the overridden offset, so the resulting address tells which
    // register it came from.
    fake.SetPci(kHostBridge, 0x50, (kMch + 0x10000) | 1, 8);
    ASSERT_EQ(InitDDRThermal(list.head()), 1u);
    EXPECT_EQ(fake.Count("pcir 0x0 0x50"), 1u);
    EXPECT_EQ(fake.Count("pcir 0x0 0x48"), 0u);
    EXPECT_EQ(ddrthermal::State().mchBase, kMch + 0x10000);
    EXPECT_EQ(ddrthermal::State().registers.MEM_FREQ, 0x5E08u);
    // A key the list doesn't mention keeps its default.
    EXPECT_EQ(ddrthermal::State().registers.DIMM_TEMPERATURE, 0x58B0u);
}

TEST_F(DDRThermalTest, ABarWithItsEnableBitClearStartsAndReadsNothingThroughIt) {
    fake.SetPci(kHostBridge, 0x48, kMch, 8);  // bar not enabled
    fake.SetMmio(kMch + 0x58B0, 0x00005A50);
    // Taking 1 off the register without testing the bit would give this base. A plausible
    // temperature is planted there so that such a read would be noticed.
    fake.SetMmio(kMch - 1 + 0x58B0, 0x00005A50);
    fake.SetMsr(0x618, std::uint64_t{0x00DC0140} << 32 | 320);
    ASSERT_EQ(InitDDRThermal(nullptr), 1u);
    // Initialisation still succeeds, with a base of 0 that marks the memory-mapped registers as
    // out of reach.
    EXPECT_EQ(ddrthermal::State().mchBase, 0u);
    double temperature = -1;
    EXPECT_EQ(GetDDRdimmTemperartureMmio(0, 0, 0, &temperature), 5u);
    EXPECT_EQ(temperature, -1.0);
    DDRRAPLLimits limits{};
    EXPECT_EQ(GetDDRRaplLimitsMmio(0, &limits), 5u);
    // The refusal comes before the hardware: no access was even tried.
    EXPECT_EQ(fake.Count("mmior"), 0u);
    ASSERT_EQ(GetDDRRaplLimitsMsr(0, &limits), 1u);  // the registers need no bar
    EXPECT_DOUBLE_EQ(limits.power1, 40.0);
}

TEST_F(DDRThermalTest, InitialisationFailures) {
    fake.failPci = true;
    EXPECT_EQ(InitDDRThermal(nullptr), 5u);
    fake.failPci = false;
    // The second failure is in starting the hardware access itself rather than in reading the
    // base.
    fake.initStatus = 5;
    EXPECT_EQ(InitDDRThermal(nullptr), 5u);
    double temperature = 0;
    EXPECT_EQ(GetDDRdimmTemperartureMmio(0, 0, 0, &temperature), 5u);  // never initialised
    EXPECT_EQ(fake.Count("mmior"), 0u);
}

TEST_F(DDRThermalTest, DimmTemperaturesStatusAndThresholds) {
    Init();
    // Temperatures are bytes in half degrees, one per DIMM: 0x50 is 80 counts or 40 C, and 0x5A is
    // 90 counts or 45 C.
    fake.SetMmio(kMch + 0x58B0, 0x00005A50);
    fake.SetMmio(kMch + 0x58B4, 0x00003C00);
    // Two-bit fields, 0, 1, 2 and 3 from the bottom up. Channel 0 takes the lowest two; channel 1
    // is expected to read 0, so the 2 and 3 must not be taken for its DIMMs.
    fake.SetMmio(kMch + 0x588C, 0x000000E4);
    // Only the low byte is the hottest temperature: 0x5C is 92 counts, 46 C. The other bytes are
    // filled to show that they are ignored.
    fake.SetMmio(kMch + 0x58B8, 0x1234565C);
    fake.SetMmio(kMch + 0x5890 + 4 * 3, 0x64FF5A50);  // channel 1, dimm 1
    const struct {
        std::uint8_t channel, dimm;
        double temperature;
        std::uint32_t status;
    } cases[] = {{0, 0, 40.0, 0}, {0, 1, 45.0, 1}, {1, 0, 0.0, 0}, {1, 1, 30.0, 0}};
    for (const auto& c : cases) {
        double temperature = -1;
        std::uint32_t status = 9;
        ASSERT_EQ(GetDDRdimmTemperartureMmio(0, c.channel, c.dimm, &temperature), 1u);
        EXPECT_DOUBLE_EQ(temperature, c.temperature) << int{c.channel} << "/" << int{c.dimm};
        ASSERT_EQ(GetDDRdimmStatusMmio(0, c.channel, c.dimm, &status), 1u);
        EXPECT_EQ(status, c.status) << int{c.channel} << "/" << int{c.dimm};
    }
    double hottest = 0;
    ASSERT_EQ(GetDDRdimmHotestAbsoluteMmio(0, &hottest), 1u);
    EXPECT_DOUBLE_EQ(hottest, 46.0);
    // The bytes of 0x64FF5A50 from the lowest up, in half degrees; 0xFF gives the largest value,
    // 127.5.
    const double thresholds[] = {40.0, 45.0, 127.5, 50.0};
    for (std::uint8_t byte = 0; byte < 4; ++byte) {
        double threshold = 0;
        ASSERT_EQ(GetDdrTempThresholdMmio(0, 1, 1, byte, &threshold), 1u);
        EXPECT_DOUBLE_EQ(threshold, thresholds[byte]);
    }
}

TEST_F(DDRThermalTest, APollReadsEachStatusRegisterOnceAndItsCountersAfresh) {
    Init();
    fake.SetMmio(kMch + 0x58B0, 0x00005A50);  // channel 0: module 0 at 40 C, module 1 at 45 C
    fake.SetMsr(0x618, std::uint64_t{0x00DC0140} << 32 | 320);
    // Drops what initialisation logged, so the counts below belong to the polls alone.
    fake.log.clear();
    double module0 = 0, module1 = 0, duration = 0;
    DDRRAPLLimits limits{};
    {
        // Replies are shared only while this scope lives, so the block's end matters as much as
        // its start.
        const plexa::PollScope poll;
        ASSERT_EQ(GetDDRdimmTemperartureMmio(0, 0, 0, &module0), 1u);
        ASSERT_EQ(GetDDRdimmTemperartureMmio(0, 0, 1, &module1), 1u);
        ASSERT_EQ(GetDDRRaplLimitsMsr(0, &limits), 1u);  // both halves of the limit register
        ASSERT_EQ(GetDDRThrottleDurationMmmio(0, 0, 0, &duration), 1u);
        ASSERT_EQ(GetDDRThrottleDurationMmmio(0, 0, 1, &duration), 1u);
    }
    EXPECT_DOUBLE_EQ(module0, 40.0);
    EXPECT_DOUBLE_EQ(module1, 45.0) << "each module its own byte of the shared reply";
    EXPECT_DOUBLE_EQ(limits.power1, 40.0);
    EXPECT_DOUBLE_EQ(limits.window2, 28.0);
    EXPECT_EQ(fake.Count("mmior 0xfed158b0 "), 1u);
    // The limits getter decodes this register four times, twice for windows and twice for powers,
    // from a single access.
    EXPECT_EQ(fake.Count("msrr 0x618 "), 1u);
    // Both DIMMs' durations are in the same word, yet it is read twice because it is a counter.
    EXPECT_EQ(fake.Count("mmior 0xfed158c0 "), 2u) << "a counter is read for each value";

    // 0x52 is 82 counts. A reply kept beyond the first poll would still say 40.
    fake.SetMmio(kMch + 0x58B0, 0x00005A52);  // module 0 at 41 C
    {
        const plexa::PollScope poll;
        ASSERT_EQ(GetDDRdimmTemperartureMmio(0, 0, 0, &module0), 1u);
    }
    EXPECT_DOUBLE_EQ(module0, 41.0) << "the next poll reads again";
    EXPECT_EQ(fake.Count("mmior 0xfed158b0 "), 2u);
}

TEST_F(DDRThermalTest, IndicesOutsideTheFieldsAreRefusedBeforeAnyRead) {
    Init();
    double value = -1;
    std::uint32_t word = 7;
    EXPECT_EQ(GetDDRdimmTemperartureMmio(0, 4, 0, &value), 2u);
    EXPECT_EQ(GetDDRdimmTemperartureMmio(0, 0, 2, &value), 2u);
    EXPECT_EQ(GetDDRdimmStatusMmio(0, 4, 0, &word), 2u);
    EXPECT_EQ(GetDDRdimmStatusMmio(0, 0, 2, &word), 2u);
    EXPECT_EQ(GetDdrTempThresholdMmio(0, 0, 0, 4, &value), 2u);
    EXPECT_EQ(GetDDRPowerBudgetMmio(0, 0, 2, 0, &value), 2u);
    EXPECT_EQ(GetDDRminPowerBudgetMmmio(0, 4, &value), 2u);
    EXPECT_EQ(GetDdrPowerThreshold(0, 255, 0, 0, &value), 2u);
    EXPECT_EQ(GetDDRThrottleDurationMmmio(0, 4, 0, &value), 2u);
    EXPECT_EQ(GetDDRThrottleDurationMmmio(0, 0, 2, &value), 2u);
    // Bit 32 lies beyond the register, and in the next call the low bit is above the high one;
    // both ranges are refused.
    EXPECT_EQ(MEMSideBandRead(1, 3, 32, 0, 6, &word), 2u);
    EXPECT_EQ(MEMSideBandRead(1, 3, 3, 4, 6, &word), 2u);
    EXPECT_EQ(fake.Count("mmior"), 0u);
    EXPECT_EQ(fake.Count("pciw"), 0u);
    // The outputs still hold their starting values, so a refusal writes nothing.
    EXPECT_DOUBLE_EQ(value, -1);
    EXPECT_EQ(word, 7u);
}

TEST_F(DDRThermalTest, ConfigurationWordsKeepTheCallersOtherBits) {
    Init();
    fake.SetMmio(kMch + 0x5880, 0xFF);
    fake.SetMmio(kMch + 0x4CB0, 0x1234ABCD);
    fake.SetMmio(kMch + 0x6204, 0xCAFEF00D);
    std::uint32_t ptm = 0xABCDEF12, pdwn = 0x55550000, haverine = 0;
    ASSERT_EQ(GetDdrPtmCtlStatus(0, &ptm), 1u);
    // Only the low 7 bits come from the register. Its bit 7 is set but the caller's is clear, and
    // the result keeps the caller's.
    EXPECT_EQ(ptm, 0xABCDEF7Fu);
    ASSERT_EQ(GetPmPdwnConfig(0, &pdwn), 1u);
    // The low 16 bits are replaced; the register's upper half, 0x1234, is dropped in favour of the
    // caller's 0x5555.
    EXPECT_EQ(pdwn, 0x5555ABCDu);
    ASSERT_EQ(GetDDRHaverineStatusMmmio(0, &haverine), 1u);
    EXPECT_EQ(haverine, 0xCAFEF00Du);
    fake.failingMmio.insert(kMch + 0x5880);
    ptm = 1;
    EXPECT_EQ(GetDdrPtmCtlStatus(0, &ptm), 5u);
    EXPECT_EQ(ptm, 1u);
}

TEST_F(DDRThermalTest, MemoryFrequencies) {
    Init();
    // Each case fills one source and leaves the others zero: algorithms 1 and 3 use the frequency
    // register, 2 the sideband's data and 4 the register at 0x7094. Reading the wrong source would
    // give another frequency.
    const struct {
        std::int32_t algo;
        std::uint32_t memFreq, sideband, fixed;
        std::uint32_t expected;
    } cases[] = {
        {1, 0x0000000C, 0, 0, 3200}, {1, 0x0000011C, 0, 0, 2500}, {2, 0, 4u << 20, 0, 1866},
        {2, 0, 0, 0, 800},           {3, 0x00000018, 0, 0, 3200}, {3, 0x00010118, 0, 0, 2500},
        {4, 0, 0, 24u << 24, 3201},
    };
    for (const auto& c : cases) {
        fake.SetMmio(kMch + 0x5E04, c.memFreq);
        fake.SetPci(kHostBridge, 0xD4, c.sideband, 4);
        fake.SetMmio(kMch + 0x7094, c.fixed);
        std::uint32_t frequency = 0;
        ASSERT_EQ(GetMemoryFrequency(c.algo, 0, &frequency), 1u) << c.algo;
        EXPECT_EQ(frequency, c.expected) << "algo " << c.algo;
    }
    std::uint32_t frequency = 77;
    // An unknown algorithm is a plain failure (5), not the invalid argument (2) that a bad index
    // gives, and the output is left alone.
    EXPECT_EQ(GetMemoryFrequency(5, 0, &frequency), 5u);
    EXPECT_EQ(GetMemoryFrequency(0, 0, &frequency), 5u);
    EXPECT_EQ(frequency, 77u);
}

TEST_F(DDRThermalTest, SidebandUsesConfigurationWritesOnTheHostBridge) {
    Init();
    fake.SetPci(kHostBridge, 0xD4, 0x00300000, 4);
    std::uint32_t value = 0;
    fake.log.clear();
    ASSERT_EQ(MEMSideBandRead(1, 0x08, 22, 20, 6, &value), 1u);
    // Bits 20 to 22 of 0x00300000, shifted down, are 3.
    EXPECT_EQ(value, 3u);
    // The command packs the opcode (06), port (01) and register (08) above a fixed low byte. It
    // has to be written before the data register is read.
    EXPECT_EQ(fake.log, (std::vector<std::string>{"pciw 0xd0 0x60108f0", "pcir 0x0 0xd4"}));
    fake.log.clear();
    // A register above 0xFF is split: 0x100 goes to the upper address register first, and 0xD8
    // into the command. The full range 31 to 0 also checks that the mask copes with all 32 bits.
    ASSERT_EQ(MEMSideBandRead(7, 0x1D8, 31, 0, 6, &value), 1u);
    EXPECT_EQ(value, 0x00300000u);
    EXPECT_EQ(fake.log,
              (std::vector<std::string>{"pciw 0xd8 0x100", "pciw 0xd0 0x607d8f0", "pcir 0x0 0xd4"}));
    fake.log.clear();
    std::uint32_t frequency = 0;
    ASSERT_EQ(GetMemoryFrequency(2, 1, &frequency), 1u);  // channel 1: port 7
    EXPECT_EQ(fake.log.front(), "pciw 0xd0 0x60703f0");
}

TEST_F(DDRThermalTest, DramPowerLimitsFromMchAndMsr) {
    Init();
    // 0x140 is 320 counts, 40 W; exponent 14 and fraction 3 make 1.75 * 16384 / 1024 = 28 s.
    fake.SetMmio(kMch + 0x58E0, 0x00DC0140);
    fake.SetMmio(kMch + 0x58E4, 0x00000050);
    DDRRAPLLimits limits{};
    ASSERT_EQ(GetDDRRaplLimitsMmio(0, &limits), 1u);
    EXPECT_DOUBLE_EQ(limits.power1, 40.0);
    EXPECT_DOUBLE_EQ(limits.window1, 28.0);
    EXPECT_DOUBLE_EQ(limits.power2, 10.0);
    // With both window fields zero the result is one time unit, not 0.
    EXPECT_DOUBLE_EQ(limits.window2, 1.0 / 1024);
    EXPECT_DOUBLE_EQ(ddrthermal::State().pl1TimeWindow, 28.0);

    // The halves are unlike on purpose: only the high dword has window fields, so mixing up low
    // and high would swap the two windows.
    fake.SetMsr(0x618, std::uint64_t{0x00DC0140} << 32 | 320);
    DDRRAPLLimits msr{};
    ASSERT_EQ(GetDDRRaplLimitsMsr(0, &msr), 1u);
    EXPECT_DOUBLE_EQ(msr.power1, 40.0);
    EXPECT_DOUBLE_EQ(msr.window1, 1.0 / 1024);
    EXPECT_DOUBLE_EQ(msr.power2, 40.0);
    EXPECT_DOUBLE_EQ(msr.window2, 28.0);
    // Without the units the limits can't be scaled, so the failure is passed on.
    fake.failingMsr.insert(0x606);
    EXPECT_EQ(GetDDRRaplLimitsMsr(0, &msr), 5u);
}

TEST_F(DDRThermalTest, BudgetsThresholdsAndThrottleCounter) {
    Init();
    fake.SetMmio(kMch + 0x58D0 + 8 + 4, 0x10203040);  // channel 1, dimm 1
    // Channel 3 is the top byte, 0x08, which makes 1 W.
    fake.SetMmio(kMch + 0x5888, 0x08101820);
    fake.SetMmio(kMch + 0x5890 + 4 * 2, 0x00000050);  // channel 1, dimm 0
    // The high dword is all ones, to show that none of it reaches the count.
    fake.SetMsr(0x61B, 0xFFFF'FFFF'0000'1234);
    double value = 0;
    ASSERT_EQ(GetDDRPowerBudgetMmio(0, 1, 1, 2, &value), 1u);
    EXPECT_DOUBLE_EQ(value, 0x20 * 0.125);
    ASSERT_EQ(GetDDRminPowerBudgetMmmio(0, 3, &value), 1u);
    EXPECT_DOUBLE_EQ(value, 0x08 * 0.125);
    ASSERT_EQ(GetDdrPowerThreshold(0, 1, 0, 0, &value), 1u);
    EXPECT_DOUBLE_EQ(value, 10.0);
    std::uint32_t count = 0;
    ASSERT_EQ(GetDDRThrottleCounterMsr(0, &count), 1u);
    EXPECT_EQ(count, 0x1234u);
    EXPECT_EQ(fake.Count("msrr 0x61b 0x0"), 1u);  // on CPU 0
}

TEST_F(DDRThermalTest, ThrottleTimesAreDeltasModuloTheCounterWidth) {
    Init();
    double duration = -1;
    // The words carry DIMM 1's counter in the high half. The steps are a baseline, then 0x800
    // counts (2 s), 0xF000 counts (60 s), and 0x800 again across the 16-bit wrap.
    const struct {
        std::uint32_t word;
        double expected;
    } dimm1[] = {{0x0400u << 16, 0.0}, {0x0C00u << 16, 2.0}, {0xFC00u << 16, 60.0}, {0x0400u << 16, 2.0}};
    for (const auto& c : dimm1) {
        fake.SetMmio(kMch + 0x58C0 + 8, c.word);
        ASSERT_EQ(GetDDRThrottleDurationMmmio(0, 1, 1, &duration), 1u);
        EXPECT_DOUBLE_EQ(duration, c.expected) << std::hex << c.word;
    }
    ASSERT_EQ(GetDDRThrottleDurationMmmio(0, 1, 0, &duration), 1u);  // its own first sample
    EXPECT_DOUBLE_EQ(duration, 0.0);

    double time = -1;
    fake.SetMmio(kMch + 0x58EC, 0xFFFFFC00);
    ASSERT_EQ(GetRaplPerfStatus(0, &time), 1u);
    EXPECT_DOUBLE_EQ(time, 0.0);
    // 0x400 counts up to the wrap and 0x400 beyond it: 2048 / 1024 = 2 s.
    fake.SetMmio(kMch + 0x58EC, 0x00000400);
    ASSERT_EQ(GetRaplPerfStatus(0, &time), 1u);
    EXPECT_DOUBLE_EQ(time, 2.0);
}

TEST_F(DDRThermalTest, EnergyBaselinePowerAndMovingAverage) {
    fake.SetMmio(kMch + 0x58E0, 0x00DC0140);  // PL1 window 28 s
    Init();
    DdrEnergyReading reading{};
    // 4096 counts short of the wrap, so the next sample has to cross it.
    fake.SetMmio(kMch + 0x58E8, 0xFFFFF000);
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    EXPECT_DOUBLE_EQ(reading.power, 0.0);  // the baseline only
    EXPECT_DOUBLE_EQ(reading.energy, 0xFFFFF000 / 16384.0);
    EXPECT_DOUBLE_EQ(reading.ewma, 0.0);

    fake.Advance(500);
    fake.SetMmio(kMch + 0x58E8, 0x00001000);  // 8192 counts later, across the wrap: 0.5 J
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    EXPECT_DOUBLE_EQ(reading.power, 1.0);
    EXPECT_DOUBLE_EQ(reading.ewma, 1.0);  // the first power seeds the average

    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);  // no time passed
    EXPECT_DOUBLE_EQ(reading.power, 0.0);
    // No time means no weight: the average holds although the power reads 0.
    EXPECT_DOUBLE_EQ(reading.ewma, 1.0);

    fake.Advance(1400);
    // Integer division drops part of a count, leaving 68812, so the power is a little under 3 W
    // and is compared with a tolerance.
    fake.SetMmio(kMch + 0x58E8, 0x00001000 + 3 * 1400 * 16384 / 1000);  // 3 W for 1.4 s
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    EXPECT_NEAR(reading.power, 3.0, 1e-3);
    // The weight is 1400 / 28000 = 0.05, which brings the average to about 1.1 W.
    EXPECT_NEAR(reading.ewma, 1.0 + (reading.power - 1.0) * 1400.0 / 28000.0, 1e-12);
}

// The counter is timed by the clock as of its read, wherever the host holds the caller up: a
// counter that runs at 32 counts a ms (1.953125 W) reads 1.953125 W one second after the baseline.
// Each sample brackets its read with two clock reads; the holds are per clock answer, in order.
TEST_F(DDRThermalTest, AHostThatHoldsTheCallerUpDoesNotSkewTheEnergyInterval) {
    fake.SetMmio(kMch + 0x58E0, 0x00DC0140);  // PL1 window 28 s
    Init();
    struct Case {
        const char* name;
        std::vector<std::uint64_t> before;  // ms held before each clock answer
        std::vector<std::uint64_t> after;   // and after it
    };
    const Case cases[] = {
        {"between the baseline's counter and its clock", {0, 160}, {}},
        {"between the sample's counter and its clock", {0, 0, 0, 160}, {}},
        {"between the baseline's clock and its counter", {}, {160}},
        {"between the sample's clock and its counter", {}, {0, 0, 160}},
        {"on every try, less each time", {0, 90, 0, 60, 0, 30, 0, 0, 0, 50, 0, 20}, {}},
    };
    for (const Case& c : cases) {
        // Makes the first call of each case a new baseline without initialising again.
        ddrthermal::State().haveEnergySample = false;
        fake.SetMmio(kMch + 0x58E8, 0);
        // The counter moves with the fake's clock, so a hold between the counter and clock reads
        // changes the count as it would on a real machine.
        fake.mmioCountsPerMs[kMch + 0x58E8] = 32;
        fake.heldBeforeTimeReadMs = c.before;
        fake.heldAfterTimeReadMs = c.after;
        // The holds are picked by the number of the clock read, so it restarts with each case.
        fake.timeReads = 0;
        DdrEnergyReading reading{};
        ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u) << c.name;
        // 32000 counts are 1.953125 J, and over one second the same number of watts.
        fake.Advance(1000);
        ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u) << c.name;
        char text[32];
        // Six decimals leave no room for an interval off by even a millisecond, which would shift
        // the power by about 0.002 W.
        std::snprintf(text, sizeof(text), "%.6f", reading.power);
        EXPECT_EQ(std::string(text), "1.953125") << c.name;
    }
}

TEST_F(DDRThermalTest, EnergyWithAnInvalidWindowReportsNoAverage) {
    // Exponent 10 gives 1024 / 1024 = 1 s, right on the boundary, which counts as too short.
    fake.SetMmio(kMch + 0x58E0, 10u << 17 | 0x50);  // window exactly 1 s
    Init();
    DdrEnergyReading reading{};
    fake.SetMmio(kMch + 0x58E8, 0);
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    fake.Advance(500);
    fake.SetMmio(kMch + 0x58E8, 8192);
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
    EXPECT_DOUBLE_EQ(reading.power, 1.0);
    EXPECT_DOUBLE_EQ(reading.ewma, 0.0);
    EXPECT_DOUBLE_EQ(ddrthermal::State().pl1TimeWindow, 1.0);
    fake.failTime = true;
    // A clock that can't be read fails the whole reading, unlike the short window, which only
    // costs the average.
    EXPECT_EQ(GetDdrEnergyStatus(0, &reading), 5u);
}

// A window that turns too short (1 s) after an average was taken has no average (0): the one taken
// before would stand for everything drawn under the short window. Given a window again, the
// average starts afresh at the power, as the first one did.
TEST_F(DDRThermalTest, EnergyUnderAWindowTooShortHasNoAverage) {
    fake.SetMmio(kMch + 0x58E0, 0x00DC0140);  // PL1 window 28 s
    Init();
    DdrEnergyReading reading{};
    std::uint32_t counter = 0;
    // Plays one second at the given power and returns power and average as text. The wattages used
    // here give whole counts, so the text can be compared exactly.
    const auto second = [&](double watts) {
        counter += static_cast<std::uint32_t>(watts * 16384);
        fake.Advance(1000);
        fake.SetMmio(kMch + 0x58E8, counter);
        EXPECT_EQ(GetDdrEnergyStatus(0, &reading), 1u);
        char text[32];
        std::snprintf(text, sizeof(text), "%.6f %.6f", reading.power, reading.ewma);
        return std::string(text);
    };
    fake.SetMmio(kMch + 0x58E8, counter);
    ASSERT_EQ(GetDdrEnergyStatus(0, &reading), 1u);  // the baseline
    EXPECT_EQ(second(2.0), "2.000000 2.000000");
    EXPECT_EQ(second(2.0), "2.000000 2.000000");
    fake.SetMmio(kMch + 0x58E0, 10u << 17 | 0x50);  // window exactly 1 s
    DDRRAPLLimits limits{};
    // The stored window changes only through this call. An energy reading goes to the register
    // itself only while no window is stored.
    ASSERT_EQ(GetDDRRaplLimitsMmio(0, &limits), 1u);
    EXPECT_EQ(second(3.0), "3.000000 0.000000");
    EXPECT_EQ(second(4.5), "4.500000 0.000000");
    fake.SetMmio(kMch + 0x58E0, 0x00DC0140);
    ASSERT_EQ(GetDDRRaplLimitsMmio(0, &limits), 1u);
    // Starts at the new power. Had the earlier 2 W average survived, this would read 3.0, which is
    // 2 + 28 / 28.
    EXPECT_EQ(second(30.0), "30.000000 30.000000");
    EXPECT_EQ(second(2.0), "2.000000 29.000000");  // 30 + (2 - 30) / 28
}

TEST_F(DDRThermalTest, SidebandWaitsForTheProcessWideSidebandLock) {
    Init();
    // Held by the test's own thread, which is why the read has to run on another one.
    ASSERT_TRUE(telemetry::SidebandLock().lock());  // another library's transaction
    std::uint32_t value = 0;
    HaldenStatus status = 0;
    std::thread reader([&] { status = MEMSideBandRead(1, 3, 22, 20, 6, &value); });
    // Time for the reader to reach the lock. A slow start can't fail the check below, since no
    // write has happened then either.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.Count("pciw"), 0u);
    telemetry::SidebandLock().unlock();
    // The status is read only after the join, as the other thread writes it.
    reader.join();
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(fake.Count("pciw"), 1u);
}

}  // namespace
