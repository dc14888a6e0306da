/*
 * Drives an enable bit whose location only the derived class knows. The derived constructor calls
 * found, which unlocks the other operations; until then setControl and updateMSR return false and
 * reset has nothing to do.
 */
#include "controls/cpu/LimitStatusControl.h"

#include <nlohmann/json.hpp>

namespace vorn {

void LimitStatusControl::found(bool enabled) {
    supported_ = true;
    initialLevel_ = currentLevel_ = enabled ? 0 : 1;
}

bool LimitStatusControl::setControl(std::int32_t level, const std::string& /*leaf*/) {
    if (!supported_ || level < 0 || level > 1) {
        return false;
    }
    const std::int32_t previous = currentLevel_;
    // Set before the write because updateMSR takes the level from currentLevel_; a failed write
    // rolls it back.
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
    // The register has priority over the stored level, which serves only when the read yields
    // nothing.
    const std::optional<bool> enabled = supported_ ? registerEnabled() : std::nullopt;
    const bool disabled = enabled ? !*enabled : currentLevel_ != 0;
    return {{"commandInfo", id_},
            {"Action", "DropDown"},
            {"DropDownValue", nlohmann::json::array({"Enable", "Disable"})},
            {"currentLevel", disabled ? "Disable" : "Enable"},
            {"ButtonName", "Set"}};
}

nlohmann::json LimitStatusControl::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
