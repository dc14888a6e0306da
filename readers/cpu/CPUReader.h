#pragma once
// CPUReader: the reader "CPU". On a client SKU it starts the CPU utility, P-state, CPU thermal
// and frequency libraries (the last two configured from "CPUThermalLib.json" and
// "FreqKeyValue.json" in the working folder) and answers the client feature table; on a server
// SKU it starts no library, reads no file and answers the server table from its package
// samplers. Every name of both tables, its getter and the feature ids are the tables below, which
// the tests read.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hardware/PackageSampler.h"
#include "readers/base/ReaderBase.h"
#include "sdk/os/OsPowerScheme.h"

struct CPUPowerInfo;
struct KeyValueNode;

namespace vorn {
class CPU;
class PlatformContext;
}  // namespace vorn

namespace vorn::api {

namespace cpuvalues {
struct Call;
struct Reading;
}  // namespace cpuvalues

class CPUReader : public ReaderBase {
  public:
    using Getter = std::int32_t (CPUReader::*)(nlohmann::json request, std::string& output);
    struct Binding {
        std::string_view name;
        Getter getter;
    };

    // The feature tables, in registration order: 254 client names, 37 server names.
    static std::span<const Binding> clientFeatures();
    static std::span<const Binding> serverFeatures();
    // The names that carry a feature id; a name's id is its position (0 to 176).
    static std::span<const std::string_view> featureIdNames();
    // The table entry a requested name is served by: names holding an indexed base name go to
    // that base name (the first rule that matches wins); any other name stands for itself.
    static std::string_view routeFeature(std::string_view feature);

    // What the capability object depends on.
    struct CapabilityInputs {
        std::int32_t family = 0;  // 0 Orvane, 1 Wendro, 2 Pellor, 3 Quillet, 5 Rennic (others count as 5)
        bool hybrid = false;
        bool turbo = false;
        bool pstate = false;  // the P-state library started at Init
        bool psys = false;
        bool graphics = false;  // integrated graphics answer at 0:2.0
    };
    // The compact JSON object of "$"-names, keys in byte order, every value 1.
    static std::string capabilityObject(const CapabilityInputs& inputs);

    // Register files. A value text is a hexadecimal number of at most 32 bits: leading blanks,
    // an optional 0x or 0X, and digits up to the first character that is not one. Throws
    // std::invalid_argument("invalid stoul argument") without a digit and
    // std::out_of_range("stoul argument out of range") above 0xFFFFFFFF.
    static std::uint32_t parseRegisterValue(const std::string& text);
    using RegisterList = std::vector<std::pair<std::string, std::uint32_t>>;
    // The registers handed to a library, head of the list first. Thermal: the "COMMON" blocks,
    // then the blocks of `family`, merged by key (each key once, the platform's value winning),
    // in descending key order. Frequency: the blocks of `family` only, unmerged, later blocks and
    // later keys nearer the head. Keys longer than 63 characters do not fit a node and are
    // skipped. Throw std::runtime_error for a document without a "Platforms" array and the JSON
    // library's type error for a value that is not a string.
    static RegisterList thermalRegisters(const nlohmann::json& document, const std::string& family);
    static RegisterList frequencyRegisters(const nlohmann::json& document, const std::string& family);

    // VNT is supported when CPUID leaf 6 EAX has bits 19 and 23 set and MSR 0x17D1 (empty when it
    // could not be read) has one of bits 1:0 set.
    static bool vntSupported(std::uint32_t leaf6Eax, std::optional<std::uint64_t> msr17D1);

    static constexpr const char* kThermalFile = "CPUThermalLib.json";
    static constexpr const char* kFrequencyFile = "FreqKeyValue.json";
    static constexpr std::int32_t kFlagPState = 2;
    static constexpr std::int32_t kFlagFrequencyFile = 4;
    static constexpr std::int32_t kFlagThermalFile = 8;

    // `access` and `topology` are not owned and outlive the reader; `clocks` time its samplers'
    // rates (tests give the simulated machine's).
    CPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
              SamplerClocks clocks = SamplerClocks::system());
    ~CPUReader() override;

    std::int32_t Init() override;
    // One getter at a time: getters share the current package, the stored TjMax and the samplers.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override;
    void SetUIDstoFeatures(nlohmann::json uidsAndSelection) override;
    void GetSupportedFeatures(std::string& output) override;

