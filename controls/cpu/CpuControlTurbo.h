#pragma once
// Turbo of one logical core (control id cpu_turbo): bit 38 (turbo disengage) of IA32_MISC_ENABLE
// (0x1A0) on the core's processor, offered as "Enable" (entry 0) and "Disable".

#include <cstdint>
#include <string>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"

namespace vorn {

class PlexaAccess;

class CpuControlTurbo : public ICpuControl {
  public:
    static constexpr std::uint32_t kMsr = 0x1A0;
    static constexpr std::uint64_t kDisableBit = 1ull << 38;

    // A failed read leaves the control unsupported, shown as "Disable".
    CpuControlTurbo(std::uint16_t core, PlexaAccess& access, ProcessorOfCore processorOf);

    // Entry 0 enables turbo, every other entry disables it; false when unsupported or not written
    // (the level stays).
    bool setControl(std::int32_t level, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes bit 38 back as construction found it; nothing when that read failed.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    bool enabled() const { return enabled_; }

  private:
    std::uint16_t core_;
    PlexaAccess& access_;
    ProcessorOfCore processorOf_;
    bool supported_ = false;
    bool enabled_ = false;
    int initialDisableBit_ = 1;
};

}  // namespace vorn
