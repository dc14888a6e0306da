#include "controls/cpu/PsysPowerLimitControls.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/AppTrace.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/PowerLimitSlider.h"
#include "hardware/PlexaAccess.h"

namespace vorn {
namespace {

constexpr std::uint64_t kLock = 1ull << 63;

}  // namespace

// ---- enable bits ----

PsysLimitStatus::PsysLimitStatus(PlexaAccess& access, unsigned shift, const char* id, const char* lockedText)
    : LimitStatusControl(id), access_(access), shift_(shift), lockedText_(lockedText) {
    const auto value = readControlMsr(access_, kControlAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        appTrace(__func__, __LINE__, "Error read MSR_SYSTEM_POWER_LIMIT for PL1");
        return;
    }
    found(((*value >> shift_) & kLimitEnableBit) != 0);
}

bool PsysLimitStatus::writeEnable(bool enabled) {
    const auto value = readControlMsr(access_, kControlAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        appTrace(__func__, __LINE__, "Error read MSR_SYSTEM_POWER_LIMIT for PL1");
        return false;
    }
    if (*value & kLock) {
        appTrace(__func__, __LINE__, lockedText_);
        return false;
    }
    const std::uint64_t bit = kLimitEnableBit << shift_;
    if (!access_.writeMsr(kControlAnyCpu, kSystemPowerLimitMsr, enabled ? (*value | bit) : (*value & ~bit))) {
        appTrace(__func__, __LINE__, "Error write MSR_SYSTEM_POWER_LIMIT for PL1");
        return false;
    }
    return true;
}

CpuControlPsysPL1Status::CpuControlPsysPL1Status(PlexaAccess& access)
    : PsysLimitStatus(access, 0, "cpu_psys_pl1_sta", "Error: MSR PSYS lock bit is set, cannot change limit") {
}

CpuControlPsysPL2Status::CpuControlPsysPL2Status(PlexaAccess& access)
    : PsysLimitStatus(access, 32, "cpu_psys_pl2_sta",
                      "Error: MSR Psys lock bit is set, cannot change limit") {
    appTrace(__func__, __LINE__, "PSYSPL2Status setup complete");
}

// ---- power ----

PsysPowerLimit::PsysPowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names)
    : access_(access), shift_(shift), names_(names) {
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo, &units_) != 1 || units_.powerUnit == 0) {
        appTrace(__func__, __LINE__, "Units reading failure");
        return;
    }
    unitsValid_ = true;
    const auto value = readControlMsr(access_, kControlAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        appTrace(__func__, __LINE__, names_.readFailure);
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
        appTrace(__func__, __LINE__, "received invalid level value = " + std::to_string(watts));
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
    const auto value = readControlMsr(access_, kControlAnyCpu, kSystemPowerLimitMsr);
    if (!value) {
        appTrace(__func__, __LINE__, names_.readFailure);
        return false;
    }
    if (*value & kLock) {
        appTrace(__func__, __LINE__, names_.lockedText);
        return false;
    }
    const std::uint64_t mask = std::uint64_t{0xFFFF} << shift_;
    if (!access_.writeMsr(kControlAnyCpu, kSystemPowerLimitMsr,
                          (*value & ~mask) | ((bits << shift_) & mask))) {
        appTrace(__func__, __LINE__, names_.writeFailure);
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
    appTrace(__func__, __LINE__, "PSYSPL1POW setup complete");
}

CpuControlPsysPl2Pow::CpuControlPsysPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config)
    : PsysPowerLimit(access, config.getTauCalcAlgo(), 32,
                     {"cpu_psys_pl2_pow", "Get Psys Pl2 Power operation Failed",
                      "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR",
                      "Error: MSR PSYS PL2 lock bit is set, cannot change limit",
                      "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL2 PWR", true}) {
    if (!registerRead()) return;  // a failed read leaves the list empty
    levels_ = pl2PowerLevels(config, kRawLimit);
    appTrace(__func__, __LINE__, "PSYSPL2POW setup complete");
}

// ---- time window ----

CpuControlPsysPl1Tau::CpuControlPsysPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config)
    : TimeWindowControl(access, config.getTauCalcAlgo(), "cpu_psys_pl1_tau",
                        "Get Psys PL1 Tau operation Failed") {
    // TauCalcAlgo 3 gives the computed list with (1 + Z).
    if (readPackageLimitWindow(config.getPL1TauLevels(), false)) {
        appTrace(__func__, __LINE__, "PSYSPL1TAU setup complete");
    }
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
    } else {
        appTrace(__func__, __LINE__, "Error : _PL4Step is Zero");
    }
    if (GetPackagePowerSkuUnitMsr(config.getTauCalcAlgo(), &units_) != 1 || units_.powerUnit == 0) {
        appTrace(__func__, __LINE__, "Units reading failure");
        return;
    }
    if (const auto value = readControlMsr(access_, kControlAnyCpu, kPl4Msr)) {
        supported_ = true;
        initialRaw_ = *value & 0xFFFF;
        initialLevel_ = currentLevel_ =
            static_cast<std::int32_t>(static_cast<double>(*value & 0xFFFF) * units_.powerUnit);
    } else {
        appTrace(__func__, __LINE__, "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL4 PWR");
    }
    for (std::int64_t i = 0; i < count; ++i) levels_.push_back(static_cast<double>(min + i * step));
    appTrace(__func__, __LINE__, "PSYSPL4POW setup complete");
}

bool CpuControlPsysPl4Pow::setControl(std::int32_t watts, const std::string& /*leaf*/) {
    const double raw = units_.powerUnit != 0 ? watts / units_.powerUnit : -1;
    if (!supported_ || levels_.empty() || !(watts >= levels_.front() && watts <= levels_.back()) ||
        !(raw >= 0 && raw < kRawLimit)) {
        appTrace(__func__, __LINE__, "received invalid level value = " + std::to_string(watts));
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
    const auto value = readControlMsr(access_, kControlAnyCpu, kPl4Msr);
    if (!value) {
        appTrace(__func__, __LINE__, "Failed to read MSR_SYSTEM_POWER_LIMIT for Psys PL4 PWR");
        return false;
    }
    if (platformFamily_ == 1) {
        appTrace(__func__, __LINE__, "No support for for Psys PL4 PWR");
        return false;
    }
    if (!access_.writeMsr(kControlAnyCpu, kPl4Msr, (*value & ~0xFFFFull) | (bits & 0xFFFF))) {
        appTrace(__func__, __LINE__, "Failed to write MSR_SYSTEM_POWER_LIMIT for Psys PL4 PWR");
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
