/*
 * Applies one power limit to every package through one 16-bit half of a shared register.
 * Construction must get the units first, then the register values, since the level in watts is
 * computed from both; the derived class then fills levels_, without which setWatts refuses
 * everything. setWatts checks and stores a level, updateMSR encodes and writes it, and reset
 * restores each package's own bits.
 */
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

MsrPackagePowerLimit::MsrPackagePowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names,
                                           const PackageProcessors& packages)
    : access_(access), packages_(packages), tauCalcAlgo_(tauCalcAlgo), shift_(shift), names_(names) {
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo_, &units_) != 1) {
        return;
    }
    if (units_.energyUnit == 0 || units_.powerUnit == 0 || units_.timeUnit == 0) {
        return;
    }
    unitsValid_ = true;
    const auto values = readPackageMsrs(access_, packages_, kMsr);
    if (!values) {
        // Unsupported with its failure text; the rest of the controls live on.
        return;
    }
    registerRead_ = true;
    // The bits stay at their register position, so reset can use them with the same shifted mask.
    // With a shift of 32, a half of 0x83E8 is kept as 0x83E800000000.
    for (const std::uint64_t value : *values) initialRaw_.push_back(((value >> shift_) & 0xFFFF) << shift_);
    const std::uint64_t half = values->front() >> shift_;
    // A limit found disabled stays unsupported: setWatts and updateMSR then write nothing, which
    // is why reset has nothing to undo.
    supported_ = enabledAtStart_ = ((half >> 15) & 1) != 0;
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
    // The -1 marks an empty list, and the empty test below runs before front and back are used.
    const double raw = levels_.empty() ? -1 : rawOf(watts);
    if (levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const double previous = currentLevel_;
    // Stored before the write because updateMSR encodes currentLevel_; the earlier level returns
    // if the write fails.
    currentLevel_ = watts;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    // The register holds whole power units: the tree shows the limit as written, not a level
    // between two of them that is not in force.
    if (tauCalcAlgo_ != 3) currentLevel_ = std::floor(raw) * units_.powerUnit;
    return true;
}

bool MsrPackagePowerLimit::updateMSR() {
    if (!supported_) return false;
    const double raw = rawOf(currentLevel_);
    if (!(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const std::uint64_t mask = std::uint64_t{0xFFFF} << shift_;
    // The cast drops the fraction. Where TauCalcAlgo is not 3 and the power unit is 0.125 W, 45.3
    // W is raw 362.4 and is written as 362, which is 45.25 W.
    const std::uint64_t bits = (static_cast<std::uint64_t>(raw) | 0x8000) << shift_;
    // The new bits are merged into each value passed in, so the other half of the register stays
    // as read.
    return updatePackageMsrs(access_, packages_, kMsr, [&](std::size_t, std::uint64_t value) {
               return (value & ~mask) | bits;
           }) == MsrUpdate::Written;
}

bool MsrPackagePowerLimit::reset() {
    if (!supported_) return true;
    if (!restorePackageMsrs(access_, packages_, kMsr, std::uint64_t{0xFFFF} << shift_, initialRaw_))
        return false;
    // Follows the restore, so a failed one leaves the current level unchanged.
    currentLevel_ = initialLevel_;
    return true;
}

nlohmann::json MsrPackagePowerLimit::getView() const {
    return powerSliderView(names_.id, names_.failureText, levels_, currentLevel_, names_.wholeWatts);
}

nlohmann::json MsrPackagePowerLimit::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
