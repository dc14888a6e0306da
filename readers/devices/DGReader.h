#pragma once
// DGReader ("DG"): the discrete graphics devices found through Level Zero and Sysman: count and
// identifier, temperatures, frequencies, fan, card power from the card's energy counter, clip and
// thermal status decoded from card registers, and the power limits with their set requests.

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readers/devices/DeviceReader.h"
#include "sdk/plexa/Plexa.h"

typedef struct _ze_device_handle_t* ze_device_handle_t;
typedef struct _zes_pwr_handle_t* zes_pwr_handle_t;
typedef struct _zes_freq_handle_t* zes_freq_handle_t;
typedef struct _zes_temp_handle_t* zes_temp_handle_t;
typedef struct _zes_fan_handle_t* zes_fan_handle_t;

namespace vorn {

// Serializes the discrete graphics reader's start-up, every Level Zero call after it and its power
// sample state; created with the program's other start-up globals.
inline std::mutex DgAccessMutex;

namespace api {

struct LevelZeroApi;

// One accepted device; its index in the reader's table is its device number ("devNum").
struct DgDevice {
    ze_device_handle_t device = nullptr;
    std::vector<zes_pwr_handle_t> powerDomains;  // only the first is used
    zes_freq_handle_t gpuFrequency = nullptr;
    zes_freq_handle_t memoryFrequency = nullptr;
    zes_temp_handle_t gpuSensor = nullptr;
    zes_temp_handle_t memorySensor = nullptr;
    zes_temp_handle_t socSensor = nullptr;
    std::vector<zes_fan_handle_t> fans;  // only the first is used
    std::uint32_t deviceId = 0;
    DynamicBarDescriptor registers{};  // the first, 64-bit BAR; each read fills in its own offset
};

class DGReader : public DeviceReader {
  public:
    static constexpr std::uint32_t kVendorId = 0x7A11;

    // Card registers within the first BAR.
    static constexpr std::uint32_t kPerfLimitReasons = 0x145900;
    static constexpr std::uint32_t kThermalStatus = 0x1459C0;
    static constexpr std::uint32_t kThermalMargin = 0x1458A8;
    static constexpr std::uint32_t kTccRegister = 0x14599C;
    static constexpr std::uint32_t kPowerUnit = 0x145938;
    static constexpr std::uint32_t kEnergyCounter = 0x14593C;
    static constexpr std::uint32_t kPowerLimit = 0x1459A0;

    // `levelZero`: where the Level Zero functions come from, asked at the first Level Zero call
    // (the system loader by default).
    using LevelZeroSource = const LevelZeroApi* (*)();
    DGReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
             LevelZeroSource levelZero = nullptr);

    // 0 with at least one accepted device; 1 otherwise (the reason goes to the trace).
    std::int32_t Init() override;
    void GetSupportedFeatures(std::string& output) override;

    // 0 when the identifier belongs to a supported device.
    static std::int32_t IsSupportedDevice(std::uint32_t deviceId);
    // The names of the bits of `masked` (each followed by ";"), or "Not Clipped" without one.
    static std::string clipText(std::uint32_t masked, bool thermal);

    std::size_t deviceCount() const { return deviceCount_; }
    const std::vector<DgDevice>& devices() const { return devices_; }

  private:
    void initialize();
    void RegisterFeatures();
    // The requested device, when "devNum" names one.
    const DgDevice* device(const nlohmann::json& request) const;
    bool readRegister32(const DgDevice& device, std::uint32_t offset, std::uint32_t& value) const;
    bool readRegister64(const DgDevice& device, std::uint32_t offset, std::uint64_t& value) const;
    std::uint64_t nowMs() const;

    std::int32_t getDeviceCount(std::string& output) const;
    std::int32_t getDeviceId(const nlohmann::json& request, std::string& output) const;
    std::int32_t getPower(const nlohmann::json& request, std::string& output);
    std::int32_t getTemperature(const nlohmann::json& request, std::string_view feature, std::string& output);
    std::int32_t getFrequency(const nlohmann::json& request, std::string_view feature, std::string& output);
    std::int32_t getFanSpeed(const nlohmann::json& request, std::string& output);
    std::int32_t getClip(const nlohmann::json& request, bool thermal, std::string& output) const;
    std::int32_t getThermalMargin(const nlohmann::json& request, std::string& output) const;
    std::int32_t getTccField(const nlohmann::json& request, std::string_view feature,
                             std::string& output) const;
    std::int32_t getLimit(const nlohmann::json& request, std::string_view feature, std::string& output);
    std::int32_t setLimit(const nlohmann::json& request, std::string_view feature, std::string& output);
    std::int32_t getNothing(const nlohmann::json& request, std::string& output);

    struct PowerSample {
        std::uint64_t timeMs = 0;  // when the counter was last read; 0: never
        double atMs = 0;           // the same, to the midpoint of the read's bracket
        std::uint32_t energy = 0;
        double powerW = 0;
        bool measured = false;  // powerW covers an interval between two readings
    };

    LevelZeroSource levelZeroSource_;
    const LevelZeroApi* ze_ = nullptr;
    std::vector<DgDevice> devices_;   // filled by Init, read-only afterwards
    std::uint64_t deviceCount_ = 0;   // set at the end of a successful Init
    std::vector<PowerSample> power_;  // guarded by DgAccessMutex; created by the first "DG_POWER"
};

}  // namespace api
}  // namespace vorn
