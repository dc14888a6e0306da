#pragma once
// CStateReader ("CState"): package and core C-state residencies in percent, from the C-state
// library. The package residencies being polled come from one package reading per polling pass.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readers/devices/DeviceReader.h"
#include "telemetry/cstate/CState.h"

namespace vorn::api {

class CStateReader : public DeviceReader {
  public:
    static constexpr std::size_t kPackageStates = 9;
    // The package residencies, in uid-slot order, and the record element each one reads.
    static constexpr std::array<const char*, kPackageStates> kPackageFeatures = {
        "PKG_C0", "PKG_C1", "PKG_C2", "PKG_C3", "PKG_C6", "PKG_C7", "PKG_C8", "PKG_C9", "PKG_C10"};
    static constexpr std::array<int, kPackageStates> kPackageElements = {0, 1, 2, 3, 6, 7, 8, 9, 10};

    using DeviceReader::DeviceReader;

    // 1 when there is no topology or the C-state library does not start.
    std::int32_t Init() override;
    // Names containing "PKG" go to the package getter, else names containing "CORE" to the core
    // getter; any other name answers 1 and leaves the output as it was.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    // The walk skips the package residencies and then fills every selected one from one reading.
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override;
    // Also remembers the uid of each package residency named in the UID table.
    void SetUIDstoFeatures(nlohmann::json uidsAndSelection) override;
    // The states whose residency counters answer, and on platform family 1 also the computed
    // core and package C0 and C1; "null" when there is none.
    void GetSupportedFeatures(std::string& output) override;

    // Library algorithms by platform family: the getters' and the package fill's.
    static std::int32_t getterAlgorithm(std::int32_t family);
    static std::int32_t fillAlgorithm(std::int32_t family);

  protected:
    std::string baseFeatureName(const std::string& feature) const override;

  private:
    // The last reading of the package or of one core, answered again within 2 ms of its end and
    // for the rest of the polling pass that took it: a reading may take longer than 2 ms while
    // other readers keep the driver busy, and a second one would measure only those milliseconds.
    template <class Record>
    struct LastReading {
        std::uint64_t time = 0;  // ms, when the reading ended; 0: never read
        std::uint64_t pass = 0;  // the polling pass that took it; 0: none
        Record record{};
        HaldenStatus status = 0;
        // Successful library readings so far. The library's first reading of a processor or of
        // the package starts its clock and reports nothing, its second measures from when the
        // counters started: only the third and later cover an interval between two readings.
        std::uint32_t readings = 0;
        bool interval() const { return readings >= kReadingsBeforeAnInterval; }
    };
    static constexpr std::uint32_t kReadingsBeforeAnInterval = 3;
    // A reading of the library into `last`, counted when it succeeds.
    template <class Record, class Read>
    void take(LastReading<Record>& last, Read read);
    // Whether `last` answers again at `time` on this thread.
    template <class Record>
    bool reusable(const LastReading<Record>& last, std::uint64_t time) const;

    std::int32_t getPackage(const nlohmann::json& request, std::string& output);
    std::int32_t getCore(const nlohmann::json& request, std::string& output);
    std::uint64_t now() const;

    std::int32_t logicalProcessors_ = 0;
    std::vector<std::string> counted_;  // short names of the states whose counters answer (Init)
    mutable std::mutex mutex_;          // guards packageUids_, package_, cores_
    std::array<std::int32_t, kPackageStates> packageUids_{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::uint64_t passes_ = 0;  // polling passes begun
    LastReading<PkgCStateResidency> package_;
    LastReading<PkgCStateResidency> packageFill_;  // the polling passes' package readings
    std::vector<LastReading<CoreCStateResidency>> cores_;
};

}  // namespace vorn::api
