#pragma once
// The memory reader (request name "Memory", reader name "MEM"): per processor package it models
// the memory controllers, channels and DIMM slots, and answers their counts and presence, the
// hottest DIMM's temperature, DRAM power and memory bandwidth; the DIMM inventory; the NVDIMMs'
// health and power through their firmware; the DDR thermal registers through the DDR thermal
// library (started with "DDRThermal_KeyValue.json"); the memory workload's settings; and, for the
// null request, the whole server memory record of every package, controller, channel and slot.
//
// Per-DIMM features answer the requested DIMM: "N-" powers its latest reading, "N-" temperatures
// its value, "T_LOG" that slot's thermal-log bits (sticky). Positions outside the geometry or the
// inventory answer 1 with the text unchanged.
//
// One lock guards the reader: every public operation holds it, and the polling walk takes it
// for each value in turn, so the polling thread and the command thread never meet in the
// package records.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "readers/base/ReaderBase.h"
#include "readers/memory/DimmInventory.h"
#include "readers/memory/MEMStatistics.h"

namespace vorn {
class CPU;
class MEM;
class MEMControllerInfo;
}  // namespace vorn

namespace vorn::api {

class MEMReader : public ReaderBase {
  public:
    static constexpr const char* kRegisterFileName = "DDRThermal_KeyValue.json";
    static constexpr std::size_t kFeatureCount = 89;

    // What the reader reads besides the hardware; each empty member takes the program's own.
    struct Sources {
        std::string registerFile;                        // the DDR thermal register file (kRegisterFileName)
        MemoryChipQuery memoryChips;                     // the DIMM inventory query
        std::function<nlohmann::json()> workloadStatus;  // the memory workload's GetStatus; none: no workload
    };

    // `access` and `topology` are not owned and outlive the reader. `clock` (monotonic
    // microseconds) times the rates.
    MEMReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
              MonotonicClockUs clock = steadyClockUs(), Sources sources = {});
    ~MEMReader() override;

    // 0 ready; 1 when the topology names no package or the DDR thermal library does not start.
    // A register file that cannot be read or is not in its format throws std::runtime_error.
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
    // The feature names in registration order, and the DDR thermal id of the features that have one.
    static std::vector<std::string> FeatureNames();
    static std::map<std::string, std::int32_t> DdrThermalIds();
    // The inventory Init read.
    std::vector<PackageDimmList> dimmInventory() const;
    bool nvdimmPresent() const;
    // Register keys of the register file that were too long for the library and were skipped.
    std::vector<std::string> SkippedRegisterKeys() const;

  private:
    using Getter = std::int32_t (MEMReader::*)(const nlohmann::json& request, std::string& output);
    struct Package;
    struct FeatureEntry {
        const char* name;
        Getter getter;
        std::int32_t id;  // DDR thermal id, -1 none
    };
    static const std::array<FeatureEntry, kFeatureCount>& FeatureTable();
    struct SlotRef;

    std::int32_t GetValueLocked(const nlohmann::json& request, std::string& output);
    void RegisterFeatures();
    void OpenNvdimmDevices();
    void CloseNvdimmDevices();
    // 0 when the DDR thermal library started with the platform's registers, 1 otherwise.
    std::int32_t LoadKeyValueFile();
    std::int32_t GetMemoryRecord(std::string& output);
    // The slot of the request's "pkg", "memCtrlr", "memChannel", "memSlot" when it exists.
    std::optional<SlotRef> SlotOf(const nlohmann::json& request);
    std::int32_t DdrId(const nlohmann::json& request) const;
    // The inventory entry of the request's "pkg" and "devId" when it exists.
    const DimmInfo* DimmOf(const nlohmann::json& request) const;
    // The package of the request's "pkg" when it names one.
    Package* PackageOf(const nlohmann::json& request);
    bool HasPackageKey(const nlohmann::json& request) const;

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
    std::int32_t Bandwidth(const nlohmann::json& request, std::string& output, double MEMExtSamples::*total);
    std::int32_t GetDimmSpeed(const nlohmann::json& request, std::string& output);
    std::int32_t GetDimmSize(const nlohmann::json& request, std::string& output);

