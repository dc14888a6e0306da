// The memory reader's tables (features, DDR thermal ids, inventory lines, register file keys, the
// NVDIMM pass-through record) and its features on simulated machines: the DDR thermal registers on
// a client, the NVDIMM, common-information and workload features and the whole memory record on a
// server.
#include <gtest/gtest.h>

#include <set>

#include "app/ReaderApiFactory.h"
#include "platform/devices/SimulatedMemory.h"
#include "readers/base/RegisterList.h"
#include "readers/memory/MEMReader.h"
#include "readers/memory/NvdimmPassThrough.h"
#include "readers/memory/tests/MemoryTestSupport.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using api::MEMReader;
using nlohmann::json;
using test::SimulatedPackage;

// ---- Tables ----

TEST(MemoryTables, EveryFeatureOnceAndTheDdrThermalIds) {
    const auto names = MEMReader::FeatureNames();
    EXPECT_EQ(names.size(), 89u);
    // A set drops duplicates, so equal sizes prove that no name is listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(names.front(), "DIMM_SPEED");
    EXPECT_EQ(names.back(), "WR_RD_RATIO");
    const auto ids = MEMReader::DdrThermalIds();
    EXPECT_EQ(ids.size(), 50u);
    const std::pair<const char*, int> some[] = {{"MEM_FREQ", 0},
                                                {"OLTM_EN", 3},
                                                {"DDR_THER_CH1_DIM_1", 10},
                                                {"REF_STAT", 13},
                                                {"DDR_HOT_CH0_DIM0", 22},
                                                {"DDR_HOT_THRES_CH1_DIM1", 33},
                                                {"MSR_DDR_RAPL_PL2", 45},
                                                {"MIMO_DDR_MIN_PWR_BUDGT_CH01", 49},
                                                {"DDR_ENRGY_STAT_EWMA", 50},
                                                {"DDR_POWER", 52}};
    for (const auto& [name, id] : some) EXPECT_EQ(ids.at(name), id) << name;
    std::set<int> used;
    for (const auto& [name, id] : ids) used.insert(id);
    // Ids 0 to 52 are 53 values. Without these three gaps, 50 remain, which matches the number of
    // names counted above.
    for (const int unused : {1, 2, 51}) EXPECT_EQ(used.count(unused), 0u) << unused;
    // Both names are answered as features in EachFeatureAsTheSimulatedRegisters but have no id
    // here, so a feature name does not imply a DDR thermal id.
    EXPECT_EQ(ids.count("PDWN_MODE"), 0u);
    EXPECT_EQ(ids.count("MMIO_DDR_HOT_ABS"), 0u);
}

// The tool's output for each property, as the platform prints it.
MemoryChipQuery toolOutput(std::map<std::string, std::vector<std::string>> columns) {
    // The columns move into the returned function, which therefore owns its data and can be called
    // after toolOutput has returned.
    return
        [columns = std::move(columns)](std::string_view property) -> std::optional<std::vector<std::string>> {
            const auto found = columns.find(std::string(property));
            // A missing column stands for a failed run of the tool. A column that holds just its
            // header is a different case: the run worked and listed nothing.
            if (found == columns.end()) return std::nullopt;
            std::vector<std::string> lines;
            // Trailing blanks and a doubled carriage return end each line, so the inventory code
            // must trim them before it compares or parses a value.
            for (const auto& value : found->second) lines.push_back(value + "  \r\r\n");
            lines.emplace_back("\r\r\n");
            return lines;
        };
}

// Each case gives three printed columns, header first. Capacities and manufacturers are handed out
// package by package, not by the line of the locator: in the first case package 0 takes the first
// two capacities for A1 and B1, and package 1 gets the third, although its locator is printed
// second. Blanks inside a value are removed, so "Hynor Memory" becomes "HynorMemory".
TEST(MemoryTables, InventoryLines) {
    // Together with the "CPU1_" prefix this makes a 155-character locator, which has to come
    // through uncut.
    const std::string longPart(150, 'X');
    // Capacities are whole GiB rounded down: 17179869184 bytes is 16, while 1073741823, one byte
    // short of 1 GiB, is 0, as is text that is no number. When the locators count processors from
    // one, they are renumbered from zero, so "CPU1" is listed as "CPU0". A locator with no
    // processor number, or with that of a package outside the count, is left out and uses up no
    // capacity.
    const struct {
        const char* name;
        std::int32_t packages;
        std::vector<std::string> locators, capacities, manufacturers;
        std::vector<std::vector<std::string>> expected;  // per package: locator/capacity/manufacturer
    } cases[] = {
        {"zero-based",
         2,
         {"DeviceLocator", "CPU0_DIMM_A1", "CPU1_DIMM_A1", "CPU0_DIMM_B1"},
         {"Capacity", "17179869184", "1073741823", "8589934592"},
         {"Manufacturer", "Hynor Memory", "Quorl", "Hynor"},
         {{"CPU0_DIMM_A1/16/HynorMemory", "CPU0_DIMM_B1/0/Quorl"}, {"CPU1_DIMM_A1/8/Hynor"}}},
        {"one-based",
         2,
         {"DeviceLocator", "CPU1 DIMM A1", "CPU2 DIMM A1"},
         {"Capacity", "17179869184", "34359738368"},
         {"Manufacturer", "A", "B"},
         {{"CPU0DIMMA1/16/A"}, {"CPU1DIMMA1/32/B"}}},
        {"CPU10 is not CPU1",
         1,
         {"DeviceLocator", "CPU10_DIMM", "CPU1_DIMM"},
         {"Capacity", "1073741824"},
         {"Manufacturer", "M"},
         {{"CPU0_DIMM/1/M"}}},
        {"no number, blank lines and a long line",
         1,
         {"DeviceLocator", "", "CPU1_" + longPart, "", "DIMM_X"},
         {"Capacity", "lots"},
         {"Manufacturer"},
         {{"CPU0_" + longPart + "/0/"}}},
    };
    for (const auto& c : cases) {
        const auto inventory = ReadDimmInventory(c.packages, toolOutput({{"devicelocator", c.locators},
                                                                         {"capacity", c.capacities},
                                                                         {"manufacturer", c.manufacturers}}));
        // Fatal, because the loop below indexes the expected lists by package.
        ASSERT_EQ(inventory.size(), static_cast<std::size_t>(c.packages)) << c.name;
        for (std::size_t p = 0; p < inventory.size(); ++p) {
            std::vector<std::string> got;
            for (const auto& d : inventory[p].dimms)
                got.push_back(d.locator + "/" + std::to_string(d.capacityGiB) + "/" + d.manufacturer);
            EXPECT_EQ(got, c.expected[p]) << c.name << " package " << p;
            // The index restarts at zero in each package; it is not the line number in the tool's
            // output.
            for (std::size_t i = 0; i < inventory[p].dimms.size(); ++i)
                EXPECT_EQ(inventory[p].dimms[i].index, static_cast<std::int32_t>(i));
        }
    }
    // A failed tool run: no DIMMs.
    EXPECT_TRUE(ReadDimmInventory(1, toolOutput({}))[0].dimms.empty());
}

