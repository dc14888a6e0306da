// The chipset thermal library against a register fake: chipset types, bars, temperature and
// trip-point decoding, throttle levels, cross-throttle bits and the chipset power.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/pchthermal/PCHThermal.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"
#include "testing/KeyValueList.h"
#include "testing/RegisterFake.h"

namespace {

using telemetry::PciBdf;
using vorn::test::KeyValueList;
using vorn::test::RegisterFake;

constexpr std::uint32_t kHostBridge = PciBdf(0, 0, 0);
constexpr std::uint32_t kLpc = PciBdf(0, 31, 0);
constexpr std::uint32_t kPmc = PciBdf(0, 31, 2);
constexpr std::uint32_t kThermalDefault = PciBdf(0, 0x14, 2);
constexpr std::uint32_t kThermalOlder = PciBdf(0, 18, 0);
constexpr std::uint64_t kMchBar = 0xFED10000;
constexpr std::uint64_t kThermalBar = 0xFE200000;
constexpr std::uint64_t kPwrm = 0xFD000000;  // not the fallback, so the source shows

// Encodes a temperature as the thermal bar registers hold it, in half degrees counted from -50 C.
// For example, 60 C becomes (60 + 50) * 2 = 220, and decoding gives 220 / 2 - 50 = 60.
std::uint32_t HalfDegrees(int celsius) {
    return static_cast<std::uint32_t>((celsius + 50) * 2);
}

// Binds a register fake filled with one complete chipset of type 0. Each test then changes only
// the registers it is about and calls InitPCHThermalLib itself, because several tests need the
// state before initialisation or a start that fails.
class PCHThermalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pchthermal::ResetLibraryForTesting();
        fake.faultStatus = 5;  // these cases see a fault passed on as 5
        // Bit 0 is the enable bit of the host bridge bar. The library reports the address without
        // it, and reports 0 when the bit is clear.
        fake.SetPci(kHostBridge, 0x48, kMchBar | 1, 8);
        SetDevice(0x8C80);  // type 0: a thermal bar at the default coordinates
        // The two candidate bases at offsets 0x10 and 0x48 lie 0x10000 apart, so the base that the
        // library ends up with tells which offset it read.
        fake.SetPci(kPmc, 0x10, kPwrm, 4);
        fake.SetPci(kPmc, 0x48, kPwrm + 0x10000, 4);
        // Both possible thermal devices show the same bar. Their command byte at 0x04 starts as 0,
        // so a test can see memory decoding being switched on. The 0x4 is the 64-bit flag of a PCI
        // bar and must not appear in the decoded address.
        for (std::uint32_t bdf : {kThermalDefault, kThermalOlder}) {
            fake.SetPci(bdf, 0x04, 0x0, 1);
            fake.SetPci(bdf, 0x10, kThermalBar | 0x4, 8);
        }
        fake.SetMmio(kThermalBar + 0x00, HalfDegrees(60));
        fake.SetMmio(kThermalBar + 0x10, 0x0AB);
        fake.SetMmio(kThermalBar + 0x60, 0x0AB);
        fake.SetMmio(kThermalBar + 0x40, 0);
        fake.SetMmio(kPwrm + 0x10000 + 0x33C4, 0);
        fake.SetMmio(kPwrm + 0x33C4, 0);
        fake.SetMmio(kPwrm + 0x40, 0);
        // These two registers hold the temperature range as 9-bit two's complement in whole
        // degrees: 0x1F6 is 502 - 512 = -10, and 0x034 is 52. They sit at the base from offset
        // 0x10, so a test must pick a chipset that uses it.
        fake.SetMmio(kPwrm + 0x1500, 0x1F6);
        fake.SetMmio(kPwrm + 0x1504, 0x034);
        // Bits 12 to 8 hold 0x0E = 14, which makes the unit 1 / 2^14 J.
        fake.SetMsr(0x606, 0x000A0E03);  // energy unit 1/16384 J
        fake.AddPcodeMailbox(kMchBar);
        // Only command 0x12E returns the energy counter; another command gets 0xDEAD, which would
        // upset the expected power. The lambda reads the member at call time, so a test moves the
        // counter by assigning to energy.
        fake.pcode = [this](std::uint32_t word, std::uint32_t) { return word == 0x12E ? energy : 0xDEADu; };
        telemetry::BindHardware(&fake);
    }
    // The fake is a member of the fixture, so it has to be unbound before the fixture is
    // destroyed, or the process-wide binding would point at a dead object.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // The identifier is the upper half of the dword at configuration offset 0, with the vendor in
    // the lower half.
    void SetDevice(std::uint32_t id) { fake.SetPci(kLpc, 0, id << 16 | 0x7A11, 4); }

    RegisterFake fake;
    std::uint32_t energy = 0;
};

