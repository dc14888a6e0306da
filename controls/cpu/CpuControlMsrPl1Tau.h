#pragma once
// The PL1 time window over MSR_PACKAGE_POWER_LIMIT (control id cpu_msr_pl1_tau): a DropDown of the
// time-window level list, written into bits 23:17.

#include <cstdint>
#include <string>

#include "controls/cpu/TimeWindowControl.h"

namespace vorn {

class PlexaAccess;
class CpuControlCfgReader;

class CpuControlMsrPl1Tau : public TimeWindowControl {
  public:
    static constexpr std::uint32_t kMsr = 0x610;
    static constexpr std::uint32_t kUnitMsr = 0x606;

    // An unreadable register leaves the control unsupported with its failure text; units that
    // cannot be had leave it without levels.
    CpuControlMsrPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config);

    // The configuration's PL1TauMin, PL1TauMax and PL1TauStep as making the list left them.
    int pl1TauMin() const { return pl1TauMin_; }
    int pl1TauMax() const { return pl1TauMax_; }
    int pl1TauStep() const { return pl1TauStep_; }
    int pl1TauLevels() const { return pl1TauLevels_; }

  private:
    bool writeField(std::uint64_t bits) override { return writeLimitField(kMsr, bits); }

    int pl1TauMin_, pl1TauMax_, pl1TauStep_, pl1TauLevels_;
};

}  // namespace vorn
