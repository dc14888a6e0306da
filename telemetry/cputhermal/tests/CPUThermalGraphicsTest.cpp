// Graphics temperature, frequencies, p-state capability and limit, target voltages.
#include <cstring>

#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

constexpr std::uint64_t kCurrentPState = kMchBar + 0x5948;
// The limit is a count of 50 MHz steps in the low bytes of this register, with 255 standing for no
// limit.
constexpr std::uint64_t kRpLimits = kMchBar + 0x5994;

// Sideband replies by port: the message written to 0xD0 chooses what 0xD4 reads.
class SidebandMachine : public RegisterFake {
  public:
    // A port that was not filled in replies 0, because operator[] inserts a zero entry.
    std::map<std::uint32_t, std::uint32_t> byPort;

    HaldenStatus PCIWrite(std::uint32_t bdf, std::uint32_t offset, const void* data,
                          std::uint32_t size) override {
        if (bdf == 0 && offset == 0xD0 && size == 4) std::memcpy(&message_, data, 4);
        return RegisterFake::PCIWrite(bdf, offset, data, size);
    }
    HaldenStatus PCIRead(std::uint32_t bdf, std::uint32_t offset, void* data, std::uint32_t size) override {
        // The port is bits 23:16 of the last message, so 0x061408F0 picks port 0x14. The reply
        // goes into the fake register just before the base class serves the read, so it takes the
        // ordinary read path.
        if (bdf == 0 && offset == 0xD4 && size == 4) SetPci(0, 0xD4, byPort[(message_ >> 16) & 0xFF], 4);
        return RegisterFake::PCIRead(bdf, offset, data, size);
    }

  private:
    std::uint32_t message_ = 0;
};

class GraphicsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cputhermal::ResetLibraryForTesting();
        machine.AddPcodeMailbox(kMchBar);
        machine.ocMailbox = [](std::uint32_t) { return 0u; };
        machine.SetPci(0, 0x48, kMchBar | 1, 8);
        machine.SetPci(0x200, 0x10, kGttmBar | 0x4, 8);
        // Bits 23:16 hold TjMax, here 0x64 = 100 degrees; the temperature test subtracts from it.
        machine.msr[0x1A2] = 0x00640000;
        // Bits 47:32 hold the core voltage in units of 1/8192 V, so 0x2000 reads as 1.0 V in the
        // voltage test.
        machine.msr[0x198] = 0x0000200000002A00;
        machine.msr[0x606] = kUnits;
        for (std::uint32_t offset : {0x5948u, 0x5980u, 0x5994u, 0x5998u, 0x59C0u, 0x708Cu})
            machine.mmio[kMchBar + offset] = 0;
        telemetry::BindHardware(&machine);
    }
    // The library reaches the machine through a global pointer. It must be dropped here, before
    // the fixture destroys its machine member.
    void TearDown() override { telemetry::BindHardware(nullptr); }
    // A failed ASSERT inside a helper leaves only the helper, so the calling test would still run
    // on after a failed Init.
    void Init(const KeyValueNode* list = nullptr) { ASSERT_EQ(InitCPUThermalLib(list), 1u); }

    SidebandMachine machine;
};

