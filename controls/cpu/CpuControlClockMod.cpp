/*
 * Turns a duty-cycle percentage into the low bits of a per-core register and back. The constructor
 * settles the field layout and the level list and remembers the register's low half; setControl
 * passes a listed level to updateMSR through currentLevel_, and reset writes the remembered half
 * back. The processor is looked up again for each write, so a changed mapping is followed.
 */
#include "controls/cpu/CpuControlClockMod.h"

#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"

namespace vorn {

CpuControlClockMod::CpuControlClockMod(std::uint16_t core, PlexaAccess& access, ProcessorOfCore processorOf)
    : core_(core), access_(access), processorOf_(std::move(processorOf)) {
    const std::int32_t processor = processorOf_(core_);
    std::uint32_t regs[4] = {};
    // Without a processor CPUID is skipped, as -1 cast to unsigned would become a huge processor
    // number; the register read below then yields nothing.
    if (processor >= 0 &&
        access_.hardware().ReadCPUID(static_cast<std::uint32_t>(processor), 6, 0, regs) == 1) {
        extended_ = ((regs[0] >> 5) & 1) != 0;
    }
    levelCount_ = extended_ ? 16 : 8;
    step_ = extended_ ? 6.25 : 12.5;
    for (int i = 0; i < levelCount_; ++i) levels_.push_back(i * step_);

    const auto value = readControlMsr(access_, processor, kMsr);
    int duty = 0;
    if (value) {
        supported_ = true;
        initialLow_ = static_cast<std::uint32_t>(*value);
        // With bit 4 clear the level is 0 whatever the duty bits hold. For 0x16 the 3-bit layout
        // gives (0x16 >> 1) & 7 = 3, the 4-bit layout 6, and both mean 37.5.
        if ((initialLow_ >> 4) & 1)
            duty = static_cast<int>(extended_ ? (initialLow_ & 0xF) : ((initialLow_ >> 1) & 0x7));
    }
    initialLevel_ = currentLevel_ = levels_[static_cast<std::size_t>(duty)];
}

int CpuControlClockMod::levelIndex(double level) const {
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        // Exact comparison works because multiples of 6.25 and 12.5 are exact doubles; 37.4 is
        // refused, not rounded.
        if (levels_[i] == level) return static_cast<int>(i);
    }
    return -1;
}

bool CpuControlClockMod::setControl(double level, const std::string& /*leaf*/) {
    if (!supported_) return false;
    if (levelIndex(level) < 0) {
        return false;
    }
    const double previous = currentLevel_;
    // updateMSR encodes currentLevel_, so it is set first and put back on failure.
    currentLevel_ = level;
    if (!updateMSR()) {
        currentLevel_ = previous;
        return false;
    }
    return true;
}

bool CpuControlClockMod::updateMSR() {
    if (!supported_) return false;
    const int index = levelIndex(currentLevel_);
    if (index < 0) {
        return false;
    }
    // Level 25 is index 2 in the 3-bit layout, giving 0x10 | (2 << 1) = 0x14.
    const std::uint64_t bits =
        index == 0 ? 0 : (0x10u | static_cast<std::uint32_t>(extended_ ? index : index << 1));
    const std::uint64_t mask = index == 0 ? 0x1F : 0xFFFFFFFF;
    switch (replaceMsrBits(access_, processorOf_(core_), kMsr, mask, bits)) {
        case MsrUpdate::Written:
            return true;
        case MsrUpdate::ReadFailed:
            return false;
        case MsrUpdate::WriteFailed:
            return false;
    }
    return false;
}

bool CpuControlClockMod::reset() {
    if (!supported_) return true;
    switch (replaceMsrBits(access_, processorOf_(core_), kMsr, 0xFFFFFFFF, initialLow_)) {
        case MsrUpdate::Written:
            currentLevel_ = initialLevel_;
            return true;
        case MsrUpdate::ReadFailed:
            return false;
        case MsrUpdate::WriteFailed:
            return false;
    }
    return false;
}

nlohmann::json CpuControlClockMod::getView() const {
    return {{"commandInfo", "core_" + std::to_string(core_)},
            {"coreId", core_},
            {"Action", "Slider"},
            {"Min", levels_.front()},
            {"Max", levels_.back()},
            {"Stepsize", step_},
            {"currentLevel", currentLevel_},
            {"ButtonName", "Set"}};
}

nlohmann::json CpuControlClockMod::getCurrentLevel() const {
    return {{"coreId", core_}, {"currentLevel", currentLevel_}};
}

}  // namespace vorn
