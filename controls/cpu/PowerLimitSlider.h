#pragma once
// What the power-limit Sliders share: the level lists the configuration gives PL1 and PL2, and
// the control description of a Slider over such a list.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace vorn {

class CpuControlCfgReader;

// PL1: from PL1Min in steps of PL1Step / PL1StepDivisor, as many as fit below PL1Max and no more
// than `rawLimit`; none with a zero step or divisor.
std::vector<double> pl1PowerLevels(const CpuControlCfgReader& config, std::int64_t rawLimit);
// PL2: from PL2Min in whole steps of PL2Step up to PL2Max, at most `rawLimit` + 1 of them; none
// with a zero step.
std::vector<double> pl2PowerLevels(const CpuControlCfgReader& config, std::int64_t rawLimit);

// "commandInfo" `id`, "Action" "Slider", "Min"/"Max"/"Stepsize" of the list and "currentLevel"
// (a whole number with `wholeWatts`), or `failureText` as the level without a list. With
// `wholeWatts`, a list of finer steps shows its whole watts (steps of 1).
nlohmann::json powerSliderView(const char* id, const char* failureText, const std::vector<double>& levels,
                               double currentLevel, bool wholeWatts);

}  // namespace vorn
