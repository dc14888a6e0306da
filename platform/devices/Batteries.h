#pragma once
// The battery class interface and the simulated batteries behind it. The batteries are listed in
// the battery device interface class (SetupDiGetClassDevsW with DIGCF_DEVICEINTERFACE), opened
// with CreateFileW by their interface path, and answer the three battery I/O controls.
//
// They come from the machine profile's "batteries" list (format in README.md); tests replace them
// with setSimulatedBatteries. Charge moves with the machine clock at the battery's rate.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/devices/SetupApi.h"
#include "platform/win/WinTypes.h"

namespace vorn::platform {
class MachineClock;
}

namespace vorn::win {

// {72631E54-78A4-11D0-BCF7-00AA00B7B32A}
inline constexpr GUID GUID_DEVCLASS_BATTERY = {
    0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

inline constexpr DWORD IOCTL_BATTERY_QUERY_TAG = 0x294040;
inline constexpr DWORD IOCTL_BATTERY_QUERY_INFORMATION = 0x294044;
inline constexpr DWORD IOCTL_BATTERY_QUERY_STATUS = 0x29404C;

enum BATTERY_QUERY_INFORMATION_LEVEL : std::int32_t {
    BatteryInformation = 0,
    BatteryGranularityInformation = 1,
    BatteryTemperature = 2,
    BatteryEstimatedTime = 3,
    BatteryDeviceName = 4,
    BatteryManufactureDate = 5,
    BatteryManufactureName = 6,
    BatteryUniqueID = 7,
    BatterySerialNumber = 8,
};

struct BATTERY_QUERY_INFORMATION {
    ULONG BatteryTag;
    BATTERY_QUERY_INFORMATION_LEVEL InformationLevel;
    std::int32_t AtRate;
};
static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12);

struct BATTERY_INFORMATION {
    ULONG Capabilities;
    std::uint8_t Technology;
    std::uint8_t Reserved[3];
    std::uint8_t Chemistry[4];
    ULONG DesignedCapacity;
    ULONG FullChargedCapacity;
    ULONG DefaultAlert1;
    ULONG DefaultAlert2;
    ULONG CriticalBias;
    ULONG CycleCount;
};
static_assert(sizeof(BATTERY_INFORMATION) == 36);

struct BATTERY_WAIT_STATUS {
    ULONG BatteryTag;
    ULONG Timeout;
    ULONG PowerState;
    ULONG LowCapacity;
    ULONG HighCapacity;
};
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20);

struct BATTERY_STATUS {
    ULONG PowerState;
    ULONG Capacity;
    ULONG Voltage;
    std::int32_t Rate;
};
static_assert(sizeof(BATTERY_STATUS) == 16);

inline constexpr ULONG BATTERY_POWER_ON_LINE = 0x1;
inline constexpr ULONG BATTERY_DISCHARGING = 0x2;
inline constexpr ULONG BATTERY_CHARGING = 0x4;
inline constexpr ULONG BATTERY_CRITICAL = 0x8;
inline constexpr ULONG BATTERY_UNKNOWN_TIME = 0xFFFFFFFF;

// The 64-bit layout: cbSize is 8.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

// With no detail buffer (size 0): FALSE, ERROR_INSUFFICIENT_BUFFER and the required size.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfo);

}  // namespace vorn::win

namespace vorn::platform::devices {

// A "batteries" list that does not describe batteries.
class BatteriesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SimulatedBattery {
    std::string deviceName;
    std::string manufacturer;
    std::string chemistry;               // up to four characters
    std::uint32_t tag = 1;               // 0: the battery answers no tag
    std::uint32_t designedCapacity = 0;  // mWh
    std::uint32_t fullChargedCapacity = 0;
    std::uint32_t cycleCount = 0;
    std::uint32_t capacity = 0;       // mWh at the time the list was set
    std::int32_t rate = 0;            // mW; negative while discharging
    std::uint32_t voltage = 0;        // mV
    std::int64_t temperature = -1;    // tenths of a kelvin; -1: the battery reports none
    std::int64_t powerState = -1;     // -1: from the rate
    std::int64_t estimatedTime = -1;  // s; -1: from the charge and the rate
    bool removed = false;
};

// Builds the batteries of a "batteries" list (null: none). Throws BatteriesError.
std::vector<SimulatedBattery> parseSimulatedBatteries(const nlohmann::json& list);

class SimulatedBatteries {
  public:
    static SimulatedBatteries& instance();

    // Replaces the batteries until useProfileBatteries(); the charge starts moving now.
    void setBatteries(const nlohmann::json& list);
    void useProfileBatteries();
    // Removes (or puts back) battery n: its interface disappears and its handles fail.
    void setRemoved(std::size_t index, bool removed);
    // The clock the charge follows (the machine's monotonic clock by default).
    void setClock(std::shared_ptr<MachineClock> clock);
    // Battery I/O controls answered or refused so far.
    std::uint64_t controlCount() const;

    // The interface paths of the present batteries, in battery order.
    std::vector<std::string> interfacePaths();
    // The battery of an interface path, or -1.
    int resolve(std::string_view path);
    bool control(std::size_t index, std::uint32_t code, const void* input, std::uint32_t inputLength,
                 void* output, std::uint32_t outputLength, std::uint32_t& returned,
                 std::uint32_t& win32Error);

  private:
    SimulatedBatteries() = default;
    void loadLocked();
    std::uint32_t capacityLocked(const SimulatedBattery& battery) const;

    mutable std::mutex mutex_;  // guards everything below
    bool loaded_ = false;
    std::vector<SimulatedBattery> batteries_;
    std::shared_ptr<MachineClock> clock_;
    std::int64_t setAtNs_ = 0;
    std::uint64_t controls_ = 0;
};

// Makes CreateFileW and DeviceIoControl reach the batteries (idempotent).
void installSimulatedBatteries();

inline void setSimulatedBatteries(const nlohmann::json& list) {
    SimulatedBatteries::instance().setBatteries(list);
}

}  // namespace vorn::platform::devices
