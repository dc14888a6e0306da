#pragma once
// BatteryReader ("Battery"): identity, capacity and charge state of the system's batteries
// through the battery class interface. The batteries are found once, by Init; requests name one
// as "Battery" followed by its number from 0 in "groupName".

#include <cstdint>
#include <string>
#include <vector>

#include "platform/devices/Batteries.h"
#include "readers/devices/DeviceReader.h"

namespace vorn::api {

class BatteryReader : public DeviceReader {
  public:
    using DeviceReader::DeviceReader;
    // Closes the battery handles.
    ~BatteryReader() override;
    BatteryReader(const BatteryReader&) = delete;
    BatteryReader& operator=(const BatteryReader&) = delete;

    // 0 when at least one battery answered a nonzero tag, 1 otherwise.
    std::int32_t Init() override;
    // Always the empty text.
    void GetSupportedFeatures(std::string& output) override;

    // The charge-state text of a PowerState: the texts of every set flag, critical, charging,
    // discharging, power on line in this order; "NA" without a flag.
    static std::string powerStateText(std::uint32_t powerState);

  private:
    void RegisterFeatures();
    // The battery a request names, or -1 ("Battery" and a number below the count).
    int batteryOf(const nlohmann::json& request) const;
    // One I/O control on battery n; false when it failed.
    bool query(int battery, std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
               std::uint32_t outputLength) const;
    bool queryInformation(int battery, win::BATTERY_QUERY_INFORMATION_LEVEL level, void* output,
                          std::uint32_t outputLength) const;
    bool queryStatus(int battery, win::BATTERY_STATUS& status) const;

    std::vector<win::HANDLE> handles_;
    // Each query sends a copy with its own level, so queries on several threads do not meet.
    std::vector<win::BATTERY_QUERY_INFORMATION> records_;
    std::int32_t count_ = 0;
};

}  // namespace vorn::api
