// The discrete graphics reader over a Level Zero of this test (devices, sensors, limits and chosen
// failures) and the register fake for the card's registers.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/ReaderApiFactory.h"
#include "hardware/PlexaAccess.h"
#include "readers/devices/DGReader.h"
#include "readers/devices/LevelZeroApi.h"
#include "testing/RegisterFake.h"

namespace {

using nlohmann::json;
using vorn::api::DGReader;
using vorn::api::LevelZeroApi;

// Each card's register window starts at this value times its bus number, so bus 3 gets
// 0xC0'0000'0000 and bus 4 gets 0x100'0000'0000. The fixture writes these bases into the cards'
// PCI config and reg() computes the same ones, so the two must stay in step.
constexpr std::uint64_t kBar = 0x40'0000'0000;

// The defaults describe a card that discovery accepts and that has one of everything. A test
// spoils single fields, and does so before start() when the field decides which handles the reader
// finds. Limits written through the fake API land back in these fields.
struct FakeDevice {
    std::uint32_t vendor = 0x7A11;
    std::uint32_t id = 0x56A0;
    std::uint32_t domain = 0, bus = 3, device = 0, function = 0;
    int powerDomains = 1;
    std::vector<zes_freq_domain_t> frequencyTypes{ZES_FREQ_DOMAIN_GPU, ZES_FREQ_DOMAIN_MEMORY};
    // A sensor handle carries an index into this list. The plain global sensor has a temperature
    // of its own, 70.0, so that a reader taking it for SOC_TEMP would miss the expected 48.00.
    std::vector<zes_temp_sensors_t> sensorTypes{ZES_TEMP_SENSORS_GLOBAL, ZES_TEMP_SENSORS_GPU,
                                                ZES_TEMP_SENSORS_MEMORY, ZES_TEMP_SENSORS_GLOBAL_MIN};
    int fans = 1;
    // Looked up with at(), which throws for an absent key, so a sensor type whose state is read
    // needs an entry here.
    std::map<zes_temp_sensors_t, double> temperatures{{ZES_TEMP_SENSORS_GPU, 61.5},
                                                      {ZES_TEMP_SENSORS_MEMORY, 55.25},
                                                      {ZES_TEMP_SENSORS_GLOBAL_MIN, 48.0},
                                                      {ZES_TEMP_SENSORS_GLOBAL, 70.0}};
    double gpuActual = 1750, memoryActual = 1000, target = 2400, tjMax = 105;
    std::int32_t rpm = 1200;
    // Limits are in milliwatts and milliseconds: enabled, 150000 mW (read back as "150.00"), 28000
    // ms (read back as "28.00").
    zes_power_sustained_limit_t sustained{1, 150000, 28000};
    zes_power_burst_limit_t burst{1, 180000};
    // AC comes first, then DC. The two differ so that a test can tell which one a feature reads or
    // replaces.
    zes_power_peak_limit_t peak{300000, 250000};
};

// A handle is the address of one of these.
struct Object {
    // Points into FakeLevelZero::devices, so that vector must not grow, shrink or move once
    // handles have been given out. Assigning to an element in place is fine, because its address
    // stays.
    FakeDevice* device;
    // Position in the list that was enumerated (frequencyTypes, sensorTypes and so on). Device
    // handles carry 0, which nothing reads.
    int index;
};

// The Level Zero of the test: one driver of the devices below; every call is counted, and a call
// named in `failures` answers its code.
struct FakeLevelZero {
    std::vector<FakeDevice> devices;
    std::uint32_t drivers = 1;
    // Keyed by the Level Zero function name, spelled exactly as the lambdas in fakeApi() pass it
    // to call(). A misspelled key would simply never match and the call would succeed.
    std::map<std::string, ze_result_t> failures;
    std::map<std::string, int> calls;
    // A deque because push_back leaves existing elements where they are. Handles are addresses of
    // these elements, and a vector that reallocated would leave earlier handles dangling.
    std::deque<Object> objects;
    // Counts sets that took effect. A set refused through `failures` shows up in `calls` but not
    // here.
    int setCalls = 0;