    // The id of a name (0 for a name without one); never changes the table.
    std::int32_t featureId(const std::string& name) const;
    bool isVntSupported() const { return vntSupported_; }
    std::int32_t getTurboBinCount() const { return static_cast<std::int32_t>(bigTurboBins_.size()); }
    std::int32_t getSmallTurboBinCount() const { return static_cast<std::int32_t>(smallTurboBins_.size()); }
    std::int32_t flags() const { return flags_; }
    std::int32_t packageCount() const { return packageCount_; }
    // Why the last Init returned 1 (empty when it did not).
    const std::string& initError() const { return initError_; }
    // The status (GetStatus) of the program's workload of a kind ("CPU", "GFX"), null when none
    // runs; the program's owner sets it before the first poll. Without it no workload runs.
    using WorkloadStatus = std::function<nlohmann::json(const std::string& kind)>;
    void setWorkloadStatus(WorkloadStatus status) { workloadStatus_ = std::move(status); }

    // Values: identity, frequencies, P-states, HWP, thermal, VR, power
    // Turbo bins from a turbo-ratio-limit register (eight one-byte ratios, group 0 in the lowest
    // byte) and, when given, its cumulative active-core counts in the same byte order: one entry
    // (ratio x bus clock, rounded to whole MHz) per active core. The limit is checked only between
    // groups, so a group may carry the list past it. Returns the entries appended.
    static std::int32_t appendTurboBins(std::vector<std::uint32_t>& list, std::uint64_t ratios,
                                        std::optional<std::uint64_t> counts, double busClock,
                                        std::int32_t limit);
    // The value of a thermal margin register's low 16 bits: signed 8.8 fixed point.
    static double thermalMargin(std::uint32_t raw);
    // The snapshot table of every package (the answer to a null request); 0 when written, 1 with
    // the output untouched when the key table is empty or lacks a row.
    std::int32_t readSnapshot(std::string& output);
    std::uint32_t storedTjMax() const { return tjMax_; }

  protected:
    std::string baseFeatureName(const std::string& feature) const override {
        return std::string(routeFeature(feature));
    }

  private:
    std::int32_t initialise();
    void registerFeatures();
    bool checkVntSupport();
    std::int32_t loadThermalRegisters();
    std::int32_t loadFrequencyRegisters();
    // Fills the selected package-power UIDs from one reading; 1 when the reading failed.
    std::int32_t readPackagePowerGroup(const std::array<std::int32_t, 5>& uids,
                                       const std::array<bool, 5>& selected,
                                       std::map<std::int32_t, std::string>& values);

    // Getters.
    std::int32_t getCpuId(nlohmann::json request, std::string& output);
    std::int32_t getPkgPower(nlohmann::json request, std::string& output);
    std::int32_t getEmptyServerValue(nlohmann::json request, std::string& output);
    // The identity name of the request's package ("pkg"): 2025 with "-" for no such package.
    std::int32_t getPackageIdentity(nlohmann::json request, std::string& output);

    // Limits, platform info, graphics, workload
    // Limit reasons and thermal status: the status word of the family's reading, named.
    std::int32_t getLimitStatus(nlohmann::json request, std::string& output);
    // One library reading per request: power, current and platform limits, platform
    // information, turbo ratios, graphics values; a name's field or its reading's JSON object.
    std::int32_t getLibraryValue(nlohmann::json request, std::string& output);
    // "CTDP_..._<level>": the level's configurable-TDP values.
    std::int32_t getConfigTdpLevel(nlohmann::json request, std::string& output);
    std::int32_t getCpuWorkload(nlohmann::json request, std::string& output);
    std::int32_t getGfxWorkload(nlohmann::json request, std::string& output);
    std::int32_t getPowerPlan(nlohmann::json request, std::string& output);
    // The cycle names without a reading: "Invalid" with 0.
    std::int32_t getNoReading(nlohmann::json request, std::string& output);
    // A copy of the status of workload `kind` ("CPU", "GFX"), taken under the workload's own lock;
    // null while none of that kind is available or running. The workloads' subsystems make theirs
    // available in the workload factory's registry; the reader asks it with its own settings,
    // facade and platform context (the workload is made on first use).
    nlohmann::json workloadStatus(const std::string& kind);
    // One poll reads each library reading once, however many of its names are selected: while
    // a scope lives, the thread that opened it reuses the readings it took.
    struct PollReadings;
    class PollReadingScope {
      public:
        explicit PollReadingScope(CPUReader& reader);
        ~PollReadingScope();
        PollReadingScope(const PollReadingScope&) = delete;
        PollReadingScope& operator=(const PollReadingScope&) = delete;

      private:
        CPUReader& reader_;
    };
    cpuvalues::Reading libraryReading(const cpuvalues::Call& call);
    std::shared_ptr<PollReadings> pollReadings_;  // guarded by getterMutex_; null outside a poll
    WorkloadStatus workloadStatus_;

    std::mutex getterMutex_;  // serialises the getters and the package-power group

