#pragma once
// The one check of a requested level against what the control itself offers: the description it
// shows in the control tree. A Slider takes a number from its "Min" to its "Max" on its
// "Stepsize"; a DropDown takes the position of one of its "DropDownValue" entries. Every control
// (the CPU controls, the S0ix blocks, the graphics cards, the discrete VPU) is checked here, so a
// level the tree does not offer is refused before anything is written.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vorn {

struct TakenLevel {
    std::optional<double> level;  // the level as the control takes it, when taken
    std::string refusal;          // otherwise: the level as typed, the control and what it takes
};

// `name` is how the refusal names the control (its id); `wholeOnly` is for a control that takes
// whole numbers alone (whole watts on a slider of finer steps).
TakenLevel takeLevel(const std::string& name, const nlohmann::json& description, const nlohmann::json& level,
                     bool wholeOnly = false);

}  // namespace vorn
