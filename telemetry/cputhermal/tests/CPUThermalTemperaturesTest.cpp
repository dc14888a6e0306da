// Core and package temperatures, TjMax and its cache, offsets, margin and the Tj average.
#include <cmath>

#include "telemetry/cputhermal/tests/CpuThermalFixture.h"

namespace cputhermal_test {
namespace {

constexpr std::uint32_t kThermStatus = 0x19C;
constexpr std::uint32_t kPackageThermStatus = 0x1B1;
// Bits 23:16 hold 0x64, which is 100, and the byte above holds 0x0A, which is 10.
constexpr std::uint64_t kTemperatureTarget = 0x0A640000;  // TCC offset 10, TjMax 100
constexpr std::uint32_t kValid = 0x80000000;

// Gives each test a TjMax of 100 and sensors that read 61 degrees. Init is left to the test, so
// that it can change the machine first or call the library before it has started.
class TemperaturesTest : public CpuThermalTest {
  protected:
    void SetUp() override {
        CpuThermalTest::SetUp();
        machine.msr[0x1A2] = kTemperatureTarget;
        // The readout in bits 22:16 counts degrees below TjMax: 0x27 is 39, and 100 - 39 = 61.
        machine.msr[kThermStatus] = kValid | 0x270000;
        machine.msr[kPackageThermStatus] = kValid | 0x270000;
        machine.msr[0x1A1] = 0;
        machine.mmio[kMchBar + 0x5978] = 0;
        machine.mmio[kMchBar + 0x6200] = 0;
        machine.mmio[kMchBar + 0x5820] = 0;
    }
};

// A reading without bit 31 answers 5 and leaves the caller's value alone, which the 999 shows. In
// the last row 0xA7 has bit 23 set; masked to seven bits it is 0x27 again, hence 61.
TEST_F(TemperaturesTest, CoreAndPackageSensorsNeedTheirValidBit) {
    Init();
    struct Case {
        const char* name;
        std::uint32_t msr;
        std::uint32_t low;
        HaldenStatus status;
        std::uint32_t temp;  // 999: untouched
    } const cases[] = {
        {"core valid, readout 0x27", kThermStatus, kValid | 0x270000, 1, 61},
        {"core invalid", kThermStatus, 0x270000, 5, 999},
        {"core readout 10", kThermStatus, kValid | 0x0A0000, 1, 90},
        {"package valid, readout 0x27", kPackageThermStatus, kValid | 0x270000, 1, 61},
        {"package invalid", kPackageThermStatus, 0x270000, 5, 999},
        {"package readout is 7 bits", kPackageThermStatus, kValid | 0xA70000, 1, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.msr[c.msr] = c.low;
        std::uint32_t temp = 999;
        const HaldenStatus status =
            c.msr == kThermStatus ? GetCPUCoreDts(0, 2, &temp) : GetPackageTemperature(1, &temp);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(temp, c.temp);
    }
    // The three core rows each read CPU 2 once, the invalid one included, since the valid bit is
    // known only after the read.
    EXPECT_EQ(machine.Count("msrr 0x19c 0x2"), 3u) << "the core named is read";
}

TEST_F(TemperaturesTest, PackageTemperatureByMemoryMappedRegisterAndByHottestCore) {
    machine.logicalCount = 4;
    Init();
    // This register holds the temperature itself in its low byte, so 0x1234 reads as 0x34 with no
    // subtraction from TjMax.
    machine.mmio[kMchBar + 0x5978] = 0x1234;
    std::uint32_t temp = 0;
    ASSERT_EQ(GetPackageTemperature(2, &temp), 1u);
    EXPECT_EQ(temp, 0x34u);

    // Readouts 30, 45 and 12 below TjMax; the fourth CPU has no valid reading.
    machine.msrOnCpu[{0, kThermStatus}] = kValid | 30u << 16;
    machine.msrOnCpu[{1, kThermStatus}] = kValid | 45u << 16;
    machine.msrOnCpu[{2, kThermStatus}] = kValid | 12u << 16;
    // Counted by mistake, this readout of 2 would give 98 and beat the true maximum of 88.
    machine.msrOnCpu[{3, kThermStatus}] = 2u << 16;
    ASSERT_EQ(GetPackageTemperature(3, &temp), 1u);
    EXPECT_EQ(temp, 88u) << "the hottest core, 12 below TjMax";

    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) machine.msrOnCpu[{cpu, kThermStatus}] = 20u << 16;
    temp = 7;
    EXPECT_EQ(GetPackageTemperature(3, &temp), 5u) << "no valid reading, no temperature";
    EXPECT_EQ(temp, 7u);

    // A register that can't be read answers 0, unlike one that reads but holds no valid
    // temperature, which answers 5. An unknown algorithm also answers 5.
    machine.failingMsr.insert(kThermStatus);
    EXPECT_EQ(GetPackageTemperature(3, &temp), 0u);
    EXPECT_EQ(GetPackageTemperature(4, &temp), 5u);
}

TEST_F(TemperaturesTest, TjMaxIsReadOnceForTheConversionsButAlwaysByItsGetter) {
    Init();
    std::uint32_t temp = 0;
    // The core and package conversions share one cached TjMax, so the two calls cost a single read
    // of 0x1A2. The getter goes to the register each time and raises the count to 2.
    ASSERT_EQ(GetCPUCoreDts(0, 0, &temp), 1u);
    ASSERT_EQ(GetPackageTemperature(0, &temp), 1u);
    EXPECT_EQ(machine.Count("msrr 0x1a2"), 1u);
    std::uint32_t tjMax = 0;
    ASSERT_EQ(getCPUTJMax(0, &tjMax), 1u);
    EXPECT_EQ(tjMax, 100u);
    EXPECT_EQ(machine.Count("msrr 0x1a2"), 2u);
}

TEST_F(TemperaturesTest, AFailedTjMaxReadIsTriedAgainNextTime) {
    Init();
    // Set after Init, this still makes the first conversion fail, so starting the library doesn't
    // fill the cache. The failed read must not fill it either: the next call reads again and gets
    // 100 - 39 = 61.
    machine.failingMsr.insert(0x1A2);
    std::uint32_t temp = 5;
    EXPECT_EQ(GetCPUCoreDts(0, 0, &temp), 0u);
    EXPECT_EQ(temp, 5u);
    machine.failingMsr.clear();
    EXPECT_EQ(GetCPUCoreDts(0, 0, &temp), 1u);
    EXPECT_EQ(temp, 61u);
}

TEST_F(TemperaturesTest, TargetOffsetsMarginAndWindows) {
    Init();
    std::uint32_t offset = 0;
    ASSERT_EQ(GetTCCOffsetValue(0, &offset), 1u);
    EXPECT_EQ(offset, 10u);

    // The low byte 0xA5 is 1 01 00101 in binary: bit 7 is the clamp, bits 6:5 are X = 1 in the
    // form used here for the fraction and bits 4:0 are the exponent 5. The window is 2^5 * (1 +
    // 1/4) / 1024 s. Bits 15:8 are the T-control offset.
    machine.msr[0x1A2] = 0x0000A5A5;  // clamping, X 5, Y 1; T-control offset 0xA5
    TccOffsetInfo info{};
    ASSERT_EQ(GetTCCOffsetInfoValue(1, &info), 1u);
    EXPECT_EQ(info.tccOffsetClampingEnabled, 1u);
    EXPECT_DOUBLE_EQ(info.tccOffsetTimeWindow, 32 * 1.25 / 1024);
    ASSERT_EQ(GetTControlOffsetValueMSR(0, &offset), 1u);
    EXPECT_EQ(offset, 0xA5u);

    // The margin is a signed 16-bit number of 1/256 degrees: 0xFF00 is -256, so -1.0, and 0x0180
    // is 384, so 1.5. Bits above 15 are ignored, as the 0xABCD0000 row shows.
    struct Margin {
        std::uint32_t low;
        double degrees;
    } const margins[] = {
        {0xFF00, -1.0}, {0x0180, 1.5}, {0xABCD0000, 0.0}, {0x7FFF, 127.99609375}, {0x8000, -128.0}};
    for (const Margin& m : margins) {
        SCOPED_TRACE(m.low);
        machine.msr[0x1A1] = m.low;
        double margin = 99;
        ASSERT_EQ(GetThermalMarginValueMSR(0, &margin), 1u);
        EXPECT_DOUBLE_EQ(margin, m.degrees);
    }
}

TEST_F(TemperaturesTest, AveragedJunctionTemperatureAndItsTimeConstant) {
    Init();
    // The readout is again taken from TjMax: 100 - 40 = 60.
    machine.mmio[kMchBar + 0x6200] = 40u << 16;  // the valid bit is not part of this register
    double value = 0;
    ASSERT_EQ(GetTjAvgTemperature(0, &value), 1u);
    EXPECT_DOUBLE_EQ(value, 60.0);
    // The fraction sits in bits 31:30 and the exponent in the five bits below: 2^3 * (1 + 2/4) /
    // 1024 s.
    machine.mmio[kMchBar + 0x5820] = 2u << 30 | 3u << 25;
    ASSERT_EQ(GetTjAvgTau(0, &value), 1u);
    EXPECT_DOUBLE_EQ(value, 8 * 1.5 / 1024);
    machine.failingMmio.insert(kMchBar + 0x5820);
    value = 3;
    EXPECT_EQ(GetTjAvgTau(0, &value), 0u);
    EXPECT_EQ(value, 3.0);
}

TEST_F(TemperaturesTest, UnknownAlgorithmsAndAnUninitialisedLibraryReadNothing) {
    std::uint32_t temp = 0;
    double value = 0;
    EXPECT_EQ(GetCPUCoreDts(0, 0, &temp), 5u);
    EXPECT_EQ(GetTjAvgTemperature(0, &value), 5u);
    Init();
    // Taken after Init so that register accesses made while starting don't count. The calls below
    // must be refused on their arguments alone, before any register is touched; a null output
    // answers 4 rather than 5.
    const int before = machine.registerAccesses;
    EXPECT_EQ(GetCPUCoreDts(2, 0, &temp), 5u);
    EXPECT_EQ(getCPUTJMax(2, &temp), 5u);
    EXPECT_EQ(GetThermalMarginValueMSR(2, &value), 5u);
    EXPECT_EQ(GetPackageTemperature(0, nullptr), 4u);
    EXPECT_EQ(machine.registerAccesses, before);
}

}  // namespace
}  // namespace cputhermal_test
