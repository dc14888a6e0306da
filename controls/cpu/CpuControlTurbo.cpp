/*
 * Switches turbo for one core through a disable bit, so the logic is inverted: a set bit means
 * turbo is off. Construction records the bit; setControl and reset first change enabled_ and then
 * call updateMSR, which turns enabled_ into the register bit. When that write fails they put the
 * earlier enabled_ back, so the view does not show a change that was not written.
 */
#include "controls/cpu/CpuControlTurbo.h"

#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"

namespace vorn {

CpuControlTurbo::CpuControlTurbo(std::uint16_t core, PlexaAccess& access, ProcessorOfCore processorOf)
    : core_(core), access_(access), processorOf_(std::move(processorOf)) {
    if (const auto value = readControlMsr(access_, processorOf_(core_), kMsr)) {
        supported_ = true;
        initialDisableBit_ = (*value & kDisableBit) != 0 ? 1 : 0;
    }
    // After a failed read initialDisableBit_ still holds its default of 1, so enabled_ becomes
    // false.
    enabled_ = initialDisableBit_ != 1;
}

bool CpuControlTurbo::setControl(std::int32_t level, const std::string& /*leaf*/) {
    if (!supported_) return false;
    const bool previous = enabled_;
    enabled_ = level == 0;
    if (!updateMSR()) {
        enabled_ = previous;
        return false;
    }
    return true;
}

bool CpuControlTurbo::updateMSR() {
    if (!supported_) return false;
    // Only the bit in the mask is replaced: 0 enables turbo, kDisableBit itself disables it.
    switch (replaceMsrBits(access_, processorOf_(core_), kMsr, kDisableBit, enabled_ ? 0 : kDisableBit)) {
        case MsrUpdate::Written:
            return true;
        case MsrUpdate::ReadFailed:
            return false;
        case MsrUpdate::WriteFailed:
            return false;
    }
    return false;
}

bool CpuControlTurbo::reset() {
    if (!supported_) return true;
    const bool wasEnabled = enabled_;
    enabled_ = initialDisableBit_ != 1;
    if (updateMSR()) return true;
    enabled_ = wasEnabled;
    return false;
}

nlohmann::json CpuControlTurbo::getView() const {
    return {{"commandInfo", "core_" + std::to_string(core_)},
            {"coreId", core_},
            {"Action", "DropDown"},
            {"DropDownValue", nlohmann::json::array({"Enable", "Disable"})},
            {"currentLevel", enabled_ ? "Enable" : "Disable"},
            {"ButtonName", "Set"}};
}

nlohmann::json CpuControlTurbo::getCurrentLevel() const {
    // The numbers match what setControl takes: 0 for enabled, 1 for disabled.
    return {{"coreId", core_}, {"currentLevel", enabled_ ? 0 : 1}};
}

}  // namespace vorn
