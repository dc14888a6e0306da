#pragma once
// What a workload's core range may name, shared by the CPU and memory workloads.

#include <algorithm>
#include <cstdint>

#include "hardware/Topology.h"

namespace vorn {

// The processor numbers a core range may name: 0 to 255, and on a machine of more logical
// processors every one of them, so that every package of every machine can be loaded. A larger
// number is refused before anything starts.
inline std::int64_t selectableProcessors(const Topology& topology) {
    return std::max<std::int64_t>(256, topology.getLogicalProcessorCount());
}

}  // namespace vorn
