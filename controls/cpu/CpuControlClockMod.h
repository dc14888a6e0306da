#pragma once
// On-demand clock modulation of one logical core (control id cpu_od_clk_mod): IA32_CLOCK_MODULATION
// (0x19A) of the core's processor, offered as duty cycles in percent.

#include <cstdint>
#include <string>
#include <vector>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"

namespace vorn {

class PlexaAccess;

class CpuControlClockMod : public ICpuControl {
  public:
    static constexpr std::uint32_t kMsr = 0x19A;

    // Reads CPUID leaf 6 (the extended 4-bit duty field, EAX bit 5) and the register on the
    // core's processor. A failed register read leaves the control unsupported at level 0.
    CpuControlClockMod(std::uint16_t core, PlexaAccess& access, ProcessorOfCore processorOf);

    // Takes a level of the list only; false when refused or not written (the level stays).
    bool setControl(double level, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes back the low half found at construction; nothing when that read failed.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    // Enable bit 4 and the duty index of the current level; level 0 clears bits 4:0 only, any
    // other level writes bits 31:5 of the low half as 0.
    bool updateMSR() override;

    bool extended() const { return extended_; }
    const std::vector<double>& levels() const { return levels_; }
    double currentLevel() const { return currentLevel_; }

  private:
    int levelIndex(double level) const;

    std::uint16_t core_;
    PlexaAccess& access_;
    ProcessorOfCore processorOf_;
    bool supported_ = false;
    bool extended_ = false;
    double currentLevel_ = 0;
    double initialLevel_ = 0;
    int levelCount_ = 8;
    double step_ = 12.5;
    std::vector<double> levels_;
    std::uint32_t initialLow_ = 0;  // the low half found at construction
};

}  // namespace vorn
