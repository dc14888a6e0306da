#pragma once
// Status codes shared by the SDK and the telemetry libraries: 1 success, the rest failures.
#include <cstdint>

using HaldenStatus = std::uint32_t;

namespace telemetry {
inline constexpr HaldenStatus kSuccess = 1;
inline constexpr HaldenStatus kInvalidArgument = 2;
inline constexpr HaldenStatus kOutOfMemory = 3;
inline constexpr HaldenStatus kNullPointer = 4;
inline constexpr HaldenStatus kFailure = 5;
inline constexpr HaldenStatus kNotSupported = 6;
}  // namespace telemetry
