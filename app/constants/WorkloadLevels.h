#pragma once

#include <cstdint>

namespace vorn {

// The level the memory workload holds before its first start: a start that names no level (the
// server command line's memory workload) runs at it.
inline constexpr std::int32_t kMemWorkloadStartLevel = 100;

}  // namespace vorn
