/*
 * Answers named feature requests about graphics cards with text, and changes their power limits,
 * using Level Zero handles and card registers read through a PCI BAR. Init builds the card list,
 * storing the handles and the register address of each accepted card, then registers a handler for
 * each feature name. A request selects its card with "devNum", an index into that list; the
 * handler writes the output and returns kSuccess or kFailure. Init and the handlers that call
 * Level Zero share DgAccessMutex. Power keeps a sample per card between calls, because it is
 * computed from two readings of an energy counter.
 */
#include "readers/devices/DGReader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/constants/DgLimitTables.h"
#include "hardware/PlexaAccess.h"
#include "platform/win/Environment.h"
#include "readers/devices/LevelZeroApi.h"
#include "sdk/os/OsTimedRead.h"

namespace vorn::api {
namespace {

// Within this many milliseconds of the last counter reading getPower repeats its stored answer,
// since so short an interval leaves too few counter steps to divide.
constexpr std::uint64_t kPowerGuardMs = 2;
// Grace added to the polling time before a stored power sample counts as too old to measure from.
constexpr std::uint64_t kPowerRestartMs = 2000;
// Largest limit the signed 32-bit Level Zero fields can hold, 2147483647 milli-units.
constexpr std::int64_t kMaxLimitMilli = std::numeric_limits<std::int32_t>::max();

// A result code without a known text still gives a usable ending for the exception messages.
std::string reasonText(ze_result_t result) {
    const auto text = findZeResultText(static_cast<std::uint32_t>(result));
    return std::string(text ? *text : "unknown error");
}

std::string fixed(double value) {
    return ReaderBase::formatFixed(value, 2, "");
}

// Level Zero's two-call enumeration: count, then fill. Any failure gives an empty list.
template <class Handle, class Enumerate>
std::vector<Handle> enumerate(Enumerate call, ze_device_handle_t device) {
    // An entry point may be null; that counts as an empty list, so the card stays usable for its
    // other features.
    if (call == nullptr) return {};
    std::uint32_t count = 0;
    if (call(device, &count, nullptr) != ZE_RESULT_SUCCESS || count == 0) return {};
    std::vector<Handle> handles(count);
    if (call(device, &count, handles.data()) != ZE_RESULT_SUCCESS) return {};
    // The second call writes the count again. If it filled fewer handles than first announced, the
    // unfilled tail is cut off; the minimum keeps a larger count from growing the list with null
    // handles.
    handles.resize(std::min<std::size_t>(count, handles.size()));
    return handles;
}

// The limit of a set request in milli-units: "value_milli" as it stands, else "value" (whole
// watts or seconds, a fractional part dropped) times 1000; nothing when either is unusable.
std::optional<std::int32_t> requestedMilli(const nlohmann::json& request) {
    // Once "value_milli" is present it decides alone: an unusable one refuses the request and does
    // not fall back to "value".
    if (const auto milli = request.find("value_milli"); milli != request.end()) {
        if (!milli->is_number_integer()) return std::nullopt;
        // Unsigned numbers are compared as unsigned, because one above the signed 64-bit range
        // would turn negative if fetched as int64.
        if (milli->is_number_unsigned()) {
            const auto v = milli->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(kMaxLimitMilli)) return std::nullopt;
            return static_cast<std::int32_t>(v);
        }
        const auto v = milli->get<std::int64_t>();
        // Zero passes here, while the "value" form below needs at least 1.
        if (v < 0 || v > kMaxLimitMilli) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const auto value = request.find("value");
    if (value == request.end() || !value->is_number()) return std::nullopt;
    std::int64_t whole = 0;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        whole = static_cast<std::int64_t>(v);
    } else if (value->is_number_integer()) {
        whole = value->get<std::int64_t>();
    } else {
        // Truncation goes toward zero: 45.9 becomes 45 and ends as 45000, while 0.9 becomes 0 and
        // is refused further down.
        const double v = std::trunc(value->get<double>());
        // The negated form also refuses NaN, which fails both comparisons. The range has to be
        // settled before the cast, as converting an out-of-range double to an integer is
        // undefined.
        if (!(v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        whole = static_cast<std::int64_t>(v);
    }
    // Keeping the whole number within 32 bits means that the multiplication by 1000 cannot
    // overflow 64 bits.
    if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    // A limit below one whole unit, or one the 32-bit field cannot hold, is refused.
    const std::int64_t milli = whole * 1000;
    // The largest accepted value is 2147483, giving 2147483000; 2147484 would give 2147484000,
    // above the 32-bit maximum.
    if (whole < 1 || milli > kMaxLimitMilli) return std::nullopt;
    return static_cast<std::int32_t>(milli);
}

}  // namespace

// A null source selects LevelZeroApi::system; a caller can pass another function to supply a
// different API table. Nothing is loaded until Init.
DGReader::DGReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                   LevelZeroSource levelZero)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      levelZeroSource_(levelZero != nullptr ? levelZero : &LevelZeroApi::system) {}

// Answers 0 for a supported device and 1 otherwise, so it must not be read as a bool. The shift
// drops the last hex digit, so one table entry stands for sixteen identifiers: 0x4905 and 0x4909
// both give 0x490.
std::int32_t DGReader::IsSupportedDevice(std::uint32_t deviceId) {
    const auto prefix = static_cast<std::int32_t>(deviceId >> 4);
    for (const std::int32_t entry : DgDeviceIdPrefixes) {
        if (entry != prefix) continue;
        // This prefix is narrower than its sixteen identifiers: 0x4905 to 0x4909 pass, while
        // 0x4904 and 0x490A do not.
        if (entry == 0x490) return deviceId >= 0x4905 && deviceId <= 0x4909 ? 0 : 1;
        return 0;
    }
    return 1;
}

// Expects a register value already reduced to the bits of interest, as getClip does. Each name is
// followed by a semicolon, the last one too, so two reasons read "A;B;".
std::string DGReader::clipText(std::uint32_t masked, bool thermal) {
    if (masked == 0) return "Not Clipped";
    std::string text;
    for (const std::string_view name :
         namesOfSetBits(thermal ? ThermalStatusNames : PerfLimitReasonNames, masked)) {
        text += name;
        text += ';';
    }
    return text;
}

// Turns the exceptions of initialize into a result code. The lock is held throughout, so no
// handler that takes the same mutex sees a half-built card list.
std::int32_t DGReader::Init() {
    std::lock_guard lock(DgAccessMutex);
    std::int32_t result = kFailure;
    try {
        initialize();
        deviceCount_ = devices_.size();
        result = kSuccess;
    } catch (const std::exception&) {
        // Cards accepted before the exception are dropped too, so a failed start leaves no partial
        // list.
        devices_.clear();
    }
    // Runs after a failure as well: the names stay registered, and requests that need a card fail
    // in device() because the list is empty.
    RegisterFeatures();
    return result;
}

// Throws when the loader, the initialization, the driver list or the final card list fails.
// Trouble with a single driver or card only skips that one, so the remaining cards still work.
// Init calls it with the mutex held.
void DGReader::initialize() {
    // Level Zero looks at these variables when it initializes, so they must be set before init is
    // called; the power, frequency, temperature and fan calls depend on them.
    win::_putenv_s("ZES_ENABLE_SYSMAN", "1");
    win::_putenv_s("ZES_ENABLE_SYSMAN_LOW_POWER", "1");
    ze_ = levelZeroSource_();
    if (ze_ == nullptr)
        throw std::runtime_error("Vexa initialization failed. the Level Zero loader is missing");

    if (const ze_result_t r = ze_->init(ZE_INIT_FLAG_GPU_ONLY); r != ZE_RESULT_SUCCESS)
        throw std::runtime_error("Vexa initialization failed. " + reasonText(r));
    std::uint32_t driverCount = 0;
    ze_result_t r = ze_->driverGet(&driverCount, nullptr);
    if (r != ZE_RESULT_SUCCESS || driverCount == 0)
        throw std::runtime_error("failed to retrieve driver instances. " + reasonText(r));
    std::vector<ze_driver_handle_t> drivers(driverCount);
    r = ze_->driverGet(&driverCount, drivers.data());
    if (r != ZE_RESULT_SUCCESS)
        throw std::runtime_error("failed to retrieve driver instances. " + reasonText(r));
    drivers.resize(std::min<std::size_t>(driverCount, drivers.size()));

    for (ze_driver_handle_t driver : drivers) {
        std::uint32_t count = 0;
        // A driver that has no devices or cannot list them is passed over, leaving the other
        // drivers their chance.
        if (ze_->deviceGet(driver, &count, nullptr) != ZE_RESULT_SUCCESS || count == 0) continue;
        std::vector<ze_device_handle_t> handles(count);
        if (ze_->deviceGet(driver, &count, handles.data()) != ZE_RESULT_SUCCESS) continue;
        handles.resize(std::min<std::size_t>(count, handles.size()));

        for (ze_device_handle_t handle : handles) {
            ze_device_properties_t properties{};
            // Level Zero recognizes a properties structure by its stype, so each one is zeroed and
            // tagged before it is passed in.
            properties.stype = ZE_STRUCTURE_TYPE_DEVICE_PROPERTIES;
            if (ze_->deviceGetProperties(handle, &properties) != ZE_RESULT_SUCCESS) continue;
            // A device of another vendor may reuse a supported identifier; its registers are not ours.
            if (properties.vendorId != kVendorId) {
                continue;
            }
            if (IsSupportedDevice(properties.deviceId) != 0) continue;
            DgDevice record;
            record.device = handle;
            record.deviceId = properties.deviceId;
            zes_pci_properties_t pci{};
            pci.stype = ZES_STRUCTURE_TYPE_PCI_PROPERTIES;
            if (ze_->devicePciGetProperties(handle, &pci) != ZE_RESULT_SUCCESS) continue;
            // The register path names bus, device and function only.
            if (pci.address.domain != 0) {
                continue;
            }
            // Packs the address with the bus in the low byte, the device in bits 8 to 12 and the
            // function in bits 13 to 15. Bus 3, device 2, function 1 gives 0x2203.
            record.registers.bdf = (pci.address.bus & 0xFF) | ((pci.address.device & 0x1F) << 8) |
                                   ((pci.address.function & 0x7) << 13);
            // 0x10 is the place of the first base address register in PCI configuration space.
            record.registers.barOffset = 0x10;
            // Only a starting value: readRegister32 and readRegister64 put the wanted register
            // offset into their own copy.
            record.registers.offset = 0;
            record.registers.barKind = 1;

            // An empty list does not reject the card; getLimit and setLimit then answer kFailure
            // for it.
            record.powerDomains = enumerate<zes_pwr_handle_t>(ze_->enumPowerDomains, handle);
            for (zes_freq_handle_t domain : enumerate<zes_freq_handle_t>(ze_->enumFrequencyDomains, handle)) {
                zes_freq_properties_t fp{};
                fp.stype = ZES_STRUCTURE_TYPE_FREQ_PROPERTIES;
                if (ze_->frequencyGetProperties(domain, &fp) != ZE_RESULT_SUCCESS) continue;
                // If several domains have the same type, the last one listed is kept.
                if (fp.type == ZES_FREQ_DOMAIN_GPU) record.gpuFrequency = domain;
                if (fp.type == ZES_FREQ_DOMAIN_MEMORY) record.memoryFrequency = domain;
            }
            for (zes_temp_handle_t sensor :
                 enumerate<zes_temp_handle_t>(ze_->enumTemperatureSensors, handle)) {
                zes_temp_properties_t tp{};
                tp.stype = ZES_STRUCTURE_TYPE_TEMP_PROPERTIES;
                if (ze_->temperatureGetProperties(sensor, &tp) != ZE_RESULT_SUCCESS) continue;
                // As with the frequency domains, a later sensor of the same type replaces an
                // earlier one. A type that is not found leaves its handle unset, which
                // getTemperature tests before use.
                if (tp.type == ZES_TEMP_SENSORS_GPU) record.gpuSensor = sensor;
                if (tp.type == ZES_TEMP_SENSORS_MEMORY) record.memorySensor = sensor;
                // SOC_TEMP is answered from the global minimum sensor.
                if (tp.type == ZES_TEMP_SENSORS_GLOBAL_MIN) record.socSensor = sensor;
            }
            record.fans = enumerate<zes_fan_handle_t>(ze_->enumFans, handle);
            devices_.push_back(std::move(record));
        }
    }
    // Without an accepted card the start counts as failed, even though Level Zero itself came up.
    if (devices_.empty()) throw std::runtime_error("no devices available");
}

// Binds the feature names to the getters and setters. The lambdas keep this pointer, so the reader
// has to stay at its address while they are registered. The captured names point to string
// literals, which outlive the loops.
void DGReader::RegisterFeatures() {
    registerFeature("DG_DEVICES", [this](nlohmann::json, std::string& out) { return getDeviceCount(out); });
    registerFeature("DG_DEVID", [this](nlohmann::json r, std::string& out) { return getDeviceId(r, out); });
    registerFeature("DG_POWER", [this](nlohmann::json r, std::string& out) { return getPower(r, out); });
    for (const char* name : {"GPU_CORE_TEMP", "MEM_TEMP", "SOC_TEMP"}) {
        registerFeature(
            name, [this, name](nlohmann::json r, std::string& out) { return getTemperature(r, name, out); });
    }
    for (const char* name : {"UNSLICE_GFX_FQE", "SLICE_GFX_FQE", "MEM_FREQ", "TJMAX"}) {
        registerFeature(
            name, [this, name](nlohmann::json r, std::string& out) { return getFrequency(r, name, out); });
    }
    registerFeature("FAN_SPEED", [this](nlohmann::json r, std::string& out) { return getFanSpeed(r, out); });
    registerFeature("GT_CLIP", [this](nlohmann::json r, std::string& out) { return getClip(r, false, out); });
    registerFeature("THERMAL_CLIP",
                    [this](nlohmann::json r, std::string& out) { return getClip(r, true, out); });
    registerFeature("THERMAL_MARGIN",
                    [this](nlohmann::json r, std::string& out) { return getThermalMargin(r, out); });
    for (const char* name : {"TCC_OFFSET", "FAN_TEMP", "TCC_CLAMP", "TCC_WIN"}) {
        registerFeature(
            name, [this, name](nlohmann::json r, std::string& out) { return getTccField(r, name, out); });
    }
    for (const char* name : {"PL1_EN", "PL1_CRITICAL_CLAMP", "PL1_POW", "PL1_TIME", "PL2_EN",
                             "PL2_CRITICAL_CLAMP", "PL2_POW", "PL4_AC", "PL4_DC"}) {
        registerFeature(name,
                        [this, name](nlohmann::json r, std::string& out) { return getLimit(r, name, out); });
    }
    for (const char* name : {"SET_PL1", "SET_PL1_TAU", "SET_PL2", "SET_PL4"}) {
        registerFeature(name,
                        [this, name](nlohmann::json r, std::string& out) { return setLimit(r, name, out); });
    }
    for (const char* name : {"TIME_UNITY", "TIME_UNIT"}) {
        registerFeature(name, [this](nlohmann::json r, std::string& out) { return getNothing(r, out); });
    }
}

void DGReader::GetSupportedFeatures(std::string& output) {
    // Reports an empty text, although the names above are registered and can be requested.
    output.clear();
}

// Finds the card a request means, or gives null when "devNum" is absent, negative, not an integer
// (1.0 and "1" are refused) or past the end. The pointer leads into devices_ and holds only while
// that list is unchanged, so callers use it within one request.
const DgDevice* DGReader::device(const nlohmann::json& request) const {
    const auto number = request.find("devNum");
    if (number == request.end()) return nullptr;
    std::uint64_t index = 0;
    if (number->is_number_unsigned()) {
        index = number->get<std::uint64_t>();
    } else if (number->is_number_integer()) {
        const auto v = number->get<std::int64_t>();
        if (v < 0) return nullptr;
        index = static_cast<std::uint64_t>(v);
    } else {
        return nullptr;
    }
    // Both bounds are needed: a failed Init clears devices_ but does not touch deviceCount_, so
    // the count alone could admit an index beyond the list.
    if (index >= deviceCount_ || index >= devices_.size()) return nullptr;
    return &devices_[static_cast<std::size_t>(index)];
}

bool DGReader::readRegister32(const DgDevice& device, std::uint32_t offset, std::uint32_t& value) const {
    if (access_ == nullptr) return false;
    // The offset goes into a copy, so the card's stored address stays the same for other reads.
    DynamicBarDescriptor descriptor = device.registers;
    descriptor.offset = offset;
    return access_->readPciBar32(descriptor, &value);
}

bool DGReader::readRegister64(const DgDevice& device, std::uint32_t offset, std::uint64_t& value) const {
    if (access_ == nullptr) return false;
    DynamicBarDescriptor descriptor = device.registers;
    descriptor.offset = offset;
    return access_->readPciBar64(descriptor, &value);
}

// Gives 0 when there is no access object or the clock does not answer. In getPower a 0 is below
// any stored time, so neither the short-interval guard nor the restart applies.
std::uint64_t DGReader::nowMs() const {
    std::uint64_t ms = 0;
    if (access_ == nullptr || access_->hardware().GetCurrentTimeInMilliSec(&ms) != 1) return 0;
    return ms;
}

std::int32_t DGReader::getDeviceCount(std::string& output) const {
    output = std::to_string(deviceCount_);
    return kSuccess;
}

std::int32_t DGReader::getDeviceId(const nlohmann::json& request, std::string& output) const {
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    // The identifier is written in decimal: 0x4905 appears as 18693.
    output = std::to_string(d->deviceId);
    return kSuccess;
}

// Computes the average power between two readings of the card's energy counter. A known card gives
// kSuccess even without a number: the output is kInvalid when a register cannot be read and "-"
// until an interval has been measured.
std::int32_t DGReader::getPower(const nlohmann::json& request, std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    std::uint32_t unitRegister = 0;
    if (!readRegister32(*d, kPowerUnit, unitRegister)) return kSuccess;
    // Bits 8 to 12 hold the energy unit as a negative power of two: 14 means 2^-14 joule per
    // counter step.
    const double unitJ = std::ldexp(1.0, -static_cast<int>((unitRegister >> 8) & 0x1F));
    // The samples are created on first use, one per card in the order of devices_, so the card's
    // distance from the start of that list is also its sample index.
    if (power_.empty()) power_.assign(devices_.size(), PowerSample{});
    PowerSample& sample = power_[static_cast<std::size_t>(d - devices_.data())];

    // A power needs an interval: until a second counter reading gives one, the card has none.
    const auto stored = [&] { return sample.measured ? fixed(sample.powerW) : std::string("-"); };
    const std::uint64_t start = nowMs();
    // With a sample at 1000 ms, a call at 1001 ms repeats the stored text. Testing start against
    // the sample time first keeps the unsigned subtraction from wrapping when the clock reads
    // lower.
    if (sample.timeMs != 0 && start >= sample.timeMs && start - sample.timeMs < kPowerGuardMs) {
        output = stored();
        return kSuccess;
    }
    // An old sample is dropped so the average does not stretch over a long pause, in which the
    // counter might also wrap more than once. With a polling time of 1000, a sample taken at 5000
    // ms is dropped from 8001 ms on, and the next reading starts afresh with "-".
    if (sample.timeMs != 0 && start > sample.timeMs +
                                          static_cast<std::uint64_t>(std::max(0, settings_.pollingTime)) +
                                          kPowerRestartMs)
        sample = PowerSample{};
    // The counter and the time it was read at, as one moment: the clock is read on both sides of the
    // counter, a bracket that a busy host widened is tried again, and the narrowest one's midpoint
    // times the counter.
    std::uint32_t counter = 0;
    // Kept as a double because a midpoint can fall between two milliseconds; the division uses it,
    // while the whole-number timeMs serves the age checks.
    double at = 0.0;
    const HaldenStatus read = osReadAtOneMoment(
        [this](std::uint64_t* ms) { return access_->hardware().GetCurrentTimeInMilliSec(ms); },
        [&](std::uint32_t* value) {
            return readRegister32(*d, kEnergyCounter, *value) ? HaldenStatus{HALDEN_SUCCESS}
                                                              : HaldenStatus{HALDEN_FAILURE};
        },
        &counter, &at);
    if (read != HALDEN_SUCCESS) return kSuccess;
    if (sample.timeMs == 0) {
        // A first reading only sets the starting point. The time is raised to at least 1 because 0
        // marks a sample that was never taken.
        sample.timeMs = std::max<std::uint64_t>(static_cast<std::uint64_t>(at), 1);
        sample.atMs = at;
        sample.energy = counter;
        output = stored();
        return kSuccess;
    }
    // If the time has not advanced, the old starting point stays and the stored answer is
    // repeated, which also rules out a division by zero.
    if (at > sample.atMs) {
        const std::uint32_t delta = counter - sample.energy;  // modulo 2^32: a wrapped counter still counts
        // An unchanged counter keeps the previous power instead of showing 0; the starting point
        // below moves on either way.
        if (delta > 0) {
            // Steps per millisecond times joules per step times 1000 gives watts. With a unit of
            // 2^-14, 1638400 steps in 1000 ms are 100 joules in one second, hence 100 W.
            sample.powerW = static_cast<double>(delta) / (at - sample.atMs) * unitJ * 1000.0;
            sample.measured = true;
        }
        sample.timeMs = std::max<std::uint64_t>(static_cast<std::uint64_t>(at), 1);
        sample.atMs = at;
        sample.energy = counter;
    }
    output = stored();
    return kSuccess;
}

std::int32_t DGReader::getTemperature(const nlohmann::json& request, std::string_view feature,
                                      std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    const zes_temp_handle_t sensor = feature == "GPU_CORE_TEMP" ? d->gpuSensor
                                     : feature == "MEM_TEMP"    ? d->memorySensor
                                                                : d->socSensor;
    if (sensor == nullptr) return kFailure;
    double celsius = 0;
    // ze_ cannot be null here: a card enters the list only after initialize has obtained it.
    if (ze_->temperatureGetState(sensor, &celsius) != ZE_RESULT_SUCCESS) return kFailure;
    output = fixed(celsius);
    return kSuccess;
}

std::int32_t DGReader::getFrequency(const nlohmann::json& request, std::string_view feature,
                                    std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    // Every name except MEM_FREQ uses the GPU domain, TJMAX included, because Level Zero reads
    // that limit through a frequency handle.
    const zes_freq_handle_t domain = feature == "MEM_FREQ" ? d->memoryFrequency : d->gpuFrequency;
    if (domain == nullptr) return kFailure;
    double value = 0;
    ze_result_t result = ZE_RESULT_SUCCESS;
    // SLICE_GFX_FQE reports the overclocking target, whereas UNSLICE_GFX_FQE and MEM_FREQ report
    // the actual frequency from the domain's state.
    if (feature == "SLICE_GFX_FQE") {
        result = ze_->frequencyOcGetFrequencyTarget(domain, &value);
    } else if (feature == "TJMAX") {
        result = ze_->frequencyOcGetTjMax(domain, &value);
    } else {
        zes_freq_state_t state{};
        state.stype = ZES_STRUCTURE_TYPE_FREQ_STATE;
        result = ze_->frequencyGetState(domain, &state);
        value = state.actual;
    }
    if (result != ZE_RESULT_SUCCESS) return kFailure;
    output = fixed(value);
    return kSuccess;
}

std::int32_t DGReader::getFanSpeed(const nlohmann::json& request, std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    const DgDevice* d = device(request);
    // Only the first fan is reported; a card without fans answers kFailure.
    if (d == nullptr || d->fans.empty()) return kFailure;
    std::int32_t rpm = 0;
    if (ze_->fanGetState(d->fans.front(), ZES_FAN_SPEED_UNITS_RPM, &rpm) != ZE_RESULT_SUCCESS)
        return kFailure;
    output = std::to_string(rpm);
    return kSuccess;
}

std::int32_t DGReader::getClip(const nlohmann::json& request, bool thermal, std::string& output) const {
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    output.clear();
    std::uint32_t value = 0;
    if (!readRegister32(*d, thermal ? kThermalStatus : kPerfLimitReasons, value)) {
        // An unreadable register still counts as kSuccess, with "NA" to tell it apart from "Not
        // Clipped".
        output = "NA";
        return kSuccess;
    }
    // The thermal mask keeps the even bits 0 to 14, so 0x0003 is reduced to 0x0001. The other mask
    // drops bits 9 and 15 of the low sixteen.
    output = clipText(value & (thermal ? 0x5555u : 0x7DFFu), thermal);
    return kSuccess;
}

std::int32_t DGReader::getThermalMargin(const nlohmann::json& request, std::string& output) const {
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    std::uint32_t value = 0;
    // The register counts in steps of 1/256: 0x1480 is 5248, which gives 20.5. A failed read
    // leaves kInvalid in the output and still returns kSuccess.
    if (readRegister32(*d, kThermalMargin, value)) output = fixed(static_cast<double>(value) / 256.0);
    return kSuccess;
}

std::int32_t DGReader::getTccField(const nlohmann::json& request, std::string_view feature,
                                   std::string& output) const {
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr) return kFailure;
    std::uint32_t value = 0;
    if (!readRegister32(*d, kTccRegister, value)) return kSuccess;
    // All four fields come from one register. 0x05005F8A gives TCC_OFFSET 5, FAN_TEMP 95,
    // TCC_CLAMP 1 and, from the lowest seven bits, TCC_WIN 10.
    std::uint32_t field = 0;
    if (feature == "TCC_OFFSET") {
        field = (value >> 24) & 0x7F;
    } else if (feature == "FAN_TEMP") {
        field = (value >> 8) & 0xFF;
    } else if (feature == "TCC_CLAMP") {
        field = (value >> 7) & 1;
    } else {
        field = value & 0x7F;
    }
    output = std::to_string(field);
    return kSuccess;
}

