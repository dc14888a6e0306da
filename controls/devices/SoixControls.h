#pragma once
// The S0ix LTR-ignore controls ("soix_ltr_ignore"): one drop-down per chipset IP block ("LTR
// Ignore", "LTR Ignore Reset") that sets or clears the block's bit of the power-management
// controller's LTR-ignore register (PWRM + 0x30C) through the PMC library.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "controls/ControlPlan.h"

namespace vorn {

// Leaf id → IP index (its position in SoixBlockerNames, also its bit in the register).
extern std::map<std::string, std::int32_t> nameIp;
// IP index → the block's state: 0 LTR ignored, 1 (eLtrIgnoreReset) not ignored. Guarded, like
// every control's state, by controlsMutex().
extern std::map<std::int32_t, std::int32_t> ctrlStatus;

class SoixControls {
  public:
    static constexpr std::int32_t eLtrIgnore = 0;
    static constexpr std::int32_t eLtrIgnoreReset = 1;

    static SoixControls& getInstance();

    // Starts the PMC library and reads every block's bit: what a reset brings back. A block
    // whose bit cannot be read keeps its default (ignored for "soix_me", not ignored otherwise).
    void init();
    // Checks every element of the "soix_ltr_ignore" entries of a set request (level 0 "LTR
    // Ignore", 1 "LTR Ignore Reset") into their writes, or refuses the first unknown block or
    // other level; nothing is written here.
    ControlPlan planControl(const nlohmann::json& params);
    // planControl, then its writes: the accepted answer, or the refusal with nothing written.
    nlohmann::json setControl(const nlohmann::json& params);
    // True when the register write succeeded; the block's state follows only then.
    bool setControlForIP(std::int32_t ipType, std::int32_t operation);
    // Every block back to the state `init` found, index 0 first, one write each.
    void resetAll();
    nlohmann::json getLeafView(const std::string& leaf) const;

  private:
    SoixControls();

    std::map<std::int32_t, std::int32_t> found_;  // the state at init (or the defaults)
};

}  // namespace vorn
