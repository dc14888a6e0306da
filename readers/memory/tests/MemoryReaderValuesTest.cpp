// The memory reader's DDR power, DRAM power-limit and DRAM power-information values through the
// driver's dispatch in process, on a client machine whose registers the test sets and whose clock
// it moves: a table of register values and the texts they decode to, so that a swapped field or a
// wrong unit shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "readers/memory/MEMReader.h"
#include "readers/memory/tests/MemoryTestSupport.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "testing/ClockedDriverHardware.h"

namespace vorn::memory_values {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMchBar = 0xFED10000;
constexpr std::uint32_t kDramEnergy = 0x58E8;     // 2^-14 J per count
constexpr std::uint32_t kDramLimitLow = 0x58E0;   // PL1 word of the memory-mapped DRAM limits
constexpr std::uint32_t kDramLimitHigh = 0x58E4;  // PL2 word
constexpr std::uint32_t kDramLimitMsr = 0x618;
constexpr std::uint32_t kDramPowerInfo = 0x61C;

// The default client with the DRAM energy counter and the DRAM power information as plain
// registers software may write, and units in MSR 0x606 (1/16 W, 1/512 s) other than the fixed
// ones of the memory-mapped DRAM limits (1/8 W, 1/1024 s).
json clientMemory() {
    const json plain = {{"reset", 0},
                        {"writable", 0xFFFFFFFF},
                        {"behaviour", nullptr},
                        {"domain", nullptr},
                        {"unit_bits", nullptr}};
    return {{"load", 0.5},
            {"msr",
             {{"0x606", {{"reset", 0x00090E04}}},
              {"0x61C", {{"scope", "package"}, {"reset", 0}, {"writable", ~std::uint64_t{0}}}}}},
            {"mmio", {{"mchbar", {{"registers", {{"0x58E8", plain}}}}}}}};
}

// A memory reader of the Pellor client over the machine above.
class ClientMemoryReader {
  public:
    ClientMemoryReader() : sim("pellor-s", clientMemory()), hardware(sim.machine(), sim.clock) {
        ddrthermal::ResetLibraryForTesting();
        telemetry::BindHardware(&hardware);
        AppSettings settings;
        settings.platformFamily = 2;
        settings.platformFamilyName = "PELLOR";
        settings.platformVariant = 7;
        const auto clock = sim.clock;
        reader = std::make_unique<api::MEMReader>(
            "MEM", settings, sim.access, &sim.topology,
            [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, test::memorySources());
    }
    ~ClientMemoryReader() {
        reader.reset();
        telemetry::BindHardware(nullptr);
    }

    test::SimulatedPackage sim;
    test::ClockedDriverHardware hardware;
    std::unique_ptr<api::MEMReader> reader;
};

class MemoryReaderValuesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(memory.reader->Init(), 0); }

    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string output = "untouched";
        const std::int32_t status = memory.reader->GetValue(request, output);
        return {status, output};
    }
    void writeMch(std::uint32_t offset, std::uint32_t value) {
        ASSERT_EQ(memory.hardware.WriteMMIOStored(kMchBar, offset, &value, sizeof value), 1u)
            << std::hex << offset;
    }
    void writeMsr(std::uint32_t msr, std::uint64_t value) {
        ASSERT_TRUE(memory.sim.access->writeMsr(0, msr, value)) << std::hex << msr;
    }

    ClientMemoryReader memory;
};

json feature(const char* name) {
    return {{"feature", name}};
}

