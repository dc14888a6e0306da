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

// Where a facade's texts depart from its library's: its own not-initialised text, and on which
// exit its status line is spelt "\n retunr status : 0x%x" (the system's own spelling there).
struct FacadeTexts {
    enum class Retunr { never, notInitialised, initialised, success };
    const char* notInitialised = nullptr;  // the library's text when null
    Retunr retunr = Retunr::never;
};

// `body` answers the dispatch's status (5 for an Algo it does not list); `file` and `line` name
// where the library's trace lines come from.
template <class State, class Body>
HaldenStatus RunFacade(const FacadeLibrary<State>& library, const char* file, int line, const char* name,
                       std::int32_t algo, const void* output, bool checkInit, Body&& body,
                       const FacadeTexts& texts = {}) {
    using Retunr = FacadeTexts::Retunr;
    std::lock_guard<std::recursive_mutex> guard(library.lock);
    TracePrint(library.state.trace, file, name, line, kTraceEntry, "Algo %d Output %p", algo, output);
    const auto traceExit = [&](HaldenStatus status, bool retunr) {
        TracePrint(library.state.trace, file, name, line, kTraceExit,
                   retunr ? "\n retunr status : 0x%x" : "\n return status : 0x%x", status);
    };
    if (checkInit && !library.state.initialised) {
        TracePrint(library.state.trace, file, name, line, kTraceError, "%s",
                   texts.notInitialised != nullptr ? texts.notInitialised : library.notInitialised);
        traceExit(kFailure, texts.retunr == Retunr::notInitialised);
        return kFailure;
    }
    const HaldenStatus status = body();
    traceExit(status,
              texts.retunr == Retunr::initialised || (texts.retunr == Retunr::success && status == kSuccess));
    return status;
}

}  // namespace telemetry