TEST_F(PCHThermalTest, DeviceIdentifiersSelectTheTypes) {
    const struct {
        std::uint32_t id;
        std::int32_t type;
    } cases[] = {
        {0x3482, 4}, {0x3D9F, 4}, {0x3880, 4}, {0xA085, 6}, {0x4390, 6}, {0x0285, 5},
        {0x069F, 5}, {0x4D80, 7}, {0x7A80, 8}, {0x5185, 8}, {0x549F, 8}, {0x7A06, 9},
        {0x9D43, 0}, {0x8D80, 1}, {0xA2C4, 2}, {0xA300, 3}, {0x1000, 0},
    };
    // The library is not initialised here: both getters go to the configuration space on each
    // call, so a changed device shows at once.
    for (const auto& c : cases) {
        SetDevice(c.id);
        std::int32_t type = -1;
        std::uint32_t id = 0;
        EXPECT_EQ(GetPCHType(&type), 1u) << std::hex << c.id;
        EXPECT_EQ(type, c.type) << std::hex << c.id;
        EXPECT_EQ(GetPCHDid(0, &id), 1u);
        EXPECT_EQ(id, c.id);
    }
}

TEST_F(PCHThermalTest, AbsentChipsetFailsTypeAndInitialisation) {
    // All ones is what a PCI configuration read gives when no device answers. The status reports
    // the failure, yet both outputs are still written: the type becomes 0 and the identifier
    // 0xFFFF.
    fake.SetPci(kLpc, 0, 0xFFFFFFFF, 4);
    std::int32_t type = -1;
    std::uint32_t id = 0;
    EXPECT_EQ(GetPCHType(&type), 5u);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(GetPCHDid(0, &id), 5u);
    EXPECT_EQ(id, 0xFFFFu);
    EXPECT_EQ(InitPCHThermalLib(nullptr), 5u);
    EXPECT_FALSE(pchthermal::State().initialised);
    std::int32_t temperature = 0;
    EXPECT_EQ(GetPCHTemp(0, &temperature), 5u);
}

TEST_F(PCHThermalTest, FailedReinitialisationLeavesThePreviousOneInForce) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    const KeyValueList list({{"DTS_TEMPERATURE", 0xC}});
    // A host bridge register that reads as 0 altogether makes the start fail. This differs from an
    // address with only its enable bit clear, which starts with a mchBar of 0.
    fake.SetPci(kHostBridge, 0x48, 0, 8);
    EXPECT_EQ(InitPCHThermalLib(list.head()), 5u);
    EXPECT_TRUE(pchthermal::State().initialised);
    // The list given to the failed start must not leak into the live state. Had the 0xC offset
    // been kept, the temperature read below would go to another register than the one holding 60
    // C.
    EXPECT_EQ(pchthermal::State().registers.DTS_TEMPERATURE, 0u);
    EXPECT_EQ(pchthermal::State().mchBar, kMchBar);
    std::int32_t temperature = 0;
    ASSERT_EQ(GetPCHTemp(0, &temperature), 1u);
    EXPECT_EQ(temperature, 60);
}

TEST_F(PCHThermalTest, TypeWithoutThermalBarTakesThePowerManagementBaseAtOffset0x10) {
    SetDevice(0x3482);
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    EXPECT_EQ(pchthermal::State().type, 4);
    EXPECT_EQ(pchthermal::State().thermalBar, 0u);
    EXPECT_EQ(pchthermal::State().pwrmBase, kPwrm);
    // The fake logs addresses as PciBdf packs them, with the device from bit 8 and the function
    // from bit 13: 20 << 8 | 2 << 13 = 0x5400 for the default thermal device, and 18 << 8 = 0x1200
    // for the older one.
    EXPECT_EQ(fake.Count("pcir 0x5400"), 0u);  // the thermal device is never asked
    EXPECT_EQ(fake.Count("pcir 0x1200"), 0u);
    std::int32_t temperature = -1;
    EXPECT_EQ(GetPCHTemp(0, &temperature), 5u);  // nothing to read at
}

