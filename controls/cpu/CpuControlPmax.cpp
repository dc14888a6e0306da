/*
 * Keeps three process-wide integers behind a slider interface. A table ties each leaf id to its
 * lower bound and its variable, so setControl and getLeafView share one lookup and a new leaf
 * needs only a new row. Because the values live at file scope, every instance and the static
 * getters see the same state, and constructing or resetting one instance resets it for all.
 */
#include "controls/cpu/CpuControlPmax.h"

#include <atomic>
#include <nlohmann/json.hpp>

namespace vorn {
namespace {

std::atomic<std::int32_t> activeDurationValue{1};
std::atomic<std::int32_t> idleDurationValue{0};
std::atomic<std::int32_t> startDelayValue{0};

// The lower bound is per leaf because the active duration starts at 1 while the other two accept
// 0; the upper bound is shared.
struct Leaf {
    const char* id;
    std::int32_t min;
    std::atomic<std::int32_t>* value;
};
constexpr std::int32_t kMax = 100;
const Leaf kLeaves[] = {{"cpu_pd_act_dur", 1, &activeDurationValue},
                        {"cpu_pd_idle_dur", 0, &idleDurationValue},
                        {"cpu_pd_start_delay", 0, &startDelayValue}};

const Leaf* findLeaf(const std::string& id) {
    for (const Leaf& leaf : kLeaves) {
        if (id == leaf.id) return &leaf;
    }
    return nullptr;
}

}  // namespace

CpuControlPmax::CpuControlPmax() {
    init();
}

void CpuControlPmax::init() {
    activeDurationValue = 1;
    idleDurationValue = 0;
    startDelayValue = 0;
}

std::int32_t CpuControlPmax::activeDuration() {
    return activeDurationValue;
}
std::int32_t CpuControlPmax::idleDuration() {
    return idleDurationValue;
}
std::int32_t CpuControlPmax::startDelay() {
    return startDelayValue;
}

// Both bounds are inclusive: for "cpu_pd_act_dur" 1 and 100 pass, 0 and 101 are refused, and a
// refusal leaves the stored value alone.
bool CpuControlPmax::setControl(std::int32_t level, const std::string& leafId) {
    const Leaf* leaf = findLeaf(leafId);
    if (leaf == nullptr || level < leaf->min || level > kMax) {
        return false;
    }
    *leaf->value = level;
    return true;
}

nlohmann::json CpuControlPmax::getLeafView(const std::string& leafId) const {
    const Leaf* leaf = findLeaf(leafId);
    if (leaf == nullptr) return nullptr;
    return {{"commandInfo", leaf->id}, {"Action", "Slider"},
            {"Min", leaf->min},        {"Max", kMax},
            {"Stepsize", 1},           {"currentLevel", leaf->value->load()},
            {"ButtonName", "Set"}};
}

nlohmann::json CpuControlPmax::getView() const {
    return nullptr;
}

nlohmann::json CpuControlPmax::getCurrentLevel() const {
    return nullptr;
}

}  // namespace vorn