TEST(MemoryTables, PassThroughRecordAndTemperatureWords) {
    const auto health = BuildPassThroughInput(0x0008, nullptr, 0);
    // Without parameters the data part is still 12 bytes, and it starts at offset 28, which gives
    // 40.
    ASSERT_EQ(health.size(), 40u);
    // Puts the value together from single bytes, so the check fixes the little-endian order of the
    // record whatever the byte order of the machine running the test.
    const auto word = [](const std::vector<std::uint8_t>& b, std::size_t at) {
        return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
    };
    EXPECT_EQ(word(health, 0), 32u);
    EXPECT_EQ(word(health, 4), 40u);
    EXPECT_EQ(word(health, 24), 12u);
    EXPECT_EQ(word(health, 28), 0x0008u);
    EXPECT_EQ(word(health, 32), 0u);
    const std::vector<std::uint8_t> guid(health.begin() + 8, health.begin() + 24);
    EXPECT_EQ(guid, (std::vector<std::uint8_t>{0x30, 0xAC, 0x09, 0x43, 0x11, 0x0D, 0xE4, 0x11, 0x91, 0x91,
                                               0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}));
    const std::uint8_t four = 4;
    // One parameter byte still fits the 12-byte minimum, so the record has the same size as the
    // one without parameters and differs in the command, the length word and byte 36.
    const auto power = BuildPassThroughInput(0x0308, &four, 1);
    ASSERT_EQ(power.size(), 40u);
    EXPECT_EQ(word(power, 24), 12u);
    EXPECT_EQ(word(power, 32), 1u);
    EXPECT_EQ(power[36], 4);
    // 129 is the first length refused. The null pointer does no harm because the length is checked
    // before the parameters are read.
    EXPECT_TRUE(BuildPassThroughInput(0x0308, nullptr, 129).empty());

    EXPECT_EQ(DecodeNvdimmTemperature(0x8010), -1.0);
    EXPECT_EQ(DecodeNvdimmTemperature(0x0190), 25.0);
    EXPECT_EQ(DecodeNvdimmTemperature(0x4190), 25.0);  // bit 14 is not part of the value
}

TEST(MemoryTables, RegisterFileKeysTooLongAreSkipped) {
    // 63 characters is the longest key that is kept; one more goes over the limit.
    const std::string fits(63, 'K');
    const std::string tooLong(64, 'K');
    // The second block has no PlatformName and follows the matching one, so its register belongs
    // to WENDRO. The PELLOR block names a platform again and ends that run; if it were taken too,
    // the list would hold a third entry.
    const json document = {{"Platforms",
                            {{{"PlatformName", "WENDRO"}, {"Registers", {{fits, "0x10"}, {tooLong, "0x20"}}}},
                             {{"Registers", {{"MEM_FREQ", "5e00"}}}},
                             {{"PlatformName", "PELLOR"}, {"Registers", {{"MEM_FREQ", "0x1"}}}}}}};
    // With Skip the long key is left out of the list and reported by skippedKeys. The last check
    // of this test loads the same document without that argument, and there the key is an error.
    const auto list = api::RegisterList::fromDocument(document, "WENDRO", api::RegisterList::LongKeys::Skip);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.skippedKeys(), std::vector<std::string>{tooLong});
    ASSERT_NE(list.head(), nullptr);
    EXPECT_STREQ(list.head()->name, "MEM_FREQ");  // the block after a match counts under its name
    // The file's value "5e00" has no 0x prefix and is still read as hexadecimal.
    EXPECT_EQ(list.head()->value, 0x5E00u);
    EXPECT_EQ(std::string(list.head()->next->name), fits);
    EXPECT_THROW(api::RegisterList::fromDocument(document, "WENDRO"), std::runtime_error);
}

// ---- A reader on a simulated machine ----