// A ratio counts steps of 16.67 MHz: 66 gives 1100 and 45 gives 750. Ratio 1 tells the forms
// apart, as 16.67 becomes 17 with selector 0 and 16 with selector 5. Selectors 0 and 1 need bit 7
// (0x80) for a running engine, while 4, 5 and 6 report the ratios without it.
TEST_F(GraphicsTest, CurrentFrequenciesByGeneration) {
    Init();
    auto word = [](std::uint32_t slice, std::uint32_t unslice, unsigned sliceLow, unsigned unsliceLow,
                   std::uint32_t low) { return slice << sliceLow | unslice << unsliceLow | low; };
    struct Case {
        const char* name;
        std::int32_t algo;
        std::uint32_t value;
        HaldenStatus status;
        std::uint32_t slice, unslice;
    } const cases[] = {
        {"base", 1, word(66, 45, 17, 8, 0x80), 1, 1100, 750},
        {"base, ratio 1 rounds up", 0, word(1, 1, 17, 8, 0x80), 1, 17, 17},
        {"base, graphics idle", 0, word(66, 45, 17, 8, 0), 1, 0, 0},
        {"Hollin", 4, word(66, 45, 17, 8, 0), 1, 1100, 750},
        {"Xandel", 5, word(66, 45, 17, 8, 0), 1, 1100, 750},
        {"Xandel, ratio 1 truncates", 5, word(1, 1, 17, 8, 0), 1, 16, 16},
        {"Marrel", 6, word(66, 45, 20, 11, 0), 1, 1100, 750},
        {"unknown", 3, word(66, 45, 17, 8, 0x80), 5, 123, 456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.mmio[kCurrentPState] = c.value;
        // The odd start values show whether the call wrote: 123 and 456 must survive for the
        // unknown selector, and an idle engine must replace them with 0.
        GfxFrequency freq{123, 456};
        EXPECT_EQ(GetGfxFrequency(c.algo, &freq), c.status);
        EXPECT_EQ(freq.curSliceGfxFreq, c.slice);
        EXPECT_EQ(freq.curUnsliceGfxFreq, c.unslice);
    }
    machine.mmio[kCurrentPState] = 0;
    const std::size_t reads = machine.Count("mmior 0xfed15948");
    GfxFrequency freq{};
    ASSERT_EQ(GetGfxFrequency(0, &freq), 1u);
    EXPECT_EQ(machine.Count("mmior 0xfed15948"), reads + 1) << "an idle engine is read once";
}

// Rows with bit 4 (0x10) work out as (code - 183) steps, where bits 7:6 choose the reference and
// so the step: 219 at 266 MHz is 36 x 22.22 = 800, and 184 at 333 MHz is 1 x 20.83, rounded to 21.
// The other rows give 2 x PLL / (code + 1) for codes 1 to 31: code 7 at 2000 is 4000 / 8 = 500.
// Code 3 at 2000 would give 1000 by that rule, but the expected value is 1200.
TEST_F(GraphicsTest, SidebandFrequencyOfTheLowPowerPlatform) {
    Init();
    struct Case {
        const char* name;
        std::uint32_t status;  // PUNIT_GPU_FREQ_STATUS
        std::uint32_t clock;   // CCK_REGISTER
        std::uint32_t mhz;
    } const cases[] = {
        {"high code, 266 reference", 219u << 8 | 0x80 | 0x10, 0, 800},
        {"high code 255, 333 reference", 255u << 8 | 0xC0 | 0x10, 0, 1500},
        {"high code 255, 266 reference", 255u << 8 | 0x80 | 0x10, 0, 1600},
        {"high code 255, 200 reference", 255u << 8 | 0x40 | 0x10, 0, 1440},
        {"high code 184, 333 reference", 184u << 8 | 0xC0 | 0x10, 0, 21},
        {"code below the high table", 183u << 8 | 0x10, 0, 0},
        {"divider code 7, PLL 2000", 7u << 8, 2, 500},
        {"divider code 1, PLL 2400", 1u << 8, 3, 2400},
        {"divider code 31, PLL 1600", 31u << 8, 1, 100},
        {"divider code 3, PLL 2000 is the table's exception", 3u << 8, 2, 1200},
        {"divider code 3, PLL 800", 3u << 8, 0, 400},
        {"divider code 0", 0, 2, 0},
        {"divider code 32", 32u << 8, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.byPort[4] = c.status;
        machine.byPort[0x14] = c.clock;
        GfxFrequency freq{123, 456};
        ASSERT_EQ(GetGfxFrequency(2, &freq), 1u);
        EXPECT_EQ(freq.curSliceGfxFreq, 123u) << "this form has one frequency";
        EXPECT_EQ(freq.curUnsliceGfxFreq, c.mhz);
    }
}

TEST_F(GraphicsTest, PStateCapabilityAndLimit) {
    Init();
    // Each byte counts 50 MHz steps, lowest byte first: 22 gives 1100, 16 gives 800 and 6 gives
    // 300.
    machine.mmio[kMchBar + 0x5998] = 0x00061016;  // 22, 16, 6
    GfxPStateCapability caps{};
    ASSERT_EQ(GetGfxPStateCapability(0, &caps), 1u);
    EXPECT_EQ(caps.MaxP0Freq, 1100u);
    EXPECT_EQ(caps.MaxP1Freq, 800u);
    EXPECT_EQ(caps.MaxPNFreq, 300u);
    // Selector 5 uses another register with 16.67 MHz steps: 66 gives 1100 and 18 gives 300. P1
    // repeats P0 here, so it must change from the 800 left by the first call.
    machine.mmio[kMchBar + 0x708C] = 0x00420012;  // byte 2 66, byte 0 18
    ASSERT_EQ(GetGfxPStateCapability(5, &caps), 1u);
    EXPECT_EQ(caps.MaxP0Freq, 1100u);
    EXPECT_EQ(caps.MaxP1Freq, 1100u);
    EXPECT_EQ(caps.MaxPNFreq, 300u);

    struct Get {
        // 255 reads as 0, meaning no limit, and the last row shows that the upper half of the
        // register is ignored.
        std::uint32_t value, mhz;
    } const gets[] = {{255, 0}, {22, 1100}, {0xABCD0016, 1100}};
    for (const Get& g : gets) {
        SCOPED_TRACE(g.value);
        machine.mmio[kRpLimits] = g.value;
        std::uint32_t limit = 7;
        ASSERT_EQ(GetGfxPStateLimits(0, &limit), 1u);
        EXPECT_EQ(limit, g.mhz);
    }
    struct Set {
        std::uint32_t mhz;
        HaldenStatus status;
        // Division by 50 truncates, so 1125 becomes 22. The largest limit is 254 steps, or 12700
        // MHz; 12750 would be 255, the code for no limit, so it is refused with status 2 and the
        // register keeps 0xEE.
        std::uint32_t written;
    } const sets[] = {{1100, 1, 22},   {0, 1, 255},      {1125, 1, 22},
                      {12700, 1, 254}, {12750, 2, 0xEE}, {~0u, 2, 0xEE}};
    for (const Set& s : sets) {
        SCOPED_TRACE(s.mhz);
        machine.mmio[kRpLimits] = 0xAB0000EE;
        EXPECT_EQ(SetGfxPStateLimits(1, s.mhz), s.status);
        EXPECT_EQ(machine.mmio[kRpLimits], 0xAB000000 | s.written) << "a 2-byte write";
    }
}

TEST_F(GraphicsTest, AZeroPllSettingBecomesTheDefaultOnTheFirstSet) {
    KeyValueList keys({{"GFX_PLL_FREQUENCY_EBBET", 0}});
    Init(keys.head());
    machine.mmio[kRpLimits] = 0;
    // The set divides by the configured step, which cannot be 0. A result of 22 shows that 50 was
    // used, and the get multiplies by the same step: 22 x 50 = 1100.
    ASSERT_EQ(SetGfxPStateLimits(0, 1100), 1u);
    EXPECT_EQ(machine.mmio[kRpLimits], 22u);
    std::uint32_t limit = 0;
    ASSERT_EQ(GetGfxPStateLimits(0, &limit), 1u);
    EXPECT_EQ(limit, 1100u);
}

TEST_F(GraphicsTest, AZeroClockDividerGivesNoFrequency) {
    KeyValueList keys({{"GFX_PLL_CLOCK_DEV", 0}});
    Init(keys.head());
    // The register holds ratios that selector 4 accepts elsewhere, so only the zero divider can
    // cause status 5.
    machine.mmio[kCurrentPState] = 66u << 17 | 45u << 8;
    GfxFrequency freq{};
    EXPECT_EQ(GetGfxFrequency(4, &freq), 5u);
}

// The selectors scale the same field differently. For 0 and 1, 0x80 / 128 is 1.0 V, and 0xFF80
// shows that selector 1 ignores the bits above the low byte. Selector 2 counts 2.5 mV steps over a
// wider field, so 0x780 is 4.8 V.
TEST_F(GraphicsTest, TargetVoltages) {
    Init();
    struct Case {
        std::int32_t algo;
        std::uint32_t value;
        double volts;
    } const cases[] = {
        {0, 0x80, 1.0}, {1, 0xFF80, 1.0}, {2, 0x80, 0.32}, {2, 0x780, 1920 * 2.5 / 1000}, {3, 0x80, 0.885}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        machine.mmio[kCurrentPState] = c.value;
        double volts = 0;
        ASSERT_EQ(GetGTTargetVoltageMMIO(c.algo, &volts), 1u);
        EXPECT_DOUBLE_EQ(volts, c.volts);
    }
    double volts = 0;
    EXPECT_EQ(GetGTTargetVoltageMMIO(4, &volts), 5u);
    ASSERT_EQ(GetIATargetVoltageMsr(0, &volts), 1u);
    EXPECT_DOUBLE_EQ(volts, 1.0);
}

TEST_F(GraphicsTest, GraphicsTemperatureRawOrFromTheThermalStatus) {
    Init();
    machine.mmio[kMchBar + 0x5980] = 0x12345678;
    std::int32_t temp = 0;
    ASSERT_EQ(GetGfxDts(0, &temp), 1u);
    EXPECT_EQ(temp, 0x12345678);
    // Bit 31 marks the reading as valid and bits 22:16 give the distance below TjMax: 0x28 is 40,
    // and 100 - 40 = 60.
    machine.mmio[kMchBar + 0x59C0] = 0x80280000;
    ASSERT_EQ(GetGfxDts(3, &temp), 1u);
    EXPECT_EQ(temp, 60);
    machine.mmio[kMchBar + 0x59C0] = 0x00280000;
    temp = -7;
    EXPECT_EQ(GetGfxDts(3, &temp), 5u) << "no valid bit, no temperature";
    EXPECT_EQ(temp, -7);
    EXPECT_EQ(GetGfxDts(2, &temp), 5u);
}

}  // namespace
}  // namespace cputhermal_test
