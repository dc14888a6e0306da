/*
 * Turns configured power ranges into lists of selectable watts and describes such a list as slider
 * JSON. The list builders return an empty list when the step is unusable, and the view takes an
 * empty list as the sign of failure, so callers need no separate error flag. Nothing here keeps
 * state.
 */
#include "controls/cpu/PowerLimitSlider.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "controls/CpuControlCfgReader.h"

namespace vorn {

std::vector<double> pl1PowerLevels(const CpuControlCfgReader& config, std::int64_t rawLimit) {
    std::vector<double> levels;
    const std::int64_t min = config.getPL1Min();
    const std::int64_t step = config.getPL1Step();
    const std::int64_t divisor = config.getPL1StepDivisor();
    std::int64_t count = 0;
    if (step > 0) {
        // Multiplying before dividing keeps fractional steps: 10 to 12 W with step 1 and divisor 8
        // gives 16 entries, 10 to 11.875 W.
        count = std::clamp<std::int64_t>((config.getPL1Max() - min) * divisor / step, 0, rawLimit);
    }
    if (divisor > 0) {
        for (std::int64_t i = 0; i < count; ++i)
            levels.push_back(static_cast<double>(min) +
                             static_cast<double>(i * step) / static_cast<double>(divisor));
    }
    return levels;
}

std::vector<double> pl2PowerLevels(const CpuControlCfgReader& config, std::int64_t rawLimit) {
    std::vector<double> levels;
    const std::int64_t min = config.getPL2Min();
    const std::int64_t step = config.getPL2Step();
    if (step > 0) {
        const std::int64_t count = std::min<std::int64_t>((config.getPL2Max() - min) / step, rawLimit);
        // The bound is inclusive, unlike PL1: 10 to 21 W in steps of 5 gives count 2 and the
        // entries 10, 15 and 20.
        for (std::int64_t i = 0; i <= count; ++i) levels.push_back(static_cast<double>(min + i * step));
    }
    return levels;
}

nlohmann::json powerSliderView(const char* id, const char* failureText, const std::vector<double>& levels,
                               double currentLevel, bool wholeWatts) {
    nlohmann::json view = {{"commandInfo", id}, {"Action", "Slider"}};
    if (levels.empty()) {
        view["currentLevel"] = failureText;
    } else {
        const double step = levels.size() > 1 ? levels[1] - levels[0] : 0.0;
        // A list from 10.5 to 19.5 W in halves shows as 11 to 19. One from 10.25 to 10.75 holds no
        // whole watt and keeps its own bounds, as rounding would put the minimum above the
        // maximum.
        if (wholeWatts && step != std::trunc(step) &&
            std::ceil(levels.front()) <= std::floor(levels.back())) {
            // A control that takes whole watts shows the whole watts of its list, so the slider,
            // the script's choices and the level check offer the same levels.
            view["Min"] = std::ceil(levels.front());
            view["Max"] = std::floor(levels.back());
            view["Stepsize"] = 1.0;
        } else {
            view["Min"] = levels.front();
            view["Max"] = levels.back();
            view["Stepsize"] = step;
        }
        if (wholeWatts) {
            view["currentLevel"] = static_cast<std::int64_t>(currentLevel);
        } else {
            view["currentLevel"] = currentLevel;
        }
    }
    view["ButtonName"] = "Set";
    return view;
}

}  // namespace vorn
