// The P-state library's operations over its seam (PStateSystem.h).
#include "telemetry/pstate/PStateLib.h"

#include <cstring>

#include "sdk/plexa/Plexa.h"
#include "sdk/trace/Trace.h"
#include "telemetry/common/TelemetryTrace.h"
#include "telemetry/pstate/PStateSystem.h"

namespace {

using pstate::System;

constexpr std::uint32_t kMiscPowerManagementMsr = 0x1AA;
constexpr std::uint32_t kPmEnableMsr = 0x770;
constexpr std::uint32_t kMiscEnableMsr = 0x1A0;
constexpr std::uint32_t kPlatformInfoMsr = 0xCE;
// IA32_MISC_ENABLE: turbo mode disengaged.
constexpr std::uint64_t kTurboDisengageBit = std::uint64_t{1} << 38;
// The computed table is refused beyond this many rows, as the hardware lists no more.
constexpr std::uint32_t kMaxComputedRows = 16;

// Module state. No lock: the library is called from one thread at a time (the reader's polling
// thread, or the P-state cycling thread of the controls), as the callers arrange.
struct ModuleState {
    std::int32_t useCount = 0;
    telemetry::TraceHandle trace = nullptr;
    std::uint32_t pStateCount = 0;  // rows of the last table delivered
    bool schemeSaved = false;
    double busClock = 0.0;  // MHz, the library's own copy
    std::uint32_t frequencies[OS_PSTATE_TABLE_SIZE] = {};
    std::uint32_t percentages[OS_PSTATE_TABLE_SIZE] = {};
};
ModuleState state;

#define PSTATE_TRACE(level, ...) \
    telemetry::TracePrint(state.trace, "PStateLib", __func__, __LINE__, (level), __VA_ARGS__)

// Turbo is on when CPUID.06H:EAX bit 1 reports it and IA32_MISC_ENABLE does not disengage it.
HaldenStatus CheckTurboStatus(bool* turboOn) {
    std::uint32_t regs[4] = {};
    HaldenStatus status = System().ReadCPUID(CPU_ANY, 6, 0, regs);
    if (status != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in ReadCPUID ret_valuet = %d\n", status);
        return status;
    }
    std::uint64_t misc = 0;
    status = System().ReadMSR(0, kMiscEnableMsr, &misc);
    if (status != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in ReadMSR ret_valuet = %d\n", status);
        return status;
    }
    *turboOn = ((regs[0] >> 1) & 1) != 0 && (misc & kTurboDisengageBit) == 0;
    return HALDEN_SUCCESS;
}

// Rows from the highest (HFM) and lowest (LFM) non-turbo ratios at bus clock `bus`; the row after
// the last one is the first below LFM. Returns the row count or 0 when the table is refused.
std::uint32_t ComputeTable(std::uint32_t hfm, std::uint32_t lfm, std::uint32_t bus, bool turbo) {
    const std::uint32_t step = ((hfm - lfm + (turbo ? 1u : 0u)) >> 4) + 1;
    std::uint32_t rows = 0;
    state.frequencies[0] = turbo ? hfm * bus + 1 : hfm * bus;
    state.frequencies[1] = turbo ? hfm * bus : state.frequencies[0] - step * bus;
    rows = 1;
    for (std::uint32_t k = 1; k < OS_PSTATE_TABLE_SIZE; ++k) {
        const std::int64_t row = k == 1
                                     ? std::int64_t{state.frequencies[1]}
                                     : std::int64_t{state.frequencies[1]} - std::int64_t{k - 1} * bus * step;
        if (row < std::int64_t{lfm} * bus) break;
        state.frequencies[k] = static_cast<std::uint32_t>(row);
        rows = k + 1;
    }
    if (rows == 1 || rows > kMaxComputedRows) return 0;
    for (std::uint32_t k = 0; k < rows; ++k) {
        const float percent =
            static_cast<float>(state.frequencies[k]) / static_cast<float>(state.frequencies[0]) * 100.0f;
        state.percentages[k] = static_cast<std::uint32_t>(percent);
    }
    return rows;
}

}  // namespace

namespace pstate {

void ResetPStateLibForTesting() {
    if (state.trace != nullptr) DebugReleasePackage(static_cast<DebugHandle*>(state.trace));
    state = ModuleState{};
}

}  // namespace pstate

HaldenStatus PStateInitialize() {
    if (state.useCount > 0) {
        ++state.useCount;
        return HALDEN_SUCCESS;
    }
    telemetry::TraceRegisterPackage("PStateLib", &state.trace);
    const HaldenStatus status = System().PlexaInitialize();
    if (status != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in PlexaInitialize ret_valuet = %d\n", status);
        if (state.trace != nullptr) DebugReleasePackage(static_cast<DebugHandle*>(state.trace));
        state.trace = nullptr;
        return status;
    }
    ++state.useCount;
    return HALDEN_SUCCESS;
}

HaldenStatus PStateTerminate() {
    // Initialised means a use is held; the trace handle may be absent when tracing is off.
    if (state.useCount <= 0) return HALDEN_NULL_OR_EMPTY;
    if (state.useCount-- != 1) return HALDEN_SUCCESS;
    const HaldenStatus status = System().PlexaTerminate();
    if (status != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in PlexaTerminate ret_valuet = %d\n", status);
        ++state.useCount;  // still held: a later terminate tries again
        return status;
    }
    if (state.trace != nullptr) DebugReleasePackage(static_cast<DebugHandle*>(state.trace));
    state.trace = nullptr;
    return HALDEN_SUCCESS;
}

