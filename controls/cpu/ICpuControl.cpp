/*
 * Holds the null leaf description that controls inherit by default and the shutdown pass, which
 * skips null entries and continues after a failed reset.
 */
#include "controls/cpu/ICpuControl.h"

#include <nlohmann/json.hpp>

namespace vorn {

nlohmann::json ICpuControl::getLeafView(const std::string& /*leaf*/) const {
    return nullptr;
}

void closeCpuControls(std::span<const std::shared_ptr<ICpuControl>> controls, bool resetControlsOnClose) {
    if (!resetControlsOnClose) return;
    for (const auto& control : controls) {
        if (control) control->reset();
    }
}

}  // namespace vorn