TEST_F(MemoryReaderValuesTest, DramPowerLimitsFromMemoryMappedRegistersAndTheMsr) {
    struct Case {
        std::uint32_t low, high;  // the two words, for the MMIO pair and for the MSR's halves
        std::vector<std::pair<const char*, const char*>> mmio, msr;
    };
    // Power bits 14:0, window 2^(bits 21:17) x (1 + bits 23:22 / 4) time units: the MMIO words
    // in 1/8 W and 1/1024 s, the MSR in the units of MSR 0x606, 1/16 W and 1/512 s.
    const Case cases[] = {
        // PL1 15 W over 2^14 x 1.75 / 1024 = 28 s (enable bit 15 set); PL2 40 W over 2^10 x 1.25 / 1024 s.
        {0x00DC8078,
         0x00548140,
         {{"MIMO_DDR_TIME_WIN1", "28.000000"},
          {"MIMO_DDR_RAPL_PL1", "15.000000"},
          {"MIMO_DDR_TIME_WIN2", "1.250000"},
          {"MIMO_DDR_RAPL_PL2", "40.000000"}},
         {{"MSR_DDR_RAPL_TIME_WIN1", "56.000000"},
          {"MSR_DDR_RAPL_PL1", "7.500000"},
          {"MSR_DDR_RAPL_TIME_WIN2", "2.500000"},
          {"MSR_DDR_RAPL_PL2", "20.000000"}}},
        // PL1 25 W over 2^12 x 1.5 / 1024 = 6 s; PL2 50 W over 2^3 x 1.25 / 1024 s.
        {0x009800C8,
         0x00460190,
         {{"MIMO_DDR_TIME_WIN1", "6.000000"},
          {"MIMO_DDR_RAPL_PL1", "25.000000"},
          {"MIMO_DDR_TIME_WIN2", "0.009766"},
          {"MIMO_DDR_RAPL_PL2", "50.000000"}},
         {{"MSR_DDR_RAPL_TIME_WIN1", "12.000000"},
          {"MSR_DDR_RAPL_PL1", "12.500000"},
          {"MSR_DDR_RAPL_TIME_WIN2", "0.019531"},
          {"MSR_DDR_RAPL_PL2", "25.000000"}}},
    };
    for (const Case& c : cases) {
        writeMch(kDramLimitLow, c.low);
        writeMch(kDramLimitHigh, c.high);
        for (const auto& [name, text] : c.mmio)
            EXPECT_EQ(ask(feature(name)), std::make_pair(0, std::string(text)))
                << name << " " << std::hex << c.low;
        // The MSR: the PL1 word in its low half, the PL2 word in its high half.
        writeMsr(kDramLimitMsr, std::uint64_t{c.high} << 32 | c.low);
        for (const auto& [name, text] : c.msr)
            EXPECT_EQ(ask(feature(name)), std::make_pair(0, std::string(text)))
                << name << " " << std::hex << c.low;
    }
}

TEST_F(MemoryReaderValuesTest, DramPowerInformationWhole) {
    // MSR 0x61C: specification power bits 14:0, minimum 30:16, maximum 46:32 (1/16 W); maximum
    // window 2^(bits 52:48) x (1 + bits 54:53 / 4) / 512 s.
    const struct {
        std::uint64_t value;
        const char* info;
        const char* tdp;
    } cases[] = {
        // 7.5 W; 5 W; 20.375 W; 2^7 x 1.75 / 512 = 0.4375 s.
        {std::uint64_t{3} << 53 | std::uint64_t{7} << 48 | std::uint64_t{0x146} << 32 | 0x50 << 16 | 0x78,
         "Min = 5.0 W, Max = 20.4 W, Time = 0.44 sec", "7.5 W"},
        // 0 W; 0 W; 12.5 W; 2^7 / 512 s: a zero keeps its decimal here, not in the specification power.
        {std::uint64_t{7} << 48 | std::uint64_t{0xC8} << 32, "Min = 0.0 W, Max = 12.5 W, Time = 0.25 sec",
         "0 W"},
    };
    for (const auto& c : cases) {
        writeMsr(kDramPowerInfo, c.value);
        EXPECT_EQ(ask({{"feature", "CMN_POWER_INFO"}, {"pkg", 0}}), std::make_pair(0, std::string(c.info)));
        EXPECT_EQ(ask({{"feature", "CMN_TDP_POWER"}, {"pkg", 0}}), std::make_pair(0, std::string(c.tdp)));
    }
}

TEST_F(MemoryReaderValuesTest, DdrPowerAndItsAverage) {
    // PL1 window 28 s, the averaging time of the DDR power.
    writeMch(kDramLimitLow, 0x00DC0078);
    const std::int64_t start = memory.sim.clock->nowNs();
    std::uint32_t counter = 0;
    const struct {
        std::int64_t ms;  // after the start
        double watts;     // over the second before
        const char* feature;
        const char* text;
    } cases[] = {
        // The first reading takes the counter's baseline: neither value has an interval yet.
        {0, 0, "DDR_ENRGY_STAT_EWMA", "-"},
        // The first power starts the average.
        {1000, 2, "DDR_POWER", "2.000000"},
        // 2 + (30 - 2) x 1 s / 28 s.
        {2000, 30, "DDR_ENRGY_STAT_EWMA", "3.000000"},
        {3000, 30, "DDR_POWER", "30.000000"},
    };
    for (const auto& c : cases) {
        counter += static_cast<std::uint32_t>(c.watts * 16384);
        writeMch(kDramEnergy, counter);
        memory.sim.clock->advanceNs(start + c.ms * 1'000'000 - memory.sim.clock->nowNs());
        EXPECT_EQ(ask(feature(c.feature)), std::make_pair(0, std::string(c.text)))
            << c.feature << " at " << c.ms;
    }
}

