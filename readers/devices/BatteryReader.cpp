/*
 * Finds the batteries present through the Windows setup API, keeps an open handle and a tag for
 * each, and answers feature requests with I/O controls on them. Init fills three members in step:
 * handles_, records_ and count_, where a battery's number is its index in both vectors. A request
 * passes through a wrapper that turns its group name into that index, then through a getter that
 * queries the driver and formats the reply as text. After Init the getters only read these
 * members, and the destructor closes the handles.
 */
#include "readers/devices/BatteryReader.h"

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/deviceio/DeviceIo.h"
#include "platform/devices/DeviceClasses.h"
#include "platform/win/Handles.h"

namespace vorn::api {
namespace {

using namespace vorn::win;

constexpr const char* kGroupPrefix = "Battery";
constexpr const char* kNotAvailable = "NA";
// In bytes, so a name has room for 200 UTF-16 units. The same constant sizes the buffer and the
// length given to the driver, and the two must stay equal.
constexpr std::uint32_t kNameReplySize = 400;

// A UTF-16 name reply: its units up to the first NUL, each as its low byte.
std::string nameText(const std::array<std::uint8_t, kNameReplySize>& reply) {
    std::string text;
    // The bound is on i + 1 because each step reads two bytes. A reply without a NUL ends with the
    // array.
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
        // Low byte first: 0x41 0x00 gives 0x0041, the letter A.
        const std::uint16_t unit = static_cast<std::uint16_t>(reply[i] | (reply[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(static_cast<char>(unit & 0xFF));
    }
    return text;
}

}  // namespace

// Only handles that Init kept are here; it closes the rejected ones itself. Copying is deleted in
// the class, so no second object can close them again.
BatteryReader::~BatteryReader() {
    for (HANDLE handle : handles_) CloseHandle(handle);
}

// Features are registered before the search, so they exist even when Init fails for want of a
// battery. The vectors and the count are only ever appended to, so Init is to run once per object.
std::int32_t BatteryReader::Init() {
    RegisterFeatures();
    HDEVINFO set =
        SetupDiGetClassDevsW(&GUID_DEVCLASS_BATTERY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return kFailure;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    // The setup API checks this size to recognise the structure version and refuses the call when
    // it is not set.
    interfaceData.cbSize = sizeof interfaceData;
    // The enumeration ends at the first index without an interface. A device that fails a later
    // step is skipped without using up a battery number, so the numbers have no gaps.
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVCLASS_BATTERY, index, &interfaceData); ++index) {
        DWORD required = 0;
        // This call is meant to fail: without a buffer it only reports the needed size. Success,
        // another error or a size below the fixed record means there is no usable path.
        // GetLastError has to come directly after it, before another call changes the error.
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
            required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        // Zeroed and aligned for the record.
        std::vector<std::uint64_t> storage((required + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
        // The storage is counted in 8-byte words, rounded up: 21 bytes need (21 + 7) / 8 = 3
        // words. It owns the record, so detail and its path are valid only within this pass of the
        // loop.
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        // The size of the fixed record, not of the whole buffer with the path; Windows rejects the
        // latter.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, nullptr))
            continue;
        HANDLE handle =
            CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr) continue;
        // A wait of zero makes the tag query return at once instead of waiting for a battery to be
        // inserted.
        ULONG wait = 0;
        ULONG tag = 0;
        DWORD returned = 0;
        // A tag of zero means that the slot holds no battery, so a successful call alone is not
        // enough.
        if (DeviceIoControl(handle, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &returned,
                            nullptr) &&
            tag != 0) {
            // These three steps belong together, since one index serves both vectors and count_ is
            // the upper bound for it. The level stored here is only a start value;
            // queryInformation sets its own in a copy.
            handles_.push_back(handle);
            records_.push_back({tag, BatteryInformation, 0});
            ++count_;
        } else {
            // The destructor sees only handles in handles_, so this one has to be closed here.
            CloseHandle(handle);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return count_ > 0 ? kSuccess : kFailure;
}

// The getters are built in layers: name, number, information and status each return a function of
// battery and output, and perBattery adds the lookup of the battery in front. The layers capture
// by value, so none of them refers to a local of this method after it returns.
void BatteryReader::RegisterFeatures() {
    // The count is read when the request comes, not now: at this point Init has not searched yet.
    registerFeature("BATTERY_COUNT", [this](nlohmann::json, std::string& out) {
        return answer(out, std::to_string(count_), kSuccess);
    });
    // Features of one battery: the getter runs only for a battery the request names.
    const auto perBattery = [this](auto getter) {
        return [this, getter](nlohmann::json request, std::string& out) {
            const int battery = batteryOf(request);
            // A request that names no known battery gets kInvalid, while a known battery whose
            // query fails gets "NA". Both return kFailure, so only the text tells them apart.
            if (battery < 0) return answer(out, kInvalid, kFailure);
            return getter(battery, out);
        };
    };
    const auto name = [this](BATTERY_QUERY_INFORMATION_LEVEL level) {
        return [this, level](int battery, std::string& out) {
            std::array<std::uint8_t, kNameReplySize> reply{};
            if (!queryInformation(battery, level, reply.data(), kNameReplySize))
                return answer(out, kNotAvailable, kFailure);
            return answer(out, nameText(reply), kSuccess);
        };
    };
    // The driver's value goes out as a plain unsigned number, with no conversion of units.
    const auto number = [this](BATTERY_QUERY_INFORMATION_LEVEL level) {
        return [this, level](int battery, std::string& out) {
            ULONG value = 0;
            if (!queryInformation(battery, level, &value, sizeof value))
                return answer(out, kNotAvailable, kFailure);
            return answer(out, std::to_string(value), kSuccess);
        };
    };
    const auto information = [this](auto field) {
        return [this, field](int battery, std::string& out) {
            BATTERY_INFORMATION info{};
            if (!queryInformation(battery, BatteryInformation, &info, sizeof info))
                return answer(out, kNotAvailable, kFailure);
            return answer(out, field(info), kSuccess);
        };
    };
    const auto status = [this](auto field) {
        return [this, field](int battery, std::string& out) {
            BATTERY_STATUS reply{};
            if (!queryStatus(battery, reply)) return answer(out, kNotAvailable, kFailure);
            return answer(out, field(reply), kSuccess);
        };
    };
    registerFeature("NAME", perBattery(name(BatteryDeviceName)));
    registerFeature("MANUFACTURER", perBattery(name(BatteryManufactureName)));
    registerFeature("CHEMISTRY", perBattery(information([](const BATTERY_INFORMATION& i) {
                        const auto* chemistry = reinterpret_cast<const char*>(i.Chemistry);
                        // The chemistry field is a fixed array that may be filled to the end
                        // without a NUL, so the length is bounded by its size.
                        return std::string(chemistry, strnlen(chemistry, sizeof i.Chemistry));
                    })));
    registerFeature("DESIGN_CAP", perBattery(information([](const BATTERY_INFORMATION& i) {
                        return std::to_string(i.DesignedCapacity);
                    })));
    registerFeature("FULL_CHARGE_CAP", perBattery(information([](const BATTERY_INFORMATION& i) {
                        return std::to_string(i.FullChargedCapacity);
                    })));
    registerFeature(
        "CYCLE_COUNT",
        perBattery(information([](const BATTERY_INFORMATION& i) { return std::to_string(i.CycleCount); })));
    registerFeature("TEMP", perBattery(number(BatteryTemperature)));
    registerFeature("EST_TIME_LEFT", perBattery(number(BatteryEstimatedTime)));
    registerFeature("VOLT",
                    perBattery(status([](const BATTERY_STATUS& s) { return std::to_string(s.Voltage); })));
    registerFeature("CURR_RATE",
                    perBattery(status([](const BATTERY_STATUS& s) { return std::to_string(s.Rate); })));
    registerFeature("CURR_CAP",
                    perBattery(status([](const BATTERY_STATUS& s) { return std::to_string(s.Capacity); })));
    registerFeature("CURR_STATE",
                    perBattery(status([](const BATTERY_STATUS& s) { return powerStateText(s.PowerState); })));
}

// The name has to be in its plain form. The number is parsed, written back and compared with the
// text, so "Battery1" passes but "Battery01" does not.
int BatteryReader::batteryOf(const nlohmann::json& request) const {
    const auto group = request.find("groupName");
    if (group == request.end() || !group->is_string()) return -1;
    const std::string& text = group->get_ref<const std::string&>();
    std::int32_t battery = -1;
    // 7 is the length of the prefix. The prefix test must come first: it makes sure that the text
    // is long enough for substr, which throws on a shorter one.
    if (text.rfind(kGroupPrefix, 0) != 0 || !intAfter(text, 7, battery) ||
        std::to_string(battery) != text.substr(7))
        return -1;
    return battery >= 0 && battery < count_ ? battery : -1;
}

// The index must come from batteryOf; at() throws for one out of range. The length of the reply is
// not reported, so callers zero their output first and a short reply leaves zeros behind.
bool BatteryReader::query(int battery, std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output, std::uint32_t outputLength) const {
    DWORD returned = 0;
    return DeviceIoControl(handles_.at(static_cast<std::size_t>(battery)), code, const_cast<void*>(input),
                           inputLength, output, outputLength, &returned, nullptr) != FALSE;
}

// The battery's tag comes with the copied record; only the level differs from one request to the
// next.
bool BatteryReader::queryInformation(int battery, BATTERY_QUERY_INFORMATION_LEVEL level, void* output,
                                     std::uint32_t outputLength) const {
    BATTERY_QUERY_INFORMATION record = records_.at(static_cast<std::size_t>(battery));
    record.InformationLevel = level;
    record.AtRate = 0;
    return query(battery, IOCTL_BATTERY_QUERY_INFORMATION, &record, sizeof record, output, outputLength);
}

bool BatteryReader::queryStatus(int battery, BATTERY_STATUS& status) const {
    // The zeroed record has a timeout of zero, so the driver answers with the current status
    // instead of waiting for a change.
    BATTERY_WAIT_STATUS wait{};
    wait.BatteryTag = records_.at(static_cast<std::size_t>(battery)).BatteryTag;
    return query(battery, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof wait, &status, sizeof status);
}

// Flags are joined, not chosen between: charging on mains power gives "Charging;Power on line".
// The last text has no semicolon, so "Discharging;" alone keeps its own.
std::string BatteryReader::powerStateText(std::uint32_t powerState) {
    std::string text;
    if ((powerState & BATTERY_CRITICAL) != 0) text += "Critical;";
    if ((powerState & BATTERY_CHARGING) != 0) text += "Charging;";
    if ((powerState & BATTERY_DISCHARGING) != 0) text += "Discharging;";
    if ((powerState & BATTERY_POWER_ON_LINE) != 0) text += "Power on line";
    return text.empty() ? kNotAvailable : text;
}

void BatteryReader::GetSupportedFeatures(std::string& output) {
    output.clear();
}

}  // namespace vorn::api
