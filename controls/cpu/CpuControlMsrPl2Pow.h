#pragma once
// PL2 power over MSR_PACKAGE_POWER_LIMIT (control id cpu_msr_pl2_pow): a Slider in whole watts
// from PL2Min in steps of PL2Step up to PL2Max.

#include <cstdint>
#include <string>

#include "controls/cpu/MsrPackagePowerLimit.h"

namespace vorn {

class CpuControlCfgReader;

class CpuControlMsrPl2Pow : public MsrPackagePowerLimit {
  public:
    // `packages`: a processor of each package it limits.
    CpuControlMsrPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                        const PackageProcessors& packages = anyPackage());

    // A level from the list's first to its last entry whose raw value fits 15 bits.
    bool setControl(std::int32_t watts, const std::string& /*leaf*/ = {}) { return setWatts(watts); }
};

}  // namespace vorn