TEST_F(PCHThermalTest, OlderTypesUseTheirThermalDeviceWhateverTheListSays) {
    SetDevice(0x8D80);
    // The list names the default thermal device and an offset of 0x20, but for type 1 the fixed
    // coordinates 18, 0 and 0x10 win over it.
    const KeyValueList list({{"TBAR_DEVICE", 0x14}, {"TBAR_FUNCTION", 2}, {"TBAR_OFFSET", 0x20}});
    ASSERT_EQ(InitPCHThermalLib(list.head()), 1u);
    EXPECT_EQ(pchthermal::State().type, 1);
    EXPECT_EQ(pchthermal::State().registers.TBAR_DEVICE, 18u);
    EXPECT_EQ(pchthermal::State().registers.TBAR_FUNCTION, 0u);
    EXPECT_EQ(pchthermal::State().registers.TBAR_OFFSET, 0x10u);
    EXPECT_EQ(pchthermal::State().thermalBar, kThermalBar);
    // Bit 1 of the PCI command register enables memory decoding. SetUp cleared it, so finding it
    // set means that initialisation wrote it; without it the device would not answer at its bar.
    EXPECT_EQ(fake.Pci(kThermalOlder, 0x04, 1) & 0x2, 0x2u);   // memory decoding switched on
    EXPECT_EQ(pchthermal::State().pwrmBase, kPwrm + 0x10000);  // offset 0x48 for the older types
    EXPECT_EQ(pchthermal::State().mchBar, kMchBar);
}

TEST_F(PCHThermalTest, BarFailuresAndTheBaseFallback) {
    {
        SCOPED_TRACE("thermal bar of all ones");
        // The blocks in this test share one fake, so a block that goes on to let a later one start
        // puts the register back at its end.
        fake.SetPci(kThermalDefault, 0x10, ~std::uint64_t{0}, 8);
        EXPECT_EQ(InitPCHThermalLib(nullptr), 5u);
        EXPECT_FALSE(pchthermal::State().initialised);
        fake.SetPci(kThermalDefault, 0x10, kThermalBar | 4, 8);
    }
    {
        // Only the power reading depends on the host bridge bar, so the start succeeds without it
        // and temperatures still decode through the thermal bar.
        SCOPED_TRACE("host bridge bar disabled: started, and the power reading asks no mailbox");
        fake.SetPci(kHostBridge, 0x48, kMchBar, 8);
        ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
        EXPECT_EQ(pchthermal::State().mchBar, 0u);
        std::int32_t temperature = 0;
        ASSERT_EQ(GetPCHTemp(0, &temperature), 1u);
        EXPECT_EQ(temperature, 60);
        // Clearing the log drops the accesses made by the start and the temperature read. The
        // count of "mmio" below then covers reads and writes of the power call alone.
        fake.log.clear();
        double power = -1.0;
        EXPECT_EQ(GetPCHPowerValue(0, &power), 5u);
        EXPECT_EQ(power, -1.0);
        EXPECT_EQ(fake.Count("mmio"), 0u);
        fake.SetPci(kHostBridge, 0x48, kMchBar | 1, 8);
    }
    {
        SCOPED_TRACE("no power-management base: the fallback");
        // Type 0 takes its base from offset 0x48, so all ones there leaves no usable address, and
        // the start goes on with the default base instead of failing.
        fake.SetPci(kPmc, 0x48, 0xFFFFFFFF, 4);
        ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
        EXPECT_EQ(pchthermal::State().pwrmBase, pchthermal::kDefaultPwrmBase);
    }
}

TEST_F(PCHThermalTest, KeyValueListOverridesOffsetsLastOneWins) {
    const KeyValueList list(
        {{"DTS_TEMPERATURE", 0x4}, {"dts_temperature", 0x8}, {"UNKNOWN", 1}, {"DTS_TEMPERATURE", 0xC}});
    // Only offset 0xC holds 41 C, while the default offset 0 holds 60 C, so the result shows that
    // the last entry was used. The unknown name in the list does not make the start fail.
    fake.SetMmio(kThermalBar + 0xC, HalfDegrees(41));
    ASSERT_EQ(InitPCHThermalLib(list.head()), 1u);
    std::int32_t temperature = 0;
    ASSERT_EQ(GetPCHTemp(1, &temperature), 1u);
    EXPECT_EQ(temperature, 41);
}

