/*
 * Offers the graphics frequency range as a list and applies the chosen entry as a limit through
 * the frequency library. The constructor builds the list and sets supported_ last, once both
 * library reads have succeeded. limit_ is what updateMSR writes, while currentLevel_ is the entry
 * shown; they differ when the limit found lies between two steps.
 */
#include "controls/cpu/CpuControlGfxFreq.h"

#include <nlohmann/json.hpp>

#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

CpuControlGfxFreq::CpuControlGfxFreq(std::uint16_t core) : core_(core) {
    GfxPStateCapability caps{};
    if (GetGfxPStateCapability(0, &caps) != 1) {
        failureText_ = "GetGfxPStateCapability failed";
        return;
    }
    // Besides being reported, this keeps the unsigned subtraction below from wrapping to a huge
    // step count.
    if (caps.MaxP0Freq < caps.MaxPNFreq) {
        failureText_ = "MaxP0Freq = " + std::to_string(caps.MaxP0Freq) +
                       " smaller than MaxPNFreq = " + std::to_string(caps.MaxPNFreq) + " is not supported";
        return;
    }
    rpn_ = caps.MaxPNFreq;
    rp0_ = caps.MaxP0Freq;
    // The division rounds down: RPn 300 and RP0 1275 give 19 steps, so the list ends at 1250, not
    // 1275.
    const std::uint32_t steps = (caps.MaxP0Freq - rpn_) / kStepMhz;
    frequencies_.push_back(0);
    for (std::uint32_t i = 0; i <= steps; ++i) frequencies_.push_back(rpn_ + kStepMhz * i);
    if (GetGfxPStateLimits(0, &initialLimit_) != 1) {
        failureText_ = "GetGfxPStateLimits failed";
        initialLimit_ = 0;
        return;
    }
    limit_ = initialLimit_;
    currentLevel_ = shownLevel(initialLimit_);
    supported_ = true;
}

std::uint32_t CpuControlGfxFreq::shownLevel(std::uint32_t limit) const {
    // A limit above the last step but not above RP0 shows that step.
    if (limit < rpn_ || limit > rp0_) return frequencies_.front();
    // The + 1 skips the leading 0 entry: with RPn 300, a limit of 420 gives 120 / 50 + 1 = 3,
    // which is 400.
    return frequencies_[(limit - rpn_) / kStepMhz + 1];
}

bool CpuControlGfxFreq::setControl(std::int32_t index, const std::string& /*leaf*/) {
    if (!supported_ || index < 0 || static_cast<std::size_t>(index) >= frequencies_.size()) {
        return false;
    }
    const std::uint32_t previousLimit = limit_;
    const std::uint32_t previousLevel = currentLevel_;
    limit_ = currentLevel_ = frequencies_[static_cast<std::size_t>(index)];
    if (!updateMSR()) {
        limit_ = previousLimit;
        currentLevel_ = previousLevel;
        return false;
    }
    return true;
}

bool CpuControlGfxFreq::updateMSR() {
    return SetGfxPStateLimits(0, limit_) == 1;
}

bool CpuControlGfxFreq::reset() {
    // The raw limits are compared, not the entries shown: with 1275 found and 1250 set, the entry
    // shown is the same but 1275 must still be written back.
    if (!supported_ || limit_ == initialLimit_) return true;
    const std::uint32_t previous = limit_;
    limit_ = initialLimit_;
    if (!updateMSR()) {
        limit_ = previous;
        return false;
    }
    currentLevel_ = shownLevel(initialLimit_);
    return true;
}

nlohmann::json CpuControlGfxFreq::getView() const {
    return {{"commandInfo", "cpu_gfx_freq"},
            {"Action", "DropDown"},
            {"DropDownValue", frequencies_},
            {"currentLevel", currentLevel_},
            {"ButtonName", "Set"}};
}

nlohmann::json CpuControlGfxFreq::getCurrentLevel() const {
    return nullptr;
}

}  // namespace vorn
