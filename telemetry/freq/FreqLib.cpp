// The frequency library's initialisation and algorithm switch.
#include <cstring>
#include <new>

#include "telemetry/freq/FreqInternal.h"
#include "telemetry/pstate/PStateLib.h"

namespace freq {
namespace {

// The single instance behind State(). The set-up functions below write it and GetFrequency reads
// it, so what one InitFreqLib call stores carries over to later calls.
FreqState state;

// The macro uses whatever `state` is in scope: this namespace's object in the helpers here, and
// the local reference of that name in InitFreqLib and GetFrequency. A function outside the
// namespace needs such a local before it can trace.
#define FREQLIB_TRACE(level, ...) \
    telemetry::TracePrint(state.trace, "FreqLib", __func__, __LINE__, (level), __VA_ARGS__)

// A fresh register map with the defaults, the mode, the overrides (the last node of a key wins)
// and the logical-CPU count.
HaldenStatus InitialiseFreqData(const FreqAlgoConfig& config) {
    std::unique_ptr<FreqRegisters> registers(new (std::nothrow) FreqRegisters{});
    if (registers == nullptr) return HALDEN_NO_MEMORY;
    for (const auto& key : kFreqRegisterKeys) registers.get()->*key.field = key.defaultValue;
    // Overrides run after the defaults, so a key missing from the list keeps its default, and a
    // node whose name matches no key changes nothing.
    for (const KeyValueNode* node = config.registers; node != nullptr; node = node->next) {
        for (const auto& key : kFreqRegisterKeys) {
            if (std::strncmp(node->name, key.name, sizeof(node->name)) == 0)
                registers.get()->*key.field = node->value;
        }
    }
    std::uint16_t count = 0;
    const HaldenStatus status = System().GetLogicalProcessorCount(&count);
    if (status != HALDEN_SUCCESS) return status;
    // The state is changed only after every step that can fail, so a failed call leaves the
    // earlier map, mode and count in place.
    state.registers = std::move(registers);
    state.mode = config.mode;
    state.logicalCount = count;
    return HALDEN_SUCCESS;
}

HaldenStatus InitFreqAlgo1(const FreqAlgoConfig& config) {
    // Cleared before any work, so a repeated set-up that fails also withdraws the readiness an
    // earlier one gave.
    state.ready1 = false;
    HaldenStatus status = InitialiseFreqData(config);
    if (status != HALDEN_SUCCESS) return status;
    switch (config.mode) {
        case FREQ_MODE_NON_TURBO:
            status = SetupFreqCounters();
            break;
        case FREQ_MODE_TURBO:
            status = InitialiseTurbo();
            break;
        case FREQ_MODE_BOTH:
            status = SetupFreqCounters();
            // The turbo set-up runs only after the counters succeeded, and either failure leaves
            // ready1 false for both calculations.
            if (status == HALDEN_SUCCESS) status = InitialiseTurbo();
            break;
        default:
            status = HALDEN_SUCCESS;  // nothing to set up
            break;
    }
    if (status == HALDEN_SUCCESS) state.ready1 = true;
    return status;
}

HaldenStatus InitFreqAlgoMchBar(bool* ready) {
    *ready = false;
    // Algorithms 2 and 4 share one bar, so the read is skipped once mchBarRead is set. Any failing
    // status of the read is passed on as HALDEN_FAILURE.
    if (!state.mchBarRead && GetFreqMchBar() != HALDEN_SUCCESS) return HALDEN_FAILURE;
    *ready = true;
    return HALDEN_SUCCESS;
}

}  // namespace

FreqState& State() {
    return state;
}

void ResetFreqLibForTesting() {
    // Assigning a fresh state frees the register map and sets initCount to 0, so GetFrequency
    // fails until the next InitFreqLib. The system chosen with BindSystem stays bound.
    state = FreqState{};
}

}  // namespace freq

using freq::State;
using freq::System;

HaldenStatus InitFreqLib(FreqAlgoNode* algorithms) {
    auto& state = State();
    if (state.initCount == 0) telemetry::TraceRegisterPackage("HALDENFREQLIB", &state.trace);
    FREQLIB_TRACE(telemetry::kTraceEntry, "InitFreqLib");

    HaldenStatus status = System().PlexaInitialize();
    if (status != HALDEN_SUCCESS) return status;
    if ((status = System().LibTopologyInit()) != HALDEN_SUCCESS) {
        System().PlexaTerminate();
        return status;
    }
    // The P-state operations the hybrid calculation uses work without it.
    const HaldenStatus pstate = PStateInitialize();
    FREQLIB_TRACE(telemetry::kTraceInfo, "PStateInitialize = %s\n",
                  pstate == HALDEN_SUCCESS ? "Success" : "Failure");
    status = System().InitCPUUtility();
    FREQLIB_TRACE(telemetry::kTraceInfo, "InitCPUUtility = %s\n",
                  status == HALDEN_SUCCESS ? "Success" : "Failure");
    if (status != HALDEN_SUCCESS) {
        // Undoes the steps in reverse order, and ends the P-state library only if it came up,
        // because its failure was tolerated above.
        if (pstate == HALDEN_SUCCESS) PStateTerminate();
        System().LibTopologyTerminate();
        System().PlexaTerminate();
        return status;
    }

    for (FreqAlgoNode* node = algorithms; node != nullptr; node = node->next) {
        if (node->config == nullptr) continue;
        switch (node->config->algorithm) {
            case 1:
                status = freq::InitFreqAlgo1(*node->config);
                break;
            case 2:
                status = freq::InitFreqAlgoMchBar(&state.ready2);
                break;
            case 4:
                status = freq::InitFreqAlgoMchBar(&state.ready4);
                break;
            default:
                // Continues the node loop, not the switch, so an unknown algorithm number never
                // becomes an error.
                continue;
        }
        if (status != HALDEN_SUCCESS) return status;
    }
    FREQLIB_TRACE(telemetry::kTraceExit, "status=0x%x", HALDEN_SUCCESS);
    // Raised only when every configured algorithm succeeded; GetFrequency refuses all requests
    // while it is 0.
    ++state.initCount;
    return HALDEN_SUCCESS;
}

HaldenStatus GetFrequency(std::int32_t algorithm, FrequencyRequest* request) {
    auto& state = State();
    FREQLIB_TRACE(telemetry::kTraceEntry, "FreqAlgo=0x%x", static_cast<unsigned>(algorithm));
    if (state.initCount == 0) return HALDEN_FAILURE;
    // Checked before the null test, so an unknown algorithm with a null request answers
    // HALDEN_FAILURE. It also lets the default case below stand for algorithm 4 alone.
    if (algorithm != 1 && algorithm != 2 && algorithm != 4) return HALDEN_FAILURE;
    if (request == nullptr) return HALDEN_NULL_OR_EMPTY;
    switch (algorithm) {
        case 1:
            return freq::GetFrequencyAlgo1(request);
        case 2:
            return freq::GetFrequencyAlgo2(request);
        default:
            return freq::GetFrequencyAlgo4(request);
    }
}
