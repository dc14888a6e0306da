// The frequency library's calculations: counter selection, PM timer discovery, turbo set-up, the
// non-turbo, turbo and hybrid calculations and the all-CPU agreement.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/freq/FreqInternal.h"
#include "telemetry/pstate/PStateLib.h"

namespace freq {
namespace {

constexpr std::uint32_t kPlatformInfoMsr = 0xCE;
constexpr std::uint32_t kPerfStatusMsr = 0x198;
constexpr std::uint32_t kPmcBdfDevice = 31;
constexpr std::uint16_t kFixedPmTimerPort = 0x408;
constexpr std::uint32_t kFixedPmTimerCpuType = 5;
// The device ID that decides which register holds the ACPI base, and which mask applies, in
// GetPmTimerPort.
constexpr std::uint32_t kPmcAcpiBaseDevice = 0x8119;
constexpr std::uint32_t kMchBarOffset = 0x48;
constexpr std::uint32_t kGraphicsFrequencyOffset = 0x5948;
constexpr std::uint32_t kAlgo4FrequencyOffset = 0x5E04;
// FADT: PM_TMR_BLK (32 bits) and the address of X_PM_TMR_BLK (64 bits).
constexpr std::size_t kFadtPmTimerBlock = 76;
constexpr std::size_t kFadtExtendedPmTimerAddress = 212;

// Bus in bits 0-7, device in 8-12, function in 13-15: device 31, function 0 on bus 0 gives 0x1F00.
constexpr std::uint32_t PciBdf(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return (bus & 0xFF) | ((device & 0x1F) << 8) | ((function & 0x7) << 13);
}

// Copies the bytes because the offset need not be aligned for a 32-bit load. The caller must have
// checked that four bytes are there.
std::uint32_t ReadLe32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// The calling thread bound to one logical CPU for the life of the scope.
class CpuScope {
  public:
    // BindThread fills saved_ with what the destructor hands back, so the early returns and
    // `continue`s in the loops below restore the thread too. Copying is deleted because a copy
    // would restore it twice.
    explicit CpuScope(std::uint32_t cpu) { System().BindThread(cpu, &saved_); }
    ~CpuScope() { System().RestoreThread(saved_); }
    CpuScope(const CpuScope&) = delete;
    CpuScope& operator=(const CpuScope&) = delete;

