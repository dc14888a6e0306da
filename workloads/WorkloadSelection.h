#pragma once
// What a workload's core range may name, shared by the CPU and memory workloads.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hardware/Topology.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {

// The processor numbers a core range may name: 0 to 255, and on a machine of more logical
// processors every one of them, so that every package of every machine can be loaded. A larger
// number is refused before anything starts.
inline std::int64_t selectableProcessors(const Topology& topology) {
    return std::max<std::int64_t>(256, topology.getLogicalProcessorCount());
}

// The processors of a package, in the order the topology lists them: only the package's own, each
// once. Walked until the topology names no further processor of the package, bounded by the
// machine's count: the per-package count of a hybrid part may leave out its small cores.
inline std::vector<std::int32_t> packageProcessors(const Topology& topology, std::int32_t package) {
    std::vector<std::int32_t> out;
    const std::int32_t limit = topology.getLogicalProcessorCount();
    for (std::int32_t index = 0; index < limit; ++index) {
        const std::int32_t processor = topology.getOsThreadForLogicalCore(package, index);
        if (processor < 0) break;
        out.push_back(processor);
    }
    return out;
}

// The numbers of a range member as the refusal names them: "none", "a", "a to b" for a run of
// consecutive numbers, else each number.
inline std::string selectionText(const nlohmann::json& entry, const char* key) {
    std::vector<std::int64_t> listed;
    if (const auto it = entry.find(key); it != entry.end() && it->is_array()) {
        for (const auto& n : *it) {
            if (const auto whole = numbers::wholeJson(n)) listed.push_back(*whole);
        }
    }
    if (listed.empty()) return "none";
    bool run = true;
    for (std::size_t i = 1; i < listed.size(); ++i) run = run && listed[i] == listed[i - 1] + 1;
    if (run && listed.size() > 1)
        return std::to_string(listed.front()) + " to " + std::to_string(listed.back());
    std::string text;
    for (const auto n : listed) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

// "a to b", or "a" alone.
inline std::string spanText(std::int64_t from, std::int64_t to) {
    return from == to ? std::to_string(from) : std::to_string(from) + " to " + std::to_string(to);
}

}  // namespace vorn
