/*
 * Simulates battery devices that answer the battery class I/O controls from a parsed list instead
 * of hardware. The handler registered at the end turns an opened path into a battery index, and
 * the handle keeps that index and passes its controls to the one shared object. The list is loaded
 * on first need, from the machine profile unless a caller has set another. Charge is not stored as
 * it moves: each query works it out from the listed capacity, the rate and the time since the list
 * was set. Methods ending in Locked expect the mutex to be held, and it is not recursive.
 */
#include "platform/devices/Batteries.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/LocalDevices.h"

namespace vorn::platform::devices {
namespace {

using namespace vorn::win;

// A path is this prefix, the battery's one-based position and the suffix. interfacePaths builds it
// and resolve matches it byte for byte, so letter case matters.
constexpr const char* kPathPrefix = "\\\\?\\acpi#pnp0c0a#";
constexpr const char* kPathSuffix = "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
constexpr DWORD kErrorNoSuchDevice = 433;
// Converts mW times nanoseconds into mWh when used as a divisor.
constexpr std::int64_t kNsPerHour = 3'600'000'000'000;

// The fallback covers a missing key. A key that is present with another type, null included,
// throws.
std::string textOf(const nlohmann::json& j, const char* key, const std::string& fallback) {
    const auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_string()) throw BatteriesError(std::string("batteries: \"") + key + "\" is not text");
    return it->get<std::string>();
}

// Follows the same rule as textOf. A value written as 12.0 is refused too, because the JSON
// library stores it as a float.
std::int64_t numberOf(const nlohmann::json& j, const char* key, std::int64_t fallback) {
    const auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number_integer())
        throw BatteriesError(std::string("batteries: \"") + key + "\" is not an integer");
    return it->get<std::int64_t>();
}

// A UTF-16 name as the battery class answers it: units up to the buffer, NUL-terminated if it fits.
std::uint32_t putName(const std::string& name, void* output, std::uint32_t length) {
    // The extra unit is the NUL. "Quorl" takes 6 units, so 12 bytes are returned; with a 7-byte
    // buffer it would be cut to 3 units, 6 bytes, without a NUL.
    const std::size_t units = std::min<std::size_t>(name.size() + 1, length / 2);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t unit = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
        std::memcpy(out + 2 * i, &unit, 2);
    }
    return static_cast<std::uint32_t>(units * 2);
}

// Holds an index rather than a pointer, because setBatteries replaces the whole vector. After a
// replacement, an open handle speaks to whatever battery now has that position, or fails if there
// is none.
class BatteryHandle final : public deviceio::LocalDevice {
  public:
    explicit BatteryHandle(std::size_t index) : index_(index) {}
    bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                 std::uint32_t outputLength, std::uint32_t& returned, std::uint32_t& win32Error) override {
        return SimulatedBatteries::instance().control(index_, code, input, inputLength, output, outputLength,
                                                      returned, win32Error);
    }

  private:
    std::size_t index_;
};

}  // namespace

// One bad entry throws and discards the whole result, so a caller gets a complete list or an
// exception.
std::vector<SimulatedBattery> parseSimulatedBatteries(const nlohmann::json& list) {
    std::vector<SimulatedBattery> batteries;
    if (list.is_null()) return batteries;
    if (!list.is_array()) throw BatteriesError("batteries: not a list");
    for (const auto& j : list) {
        if (!j.is_object()) throw BatteriesError("batteries: an entry is not an object");
        SimulatedBattery b;
        b.deviceName = textOf(j, "name", "Simulated Battery");
        b.manufacturer = textOf(j, "manufacturer", "Quorl");
        b.chemistry = textOf(j, "chemistry", "LION");
        // control copies the text into a four-byte field using its own length, so this check is
        // what keeps that copy within bounds.
        if (b.chemistry.size() > 4)
            throw BatteriesError("batteries: \"chemistry\" has more than four characters");
        // The default tag is the one-based position, since the entry is not yet in the vector: the
        // first battery gets 1, the second 2.
        b.tag =
            static_cast<std::uint32_t>(numberOf(j, "tag", static_cast<std::int64_t>(batteries.size()) + 1));
        b.designedCapacity = static_cast<std::uint32_t>(numberOf(j, "designed_capacity_mwh", 57000));
        // The order matters here, as each default uses the value read before it. An entry that
        // gives just a designed capacity of 40000 also gets 40000 as its full and present
        // capacity.
        b.fullChargedCapacity =
            static_cast<std::uint32_t>(numberOf(j, "full_charged_capacity_mwh", b.designedCapacity));
        b.cycleCount = static_cast<std::uint32_t>(numberOf(j, "cycle_count", 0));
        b.capacity = static_cast<std::uint32_t>(numberOf(j, "capacity_mwh", b.fullChargedCapacity));
        b.rate = static_cast<std::int32_t>(numberOf(j, "rate_mw", 0));
        b.voltage = static_cast<std::uint32_t>(numberOf(j, "voltage_mv", 12000));
        b.temperature = numberOf(j, "temperature_dk", -1);
        b.powerState = numberOf(j, "power_state", -1);
        b.estimatedTime = numberOf(j, "estimated_time_s", -1);
        b.removed = j.value("removed", false);
        batteries.push_back(std::move(b));
    }
    return batteries;
}

