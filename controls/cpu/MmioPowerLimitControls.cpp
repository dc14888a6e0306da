/*
 * Three kinds of control change separate bits of one memory-mapped power-limit register. Each
 * constructor finds the base address, reads the register and keeps what it found; an early return
 * leaves flags unset that later calls test. Writes read the register again first and carry over
 * the bits outside the control's own field. Level writes by the power controls also set the enable
 * bit that the status controls manage, which is why those read the register again when described.
 */
#include "controls/cpu/MmioPowerLimitControls.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/PowerLimitSlider.h"
#include "hardware/PlexaAccess.h"

namespace vorn {
namespace {

// Folds a failed lookup and a zero address into one result, 0, which the constructors treat as "no
// register" and stop on.
std::uint64_t mchBar() {
    std::uint64_t base = 0;
    if (GetMCHBarAddress(&base) != 1 || base == 0) {
        return 0;
    }
    return base;
}

// Units of TauCalcAlgo, or false when they cannot be read or are undefined.
bool fetchUnits(int tauCalcAlgo, PowerSkuUnits& units) {
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo, &units) != 1) {
        return false;
    }
    // A power unit of 0 would otherwise become a divisor when watts are converted to a raw value.
    if (units.energyUnit == 0 || units.powerUnit == 0 || units.timeUnit == 0) {
        return false;
    }
    return true;
}

}  // namespace

// ---- power ----

MmioPowerLimit::MmioPowerLimit(PlexaAccess& access, int tauCalcAlgo, MmioLimitField field, Names names)
    : access_(access), field_(field), names_(names) {
    base_ = mchBar();
    if (base_ == 0) return;
    if (!fetchUnits(tauCalcAlgo, units_)) return;
    unitsValid_ = true;
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    if (!value) {
        // Unsupported at 0 W; a request may still enable the limit.
        return;
    }
    registerRead_ = true;
    // A limit found disabled reports unsupported, yet setControl tests readyForLevels instead, so
    // a level can still be written and enables it.
    supported_ = (*value & kLimitEnableBit) != 0;
    // Keeps the enable bit with the power so that reset can restore a disabled limit as disabled;
    // the level below leaves that bit out. With a power unit of 0.125 W, 0x83E8 is kept whole,
    // while its power part 0x3E8 (1000) gives 125 W.
    initialRaw_ = *value & 0xFFFF;
    initialLevel_ = currentLevel_ =
        static_cast<std::int32_t>(static_cast<double>(*value & 0x7FFF) * units_.powerUnit);
}

bool MmioPowerLimit::setControl(std::int32_t watts, const std::string& /*leaf*/) {
    // The -1 stands for "not ready" and fails the raw range check below, which also keeps an unset
    // power unit from being used as a divisor.
    const double raw = readyForLevels() ? watts / units_.powerUnit : -1;
    // The empty test must come first, since front and back need at least one entry. The raw check
    // is separate from the list range: at 0.125 W per unit, 4096 W would need 32768, one more than
    // 15 bits hold.
    if (levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        return false;
    }
    const std::int32_t previous = currentLevel_;
    currentLevel_ = watts;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    return true;
}

// Checks readiness and the raw range itself because it can be called without setControl, with the
// level that construction or a reset left. The cast drops any fraction of a power unit.
bool MmioPowerLimit::updateMSR() {
    if (!readyForLevels()) return false;
    const double raw = currentLevel_ / units_.powerUnit;
    if (!(raw >= 0 && raw < kRawLimit)) return false;
    // Every write enables the limit, also after a reset of a limit found disabled.
    return writeLimitBits(static_cast<std::uint64_t>(raw) | kLimitEnableBit);
}

bool MmioPowerLimit::writeLimitBits(std::uint64_t bits) {
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    if (!value) {
        return false;
    }
    // The lock position is relative to the bytes accessed: bit 63 of the 8-byte PL1 access, bit 31
    // of the 4-byte PL2 access.
    if ((*value >> field_.lockBit) & 1) {
        return false;
    }
    if (!writeControlMmio(access_, base_, field_.offset, field_.size,
                          (*value & ~0xFFFFull) | (bits & 0xFFFF))) {
        return false;
    }
    return true;
}

bool MmioPowerLimit::reset() {
    // Tests registerRead_ and not supported_, because a limit found disabled may have been enabled
    // since and must be put back too.
    if (!registerRead_) return true;
    if (!writeLimitBits(initialRaw_)) {
        // A locked register still as found has nothing to put back.
        const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
        if (!value || (*value & 0xFFFF) != (initialRaw_ & 0xFFFF)) return false;
    }
    // Reached after a successful write or when the register already holds the found bits, so level
    // and register agree in both cases.
    currentLevel_ = initialLevel_;
    return true;
}

nlohmann::json MmioPowerLimit::getView() const {
    return powerSliderView(names_.id, names_.failureText, levels_, currentLevel_, true);
}

nlohmann::json MmioPowerLimit::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