    // Counts the call before looking up its failure, so failing calls are counted too. The lambdas
    // return early on an error, which leaves most outputs untouched, as a failed query would.
    ze_result_t call(const char* name) {
        ++calls[name];
        auto it = failures.find(name);
        return it == failures.end() ? ZE_RESULT_SUCCESS : it->second;
    }
    // Each use appends a new Object, so enumerating the same sensor twice gives two different
    // handles to it. Comparing handles therefore tells enumerated entries apart, not the hardware
    // behind them.
    template <class Handle>
    Handle handle(FakeDevice* device, int index) {
        objects.push_back({device, index});
        return reinterpret_cast<Handle>(&objects.back());
    }
    // Zero means that no function of the table got as far as call(). An init with flags other than
    // GPU_ONLY is turned away before that and is not in the sum.
    int totalCalls() const {
        int n = 0;
        for (const auto& [name, count] : calls) n += count;
        return n;
    }
};

// The lambdas in fakeApi() capture nothing, so they reach the test's state through this pointer.
// It must be set before a reader calls the table; the fixture sets it and clears it again.
FakeLevelZero* fake = nullptr;

// Valid for handles made by FakeLevelZero::handle(). A driver handle is the address of the
// FakeLevelZero itself and must not come here.
Object& object(const void* handle) {
    return *static_cast<Object*>(const_cast<void*>(handle));
}

// Follows Level Zero's two-step enumeration: with a null `out` it reports how many there are, and
// with a buffer it makes one handle per slot. For the default four sensors the first call writes 4
// and the second hands out indexes 0 to 3.
template <class Handle>
ze_result_t enumerateInto(const char* name, ze_device_handle_t device, std::uint32_t* count, Handle* out,
                          int available) {
    if (const ze_result_t r = fake->call(name); r != ZE_RESULT_SUCCESS) return r;
    FakeDevice* d = object(device).device;
    if (out == nullptr) {
        *count = static_cast<std::uint32_t>(available);
        return ZE_RESULT_SUCCESS;
    }
    // Stops at the smaller of the caller's room and what the device has; slots past that keep
    // their contents, and *count is not adjusted.
    for (std::uint32_t i = 0; i < *count && i < static_cast<std::uint32_t>(available); ++i)
        out[i] = fake->handle<Handle>(d, static_cast<int>(i));
    return ZE_RESULT_SUCCESS;
}

// Has the signature the reader expects of its table provider. The table is built once and shared
// by all tests, which works because it holds no test state: each lambda looks at `fake` when it is
// called.
const LevelZeroApi* fakeApi() {
    static LevelZeroApi api = [] {
        LevelZeroApi a;
        // A reader that asks for anything but GPU drivers gets an error here, so the flag is
        // checked by each test that expects Init to succeed.
        a.init = [](ze_init_flags_t flags) {
            return flags == ZE_INIT_FLAG_GPU_ONLY ? fake->call("zeInit")
                                                  : ZE_RESULT_ERROR_INVALID_ENUMERATION;
        };
        a.driverGet = [](std::uint32_t* count, ze_driver_handle_t* drivers) {
            if (const ze_result_t r = fake->call("zeDriverGet"); r != ZE_RESULT_SUCCESS) return r;
            if (drivers == nullptr) {
                *count = fake->drivers;
            } else {
                // Every driver handle is the same address. deviceGet ignores its driver argument,
                // so with more than one driver each would list the same devices.
                for (std::uint32_t i = 0; i < *count; ++i)
                    drivers[i] = reinterpret_cast<ze_driver_handle_t>(fake);
            }
            return ZE_RESULT_SUCCESS;
        };
        a.deviceGet = [](ze_driver_handle_t, std::uint32_t* count, ze_device_handle_t* devices) {
            if (const ze_result_t r = fake->call("zeDeviceGet"); r != ZE_RESULT_SUCCESS) return r;
            if (devices == nullptr) {
                *count = static_cast<std::uint32_t>(fake->devices.size());
            } else {
                // Trusts *count to be what the counting call returned, since it indexes devices[i]
                // for each slot asked for.
                for (std::uint32_t i = 0; i < *count; ++i)
                    devices[i] = fake->handle<ze_device_handle_t>(&fake->devices[i], 0);
            }
            return ZE_RESULT_SUCCESS;
        };
        a.deviceGetProperties = [](ze_device_handle_t device, ze_device_properties_t* p) {
            if (const ze_result_t r = fake->call("zeDeviceGetProperties"); r != ZE_RESULT_SUCCESS) return r;
            // Fills just the vendor and device identifiers, the two properties that the tests
            // vary; the rest of the struct stays as the caller left it.
            p->vendorId = object(device).device->vendor;
            p->deviceId = object(device).device->id;
            return ZE_RESULT_SUCCESS;
        };
        a.devicePciGetProperties = [](zes_device_handle_t device, zes_pci_properties_t* p) {
            if (const ze_result_t r = fake->call("zesDevicePciGetProperties"); r != ZE_RESULT_SUCCESS)
                return r;
            const FakeDevice& d = *object(device).device;
            p->address = {d.domain, d.bus, d.device, d.function};
            return ZE_RESULT_SUCCESS;
        };
        a.enumPowerDomains = [](zes_device_handle_t device, std::uint32_t* count, zes_pwr_handle_t* out) {
            return enumerateInto("zesDeviceEnumPowerDomains", device, count, out,
                                 object(device).device->powerDomains);
        };
        a.enumFrequencyDomains = [](zes_device_handle_t device, std::uint32_t* count,
                                    zes_freq_handle_t* out) {
            return enumerateInto("zesDeviceEnumFrequencyDomains", device, count, out,
                                 static_cast<int>(object(device).device->frequencyTypes.size()));
        };
        // Writes the type before asking call(), so unlike most of the other queries this one fills
        // its output even when told to fail. The result code is what says whether to use it.
        a.frequencyGetProperties = [](zes_freq_handle_t domain, zes_freq_properties_t* p) {
            p->type = object(domain).device->frequencyTypes[static_cast<std::size_t>(object(domain).index)];
            return fake->call("zesFrequencyGetProperties");
        };
        a.enumTemperatureSensors = [](zes_device_handle_t device, std::uint32_t* count,
                                      zes_temp_handle_t* out) {
            return enumerateInto("zesDeviceEnumTemperatureSensors", device, count, out,
                                 static_cast<int>(object(device).device->sensorTypes.size()));
        };
        a.temperatureGetProperties = [](zes_temp_handle_t sensor, zes_temp_properties_t* p) {
            p->type = object(sensor).device->sensorTypes[static_cast<std::size_t>(object(sensor).index)];
            return fake->call("zesTemperatureGetProperties");
        };
        a.enumFans = [](zes_device_handle_t device, std::uint32_t* count, zes_fan_handle_t* out) {
            return enumerateInto("zesDeviceEnumFans", device, count, out, object(device).device->fans);
        };
        a.temperatureGetState = [](zes_temp_handle_t sensor, double* celsius) {
            if (const ze_result_t r = fake->call("zesTemperatureGetState"); r != ZE_RESULT_SUCCESS) return r;
            const FakeDevice& d = *object(sensor).device;
            *celsius = d.temperatures.at(d.sensorTypes[static_cast<std::size_t>(object(sensor).index)]);
            return ZE_RESULT_SUCCESS;
        };
        a.frequencyGetState = [](zes_freq_handle_t domain, zes_freq_state_t* state) {
            if (const ze_result_t r = fake->call("zesFrequencyGetState"); r != ZE_RESULT_SUCCESS) return r;
            const FakeDevice& d = *object(domain).device;
            // Any domain that is not the GPU one answers with the memory clock.
            state->actual =
                d.frequencyTypes[static_cast<std::size_t>(object(domain).index)] == ZES_FREQ_DOMAIN_GPU
                    ? d.gpuActual
                    : d.memoryActual;
            return ZE_RESULT_SUCCESS;
        };
        // The target belongs to the device, so a memory domain would answer as well as the GPU
        // one. A reader that asked through the wrong domain would get a plausible number, which
        // the case of a device with only a memory domain is there to catch.
        a.frequencyOcGetFrequencyTarget = [](zes_freq_handle_t domain, double* mhz) {
            if (const ze_result_t r = fake->call("zesFrequencyOcGetFrequencyTarget"); r != ZE_RESULT_SUCCESS)
                return r;
            *mhz = object(domain).device->target;
            return ZE_RESULT_SUCCESS;
        };
        a.frequencyOcGetTjMax = [](zes_freq_handle_t domain, double* celsius) {
            if (const ze_result_t r = fake->call("zesFrequencyOcGetTjMax"); r != ZE_RESULT_SUCCESS) return r;
            *celsius = object(domain).device->tjMax;
            return ZE_RESULT_SUCCESS;
        };
        // Units other than RPM give -1, so a reader asking for a percentage fails the fan test
        // instead of passing by accident.
        a.fanGetState = [](zes_fan_handle_t fan, zes_fan_speed_units_t units, std::int32_t* speed) {
            if (const ze_result_t r = fake->call("zesFanGetState"); r != ZE_RESULT_SUCCESS) return r;
            *speed = units == ZES_FAN_SPEED_UNITS_RPM ? object(fan).device->rpm : -1;
            return ZE_RESULT_SUCCESS;
        };
        // Each limit is optional: a null pointer means the caller does not want that one.
        a.powerGetLimits = [](zes_pwr_handle_t domain, zes_power_sustained_limit_t* s,
                              zes_power_burst_limit_t* b, zes_power_peak_limit_t* p) {
            if (const ze_result_t r = fake->call("zesPowerGetLimits"); r != ZE_RESULT_SUCCESS) return r;
            const FakeDevice& d = *object(domain).device;
            if (s) *s = d.sustained;
            if (b) *b = d.burst;
            if (p) *p = d.peak;
            return ZE_RESULT_SUCCESS;
        };
        // A null pointer leaves that limit as it was. The others are stored in the FakeDevice, so
        // the next powerGetLimits returns them and a test can inspect them directly.
        a.powerSetLimits = [](zes_pwr_handle_t domain, const zes_power_sustained_limit_t* s,
                              const zes_power_burst_limit_t* b, const zes_power_peak_limit_t* p) {
            if (const ze_result_t r = fake->call("zesPowerSetLimits"); r != ZE_RESULT_SUCCESS) return r;
            FakeDevice& d = *object(domain).device;
            ++fake->setCalls;
            if (s) d.sustained = *s;
            if (b) d.burst = *b;
            if (p) d.peak = *p;
            return ZE_RESULT_SUCCESS;
        };
        return a;
    }();
    return &api;
}

class DGReaderTest : public ::testing::Test {
  protected:
    DGReaderTest() {
        fake = &levelZero;
        FakeDevice first;  // 0x56A0 at 3:0.0
        FakeDevice second;
        second.id = 0x4905;
        second.bus = 4;
        FakeDevice refused;
        refused.id = 0x4904;
        refused.bus = 5;
        // The refused card sits in the middle on purpose to the numbering: the reader's device 0
        // is devices[0], but its device 1 is devices[2]. Tests that alter the reader's second
        // device must change index 2 here.
        levelZero.devices = {first, refused, second};
        settings.pollingTime = 1000;
        // Gives the two accepted cards a base address register at config offset 0x10. The low bits
        // 0x4 mark a 64-bit memory BAR and are not part of the address, which is why reg() leaves
        // them out.
        for (std::uint32_t bus : {3u, 4u}) hw.SetPci(bus, 0x10, kBar * bus | 0x4, 8);
    }
    // This body runs before the members are destroyed, so `reader` goes away when `fake` is
    // already null and its destruction has no Level Zero to call.
    ~DGReaderTest() override { fake = nullptr; }

