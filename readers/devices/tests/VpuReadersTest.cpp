// The VPU readers over the register fake: the devices of the VPU setup class come from the
// platform's device enumeration (set per test), their configuration space and registers from the
// fake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "hardware/PlexaAccess.h"
#include "platform/devices/DeviceClasses.h"
#include "platform/win/Power.h"
#include "readers/devices/DVPUReader.h"
#include "readers/devices/IVPUReader.h"
#include "readers/devices/VpuDiscovery.h"
#include "testing/RegisterFake.h"

namespace {

using vorn::AppSettings;
using vorn::api::DVPUReader;
using vorn::api::IVPUReader;
using vorn::platform::devices::SimulatedClassDevice;
using Answer = std::pair<std::int32_t, std::string>;

// Discovery finds the simulated devices only if it enumerates this same class, so the value has to
// match the one the readers use.
constexpr vorn::win::GUID kVpuClass = {
    0xF01A9D53, 0x3FF6, 0x48D2, {0x9F, 0x97, 0xC8, 0xA7, 0x00, 0x4B, 0xE1, 0x0C}};

// Builds a listed device whose location text has the form discovery parses, for example "PCI bus
// 0, device 11, function 0". Listing it gives it no configuration space; addDevice does that.
SimulatedClassDevice at(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return {L"PCI\\VEN_7A11&DEV_0000\\" + std::to_wstring(bus) + std::to_wstring(device),
            L"PCI bus " + std::to_wstring(bus) + L", device " + std::to_wstring(device) + L", function " +
                std::to_wstring(function)};
}

class VpuReadersTest : public ::testing::Test {
  protected:
    // The simulated device classes and the power parameter source are shared by the whole process,
    // not owned by the fixture. Without this reset the next test would start with the devices and
    // the source of the last one.
    void TearDown() override {
        vorn::platform::devices::clearSimulatedDeviceClasses();
        DVPUReader::setPowerConfigParamSource(nullptr);
    }
    // A device at `bdf` with the maker's vendor identifier and `deviceId`.
    void addDevice(std::uint32_t bdf, std::uint32_t deviceId) {
        // Register 0 holds the vendor in its low half and the device in its high half, so device
        // 0x6240 is stored as 0x62407A11. A reader finds a device only if it is present here and
        // also listed through listDevices.
        fake.SetPci(bdf, 0, 0x7A11 | (deviceId << 16));
    }
    void listDevices(std::vector<SimulatedClassDevice> devices) {
        vorn::platform::devices::setSimulatedDeviceClass(kVpuClass, std::move(devices));
    }
    // The initial text is a parameter because some features leave it as it was, and a test has to
    // choose what it expects to find again.
    template <class Reader>
    static Answer read(Reader& reader, const std::string& feature, std::string out = "untouched") {
        const std::int32_t status = reader.GetValue({{"feature", feature}}, out);
        return {status, out};
    }

