/*
 * Fills the PL2 slider with whole-watt levels from the configuration once the base class reports
 * it is ready for them.
 */
#include "controls/cpu/CpuControlMsrPl2Pow.h"

#include <algorithm>

#include "controls/CpuControlCfgReader.h"

namespace vorn {

CpuControlMsrPl2Pow::CpuControlMsrPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                         const PackageProcessors& packages)
    : MsrPackagePowerLimit(access, config.getTauCalcAlgo(), 32,
                           {"cpu_msr_pl2_pow", "Get Msr Pl2 Power operation Failed", true}, packages) {
    if (!readyForLevels()) return;
    const std::int64_t min = config.getPL2Min();
    const std::int64_t max = config.getPL2Max();
    const std::int64_t step = config.getPL2Step();
    if (step > 0) {
        // No list longer than the 15-bit field has values.
        const std::int64_t count = std::min<std::int64_t>((max - min) / step, kRawLimit);
        // The end is inclusive: 10 to 20 in steps of 5 gives count 2 and the levels 10, 15 and 20.
        // A negative count adds none.
        for (std::int64_t i = 0; i <= count; ++i)
            levels_.push_back(scaleLevel(static_cast<double>(min + i * step)));
    }
}

}  // namespace vorn
