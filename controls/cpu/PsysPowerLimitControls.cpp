/*
 * Reads, changes and restores the platform power limits held in two per-package registers. Each
 * constructor takes a snapshot of its own bits in every package, and reset later merges that
 * snapshot back. A requested level passes a range check, becomes the current level, is converted
 * to raw power units by updateMSR, and is rolled back if the write fails. PL1 and PL2 share one
 * register, so their code differs only by a shift of 0 or 32, and the masks keep each control out
 * of its neighbours' bits.
 */
#include "controls/cpu/PsysPowerLimitControls.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/PowerLimitSlider.h"
#include "hardware/PlexaAccess.h"

namespace vorn {
namespace {

// One bit locks the whole register, so PL1, PL2 and the time window all test the same one whatever
// their shift.
constexpr std::uint64_t kLock = 1ull << 63;

}  // namespace

// ---- enable bits ----

PsysLimitStatus::PsysLimitStatus(PlexaAccess& access, unsigned shift, const char* id,
                                 const PackageProcessors& packages)
    : LimitStatusControl(id), access_(access), packages_(packages), shift_(shift) {
    const auto values = readPackageMsrs(access_, packages_, kSystemPowerLimitMsr);
    if (!values) {
        return;
    }
    // The bits stay in register position, so the restore can merge them under the same mask
    // without shifting.
    for (const std::uint64_t value : *values) found_.push_back(value & (kLimitEnableBit << shift_));
    found(found_.front() != 0);
}

// Changes the enable bit alone and leaves the power and time-window bits as they are. A locked
// register yields no new value, and any outcome other than Written is reported as false.
bool PsysLimitStatus::writeEnable(bool enabled) {
    const std::uint64_t bit = kLimitEnableBit << shift_;
    return updatePackageMsrs(access_, packages_, kSystemPowerLimitMsr,
                             [&](std::size_t, std::uint64_t value) -> std::optional<std::uint64_t> {
                                 if (value & kLock) return std::nullopt;
                                 return enabled ? (value | bit) : (value & ~bit);
                             }) == MsrUpdate::Written;
}

bool PsysLimitStatus::restoreEnable() {
    return restorePackageMsrs(access_, packages_, kSystemPowerLimitMsr, kLimitEnableBit << shift_, found_,
                              [](std::uint64_t value) { return (value & kLock) != 0; });
}

// Reads the register afresh instead of using found_, so a change made since construction shows. A
// failed read gives no value, which keeps it distinct from a disabled limit.
std::optional<bool> PsysLimitStatus::registerEnabled() const {
    const auto value = readControlMsr(access_, packages_.front(), kSystemPowerLimitMsr);
    if (!value) return std::nullopt;
    return (*value & (kLimitEnableBit << shift_)) != 0;
}

CpuControlPsysPL1Status::CpuControlPsysPL1Status(PlexaAccess& access, const PackageProcessors& packages)
    : PsysLimitStatus(access, 0, "cpu_psys_pl1_sta", packages) {}

CpuControlPsysPL2Status::CpuControlPsysPL2Status(PlexaAccess& access, const PackageProcessors& packages)
    : PsysLimitStatus(access, 32, "cpu_psys_pl2_sta", packages) {}

// ---- power ----

PsysPowerLimit::PsysPowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names,
                               const PackageProcessors& packages)
    : access_(access), packages_(packages), shift_(shift), names_(names) {
    // A zero power unit counts as a failure because watts are divided by it later. Returning here
    // leaves all three flags false, so writes are refused and reset has nothing to do.
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo, &units_) != 1 || units_.powerUnit == 0) {
        return;
    }
    // Set before the register read, so units can be valid while registerRead_ is still false; the
    // PL1 and PL2 constructors test different flags.
    unitsValid_ = true;
    const auto values = readPackageMsrs(access_, packages_, kSystemPowerLimitMsr);
    if (!values) {
        return;
    }
    registerRead_ = true;
    for (const std::uint64_t value : *values) {
        initialRaw_.push_back(value & (std::uint64_t{0xFFFF} << shift_));
    }
    const std::uint64_t half = values->front() >> shift_;
    // Support reflects the enable bit of the first package only. setWatts does not test it, which
    // is what lets a level be set on a limit found disabled.
    supported_ = (half & kLimitEnableBit) != 0;
    // The mask drops the enable bit: with a unit of 0.125 W, 0x8168 holds raw 360 and reads as 45
    // W.
    initialLevel_ = static_cast<double>(half & 0x7FFF) * units_.powerUnit;
    if (names_.wholeWatts) initialLevel_ = std::trunc(initialLevel_);
    currentLevel_ = initialLevel_;
}