// The half-degree registers decode as field / 2 - 50, so 0x1F0 = 496 gives 248 - 50 = 198. The
// field 0x0AB = 171 gives 35.5, which the hot trip rounds to 36 and the catastrophic trip cuts to
// 35. An empty sensor succeeds with 0, while an empty trip point fails with 5 and still writes 0.
TEST_F(PCHThermalTest, SensorAndTripPointDecoding) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::uint32_t field;
        HaldenStatus (*get)(std::int32_t, std::int32_t*);
        HaldenStatus status;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"sensor 0x1F0", 0x00, 0x1F0, GetPCHTemp, 1, 198},
        {"sensor empty", 0x00, 0x000, GetPCHTemp, 1, 0},
        {"sensor below zero truncates toward zero", 0x00, 0x05A, GetPCHTemp, 1, -4},
        {"hot trip rounds", 0x60, 0x0AB, GetHotTripTemperature, 1, 36},
        {"catastrophic trip truncates", 0x10, 0x0AB, GetCatTripTemperature, 1, 35},
        {"hot trip empty", 0x60, 0x000, GetHotTripTemperature, 5, 0},
        {"catastrophic trip empty", 0x10, 0x000, GetCatTripTemperature, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.SetMmio(kThermalBar + c.offset, c.field);
        // The start value 1234 is none of the expected results, so an output that was not written
        // would be noticed.
        std::int32_t value = 1234;
        EXPECT_EQ(c.get(0, &value), c.status);
        EXPECT_EQ(value, c.expected);
    }
    // A selector of 3 is refused by all three getters, and the output is set to 0. A failed
    // register read, tested below, leaves the output as it was.
    for (auto get : {GetPCHTemp, GetHotTripTemperature, GetCatTripTemperature}) {
        std::int32_t value = 1234;
        EXPECT_EQ(get(3, &value), 5u);
        EXPECT_EQ(value, 0);
    }
    fake.failingMmio.insert(kThermalBar + 0x00);
    std::int32_t value = 1234;
    EXPECT_EQ(GetPCHTemp(0, &value), 5u);
    EXPECT_EQ(value, 1234);
}

// SetUp binds the hardware but does not start the library, so each getter has to refuse on its own
// state. The count at the end shows that none of them read a memory-mapped register first.
TEST_F(PCHThermalTest, GettersRefuseBeforeInitialisation) {
    std::int32_t value = 0;
    ThrottleLevels levels{};
    CrossThrottleInfo cross{};
    double power = 0;
    EXPECT_EQ(GetPCHTemp(0, &value), 5u);
    EXPECT_EQ(GetHotTripTemperature(0, &value), 5u);
    EXPECT_EQ(GetThrottleTemperature(0, &levels), 5u);
    EXPECT_EQ(GetCrossThrottleInfo(2, &cross), 5u);
    EXPECT_EQ(GetPCHPowerValue(0, &power), 5u);
    EXPECT_EQ(fake.Count("mmior"), 0u);
}

TEST_F(PCHThermalTest, ThrottleLevelsOfBothGenerationsAndTheCurrentLevel) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    // One register packs the enable flag in bit 29 and the three thresholds from bits 20, 10 and
    // 0, each in half degrees from -50 C. T0L of 90 C is therefore stored as 280.
    fake.SetMmio(kThermalBar + 0x40,
                 1u << 29 | HalfDegrees(110) << 20 | HalfDegrees(100) << 10 | HalfDegrees(90));
    ThrottleLevels levels{};
    ASSERT_EQ(GetThrottleTemperature(0, &levels), 1u);
    EXPECT_EQ(levels.enable, 1);
    EXPECT_EQ(levels.T0L, 90);
    EXPECT_EQ(levels.T1L, 100);
    EXPECT_EQ(levels.T2L, 110);

    const struct {
        int celsius;
        std::uint8_t enable;
        std::int32_t level;
    } cases[] = {{85, 1, 0}, {95, 1, 1}, {105, 1, 2}, {110, 1, 3}, {120, 1, 3}, {105, 0, 0}};
    for (const auto& c : cases) {
        fake.SetMmio(kThermalBar + 0x00, HalfDegrees(c.celsius));
        // The level is judged by the caller's structure, not by the register, whose enable bit
        // stays set throughout. With enable cleared in the copy, 105 C gives 0 instead of 2.
        ThrottleLevels in = levels;
        in.enable = c.enable;
        std::int32_t level = -1;
        ASSERT_EQ(GetThrottleLevel(0, &in, &level), 1u);
        EXPECT_EQ(level, c.level) << c.celsius << " C, enable " << int{c.enable};
    }
    std::int32_t level = -1;
    EXPECT_EQ(GetThrottleLevel(0, nullptr, &level), 5u);

    // Selector 3 reads a register with the same layout in the power-management block, but in whole
    // degrees with no offset, so 90 is stored as 90. The chipset is type 0, which puts the block
    // at the base from offset 0x48.
    fake.SetMmio(kPwrm + 0x10000 + 0x40, 1u << 29 | 110u << 20 | 100u << 10 | 90u);
    ThrottleLevels mrp{};
    ASSERT_EQ(GetThrottleTemperature(3, &mrp), 1u);
    EXPECT_EQ(mrp.enable, 1);
    EXPECT_EQ(mrp.T0L, 90);
    EXPECT_EQ(mrp.T1L, 100);
    EXPECT_EQ(mrp.T2L, 110);
    EXPECT_EQ(GetThrottleTemperature(4, &mrp), 5u);
    // A missing output gives 4, which callers can tell from the 5 of an unknown selector.
    EXPECT_EQ(GetThrottleTemperature(0, nullptr), 4u);
}