SimulatedBatteries& SimulatedBatteries::instance() {
    static SimulatedBatteries batteries;
    return batteries;
}

// Call with the mutex held, before using batteries_ or clock_. The start time is taken here, so a
// profile battery begins to charge or drain when it is first needed, not when the process starts.
void SimulatedBatteries::loadLocked() {
    if (loaded_) return;
    loaded_ = true;
    if (!clock_) clock_ = MachineClock::monotonic();
    setAtNs_ = clock_->nowNs();
    const auto& raw = MachineProfile::current().raw();
    batteries_ = parseSimulatedBatteries(raw.contains("batteries") ? raw.at("batteries") : nlohmann::json());
}

// Parsing comes before the lock and before any change, so a bad list throws and leaves the present
// batteries as they were. Setting loaded_ stops loadLocked from putting the profile's list back.
void SimulatedBatteries::setBatteries(const nlohmann::json& list) {
    auto batteries = parseSimulatedBatteries(list);
    std::lock_guard lock(mutex_);
    if (!clock_) clock_ = MachineClock::monotonic();
    batteries_ = std::move(batteries);
    setAtNs_ = clock_->nowNs();
    loaded_ = true;
}

// Just drops the list; the next method that calls loadLocked reads the profile and restarts the
// charge from that moment.
void SimulatedBatteries::useProfileBatteries() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    batteries_.clear();
}

// Loads first, so that a later load cannot overwrite the flag. The entry keeps its place, which
// leaves the other batteries' indexes and paths unchanged; an index past the end is ignored.
void SimulatedBatteries::setRemoved(std::size_t index, bool removed) {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (index < batteries_.size()) batteries_[index].removed = removed;
}

// The clock must not be null, as it is read at once. The start time is taken again because
// readings of two clocks cannot be compared, so the charge starts over from the listed capacity.
void SimulatedBatteries::setClock(std::shared_ptr<MachineClock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    setAtNs_ = clock_->nowNs();
}

std::uint64_t SimulatedBatteries::controlCount() const {
    std::lock_guard lock(mutex_);
    return controls_;
}

std::vector<std::string> SimulatedBatteries::interfacePaths() {
    std::lock_guard lock(mutex_);
    loadLocked();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < batteries_.size(); ++i) {
        // Numbers come from the position in the full list: with the first of two batteries
        // removed, the one path left still carries number 2.
        if (!batteries_[i].removed) paths.push_back(kPathPrefix + std::to_string(i + 1) + kPathSuffix);
    }
    return paths;
}

int SimulatedBatteries::resolve(std::string_view path) {
    const std::string_view prefix = kPathPrefix;
    const std::string_view suffix = kPathSuffix;
    // The size test demands at least one character between prefix and suffix, and keeps the substr
    // calls below within the path.
    if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix)
        return -1;
    const std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    std::size_t number = 0;
    for (const char c : digits) {
        // Testing the number before it grows keeps it at 10009 or less, so a long run of digits
        // cannot overflow.
        if (c < '0' || c > '9' || number > 1000) return -1;
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    std::lock_guard lock(mutex_);
    loadLocked();
    if (number == 0 || number > batteries_.size() || batteries_[number - 1].removed) return -1;
    return static_cast<int>(number - 1);
}

// Adds rate times elapsed time to the listed capacity and keeps the result between 0 and the full
// charge. For example, 50000 mWh at -12000 mW after half an hour has moved by -6000 and gives
// 44000.
std::uint32_t SimulatedBatteries::capacityLocked(const SimulatedBattery& b) const {
    const std::int64_t elapsed = clock_->nowNs() - setAtNs_;
    const std::int64_t moved = static_cast<std::int64_t>(b.rate) * elapsed / kNsPerHour;
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::int64_t{b.capacity} + moved, 0, b.fullChargedCapacity));
}

