#include "controls/cpu/MsrPackagePowerLimit.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/PowerLimitSlider.h"
#include "hardware/PlexaAccess.h"

namespace vorn {
namespace {

constexpr double kAlgo3Factor = 0.032 / 0.03125;

}  // namespace

MsrPackagePowerLimit::MsrPackagePowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names)
    : access_(access), tauCalcAlgo_(tauCalcAlgo), shift_(shift), names_(names) {
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo_, &units_) != 1) {
        return;
    }
    if (units_.energyUnit == 0 || units_.powerUnit == 0 || units_.timeUnit == 0) {
        return;
    }
    unitsValid_ = true;
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kMsr);
    if (!value) {
        // Unsupported with its failure text; the rest of the controls live on.
        return;
    }
    registerRead_ = true;
    const std::uint64_t half = *value >> shift_;
    supported_ = enabledAtStart_ = ((half >> 15) & 1) != 0;
    initialRaw_ = (half & 0xFFFF) << shift_;
    if (tauCalcAlgo_ == 3) units_.powerUnit *= 0.03125 / 0.032;
    initialLevel_ = static_cast<double>(half & 0x7FFF) * units_.powerUnit;
    if (names_.wholeWatts) initialLevel_ = std::trunc(initialLevel_);
    currentLevel_ = initialLevel_;
}

double MsrPackagePowerLimit::scaleLevel(double watts) const {
    return tauCalcAlgo_ == 3 ? watts * kAlgo3Factor : watts;
}

double MsrPackagePowerLimit::rawOf(double watts) const {
    const double raw = watts / units_.powerUnit;
    return tauCalcAlgo_ == 3 ? raw * kAlgo3Factor : raw;
}

bool MsrPackagePowerLimit::setWatts(double watts) {
    if (!supported_) return false;
    const double raw = levels_.empty() ? -1 : rawOf(watts);
    if (levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const double previous = currentLevel_;
    currentLevel_ = watts;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    return true;
}

bool MsrPackagePowerLimit::updateMSR() {
    if (!supported_) return false;
    const double raw = rawOf(currentLevel_);
    if (!(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const std::uint64_t bits = (static_cast<std::uint64_t>(raw) | 0x8000) << shift_;
    switch (replaceMsrBits(access_, PlexaAccess::kAnyCpu, kMsr, std::uint64_t{0xFFFF} << shift_, bits)) {
        case MsrUpdate::Written:
            return true;
        case MsrUpdate::ReadFailed:
            return false;
        case MsrUpdate::WriteFailed:
            return false;
    }
    return false;
}

void MsrPackagePowerLimit::reset() {
    if (!supported_) return;
    switch (
        replaceMsrBits(access_, PlexaAccess::kAnyCpu, kMsr, std::uint64_t{0xFFFF} << shift_, initialRaw_)) {
        case MsrUpdate::Written:
            currentLevel_ = initialLevel_;
            return;
        case MsrUpdate::ReadFailed:
            return;
        case MsrUpdate::WriteFailed:
            return;
    }
}

nlohmann::json MsrPackagePowerLimit::getView() const {
    return powerSliderView(names_.id, names_.failureText, levels_, currentLevel_, names_.wholeWatts);
}

nlohmann::json MsrPackagePowerLimit::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
