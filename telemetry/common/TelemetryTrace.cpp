/*
 * Passes the telemetry libraries' trace lines to the SDK's trace library, keeping its handle
 * behind an opaque pointer and skipping the formatting when neither the level mask nor a callback
 * wants the line.
 */
#include "telemetry/common/TelemetryTrace.h"

#include <cstdarg>
#include <cstdio>

#include "sdk/trace/Trace.h"

namespace telemetry {

HaldenStatus TraceRegisterPackage(const char* packageName, TraceHandle* handle) {
    if (packageName == nullptr || handle == nullptr) return kNullPointer;
    DebugHandle* debugHandle = nullptr;
    const HaldenStatus status = DebugRegisterPackage(packageName, &debugHandle);
    *handle = debugHandle;
    return status;
}

void TracePrint(TraceHandle handle, const char* file, const char* function, int line, std::uint32_t level,
                const char* format, ...) {
    auto* debugHandle = static_cast<DebugHandle*>(handle);
    if (debugHandle == nullptr) return;
    // Format only what the package writes or hands to its callback.
    if ((debugHandle->levelMask.load(std::memory_order_relaxed) & level) == 0 &&
        debugHandle->callback.load(std::memory_order_relaxed) == nullptr)
        return;
    // Longer text is cut to 255 characters and a terminating zero.
    char message[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    // The text is already formatted; passed as the format itself, a percent sign in it would be
    // read as a conversion.
    DebugPrint(debugHandle, file, function, static_cast<std::uint32_t>(line), level, "%s", message);
}

}  // namespace telemetry
