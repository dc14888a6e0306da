#pragma once
// A DropDown of the time-window level list, written into bits 23:17 of a power-limit register. The
// derived control says where the register lies (writeField) and reads it at construction.

#include <cstdint>
#include <string>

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
    void reset() override;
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

    // The window of a power-limit MSR (bits 23:17, the layout of MSR_PACKAGE_POWER_LIMIT): reads
    // the register and the power units and makes the list. An unreadable register leaves the
    // control unsupported; units that cannot be had leave it without levels. Answers the
    // register's value when the list was made.
    std::optional<std::uint64_t> readLimitWindow(std::uint32_t msr, int tauLevels, bool directFor3);
    // Bits 23:17 into `msr`, the rest as read; nothing while a bit of `lock` is set in the register.
    bool writeLimitField(std::uint32_t msr, std::uint64_t bits, std::uint64_t lock = 0);

    PlexaAccess& access_;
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
