#pragma once
// The shape of one big-core build's calibration. The values come from calibrations.json, which the
// build turns into this build's units and its Calibration.inc; the tests read the same file.

#include "workers/frame/FeatureGuard.h"

namespace vorn::workers::bigcore {

// A row of the level table: the unit of an even and of an odd logical processor.
struct LevelUnits {
    int level;
    int even;
    int odd;
};

// A unit the build carries: its number, its setup stub and the instruction sets it needs.
struct UnitEntry {
    int number;
    void (*setup)();
    std::uint32_t features;
    const char* featureNames;
};

}  // namespace vorn::workers::bigcore