    vorn::test::RegisterFake fake;
    vorn::PlexaAccess access{fake};
};

// ---- Discovery ----

TEST_F(VpuReadersTest, LocationTextsPack) {
    // The bus fills the low byte, the device starts at bit 8 and the function at bit 13, so bus 3,
    // device 0, function 1 gives 0x2003. Device 40 and function 9 do not fit their five and three
    // bits and come out as device 8 and function 1. A repeated part replaces the earlier one,
    // missing parts count as 0, and a text with no bus part gives no location.
    const std::pair<const wchar_t*, std::optional<std::uint32_t>> cases[] = {
        {L"PCI bus 0, device 11, function 0", 0x0B00},
        {L"PCI bus 3, device 0, function 1", 0x2003},
        {L"PCI BUS 2, DEVICE 5, FUNCTION 0", 0x0502},
        {L"PCI bus 1, device 40, function 9", 0x2801},
        {L"Port_#0001.Hub_#0002", std::nullopt},
        {L"", std::nullopt},
        {L"PCI bus 1, bus 2", 0x0002},
    };
    for (const auto& [text, packed] : cases) EXPECT_EQ(vorn::api::parseDeviceLocation(text), packed);
    // A part without a number, or with one that does not fit, throws instead of giving no
    // location. The walk in the next test depends on that difference.
    EXPECT_THROW(vorn::api::parseDeviceLocation(L"PCI bus 0, device, function 0"), std::invalid_argument);
    EXPECT_THROW(vorn::api::parseDeviceLocation(L"PCI bus 99999999999"), std::out_of_range);
}

TEST_F(VpuReadersTest, AnUnreadableLocationEmptiesTheWalk) {
    listDevices({at(0, 11, 0),
                 {L"PCI\\VEN_7A11&DEV_7D1D\\2", std::nullopt},  // no location: skipped
                 {L"PCI\\USB\\1", L"Port_#0001.Hub_#0002"},     // no bus part: skipped
                 at(3, 0, 1)});
    EXPECT_EQ(vorn::api::enumerateVpuLocations("x: "), (std::vector<std::uint32_t>{0x0B00, 0x2003}));

    // The first device is readable, yet its location is lost too: the exception from the second
    // ends the walk and the result is empty.
    listDevices({at(0, 11, 0), {L"PCI\\VEN_7A11&DEV_7D1D\\3", L"PCI bus 0, device, function 0"}});
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(vorn::api::enumerateVpuLocations("Failed here. Details - ").empty());
    // The message is the caller's prefix followed by the exception's own text, which is just
    // "stoi" in libstdc++.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed here. Details - stoi\n");
}

// ---- Integrated VPU ----

class IntegratedVpuTest : public VpuReadersTest {
  protected:
    static constexpr std::uint32_t kBdf = telemetry::PciBdf(0, 11, 0);
    static constexpr std::uint64_t kBase = 0x4'8000'0000;  // high word 4, low word 0x8000000C

