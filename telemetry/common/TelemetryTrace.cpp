#include "telemetry/common/TelemetryTrace.h"

namespace telemetry {

// Until the SDK's trace library is linked in, no package has a level enabled, which is also what
// the trace library does without a "debug.conf": lines are accepted and nothing is written.
HaldenStatus TraceRegisterPackage(const char* packageName, TraceHandle* handle) {
  if (packageName == nullptr || handle == nullptr) return kNullPointer;
  *handle = nullptr;
  return kSuccess;
}

void TracePrint(TraceHandle, const char*, const char*, int, std::uint32_t, const char*, ...) {}

}  // namespace telemetry
