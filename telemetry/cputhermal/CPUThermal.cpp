// Frame of the CPU thermal library: initialisation, register map, bars, core count, bus clock.
#include <cstring>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

LibraryState g_state;  // the library's state, guarded by g_stateLock
// Recursive because entry points nest: InitCPUThermalLib holds it while calling
// GetLogicalCoreCount, which locks it again on the same thread.
std::recursive_mutex g_stateLock;

constexpr std::uint64_t kGttmBarMask = 0x7FFFFC00000;  // bits 42:22

}  // namespace

// Fills the register map as an initialisation with no key list would, so State().registers is set
// up before InitCPUThermalLib runs.
LibraryState::LibraryState() {
    InitialiseCPUThermalData(nullptr, &registers);
}

LibraryState& State() {
    return g_state;
}
std::recursive_mutex& StateLock() {
    return g_stateLock;
}

// Assigns a fresh state over the old one in place, so the address of `trace` given to
// TraceRegisterPackage stays the same.
void ResetLibraryForTesting() {
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    g_state = LibraryState();
}

HaldenStatus InitialiseCPUThermalData(const KeyValueNode* list, CPUThermalRegisters* registers) {
    telemetry::ApplyRegisterKeys(kRegisterKeys, list, registers);
    return kSuccess;
}

// The register comes first here and the CPU last, while Hardware().ReadMSR takes the CPU first;
// both are 32-bit integers, so a swap would compile unnoticed.
HaldenStatus ReadMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t cpu) {
    return telemetry::Hardware().ReadMSR(cpu, msr, high, low);
}

HaldenStatus ReadSharedMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t cpu) {
    return telemetry::SharedReadMSR(telemetry::Hardware(), cpu, msr, high, low);
}

HaldenStatus ReadMmio32(std::uint64_t base, std::uint32_t offset, std::uint32_t* value) {
    if (base == 0) return kFailure;  // a bar with no base: nothing to read
    return telemetry::Hardware().ReadMMIOStored(base, offset, value, sizeof(*value));
}

// Refuses a zero base as ReadMmio32 does, so callers can pass State().mchBar without testing it: 0
// is what is stored while the bar is disabled.
HaldenStatus WriteMmio32(std::uint64_t base, std::uint32_t offset, std::uint32_t value) {
    if (base == 0) return kFailure;
    return telemetry::Hardware().WriteMMIOStored(base, offset, &value, sizeof(value));
}

HaldenStatus NowMs(std::uint64_t* milliseconds) {
    return telemetry::Hardware().GetCurrentTimeInMilliSec(milliseconds);
}

void SleepMs(std::uint32_t milliseconds) {
    telemetry::Hardware().SleepMilliSec(milliseconds);
}

// The MCHBAR register's base; 0 while its enable bit is clear (the library still starts: its
// register values do not need the bar, and what does answers 5).
HaldenStatus ReadMchBar(std::uint64_t* base) {
    std::uint64_t value = 0;
    const HaldenStatus status = telemetry::Hardware().PCIRead(
        kHostBridge, State().registers.EBT_MCHBAR_OFFSET, &value, sizeof(value));
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n PCIRead failed 1");
        return status;
    }
    *base = telemetry::MchBarBase(value);
    if (*base == 0) {
        CT_TRACE(telemetry::kTraceInfo, "\n MCHBAR not enabled 0x%llx",
                 static_cast<unsigned long long>(value));
    }
    return kSuccess;
}

HaldenStatus GetGTTMBarAddress(std::uint64_t* base) {
    std::uint64_t value = 0;
    const HaldenStatus status = telemetry::Hardware().PCIRead(
        kGraphicsDevice, State().registers.GTMMBAR_OFFSET, &value, sizeof(value));
    if (status != kSuccess) return status;
    // The mask drops the flag bits below the 4 MB aligned base: 0x6000000004 becomes 0x6000000000.
    // A read of all ones becomes the mask itself, which the next line turns into 0.
    value &= kGttmBarMask;
    *base = value == kGttmBarMask ? 0 : value;  // all ones: no device answered
    return kSuccess;
}

}  // namespace cputhermal

