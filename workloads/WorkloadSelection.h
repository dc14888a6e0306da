#pragma once
// What a workload's core range may name, shared by the CPU and memory workloads.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hardware/Topology.h"

namespace vorn {

// The processor numbers a core range may name: 0 to 255, and on a machine of more logical
// processors every one of them, so that every package of every machine can be loaded. A larger
// number is refused before anything starts.
inline std::int64_t selectableProcessors(const Topology& topology) {
    return std::max<std::int64_t>(256, topology.getLogicalProcessorCount());
}

// The numbers of a range member as the refusal names them: "none", "a", "a to b" for a run of
// consecutive numbers, else each number.
inline std::string selectionText(const nlohmann::json& entry, const char* key) {
    std::vector<std::int64_t> numbers;
    if (const auto it = entry.find(key); it != entry.end() && it->is_array()) {
        for (const auto& n : *it) {
            if (n.is_number_integer()) numbers.push_back(n.get<std::int64_t>());
        }
    }
    if (numbers.empty()) return "none";
    bool run = true;
    for (std::size_t i = 1; i < numbers.size(); ++i) run = run && numbers[i] == numbers[i - 1] + 1;
    if (run && numbers.size() > 1)
        return std::to_string(numbers.front()) + " to " + std::to_string(numbers.back());
    std::string text;
    for (const auto n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

// "a to b", or "a" alone.
inline std::string spanText(std::int64_t from, std::int64_t to) {
    return from == to ? std::to_string(from) : std::to_string(from) + " to " + std::to_string(to);
}

}  // namespace vorn
