// Trace lines and status codes inside the hardware access library.
#pragma once

#include <cstdint>

#include "sdk/status/HaldenStatus.h"
#include "sdk/trace/Trace.h"

namespace plexa::sdk {

// The handle of the trace package "Plexa"; null while the package is not registered.
DebugHandle* traceHandle();
void setTraceHandle(DebugHandle* handle);

inline constexpr uint32_t kEntry = TRACE_ENTRY;
inline constexpr uint32_t kInfo = TRACE_INFO;
inline constexpr uint32_t kParam = TRACE_PARAM;
inline constexpr uint32_t kError = TRACE_ERROR;
inline constexpr uint32_t kExit = TRACE_EXIT;

inline constexpr uint32_t kSuccess = HALDEN_SUCCESS;
inline constexpr uint32_t kInvalid = HALDEN_INVALID_ARGUMENT;
inline constexpr uint32_t kNoMemory = HALDEN_NO_MEMORY;
inline constexpr uint32_t kNullPointer = HALDEN_NULL_OR_EMPTY;
inline constexpr uint32_t kFailure = HALDEN_FAILURE;
// What a data request answers when the driver refused it: the driver call's own result.
inline constexpr uint32_t kRefused = 0;

}  // namespace plexa::sdk

// One trace line of the package "Plexa" in the name of `function`; a level the package does not
// write costs one test.
#define PLEXA_TRACE(function, level, ...)                                                              \
    do {                                                                                               \
        DebugHandle* plexaTraceHandle_ = ::plexa::sdk::traceHandle();                                  \
        if (DebugWouldPrint(plexaTraceHandle_, (level)))                                               \
            (void)DebugPrint(plexaTraceHandle_, __FILE__, (function), static_cast<uint32_t>(__LINE__), \
                             (level), __VA_ARGS__);                                                    \
    } while (0)

namespace plexa::sdk {

// The exit line of an operation, with its name; the operation's status passes through.
inline uint32_t traceExit(const char* name, uint32_t status) {
    PLEXA_TRACE(name, kExit, "%s", name);
    return status;
}

}  // namespace plexa::sdk
