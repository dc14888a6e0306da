#pragma once
// The PL1 time window over MSR_PACKAGE_POWER_LIMIT (control id cpu_msr_pl1_tau): a DropDown of the
// time-window level list, written into bits 23:17.

#include <cstdint>
#include <string>

#include "controls/cpu/ICpuControl.h"
#include "controls/cpu/TimeWindowLevels.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

class PlexaAccess;
class CpuControlCfgReader;

class CpuControlMsrPl1Tau : public ICpuControl {
  public:
    static constexpr std::uint32_t kMsr = 0x610;
    static constexpr std::uint32_t kUnitMsr = 0x606;
    static constexpr std::int32_t kAnyCpu = 2036;

    // An unreadable register leaves the control unsupported with its failure text; units that
    // cannot be had leave it without levels.
    CpuControlMsrPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config);

    // An entry index of the list; false when refused or not written (the index stays).
    bool setControl(std::int32_t index, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes bits 23:17 back as construction found them, whether or not they matched a level.
    void reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    const TimeWindowLevels& list() const { return list_; }
    int currentIndex() const { return currentIndex_; }
    int initialIndex() const { return initialIndex_; }
    // The configuration's PL1TauMin, PL1TauMax and PL1TauStep as making the list left them.
    int pl1TauMin() const { return pl1TauMin_; }
    int pl1TauMax() const { return pl1TauMax_; }
    int pl1TauStep() const { return pl1TauStep_; }
    int pl1TauLevels() const { return pl1TauLevels_; }

  private:
    PlexaAccess& access_;
    int tauCalcAlgo_;
    int pl1TauMin_, pl1TauMax_, pl1TauStep_, pl1TauLevels_;
    PowerSkuUnits units_{};
    bool supported_ = false;
    std::uint64_t initialRaw_ = 0;  // bits 23:17 as found, in place
    int initialIndex_ = 0;
    int currentIndex_ = 0;
    TimeWindowLevels list_;
};

}  // namespace vorn