bool PsysPowerLimit::setWatts(double watts) {
    const double raw = unitsValid_ ? watts / units_.powerUnit : -1;
    // The comparisons are negated as a whole so that a NaN, for which each of them is false, is
    // refused too.
    if (levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const double previous = currentLevel_;
    // updateMSR takes its value from currentLevel_, so the new level must be stored before the
    // call and the old one kept for a failure.
    currentLevel_ = watts;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    // The register holds whole power units: the tree shows the limit as written.
    currentLevel_ = std::floor(raw) * units_.powerUnit;
    return true;
}

bool PsysPowerLimit::updateMSR() {
    if (!unitsValid_) return false;
    const double raw = currentLevel_ / units_.powerUnit;
    // Checked again because updateMSR is public and can run without setWatts. The upper bound
    // keeps the value within 15 bits, clear of the enable bit.
    if (!(raw >= 0 && raw < kRawLimit)) return false;
    const auto bits = static_cast<std::uint64_t>(raw);
    // Every write enables the limit, also after a reset of a limit found disabled: a level set
    // then takes hold as the first one did.
    return writeHalf([&](std::size_t) { return bits | kLimitEnableBit; });
}

bool PsysPowerLimit::writeHalf(const std::function<std::uint64_t(std::size_t)>& bitsOf) {
    // Covers the power value and enable bit of one half. The other half, the time window and the
    // lock lie outside it and are carried over from the value read.
    const std::uint64_t mask = std::uint64_t{0xFFFF} << shift_;
    return updatePackageMsrs(access_, packages_, kSystemPowerLimitMsr,
                             [&](std::size_t package, std::uint64_t value) -> std::optional<std::uint64_t> {
                                 if (value & kLock) return std::nullopt;
                                 return (value & ~mask) | ((bitsOf(package) << shift_) & mask);
                             }) == MsrUpdate::Written;
}

bool PsysPowerLimit::reset() {
    // Without a snapshot there is nothing to put back, and that counts as success.
    if (!registerRead_) return true;
    if (!restorePackageMsrs(access_, packages_, kSystemPowerLimitMsr, std::uint64_t{0xFFFF} << shift_,
                            initialRaw_, [](std::uint64_t value) { return (value & kLock) != 0; }))
        return false;
    // Updated only after the restore succeeded, so a failed reset keeps showing the level last
    // set.
    currentLevel_ = initialLevel_;
    return true;
}

nlohmann::json PsysPowerLimit::getView() const {
    return powerSliderView(names_.id, names_.failureText, levels_, currentLevel_, names_.wholeWatts);
}

nlohmann::json PsysPowerLimit::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

CpuControlPsysPl1Pow::CpuControlPsysPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                           const PackageProcessors& packages)
    : PsysPowerLimit(access, config.getTauCalcAlgo(), 0,
                     {"cpu_psys_pl1_pow", "Get Psys Pl1 Power operation Failed",
                      "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL1 PWR",
                      "Error: MSR PSYS PL1 lock bit is set, cannot change limit",
                      "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL1 PWR", false},
                     packages) {
    // Only the units are needed for this list, so it is also built when the register read failed;
    // the PL2 list is not.
    if (!unitsValid()) return;
    levels_ = pl1PowerLevels(config, kRawLimit);
}

CpuControlPsysPl2Pow::CpuControlPsysPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                           const PackageProcessors& packages)
    : PsysPowerLimit(access, config.getTauCalcAlgo(), 32,
                     {"cpu_psys_pl2_pow", "Get Psys Pl2 Power operation Failed",
                      "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR",
                      "Error: MSR PSYS PL2 lock bit is set, cannot change limit",
                      "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR", true},
                     packages) {
    if (!registerRead()) return;  // a failed read leaves the list empty
    levels_ = pl2PowerLevels(config, kRawLimit);
}