    // Absolute address of a register of the card on that bus, for use with the register fake.
    // Setting it for bus 3 leaves the same register of bus 4 unset.
    std::uint64_t reg(std::uint32_t bus, std::uint32_t offset) const { return kBar * bus + offset; }

    // Builds a new reader and runs its discovery, replacing an earlier reader. Devices and handles
    // are arranged before this call; registers, values and failures may change after it.
    DGReader& start(std::int32_t expected = 0) {
        reader = std::make_unique<DGReader>("DG", settings, &access, nullptr, &fakeApi);
        EXPECT_EQ(reader->Init(), expected);
        return *reader;
    }

    // `text` goes in as the reader's output argument and comes back as the answer, so a non-empty
    // start value shows whether the reader wrote to it.
    std::pair<std::int32_t, std::string> ask(json request, std::string text = "") {
        const std::int32_t result = reader->GetValue(std::move(request), text);
        return {result, text};
    }
    // A string literal as first argument picks this overload, even with a string as second
    // argument: that string is then the devNum, not the initial text. devNum is json so that tests
    // can pass things that are not numbers.
    std::pair<std::int32_t, std::string> ask(const char* feature, json devNum = 0) {
        return ask(json{{"feature", feature}, {"devNum", devNum}});
    }

    FakeLevelZero levelZero;
    vorn::test::RegisterFake hw;
    // Built from `hw`, and the reader gets its address, so the order of these members matters: hw,
    // then access, then reader, destroyed the other way round.
    vorn::PlexaAccess access{hw};
    vorn::AppSettings settings;
    std::unique_ptr<DGReader> reader;
};

using Answer = std::pair<std::int32_t, std::string>;

// 0 means accepted and 1 refused. Several cases sit on either side of an edge, such as 0x56CF
// against 0x56D0 and 0x4F8F against 0x4F90.
TEST(DGReaderDeviceFilter, AcceptsTheSupportedIdentifiersOnly) {
    const struct {
        std::uint32_t id;
        std::int32_t result;
    } cases[] = {{0x4904, 1}, {0x490A, 1}, {0x4900, 1}, {0x4905, 0}, {0x4909, 0}, {0x56A0, 0},
                 {0x5690, 0}, {0x56CF, 0}, {0x4F8F, 0}, {0x56D0, 1}, {0x4F90, 1}, {0x0000, 1}};
    for (const auto& c : cases) EXPECT_EQ(DGReader::IsSupportedDevice(c.id), c.result) << std::hex << c.id;
}

TEST_F(DGReaderTest, DiscoveryKeepsSupportedDevicesOfTheVendorInDomainZero) {
    FakeDevice foreign;  // a supported identifier of another vendor
    // The identifier stays the supported 0x56A0, so the vendor is the one thing that can rule this
    // card out. The next card likewise differs from an accepted one in its domain alone.
    foreign.vendor = 0x1234;
    FakeDevice farDomain;  // the register path has no domain
    farDomain.domain = 1;
    levelZero.devices.push_back(foreign);
    levelZero.devices.push_back(farDomain);
    start();
    // "ignored" travels as devNum here, through the const char* overload of ask(). The count does
    // not depend on a device number, so even text is accepted.
    EXPECT_EQ(ask("DG_DEVICES", "ignored"), Answer(0, "2"));
    // Identifiers are answered in decimal: 0x56A0 is 22176 and 0x4905 is 18693.
    EXPECT_EQ(ask("DG_DEVID", 0), Answer(0, "22176"));
    EXPECT_EQ(ask("DG_DEVID", 1), Answer(0, "18693"));
    const auto& d = reader->devices().at(1);
    // The card at 4:0.0 packs to 4, so the bus number takes the lowest bits.
    EXPECT_EQ(d.registers.bdf, 4u);
    EXPECT_EQ(d.registers.barOffset, 0x10u);
    EXPECT_EQ(d.registers.barKind, 1);
    EXPECT_NE(d.gpuSensor, nullptr);
    EXPECT_NE(d.socSensor, d.gpuSensor);
    // Starts non-empty to show that the reader clears it.
    std::string capabilities = "x";
    reader->GetSupportedFeatures(capabilities);
    EXPECT_EQ(capabilities, "");
}

TEST_F(DGReaderTest, InitFailsWithoutAnAcceptedDeviceAndStillAnswers) {
    const struct {
        const char* name;
        std::function<void(FakeLevelZero&)> arrange;
    } cases[] = {
        {"zeInit fails", [](FakeLevelZero& z) { z.failures["zeInit"] = ZE_RESULT_ERROR_UNINITIALIZED; }},
        {"no driver", [](FakeLevelZero& z) { z.drivers = 0; }},
        {"driver count fails",
         [](FakeLevelZero& z) { z.failures["zeDriverGet"] = ZE_RESULT_ERROR_DEVICE_LOST; }},
        {"device list fails", [](FakeLevelZero& z) { z.failures["zeDeviceGet"] = ZE_RESULT_ERROR_UNKNOWN; }},
        {"only refused devices",
         [](FakeLevelZero& z) {
             // Drops the first and the last card, which leaves the refused 0x4904 alone in the
             // list.
             z.devices.erase(z.devices.begin());
             z.devices.pop_back();
         }},
        {"properties fail",
         [](FakeLevelZero& z) { z.failures["zeDeviceGetProperties"] = ZE_RESULT_ERROR_UNKNOWN; }},
        {"PCI properties fail",
         [](FakeLevelZero& z) { z.failures["zesDevicePciGetProperties"] = ZE_RESULT_ERROR_UNKNOWN; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own Level Zero with a copy of the cards, so the damage done by one
        // arrangement does not reach the next. `fake` has to point at it before start() runs
        // discovery.
        FakeLevelZero fresh;
        fresh.devices = levelZero.devices;
        fake = &fresh;
        c.arrange(fresh);
        start(1);
        // A failed Init leaves a usable object with an empty device table: the count is a valid 0,
        // and any device number is out of range.
        EXPECT_EQ(ask("DG_DEVICES"), Answer(0, "0"));
        EXPECT_EQ(ask("GPU_CORE_TEMP", 0), Answer(1, "Invalid"));
    }
    // The last `fresh` ended with its loop pass, so the pointer must go back to the fixture's own
    // Level Zero.
    fake = &levelZero;
}

TEST_F(DGReaderTest, WithoutTheLoaderInitFails) {
    // A provider that returns null means there is no loader. The cast gives the lambda the pointer
    // type as its return type; a bare nullptr would make it std::nullptr_t.
    reader = std::make_unique<DGReader>("DG", settings, &access, nullptr,
                                        [] { return (const LevelZeroApi*)nullptr; });
    EXPECT_EQ(reader->Init(), 1);
    EXPECT_EQ(levelZero.totalCalls(), 0);
}

TEST_F(DGReaderTest, WithoutTheLoaderTheFactoryMakesNoReaderAndCallsNothing) {
    // The check is static and outlives this test, hence the reset to null at the end.
    vorn::ReaderApiFactory::setLoaderCheck([] { return false; });
    int constructed = 0;
    // The row would build a working reader over the fake, so a null result can come from the
    // loader check alone and not from a failed construction.
    const vorn::ReaderRow table[] = {{"DG", "DG", true,
                                      [&](const std::string& name, const vorn::AppSettings& s,
                                          vorn::PlexaAccess* a, vorn::PlatformContext*) {
                                          ++constructed;
                                          return std::make_shared<DGReader>(name, s, a, nullptr, &fakeApi);
                                      }}};
    vorn::ReaderApiFactory factory(table, &access, nullptr, settings);
    std::shared_ptr<vorn::api::IReaderApi> dg;
    EXPECT_EQ(factory.getReader("DG", dg), 1);
    EXPECT_EQ(dg, nullptr);
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(levelZero.totalCalls(), 0);
    vorn::ReaderApiFactory::setLoaderCheck(nullptr);
}

TEST_F(DGReaderTest, ADeviceNumberOutsideTheTableAnswersInvalid) {
    start();
    // With two devices the valid numbers are 0 and 1. The list has the count itself, a negative,
    // digits as text, null, a fraction and an array; none may be converted to a usable index.
    const json numbers[] = {2, -1, "0", json(), 0.5, json::array({0})};
    for (const json& n : numbers) {
        SCOPED_TRACE(n.dump());
        for (const char* feature :
             {"GPU_CORE_TEMP", "DG_POWER", "GT_CLIP", "THERMAL_MARGIN", "PL1_POW", "TIME_UNIT"})
            EXPECT_EQ(ask(feature, n), Answer(1, "Invalid")) << feature;
        // DG_DEVID differs from the other features: on a bad number it returns 1 but leaves the
        // caller's text alone.
        EXPECT_EQ(ask(json{{"feature", "DG_DEVID"}, {"devNum", n}}, "kept"), Answer(1, "kept"));
        EXPECT_EQ(ask(json{{"feature", "SET_PL1"}, {"devNum", n}, {"value", 25}}), Answer(1, "Invalid"));
    }
    EXPECT_EQ(ask(json{{"feature", "PL1_POW"}}), Answer(1, "Invalid")) << "no devNum";
    EXPECT_EQ(levelZero.setCalls, 0);
}

TEST_F(DGReaderTest, SensorsFrequenciesAndFanFollowTheirHandles) {
    // Index 2 is the reader's device 1. It keeps its full set of temperatures and clocks, so an
    // "Invalid" must come from the missing handle, and a reader falling back to another sensor or
    // domain would give a number instead.
    levelZero.devices[2].fans = 0;
    levelZero.devices[2].sensorTypes = {ZES_TEMP_SENSORS_GPU};
    levelZero.devices[2].frequencyTypes = {ZES_FREQ_DOMAIN_MEMORY};
    start();
    const struct {
        const char* feature;
        int devNum;
        Answer answer;
    } cases[] = {
        {"GPU_CORE_TEMP", 0, {0, "61.50"}},
        {"MEM_TEMP", 0, {0, "55.25"}},
        {"SOC_TEMP", 0, {0, "48.00"}},
        {"UNSLICE_GFX_FQE", 0, {0, "1750.00"}},
        {"SLICE_GFX_FQE", 0, {0, "2400.00"}},
        {"MEM_FREQ", 0, {0, "1000.00"}},
        {"TJMAX", 0, {0, "105.00"}},
        {"FAN_SPEED", 0, {0, "1200"}},
        {"TIME_UNITY", 0, {0, "Invalid"}},
        {"TIME_UNIT", 1, {0, "Invalid"}},
        // Device 1 has one GPU sensor, only a memory domain and no fan.
        {"GPU_CORE_TEMP", 1, {0, "61.50"}},
        {"MEM_TEMP", 1, {1, "Invalid"}},
        {"SOC_TEMP", 1, {1, "Invalid"}},
        {"UNSLICE_GFX_FQE", 1, {1, "Invalid"}},
        {"TJMAX", 1, {1, "Invalid"}},
        {"MEM_FREQ", 1, {0, "1000.00"}},
        {"FAN_SPEED", 1, {1, "Invalid"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.feature, c.devNum), c.answer) << c.feature << " " << c.devNum;
}

TEST_F(DGReaderTest, AFailedQueryAnswersInvalid) {
    start();
    const struct {
        const char* call;
        const char* feature;
    } cases[] = {
        {"zesTemperatureGetState", "GPU_CORE_TEMP"},
        {"zesTemperatureGetState", "SOC_TEMP"},
        {"zesFrequencyGetState", "UNSLICE_GFX_FQE"},
        {"zesFrequencyGetState", "MEM_FREQ"},
        {"zesFrequencyOcGetFrequencyTarget", "SLICE_GFX_FQE"},
        {"zesFrequencyOcGetTjMax", "TJMAX"},
        {"zesFanGetState", "FAN_SPEED"},
        {"zesPowerGetLimits", "PL1_POW"},
        {"zesPowerGetLimits", "PL2_CRITICAL_CLAMP"},
        {"zesPowerGetLimits", "PL4_DC"},
    };
    for (const auto& c : cases) {
        // Replaces the whole map, so one call fails at a time. Discovery has already succeeded, so
        // these are failures of the query itself.
        levelZero.failures = {{c.call, ZE_RESULT_ERROR_DEVICE_LOST}};
        EXPECT_EQ(ask(c.feature, 0), Answer(1, "Invalid")) << c.call;
    }
}

TEST_F(DGReaderTest, ClipDecodersNameTheSetBits) {
    start();
    // Bits without a name are ignored: 0x8200 sets bits 9 and 15 and still reads "Not Clipped".
    // For the thermal status 0xAAAA sets the odd bits and names nothing, so in 0x0003 it is bit 0
    // that gives "Thermal Throttling;". Several named bits are joined, each with its own
    // semicolon.
    const struct {
        const char* feature;
        std::uint32_t offset;
        std::uint64_t value;
        const char* text;
    } cases[] = {
        {"GT_CLIP", DGReader::kPerfLimitReasons, 0x8200, "Not Clipped"},
        {"GT_CLIP", DGReader::kPerfLimitReasons, 0x0401, "ProcHot;Pl1/PsysPl1;"},
        {"GT_CLIP", DGReader::kPerfLimitReasons, 0x0100, "Iccmax/Pl4/others;"},
        {"GT_CLIP", DGReader::kPerfLimitReasons, 0, "Not Clipped"},
        {"THERMAL_CLIP", DGReader::kThermalStatus, 0x0003, "Thermal Throttling;"},
        {"THERMAL_CLIP", DGReader::kThermalStatus, 0xAAAA, "Not Clipped"},
        {"THERMAL_CLIP", DGReader::kThermalStatus, 0x0404, "Prochot;Power Limitation;"},
    };
    for (const auto& c : cases) {
        hw.SetMmio(reg(3, c.offset), c.value);
        EXPECT_EQ(ask(c.feature, 0), Answer(0, c.text)) << std::hex << c.value;
    }
    // An unreadable register answers "NA" with result 0, which keeps it distinct from a register
    // that was read and shows no clipping.
    EXPECT_EQ(ask("GT_CLIP", 1), Answer(0, "NA")) << "device 1 has no register there";
}

TEST_F(DGReaderTest, ThermalRegistersDecode) {
    start();
    // The margin has eight fraction bits: 0x1280 is 0x12 = 18 plus 0x80/256 = 0.5.
    hw.SetMmio(reg(3, DGReader::kThermalMargin), 0x1280);
    // Four fields in one register: 0x85 from bit 24, whose top bit is not part of the offset (5),
    // 0x3C = 60 in bits 8 to 15, the clamp in bit 7, and 0x15 = 21 below it. The 64-bit cast is
    // needed because 0x85 << 24 does not fit a 32-bit int.
    hw.SetMmio(reg(3, DGReader::kTccRegister), (std::uint64_t{0x85} << 24) | (0x3C << 8) | 0x80 | 0x15);
    const struct {
        const char* feature;
        Answer answer;
    } cases[] = {
        {"THERMAL_MARGIN", {0, "18.50"}}, {"TCC_OFFSET", {0, "5"}}, {"FAN_TEMP", {0, "60"}},
        {"TCC_CLAMP", {0, "1"}},          {"TCC_WIN", {0, "21"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.feature, 0), c.answer) << c.feature;
    // Nothing was set for bus 4, so the reads fail. These features report that in the text and
    // still return 0, unlike sensor queries, which return 1.
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.feature, 1), Answer(0, "Invalid")) << "failed read: " << c.feature;
}

// A power needs an interval: the first request takes the counter and shows "-", each later one the
// power since the one before.
TEST_F(DGReaderTest, CardPowerFollowsTheEnergyCounter) {
    start();
    hw.SetMmio(reg(3, DGReader::kPowerUnit), 0x0E03);  // 2^-14 J
    const std::uint64_t counter = reg(3, DGReader::kEnergyCounter);
    hw.SetMmio(counter, 0xFFFF'0000);
    // With 16384 counts to a joule, 0x8000 counts are 2 J, and over 0.1 s that is 20 W. The
    // request 1 ms later must not move the baseline: the next one measures 0x24000 counts, 9 J,
    // over the full 100 ms since the second request, which gives 90 W. The restart discards the
    // baseline, and then 5 J in 0.5 s give 10 W.
    const struct {
        const char* step;
        std::uint64_t advanceMs;
        std::uint64_t energy;  // counter after the advance
        const char* text;
    } cases[] = {
        {"first request: the counter's baseline", 0, 0xFFFF'0000, "-"},
        {"2 J in 100 ms: a power from the second request on", 100, 0xFFFF'8000, "20.00"},
        {"within 2 ms the stored power answers", 1, 0xFFFF'C000, "20.00"},
        {"9 J in 100 ms past the counter's wrap", 99, 0x1'0001'C000, "90.00"},
        {"nothing drawn in 100 ms: the last power stays", 100, 0x1'0001'C000, "90.00"},
        {"a gap beyond pollingTime + 2000 ms restarts", 3001, 0x0003'0000, "-"},
        {"and the next counts again", 500, 0x0003'0000 + 5 * 16384, "10.00"},
    };
    for (const auto& c : cases) {
        hw.Advance(c.advanceMs);
        // The table keeps counting past 32 bits for readability, while the register holds the low
        // 32. The reader thus sees 0xFFFF'8000 followed by 0x0001'C000 and has to account for the
        // wrap.
        hw.SetMmio(counter, c.energy & 0xFFFF'FFFF);
        EXPECT_EQ(ask("DG_POWER", 0), Answer(0, c.text)) << c.step;
    }
    // The unit register was readable until now, so this shows that the unit is read again for a
    // later power. The 100 ms get past the short interval in which the stored power would answer.
    hw.failingMmio.insert(reg(3, DGReader::kPowerUnit));
    hw.Advance(100);
    EXPECT_EQ(ask("DG_POWER", 0), Answer(0, "Invalid"));
}

// Requests 100 ms apart on a card that draws a steady 10.01 W (164 counts of 2^-14 J each ms); at
// every other request the host holds the reader up 10 ms before each of the clock's next seven
// answers, so a clock read after the counter answers later than the counter was read. The counter
// is timed by the narrowest bracket of clock reads around it: every power is the card's.
TEST_F(DGReaderTest, AHostThatHoldsTheReaderUpDoesNotSkewTheCardPower) {
    start();
    hw.SetMmio(reg(3, DGReader::kPowerUnit), 0x0E03);
    const std::uint64_t counter = reg(3, DGReader::kEnergyCounter);
    hw.SetMmio(counter, 0);
    // 164 counts per ms are 164000 / 16384 = 10.01 W. A time stamp 10 ms late on a 100 ms interval
    // would turn the same energy into about 9.10 W.
    hw.mmioCountsPerMs[counter] = 164;
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        if (n % 2 == 1) {
            // Entries are matched to clock reads by number. The zeros cover the reads already
            // made, and the seven entries of 10 after them apply to the coming ones.
            hw.heldBeforeTimeReadMs.assign(hw.timeReads, 0);
            hw.heldBeforeTimeReadMs.resize(hw.timeReads + 7, 10);
        }
        EXPECT_EQ(ask("DG_POWER", 0), Answer(0, n == 0 ? "-" : "10.01"));
        hw.Advance(100);
    }
}

TEST_F(DGReaderTest, LimitsReadInWattsAndSecondsWithTheClampFlags) {
    levelZero.devices[0].sustained = {0, 25000, 28000};
    levelZero.devices[0].burst = {1, 30500};
    levelZero.devices[0].peak = {0, 90000};
    start();
    // Sets both clamp flags, bits 16 and 48 of the same 64-bit register.
    hw.SetMmio(reg(3, DGReader::kPowerLimit), (std::uint64_t{1} << 48) | (1 << 16));
    // The last column is the answer once the register can no longer be read. The clamp flags then
    // drop to "0", while everything else comes from Level Zero and stays. A limit of zero prints
    // as "0", without decimals.
    const struct {
        const char* feature;
        const char* text;
        const char* failedRegister;
    } cases[] = {
        {"PL1_EN", "No", "No"},        {"PL1_CRITICAL_CLAMP", "1", "0"},
        {"PL1_POW", "25.00", "25.00"}, {"PL1_TIME", "28.00", "28.00"},
        {"PL2_EN", "Yes", "Yes"},      {"PL2_CRITICAL_CLAMP", "1", "0"},
        {"PL2_POW", "30.50", "30.50"}, {"PL4_AC", "0", "0"},
        {"PL4_DC", "90.00", "90.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.feature, 0), Answer(0, c.text)) << c.feature;
    // In milli-units, exactly as Level Zero holds them (what a reset sets back).
    const struct {
        const char* feature;
        Answer answer;
    } milli[] = {{"PL1_POW", {0, "25000"}}, {"PL1_TIME", {0, "28000"}}, {"PL2_POW", {0, "30500"}},
                 {"PL4_AC", {0, "0"}},      {"PL4_DC", {0, "90000"}},   {"PL1_EN", {1, "Invalid"}}};
    // PL1_EN is a flag and has no milli form, so the request is refused and not answered in the
    // ordinary form.
    for (const auto& c : milli)
        EXPECT_EQ(ask(json{{"feature", c.feature}, {"devNum", 0}, {"value_milli", true}}), c.answer)
            << c.feature;
    hw.failingMmio.insert(reg(3, DGReader::kPowerLimit));
    for (const auto& c : cases) EXPECT_EQ(ask(c.feature, 0), Answer(0, c.failedRegister)) << c.feature;
}

TEST_F(DGReaderTest, SetRequestsReplaceOneFieldOfTheLimitsRead) {
    start();
    // A copy taken before any set: it resets the device for each case and supplies the expected
    // values of the limits that must not change.
    const FakeDevice before = levelZero.devices[0];
    const struct {
        json request;
        zes_power_sustained_limit_t sustained;
        zes_power_burst_limit_t burst;
        zes_power_peak_limit_t peak;
    } cases[] = {
        {{{"feature", "SET_PL1"}, {"value", 25}}, {1, 25000, 28000}, before.burst, before.peak},
        {{{"feature", "SET_PL1_TAU"}, {"value", 28.9}}, {1, 150000, 28000}, before.burst, before.peak},
        {{{"feature", "SET_PL1_TAU"}, {"value", 56}}, {1, 150000, 56000}, before.burst, before.peak},
        {{{"feature", "SET_PL2"}, {"value", 200}}, before.sustained, {1, 200000}, before.peak},
        {{{"feature", "SET_PL4"}, {"value", 100}}, before.sustained, before.burst, {100000, 250000}},
        {{{"feature", "SET_PL1"}, {"value", 25}, {"value_milli", 25750}},
         {1, 25750, 28000},
         before.burst,
         before.peak},
        {{{"feature", "SET_PL1_TAU"}, {"value_milli", 0}}, {1, 150000, 0}, before.burst, before.peak},
    };
    for (const auto& c : cases) {
        // Assigned in place, so the reader's handles still point at this device.
        levelZero.devices[0] = before;
        json request = c.request;
        request["devNum"] = 0;
        // A successful set also answers "Invalid" as its text; the result 0 is what tells success
        // from refusal.
        EXPECT_EQ(ask(request), Answer(0, "Invalid")) << c.request.dump();
        const FakeDevice& after = levelZero.devices[0];
        EXPECT_EQ(after.sustained.enabled, c.sustained.enabled) << c.request.dump();
        EXPECT_EQ(after.sustained.power, c.sustained.power) << c.request.dump();
        EXPECT_EQ(after.sustained.interval, c.sustained.interval) << c.request.dump();
        EXPECT_EQ(after.burst.power, c.burst.power) << c.request.dump();
        EXPECT_EQ(after.peak.powerAC, c.peak.powerAC) << c.request.dump();
        EXPECT_EQ(after.peak.powerDC, c.peak.powerDC) << c.request.dump();
    }
}

TEST_F(DGReaderTest, RefusedSetsWriteNothing) {
    start();
    const struct {
        const char* name;
        json request;
        std::map<std::string, ze_result_t> failures;
    } cases[] = {
        {"value 0", {{"feature", "SET_PL1"}, {"value", 0}}, {}},
        {"negative", {{"feature", "SET_PL2"}, {"value", -5}}, {}},
        {"product beyond 32 bits", {{"feature", "SET_PL1"}, {"value", 3000000}}, {}},
        {"beyond 32 bits", {{"feature", "SET_PL4"}, {"value", 5000000000}}, {}},
        {"text", {{"feature", "SET_PL1"}, {"value", "25"}}, {}},
        {"missing", {{"feature", "SET_PL1"}}, {}},
        {"milli negative", {{"feature", "SET_PL1"}, {"value_milli", -1}}, {}},
        {"milli beyond 2^31 - 1", {{"feature", "SET_PL1"}, {"value_milli", 2147483648}}, {}},
        {"milli fractional", {{"feature", "SET_PL1"}, {"value_milli", 25.5}}, {}},
        {"limits unreadable",
         {{"feature", "SET_PL1"}, {"value", 25}},
         {{"zesPowerGetLimits", ZE_RESULT_ERROR_UNKNOWN}}},
        {"set refused",
         {{"feature", "SET_PL2"}, {"value", 25}},
         {{"zesPowerSetLimits", ZE_RESULT_ERROR_INSUFFICIENT_PERMISSIONS}}},
    };
    for (const auto& c : cases) {
        // Cases without failures clear the map, so each bad value meets a Level Zero that would
        // have accepted a set.
        levelZero.failures = c.failures;
        json request = c.request;
        request["devNum"] = 0;
        EXPECT_EQ(ask(request), Answer(1, "Invalid")) << c.name;
    }
    // Holds for the "set refused" case too, because setCalls goes up after the failure check.
    EXPECT_EQ(levelZero.setCalls, 0);
    EXPECT_EQ(levelZero.devices[0].sustained.power, 150000);
    EXPECT_EQ(levelZero.devices[0].burst.power, 180000);
}

TEST_F(DGReaderTest, ADeviceWithoutPowerDomainsAnswersOneForEveryLimitFeature) {
    levelZero.devices[0].powerDomains = 0;
    start();
    for (const char* feature : {"PL1_EN", "PL1_CRITICAL_CLAMP", "PL1_POW", "PL1_TIME", "PL2_EN",
                                "PL2_CRITICAL_CLAMP", "PL2_POW", "PL4_AC", "PL4_DC"})
        EXPECT_EQ(ask(feature, 0), Answer(1, "Invalid")) << feature;
    // 10 is an acceptable value, so the refusal can come from nothing but the absent power domain.
    for (const char* feature : {"SET_PL1", "SET_PL1_TAU", "SET_PL2", "SET_PL4"})
        EXPECT_EQ(ask(json{{"feature", feature}, {"devNum", 0}, {"value", 10}}), Answer(1, "Invalid"))
            << feature;
    EXPECT_EQ(ask("PL1_POW", 1), Answer(0, "150.00")) << "the other device has its domain";
}

}  // namespace
