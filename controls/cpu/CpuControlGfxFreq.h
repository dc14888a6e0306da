#pragma once
// The integrated graphics frequency limit (control id cpu_gfx_freq): a DropDown of 0 (no limit)
// and the frequencies from RPn up to RP0 in steps of 50 MHz, applied through the frequency
// library's graphics P-state limit.

#include <cstdint>
#include <string>
#include <vector>

#include "controls/cpu/ICpuControl.h"

namespace vorn {

class CpuControlGfxFreq : public ICpuControl {
  public:
    static constexpr std::uint32_t kStepMhz = 50;

    // Reads the capability (RP0, RPn) and the limit in force. A capability or limit that cannot be
    // read, or RP0 below RPn, leaves the control unsupported.
    explicit CpuControlGfxFreq(std::uint16_t core = 0);

    // An index of the list; false when unsupported, refused or not written (the level stays).
    bool setControl(std::int32_t index, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes the limit read at construction back when another one was set since.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    // Writes the current limit; true when the library took it.
    bool updateMSR() override;

    const std::vector<std::uint32_t>& frequencies() const { return frequencies_; }
    std::uint32_t currentLevel() const { return currentLevel_; }
    // Why construction left the control unsupported; empty otherwise.
    const std::string& failureText() const { return failureText_; }

  private:
    // The list entry a limit shows: the step at or below it, 0 outside RPn to RP0.
    std::uint32_t shownLevel(std::uint32_t limit) const;

    std::uint16_t core_;
    bool supported_ = false;
    std::uint32_t rpn_ = 0;
    std::uint32_t rp0_ = 0;
    std::vector<std::uint32_t> frequencies_;
    std::uint32_t initialLimit_ = 0;  // MHz as read, 0 for none
    std::uint32_t limit_ = 0;         // MHz last written
    std::uint32_t currentLevel_ = 0;  // the list entry shown
    std::string failureText_;
};

}  // namespace vorn
