#pragma once
// The enable bit of a power limit: a DropDown of "Enable" (level 0) and "Disable" (1). The derived
// control says where the bit lives (writeEnable), reads it at construction (found) and again for
// every description (registerEnabled): the power controls set the bit with every write, so the
// leaf shows what the register holds, not what was last asked of it.

#include <cstdint>
#include <optional>
#include <string>

#include "controls/cpu/ICpuControl.h"

namespace vorn {

class LimitStatusControl : public ICpuControl {
  public:
    // 0 or 1; false when refused, locked or not written (the level stays).
    bool setControl(std::int32_t level, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes the enable bit back as construction found it.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    std::int32_t currentLevel() const { return currentLevel_; }

  protected:
    explicit LimitStatusControl(const char* id) : id_(id) {}

    // Construction read the register: `enabled` is its enable bit.
    void found(bool enabled);
    // The enable bit as construction found it.
    bool foundEnabled() const { return initialLevel_ == 0; }
    // Sets or clears the enable bit in the register; false when locked or not written.
    virtual bool writeEnable(bool enabled) = 0;
    // The enable bit back as construction found it; false when locked or not written.
    virtual bool restoreEnable();
    // The enable bit the register holds now; nothing when it cannot be read.
    virtual std::optional<bool> registerEnabled() const = 0;

  private:
    const char* id_;
    bool supported_ = false;
    std::int32_t initialLevel_ = 0;
    std::int32_t currentLevel_ = 0;
};

}  // namespace vorn
