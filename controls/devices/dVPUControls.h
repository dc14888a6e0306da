#pragma once
// The discrete VPU control ("power_config_param"): one number the user sets, which the discrete
// VPU reader adds to the card's power total ("QVBD0_PWR"). It writes no hardware and has no reset.

#include <atomic>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "controls/ControlPlan.h"

namespace vorn {

class dVPUControls {
  public:
    static dVPUControls& getInstance();

    double getPowerConfigParam() const { return param_.load(std::memory_order_relaxed); }
    void setPowerConfigParam(double value) { param_.store(value, std::memory_order_relaxed); }
    nlohmann::json getLeafView(const std::string& leaf) const;
    // Checks the "level" of every "power_config_param" element into its store, or refuses the
    // first level its slider does not offer (a whole number from -10000 to 10000).
    ControlPlan plandVPUControl(const nlohmann::json& params);
    // plandVPUControl, then its stores in order (the last one stays): the accepted answer, or the
    // refusal with nothing stored.
    nlohmann::json setdVPUControl(const nlohmann::json& params);

  private:
    dVPUControls();

    // Set by the command or script thread, read by the reader's polling thread.
    std::atomic<double> param_{0.0};
};

}  // namespace vorn
