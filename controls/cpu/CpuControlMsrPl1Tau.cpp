#include "controls/cpu/CpuControlMsrPl1Tau.h"

#include <nlohmann/json.hpp>

#include "app/AppTrace.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/ControlRegisters.h"
#include "readers/cpu/PlexaAccess.h"

namespace vorn {

CpuControlMsrPl1Tau::CpuControlMsrPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config)
    : access_(access),
      tauCalcAlgo_(config.getTauCalcAlgo()),
      pl1TauMin_(config.getPL1TauMin()),
      pl1TauMax_(config.getPL1TauMax()),
      pl1TauStep_(config.getPL1TauStep()),
      pl1TauLevels_(config.getPL1TauLevels()) {
    const auto value = readControlMsr(access_, kAnyCpu, kMsr);
    if (!value) {
        // Unsupported with its failure text; a value never read is never written back.
        appTrace(__func__, __LINE__, "Error: reading from MSR_PACKAGE_POWER_LIMIT failed");
        return;
    }
    supported_ = true;
    initialRaw_ = *value & TimeWindowLevels::kFieldMask;
    if (GetPackagePowerSkuUnitMsr(tauCalcAlgo_, &units_) != 1) {
        appTrace(__func__, __LINE__, "Power SKU read failure");
        return;
    }
    if (units_.energyUnit == 0 || units_.powerUnit == 0 || units_.timeUnit == 0) {
        appTrace(__func__, __LINE__, "undefined units");
        return;
    }
    const auto unitRegister = readControlMsr(access_, kAnyCpu, kUnitMsr);
    const int y0 = unitRegister ? static_cast<int>((*unitRegister >> 16) & 0xF) : 0;
    list_ = TimeWindowLevels::make(tauCalcAlgo_, pl1TauLevels_, units_.timeUnit, y0);
    pl1TauMin_ = list_.direct ? list_.tauMin : pl1TauMin_;
    pl1TauStep_ = list_.direct ? list_.tauStep : pl1TauStep_;
    pl1TauMax_ = list_.tauMax;
    initialIndex_ = currentIndex_ = list_.decode(tauCalcAlgo_, *value);
    appTrace(__func__, __LINE__, "PL1TAU setup complete");
}

bool CpuControlMsrPl1Tau::setControl(std::int32_t index, const std::string& /*leaf*/) {
    if (!supported_) return false;
    if (index < 0 || static_cast<std::size_t>(index) >= list_.levels.size()) {
        appTrace(__func__, __LINE__, "received invalid level value = " + std::to_string(index));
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

bool CpuControlMsrPl1Tau::updateMSR() {
    if (!supported_) return false;
    const auto bits = list_.encode(tauCalcAlgo_, currentIndex_);
    if (!bits) return false;
    switch (replaceMsrBits(access_, kAnyCpu, kMsr, TimeWindowLevels::kFieldMask, *bits)) {
        case MsrUpdate::Written:
            return true;
        case MsrUpdate::ReadFailed:
            appTrace(__func__, __LINE__, "Error: reading from MSR_PACKAGE_POWER_LIMIT failed");
            return false;
        case MsrUpdate::WriteFailed:
            appTrace(__func__, __LINE__, "Error: write to MSR_PACKAGE_POWER_LIMIT failed");
            return false;
    }
    return false;
}

void CpuControlMsrPl1Tau::reset() {
    if (!supported_) return;
    switch (replaceMsrBits(access_, kAnyCpu, kMsr, TimeWindowLevels::kFieldMask, initialRaw_)) {
        case MsrUpdate::Written:
            currentIndex_ = initialIndex_;
            return;
        case MsrUpdate::ReadFailed:
            appTrace(__func__, __LINE__, "Error: reading from MSR_PACKAGE_POWER_LIMIT failed");
            return;
        case MsrUpdate::WriteFailed:
            appTrace(__func__, __LINE__, "Error: write to MSR_PACKAGE_POWER_LIMIT failed");
            return;
    }
}

nlohmann::json CpuControlMsrPl1Tau::getView() const {
    nlohmann::json view = {
        {"commandInfo", "cpu_msr_pl1_tau"}, {"Action", "DropDown"}, {"DropDownValue", list_.levels}};
    if (list_.levels.empty()) {
        view["currentLevel"] = "Get Msr Pl1 Tau operation Failed";
    } else {
        view["currentLevel"] = list_.levels[static_cast<std::size_t>(currentIndex_)];
    }
    view["ButtonName"] = "Set";
    return view;
}

nlohmann::json CpuControlMsrPl1Tau::getCurrentLevel() const {
    return nullptr;
}

}  // namespace vorn