    std::int32_t packageCount_ = 0;
    std::int32_t flags_ = 0;
    double busClock_ = 0;
    bool vntSupported_ = false;
    std::string initError_;
    SamplerClocks samplerClocks_;
    std::vector<std::unique_ptr<PackageSampler>> samplers_;
    std::vector<std::shared_ptr<CPUExtSamples>> samples_;
    PackageSampler* currentSampler_ = nullptr;
    CPU* currentCpu_ = nullptr;
    std::unordered_map<std::string, std::int32_t> featureIds_;
    std::vector<std::uint32_t> bigTurboBins_;
    std::vector<std::uint32_t> smallTurboBins_;
    // The P-states of the power scheme as the P-state library gave them at Init.
    std::vector<PStateEntry> pstates_;
    std::uint32_t pstateCount_ = 0;
    // The register lists handed to the libraries; they outlive the calls that read them.
    std::vector<std::unique_ptr<KeyValueNode[]>> registerNodes_;

    // Values: identity, frequencies, P-states, HWP, thermal, VR, power
    void initialiseValues();
    bool refreshTjMax();
    // Where a request that names no CPU by its group takes the CPU from.
    enum class CpuFallback { kNone, kFirst, kCoreElseFirst };
    // The logical CPU a request names by "groupName" ("CPU" and decimal digits); failing that, by
    // `fallback`: none, CPU 0, or "core" and else CPU 0. Empty when malformed or at or above the
    // topology's count.
    std::optional<std::int32_t> requestedCpu(const nlohmann::json& request, CpuFallback fallback) const;
    std::optional<std::int32_t> firstSmallCoreCpu();
    std::int32_t getStepping(nlohmann::json request, std::string& output);
    std::int32_t getGraphicsId(nlohmann::json request, std::string& output);
    std::int32_t getHostId(nlohmann::json request, std::string& output);
    std::int32_t getFirmwareVersion(nlohmann::json request, std::string& output);
    std::int32_t getCpuName(nlohmann::json request, std::string& output);
    std::int32_t getCpuBrand(nlohmann::json request, std::string& output);
    std::int32_t getTjMax(nlohmann::json request, std::string& output);
    std::int32_t getTscFrequency(nlohmann::json request, std::string& output);
    std::int32_t getRdtsc(nlohmann::json request, std::string& output);
    std::int32_t getCoreFrequency(nlohmann::json request, std::string& output);
    std::int32_t getCoreDts(nlohmann::json request, std::string& output);
    std::int32_t getPStateRequestRatio(nlohmann::json request, std::string& output);
    std::int32_t getCurrentPStateRatio(nlohmann::json request, std::string& output);
    std::int32_t getCurrentPState(nlohmann::json request, std::string& output);
    std::int32_t getFreqLimits(nlohmann::json request, std::string& output);
    std::int32_t getCoreActiveFrequency(nlohmann::json request, std::string& output);
    std::int32_t getCoreIpc(nlohmann::json request, std::string& output);
    std::int32_t getThrottle(nlohmann::json request, std::string& output);
    std::int32_t getTurboCapability(nlohmann::json request, std::string& output);
    std::int32_t getCoreType(nlohmann::json request, std::string& output);
    std::int32_t getQpe(nlohmann::json request, std::string& output);
    std::int32_t getVnt(nlohmann::json request, std::string& output);
    std::int32_t getPsysEnable(nlohmann::json request, std::string& output);
    std::int32_t getHwpSupport(nlohmann::json request, std::string& output);
    std::int32_t getHwpVersion(nlohmann::json request, std::string& output);
    std::int32_t getHwpCapability(nlohmann::json request, std::string& output);
    std::int32_t getOsRequest(nlohmann::json request, std::string& output);
    std::int32_t getHdcStatus(nlohmann::json request, std::string& output);
    std::int32_t getHdcConfig(nlohmann::json request, std::string& output);
    std::int32_t getClipDuration(nlohmann::json request, std::string& output);
    std::int32_t getPackageTemperature(nlohmann::json request, std::string& output);
    std::int32_t getTccOffset(nlohmann::json request, std::string& output);
    std::int32_t getTjMaxTemperature(nlohmann::json request, std::string& output);
    std::int32_t getTccOffsetInfo(nlohmann::json request, std::string& output);
    std::int32_t getTControlOffset(nlohmann::json request, std::string& output);
    std::int32_t getThermalMargining(nlohmann::json request, std::string& output);
    std::int32_t getAcoustic(nlohmann::json request, std::string& output);
    std::int32_t getVrSlewRate(nlohmann::json request, std::string& output);
    std::int32_t getVrLoadLine(nlohmann::json request, std::string& output);
    std::int32_t getVrCutoff(nlohmann::json request, std::string& output);
    std::int32_t getVrMaxVoltage(nlohmann::json request, std::string& output);
    std::int32_t getVrOffsetSlope(nlohmann::json request, std::string& output);
    std::int32_t getPeciMmioPower(nlohmann::json request, std::string& output);
    std::int32_t getPlatformPower(nlohmann::json request, std::string& output);
    std::int32_t getPsysPeciPower(nlohmann::json request, std::string& output);
    std::int32_t getSaPower(nlohmann::json request, std::string& output);
    std::int32_t getEdramPower(nlohmann::json request, std::string& output);
    // Package 0's IPC pass, run when none ran yet in this poll (or ever, outside a poll).
    void ensureIpcPass(std::size_t package);
    // The package and the index within it of OS processor `processor`; empty when none has it.
    std::optional<std::pair<std::size_t, std::int32_t>> locateProcessor(std::int32_t processor) const;
    // The snapshot rows of package p appended to `rows`; false when its keys are missing.
    bool snapshotPackage(std::int32_t p, const nlohmann::json& keys, nlohmann::json& rows);
    // Whether the table binds `feature` (after routing).
    bool isBound(const std::string& feature) const;
    // A poll's UID without a feature description, or on a server one whose feature no getter serves
    // (a snapshot row name), is a row of the poll's snapshot.
    bool answersWithSnapshot(const nlohmann::json& request) const;
    // On a server: whether the request names a core or thread row that the snapshot never writes
    // for its package's processor generation (no such value exists there).
    bool lacksServerRow(const nlohmann::json& request) const;
    // The generations whose snapshot has a voltage per core, and an IPC per thread.
    static bool measuresCoreVoltage(const PackageSampler& sampler);
    static bool measuresThreadIpc(const PackageSampler& sampler);

