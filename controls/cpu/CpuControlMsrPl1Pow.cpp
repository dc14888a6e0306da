/*
 * Fills the PL1 slider with fractional watt levels from the configuration once the base class
 * reports it is ready for them.
 */
#include "controls/cpu/CpuControlMsrPl1Pow.h"

#include <algorithm>
#include <cstdint>

#include "controls/CpuControlCfgReader.h"

namespace vorn {

CpuControlMsrPl1Pow::CpuControlMsrPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                         const PackageProcessors& packages)
    : MsrPackagePowerLimit(access, config.getTauCalcAlgo(), 0,
                           {"cpu_msr_pl1_pow", "Get Msr Pl1 Power operation Failed", false}, packages) {
    if (!readyForLevels()) return;
    const std::int64_t min = config.getPL1Min();
    const std::int64_t max = config.getPL1Max();
    const std::int64_t step = config.getPL1Step();
    // A divisor of 0 counts as 1, which keeps the division below defined; a negative one leaves
    // the list empty.
    const std::int64_t divisor = config.getPL1StepDivisor() == 0 ? 1 : config.getPL1StepDivisor();
    std::int64_t count = 0;
    if (step > 0) {
        // No list longer than the 15-bit field has values.
        count = std::clamp<std::int64_t>((max - min) * divisor / step, 0, kRawLimit);
    }
    if (divisor > 0) {
        // The end is exclusive: minimum 10, maximum 20, step 1 and divisor 2 give 20 levels, 10 to
        // 19.5.
        for (std::int64_t i = 0; i < count; ++i) {
            levels_.push_back(scaleLevel(static_cast<double>(min) + static_cast<double>(i * step) / divisor));
        }
    }
}

}  // namespace vorn