    void SetUp() override {
        addDevice(kBdf, IVPUReader::kDeviceId);
        // The low four bits of the base address register are flags: 0xC marks a 64-bit,
        // prefetchable range. The reader has to drop them and join the rest with the high word at
        // 0x24 to arrive at kBase.
        fake.SetPci(kBdf, 0x20, 0x8000000C);
        fake.SetPci(kBdf, 0x24, 4);
        for (std::uint32_t offset : {0x18u, 0x1Cu, 0x24u, 0x28u, 0x2Cu}) fake.SetMmio(kBase + offset, 0);
        listDevices({at(0, 11, 0)});
    }
    // Built before SetUp runs, so each test calls Init itself once the devices are in place. As a
    // member of the derived fixture it is also destroyed before the access object and the fake.
    IVPUReader reader{"IVPU", AppSettings{}, &access, nullptr};
};

TEST_F(IntegratedVpuTest, TileConfigurationGivesTheCounts) {
    ASSERT_EQ(reader.Init(), 0);
    struct Case {
        std::uint32_t word;
        const char *tiles, *dpus, *veltas, *qmr;
    };
    // The two low bits of the word each switch off one of two tiles, and the higher bits are
    // ignored, so 0xFFFFFFFC still gives 2 tiles. The DPU count equals the tile count, and the
    // other two values are twice that: word 1 leaves 1 tile, 1 DPU, 2 and 2.
    const Case cases[] = {
        {0, "2", "2", "4", "4"}, {1, "1", "1", "2", "2"},          {2, "1", "1", "2", "2"},
        {3, "0", "0", "0", "0"}, {0xFFFFFFFC, "2", "2", "4", "4"},
    };
    for (const auto& c : cases) {
        fake.SetMmio(kBase + 0x2C, c.word);
        EXPECT_EQ(read(reader, "TILE_COUNT"), Answer(0, c.tiles)) << c.word;
        EXPECT_EQ(read(reader, "DPU_COUNT"), Answer(0, c.dpus)) << c.word;
        EXPECT_EQ(read(reader, "VELTA_COUNT"), Answer(0, c.veltas)) << c.word;
        EXPECT_EQ(read(reader, "QMR_SIZE_PER_TILE"), Answer(0, c.qmr)) << c.word;
    }
    fake.failingMmio.insert(kBase + 0x2C);
    // Only the tile count reports the failed read through its status. The count derived from it
    // answers 0 with success.
    EXPECT_EQ(read(reader, "TILE_COUNT"), Answer(1, "0"));
    EXPECT_EQ(read(reader, "VELTA_COUNT"), Answer(0, "0"));
}

TEST_F(IntegratedVpuTest, FrequenciesAndTheirFailures) {
    ASSERT_EQ(reader.Init(), 0);
    // VPU_FREQ uses the upper half in steps of 50, so 28 gives 1400; DPU_CLK is two thirds of that
    // and VPU_CLK half. LAST_FREQ uses the lower half of its own register, where 0x14 is 20 and
    // gives 1000. The filled other halves show that they are masked out.
    fake.SetMmio(kBase + 0x1C, 28u << 16 | 0xFFFF);
    fake.SetMmio(kBase + 0x18, 0xABCD0014);
    fake.SetMmio(kBase + 0x24, 10);
    fake.SetMmio(kBase + 0x28, 0xFFFF0014);
    const std::pair<const char*, Answer> values[] = {
        {"VPU_FREQ", {0, "1400.000000"}},  {"DPU_CLK", {0, "933.333333"}},   {"VPU_CLK", {0, "700.000000"}},
        {"LAST_FREQ", {0, "1000.000000"}}, {"MIN_FREQ", {0, "10"}},          {"MAX_FREQ", {0, "20"}},
        {"TURBO_CAP", {0, "Enabled"}},     {"VPU_DEVICE_ID", {0, "0x7D1D"}}, {"DMA_COUNT", {0, "2"}},
    };
    for (const auto& [feature, answer] : values) EXPECT_EQ(read(reader, feature), answer) << feature;

    // Turbo was enabled with a maximum of 20 over a minimum of 10; with both limits equal it is
    // not.
    fake.SetMmio(kBase + 0x28, 10);
    EXPECT_EQ(read(reader, "TURBO_CAP"), Answer(0, "Disabled"));

    // A failed register read.
    fake.failingMmio = {kBase + 0x1C, kBase + 0x18, kBase + 0x24, kBase + 0x28};
    const std::pair<const char*, Answer> failed[] = {
        {"VPU_FREQ", {1, "0.000000"}},
        {"DPU_CLK", {0, "0.000000"}},
        {"VPU_CLK", {0, "0.000000"}},
        {"LAST_FREQ", {1, "Memory read failed"}},
        {"MIN_FREQ", {1, "Memory read failed"}},
        {"TURBO_CAP", {0, "Disabled"}},
    };
    for (const auto& [feature, answer] : failed) EXPECT_EQ(read(reader, feature), answer) << feature;
    // A failed base lookup.
    fake.failPci = true;
    EXPECT_EQ(read(reader, "MAX_FREQ"), Answer(1, "getBAR2Address failed"));
    EXPECT_EQ(read(reader, "VPU_FREQ"), Answer(1, "0.000000"));
}

TEST_F(IntegratedVpuTest, TheLaterOfTwoDevicesIsKeptAndCounted) {
    constexpr std::uint32_t kSecond = telemetry::PciBdf(2, 4, 1);
    addDevice(kSecond, IVPUReader::kDeviceId);
    addDevice(telemetry::PciBdf(1, 0, 0), 0x6240);  // another VPU: not counted
    listDevices({at(0, 11, 0), at(1, 0, 0), at(2, 4, 1)});
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(reader.discovery().location(), vorn::api::packPciLocation(2, 4, 1));
    EXPECT_EQ(read(reader, "IVPU_DEVICES"), Answer(0, "2"));
    EXPECT_EQ(read(reader, "VPU_PRESENT", ""), Answer(0, "true"));
    // Asked again after the presence check, to show that the count does not add up over repeated
    // walks: it stays 2.
    EXPECT_EQ(read(reader, "IVPU_DEVICES"), Answer(0, "2"));
}

TEST_F(IntegratedVpuTest, ANameWithoutAGetterLeavesTheText) {
    ASSERT_EQ(reader.Init(), 0);
    // Names are matched exactly, so a different case or a trailing blank makes an unknown feature.
    for (const char* name : {"TJMAX", "vpu_freq", "", "VPU_FREQ "})
        EXPECT_EQ(read(reader, name, "kept"), Answer(1, "kept")) << name;
    EXPECT_EQ(read(reader, "DMA_COUNT", "kept"), Answer(0, "2"));
}

TEST_F(IntegratedVpuTest, WithoutTheDeviceInitFailsAndPresenceLeavesTheText) {
    // The device stays listed in its class; only its configuration space is gone. This shows that
    // a listing alone is not enough for Init.
    fake.pci.erase(kBdf);
    EXPECT_EQ(reader.Init(), 1);
    // Absence is not an error here: the status is 0 and the text stays as passed in, so a caller
    // has to start with an empty text to notice it.
    EXPECT_EQ(read(reader, "VPU_PRESENT", ""), Answer(0, ""));
    EXPECT_EQ(read(reader, "IVPU_DEVICES"), Answer(0, "0"));
    std::string text = "kept";
    reader.GetSupportedFeatures(text);
    EXPECT_EQ(text, "");
}

// ---- Discrete VPU ----

class DiscreteVpuTest : public VpuReadersTest {
  protected:
    static constexpr std::uint32_t kBdf = telemetry::PciBdf(3, 0, 0);
    static constexpr std::uint64_t kBase = 0xA0000000;

