/*
 * Answers questions about the processor's layout from the shared Topology object, formatted as
 * text. Init checks that the hardware access and the topology exist and starts the CPU utility, so
 * the handlers use both pointers without testing them again. Plain counts go through getCount,
 * while names containing "PHYCORE" are folded into one entry and go to getCoreThreads, which takes
 * the core number from the full name.
 */
#include "readers/devices/TopoReader.h"

#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn::api {
namespace {

std::string unsignedText(std::int32_t value) {
    // The cast makes a negative count show as a large number: -1 gives "4294967295".
    return std::to_string(static_cast<std::uint32_t>(value));
}

}  // namespace

std::int32_t TopoReader::Init() {
    if (access_ == nullptr || topology_ == nullptr) return kFailure;
    if (access_->hardware().InitCPUUtility() != 1) return kFailure;
    for (const char* name : {"TOTAL_PROC", "TOTAL_PHY_CORES", "TOTAL_LOG_CORES", "HT_CAPABILITY"}) {
        registerFeature(name,
                        [this](nlohmann::json request, std::string& out) { return getCount(request, out); });
    }
    registerFeature(
        "PHYCORE", [this](nlohmann::json request, std::string& out) { return getCoreThreads(request, out); });
    return kSuccess;
}

std::string TopoReader::baseFeatureName(const std::string& feature) const {
    // TOTAL_PHY_CORES is not caught by this, because an underscore splits its "PHY" from "CORES".
    return feature.find("PHYCORE") != std::string::npos ? "PHYCORE" : feature;
}

bool TopoReader::identificationReadable() const {
    // Only the call's result counts; the register values are not looked at.
    std::uint32_t regs[4] = {};
    return access_->hardware().ReadCPUID(0, 1, 0, regs) == 1;
}

std::int32_t TopoReader::getCount(const nlohmann::json& request, std::string& output) {
    const std::string feature = request.at("feature").get<std::string>();
    if (feature == "TOTAL_PROC") {
        output = unsignedText(topology_->getPackageCount());
    } else if (feature == "TOTAL_PHY_CORES") {
        output = unsignedText(topology_->getCoreCount(-1));
    } else if (feature == "TOTAL_LOG_CORES") {
        output = unsignedText(topology_->getLogicalProcessorCount());
    } else if (feature == "HT_CAPABILITY") {
        // Only a failed identification query is "invalid data": a processor that reports no second
        // thread (one core of one thread) is a processor without multithreading.
        if (!identificationReadable()) {
            output = "invalid data";
        } else {
            // Both counts are taken now, so the answer never depends on which features were read before.
            const auto logical = static_cast<std::uint32_t>(topology_->getLogicalProcessorCount());
            const auto physical = static_cast<std::uint32_t>(topology_->getCoreCount(-1));
            // 16 logical processors on 8 cores answer "HT Enabled", 8 on 8 "HT Disabled". One core
            // with a second thread is enough to raise the logical count above the physical one.
            output = logical > physical ? "HT Enabled" : "HT Disabled";
        }
    }
    return kSuccess;
}

std::int32_t TopoReader::getCoreThreads(const nlohmann::json& request, std::string& output) {
    const std::string feature = request.at("feature").get<std::string>();
    std::int32_t core = 0;
    // "PHYCORE" has seven characters and one more precedes the number: "PHYCORE_12" gives core 12.
    if (!intAfter(feature, 8, core)) {
        output = kInvalid;
        return kFailure;
    }
    const std::int32_t cores = topology_->getCoreCount(-1);
    // A core number out of range becomes an empty list and so answers "invalid" with kSuccess; a
    // name without a number fails above.
    const auto threads =
        core >= 0 && core < cores ? topology_->getCoreThreads(core) : std::vector<std::int32_t>{};
    if (threads.empty()) {
        output = "invalid";
    } else if (threads.size() == 1) {
        output = std::to_string(threads[0]);
    } else {
        // Threads 0 and 8 of one core answer "0;8".
        output = std::to_string(threads[0]) + ";" + std::to_string(threads[1]);
    }
    return kSuccess;
}

}  // namespace vorn::api