TEST_F(PCHThermalTest, CrossThrottleBitsAndTemperatureRange) {
    SetDevice(0x7A06);  // newer chipset: the power-management base from offset 0x10
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    // The top byte 0x85 sets bits 31, 26 and 24, so the two-bit field in bits 25 to 24 reads
    // binary 01, which is 1.
    fake.SetMmio(kPwrm + 0x33C4, 0x85000000);
    for (std::int32_t algo : {0, 1, 2}) {
        // The fields cover one or two bits and can hold at most 3, so a 9 left over would show a
        // field that was not filled in.
        CrossThrottleInfo info{9, 9, 9};
        ASSERT_EQ(GetCrossThrottleInfo(algo, &info), 1u);
        EXPECT_EQ(info.bit31, 1);
        EXPECT_EQ(info.bit26, 1);
        EXPECT_EQ(info.bits25to24, 1);
    }
    CrossThrottleInfo info{};
    EXPECT_EQ(GetCrossThrottleInfo(3, &info), 5u);

    std::int32_t minimum = 0, maximum = 0;
    ASSERT_EQ(GetPCHMinTempMRP(&minimum), 1u);
    ASSERT_EQ(GetPCHMaxTempMRP(&maximum), 1u);
    EXPECT_EQ(minimum, -10);
    EXPECT_EQ(maximum, 52);
}

TEST_F(PCHThermalTest, PowerFromTheEnergyCounter) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    double power = -1.0;
    energy = 0xFFFFF000;
    // A successful status does not mean that a power was stored. Callers have to set the variable
    // beforehand, since the baseline and a call that comes too soon both return 1 and leave it
    // alone.
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    EXPECT_EQ(power, -1.0);                      // the baseline: nothing to report yet
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);  // the mailbox's 1 ms wait is all that passed
    EXPECT_EQ(power, -1.0);                      // within 2 ms: untouched, and no mailbox traffic
    EXPECT_EQ(fake.Count("mmiow"), 1u);
    fake.Advance(500);
    // The 32-bit difference is taken modulo 2^32: 0x00001000 - 0xFFFFF000 = 0x2000 = 8192 counts,
    // and 8192 / 16384 = 0.5 J. The interval is the 500 ms advanced here plus 1 ms of mailbox
    // wait, hence the division by 0.501 s.
    energy = 0x00001000;  // 8192 counts later, across the wrap: 0.5 J
    ASSERT_EQ(GetPCHPowerValue(1, &power), 1u);
    EXPECT_NEAR(power, 0.5 / 0.501, 1e-9);
    // The address is kMchBar + 0x5DA4, and the word is command 0x12E with the busy bit 31 set. Two
    // writes are the baseline and the last sample; the call within 2 ms added none.
    EXPECT_EQ(fake.Count("mmiow " + std::string("0xfed15da4 0x8000012e")), 2u);
    EXPECT_EQ(GetPCHPowerValue(2, &power), 5u);
}

