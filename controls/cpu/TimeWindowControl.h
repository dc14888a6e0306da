#pragma once
// A DropDown of the time-window level list, written into bits 23:17 of a power-limit register. The
// derived control says where the register lies (writeField) and reads it at construction.

#include <cstdint>
#include <string>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"
#include "controls/cpu/TimeWindowLevels.h"

namespace vorn {

class PlexaAccess;

class TimeWindowControl : public ICpuControl {
  public:
    // An entry index of the list; false when refused or not written (the index stays).
    bool setControl(std::int32_t index, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes bits 23:17 back as construction found them, whether or not they matched a level.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    const TimeWindowLevels& list() const { return list_; }
    int currentIndex() const { return currentIndex_; }
    int initialIndex() const { return initialIndex_; }

  protected:
    // `commandInfo` names the control in its view; `failureText` is its current level without a list.
    TimeWindowControl(PlexaAccess& access, int tauCalcAlgo, const char* commandInfo, const char* failureText);

    // Bits 23:17 (in place, the rest zero) into the register; false when not written.
    virtual bool writeField(std::uint64_t bits) = 0;
    // Bits 23:17 back as construction found them; false when not written.
    virtual bool restoreField() { return writeField(initialRaw_); }

    // The window (bits 23:17, the layout of MSR_PACKAGE_POWER_LIMIT) of power-limit register `msr`
    // of every package of `packages`: reads the registers and the power units and makes the list
    // (from the first package's window). A register that cannot be read leaves the control
    // unsupported; units that cannot be had leave it without levels. A register with a bit of
    // `lock` set is never changed. Answers the first package's value when the list was made.
    std::optional<std::uint64_t> readPackageLimitWindow(std::uint32_t msr, std::uint64_t lock, int tauLevels,
                                                        bool directFor3, const PackageProcessors& packages);
    // The same bits into every package's register, or into none (one of them locked, above all).
    bool writePackageLimitField(std::uint64_t bits);
    // Each package's bits as found back into its register; a locked one counts as put back when it
    // still holds them.
    bool restorePackageLimitField();

    PlexaAccess& access_;
    PackageProcessors packages_ = anyPackage();
    std::uint32_t windowMsr_ = 0;
    std::uint64_t windowLock_ = 0;
    std::vector<std::uint64_t> packageRaw_;  // bits 23:17 of each package as found, in place
    int tauCalcAlgo_;
    bool supported_ = false;
    std::uint64_t initialRaw_ = 0;  // bits 23:17 as found, in place
    int initialIndex_ = 0;
    int currentIndex_ = 0;
    TimeWindowLevels list_;

  private:
    const char* commandInfo_;
    const char* failureText_;
};

}  // namespace vorn