    void SetUp() override {
        addDevice(kBdf, DVPUReader::kDeviceId);
        fake.SetPci(kBdf, 0x18, kBase | 0x8);  // 32-bit, prefetchable
        fake.SetMmio(kBase + 0x2BC, 1);
        fake.SetMmio(kBase + 0x2C8, 0xFFFFFFFF);
        // The device on bus 0 is listed but has no configuration space, so discovery has to pass
        // over it to reach the card.
        listDevices({at(0, 11, 0), at(3, 0, 0)});
    }
    DVPUReader reader{"dVPU", AppSettings{}, &access, nullptr};
};

// Lives outside the test because the lambda given to setPowerConfigParamSource captures nothing.
// It is read again at each request, so changing it between two reads changes the total.
double parameter = 0.0;

TEST_F(DiscreteVpuTest, PowersAddUp) {
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(read(reader, "PACKAGE_POWER"), Answer(0, "1"));
    // 1 W of package power leaves the VPU 1000 - 630.62 mW after the other rails; the card's total
    // is the package's power.
    EXPECT_EQ(read(reader, "VPU_PWR"), Answer(0, "369.380000"));
    EXPECT_EQ(read(reader, "QVBD0_PWR"), Answer(0, "1000.000000"));
    EXPECT_EQ(read(reader, "THROTTLING_TEMP"), Answer(0, "-1"));
    DVPUReader::setPowerConfigParamSource([] { return parameter; });
    // The parameter is added to the 1000 mW total without any limit, so a large negative value
    // makes the total negative: 1000 - 10000 = -9000.
    const std::pair<double, const char*> totals[] = {
        {-10000.0, "-9000.000000"}, {10000.0, "11000.000000"}, {-3.5, "996.500000"}};
    for (const auto& [value, total] : totals) {
        parameter = value;
        EXPECT_EQ(read(reader, "QVBD0_PWR"), Answer(0, total)) << value;
    }
    parameter = 0.0;
    // With no package power the subtraction would give -630.62, but the VPU's share stops at 0.
    // The total then consists of the other rails alone.
    fake.SetMmio(kBase + 0x2BC, 0);
    EXPECT_EQ(read(reader, "VPU_PWR"), Answer(0, "0.000000"));
    EXPECT_EQ(read(reader, "QVBD0_PWR"), Answer(0, "630.620000"));
}

// The VPU is part of the card: its power never exceeds the card's package power (2 W at rest on
// pellor-p, 12 W with its load), and the card's total is that power.
TEST_F(DiscreteVpuTest, VpuPowerStaysWithinThePackagePower) {
    ASSERT_EQ(reader.Init(), 0);
    const std::tuple<std::uint32_t, const char*, const char*> cases[] = {
        {2, "1369.380000", "2000.000000"}, {12, "11369.380000", "12000.000000"}};
    for (const auto& [watts, vpu, total] : cases) {
        // The register counts whole watts while the answers are in milliwatts: 12 gives 12000 in
        // total, and 12000 - 630.62 = 11369.38 for the VPU.
        fake.SetMmio(kBase + 0x2BC, watts);
        EXPECT_EQ(read(reader, "VPU_PWR"), Answer(0, vpu)) << watts;
        EXPECT_EQ(read(reader, "QVBD0_PWR"), Answer(0, total)) << watts;
    }
}

TEST_F(DiscreteVpuTest, FixedFeatures) {
    ASSERT_EQ(reader.Init(), 0);
    // The five rail powers in this list, from ARM_PWR to LKG_PWR, add up to 630.62, the amount the
    // power tests subtract. Changing one of them changes the expected values there as well.
    const std::pair<const char*, const char*> values[] = {
        {"QVB_DEVICE_ID", "0x6240"},
        {"TILE_COUNT", "4"},
        {"DPU_COUNT", "20"},
        {"VELTA_COUNT", "15"},
        {"DMA_COUNT", "2 QMR DMA (1ZEB/DPU; 1 Velta)"},
        {"QMR_SIZE_PER_TILE", "128KB*5"},
        {"VPU_FREQ", "700 MHz"},
        {"DDR_FREQ", "* 3733 now on M.2; trending 4266 eventually  * 4266 now on EVM"},
        {"TCC_OFFSET_TEMP", "0"},
        {"TJMAX", "100"},
        {"ARM_PWR", "60.910000"},
        {"PCIe_PWR", "133.050000"},
        {"DDR_PWR", "245.120000"},
        {"eMMC_PWR", "17.270000"},
        {"LKG_PWR", "174.270000"},
        {"VPU_PRESENT", "true"},
    };
    for (const auto& [feature, text] : values) EXPECT_EQ(read(reader, feature), Answer(0, text)) << feature;
}

TEST_F(DiscreteVpuTest, FailedReadsKeepThePowersNumbers) {
    ASSERT_EQ(reader.Init(), 0);
    // A failed package power read counts as 0 W in the derived powers, which still report success
    // with the same numbers as a true zero. Only the features that read a register directly return
    // status 1.
    fake.failingMmio = {kBase + 0x2BC, kBase + 0x2C8};
    EXPECT_EQ(read(reader, "THROTTLING_TEMP"), Answer(1, "Memory read failed"));
    EXPECT_EQ(read(reader, "PACKAGE_POWER"), Answer(1, "0"));
    EXPECT_EQ(read(reader, "VPU_PWR"), Answer(0, "0.000000"));
    EXPECT_EQ(read(reader, "QVBD0_PWR"), Answer(0, "630.620000"));
    fake.failPci = true;
    EXPECT_EQ(read(reader, "THROTTLING_TEMP"), Answer(1, "PCI read failed"));
    EXPECT_EQ(read(reader, "PACKAGE_POWER"), Answer(1, "0"));
}

TEST_F(DiscreteVpuTest, BaseAddressRegisterWidths) {
    struct Case {
        std::uint32_t low, high;
        std::uint64_t base;
    };
    // Bits 1 and 2 give the type, and only the value 2 means 64-bit. 0xF has both bits set and is
    // handled as 32-bit, so its high word 5 must not reach the address.
    const Case cases[] = {
        {0xA000000F, 0x5, 0xA0000000},     // 32-bit type with every flag: the high word is not read
        {0xB000000C, 0x2, 0x2'B000'0000},  // 64-bit, prefetchable, above 4 GiB
        {0xB0000004, 0x0, 0xB0000000},     // 64-bit below 4 GiB
    };
    for (const auto& c : cases) {
        fake.SetPci(kBdf, 0x18, c.low);
        fake.SetPci(kBdf, 0x1C, c.high);
        // The value is stored only at the expected address, so reading 42 proves the base was put
        // together correctly. The case above 4 GiB runs before the one at 0xB0000000; in the
        // reverse order a dropped high word would still find a 42 there.
        fake.SetMmio(c.base + 0x2C8, 42);
        DVPUReader r("dVPU", AppSettings{}, &access, nullptr);
        ASSERT_EQ(r.Init(), 0);
        EXPECT_EQ(read(r, "THROTTLING_TEMP"), Answer(0, "42")) << std::hex << c.low;
    }
}

TEST_F(DiscreteVpuTest, PresenceFollowsTheCard) {
    ASSERT_EQ(reader.Init(), 0);
    // The counter belongs to the process and earlier tests have raised it, so only the difference
    // means anything.
    const auto before = vorn::platform::devices::reenumerationCount();
    EXPECT_EQ(read(reader, "VPU_PRESENT"), Answer(0, "true"));
    // Both candidates were read after a re-enumeration each; the loop may have added its own.
    EXPECT_GE(vorn::platform::devices::reenumerationCount() - before, 2u);
    fake.pci.erase(kBdf);
    // Unlike the integrated reader, this one reports a missing card with status 1 and the text
    // "false".
    EXPECT_EQ(read(reader, "VPU_PRESENT"), Answer(1, "false"));
}

TEST_F(DiscreteVpuTest, ANameWithoutAGetterLeavesTheText) {
    ASSERT_EQ(reader.Init(), 0);
    // LAST_FREQ is a feature of the integrated reader only, so here it is as unknown as a misspelt
    // name.
    for (const char* name : {"LAST_FREQ", "tjmax", "", "TJMAX "})
        EXPECT_EQ(read(reader, name, "kept"), Answer(1, "kept")) << name;
    EXPECT_EQ(read(reader, "TJMAX", "kept"), Answer(0, "100"));
}

TEST_F(DiscreteVpuTest, WithoutTheCardNothingIsServed) {
    fake.pci.erase(kBdf);
    EXPECT_EQ(reader.Init(), 1);
    // TJMAX is a fixed value that needs no register, yet it is refused as well once Init has
    // failed.
    EXPECT_EQ(read(reader, "TJMAX"), Answer(1, "untouched"));
}

TEST_F(DiscreteVpuTest, SelectedUidsAreServed) {
    ASSERT_EQ(reader.Init(), 0);
    // The feature map is keyed by the UID as text, while the selection uses the number. JSON
    // object keys must be strings, so the selection becomes an array of pairs. The values come
    // back under the numeric UID.
    reader.SetUIDstoFeatures({{"UIDs", {{"7", {{"feature", "TJMAX"}}}}}, {"Selection", {{7, true}}}});
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
    EXPECT_EQ(values[7], "100");
}

// ---- The re-enumeration loop ----

TEST_F(DiscreteVpuTest, OneLoopPerReaderStopsPromptly) {
    // Held by pointer so that the test can choose the moment of destruction and time it. The
    // fixture's own reader is never asked for anything here.
    auto r = std::make_unique<DVPUReader>("dVPU", AppSettings{}, &access, nullptr);
    ASSERT_EQ(r->Init(), 0);
    // Init alone starts no loop; the first value request does.
    EXPECT_EQ(r->discovery().loopsStarted(), 0);
    const auto before = vorn::platform::devices::reenumerationCount();
    std::vector<std::thread> callers;
    // Four first requests at the same time compete to start the loop, and exactly one may succeed.
    // The threads are joined before the count is checked, so none of them can still be starting
    // one.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { read(*r, "TJMAX"); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(r->discovery().loopsStarted(), 1);
    // The loop's first pass re-enumerates at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop runs on its own thread, so its first pass may come after the callers have returned.
    // The deadline turns a loop that never runs into a failed check instead of a hang.
    while (vorn::platform::devices::reenumerationCount() == before &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GT(vorn::platform::devices::reenumerationCount(), before);
    // Destruction wakes the loop in its wait instead of letting the period run out.
    const auto start = std::chrono::steady_clock::now();
    r.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