// The counter is timed by the clock as of its read, wherever the host holds the caller up: a
// counter that runs at 32 counts a ms (1.953125 W) reads 1.953125 W one second after the baseline.
// Each sample reads the clock once for its 2 ms rule and twice around its counter; the holds are
// per clock answer, in order.
TEST_F(PCHThermalTest, AHostThatHoldsTheCallerUpDoesNotSkewThePowerInterval) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    // The counter follows the fake clock, so a read that is delayed also returns a higher count.
    // At 32 counts a ms, one second gives 32000 / 16384 = 1.953125 J.
    fake.pcode = [this](std::uint32_t word, std::uint32_t) {
        return word == 0x12E ? static_cast<std::uint32_t>(32 * fake.nowMs) : 0xDEADu;
    };
    struct Case {
        const char* name;
        std::vector<std::uint64_t> before;  // ms held before each clock answer
        std::vector<std::uint64_t> after;   // and after it
    };
    // The baseline takes clock answers 0 to 2 and the sample starts at 3, so index 4 is the clock
    // before the sample's counter and 5 the one after it. Each further try takes two more answers,
    // which puts the holds of 90, 40 and 3 ms on the closing clocks 5, 7 and 9.
    const Case cases[] = {
        {"between the baseline's first clock and its counter", {}, {160}},
        {"between the sample's clock and its counter", {}, {0, 0, 0, 0, 160}},
        {"between the baseline's counter and its clock", {0, 0, 160}, {}},
        {"on every try of the sample, less each time", {0, 0, 0, 0, 0, 90, 0, 40, 0, 3}, {}},
    };
    for (const Case& c : cases) {
        // Dropping the stored sample makes the next call a baseline again, and resetting timeReads
        // makes the hold lists count from that call.
        pchthermal::State().power = {};
        fake.heldBeforeTimeReadMs = c.before;
        fake.heldAfterTimeReadMs = c.after;
        fake.timeReads = 0;
        double power = -1.0;
        ASSERT_EQ(GetPCHPowerValue(1, &power), 1u) << c.name;
        fake.Advance(1000);
        ASSERT_EQ(GetPCHPowerValue(1, &power), 1u) << c.name;
        // Six decimals are strict enough to catch a skew of a single millisecond: over 1001 ms the
        // result would be 1.951174.
        char text[32];
        std::snprintf(text, sizeof(text), "%.6f", power);
        EXPECT_EQ(std::string(text), "1.953125") << c.name;
    }
}

TEST_F(PCHThermalTest, PowerMailboxFailures) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    double power = -1.0;
    {
        SCOPED_TRACE("busy before the command: nothing is written");
        // Bit 31 of the mailbox's interface register means busy. A command written now would
        // disturb a transaction already under way, so the library has to give up without writing.
        fake.SetMmio(kMchBar + 0x5DA4, 0x80000000);
        EXPECT_EQ(GetPCHPowerValue(0, &power), 5u);
        EXPECT_EQ(fake.Count("mmiow"), 0u);
        fake.SetMmio(kMchBar + 0x5DA4, 0);
    }
    {
        SCOPED_TRACE("stays busy");
        fake.mailboxStuckBusy = true;
        EXPECT_EQ(GetPCHPowerValue(0, &power), 5u);
        fake.mailboxStuckBusy = false;
        // The unfinished command leaves the busy bit set in the fake. It is cleared so that the
        // next block gets as far as the completion code and does not stop at the busy check.
        fake.SetMmio(kMchBar + 0x5DA4, 0);
    }
    {
        SCOPED_TRACE("completion code");
        fake.completionCode = 1;
        EXPECT_EQ(GetPCHPowerValue(0, &power), 5u);
    }
    EXPECT_EQ(power, -1.0);
}

TEST_F(PCHThermalTest, PowerWaitsForTheProcessWideMailboxLock) {
    ASSERT_EQ(InitPCHThermalLib(nullptr), 1u);
    // The test holds the lock while a second thread asks for the power. That thread must block
    // before its first look at the mailbox, since even the busy check belongs to the transaction.
    ASSERT_TRUE(telemetry::PcodeMailboxLock().lock());  // another library's transaction
    double power = -1.0;
    HaldenStatus status = 0;
    std::thread reader([&] { status = GetPCHPowerValue(0, &power); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake.Count("mmior 0xfed15da4"), 0u);
    // The unlock has to come before the join, because the reader cannot finish while the lock is
    // held. After the join, status and the log can be read without racing the thread.
    telemetry::PcodeMailboxLock().unlock();
    reader.join();
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(fake.Count("mmiow 0xfed15da4 0x8000012e"), 1u);
}

}  // namespace