// Counts the call before any check, so refused controls count too. A refusal returns false with
// win32Error set and returned left at 0; success leaves win32Error untouched.
bool SimulatedBatteries::control(std::size_t index, std::uint32_t code, const void* input,
                                 std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                                 std::uint32_t& returned, std::uint32_t& win32Error) {
    std::lock_guard lock(mutex_);
    loadLocked();
    ++controls_;
    returned = 0;
    const auto fail = [&win32Error](std::uint32_t error) {
        win32Error = error;
        return false;
    };
    // Checked on each call, because a battery can be removed while a handle to it is open.
    if (index >= batteries_.size() || batteries_[index].removed) return fail(kErrorNoSuchDevice);
    const SimulatedBattery& b = batteries_[index];
    // Copies the whole structure or nothing; a short buffer gets no partial answer.
    const auto answer = [&](const void* data, std::uint32_t size) {
        if (output == nullptr || outputLength < size) return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(output, data, size);
        returned = size;
        return true;
    };
    // The caller must have checked the input size first. memcpy is used because the caller's
    // buffer may not be aligned.
    const auto tagOf = [&]() {
        ULONG tag = 0;
        std::memcpy(&tag, input, sizeof tag);
        return tag;
    };

    switch (code) {
        case IOCTL_BATTERY_QUERY_TAG: {
            // The input has to be large enough for a ULONG, but its value is not used.
            if (input == nullptr || inputLength < sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER);
            const ULONG tag = b.tag;
            return answer(&tag, sizeof tag);
        }
        case IOCTL_BATTERY_QUERY_INFORMATION: {
            BATTERY_QUERY_INFORMATION query{};
            if (input == nullptr || inputLength < sizeof query) return fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&query, input, sizeof query);
            // A battery with tag 0 refuses here even when the query also carries 0, so no tag can
            // match it.
            if (b.tag == 0 || query.BatteryTag != b.tag) return fail(ERROR_FILE_NOT_FOUND);
            switch (query.InformationLevel) {
                case BatteryInformation: {
                    BATTERY_INFORMATION info{};
                    info.Capabilities = 0x80000000;  // BATTERY_SYSTEM_BATTERY
                    info.Technology = 1;             // rechargeable
                    // The structure was zeroed, so a chemistry shorter than four characters is
                    // padded with zero bytes.
                    std::memcpy(info.Chemistry, b.chemistry.data(), b.chemistry.size());
                    info.DesignedCapacity = b.designedCapacity;
                    info.FullChargedCapacity = b.fullChargedCapacity;
                    // The alerts are a tenth and a twentieth of the full charge: 57000 mWh gives
                    // 5700 and 2850.
                    info.DefaultAlert1 = b.fullChargedCapacity / 10;
                    info.DefaultAlert2 = b.fullChargedCapacity / 20;
                    info.CycleCount = b.cycleCount;
                    return answer(&info, sizeof info);
                }
                case BatteryTemperature: {
                    if (b.temperature < 0) return fail(ERROR_INVALID_FUNCTION);
                    const ULONG temperature = static_cast<ULONG>(b.temperature);
                    return answer(&temperature, sizeof temperature);
                }
                case BatteryEstimatedTime: {
                    ULONG seconds = BATTERY_UNKNOWN_TIME;
                    // A listed time wins; otherwise a time is worked out while discharging, and a
                    // charging or idle battery reports it as unknown. With 44000 mWh left at
                    // -12000 mW the answer is 13200 seconds.
                    if (b.estimatedTime >= 0) {
                        seconds = static_cast<ULONG>(b.estimatedTime);
                    } else if (b.rate < 0) {
                        seconds = static_cast<ULONG>(std::int64_t{capacityLocked(b)} * 3600 / -b.rate);
                    }
                    return answer(&seconds, sizeof seconds);
                }
                case BatteryDeviceName:
                case BatteryManufactureName: {
                    const std::string& name =
                        query.InformationLevel == BatteryDeviceName ? b.deviceName : b.manufacturer;
                    // Demands room for the NUL as well, so putName never cuts a name short here.
                    if (output == nullptr || outputLength < 2 * (name.size() + 1))
                        return fail(ERROR_INSUFFICIENT_BUFFER);
                    returned = putName(name, output, outputLength);
                    return true;
                }
                default:
                    return fail(ERROR_INVALID_FUNCTION);
            }
        }
        case IOCTL_BATTERY_QUERY_STATUS: {
            if (input == nullptr || inputLength < sizeof(BATTERY_WAIT_STATUS))
                return fail(ERROR_INVALID_PARAMETER);
            // The tag is the first member of BATTERY_WAIT_STATUS, so tagOf can read it directly.
            // The other members are not used: the status is answered at once, without waiting.
            if (b.tag == 0 || tagOf() != b.tag) return fail(ERROR_FILE_NOT_FOUND);
            BATTERY_STATUS status{};
            status.Capacity = capacityLocked(b);
            status.Voltage = b.voltage;
            status.Rate = b.rate;
            if (b.powerState >= 0) {
                status.PowerState = static_cast<ULONG>(b.powerState);
            } else {
                // Without a listed state the sign of the rate decides; a rate of 0 means on line
                // but not charging.
                status.PowerState = b.rate < 0   ? BATTERY_DISCHARGING
                                    : b.rate > 0 ? BATTERY_POWER_ON_LINE | BATTERY_CHARGING
                                                 : BATTERY_POWER_ON_LINE;
            }
            return answer(&status, sizeof status);
        }
        default:
            return fail(ERROR_INVALID_FUNCTION);
    }
}

void installSimulatedBatteries() {
    deviceio::registerLocalDevices("simulated-batteries", [](std::string_view path, std::uint32_t) {
        deviceio::LocalOpenResult result;
        if (path.substr(0, std::string_view(kPathPrefix).size()) != kPathPrefix) return result;
        // Claimed before the battery is looked up, so a path with this prefix and no present
        // battery fails with ERROR_FILE_NOT_FOUND.
        result.claimed = true;
        const int index = SimulatedBatteries::instance().resolve(path);
        if (index < 0) {
            result.win32Error = ERROR_FILE_NOT_FOUND;
            return result;
        }
        result.device = std::make_shared<BatteryHandle>(static_cast<std::size_t>(index));
        return result;
    });
}

}  // namespace vorn::platform::devices
