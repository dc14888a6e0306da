#pragma once
// NVMeReader ("NVMe"): identity, temperatures and power states of NVMe drives through the storage
// library. By default only the processor maker's drives are monitored; a nonzero value in the
// "COMMON" block of "NVMe_KeyValue.json" lifts that filter. Every drive entry Init records answers
// for itself: the tree's leaves name theirs by "devNum".

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "readers/devices/DeviceReader.h"
#include "telemetry/storage/StorageLib.h"

namespace vorn::api {

class NVMeReader : public DeviceReader {
  public:
    static constexpr const char* kKeyValueFileName = "NVMe_KeyValue.json";

    // `keyValueFile`: where Init finds the override file (the working folder's by default).
    NVMeReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
               std::filesystem::path keyValueFile = kKeyValueFileName);
    // Frees the drives the reader kept and releases its use of the storage library.
    ~NVMeReader() override;
    NVMeReader(const NVMeReader&) = delete;
    NVMeReader& operator=(const NVMeReader&) = delete;

    // 0 once a drive entry passed identify, device number and health log; 1 otherwise. A damaged
    // "NVMe_KeyValue.json" throws std::runtime_error or the JSON library's type error.
    std::int32_t Init() override;
    // A null request answers 1 and leaves the output as it was. A request's integer "devNum" picks
    // the drive of that place in "PRODUCT_ID_LIST" (a number no drive has answers as a failed
    // reading); without it the drive recorded last answers.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    void GetSupportedFeatures(std::string& output) override;

    // 0 done, 5 the file could not be opened (the override stays 0); throws for a damaged file.
    std::int32_t LoadKeyValueFile();

    // The name of a Windows storage bus type number ("Unknown" beyond the table).
    static std::string busTypeName(std::uint32_t busType);

    std::int32_t overrideValue() const { return overrideValue_; }

  private:
    // A drive entry the final pass of Init recorded, with what its identify reply told.
    struct RecordedDrive {
        int slot = -1;
        int entry = -1;
        const StorageDeviceInfo* info = nullptr;
        std::string busType;
        std::string firmwareRevision;
        std::string modelNumber;
        std::uint16_t warningTemperature = 0;   // WCTEMP, kelvin
        std::uint16_t criticalTemperature = 0;  // CCTEMP, kelvin
        int npss = -1;                          // power states 0 .. NPSS exist
    };

    void RegisterFeatures();
    std::string baseFeatureName(const std::string& feature) const override;
    // The drive a request addresses: its "devNum" (the drive's place in "PRODUCT_ID_LIST"), or
    // without one the drive recorded last; null when there is no such drive.
    const RecordedDrive* driveOf(const nlohmann::json& request) const;
    StorageDevice* deviceOf(const RecordedDrive& drive) const { return devices_.devices[drive.slot]; }
    std::int32_t featureIndex(const nlohmann::json& request) const;

    std::int32_t readIdentifyFeature(const nlohmann::json& request, std::string& output) const;
    std::int32_t readHealthFeature(const nlohmann::json& request, std::string& output) const;
    std::int32_t readTemperatureStatFeature(const nlohmann::json& request, std::string& output) const;
    std::int32_t readPowerStateFeature(const nlohmann::json& request, std::string& output) const;
    std::int32_t readCurrentPowerStateFeature(const nlohmann::json& request, std::string& output) const;

    std::filesystem::path keyValueFile_;
    bool libraryStarted_ = false;
    StorageDeviceList devices_{};
    std::vector<std::uint64_t> skipMasks_ = std::vector<std::uint64_t>(kStorageMaxDevices, 0);
    std::vector<std::uint8_t> identifyReply_ = std::vector<std::uint8_t>(kStorageIdentifySize, 0);
    const StorageDeviceInfo* currentEntry_ = nullptr;
    std::vector<RecordedDrive> recorded_;  // in recording order, as "PRODUCT_ID_LIST" lists them
    const StorageDeviceInfo* driveInfo_ = nullptr;
    std::int32_t deviceCount_ = 0;
    std::int32_t powerStateCount_ = 0;
    std::int32_t identifyLevel_ = 0;
    std::int32_t compositeTemperature_ = 0;
    std::int32_t temperatureStatistics_ = 0;
    std::vector<std::string> productIds_;
    std::int32_t overrideValue_ = 0;
    std::map<std::string, std::int32_t, std::less<>> featureIndex_;
};

}  // namespace vorn::api
