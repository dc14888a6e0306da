#pragma once
// The power-delivery test settings (control id cpu_pmax): the active duration "cpu_pd_act_dur"
// (1 to 100), the idle duration "cpu_pd_idle_dur" and the start delay "cpu_pd_start_delay" (0 to
// 100 each). Three process-wide values; no hardware is written.

#include <cstdint>
#include <string>

#include "controls/cpu/ICpuControl.h"

namespace vorn {

class CpuControlPmax : public ICpuControl {
  public:
    // Puts the three values back to 1, 0, 0.
    CpuControlPmax();

    // Sets the leaf's value; false for a level outside its range or another leaf.
    bool setControl(std::int32_t level, const std::string& leaf);

    // Sets the three values to 1, 0 and 0.
    static void init();
    static std::int32_t activeDuration();
    static std::int32_t idleDuration();
    static std::int32_t startDelay();

    bool isSupported() const override { return true; }
    bool reset() override {
        init();
        return true;
    }
    nlohmann::json getLeafView(const std::string& leaf) const override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override { return true; }
};

}  // namespace vorn
