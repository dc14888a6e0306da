/*
 * Runs a drop-down of time windows on top of a register field that derived controls write. A
 * derived constructor calls readPackageLimitWindow, which records the register, its lock and each
 * package's bits, then builds the level list. Afterwards a chosen index is encoded and handed to
 * writeField, while reset goes through restoreField and needs no list.
 */
#include "controls/cpu/TimeWindowControl.h"

#include <nlohmann/json.hpp>

#include "controls/cpu/ControlRegisters.h"
#include "hardware/PlexaAccess.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {
// Touches no register; the control stays unsupported until readPackageLimitWindow succeeds in
// reading. The two texts are kept as pointers and must outlive the control.
TimeWindowControl::TimeWindowControl(PlexaAccess& access, int tauCalcAlgo, const char* commandInfo,
                                     const char* failureText)
    : access_(access), tauCalcAlgo_(tauCalcAlgo), commandInfo_(commandInfo), failureText_(failureText) {}

bool TimeWindowControl::setControl(std::int32_t index, const std::string& /*leaf*/) {
    // The list can be empty on a supported control when the units were not available, and then
    // every index is refused here.
    if (!supported_ || index < 0 || static_cast<std::size_t>(index) >= list_.levels.size()) {
        return false;
    }
    const int previous = currentIndex_;
    // updateMSR encodes currentIndex_, so the index is stored first and put back if the write
    // fails.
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

bool TimeWindowControl::reset() {
    if (!supported_) return true;
    if (!restoreField()) return false;
    currentIndex_ = initialIndex_;
    return true;
}

nlohmann::json TimeWindowControl::getView() const {
    nlohmann::json view = {
        {"commandInfo", commandInfo_}, {"Action", "DropDown"}, {"DropDownValue", list_.levels}};
    if (list_.levels.empty()) {
        view["currentLevel"] = failureText_;
    } else {
        // The index is valid for a non-empty list: decode answers an existing entry or 0, and
        // setControl checks its range.
        view["currentLevel"] = list_.levels[static_cast<std::size_t>(currentIndex_)];
    }
    view["ButtonName"] = "Set";
    return view;
}

nlohmann::json TimeWindowControl::getCurrentLevel() const {
    return nullptr;
}

std::optional<std::uint64_t> TimeWindowControl::readPackageLimitWindow(std::uint32_t msr, std::uint64_t lock,
                                                                       int tauLevels, bool directFor3,
                                                                       const PackageProcessors& packages) {
    // Stored before the read because later writes and restores use the same packages, register and
    // lock.
    packages_ = packages;
    windowMsr_ = msr;
    windowLock_ = lock;
    const auto values = readPackageMsrs(access_, packages_, windowMsr_);
    if (!values) {
        // Unsupported; a value never read is never written back.
        return std::nullopt;
    }
    // Set before the units are checked, so reset can still restore the bits when no list could be
    // made.
    supported_ = true;
    for (const std::uint64_t found : *values) packageRaw_.push_back(found & TimeWindowLevels::kFieldMask);
    const std::uint64_t value = values->front();  // the first package's window is the one shown
    initialRaw_ = value & TimeWindowLevels::kFieldMask;
    PowerSkuUnits units{};
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo_, &units) != 1) {
        return std::nullopt;
    }
    if (units.energyUnit == 0 || units.powerUnit == 0 || units.timeUnit == 0) {
        return std::nullopt;
    }
    const auto unitRegister = readControlMsr(access_, packages_.front(), kPowerUnitMsr);
    // The starting exponent is bits 19:16, so 0xA0000 gives 10. It falls back to 0 if the register
    // cannot be read.
    const int y0 = unitRegister ? static_cast<int>((*unitRegister >> 16) & 0xF) : 0;
    list_ = TimeWindowLevels::make(tauCalcAlgo_, tauLevels, units.timeUnit, y0, directFor3);
    // A window that matches no entry is shown as entry 0; its real bits remain in packageRaw_.
    initialIndex_ = currentIndex_ = list_.decode(tauCalcAlgo_, value);
    return value;
}

bool TimeWindowControl::writePackageLimitField(std::uint64_t bits) {
    constexpr std::uint64_t mask = TimeWindowLevels::kFieldMask;
    return updatePackageMsrs(access_, packages_, windowMsr_,
                             [&](std::size_t, std::uint64_t value) -> std::optional<std::uint64_t> {
                                 // The lock is tested on the value being modified, not on the one
                                 // seen at construction, so a lock set since then also stops the
                                 // write.
                                 if ((value & windowLock_) != 0) return std::nullopt;
                                 return (value & ~mask) | (bits & mask);
                             }) == MsrUpdate::Written;
}

bool TimeWindowControl::restorePackageLimitField() {
    const std::uint64_t lock = windowLock_;
    return restorePackageMsrs(access_, packages_, windowMsr_, TimeWindowLevels::kFieldMask, packageRaw_,
                              [lock](std::uint64_t value) { return (value & lock) != 0; });
}

}  // namespace vorn
