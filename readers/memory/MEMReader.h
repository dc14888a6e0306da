#pragma once
// The memory reader (request name "Memory", reader name "MEM"): per processor package it models
// the memory controllers, channels and DIMM slots, and answers their counts and presence, the
// hottest DIMM's temperature, DRAM power and memory bandwidth.
//
// One lock guards the reader: every public operation holds it, and the polling walk takes it
// for each value in turn, so the polling thread and the command thread never meet in the
// package records.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readers/cpu/ReaderBase.h"
#include "readers/memory/MEMStatistics.h"

namespace vorn {
class CPU;
class MEM;
class MEMControllerInfo;
class PlatformContext;
}  // namespace vorn

namespace vorn::api {

class MEMReader : public ReaderBase {
  public:
    // `access` and `topology` are not owned and outlive the reader. `clock` (monotonic
    // microseconds) times the rates.
    MEMReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
              MonotonicClockUs clock = steadyClockUs());
    ~MEMReader() override;

    // 0 ready; 1 when the topology names no package.
    std::int32_t Init() override;
    // A request that is not an object with a text "feature", or names no feature, answers 1 with
    // the text as it was.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    // A selected UID whose entry has no text "feature" is asked with the null request.
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override;
    void SetUIDstoFeatures(nlohmann::json uidsAndSelection) override;
    void UpdateComponentFeatureSet(std::int32_t uid, bool selected) override;
    void GetSupportedFeatures(std::string& output) override;

    // The value text of a count or rate with an optional fixed precision (-1: as it is).
    static std::string toStringWithPrecision(std::int32_t value, const std::string& unit,
                                             std::int32_t precision);
    static std::string toStringWithPrecision(std::uint64_t value, const std::string& unit,
                                             std::int32_t precision);

    std::uint32_t packageCount() const;

  private:
    using Getter = std::int32_t (MEMReader::*)(const nlohmann::json& request, std::string& output);
    struct Package;

    std::int32_t getValueLocked(const nlohmann::json& request, std::string& output);
    void RegisterFeatures();
    // The package of the request's "pkg" when it names one.
    Package* packageOf(const nlohmann::json& request);
    bool hasPackageKey(const nlohmann::json& request) const;

    std::int32_t GetMcCount(const nlohmann::json& request, std::string& output);
    std::int32_t GetCnlCount(const nlohmann::json& request, std::string& output);
    std::int32_t GetSlotCount(const nlohmann::json& request, std::string& output);
    std::int32_t IsMcValid(const nlohmann::json& request, std::string& output);
    std::int32_t IsCnlValid(const nlohmann::json& request, std::string& output);
    std::int32_t IsSlotValid(const nlohmann::json& request, std::string& output);
    std::int32_t GetDimmTemperature(const nlohmann::json& request, std::string& output);
    std::int32_t GetDramPower(const nlohmann::json& request, std::string& output);
    std::int32_t GetReadBandwidth(const nlohmann::json& request, std::string& output);
    std::int32_t GetWriteBandwidth(const nlohmann::json& request, std::string& output);
    std::int32_t GetDdrtReadBandwidth(const nlohmann::json& request, std::string& output);
    std::int32_t GetDdrtWriteBandwidth(const nlohmann::json& request, std::string& output);
    std::int32_t bandwidth(const nlohmann::json& request, std::string& output, double MEMExtSamples::*total);

    mutable std::mutex lock_;  // the reader lock: guards everything below
    MonotonicClockUs clock_;
    std::vector<std::unique_ptr<Package>> packages_;
    std::size_t currentStats_ = 0;  // the package served last
    std::map<std::string, Getter> featureMap_;
};

// The factory's constructor of the reader.
std::shared_ptr<IReaderApi> createMemoryReader(const std::string& name, const AppSettings& settings,
                                               PlexaAccess* access, PlatformContext* context);

}  // namespace vorn::api