// Combines two sources: the limits come from the card's first power domain in Level Zero, the two
// clamp flags from a 64-bit register.
std::int32_t DGReader::getLimit(const nlohmann::json& request, std::string_view feature,
                                std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    const DgDevice* d = device(request);
    if (d == nullptr || d->powerDomains.empty()) return kFailure;
    zes_power_sustained_limit_t sustained{};
    zes_power_burst_limit_t burst{};
    zes_power_peak_limit_t peak{};
    if (ze_->powerGetLimits(d->powerDomains.front(), &sustained, &burst, &peak) != ZE_RESULT_SUCCESS)
        return kFailure;
    std::uint64_t limitRegister = 0;
    // A failed register read does not spoil the Level Zero limits; the clamp flags then read as
    // "0".
    if (!readRegister64(*d, kPowerLimit, limitRegister)) limitRegister = 0;
    const bool pl1Clamp = (limitRegister >> 16) & 1;
    // The upper 32 bits repeat the layout of the lower ones for this flag: bit 48 is bit 16 of the
    // upper half.
    const bool pl2Clamp = (limitRegister >> 48) & 1;

    // {"value_milli": true}: the limit in milliwatts or milliseconds as Level Zero holds it, so a
    // caller can later set back exactly what it read.
    const auto milli = request.find("value_milli");
    // Only a literal true selects this form; false, a number or a missing key leads to the text in
    // whole units below.
    if (milli != request.end() && milli->is_boolean() && milli->get<bool>()) {
        std::int64_t value = 0;
        if (feature == "PL1_POW") {
            value = sustained.power;
        } else if (feature == "PL1_TIME") {
            value = sustained.interval;
        } else if (feature == "PL2_POW") {
            value = burst.power;
        } else if (feature == "PL4_AC") {
            value = peak.powerAC;
        } else if (feature == "PL4_DC") {
            value = peak.powerDC;
        } else {
            // The enable and clamp features have no milli form, so asking for one fails and leaves
            // kInvalid in the output.
            return kFailure;
        }
        output = std::to_string(value);
        return kSuccess;
    }
    if (feature == "PL1_EN") {
        output = sustained.enabled ? "Yes" : "No";
    } else if (feature == "PL1_CRITICAL_CLAMP") {
        output = pl1Clamp ? "1" : "0";
    } else if (feature == "PL1_POW") {
        // Level Zero holds milliwatts, and milliseconds for the interval: 45000 is shown as 45 W,
        // and an interval of 28000 as 28 s.
        output = fixed(sustained.power / 1000.0);
    } else if (feature == "PL1_TIME") {
        output = fixed(sustained.interval / 1000.0);
    } else if (feature == "PL2_EN") {
        output = burst.enabled ? "Yes" : "No";
    } else if (feature == "PL2_CRITICAL_CLAMP") {
        output = pl2Clamp ? "1" : "0";
    } else if (feature == "PL2_POW") {
        output = fixed(burst.power / 1000.0);
    } else if (feature == "PL4_AC") {
        output = fixed(peak.powerAC / 1000.0);
    } else {
        output = fixed(peak.powerDC / 1000.0);
    }
    return kSuccess;
}