    // NVDIMM, thermal log, fixed answers, common information, workload settings.
    std::int32_t GetNvdimmControllerTemp(const nlohmann::json& request, std::string& output);
    std::int32_t GetNvdimmMediaTemp(const nlohmann::json& request, std::string& output);
    std::int32_t GetNvdimmDcppPower(const nlohmann::json& request, std::string& output);
    std::int32_t GetNvdimm12vPower(const nlohmann::json& request, std::string& output);
    std::int32_t GetNvdimm1p2vPower(const nlohmann::json& request, std::string& output);
    std::int32_t NvdimmTemperature(const nlohmann::json& request, std::string& output, bool controller);
    std::int32_t NvdimmPower(const nlohmann::json& request, std::string& output, std::size_t rail);
    // Whether the request names a package of a machine without NVDIMMs, or a channel or slot
    // without one: none has an NVDIMM value to show.
    bool LacksNvdimms(const nlohmann::json& request);
    // Whether the request names a package whose model cannot read its DIMMs' thermal status.
    bool LacksDimmThermalStatus(const nlohmann::json& request);
    std::int32_t GetThermalLog(const nlohmann::json& request, std::string& output);
    std::int32_t GetAlert(const nlohmann::json& request, std::string& output);
    std::int32_t GetEmptyText(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnMxbs(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnDimm(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnActiveChannels(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnPmDisabled(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnRaplDisabled(const nlohmann::json& request, std::string& output);
    std::int32_t ControllerBit(const nlohmann::json& request, std::string& output, std::uint32_t bit);
    std::int32_t GetCmnTdpPower(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnPowerInfo(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnDramType(const nlohmann::json& request, std::string& output);
    std::int32_t GetCmnThermalInfo(const nlohmann::json& request, std::string& output);
    std::int32_t GetWorkloadDelay(const nlohmann::json& request, std::string& output);

    // DDR thermal registers.
    std::int32_t GetMemFrequency(const nlohmann::json& request, std::string& output);
    std::int32_t GetPtmControl(const nlohmann::json& request, std::string& output);
    std::int32_t GetPowerDownMode(const nlohmann::json& request, std::string& output);
    std::int32_t GetDimmThermalStatus(const nlohmann::json& request, std::string& output);
    std::int32_t GetThermalStatusBits(const nlohmann::json& request, std::string& output);
    std::int32_t GetThrottleDuration(const nlohmann::json& request, std::string& output);
    std::int32_t GetDdrEnergyValues(const nlohmann::json& request, std::string& output);
    std::int32_t GetPowerBudget(const nlohmann::json& request, std::string& output);
    std::int32_t GetPowerThreshold(const nlohmann::json& request, std::string& output);
    std::int32_t GetDdrDimmTemperature(const nlohmann::json& request, std::string& output);
    std::int32_t GetHottestDimmTemp(const nlohmann::json& request, std::string& output);
    std::int32_t GetRaplLimitsMmio(const nlohmann::json& request, std::string& output);
    std::int32_t GetRaplLimitsMsr(const nlohmann::json& request, std::string& output);
    std::int32_t GetRaplThrottleDuration(const nlohmann::json& request, std::string& output);
    std::int32_t GetThrottleCounter(const nlohmann::json& request, std::string& output);
    std::int32_t GetMinPowerBudget(const nlohmann::json& request, std::string& output);

    mutable std::mutex lock_;  // the reader lock: guards everything below
    MonotonicClockUs clock_;
    std::vector<std::unique_ptr<Package>> packages_;
    std::size_t currentStats_ = 0;  // the package served last
    std::map<std::string, Getter> featureMap_;
    std::map<std::string, std::int32_t> featureIds_;
    Sources sources_;
    std::vector<PackageDimmList> dimmInventory_;
    bool nvdimmPresent_ = false;
    std::vector<std::string> skippedKeys_;
    // "DDR Power" and its average come from one reading of the DDR energy per poll, which covers
    // the interval since the previous poll's; a second reading in the same poll would cover only
    // the microseconds between two of its values.
    std::uint64_t polls_ = 0;        // polls begun
    std::uint64_t currentPoll_ = 0;  // the poll running; 0: none
    struct DdrEnergySample {
        std::uint64_t poll = 0;  // the poll that took it; 0: taken outside one
        std::uint32_t status = 0;
        double power = 0;
        double average = 0;
    };
    std::optional<DdrEnergySample> ddrEnergy_;
    std::uint32_t ddrEnergyReadings_ = 0;  // successful readings so far; the first has no interval
};

}  // namespace vorn::api