  private:
    ThreadBinding saved_;
};

// Writes zero to the whole event select register, which drops its event and its enable bit
// together.
HaldenStatus ClearFreqCounter(std::uint32_t cpu, std::uint32_t eventSelect) {
    return System().WriteMSR(cpu, eventSelect, 0);
}

// One reading of `cpu` by the non-turbo calculation; *produced stays false when the timer did not
// move.
HaldenStatus CalcFreqNonTurbo(std::uint32_t cpu, std::uint32_t* frequency, bool* produced) {
    auto& state = State();
    // Needs the counter chosen by SetupFreqCounters and the port found by GetPmTimerPort; the last
    // two members receive the counted cycles and timer ticks.
    NonTurboMeasurement measurement{cpu, state.counterMsr[cpu], state.pmTimerPort, 0, 0};
    const HaldenStatus status = System().CalcFreqNonTurbo(&measurement);
    FREQ_TRACE(telemetry::kTraceParam, "ppcdiff=%lu pcdiff=%lu  \n",
               static_cast<unsigned long>(measurement.count), static_cast<unsigned long>(measurement.ticks));
    if (status == HALDEN_SUCCESS && measurement.ticks != 0) {
        // Cycles per tick times ticks per second. With a timer of 3,579,545 Hz, 8,000,000 cycles
        // in 8,000 ticks are 1000 per tick, or 3579.545 MHz; the conversion below cuts that to
        // 3579.
        const double mhz = static_cast<double>(measurement.count) / static_cast<double>(measurement.ticks) *
                           kPmTimerHz / 1000000.0;
        *frequency = static_cast<std::uint32_t>(mhz);
        *produced = true;
    }
    return status;
}

// Core and reference cycles of `cpu` in one request: read one after the other, a thread held up
// between the two reads would measure them over intervals of different lengths.
HaldenStatus ReadTurboCounters(std::uint32_t cpu, std::uint64_t* core, std::uint64_t* reference) {
    const auto& r = *State().registers;
    const std::uint32_t msrs[2] = {r.TURBO_VAL_1, r.TURBO_VAL_2};
    std::uint64_t raw[2] = {0, 0};
    const HaldenStatus status = System().ReadMSRPair(cpu, msrs, raw);
    if (status != HALDEN_SUCCESS) return status;
    // The high half to its low 8 bits.
    *core = raw[0] & (kTurboCounterRange - 1);
    *reference = raw[1] & (kTurboCounterRange - 1);
    return status;
}

// Measures over the time since the previous reading of this CPU, or since InitialiseTurbo for the
// first, and so does not wait itself. Each call moves the start of the next interval, so two
// callers that measure the same CPU shorten each other's intervals.
HaldenStatus CalcFreqTurbo(std::uint32_t cpu, std::uint32_t* frequency, bool* produced) {
    auto& state = State();
    std::uint64_t now1 = 0, now2 = 0;
    if (const HaldenStatus status = ReadTurboCounters(cpu, &now1, &now2); status != HALDEN_SUCCESS)
        return status;
    const std::uint64_t then1 = state.previousCoreCycles[cpu];
    const std::uint64_t then2 = state.previousRefCycles[cpu];
    const std::uint64_t diff1 = TurboCounterDelta(now1, then1);
    const std::uint64_t diff2 = TurboCounterDelta(now2, then2);
    // The core to reference ratio scales the non-turbo frequency. 30 million core cycles against
    // 20 million reference cycles, a 100 MHz bus clock and a ratio of 24 give 1.5 * 100 * 24 + 0.5
    // = 3600.5, cut to 3600.
    const float ratio = static_cast<float>(diff1) / static_cast<float>(diff2);
    // Rounded once: a second half added before the truncation put a core that runs exactly at a
    // ratio of the bus clock 1 MHz above it.
    const float value = static_cast<float>(ratio * state.baseClkFrequency * state.maxNonTurboRatio + 0.5);
    FREQ_TRACE(telemetry::kTraceParam, "Ratio=%f gBaseClkFrequency=%f  gMaxNonTurboRatio=%u \n",
               static_cast<double>(value), state.baseClkFrequency, state.maxNonTurboRatio);
    FREQ_TRACE(telemetry::kTraceParam, "Now1=%lu Now2=%lu Then1=%u  Then2=%u diff1=%lu   diff2=%lu\n",
               static_cast<unsigned long>(now1), static_cast<unsigned long>(now2),
               static_cast<unsigned>(then1), static_cast<unsigned>(then2), static_cast<unsigned long>(diff1),
               static_cast<unsigned long>(diff2));
    // Stored before the check below, so a reading that yields no value still starts a new
    // interval.
    state.previousCoreCycles[cpu] = now1;
    state.previousRefCycles[cpu] = now2;
    // No reference cycles passed: nothing to divide by, no value.
    if (diff2 == 0 || !std::isfinite(value)) return HALDEN_SUCCESS;
    *frequency = static_cast<std::uint32_t>(value);
    *produced = true;
    return HALDEN_SUCCESS;
}

HaldenStatus CalcFreqHybrid(std::uint32_t cpu, std::uint32_t* frequency, bool* produced) {
    auto& state = State();
    FREQ_TRACE(telemetry::kTraceParam, "gProcTurbo=%d  gAutoThrottle=%d gPstate=%d gOnDemandThrottle=%d",
               state.procTurbo, state.autoThrottle, state.pstate, state.onDemandThrottle);
    // The turbo counters are used only when all four flags, last set by RefreshHybridFlags, say
    // so; any other combination falls back to the PM timer.
    if (state.procTurbo == 1 && state.autoThrottle == 0 && state.pstate == 1 && state.onDemandThrottle == 0)
        return CalcFreqTurbo(cpu, frequency, produced);
    return CalcFreqNonTurbo(cpu, frequency, produced);
}

HaldenStatus CalcFreq(std::int32_t calculation, std::uint32_t cpu, std::uint32_t* frequency, bool* produced) {
    switch (calculation) {
        case FREQ_CALC_NON_TURBO:
            return CalcFreqNonTurbo(cpu, frequency, produced);
        case FREQ_CALC_TURBO:
            return CalcFreqTurbo(cpu, frequency, produced);
        case FREQ_CALC_HYBRID:
            return CalcFreqHybrid(cpu, frequency, produced);
        default:
            return HALDEN_FAILURE;
    }
}

// The tables a calculation reads exist only once its set-up ran.
bool CalculationSetUp(std::int32_t calculation) {
    const auto& state = State();
    const bool nonTurbo = state.counterMsr.size() == state.logicalCount && state.logicalCount > 0;
    const bool turbo = state.previousCoreCycles.size() == state.logicalCount && state.logicalCount > 0;
    switch (calculation) {
        case FREQ_CALC_NON_TURBO:
            return nonTurbo;
        case FREQ_CALC_TURBO:
            return turbo;
        case FREQ_CALC_HYBRID:
            return nonTurbo && turbo;
        default:
            return true;  // refused later with 5
    }
}

// Refreshes the hybrid flags for `cpu`; a failing call leaves the flags not yet refreshed as they
// were.
void RefreshHybridFlags(std::uint32_t cpu) {
    auto& state = State();
    std::uint32_t turboState = 0;
    if (System().IsTurboSupportEnabled(cpu, &turboState) != HALDEN_SUCCESS) return;
    // Turbo counts as on only if every logical CPU reports 2. The loop stops at the first that
    // does not, and a failing query returns before procTurbo is touched.
    bool allTurbo = turboState == 2;
    for (std::uint32_t i = 0; i < state.logicalCount && allTurbo; ++i) {
        if (System().IsTurboSupportEnabled(i, &turboState) != HALDEN_SUCCESS) return;
        allTurbo = turboState == 2;
    }
    state.procTurbo = allTurbo ? 1 : 0;
    std::uint32_t onDemand = 0, automatic = 0;
    if (System().IsThrottleEnabled(cpu, &onDemand, &automatic) != HALDEN_SUCCESS) return;
    state.autoThrottle = automatic == 2 ? 1 : 0;
    // Unlike the other flags this one does not keep its old value on failure: it stays 0, which
    // sends CalcFreqHybrid to the non-turbo calculation.
    state.pstate = 0;
    if (GetPStateTurboState(cpu, &state.pstate) != HALDEN_SUCCESS) return;
    // autoThrottle comes from the first query and onDemandThrottle from this second one, so a
    // failure here leaves only the latter stale.
    if (System().IsThrottleEnabled(cpu, &onDemand, &automatic) != HALDEN_SUCCESS) return;
    state.onDemandThrottle = onDemand == 2 ? 1 : 0;
}

}  // namespace

// Allows for one wrap of the counter: with `then` at the range minus 10 and `now` at 5 the result
// is 15. Both values must already be masked below the range, as ReadTurboCounters does.
std::uint64_t TurboCounterDelta(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : now + kTurboCounterRange - then;
}

std::uint32_t AgreedFrequency(std::uint64_t sum) {
    std::uint64_t mean = sum / 3;
    // Rounds to the nearest whole number: a remainder of 2 is two thirds and goes up, a remainder
    // of 1 goes down.
    if (sum % 3 == 2) ++mean;
    // Snaps to the nearest multiple of 50 if it is at most 7 away. 2393, 2394 and 2394 sum to
    // 7181, the mean becomes 2394, and 2400 is 6 away, so the result is 2400. A mean of 2390 is 10
    // away and stays.
    const std::uint64_t multiple = (mean + 25) / 50 * 50;
    const std::uint64_t distance = multiple > mean ? multiple - mean : mean - multiple;
    // Without the lower limit of 50, a mean of 1 to 7 would snap to 0.
    if (multiple >= 50 && distance <= 7) mean = multiple;
    return static_cast<std::uint32_t>(mean);
}

// True when each reading lies within 1 MHz of the mean. Both sides are multiplied by 3 to stay in
// whole numbers: 2400, 2401, 2402 sum to 7203 and differ by at most 3, so they agree; for 2400,
// 2400, 2402 the last gives 7206 - 7202 = 4, so they do not.
bool ReadingsAgree(const std::uint32_t window[3]) {
    const std::int64_t sum = std::int64_t{window[0]} + window[1] + window[2];
    for (int k = 0; k < 3; ++k) {
        if (std::llabs(3 * std::int64_t{window[k]} - sum) > 3) return false;
    }
    return true;
}

// Tries three sources in order: the ACPI table, the fixed port of one CPU type, and the ACPI base
// in the PCI configuration of device 31. A later source is consulted only if the table could not
// be read; a table that was read but names no port leaves pmTimerPort as it was.
HaldenStatus GetPmTimerPort() {
    auto& state = State();
    std::vector<std::uint8_t> fadt;
    if (System().GetACPITable("FACP", &fadt) == HALDEN_SUCCESS) {
        if (fadt.size() >= kFadtPmTimerBlock + 4) {
            const std::uint32_t block = ReadLe32(fadt, kFadtPmTimerBlock);
            // Zero means the 32-bit field is not filled in, and the extended address is used if
            // the table is long enough to hold it. Its low half is enough, because I/O ports have
            // 16 bits.
            if (block != 0) {
                state.pmTimerPort = static_cast<std::uint16_t>(block);
            } else if (fadt.size() >= kFadtExtendedPmTimerAddress + 8) {
                state.pmTimerPort = static_cast<std::uint16_t>(ReadLe32(fadt, kFadtExtendedPmTimerAddress));
            }
        }
        return HALDEN_SUCCESS;
    }
    if (state.registers->CPU_TYPE == kFixedPmTimerCpuType) {
        state.pmTimerPort = kFixedPmTimerPort;
        return HALDEN_SUCCESS;
    }
    const std::uint32_t bdf = PciBdf(0, kPmcBdfDevice, state.registers->IOBASE_FUNCTION);
    std::uint32_t identity = 0;
    HaldenStatus status = System().PCIRead(bdf, 0, &identity, sizeof(identity));
    if (status != HALDEN_SUCCESS) return status;
    // The first configuration dword holds the vendor ID in its low half and the device ID in its
    // high half.
    const bool newBase = (identity >> 16) == kPmcAcpiBaseDevice;
    std::uint32_t base = 0;
    status = System().PCIRead(bdf, newBase ? 0x48 : 0x40, &base, sizeof(base));
    if (status != HALDEN_SUCCESS) return status;
    // Drops the flag bits below the base address. A register value of 0x1801 leaves 0x1800, and
    // the timer at offset 8 of that block gives port 0x1808.
    base &= newBase ? 0xFFF0u : 0xFF80u;
    state.pmTimerPort = static_cast<std::uint16_t>(base | 8);
    return HALDEN_SUCCESS;
}

// Finds the timer port, then gives each logical CPU the first event select and counter pair that
// is free and can be programmed. CalcFreqNonTurbo later reads the counter recorded here.
HaldenStatus SetupFreqCounters() {
    auto& state = State();
    HaldenStatus status = GetPmTimerPort();
    if (status != HALDEN_SUCCESS) return status;
    try {
        state.eventSelect.assign(state.logicalCount, 0);
        state.counterMsr.assign(state.logicalCount, 0);
    } catch (const std::bad_alloc&) {
        // Both tables are emptied so that CalculationSetUp sees the non-turbo calculation as not
        // set up.
        state.eventSelect.clear();
        state.counterMsr.clear();
        return HALDEN_NO_MEMORY;
    }
    const auto& r = *state.registers;
    const std::uint32_t pairs[4][2] = {{r.EVT_SELECT_0, r.MSR_PERF_0},
                                       {r.EVT_SELECT_1, r.MSR_PERF_1},
                                       {r.EVT_SELECT_2, r.MSR_PERF_2},
                                       {r.EVT_SELECT_3, r.MSR_PERF_3}};
    const std::uint32_t tried = r.NO_OF_PERF_COUNT >= 4 ? 4 : 2;
    for (std::uint32_t cpu = 0; cpu < state.logicalCount; ++cpu) {
        // Binds the thread while this CPU's registers are examined and programmed; the binding
        // ends with each turn of the loop.
        CpuScope bound(cpu);
        bool taken = false;
        bool readFailed = false;
        HaldenStatus last = HALDEN_FAILURE;
        for (std::uint32_t p = 0; p < tried && !taken; ++p) {
            // Recorded before the attempt, so after the loop the tables name the pair taken or,
            // failing that, the last one tried.
            state.eventSelect[cpu] = pairs[p][0];
            state.counterMsr[cpu] = pairs[p][1];
            std::uint64_t select = 0;
            last = System().ReadMSR(cpu, pairs[p][0], &select);
            readFailed = last != HALDEN_SUCCESS;
            if (readFailed) continue;  // the next pair
            // Only the low 32 bits are compared, since the upper half does not take part in the
            // event selection made here.
            if (static_cast<std::uint32_t>(select) == kUnhaltedCoreCycles) {
                last = HALDEN_FAILURE;  // programmed by another user: left to them
                continue;
            }
            // The upper 32 bits are written back as read; only the low half is replaced.
            last =
                System().WriteMSR(cpu, pairs[p][0], (select & 0xFFFFFFFF00000000ull) | kUnhaltedCoreCycles);
            taken = last == HALDEN_SUCCESS;
        }
        // readFailed describes the last pair tried. A pair found in use is not cleared here,
        // because that would stop its user's counting.
        if (!taken && readFailed) ClearFreqCounter(cpu, state.eventSelect[cpu]);
        status = taken ? HALDEN_SUCCESS : last;
    }
    return status;
}

// Enables the turbo counters on each CPU, takes their first reading, and then fetches the ratios
// and bus clock that CalcFreqTurbo multiplies by. It must run before any turbo or hybrid
// calculation.
HaldenStatus InitialiseTurbo() {
    auto& state = State();
    if (state.logicalCount == 0) return HALDEN_FAILURE;
    try {
        state.previousCoreCycles.assign(state.logicalCount, 0);
        state.previousRefCycles.assign(state.logicalCount, 0);
    } catch (const std::bad_alloc&) {
        state.previousCoreCycles.clear();
        state.previousRefCycles.clear();
        return HALDEN_NO_MEMORY;
    }
    const auto& r = *state.registers;
    HaldenStatus status = HALDEN_SUCCESS;
    for (std::uint32_t cpu = 0; cpu < state.logicalCount; ++cpu) {
        CpuScope bound(cpu);
        std::uint64_t value = 0;
        if ((status = System().ReadMSR(cpu, r.TURBO_INIT_1, &value)) != HALDEN_SUCCESS) continue;
        // Both enabling writes OR their bits into the value just read, so bits that were already
        // set stay set. A failing step skips the rest for this CPU.
        if ((status = System().WriteMSR(cpu, r.TURBO_INIT_1, value | 0xBBB)) != HALDEN_SUCCESS) continue;
        if ((status = System().ReadMSR(cpu, r.TURBO_INIT_2, &value)) != HALDEN_SUCCESS) continue;
        if ((status = System().WriteMSR(cpu, r.TURBO_INIT_2, value | (std::uint64_t{7} << 32))) !=
            HALDEN_SUCCESS)
            continue;
        // The starting point for the first CalcFreqTurbo; without it that call would measure from
        // a count of zero.
        status = ReadTurboCounters(cpu, &state.previousCoreCycles[cpu], &state.previousRefCycles[cpu]);
    }
    if (status != HALDEN_SUCCESS) return status;
    std::uint64_t platformInfo = 0;
    // A failed read is not an error: the ratios keep their earlier values, and a minPStateRatio of
    // 0 makes GetPStateTurboState use the P-state table.
    if (System().ReadMSR(0, kPlatformInfoMsr, &platformInfo) == HALDEN_SUCCESS) {
        // The maximum non-turbo ratio is in bits 8-15 and the minimum in bits 40-47:
        // 0x0000080000001800 gives 24 and 8.
        state.maxNonTurboRatio = static_cast<std::uint32_t>((platformInfo >> 8) & 0xFF);
        state.minPStateRatio = static_cast<std::uint32_t>((platformInfo >> 40) & 0xFF);
    }
    status = System().GetBusClockFrequency(&state.baseClkFrequency);
    FREQ_TRACE(telemetry::kTraceInfo, "gBaseClkFrequency=%f gMaxNonTurboRatio=%u gminPStateRatio=%u ",
               state.baseClkFrequency, state.maxNonTurboRatio, state.minPStateRatio);
    return status;
}

// Sets *turbo to 1 when the CPU runs above its non-turbo ratio. The current ratio is compared
// first; the P-state table is the fallback when the platform ratios are unknown, the read fails or
// the ratio reads 0.
HaldenStatus GetPStateTurboState(std::uint32_t cpu, std::uint8_t* turbo) {
    auto& state = State();
    *turbo = 0;
    if (state.minPStateRatio > 0) {
        // A status register: the poll that asks for it shares its reply.
        std::uint64_t perfStatus = 0;
        const HaldenStatus read =
            plexa::PollShared({plexa::PollSpace::Msr, cpu, kPerfStatusMsr, sizeof(perfStatus)}, &perfStatus,
                              [&] { return System().ReadMSR(cpu, kPerfStatusMsr, &perfStatus); });
        if (read == HALDEN_SUCCESS) {
            // 0x1C00 gives a ratio of 28, which is turbo against a maximum of 24; a ratio of
            // exactly 24 is not.
            const auto ratio = static_cast<std::uint32_t>((perfStatus >> 8) & 0x7F);
            if (ratio != 0) {
                *turbo = ratio > state.maxNonTurboRatio ? 1 : 0;
                return HALDEN_SUCCESS;
            }
        }
    }
    PStateEntry table[PSTATE_FREQ_TABLE_ROWS] = {};
    std::uint32_t count = 0;
    HaldenStatus status = GetPStateInfo(table, &count, PSTATE_FREQ_TABLE_ROWS);
    if (status != HALDEN_SUCCESS) return status;
    std::uint32_t index = 0;
    // Row 0 of the table is taken as the turbo state, so any other current index leaves *turbo at
    // 0.
    if ((status = GetCurrentPState(&index, table)) != HALDEN_SUCCESS) return status;
    *turbo = index == 0 ? 1 : 0;
    return HALDEN_SUCCESS;
}

// Measures one CPU into frequency[0], or every CPU into one entry each, for which the caller's
// array must have logicalCount entries. The checks come before any table is indexed, and the
// hybrid flags are refreshed once per request, ahead of the readings.
HaldenStatus GetFrequencyAlgo1(FrequencyRequest* request) {
    auto& state = State();
    if (!state.ready1) return HALDEN_INVALID_ARGUMENT;
    if (request->frequency == nullptr) return HALDEN_NULL_OR_EMPTY;
    const bool all = request->cpu == FREQ_ALL_CPUS;
    // The per-CPU tables have one entry per logical CPU: any other number is refused first.
    if (!all && (request->cpu < 0 || static_cast<std::uint32_t>(request->cpu) >= state.logicalCount))
        return HALDEN_INVALID_ARGUMENT;
    const auto cpu = static_cast<std::uint32_t>(request->cpu);
    if (request->calculation == FREQ_CALC_HYBRID) RefreshHybridFlags(cpu);
    // A mode that set up only one kind of counter refuses the other calculation; hybrid passes
    // here and is caught by CalculationSetUp if a table is missing.
    if ((request->calculation == FREQ_CALC_TURBO && state.mode == FREQ_MODE_NON_TURBO) ||
        (request->calculation == FREQ_CALC_NON_TURBO && state.mode == FREQ_MODE_TURBO))
        return HALDEN_FAILURE;
    if (request->calculation < FREQ_CALC_NON_TURBO || request->calculation > FREQ_CALC_HYBRID)
        return HALDEN_FAILURE;
    // A mode that set up nothing leaves no tables to measure with.
    if (!CalculationSetUp(request->calculation)) return HALDEN_INVALID_ARGUMENT;

    if (!all) {
        CpuScope bound(cpu);
        std::uint32_t value = 0;
        bool produced = false;
        const HaldenStatus status = CalcFreq(request->calculation, cpu, &value, &produced);
        // A reading without a value is reported as 0 together with the status of the calculation,
        // so a caller can see success and a frequency of 0.
        request->frequency[0] = produced ? value : 0;
        return status;
    }

    // Every CPU: readings until the newest three of the call agree; two zeros open the window.
    std::uint32_t window[3] = {0, 0, 0};
    // Counts over the whole call, and the window is not reset between CPUs either. With all at
    // 2400, CPU 0 needs three readings to push out the zeros and CPU 1 agrees after one. If CPU 1
    // runs at 3000 instead, it needs three to push out the 2400s.
    std::uint32_t readings = 0;
    for (std::uint32_t i = 0; i < state.logicalCount; ++i) {
        CpuScope bound(i);
        for (;;) {
            std::uint32_t value = 0;
            bool produced = false;
            const HaldenStatus status = CalcFreq(request->calculation, i, &value, &produced);
            // Ends the whole request; entries already written for earlier CPUs stay in the
            // caller's array.
            if (status != HALDEN_SUCCESS) return status;
            window[0] = window[1];
            window[1] = window[2];
            window[2] = produced ? value : 0;
            ++readings;
            // The limit ends the loop when the clock never settles. Once it is reached, each
            // remaining CPU takes a single reading.
            if (readings >= kAgreementReadingLimit || ReadingsAgree(window)) break;
        }
        // Summed in 64 bits, as three 32-bit readings could overflow.
        request->frequency[i] = AgreedFrequency(std::uint64_t{window[0]} + window[1] + window[2]);
    }
    return HALDEN_SUCCESS;
}

// Reads the 64-bit memory base register of the host bridge at bus 0, device 0, function 0. A value
// of 1 has only its lowest bit set and no address, and counts as a failure; mchBarRead is set only
// once a base is stored.
HaldenStatus GetFreqMchBar() {
    auto& state = State();
    std::uint64_t value = 0;
    if (System().PCIRead(PciBdf(0, 0, 0), kMchBarOffset, &value, sizeof(value)) != HALDEN_SUCCESS ||
        value == 1)
        return HALDEN_FAILURE;
    state.mchBar = telemetry::MchBarBase(value);
    state.mchBarRead = true;
    return HALDEN_SUCCESS;
}

HaldenStatus GetFrequencyAlgo2(FrequencyRequest* request) {
    auto& state = State();
    if (!state.ready2) return HALDEN_INVALID_ARGUMENT;
    if (state.mchBar == 0) return HALDEN_FAILURE;  // the bar decodes nothing
    std::uint32_t value = 0;
    const HaldenStatus status =
        System().ReadMMIO(state.mchBar, kGraphicsFrequencyOffset, &value, sizeof(value));
    if (status != HALDEN_SUCCESS) return status;
    // The result goes back in `calculation`, not through the frequency pointer, so the request's
    // input is overwritten. Bits 8-15 count steps of 50 MHz: 0x1600 gives 22 * 50 = 1100.
    request->calculation = static_cast<std::int32_t>(((value >> 8) & 0xFF) * 50);
    return HALDEN_SUCCESS;
}

HaldenStatus GetFrequencyAlgo4(FrequencyRequest* request) {
    auto& state = State();
    if (!state.ready4) return HALDEN_INVALID_ARGUMENT;
    if (state.mchBar == 0) return HALDEN_FAILURE;
    std::uint32_t value = 0;
    const HaldenStatus status = System().ReadMMIO(state.mchBar, kAlgo4FrequencyOffset, &value, sizeof(value));
    if (status != HALDEN_SUCCESS) return status;
    // The low four bits count steps of 266.67 MHz, and adding a half before the cut rounds to the
    // nearest: 5 gives 1333.35 and so 1333, 7 gives 1866.69 and so 1867. This result also replaces
    // `calculation`.
    const float mhz = static_cast<float>((value & 0xF) * 266.67);
    request->calculation = std::abs(static_cast<std::int32_t>(mhz + 0.5f));
    return HALDEN_SUCCESS;
}

}  // namespace freq
