#pragma once
// What the PL1 and PL2 power controls over MSR_PACKAGE_POWER_LIMIT (0x610) share: one half of
// the register (PL1 in bits 15:0, PL2 in bits 47:32: power in 14:0, enable in 15), the units of
// TauCalcAlgo, the level list and the range of levels accepted. The limit is every package's: a
// level is written to each package, and a reset puts back each package's own bits; the first
// package's are the ones shown.

#include <cstdint>
#include <string>
#include <vector>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

class PlexaAccess;

class MsrPackagePowerLimit : public ICpuControl {
  public:
    static constexpr std::uint32_t kMsr = 0x610;
    static constexpr std::uint32_t kUnitMsr = 0x606;
    static constexpr std::uint32_t kRawLimit = 0x8000;  // a raw power must fit bits 14:0

    bool isSupported() const override { return supported_; }
    // Writes back bits 15:0 of the half of each package as construction found them; nothing for a
    // limit that was disabled (or unreadable) then.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    // Power of the current level in 14:0 and the enable bit 15 of the half; the rest as read.
    bool updateMSR() override;

    const std::vector<double>& levels() const { return levels_; }
    double currentWatts() const { return currentLevel_; }
    double initialWatts() const { return initialLevel_; }
    const PowerSkuUnits& units() const { return units_; }

  protected:
    struct Names {
        const char* id;           // "cpu_msr_pl1_pow"
        const char* failureText;  // the description's "currentLevel" without levels
        bool wholeWatts;          // the level is an integer (PL2)
    };
    // Fetches the units, reads the register and keeps the half's raw bits; the caller then fills
    // the level list (when `readyForLevels`).
    MsrPackagePowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names,
                         const PackageProcessors& packages);

    // Checks a level against the list's range and the field width, writes it and keeps it when
    // written; false when refused or not written (the level stays).
    bool setWatts(double watts);
    // The raw field value a level is written as.
    double rawOf(double watts) const;
    bool readyForLevels() const { return unitsValid_ && registerRead_; }
    // TauCalcAlgo 3 levels are offered in the library's 0.032 W steps.
    double scaleLevel(double watts) const;

    PlexaAccess& access_;
    PackageProcessors packages_;
    int tauCalcAlgo_;
    unsigned shift_;  // 0 for PL1, 32 for PL2
    Names names_;
    PowerSkuUnits units_{};
    bool unitsValid_ = false;
    bool registerRead_ = false;
    bool supported_ = false;
    bool enabledAtStart_ = false;
    std::vector<std::uint64_t> initialRaw_;  // bits 15:0 of the half of each package as found, in place
    double initialLevel_ = 0;
    double currentLevel_ = 0;
    std::vector<double> levels_;
};

}  // namespace vorn
