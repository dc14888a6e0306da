#include "controls/cpu/TimeWindowControl.h"

#include <nlohmann/json.hpp>

#include "controls/cpu/ControlRegisters.h"
#include "hardware/PlexaAccess.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

TimeWindowControl::TimeWindowControl(PlexaAccess& access, int tauCalcAlgo, const char* commandInfo,
                                     const char* failureText)
    : access_(access), tauCalcAlgo_(tauCalcAlgo), commandInfo_(commandInfo), failureText_(failureText) {}

bool TimeWindowControl::setControl(std::int32_t index, const std::string& /*leaf*/) {
    if (!supported_ || index < 0 || static_cast<std::size_t>(index) >= list_.levels.size()) {
        return false;
    }
    const int previous = currentIndex_;
    currentIndex_ = index;
    if (!updateMSR()) {
        currentIndex_ = previous;
        return false;
    }
    return true;
}

bool TimeWindowControl::updateMSR() {
    if (!supported_) return false;
    const auto bits = list_.encode(tauCalcAlgo_, currentIndex_);
    return bits && writeField(*bits);
}

void TimeWindowControl::reset() {
    if (supported_ && writeField(initialRaw_)) currentIndex_ = initialIndex_;
}

nlohmann::json TimeWindowControl::getView() const {
    nlohmann::json view = {
        {"commandInfo", commandInfo_}, {"Action", "DropDown"}, {"DropDownValue", list_.levels}};
    if (list_.levels.empty()) {
        view["currentLevel"] = failureText_;
    } else {
        view["currentLevel"] = list_.levels[static_cast<std::size_t>(currentIndex_)];
    }
    view["ButtonName"] = "Set";
    return view;
}

nlohmann::json TimeWindowControl::getCurrentLevel() const {
    return nullptr;
}

std::optional<std::uint64_t> TimeWindowControl::readLimitWindow(std::uint32_t msr, int tauLevels,
                                                                bool directFor3) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, msr);
    if (!value) {
        // Unsupported; a value never read is never written back.
        return std::nullopt;
    }
    supported_ = true;
    initialRaw_ = *value & TimeWindowLevels::kFieldMask;
    PowerSkuUnits units{};
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo_, &units) != 1) {
        return std::nullopt;
    }
    if (units.energyUnit == 0 || units.powerUnit == 0 || units.timeUnit == 0) {
        return std::nullopt;
    }
    const auto unitRegister = readControlMsr(access_, PlexaAccess::kAnyCpu, kPowerUnitMsr);
    const int y0 = unitRegister ? static_cast<int>((*unitRegister >> 16) & 0xF) : 0;
    list_ = TimeWindowLevels::make(tauCalcAlgo_, tauLevels, units.timeUnit, y0, directFor3);
    initialIndex_ = currentIndex_ = list_.decode(tauCalcAlgo_, *value);
    return value;
}

bool TimeWindowControl::writeLimitField(std::uint32_t msr, std::uint64_t bits, std::uint64_t lock) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, msr);
    if (!value || (*value & lock) != 0) {
        return false;
    }
    const std::uint64_t mask = TimeWindowLevels::kFieldMask;
    return access_.writeMsr(PlexaAccess::kAnyCpu, msr, (*value & ~mask) | (bits & mask));
}

}  // namespace vorn
