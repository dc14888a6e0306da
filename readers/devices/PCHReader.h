#pragma once
// PCHReader ("PCH"): the platform controller hub's identifier, temperatures, trip and throttle
// points, throttling level, cross-throttle status and power, from the chipset thermal library,
// which Init starts with the register overrides of "PCHThermal_KeyValue.json".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "readers/base/RegisterList.h"
#include "readers/devices/DeviceReader.h"
#include "telemetry/pchthermal/PCHThermal.h"

namespace vorn::api {

class PCHReader : public DeviceReader {
  public:
    static constexpr const char* kRegisterFileName = "PCHThermal_KeyValue.json";

    // `registerFile`: where Init finds the register file (the working folder's by default).
    PCHReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
              std::filesystem::path registerFile = kRegisterFileName);

    // 1: the register file is missing, no chipset answers or the library did not start. A
    // malformed register file throws std::runtime_error.
    std::int32_t Init() override;
    // The features offered for the chipset type; takes the first power reading, so the first
    // polled power has an interval to measure.
    void GetSupportedFeatures(std::string& output) override;

    // The texts of one throttle point (0, 1, 2) of a throttle record: "Invalid" with 0 when any
    // level is unset (-1), and of a throttling level.
    static std::int32_t throttlePointText(const ThrottleLevels& levels, std::int32_t index,
                                          std::string& output);
    static std::string throttlingLevelText(std::int32_t level);

    std::int32_t chipsetType() const { return chipsetType_; }
    std::int32_t algorithm() const { return algorithm_; }

  private:
    void RegisterFeatures();

    std::int32_t getPchId(std::string& output);
    std::int32_t getTemperature(const nlohmann::json& request, std::string& output);
    std::int32_t getThrottlePoint(const nlohmann::json& request, std::string& output);
    std::int32_t getThrottlingLevel(std::string& output);
    std::int32_t getCrossThrottleStatus(std::string& output);
    std::int32_t getPower(std::string& output);

    std::filesystem::path registerFile_;
    std::optional<RegisterList> registers_;
    std::int32_t algorithm_ = 0;
    std::uint32_t deviceId_ = 0;
    std::int32_t chipsetType_ = 0;
    std::map<std::string, std::int32_t, std::less<>> throttlePointIndex_;
    std::mutex powerMutex_;   // guards lastPower_
    double lastPower_ = 0.0;  // W; the last power the library computed
};

}  // namespace vorn::api