using namespace cputhermal;

// Cannot fail: when the query fails or counts zero processors, one core is stored and success
// returned, so the stored count is at least 1 after a call.
HaldenStatus GetLogicalCoreCount() {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    std::uint32_t count = 0;
    if (telemetry::Hardware().GetLogicalProcessorCount(&count) != kSuccess || count == 0) {
        CT_TRACE(telemetry::kTraceError, "\n LibTopologygetProcDetails failed");
        State().logicalCoreCount = 1;
        return kSuccess;
    }
    State().logicalCoreCount = count;
    return kSuccess;
}

// Reads the register afresh instead of using State().mchBar. Unlike ReadMchBar it treats a
// disabled bar as a failure, and `*base` is written only on success.
HaldenStatus GetMCHBarAddress(std::uint64_t* base) {
    if (base == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    std::uint64_t value = 0;
    const HaldenStatus status = ReadMchBar(&value);
    if (status != kSuccess) return status;
    // A bar with no base is no address to write limits through.
    if (value == 0) return kFailure;
    *base = value;
    return kSuccess;
}

// Measures nothing: it hands out the value InitCPUThermalLib stored, and `busClockMHz` may be
// null.
double GetBusClock(double* busClockMHz) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    const double value = State().busClockCopy;
    if (busClockMHz != nullptr) *busClockMHz = value;
    return value;
}

// May be called again: the register map, bars and core count are renewed, while the bus clock is
// kept. An early return leaves `initialised` as it was, so a failed repeat does not undo an
// earlier success.
HaldenStatus InitCPUThermalLib(const KeyValueNode* list) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    LibraryState& state = State();
    telemetry::TraceRegisterPackage("CPUThermalLib", &state.trace);
    CT_TRACE(telemetry::kTraceEntry, "KeyValuePtr 0x%p", static_cast<const void*>(list));

    HaldenStatus status = telemetry::Hardware().InitCPUUtility();
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Plexa Initialize failed ");
        return status;
    }
    // Built aside, so that a failure leaves the map in use unchanged.
    CPUThermalRegisters registers;
    status = InitialiseCPUThermalData(list, &registers);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n CPU Thermal key-value pair not passed");
        return status;
    }
    // Must precede the two bar reads below, which take their configuration offsets from
    // State().registers.
    state.registers = registers;

    std::uint64_t mchBar = 0;
    status = ReadMchBar(&mchBar);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n MCH baraddress failed");
        return status;
    }
    state.mchBar = mchBar;

    std::uint64_t gttmBar = 0;
    // Not fatal, unlike a failed MCHBAR read: the base is stored as 0, and GetGtClippingCauseMMIO
    // then answers kNotSupported.
    if (GetGTTMBarAddress(&gttmBar) != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n get GTTMBarAddress failed");
        gttmBar = 0;
    }
    state.gttmBar = gttmBar;

    GetLogicalCoreCount();
    state.initialised = true;
    // Zeroed so that units from an earlier initialisation do not outlive a changed register map.
    state.units = PowerSkuUnits{};

    // Once per process: the measurement takes a second.
    if (state.busClock == 0.0) {
        // The preset stands if the measurement leaves it unwritten, as the status is not looked
        // at. Being nonzero, it also keeps the next initialisation from measuring again.
        state.busClock = 100.0;
        telemetry::Hardware().GetBusClockFrequency(&state.busClock, &state.tscFrequency);
        // Only these two exact readings are rounded to 100; a value such as 99.8 is kept as
        // measured.
        if (state.busClock == 99.0 || state.busClock == 101.0) state.busClock = 100.0;
    }
    state.busClockCopy = state.busClock;
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}
