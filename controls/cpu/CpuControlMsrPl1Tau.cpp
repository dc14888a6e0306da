/*
 * Has the base class read the PL1 time window and build its level list, then brings the configured
 * bounds into line with that list.
 */
#include "controls/cpu/CpuControlMsrPl1Tau.h"

#include "controls/CpuControlCfgReader.h"

namespace vorn {

CpuControlMsrPl1Tau::CpuControlMsrPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config,
                                         const PackageProcessors& packages)
    : TimeWindowControl(access, config.getTauCalcAlgo(), "cpu_msr_pl1_tau",
                        "Get Msr Pl1 Tau operation Failed"),
      pl1TauMin_(config.getPL1TauMin()),
      pl1TauMax_(config.getPL1TauMax()),
      pl1TauStep_(config.getPL1TauStep()),
      pl1TauLevels_(config.getPL1TauLevels()) {
    if (!readPackageLimitWindow(kMsr, 0, pl1TauLevels_, true, packages)) return;
    // A direct list replaces the minimum and step too; otherwise just the maximum is taken from
    // it.
    pl1TauMin_ = list_.direct ? list_.tauMin : pl1TauMin_;
    pl1TauStep_ = list_.direct ? list_.tauStep : pl1TauStep_;
    pl1TauMax_ = list_.tauMax;
}

}  // namespace vorn