    // A poll reads each register reply once and shares it among the names it serves (several
    // names are fields of one reply); outside a poll every request reads afresh.
    void beginPoll();
    void endPoll();
    template <class T, class Read>
    std::uint32_t sharedReply(std::int32_t kind, std::int32_t index, T& out, Read read);
    bool polling_ = false;
    std::map<std::pair<std::int32_t, std::int32_t>, std::pair<std::uint32_t, std::string>> pollReplies_;

    std::uint32_t tjMax_ = 0;        // 0 while unknown
    std::int32_t bigCoreCount_ = 0;  // cores with two threads, counted at start
    bool psysEnabled_ = false;
    std::optional<std::int32_t> firstSmallCore_;  // found on first use
    bool smallCoreSearched_ = false;
    // By package: whether its IPC pass ever ran, and whether a poll runs whose first IPC request
    // of that package takes the pass.
    struct IpcPass {
        bool ever = false;
        bool pending = false;
    };
    std::vector<IpcPass> ipcPasses_;

    std::mutex powerUidMutex_;  // guards powerUids_
    // UIDs of PKG_EWMA_POWER, PKG_IA_POWER, PKG_GT_POWER, REST_PKG_POWER, CPUPKG_POWER; -1: none.
    std::int32_t powerUids_[5] = {-1, -1, -1, -1, -1};
    // Whether the package and the platform energy counters have given a rate over an interval yet;
    // guarded by getterMutex_. Before that a power reads "-", as a server value without a delta.
    bool packagePowerMeasured_ = false;
    bool platformPowerMeasured_ = false;
    // Likewise the platform's energy over the mailbox and the firmware's system-agent and EDRAM
    // counters (an EDRAM counter that never moves, on a part without EDRAM, gives no value).
    bool psysPeciPowerMeasured_ = false;
    bool systemAgentPowerMeasured_ = false;
    bool edramPowerMeasured_ = false;
    // Whether the cores' power has been taken yet: a first core sample above the spike cap leaves
    // it at nothing, and the cores' and the rest's leaves show "-" until then.
    bool corePowerMeasured_ = false;
    // The text of a power reading: "-" until its counter has moved over an interval.
    static std::string powerText(double watts, bool& measured);
    // An average of a drawing package or platform is never 0: 0 is no average taken yet.
    static std::string averageText(double watts);
    // The texts of one package power reading, in the order of the power UIDs; guarded by getterMutex_.
    std::array<std::string, 5> packagePowerTexts(const CPUPowerInfo& info);
};

}  // namespace vorn::api

namespace vorn {

// The reader factory's constructor of "CPU": the topology comes from the platform context (the
// process's topology object when there is no context).
std::shared_ptr<api::IReaderApi> createCpuReader(const std::string& name, const AppSettings& settings,
                                                 PlexaAccess* access, PlatformContext* context);

}  // namespace vorn
