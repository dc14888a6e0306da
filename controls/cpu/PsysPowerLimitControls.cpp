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

constexpr std::uint64_t kLock = 1ull << 63;

}  // namespace

// ---- enable bits ----

PsysLimitStatus::PsysLimitStatus(PlexaAccess& access, unsigned shift, const char* id)
    : LimitStatusControl(id), access_(access), shift_(shift) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        return;
    }
    found(((*value >> shift_) & kLimitEnableBit) != 0);
}

bool PsysLimitStatus::writeEnable(bool enabled) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        return false;
    }
    if (*value & kLock) {
        return false;
    }
    const std::uint64_t bit = kLimitEnableBit << shift_;
    if (!access_.writeMsr(PlexaAccess::kAnyCpu, kSystemPowerLimitMsr,
                          enabled ? (*value | bit) : (*value & ~bit))) {
        return false;
    }
    return true;
}

CpuControlPsysPL1Status::CpuControlPsysPL1Status(PlexaAccess& access)
    : PsysLimitStatus(access, 0, "cpu_psys_pl1_sta") {}

CpuControlPsysPL2Status::CpuControlPsysPL2Status(PlexaAccess& access)
    : PsysLimitStatus(access, 32, "cpu_psys_pl2_sta") {}

// ---- power ----

PsysPowerLimit::PsysPowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names)
    : access_(access), shift_(shift), names_(names) {
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo, &units_) != 1 || units_.powerUnit == 0) {
        return;
    }
    unitsValid_ = true;
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        return;
    }
    registerRead_ = true;
    const std::uint64_t half = *value >> shift_;
    supported_ = enabledAtStart_ = (half & kLimitEnableBit) != 0;
    initialRaw_ = half & 0xFFFF;
    initialLevel_ = static_cast<double>(half & 0x7FFF) * units_.powerUnit;
    if (names_.wholeWatts) initialLevel_ = std::trunc(initialLevel_);
    currentLevel_ = initialLevel_;
}

bool PsysPowerLimit::setWatts(double watts) {
    const double raw = unitsValid_ ? watts / units_.powerUnit : -1;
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

bool PsysPowerLimit::updateMSR() {
    if (!unitsValid_) return false;
    const double raw = currentLevel_ / units_.powerUnit;
    if (!(raw >= 0 && raw < kRawLimit)) return false;
    return writeHalf(static_cast<std::uint64_t>(raw) | (writeDisabled_ ? 0 : kLimitEnableBit));
}

bool PsysPowerLimit::writeHalf(std::uint64_t bits) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        return false;
    }
    if (*value & kLock) {
        return false;
    }
    const std::uint64_t mask = std::uint64_t{0xFFFF} << shift_;
    if (!access_.writeMsr(PlexaAccess::kAnyCpu, kSystemPowerLimitMsr,
                          (*value & ~mask) | ((bits << shift_) & mask))) {
        return false;
    }
    return true;
}

void PsysPowerLimit::reset() {
    if (!registerRead_) return;
    // A limit found disabled stays disabled: this and every later write leaves its enable bit clear.
    if (!enabledAtStart_) writeDisabled_ = true;
    if (writeHalf(initialRaw_)) currentLevel_ = initialLevel_;
}

nlohmann::json PsysPowerLimit::getView() const {
    return powerSliderView(names_.id, names_.failureText, levels_, currentLevel_, names_.wholeWatts);
}

nlohmann::json PsysPowerLimit::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

CpuControlPsysPl1Pow::CpuControlPsysPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config)
    : PsysPowerLimit(access, config.getTauCalcAlgo(), 0,
                     {"cpu_psys_pl1_pow", "Get Psys Pl1 Power operation Failed",
                      "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL1 PWR",
                      "Error: MSR PSYS PL1 lock bit is set, cannot change limit",
                      "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL1 PWR", false}) {
    if (!unitsValid()) return;
    levels_ = pl1PowerLevels(config, kRawLimit);
}

CpuControlPsysPl2Pow::CpuControlPsysPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config)
    : PsysPowerLimit(access, config.getTauCalcAlgo(), 32,
                     {"cpu_psys_pl2_pow", "Get Psys Pl2 Power operation Failed",
                      "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR",
                      "Error: MSR PSYS PL2 lock bit is set, cannot change limit",
                      "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR", true}) {
    if (!registerRead()) return;  // a failed read leaves the list empty
    levels_ = pl2PowerLevels(config, kRawLimit);
}

// ---- time window ----

CpuControlPsysPl1Tau::CpuControlPsysPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config)
    : TimeWindowControl(access, config.getTauCalcAlgo(), "cpu_psys_pl1_tau",
                        "Get Psys PL1 Tau operation Failed") {
    // TauCalcAlgo 3 gives the computed list with (1 + Z).
    readLimitWindow(kMsr, config.getPL1TauLevels(), false);
}

bool CpuControlPsysPl1Tau::writeField(std::uint64_t bits) {
    return writeLimitField(kMsr, bits, kLock);
}

// ---- PL4 ----

CpuControlPsysPl4Pow::CpuControlPsysPl4Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                                           std::int32_t platformFamily)
    : access_(access), platformFamily_(platformFamily) {
    const std::int64_t min = config.getPL4Min();
    const std::int64_t step = config.getPL4Step();
    std::int64_t count = 0;
    if (step > 0) {
        count = std::clamp<std::int64_t>((config.getPL4Max() - min) / step, 0, kRawLimit);
    }
    if (GetPackagePowerSkuUnitMsr(config.getTauCalcAlgo(), &units_) != 1 || units_.powerUnit == 0) {
        return;
    }
    if (const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kPl4Msr)) {
        supported_ = true;
        initialRaw_ = *value & 0xFFFF;
        initialLevel_ = currentLevel_ =
            static_cast<std::int32_t>(static_cast<double>(*value & 0xFFFF) * units_.powerUnit);
    }
    for (std::int64_t i = 0; i < count; ++i) levels_.push_back(static_cast<double>(min + i * step));
}

bool CpuControlPsysPl4Pow::setControl(std::int32_t watts, const std::string& /*leaf*/) {
    const double raw = units_.powerUnit != 0 ? watts / units_.powerUnit : -1;
    if (!supported_ || levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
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

bool CpuControlPsysPl4Pow::updateMSR() {
    if (!supported_) return false;
    const double raw = currentLevel_ / units_.powerUnit;
    if (!(raw >= 0 && raw < kRawLimit)) return false;
    return writeField(static_cast<std::uint64_t>(raw));
}

bool CpuControlPsysPl4Pow::writeField(std::uint64_t bits) {
    const auto value = readControlMsr(access_, PlexaAccess::kAnyCpu, kPl4Msr);
    if (!value) {
        return false;
    }
    if (platformFamily_ == 1) {
        return false;
    }
    if (!access_.writeMsr(PlexaAccess::kAnyCpu, kPl4Msr, (*value & ~0xFFFFull) | (bits & 0xFFFF))) {
        return false;
    }
    return true;
}

void CpuControlPsysPl4Pow::reset() {
    if (platformFamily_ == 1 || !supported_) return;
    if (writeField(initialRaw_)) currentLevel_ = initialLevel_;
}

nlohmann::json CpuControlPsysPl4Pow::getView() const {
    return powerSliderView("cpu_psys_pl4_pow", "Get Psys Pl4 Power operation Failed", levels_, currentLevel_,
                           true);
}

nlohmann::json CpuControlPsysPl4Pow::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
