#pragma once
// The facade convention of the telemetry libraries: a public operation takes the library's lock,
// traces its entry with the Algo and output, fails with 5 while the library is not initialised,
// runs its dispatch, and traces its exit with the status.
#include <cstdint>
#include <mutex>

#include "telemetry/common/TelemetryTrace.h"

namespace telemetry {

// What the convention needs of a library: its lock, its state (with `trace` and `initialised`,
// read under the lock) and the text traced while it is not initialised.
template <class State>
struct FacadeLibrary {
    std::recursive_mutex& lock;
    const State& state;
    const char* notInitialised;
};

// `body` answers the dispatch's status (5 for an Algo it does not list); `file` and `line` name
// where the library's trace lines come from.
template <class State, class Body>
HaldenStatus RunFacade(const FacadeLibrary<State>& library, const char* file, int line, const char* name,
                       std::int32_t algo, const void* output, bool checkInit, Body&& body) {
    std::lock_guard<std::recursive_mutex> guard(library.lock);
    TracePrint(library.state.trace, file, name, line, kTraceEntry, "Algo %d Output %p", algo, output);
    if (checkInit && !library.state.initialised) {
        TracePrint(library.state.trace, file, name, line, kTraceError, "%s", library.notInitialised);
        TracePrint(library.state.trace, file, name, line, kTraceExit, "\n return status : 0x%x", kFailure);
        return kFailure;
    }
    const HaldenStatus status = body();
    TracePrint(library.state.trace, file, name, line, kTraceExit, "\n return status : 0x%x", status);
    return status;
}

}  // namespace telemetry
