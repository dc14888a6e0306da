#pragma once
// PL1 power over MSR_PACKAGE_POWER_LIMIT (control id cpu_msr_pl1_pow): a Slider in watts from
// PL1Min in steps of PL1Step / PL1StepDivisor, stopping one step before PL1Max.

#include <string>

#include "controls/cpu/MsrPackagePowerLimit.h"

namespace vorn {

class CpuControlCfgReader;

class CpuControlMsrPl1Pow : public MsrPackagePowerLimit {
  public:
    // `packages`: a processor of each package it limits.
    CpuControlMsrPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                        const PackageProcessors& packages = anyPackage());

    // A level from the list's first to its last entry whose raw value fits 15 bits.
    bool setControl(double watts, const std::string& /*leaf*/ = {}) { return setWatts(watts); }
};

}  // namespace vorn