HaldenStatus GetPStateInfo(PStateEntry* table, std::uint32_t* count, std::uint32_t capacity) {
    if (table == nullptr || count == nullptr) return HALDEN_NULL_OR_EMPTY;

    // The power scheme's report, into a table of the library's own that holds every row it yields.
    PStateEntry reported[OS_PSTATE_TABLE_SIZE] = {};
    std::uint32_t reportedRows = 0;
    if (System().osGetPStates(reported, &reportedRows) == HALDEN_SUCCESS) {
        if (reportedRows > OS_PSTATE_TABLE_SIZE) reportedRows = OS_PSTATE_TABLE_SIZE;
        if (reportedRows > capacity) {
            PSTATE_TRACE(telemetry::kTraceError, "PStateLib: table of %u rows cannot hold %u P-states\n",
                         capacity, reportedRows);
            *count = reportedRows;
            return HALDEN_BUFFER_TOO_SMALL;
        }
        std::memcpy(table, reported, reportedRows * sizeof(PStateEntry));
        *count = reportedRows;
        state.pStateCount = reportedRows;
        return HALDEN_SUCCESS;
    }

    // From the registers.
    std::uint64_t misc = 0;
    if (System().ReadMSR(0, kMiscPowerManagementMsr, &misc) != HALDEN_SUCCESS || (misc & 1) != 0) {
        *count = 0;
        return HALDEN_NOT_SUPPORTED;
    }
    std::uint64_t pmEnable = 0;
    HaldenStatus status = System().ReadMSR(CPU_ANY, kMiscPowerManagementMsr, &misc);
    if (status != HALDEN_SUCCESS) return status;
    if ((status = System().ReadMSR(CPU_ANY, kPmEnableMsr, &pmEnable)) != HALDEN_SUCCESS) return status;
    if (((misc >> 6) & 1) != 0 && (pmEnable & 1) != 0) {  // hardware-controlled P-states
        *count = 0;
        return HALDEN_NOT_SUPPORTED;
    }
    double bus = 0.0;
    status = System().GetBusClockFrequency(&bus);
    if (status != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in PStateInitialize ret_valuet = %d\n",
                     status);
        return status;
    }
    const double whole = static_cast<double>(static_cast<std::uint64_t>(bus));
    state.busClock = bus > whole ? whole + 1.0 : whole;
    bool turbo = false;
    if ((status = CheckTurboStatus(&turbo)) != HALDEN_SUCCESS) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in CheckTurboStatus ret_valuet = %d\n",
                     status);
        return status;
    }
    // The highest and lowest non-turbo ratios: MSR_PLATFORM_INFO bits 15:8 and 47:40.
    std::uint64_t platformInfo = 0;
    if ((status = System().ReadMSR(0, kPlatformInfoMsr, &platformInfo)) != HALDEN_SUCCESS) return status;
    const auto hfm = static_cast<std::uint32_t>((platformInfo >> 8) & 0xFF);
    const auto lfm = static_cast<std::uint32_t>((platformInfo >> 40) & 0xFF);
    const std::uint32_t rows =
        hfm == 0 || lfm == 0 || lfm > hfm
            ? 0
            : ComputeTable(hfm, lfm, static_cast<std::uint32_t>(state.busClock), turbo);
    if (rows == 0) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in LowestPState <= 0\n");
        return HALDEN_FAILURE;
    }
    // The rows and the row of zeros after them.
    if (rows + 1 > capacity) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: table of %u rows cannot hold %u P-states\n",
                     capacity, rows);
        *count = rows;
        return HALDEN_BUFFER_TOO_SMALL;
    }
    for (std::uint32_t k = 0; k < rows; ++k)
        table[k] = PStateEntry{state.frequencies[k], 1, state.percentages[k]};
    table[rows] = PStateEntry{0, 0, 0};
    *count = rows;
    state.pStateCount = rows;
    return HALDEN_SUCCESS;
}

HaldenStatus GetCurrentPState(std::uint32_t* index, const PStateEntry* table) {
    if (state.pStateCount == 0) return HALDEN_NOT_SUPPORTED;
    if (index == nullptr || table == nullptr) return HALDEN_NULL_OR_EMPTY;
    const HaldenStatus status = System().osGetCurrentPState(index, state.pStateCount, table);
    if (status != HALDEN_SUCCESS)
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in osGetCurrentPState ret_valuet = %d\n",
                     status);
    return status;
}

HaldenStatus SetPState(const PStateEntry* table, std::uint32_t index) {
    if (state.pStateCount == 0) return HALDEN_NOT_SUPPORTED;
    if (table == nullptr || index >= state.pStateCount) return HALDEN_INVALID_ARGUMENT;
    if (table[index].valid != 1) {
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error not a valid PState\n");
        return HALDEN_INVALID_ARGUMENT;
    }
    const HaldenStatus status = System().osSetPState(&table[index]);
    if (status != HALDEN_SUCCESS)
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in osSetPState ret_valuet = %d\n", status);
    return status;
}

HaldenStatus InitializePowerScheme() {
    if (state.schemeSaved) return HALDEN_SUCCESS;
    const HaldenStatus status = System().osInitializePowerScheme();
    if (status != HALDEN_SUCCESS) {
        // Nothing was saved, so a restore must not write anything over the user's settings.
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in osInitializePowerScheme ret_valuet = %d\n",
                     status);
        return status;
    }
    state.schemeSaved = true;
    return HALDEN_SUCCESS;
}

HaldenStatus RestorePowerScheme() {
    if (!state.schemeSaved) return HALDEN_SUCCESS;
    state.schemeSaved = false;
    const HaldenStatus status = System().osRestorePowerScheme();
    if (status != HALDEN_SUCCESS)
        PSTATE_TRACE(telemetry::kTraceError, "PStateLib: Error in osRestorePowerScheme ret_valuet = %d\n",
                     status);
    return status;
}
