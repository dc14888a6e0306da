#pragma once
// Status codes of the telemetry libraries: those of the SDK (1 success, the rest failures).
#include "sdk/status/HaldenStatus.h"

namespace telemetry {
inline constexpr HaldenStatus kSuccess = HALDEN_SUCCESS;
inline constexpr HaldenStatus kInvalidArgument = HALDEN_INVALID_ARGUMENT;
inline constexpr HaldenStatus kOutOfMemory = HALDEN_NO_MEMORY;
inline constexpr HaldenStatus kNullPointer = HALDEN_NULL_OR_EMPTY;
inline constexpr HaldenStatus kFailure = HALDEN_FAILURE;
inline constexpr HaldenStatus kNotSupported = HALDEN_NOT_SUPPORTED;
}  // namespace telemetry