// ---- time window ----

CpuControlPsysPl1Tau::CpuControlPsysPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config,
                                           const PackageProcessors& packages)
    : TimeWindowControl(access, config.getTauCalcAlgo(), "cpu_psys_pl1_tau",
                        "Get Psys PL1 Tau operation Failed") {
    // TauCalcAlgo 3 gives the computed list with (1 + Z).
    readPackageLimitWindow(kMsr, kLock, config.getPL1TauLevels(), false, packages);
}

// ---- PL4 ----

CpuControlPsysPl4Pow::CpuControlPsysPl4Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                           std::int32_t platformFamily, const PackageProcessors& packages)
    : access_(access), packages_(packages), platformFamily_(platformFamily) {
    const std::int64_t min = config.getPL4Min();
    const std::int64_t step = config.getPL4Step();
    std::int64_t count = 0;
    if (step > 0) {
        // The last step is left out: 100 to 130 W in steps of 10 gives count 3 and the entries
        // 100, 110 and 120. A maximum below the minimum gives none.
        count = std::clamp<std::int64_t>((config.getPL4Max() - min) / step, 0, kRawLimit);
    }
    if (GetPackagePowerSkuUnitMsr(config.getTauCalcAlgo(), &units_) != 1 || units_.powerUnit == 0) {
        return;
    }
    if (const auto values = readPackageMsrs(access_, packages_, kPl4Msr)) {
        supported_ = true;
        for (const std::uint64_t value : *values) initialRaw_.push_back(value & 0xFFFF);
        // The cast drops fractions of a watt, so raw 1001 at 0.125 W, which is 125.125 W, is kept
        // as 125. The snapshot still holds the exact raw value for reset.
        initialLevel_ = currentLevel_ =
            static_cast<std::int32_t>(static_cast<double>(initialRaw_.front()) * units_.powerUnit);
    }
    // Filled even when the register read failed; supported_ then makes setControl refuse every
    // level.
    for (std::int64_t i = 0; i < count; ++i) levels_.push_back(static_cast<double>(min + i * step));
}

bool CpuControlPsysPl4Pow::setControl(std::int32_t watts, const std::string& /*leaf*/) {
    const double raw = units_.powerUnit != 0 ? watts / units_.powerUnit : -1;
    if (!supported_ || levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    // The same store, write and roll back order as in setWatts, but the requested whole watts stay
    // as the level and are not recomputed from the raw value.
    const std::int32_t previous = currentLevel_;
    currentLevel_ = watts;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    return true;
}

bool CpuControlPsysPl4Pow::updateMSR() {
    if (!supported_) return false;
    const double raw = currentLevel_ / units_.powerUnit;
    if (!(raw >= 0 && raw < kRawLimit)) return false;
    // The cast rounds down to whole units: 100 W at 0.125 W is raw 800. No enable bit is added, as
    // all 16 bits carry the power.
    return writeField(static_cast<std::uint64_t>(raw));
}

bool CpuControlPsysPl4Pow::writeField(std::uint64_t bits) {
    return updatePackageMsrs(access_, packages_, kPl4Msr,
                             [&](std::size_t, std::uint64_t value) -> std::optional<std::uint64_t> {
                                 // Giving no value refuses the change, the way a set lock bit does
                                 // for the other limits.
                                 if (platformFamily_ == 1) return std::nullopt;
                                 return (value & ~0xFFFFull) | (bits & 0xFFFF);
                             }) == MsrUpdate::Written;
}

bool CpuControlPsysPl4Pow::reset() {
    // Platform family 1 is never written, so it has nothing to undo, and an unsupported control
    // has no snapshot; both report success.
    if (platformFamily_ == 1 || !supported_) return true;
    if (!restorePackageMsrs(access_, packages_, kPl4Msr, 0xFFFF, initialRaw_)) return false;
    currentLevel_ = initialLevel_;
    return true;
}

nlohmann::json CpuControlPsysPl4Pow::getView() const {
    return powerSliderView("cpu_psys_pl4_pow", "Get Psys Pl4 Power operation Failed", levels_, currentLevel_,
                           true);
}

nlohmann::json CpuControlPsysPl4Pow::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