// A PL1 window of a second or less takes no average: the average reads "-", also after one was
// taken, never 0; a window again starts a new average at the power. The window is read again with
// the DRAM limits.
TEST_F(MemoryReaderValuesTest, DdrAverageWithoutAWindowReadsNoValue) {
    const std::uint32_t oneSecond = 10u << 17 | 0x78;
    const std::uint32_t twentyEight = 0x00DC0078;
    writeMch(kDramLimitLow, oneSecond);
    const std::int64_t start = memory.sim.clock->nowNs();
    std::uint32_t counter = 0;
    const struct {
        std::uint32_t window;  // the PL1 word from this second on
        double watts;          // over the second before
        const char* power;
        const char* average;
    } seconds[] = {
        {oneSecond, 0, "-", "-"},  // the counter's baseline
        {oneSecond, 2, "2.000000", "-"},
        {twentyEight, 2, "2.000000", "2.000000"},
        {twentyEight, 30, "30.000000", "3.000000"},  // 2 + (30 - 2) / 28
        {oneSecond, 30, "30.000000", "-"},
        {oneSecond, 4, "4.000000", "-"},
        {twentyEight, 4, "4.000000", "4.000000"},
        {twentyEight, 32, "32.000000", "5.000000"},  // 4 + (32 - 4) / 28
    };
    std::int64_t ms = 0;
    for (const auto& s : seconds) {
        writeMch(kDramLimitLow, s.window);
        EXPECT_EQ(ask(feature("MIMO_DDR_TIME_WIN1")).first, 0);
        counter += static_cast<std::uint32_t>(s.watts * 16384);
        writeMch(kDramEnergy, counter);
        memory.sim.clock->advanceNs(start + ms * 1'000'000 - memory.sim.clock->nowNs());
        EXPECT_EQ(ask(feature("DDR_POWER")), std::make_pair(0, std::string(s.power))) << ms;
        EXPECT_EQ(ask(feature("DDR_ENRGY_STAT_EWMA")), std::make_pair(0, std::string(s.average))) << ms;
        ms += 1000;
    }
}

// A poll shows the DDR power and its average from one reading over the interval since the last
// poll's: "-" for both at the first poll, then the power over each second, and an average that starts
// at the first power and moves towards each later one by one second of its 28 s window.
TEST_F(MemoryReaderValuesTest, PolledDdrPowerAndItsAverageShareOneReading) {
    writeMch(kDramLimitLow, 0x00DC0078);
    memory.reader->SetUIDstoFeatures({{"UIDs",
                                       {{"7", {{"feature", "DDR_POWER"}, {"uid", 7}}},
                                        {"8", {{"feature", "DDR_ENRGY_STAT_EWMA"}, {"uid", 8}}}}},
                                      {"Selection", {{7, true}, {8, true}}}});
    std::uint32_t counter = 0;
    const struct {
        double watts;  // over the second before the poll
        const char* power;
        const char* average;
    } polls[] = {
        {0, "-", "-"}, {4, "4.000000", "4.000000"}, {32, "32.000000", "5.000000"},  // 4 + (32 - 4) / 28
    };
    for (const auto& poll : polls) {
        counter += static_cast<std::uint32_t>(poll.watts * 16384);
        writeMch(kDramEnergy, counter);
        std::map<std::int32_t, std::string> values;
        memory.reader->GetFeatureValues(values);
        EXPECT_EQ(values[7], poll.power) << poll.watts;
        EXPECT_EQ(values[8], poll.average) << poll.watts;
        memory.sim.clock->advanceNs(1'000'000'000);
    }
}

}  // namespace
}  // namespace vorn::memory_values
