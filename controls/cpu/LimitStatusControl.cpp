#include "controls/cpu/LimitStatusControl.h"

#include <nlohmann/json.hpp>

namespace vorn {

void LimitStatusControl::found(bool enabled) {
    supported_ = true;
    initialLevel_ = currentLevel_ = enabled ? 0 : 1;
}

bool LimitStatusControl::setControl(std::int32_t level, const std::string& /*leaf*/) {
    if (!supported_ || level > 1) {
        return false;
    }
    const std::int32_t previous = currentLevel_;
    currentLevel_ = level;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    return true;
}

bool LimitStatusControl::updateMSR() {
    return supported_ && writeEnable(currentLevel_ == 0);
}

bool LimitStatusControl::restoreEnable() {
    return writeEnable(foundEnabled());
}

bool LimitStatusControl::reset() {
    if (!supported_) return true;
    if (!restoreEnable()) return false;
    currentLevel_ = initialLevel_;
    return true;
}

nlohmann::json LimitStatusControl::getView() const {
    return {{"commandInfo", id_},
            {"Action", "DropDown"},
            {"DropDownValue", nlohmann::json::array({"Enable", "Disable"})},
            {"currentLevel", currentLevel_ != 0 ? "Disable" : "Enable"},
            {"ButtonName", "Set"}};
}

nlohmann::json LimitStatusControl::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