class MemoryReaderOn {
  public:
    // Builds a simulated machine and a reader on it. The caller still has to call Init, since some
    // tests expect it to fail or change the machine around it. By default the reader gets the
    // sources of the test support.
    MemoryReaderOn(std::string_view profile, const json& changes, AppSettings settings,
                   MEMReader::Sources sources = test::memorySources())
        : sim(profile, changes), hardware(sim.machine(), sim.clock) {
        // The thermal library and the bound hardware are shared by the whole process, so state
        // left by an earlier test has to be cleared before this reader is built.
        ddrthermal::ResetLibraryForTesting();
        telemetry::BindHardware(&hardware);
        platform::devices::clearNvdimmFaults();
        // The reader gets its own copy of the clock handle and reads simulated time in
        // microseconds. Time therefore moves when a test calls advanceMs, not with the wall clock,
        // and rates come out the same on a slow machine.
        const auto clock = sim.clock;
        reader = std::make_unique<MEMReader>(
            "MEM", std::move(settings), sim.access, &sim.topology,
            [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, std::move(sources));
    }
    // The order matters: the reader goes while the hardware is still bound, and the binding is
    // cleared before the hardware member is destroyed, so the global pointer does not outlive its
    // object.
    ~MemoryReaderOn() {
        reader.reset();
        telemetry::BindHardware(nullptr);
        platform::devices::clearNvdimmFaults();
    }

    // Returns the status together with the text. The text starts as "kept", so a test can tell an
    // answer that left the caller's string alone from one that wrote to it, even if it wrote an
    // empty string.
    std::pair<std::int32_t, std::string> ask(json request, std::string text = "kept") {
        const std::int32_t status = reader->GetValue(std::move(request), text);
        return {status, text};
    }

    // The hardware is built from the machine and clock of sim, so sim must stay declared before
    // it; members are destroyed in the reverse order.
    SimulatedPackage sim;
    test::SimulatedMachineHardware hardware;
    std::unique_ptr<MEMReader> reader;
};

AppSettings settingsOf(std::int32_t family, const char* name, std::int32_t variant) {
    AppSettings settings;
    settings.platformFamily = family;
    settings.platformFamilyName = name;
    settings.platformVariant = variant;
    return settings;
}

// Base address of the client's memory-controller registers. The register offsets in
// clientRegisters are relative to it, and the tests add it when they read a register or make one
// fail.
constexpr std::uint64_t kMchBar = 0xFED10000;

json clientRegisters() {
    // The expected texts of the test below follow from these words. In 0x0C06 at 0x588C, the low
    // byte holds the two-bit states 2 and 1 (ILLEGAL, WARM) and the next byte 0 and 3 (COLD, HOT).
    // Power bytes count in eighths: 0x0A08 at 0x58D0 is warm 8 / 8 = 1.0 and hot 10 / 8 = 1.25,
    // and 0x1008 at 0x5888 gives the budgets 1.0 and 2.0.
    return {{"mmio",
             {{"mchbar",
               {{"registers",
                 {{"0x5880", "0x1D"},
                  {"0x588C", "0x0C06"},
                  {"0x4CB0", "0x6000"},
                  {"0x6204", "0x15"},
                  {"0x58D0", "0x0A08"},
                  {"0x58DC", "0x2018"},
                  {"0x5894", "0x0401"},
                  {"0x5888", "0x1008"}}}}}}},
            {"load", 0.5}};
}

TEST(MemoryDdrThermal, EachFeatureAsTheSimulatedRegisters) {
    MemoryReaderOn on("pellor-s", clientRegisters(), settingsOf(2, "PELLOR", 7));
    ASSERT_EQ(on.reader->Init(), 0);
    EXPECT_TRUE(on.reader->SkippedRegisterKeys().empty());
    // The text is compared exactly, so a change in the number of decimals fails here as well as a
    // wrong value. A feature whose byte is zero, such as DDR_WARM_CH0_DIM1, still answers 0 with a
    // formatted zero, not an error.
    const std::pair<const char*, const char*> cases[] = {
        {"MEM_FREQ", "1600"},
        {"OLTM_EN", "1"},
        {"CLTM_EN", "0"},
        {"REF_MODE", "3"},
        {"EXTTS_EN", "1"},
        {"PDWN_MODE", "PPD-DLLoff"},
        {"DDR_THER_CH0_DIM_0", "ILLEGAL"},
        {"DDR_THER_CH0_DIM_1", "WARM"},
        {"DDR_THER_CH1_DIM_0", "COLD"},
        {"DDR_THER_CH1_DIM_1", "HOT"},
        {"WARM_THRES_STAT", "1"},
        {"HOT_THRES_STAT", "1"},
        {"REF_STAT", "1"},
        {"MMIO_CH0_DIM0", "0.000000"},
        {"MMIO_CH1_DIM1", "0.000000"},
        // The warm (byte 0) and hot (byte 1) values of a DIMM share its register.
        {"DDR_WARM_CH0_DIM0", "1.000000"},
        {"DDR_HOT_CH0_DIM0", "1.250000"},
        {"DDR_WARM_CH0_DIM1", "0.000000"},
        {"DDR_WARM_CH1_DIM1", "3.000000"},
        {"DDR_HOT_CH1_DIM1", "4.000000"},
        {"DDR_WARM_THRES_CH0_DIM1", "0.125000"},
        {"DDR_HOT_THRES_CH0_DIM1", "0.500000"},
        {"DDR_HOT_THRES_CH0_DIM0", "23.750000"},  // the base's hot threshold, 0xBE, on the power scale
        {"MIMO_DDR_RAPL_PL1", "15.000000"},
        {"MIMO_DDR_TIME_WIN1", "28.000000"},
        {"MIMO_DDR_RAPL_PL2", "0.000000"},
        {"MIMO_DDR_MIN_PWR_BUDGT_CH0", "1.000000"},
        {"MIMO_DDR_MIN_PWR_BUDGT_CH01", "2.000000"},
        {"DDR_THROT_DUR_RAPL", "0.000000"},
    };
    for (const auto& [feature, text] : cases)
        EXPECT_EQ(on.ask({{"feature", feature}}), std::make_pair(0, std::string(text))) << feature;

    // DIMM temperatures: half degrees in the byte of each module.
    std::uint32_t words[2] = {};
    // Each channel has one 32-bit word, four bytes after the previous one. The stored words are
    // read from the simulated machine rather than set by the test, because the temperatures come
    // from its model.
    for (std::uint32_t channel = 0; channel < 2; ++channel)
        ASSERT_EQ(on.hardware.ReadMMIOStored(kMchBar, 0x58B0 + 4 * channel, &words[channel], 4), 1u);
    const char* temperatures[] = {"DDR_TEMP_CH0_DIM0", "DDR_TEMP_CH0_DIM1", "DDR_TEMP_CH1_DIM0",
                                  "DDR_TEMP_CH1_DIM1"};
    for (int i = 0; i < 4; ++i) {
        char expected[32];
        // i / 2 picks the channel's word and i % 2 the byte in it. For i = 3 that is the second
        // byte of channel 1; a byte of 0x50 would be 80 halves, or 40.0.
        std::snprintf(expected, sizeof expected, "%f", ((words[i / 2] >> (8 * (i % 2))) & 0xFF) * 0.5);
        EXPECT_EQ(on.ask({{"feature", temperatures[i]}}).second, expected) << temperatures[i];
    }
    // The values of these features are not fixed by the registers set above, so the status alone
    // is checked.
    for (const char* feature :
         {"MSR_DDR_RAPL_PL1", "MSR_DDR_THROT_COUNTR", "DDR_POWER", "DDR_ENRGY_STAT_EWMA", "MMIO_DDR_HOT_ABS"})
        EXPECT_EQ(on.ask({{"feature", feature}}).first, 0) << feature;

    // A register that cannot be read answers "Invalid" with 1.
    on.sim.machine().testAccess().failPhysical(kMchBar + 0x6204, 4, true);
    // REF_STAT answered "1" earlier in this test, so "Invalid" now also shows that a value is read
    // afresh for each request and not kept from before.
    EXPECT_EQ(on.ask({{"feature", "REF_STAT"}}), std::make_pair(1, std::string("Invalid")));
    on.sim.machine().testAccess().failPhysical(kMchBar + 0x5880, 4, true);
    EXPECT_EQ(on.ask({{"feature", "REF_MODE"}}), std::make_pair(1, std::string("Invalid")));
}

TEST(MemoryDdrThermal, MemoryFrequencyOnTheOrvanePsVariantIsZero) {
    // The settings name the variant; the machine's frequency register is not read at all.
    MemoryReaderOn on("pellor-s", {{"load", 0.5}}, settingsOf(0, "ORVANE", 5));
    ASSERT_EQ(on.reader->Init(), 0);
    // The fault is set after Init and covers 0x8000 bytes from the base, which takes in the
    // register offsets used in clientRegisters.
    on.sim.machine().testAccess().failPhysical(kMchBar, 0x8000, true);
    EXPECT_EQ(on.ask({{"feature", "MEM_FREQ"}}), std::make_pair(0, std::string("0")));
    // The control for the check above: a feature that does need a register fails under the same
    // fault, so the "0" for the frequency did not come from a successful read.
    EXPECT_EQ(on.ask({{"feature", "OLTM_EN"}}), std::make_pair(1, std::string("Invalid")));
}

TEST(MemoryWorkloadFeatures, FollowTheWorkloadStatus) {
    // Must be declared before the reader, because the status source captures it by reference and
    // is destroyed with the reader. Assigning to it changes what the next request sees.
    json status;
    MemoryReaderOn on(
        "pellor-s", {{"load", 0.5}}, settingsOf(2, "PELLOR", 7),
        test::memorySources([](std::string_view) { return std::optional<std::vector<std::string>>(); },
                            [&status] { return status; }));
    ASSERT_EQ(on.reader->Init(), 0);
    const auto ask = [&](const char* feature) { return on.ask({{"feature", feature}}); };
    // A null status means that no workload is known. The request fails, yet the text becomes "0"
    // and does not keep the caller's string.
    EXPECT_EQ(ask("RD_DELAY"), std::make_pair(1, std::string("0")));
    status = {{"core-test", "Memory Read"}, {"pwr-level", 60}};
    // A read test puts its level, 60, in the read delay, and the write delay is a valid 0. The
    // mixed test below puts its level in the ratio instead.
    EXPECT_EQ(ask("RD_DELAY"), std::make_pair(0, std::string("60")));
    EXPECT_EQ(ask("WR_DELAY"), std::make_pair(0, std::string("0")));
    status = {{"core-test", "Memory Rd/Wr"}, {"pwr-level", 30}};
    EXPECT_EQ(ask("WR_RD_RATIO"), std::make_pair(0, std::string("30")));
    status = {{"core-test", "Memory Write"}, {"pwr-level", "high"}};
    // The workload matches, but its level is a string and not a number, so the answer is a failure
    // with "0".
    EXPECT_EQ(ask("WR_DELAY"), std::make_pair(1, std::string("0")));
    EXPECT_EQ(ask("ALERT"), std::make_pair(0, std::string("!")));
    EXPECT_EQ(ask("MEM_USAGE"), std::make_pair(0, std::string()));
    // On this client machine the power-management flag answers "NA" with success, where the server
    // test gets a 0 or 1 flag.
    EXPECT_EQ(on.ask({{"feature", "CMN_PM_DISABLED"}, {"pkg", 0}}), std::make_pair(0, std::string("NA")));
}

TEST(MemoryRegisterFile, MalformedFileFailsInitAndTheFactoryDropsTheReader) {
    test::TempFolder folder;
    // The last message belongs to a failed std::stoul, which throws std::invalid_argument. That
    // type derives from logic_error, and the handler below takes runtime_error, so the failure has
    // to arrive there as a runtime_error with the same text.
    const struct {
        const char* content;
        const char* message;
    } cases[] = {
        {R"({"Other": []})", "Platforms key does not exist"},
        {R"({"Platforms": {}})", "Platforms key value is not in required format"},
        {R"({"Platforms": [{"PlatformName": "PELLOR", "Registers": {"MEM_FREQ": "xyz"}}]})",
         "invalid stoul argument"},
    };
    for (const auto& c : cases) {
        const auto file = folder.write("DDRThermal_KeyValue.json", c.content);
        // Supplies the simulated machine and the global bindings. Its own reader is not
        // initialised; the one under test is built below on the same machine with the malformed
        // file.
        MemoryReaderOn on("pellor-s", {{"load", 0.5}}, settingsOf(2, "PELLOR", 7), test::memorySources());
        auto sources = test::memorySources();
        sources.registerFile = file.string();
        MEMReader reader("MEM", settingsOf(2, "PELLOR", 7), on.sim.access, &on.sim.topology, steadyClockUs(),
                         sources);
        try {
            reader.Init();
            // Reached when Init returns normally, which would mean that the malformed file was
            // accepted.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        std::string text = "kept";
        // A reader whose Init threw must still answer requests: it fails and leaves the text
        // alone.
        EXPECT_EQ(reader.GetValue({{"feature", "MC"}, {"pkg", 0}}, text), 1);  // no feature table
        EXPECT_EQ(text, "kept");

        // The row's factory function captures the sources and the machine by reference, so the
        // factory must not outlive this pass of the loop. It builds a reader with the same bad
        // file.
        const ReaderRow memoryRow{
            "MEM", "Memory", false,
            [&](const std::string& name, const AppSettings& settings, PlexaAccess* access, PlatformContext*) {
                return std::make_shared<MEMReader>(name, settings, access, &on.sim.topology, steadyClockUs(),
                                                   sources);
            }};
        ReaderApiFactory factory{std::span(&memoryRow, 1), on.sim.access, nullptr,
                                 settingsOf(2, "PELLOR", 7)};
        // The exception must not leave createReader; the failure becomes the not-available result.
        EXPECT_EQ(factory.createReader("Memory"), ReaderApiFactory::kNotAvailable) << c.message;
    }
}

// ---- The server: NVDIMMs, common information and the memory record ----

// The two-package server of the bar2 layout with one NVDIMM (package 0, controller 1, channel 1,
// slot 0), DIMMs whose thresholds set thermal-log bits, seven memory chips for eight DIMMs of
// package 0, and a second package whose lowest controller holds no DIMM. `middle` is the middle
// threshold of the DIMM at 3/0/0; the one at 3/1/0 has `middle` + 1; both run `rise` above the base.
json serverChanges(int middle) {
    json changes = test::generation("0x806F8", "bar2");
    auto& packages = changes["server_memory"]["packages"];
    // Thresholds are given as low, middle, high. At 2/1/1 the low one (20) and the high one (21)
    // lie under the running temperature, and 250 is out of reach, so bits 0 and 2 are set: 0x5. At
    // 3/0/0 the middle one alone is reached, which sets 0x2. The DIMM at 3/1/0 runs one degree
    // short of its middle threshold.
    packages[0]["dimms"] = {"0/0/0",
                            "0/1/0",
                            "1/0/0",
                            "1/1/0",
                            "2/0/0",
                            {{"at", "2/1/1"}, {"thresholds", {20, 250, 21}}},
                            {{"at", "3/0/0"}, {"rise_c", 12.0}, {"thresholds", {250, middle, 250}}},
                            {{"at", "3/1/0"}, {"rise_c", 12.0}, {"thresholds", {250, middle + 1, 250}}}};
    packages[1]["dimms"] = {"1/0/0", "2/1/0"};
    // One channel of package 1 gets its own traffic at rest, and the other keeps the model's
    // default. The bandwidth test needs them to differ, so that a reading assigned to the wrong
    // channel is noticed.
    packages[1]["traffic_mbps"] = {
        {"2/1", {{"read", 3000.0}, {"write", 500.0}, {"ddrt_read", 0.0}, {"ddrt_write", 0.0}}}};
    // Powers are in milliwatts: 560 appears as "0.6" in a feature answer, which has one decimal.
    changes["nvdimms"] = {{{"slot_id", "0x110"},
                           {"controller_temp_c", 41.0},
                           {"media_temp_c", 38.5},
                           {"health_flags", 2},
                           {"power_mw", {1200, 3400, 560}}}};
    json chips = json::array();
    // Seven chips, CPU1_DIMM_A1 to CPU1_DIMM_G1, each of 17179869184 bytes, or 16 GiB. Their
    // locators count processors from one, so "CPU1" belongs to package 0 and "CPU2" to package 1.
    for (int i = 0; i < 7; ++i)
        chips.push_back({{"locator", "CPU1_DIMM_" + std::string(1, static_cast<char>('A' + i)) + "1"},
                         {"capacity", "17179869184"},
                         {"speed", 3200},
                         {"manufacturer", "Hynor Memory"},
                         {"part_number", "HM4-3200"}});
    // These two have no manufacturer or part number, which leaves the parentheses in the
    // CMN_DRAM_TYPE text blank.
    for (const char* locator : {"CPU2_DIMM_A1", "CPU2_DIMM_B1"})
        chips.push_back({{"locator", locator}, {"capacity", "34359738368"}, {"speed", 2933}});
    changes["memory_chips"] = chips;
    // Device 30 function 3 of package 0 (bus 30): power management disabled, RAPL enabled.
    changes["pci"] = {
        {"30:30.3", {{"vendor", "0x7A11"}, {"device", "0x0EC3"}, {"config", {{"0x94", "0x40000000"}}}}}};
    return changes;
}

// The temperature the DIMMs at 3/0/0 and 3/1/0 read when the machine starts.
int startTemperature() {
    // A separate machine is built just to take this reading, because the fixture needs the
    // temperature before it can choose its thresholds. That works as long as the thresholds do not
    // influence the temperature.
    SimulatedPackage probe("wendro", serverChanges(100));
    // The temperature is the low byte of the word; the mask removes the bits above it.
    return static_cast<int>(probe.machine().testAccess().dimmTemperature(0, 3, 0, 0) & 0xFF);
}

// The order counts: the record test expects the first rows in exactly this sequence. The list is
// also used by the last test in the document, which expects POWER to be the one feature that has a
// value there.
const std::vector<std::string> kPackageRows = {"POWER",        "TEMPERATURE", "READ",         "WRITE",
                                               "DDR-T_READ",   "DDR-T_WRITE", "N-CNTLR_TEMP", "N-MEDIA_TEMP",
                                               "N-DCPP_POWER", "N-12V_POWER", "N-1P2V_POWER", "T_LOG",
                                               "ALERT"};
const std::vector<std::string> kChannelRows = {"READ",         "WRITE",       "DDR-T_READ",   "DDR-T_WRITE",
                                               "TEMPERATURE",  "T_LOG",       "N-CNTLR_TEMP", "N-MEDIA_TEMP",
                                               "N-DCPP_POWER", "N-12V_POWER", "N-1P2V_POWER"};
const std::vector<std::string> kSlotRows = {"DIMM_SPEED",   "DIMM_SIZE",    "TEMPERATURE", "N-CNTLR_TEMP",
                                            "N-MEDIA_TEMP", "N-DCPP_POWER", "N-12V_POWER", "N-1P2V_POWER",
                                            "T_LOG",        "ALERT"};

// A server reader that is initialised before each test, with helpers that build the uid map and
// translate the record's uids back into readable paths such as "0/2/1/1:T_LOG".
class MemoryServerTest : public ::testing::Test {
  protected:
    // The middle member is set from a probe machine first and then used to build the machine of
    // the test, so the two DIMMs of controller 3 sit exactly at and just below their threshold.
    MemoryServerTest()
        : middle(startTemperature()),
          on("wendro", serverChanges(middle), settingsOf(1, "WENDRO", 6),
             test::memorySources(platformMemoryChipQuery())) {}
    // The assertion is here and not in the constructor because a fatal one needs a function that
    // returns void. If Init fails, the test body is skipped.
    void SetUp() override { ASSERT_EQ(on.reader->Init(), 0); }

    // The server tree's uid map over the reader's geometry; `paths` names each uid.
    json uidMap() {
        json map = json::object();
        // Every call starts again at 100, and the package's own rows come first, so 100 is POWER
        // and 101 TEMPERATURE of package 0. A later test relies on those two numbers.
        std::int32_t uid = 100;
        const auto add = [&](json& at, const std::vector<std::string>& features, const std::string& path) {
            for (const auto& f : features) {
                at[f]["key"] = uid;
                paths[uid++] = path + ":" + f;
            }
        };
        for (int p = 0; p < 2; ++p) {
            const std::string pk = std::to_string(p);
            add(map[pk], kPackageRows, pk);
            for (int c = 0; c < 4; ++c)
                for (int h = 0; h < 2; ++h) {
                    // Positions without a channel or slot get no entry in the map. The reader
                    // itself is asked, so the map follows the geometry it found instead of a
                    // second copy of it here.
                    if (on.ask({{"feature", "CNLVALID"}, {"pkg", p}, {"mc", c}, {"ch", h}}).first != 0)
                        continue;
                    const std::string mc = std::to_string(c), ch = std::to_string(h);
                    add(map[pk][mc][ch], kChannelRows, pk + "/" + mc + "/" + ch);
                    for (int s = 0; s < 2; ++s) {
                        if (on.ask({{"feature", "SLOTVALID"}, {"pkg", p}, {"mc", c}, {"ch", h}, {"sl", s}})
                                .first != 0)
                            continue;
                        const std::string sl = std::to_string(s);
                        add(map[pk][mc][ch][sl], kSlotRows, pk + "/" + mc + "/" + ch + "/" + sl);
                    }
                }
        }
        return map;
    }

    // The record's rows by their uid's path: value and colour ("" none).
    std::map<std::string, std::pair<std::string, std::string>> record(
        std::vector<std::string>* order = nullptr) {
        std::string text;
        // A null request asks for the whole record. The check is a non-fatal one because this
        // function returns a value.
        EXPECT_EQ(on.reader->GetValue(json(), text), 0);
        std::map<std::string, std::pair<std::string, std::string>> rows;
        for (const auto& row : json::parse(text)) {
            // Fails with an exception if the record holds a uid that uidMap did not hand out, so
            // uidMap has to be called, and its map given to the reader, before this.
            const std::string& path = paths.at(row.at("Key").get<std::int32_t>());
            rows[path] = {row.at("Value").get<std::string>(), row.value("Color", "")};
            if (order != nullptr) order->push_back(path);
        }
        return rows;
    }

    // Value requests name the position with memCtrlr, memChannel and memSlot, unlike the CNLVALID
    // and SLOTVALID checks, which use mc, ch and sl.
    json slot(int p, int c, int h, int s, const char* feature) {
        return {{"feature", feature}, {"pkg", p}, {"memCtrlr", c}, {"memChannel", h}, {"memSlot", s}};
    }

    // Must stay declared before the reader member, whose machine is built from it.
    int middle;
    MemoryReaderOn on;
    std::map<std::int32_t, std::string> paths;
};

// A package, controller or channel index is a whole number: 0.5 is none, rather than index 0.
TEST_F(MemoryServerTest, AnIndexIsReadWhole) {
    const auto valid = [&](const json& channel) {
        return on.ask({{"feature", "CNLVALID"}, {"pkg", 0}, {"mc", 0}, {"ch", channel}}).first;
    };
    // Index 0 has to be valid, or the refusals below would prove nothing.
    ASSERT_EQ(valid(0), 0);
    EXPECT_EQ(valid(0.0), 0);
    // Each of these could turn into channel 0 by a careless conversion: the halves by truncation,
    // 4294967296 (2 to the power 32) by cutting to 32 bits, the others by a default. The double
    // 0.0 above is whole and so accepted.
    for (const json& index : {json(0.5), json(-0.5), json(4294967296LL), json("0"), json(nullptr)})
        EXPECT_NE(valid(index), 0) << index.dump();
    EXPECT_NE(on.ask({{"feature", "CNLVALID"}, {"pkg", 0.5}, {"mc", 0}, {"ch", 0}}).first, 0);
}

TEST_F(MemoryServerTest, NvdimmFeaturesAnswerTheRequestedDimm) {
    EXPECT_TRUE(on.reader->nvdimmPresent());
    // The expected values come from serverChanges. Temperatures keep six decimals, while powers
    // are turned from milliwatts into watts and rounded to one decimal.
    const std::pair<const char*, const char*> values[] = {{"N-CNTLR_TEMP", "41.000000"},
                                                          {"N-MEDIA_TEMP", "38.500000"},
                                                          {"N-DCPP_POWER", "1.2"},
                                                          {"N-12V_POWER", "3.4"},
                                                          {"N-1P2V_POWER", "0.6"}};
    for (int round = 0; round < 2; ++round)  // latest readings, not running totals
        for (const auto& [feature, text] : values)
            EXPECT_EQ(on.ask(slot(0, 1, 1, 0, feature)), std::make_pair(0, std::string(text))) << feature;

    // An ordinary DIMM, and a channel without an NVDIMM, have no NVDIMM value: "no value here",
    // without a query; the NVDIMM's channel has them. A position outside the geometry answers 1 as
    // it was.
    const auto commands = platform::devices::nvdimmCommandCount();
    for (const auto& [feature, text] : values) {
        EXPECT_EQ(on.ask(slot(0, 0, 0, 0, feature)), std::make_pair(4, std::string("kept"))) << feature;
        json channel = slot(0, 0, 0, 0, feature);
        // Without a slot, the request is about the channel as a whole.
        channel.erase("memSlot");
        EXPECT_EQ(on.ask(channel), std::make_pair(4, std::string("kept"))) << feature;
        channel["memCtrlr"] = 1;
        channel["memChannel"] = 1;
        EXPECT_NE(on.ask(channel).first, 4) << feature;
    }
    // The count covers the channel requests to 1/1 as well, so these too were answered without a
    // new firmware command.
    EXPECT_EQ(platform::devices::nvdimmCommandCount(), commands);
    EXPECT_EQ(on.ask(slot(0, 9, 0, 0, "N-CNTLR_TEMP")), std::make_pair(1, std::string("kept")));
    EXPECT_EQ(on.ask(slot(2, 0, 0, 0, "T_LOG")), std::make_pair(1, std::string("kept")));

    // A firmware error fails every query; a short answer shows none of an earlier answer's bytes.
    platform::devices::setNvdimmFault(0x110, {5, std::nullopt});
    // A general status of 5 makes SendPassThrough return an error, so no value is written even
    // though the earlier rounds had read good ones.
    for (const auto& [feature, text] : values)
        EXPECT_EQ(on.ask(slot(0, 1, 1, 0, feature)), std::make_pair(1, std::string("kept"))) << feature;
    platform::devices::setNvdimmFault(0x110, {0, 4});
    // Four returned bytes are a success with a short answer, not an error. The first power lies
    // within them and is still right; the controller temperature and N-1P2V_POWER lie beyond them
    // and read as the zeros SendFwCommand wrote before the command.
    EXPECT_EQ(on.ask(slot(0, 1, 1, 0, "N-CNTLR_TEMP")), std::make_pair(0, std::string("0.000000")));
    EXPECT_EQ(on.ask(slot(0, 1, 1, 0, "N-DCPP_POWER")), std::make_pair(0, std::string("1.2")));
    EXPECT_EQ(on.ask(slot(0, 1, 1, 0, "N-1P2V_POWER")), std::make_pair(0, std::string("0")));
}

TEST_F(MemoryServerTest, ThermalLogInventoryAndCommonInformation) {
    EXPECT_EQ(on.ask(slot(0, 0, 0, 0, "T_LOG")), std::make_pair(0, std::string("0")));
    // The thresholds 20 and 21 are reached and 250 is not, which gives 1 + 4 = 5. Asking for the
    // first slot again afterwards shows that the bits are not carried over from one slot to the
    // next.
    EXPECT_EQ(on.ask(slot(0, 2, 1, 1, "T_LOG")), std::make_pair(0, std::string("5")));
    EXPECT_EQ(on.ask(slot(0, 0, 0, 0, "T_LOG")), std::make_pair(0, std::string("0")));  // per slot

    const auto at = [](const char* feature, int p) { return json{{"feature", feature}, {"pkg", p}}; };
    EXPECT_EQ(on.ask({{"feature", "DIMM_SPEED"}, {"pkg", 0}, {"devId", 0}}),
              std::make_pair(0, std::string("3200")));
    // devId counts within the package: number 1 of package 1 is CPU2_DIMM_B1, with 32 GiB.
    EXPECT_EQ(on.ask({{"feature", "DIMM_SIZE"}, {"pkg", 1}, {"devId", 1}}),
              std::make_pair(0, std::string("32")));
    // The eighth DIMM of package 0 has no chip entry, so its index lies past the end of the
    // inventory.
    EXPECT_EQ(on.ask({{"feature", "DIMM_SIZE"}, {"pkg", 0}, {"devId", 7}}),
              std::make_pair(1, std::string("kept")));
    // The count comes from the geometry and not from the inventory, which lists seven chips for
    // this package.
    EXPECT_EQ(on.ask(at("CMN_DIMM", 0)), std::make_pair(0, std::string("8")));
    EXPECT_EQ(on.ask(at("CMN_DIMM", 1)), std::make_pair(0, std::string("2")));
    EXPECT_EQ(on.ask(at("CMN_DIMM", 2)), std::make_pair(1, std::string("kept")));
    EXPECT_EQ(on.ask(at("CMN_ACTIVE_CNLS", 0)), std::make_pair(0, std::string("8")));
    // Status 4 says that the package has no such value, as opposed to 1 for the package index 2
    // above, which does not exist.
    EXPECT_EQ(on.ask(at("CMN_MXBS", 0)), std::make_pair(4, std::string("kept")));
    EXPECT_EQ(on.ask(at("CMN_PM_DISABLED", 0)), std::make_pair(0, std::string("1")));
    EXPECT_EQ(on.ask(at("CMN_RAPL_DISABLED", 0)), std::make_pair(0, std::string("0")));
    EXPECT_EQ(on.ask(at("CMN_TDP_POWER", 0)).first, 0);
    EXPECT_TRUE(on.ask(at("CMN_POWER_INFO", 0)).second.starts_with("Min = "))
        << on.ask(at("CMN_POWER_INFO", 0)).second;
    EXPECT_EQ(on.ask(at("CMN_DRAM_TYPE", 1)).second,
              "#CHILDCPU1_DIMM_A1#VALUESpeed: 2933 MHz   Capacity: 32 GB ( )"
              "#CHILDCPU1_DIMM_B1#VALUESpeed: 2933 MHz   Capacity: 32 GB ( )");
    EXPECT_TRUE(on.ask(at("CMN_DRAM_TYPE", 0))
                    .second.starts_with(
                        "#CHILDCPU0_DIMM_A1#VALUESpeed: 3200 MHz   Capacity: 16 GB (HynorMemory HM4-3200)"));
    // Channels are numbered across the package here: controller 2, channel 1 with two channels per
    // controller is 2 * 2 + 1 = 5. The three numbers are the thresholds set for 2/1/1.
    EXPECT_NE(
        on.ask(at("CMN_THERMAL_INFO", 0))
            .second.find("#CHILDMC 2   Chnl 5   Slot 1:#VALUEtempLo: 20 C   tempMid: 250 C   tempHi: 21 C"),
        std::string::npos);
}

TEST_F(MemoryServerTest, RecordRowsColoursPairingAndOwnBandwidths) {
    std::string text = "kept";
    // Before a map is set, the record request fails and leaves the text alone.
    EXPECT_EQ(on.reader->GetValue(json(), text), 1);  // no map yet
    EXPECT_EQ(text, "kept");
    on.reader->SetUIDstoFeatures(uidMap());

    std::vector<std::string> order;
    auto rows = record(&order);
    // Package rows first, in their order.
    ASSERT_GE(order.size(), kPackageRows.size());
    for (std::size_t i = 0; i < kPackageRows.size(); ++i) EXPECT_EQ(order[i], "0:" + kPackageRows[i]);
    EXPECT_EQ(rows["0:POWER"].first, "-") << "a power needs an interval";
    EXPECT_EQ(rows["0:TEMPERATURE"].second, "black");
    EXPECT_EQ(rows["0:T_LOG"], std::make_pair(std::string("0x7"), std::string("red")));  // 0x5 | 0x2 (3/0/0)
    EXPECT_EQ(rows["0:ALERT"].first, "!");
    EXPECT_EQ(rows["0:N-CNTLR_TEMP"].first, "41.0 C");
    EXPECT_EQ(rows["0:N-DCPP_POWER"].first, "1.20 W");
    // A package without an NVDIMM still has the row, with zero. Channels and slots without one
    // have no such row, as the counts below check.
    EXPECT_EQ(rows["1:N-CNTLR_TEMP"].first, "0.0 C");

    EXPECT_EQ(rows["0/2/1/1:T_LOG"], std::make_pair(std::string("0x5"), std::string("red")));
    EXPECT_EQ(rows["0/2/1:T_LOG"].second, "red");
    EXPECT_EQ(rows["0/0/0/0:T_LOG"], std::make_pair(std::string("0x0"), std::string("black")));
    EXPECT_EQ(rows["0/0/0/0:ALERT"].first, "");
    // The NVDIMM's health event shows in its slot and channel, not in the package.
    EXPECT_EQ(rows["0/1/1/0:T_LOG"].first, "0x8");
    EXPECT_EQ(rows["0/1/1:T_LOG"].first, "0x8");
    EXPECT_EQ(rows["0/1/1/0:N-12V_POWER"].first, "3.40 W");
    EXPECT_EQ(rows.count("0/1/1:N-CNTLR_TEMP"), 1u);
    EXPECT_EQ(rows.count("0/0/0:N-CNTLR_TEMP"), 0u);
    EXPECT_EQ(rows.count("0/0/0/0:N-CNTLR_TEMP"), 0u);

    // The middle threshold colours a slot: at it red, below it black.
    const std::string t = std::to_string(middle) + " C";
    // Both DIMMs read the same temperature. The first has its threshold at that value and the
    // second one degree higher, so the pair fixes the comparison as "at or above".
    EXPECT_EQ(rows["0/3/0/0:TEMPERATURE"], std::make_pair(t, std::string("red")));
    EXPECT_EQ(rows["0/3/1/0:TEMPERATURE"], std::make_pair(t, std::string("black")));

    // Seven chips for eight DIMMs: the last slot has no inventory rows.
    EXPECT_EQ(rows["0/0/0/0:DIMM_SPEED"].first, "3200 MHz");
    EXPECT_EQ(rows["0/0/0/0:DIMM_SIZE"].first, "16 GB");
    // Chips are paired with DIMMs in slot order, so 3/0/0, the seventh DIMM, takes the last chip
    // and 3/1/0 goes without.
    EXPECT_EQ(rows.count("0/3/0/0:DIMM_SPEED"), 1u);
    EXPECT_EQ(rows.count("0/3/1/0:DIMM_SPEED"), 0u);
    EXPECT_EQ(rows["1/2/1/0:DIMM_SIZE"].first, "32 GB");

    // Bandwidth: each channel its own traffic, also behind an absent controller.
    on.sim.advanceMs(1000);
    // Read again after a simulated second: powers and bandwidths are differences over time, so the
    // first record could not give them.
    rows = record();
    EXPECT_TRUE(rows["0:POWER"].first.ends_with(" W")) << rows["0:POWER"].first;
    EXPECT_EQ(rows.count("1/0/0:READ"), 0u);
    // The READ text starts with its number, and std::stod stops at whatever follows it.
    const double own = std::stod(rows["1/2/1:READ"].first);
    const double other = std::stod(rows["1/1/0:READ"].first);
    // Each channel its traffic at rest and an even share of what the package's load adds.
    const auto& machine = on.sim.machine().testAccess();
    EXPECT_NEAR(own, machine.memoryTraffic(1, 2, 1)[0], 1.0) << rows["1/2/1:READ"].first;
    EXPECT_NEAR(other, machine.memoryTraffic(1, 1, 0)[0], 1.0) << rows["1/1/0:READ"].first;
    // The share that the package's load adds is the same for both channels and cancels out, so the
    // difference must be that of the traffic at rest: 3000 - 2400 = 600.
    EXPECT_NEAR(own - other, 3000.0 - 2400.0, 1.0);
    EXPECT_GT(other, 2400.0) << "a package busy by half moves more than at rest";
    EXPECT_NEAR(std::stod(rows["1/2/1:WRITE"].first), machine.memoryTraffic(1, 2, 1)[1], 1.0);
}

TEST_F(MemoryServerTest, RecordFromPartialOrEmptyMapsAndOnePassPerPoll) {
    // The key of READ is a string and not a number, so that entry is ignored and the record has
    // one row, under uid 7.
    on.reader->SetUIDstoFeatures(json::object({{"0", {{"POWER", {{"key", 7}}}, {"READ", {{"key", "x"}}}}}}));
    std::string text;
    ASSERT_EQ(on.reader->GetValue(json(), text), 0);
    auto rows = json::parse(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["Key"], 7);
    // The second request catches a lookup that would create missing entries in the stored map and
    // so make the record grow.
    text.clear();
    ASSERT_EQ(on.reader->GetValue(json(), text), 0);
    EXPECT_EQ(json::parse(text).size(), 1u);  // nothing was added to the map

    on.reader->SetUIDstoFeatures(uidMap());
    // Uids 100 and 101 are two rows of the same package. Both are switched on, yet the whole
    // record is sent once under 100 and not once for each uid.
    on.reader->UpdateComponentFeatureSet(100, true);
    on.reader->UpdateComponentFeatureSet(101, true);
    std::map<std::int32_t, std::string> values;
    on.reader->GetFeatureValues(values);
    // One pass, sent once: under the first uid; its rows name the leaves they belong to.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[100].starts_with("[{"));

    // An empty map replaces the earlier one, and the reader is back in the state it had before a
    // map was set.
    on.reader->SetUIDstoFeatures(json::object());
    text = "kept";
    EXPECT_EQ(on.reader->GetValue(json(), text), 1);
    EXPECT_EQ(text, "kept");
}

TEST(MemoryCommonInformation, ThermalGroupsOnlyOnPlatformSevenOfThatGeneration) {
    const struct {
        const char* signature;
        const char* platformIdMsr;
        std::int32_t status;
        const char* text;
    } cases[] = {{"0x306E4", "0x001C000000000000", 0, "0"}, {"0x306E4", "0x0018000000000000", 4, "kept"}};
    // The signature is the same in both cases, so the platform id decides. It is in bits 52:50 of
    // MSR 0x17: 0x001C000000000000 has all three set, which is 7, and 0x0018000000000000 has the
    // upper two, which is 6.
    for (const auto& c : cases) {
        const json changes = {{"signature", c.signature},
                              {"load", 0.5},
                              {"msr", {{"0x17", {{"scope", "package"}, {"reset", c.platformIdMsr}}}}}};
        MemoryReaderOn on("wendro", changes, settingsOf(1, "WENDRO", 6));
        ASSERT_EQ(on.reader->Init(), 0) << c.platformIdMsr;
        EXPECT_EQ(on.ask({{"feature", "CMN_MXBS"}, {"pkg", 0}}),
                  std::make_pair(c.status, std::string(c.text)))
            << c.platformIdMsr;
    }
}

// A memory model that reads no DIMM and counts no traffic (a client part's, read on the server SKU)
// has no DIMM temperature, thermal log or bandwidth, and a machine without NVDIMMs no NVDIMM values:
// each answers "no value for this package" and leaves the text, and the record has no row for
// them, where a reading of 0 would claim one.
TEST(MemoryServerRecord, ValuesTheModelCannotMeasureAreNotOffered) {
    // The settings are the same for both machines, so the missing values must follow from what
    // each machine's memory model can measure.
    for (const char* profile : {"orvane-s", "quillet-s"}) {
        MemoryReaderOn on(profile, {{"load", 0.5}}, settingsOf(0, "ORVANE", 0));
        ASSERT_EQ(on.reader->Init(), 0) << profile;
        json map = json::object();
        std::int64_t uid = 100;
        for (const std::string& feature : kPackageRows) {
            // POWER is the one package row these machines can answer; it is checked separately
            // below.
            if (feature == "POWER") continue;
            EXPECT_EQ(on.ask({{"feature", feature}, {"pkg", 0}}), std::make_pair(4, std::string("kept")))
                << profile << " " << feature;
            map["0"][feature]["key"] = uid++;
        }
        map["0"]["POWER"]["key"] = 99;
        // A power needs an interval: "-" at the first reading, watts from the second on.
        EXPECT_EQ(on.ask({{"feature", "POWER"}, {"pkg", 0}}), std::make_pair(0, std::string("-"))) << profile;
        on.sim.advanceMs(1000);
        const auto [status, power] = on.ask({{"feature", "POWER"}, {"pkg", 0}});
        EXPECT_EQ(status, 0) << profile;
        EXPECT_TRUE(power.ends_with(" W")) << profile << ": " << power;
        on.reader->SetUIDstoFeatures(map);
        std::string text;
        ASSERT_EQ(on.reader->GetValue(json(), text), 0) << profile;
        const json rows = json::parse(text);
        // The map names all thirteen package rows, but one row comes back. The others are left out
        // of the record, in line with the status 4 they gave when asked singly.
        ASSERT_EQ(rows.size(), 1u) << profile << ": " << text;
        EXPECT_EQ(rows[0]["Key"], 99) << profile;
    }
}

}  // namespace
}  // namespace vorn
