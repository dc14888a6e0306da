// The control configuration the controls tests start from: PL1 10..20 W in quarter watts, 48
// time-window levels, PL2 50..100 W in steps of 10; `patch` (a JSON merge patch) changes it.
#pragma once

#include <nlohmann/json.hpp>

namespace vorn::test {

inline nlohmann::json controlConfig(const nlohmann::json& patch = nlohmann::json::object()) {
    nlohmann::json document = {{"TauCalcAlgo", 1},
                               {"PL1Min", 10},
                               {"PL1Max", 20},
                               {"PL1Step", 1},
                               {"PL1StepDivisor", 4},
                               {"PL1TauMin", 1},
                               {"PL1TauMax", 48},
                               {"PL1TauStep", 1},
                               {"PL1TauLevels", 60},
                               {"PL2Min", 50},
                               {"PL2Max", 100},
                               {"PL2Step", 10},
                               {"PL4Min", 10},
                               {"PL4Max", 100},
                               {"PL4Step", 1},
                               {"PStateCycleStep", 1},
                               {"PStateIntervalStep", 100},
                               {"PstateIntervalMin", 100},
                               {"PstateIntervalMax", 1000},
                               {"PstateCyclesMin", 1},
                               {"PstateCyclesMax", 10}};
    document.merge_patch(patch);
    return document;
}

}  // namespace vorn::test
