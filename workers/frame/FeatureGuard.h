#pragma once
// Whether the real processor (and the OS's saved-state set) can run a worker's instructions. The
// units do not check this themselves; without the guard a missing set ends in SIGILL.

#include <cstdint>
#include <string>

namespace vorn::workers {

enum Feature : std::uint32_t {
    featureAvx = 1u << 0,
    featureFma = 1u << 1,
    featureAvx2 = 1u << 2,
    featureMmx = 1u << 3,
    featureAvx512F = 1u << 4,
    featureAvx512VL = 1u << 5,
};

// The features of `wanted` that this processor or OS lacks (0: all present).
std::uint32_t missingFeatures(std::uint32_t wanted);

// When a feature of `wanted` is missing, prints "ERROR: processor lacks <setName>." and ends the
// process with `exitCode`.
void requireFeatures(std::uint32_t wanted, const std::string& setName, int exitCode);

}  // namespace vorn::workers