CpuControlMmioPl1Pow::CpuControlMmioPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config)
    : MmioPowerLimit(access, config.getTauCalcAlgo(), kMmioPl1Field,
                     {"cpu_mmio_pl1_pow", "Get MMIO Pl1 Power operation Failed",
                      "ReadMMIOStored operation failed for MMIO_TURBO_POWER_LIMIT_1",
                      "Error: MMIOPL1 lock bit is set, cannot change limit"}) {
    // Readiness needs the base address and the units but not a successful register read, so the
    // level list is filled even when that read failed.
    if (!readyForLevels()) return;
    levels_ = pl1PowerLevels(config, kRawLimit);
}

CpuControlMmioPl2Pow::CpuControlMmioPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config)
    : MmioPowerLimit(access, config.getTauCalcAlgo(), kMmioPl2Field,
                     {"cpu_mmio_pl2_pow", "Get MMIO Pl2 Power operation Failed",
                      "ReadMMIOStored operation failed for MMIO_TURBO_POWER_LIMIT_2",
                      "Error: MMIOPL2 lock bit is set, cannot change limit"}) {
    if (!readyForLevels()) return;
    levels_ = pl2PowerLevels(config, kRawLimit);
}

// ---- time window ----

CpuControlMmioPl1Tau::CpuControlMmioPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config)
    : TimeWindowControl(access, config.getTauCalcAlgo(), "cpu_mmio_pl1_tau",
                        "Operation MMIO Pl1 Tau Levels Failed") {
    base_ = mchBar();
    if (base_ == 0) return;
    PowerSkuUnits units{};
    if (!fetchUnits(tauCalcAlgo_, units)) return;
    // Four bytes are enough for the window field and keep the PL2 dword out of every access made
    // here.
    if (const auto value = readControlMmio(access_, base_, kMmioPowerLimit, 4)) {
        supported_ = true;
        initialRaw_ = *value & TimeWindowLevels::kFieldMask;
        const auto unitRegister = readControlMsr(access_, PlexaAccess::kAnyCpu, kPowerUnitMsr);
        // Takes bits 19:16 of the unit register, so 0xA0E03 gives 10. An unreadable register gives
        // 0 and does not make the control unsupported.
        const int y0 = unitRegister ? static_cast<int>((*unitRegister >> 16) & 0xF) : 0;
        list_ = TimeWindowLevels::make(tauCalcAlgo_, config.getPL1TauLevels(), units.timeUnit, y0);
        // Both indexes start at the entry decoded from the register, so the list has to be built
        // first.
        initialIndex_ = currentIndex_ = list_.decode(tauCalcAlgo_, *value);
    }
}

// Merges only the bits under kFieldMask into the current dword, so PL1 power and its enable bit
// are written back as read. There is no lock test here, unlike in the power and enable writes.
bool CpuControlMmioPl1Tau::writeField(std::uint64_t bits) {
    const auto value = readControlMmio(access_, base_, kMmioPowerLimit, 4);
    if (!value) {
        return false;
    }
    const std::uint64_t updated =
        (*value & ~TimeWindowLevels::kFieldMask) | (bits & TimeWindowLevels::kFieldMask);
    if (!writeControlMmio(access_, base_, kMmioPowerLimit, 4, updated)) {
        return false;
    }
    return true;
}

// ---- enable bits ----

MmioLimitStatus::MmioLimitStatus(PlexaAccess& access, MmioLimitField field, const char* id)
    : LimitStatusControl(id), access_(access), field_(field) {
    base_ = mchBar();
    if (base_ == 0) return;
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    if (!value) {
        return;
    }
    // Called last, since it marks the control supported; each earlier return leaves it
    // unsupported.
    found((*value & kLimitEnableBit) != 0);
}

bool MmioLimitStatus::writeEnable(bool enabled) {
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    if (!value) {
        return false;
    }
    if ((*value >> field_.lockBit) & 1) {
        return false;
    }
    // Changes the enable bit alone, so the power value stays in the register while the limit is
    // off and applies again once it is enabled.
    if (!writeControlMmio(access_, base_, field_.offset, field_.size,
                          enabled ? (*value | kLimitEnableBit) : (*value & ~kLimitEnableBit))) {
        return false;
    }
    return true;
}

bool MmioLimitStatus::restoreEnable() {
    if (LimitStatusControl::restoreEnable()) return true;
    // A locked register still as found has nothing to put back.
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    // Succeeds after a failed write only if the bit already equals the found one; an unreadable
    // register counts as failure.
    return value && ((*value & kLimitEnableBit) != 0) == foundEnabled();
}

// An empty result makes getView fall back to the last level it kept.
std::optional<bool> MmioLimitStatus::registerEnabled() const {
    const auto value = readControlMmio(access_, base_, field_.offset, field_.size);
    if (!value) return std::nullopt;
    return (*value & kLimitEnableBit) != 0;
}

// Uses the same field as CpuControlMmioPl1Pow, whose level writes set this enable bit as well.
CpuControlMmioPL1Status::CpuControlMmioPL1Status(PlexaAccess& access)
    : MmioLimitStatus(access, kMmioPl1Field, "cpu_mmio_pl1_sta") {}

// Works on the upper dword only, the same access as CpuControlMmioPl2Pow.
CpuControlMmioPL2Status::CpuControlMmioPL2Status(PlexaAccess& access)
    : MmioLimitStatus(access, kMmioPl2Field, "cpu_mmio_pl2_sta") {}

}  // namespace vorn