// Changes one limit by reading its structure, replacing a single field and writing the structure
// back. Both calls pass null for the other two structures, which leaves those limits out of the
// exchange.
std::int32_t DGReader::setLimit(const nlohmann::json& request, std::string_view feature,
                                std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;  // whatever happens: callers read only the result
    const std::optional<std::int32_t> milli = requestedMilli(request);
    const DgDevice* d = device(request);
    if (!milli || d == nullptr || d->powerDomains.empty()) return kFailure;
    const zes_pwr_handle_t domain = d->powerDomains.front();
    ze_result_t result = ZE_RESULT_ERROR_UNKNOWN;
    // Only fields just read from the device go back to it: an unread limit is never written.
    if (feature == "SET_PL1" || feature == "SET_PL1_TAU") {
        zes_power_sustained_limit_t sustained{};
        if (ze_->powerGetLimits(domain, &sustained, nullptr, nullptr) != ZE_RESULT_SUCCESS) return kFailure;
        (feature == "SET_PL1" ? sustained.power : sustained.interval) = *milli;
        // The enabled flag and the field not named by the feature return as they were read:
        // SET_PL1 with "value" 45 writes 45000 to the power and keeps the interval.
        result = ze_->powerSetLimits(domain, &sustained, nullptr, nullptr);
    } else if (feature == "SET_PL2") {
        zes_power_burst_limit_t burst{};
        if (ze_->powerGetLimits(domain, nullptr, &burst, nullptr) != ZE_RESULT_SUCCESS) return kFailure;
        burst.power = *milli;
        result = ze_->powerSetLimits(domain, nullptr, &burst, nullptr);
    } else {
        zes_power_peak_limit_t peak{};
        if (ze_->powerGetLimits(domain, nullptr, nullptr, &peak) != ZE_RESULT_SUCCESS) return kFailure;
        // SET_PL4 replaces the AC peak; the DC peak goes back with the value just read.
        peak.powerAC = *milli;
        result = ze_->powerSetLimits(domain, nullptr, nullptr, &peak);
    }
    return result == ZE_RESULT_SUCCESS ? kSuccess : kFailure;
}

// Serves names that have no value to give: the output is kInvalid, and the result tells only
// whether the requested card exists.
std::int32_t DGReader::getNothing(const nlohmann::json& request, std::string& output) {
    std::lock_guard lock(DgAccessMutex);
    output = kInvalid;
    return device(request) == nullptr ? kFailure : kSuccess;
}

}  // namespace vorn::api
