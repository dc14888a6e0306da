#pragma once
// Trace lines of the telemetry libraries, written through the SDK's trace library under each
// library's package name; which levels appear is set per package in "debug.conf".
#include <cstdint>

#include "telemetry/common/TelemetryStatus.h"

namespace telemetry {

enum TraceLevel : std::uint32_t {
    kTraceEntry = 1,
    kTraceInfo = 2,
    kTraceParam = 4,
    kTraceWarning = 8,
    kTraceError = 16,
    kTraceExit = 32,
};

using TraceHandle = void*;

// Finds or creates the trace handle of a package; the handle stays valid for the process.
HaldenStatus TraceRegisterPackage(const char* packageName, TraceHandle* handle);

void TracePrint(TraceHandle handle, const char* file, const char* function, int line, std::uint32_t level,
                const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace telemetry

// A trace line of a library's own (each library wraps it with its handle) through its package handle, with
// the caller's file, function and line.
#define TELEMETRY_TRACE(handle, level, ...) \
    ::telemetry::TracePrint((handle), __FILE__, __func__, __LINE__, (level), __VA_ARGS__)
