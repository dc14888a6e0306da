// The CPU utility library over the hardware access library.

#include "sdk/cpuutil/CpuUtility.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/cpuutil/CpuUtilitySeams.h"
#include "sdk/os/OsLayer.h"
#include "sdk/os/OsTimedRead.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaForm.h"
#include "sdk/plexa/PlexaPoll.h"
#include "sdk/trace/Trace.h"

namespace win = vorn::win;

namespace {

// Answers questions about the processor by decoding fields from CPUID leaves and model-specific
// registers, and measures the time-stamp counter's rate to derive the bus clock. Queries go
// through readCpuid and readSharedMsr, whose answers the current poll shares; values that change,
// or that are about to be written back, go through readMsr. InitCPUUtility and UnInitCPUUtility
// count users around the hardware library's start and stop. The bus clock needs two counter
// readings well apart in time, the first of which BeginBusClockMeasurement can take early. Clock,
// wait, initialise and terminate calls can be replaced through the seams.
constexpr const char* kTracePackage = "UsrCPUUtility";

// Register addresses handed to readMsr or readSharedMsr. Which of the two a caller picks matters:
// a shared answer may be as old as the poll, which suits a status query but not a running counter
// or a read that precedes a write.
constexpr std::uint32_t kMsrTimeStampCounter = 0x10;
constexpr std::uint32_t kMsrPlatformInfo = 0xCE;
constexpr std::uint32_t kMsrClockModulation = 0x19A;
constexpr std::uint32_t kMsrThermStatus = 0x19C;
constexpr std::uint32_t kMsrMiscEnable = 0x1A0;
constexpr std::uint32_t kMsrMiscPowerManagement = 0x1AA;
constexpr std::uint32_t kMsrPmEnable = 0x770;

// A processor that never reports the end of its cache leaves is not believed past this many.
constexpr std::uint32_t kMaxCacheLeaves = 64;

// Library state: callers serialise InitCPUUtility and UnInitCPUUtility, so the count and the
// handle need no lock of their own (see the header).
std::uint32_t useCount = 0;
// Null until InitCPUUtility registers the trace package, and null again once UnInitCPUUtility has
// released it. It survives a failed hardware start or stop, so the next InitCPUUtility does not
// register the package twice.
DebugHandle* traceHandle = nullptr;
// Holds zeros until the first InitCPUUtility call fills it; GetUsrCPUUtilityLibVersion copies
// whatever is here.
LibVersion libraryVersion{};
// The bus clock's running average and a measurement begun ahead of its callers, one lock for
// both: one measurement at a time.
std::mutex busClockLock;
// 0.0 means that no bus clock has been reported yet, and the next successful measurement then
// seeds the average.
double previousBusClock = 0.0;
struct BusClockReading {
    std::uint64_t tsc = 0;
    double ms = 0.0;            // the clock at the moment the counter was read
    std::uint64_t widthMs = 0;  // of the bracket of clock reads the counter read lies in
};
// Set by BeginBusClockMeasurement and cleared by CpuUtilityResetBusClock alone.
// GetBusClockFrequency leaves it in place, so later calls measure from the same start over an ever
// longer span.
std::optional<BusClockReading> begunMeasurement;
constexpr std::uint64_t kMeasurementMs = 1000;
// A reading places its counter read to a tick of the clock; on a busy host it may try for up to a
// second to find a bracket that narrow.
constexpr OsBracket kMeasurementEndBracket{1, 1000};
// A rate is taken from two readings whose moments are known to within this share of the time
// between them. While no two readings are (a host that held the caller up for a whole bracket's
// budget), a further reading is taken every kFurtherReadingMs, up to kMostFurtherReadings of them
// or kFurtherReadingsMs after the first, and then the best pair serves.
constexpr double kMeasurementTolerance = 0.0025;
// With these limits a measurement holds at most 22 readings: the start, the one after the main
// wait, and 20 further ones.
constexpr std::uint32_t kFurtherReadingMs = 200;
constexpr std::size_t kMostFurtherReadings = 20;
constexpr double kFurtherReadingsMs = 4000.0;

// The seams, one lock for both.
std::mutex seamLock;
// An empty function in either seam means the real call is used, so a caller may replace one
// function and leave the others alone.
CpuUtilityClock clockSeam;
CpuUtilityHardwareAccess accessSeam;

// The function is copied under seamLock and called after the lock is released. Calling it with the
// lock held would deadlock a replacement that sets a seam itself, and would make other threads
// wait for as long as it runs. The three functions below follow the same pattern.
std::uint32_t hardwareInitialize() {
    std::function<std::uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = accessSeam.initialize;
    }
    return fn ? fn() : PlexaInitialize();
}

std::uint32_t hardwareTerminate() {
    std::function<std::uint32_t()> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = accessSeam.terminate;
    }
    return fn ? fn() : PlexaTerminate();
}

// Clock used for both ends of a bus-clock measurement. The elapsed time in GetBusClockFrequency is
// taken from the same source, so the two can be subtracted.
HaldenStatus nowMs(std::uint64_t* ms) {
    std::function<HaldenStatus(std::uint64_t*)> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = clockSeam.nowMs;
    }
    return fn ? fn(ms) : osGetCurrentTimeInMilliSec(ms);
}

void waitMs(std::uint32_t ms) {
    std::function<void(std::uint32_t)> fn;
    {
        std::lock_guard<std::mutex> lock(seamLock);
        fn = clockSeam.waitMs;
    }
    if (fn) {
        fn(ms);
    } else {
        win::Sleep(ms);
    }
}

// Extracts bits high down to low, both included, shifted to the bottom. For example bits(0x906EA,
// 7, 4) has width 4 and mask 0xF, and 0x906EA >> 4 is 0x906E, which gives 0xE. Requires high >=
// low and high <= 31.
std::uint32_t bits(std::uint32_t value, unsigned high, unsigned low) {
    const unsigned width = high - low + 1;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full-width case gets its mask
    // directly.
    const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
    return (value >> low) & mask;
}

// Identity never changes within a poll: every CPUID answer is shared by the poll that asked it.
HaldenStatus readCpuid(std::uint32_t cpu, std::uint32_t leaf, std::uint32_t subleaf, CPUIDRecord* record) {
    *record = CPUIDRecord{};
    // The four registers travel as one flat array because the poll shares plain bytes. The key
    // packs leaf and subleaf into one number, so leaf 4 subleaf 1 becomes 0x0000000400000001 and
    // cannot collide with another pair.
    std::uint32_t regs[4] = {};
    const HaldenStatus status = plexa::PollShared(
        {plexa::PollSpace::Cpuid, cpu, (std::uint64_t{leaf} << 32) | subleaf, sizeof(regs)}, regs, [&] {
            CPUIDRecord fresh{};
            // ReadCPUID takes the leaf in eax and the subleaf in ecx, as the instruction does, and
            // overwrites both with the answer.
            fresh.eax = leaf;
            fresh.ecx = subleaf;
            const HaldenStatus read = ReadCPUID(cpu, &fresh);
            if (read == HALDEN_SUCCESS) {
                regs[0] = fresh.eax;
                regs[1] = fresh.ebx;
                regs[2] = fresh.ecx;
                regs[3] = fresh.edx;
            }
            return read;
        });
    // On failure the record keeps the zeros it was given at the top, so a caller never decodes
    // half an answer.
    if (status == HALDEN_SUCCESS) {
        record->eax = regs[0];
        record->ebx = regs[1];
        record->ecx = regs[2];
        record->edx = regs[3];
    }
    return status;
}

// Reads the register afresh on each call. The time-stamp counter depends on this: a shared answer
// would give both ends of a measurement the same count. The record comes back with cpu and msr
// filled in, ready to be passed to WriteMSR.
HaldenStatus readMsr(std::uint32_t cpu, std::uint32_t msr, MSRRecord* record) {
    *record = MSRRecord{};
    record->cpu = cpu;
    record->msr = msr;
    return ReadMSR(record);
}

// A status or configuration register, whose reply the calling thread's poll shares.
HaldenStatus readSharedMsr(std::uint32_t cpu, std::uint32_t msr, MSRRecord* record) {
    // The two 32-bit halves are joined into one value for sharing and split again below, high half
    // in the upper 32 bits.
    std::uint64_t value = 0;
    const HaldenStatus status =
        plexa::PollShared({plexa::PollSpace::Msr, cpu, msr, sizeof(value)}, &value, [&] {
            const HaldenStatus read = readMsr(cpu, msr, record);
            value = (std::uint64_t{record->hiContent} << 32) | record->loContent;
            return read;
        });
    // Repeated outside the lambda because an answer taken from the poll does not run it, and the
    // record would otherwise lack its cpu and msr.
    record->cpu = cpu;
    record->msr = msr;
    if (status == HALDEN_SUCCESS) {
        record->loContent = static_cast<std::uint32_t>(value);
        record->hiContent = static_cast<std::uint32_t>(value >> 32);
    }
    return status;
}

// How a leaf-1 query traces a failed read: most with the common line, two with their own.
enum class ReadFailureLine { common, monitorMwait, processorId };

// The common shape of the leaf-1 field queries: clear, read on `cpu`, decode.
template <class Decode>
HaldenStatus leafField(const char* output, std::uint32_t* out, std::uint32_t cpu, bool clearFirst,
                       Decode decode, ReadFailureLine failureLine = ReadFailureLine::common) {
    // The name in output serves the trace lines and has no effect on the result. The null check
    // comes before any hardware access, and decode runs only after a successful read.
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "%s %p", output, static_cast<void*>(out));
    if (out == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // With clearFirst a failed read leaves 0 in *out; without it the caller's old value stays.
    if (clearFirst) {
        *out = 0;
    }
    CPUIDRecord record{};
    const HaldenStatus status = readCpuid(cpu, 1, 0, &record);
    if (status != HALDEN_SUCCESS) {
        switch (failureLine) {
            case ReadFailureLine::common:
                DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
                break;
            case ReadFailureLine::monitorMwait:
                DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status 0x%x", status);
                break;
            case ReadFailureLine::processorId:
                DEBUG_ERROR(traceHandle, "ReadCPUID failed");
                DEBUG_TRACE(traceHandle, TRACE_EXIT, "return status 0x%x", status);
                break;
        }
        return status;
    }
    *out = decode(record);
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x %s=%u", status, output, *out);
    return HALDEN_SUCCESS;
}

// Binds the calling thread for the life of the scope and puts its group affinity back after.
class AffinityScope {
  public:
    explicit AffinityScope(std::uint32_t cpu) {
        // The old affinity must be known before the thread is moved. If it cannot be read, the
        // thread is not bound at all, since the destructor would have nothing to put back.
        saved_ = win::GetThreadGroupAffinity(win::GetCurrentThread(), &previous_) != win::FALSE;
        GROUP_AFFINITY target{};
        // When no group affinity can be found for the CPU, the thread stays where it is and the
        // scope reports nothing; the reads that follow still run.
        if (saved_ && osGetCPUGroupAffinity(cpu, &target) == HALDEN_SUCCESS) {
            win::SetThreadGroupAffinity(win::GetCurrentThread(), &target, nullptr);
        }
    }
    ~AffinityScope() {
        if (saved_) {
            win::SetThreadGroupAffinity(win::GetCurrentThread(), &previous_, nullptr);
        }
    }
    // A copy would restore the saved affinity a second time, possibly after the thread had been
    // bound elsewhere.
    AffinityScope(const AffinityScope&) = delete;
    AffinityScope& operator=(const AffinityScope&) = delete;

  private:
    GROUP_AFFINITY previous_{};
    bool saved_ = false;
};

}  // namespace

void CpuUtilitySetClock(CpuUtilityClock clock) {
    std::lock_guard<std::mutex> lock(seamLock);
    clockSeam = std::move(clock);
}

void CpuUtilitySetHardwareAccess(CpuUtilityHardwareAccess access) {
    std::lock_guard<std::mutex> lock(seamLock);
    accessSeam = std::move(access);
}

// Drops both the average and any begun measurement, so the next GetBusClockFrequency takes its own
// start and reports its own value unaveraged. It waits for a measurement in progress, which holds
// the same lock.
void CpuUtilityResetBusClock() {
    std::lock_guard<std::mutex> lock(busClockLock);
    previousBusClock = 0.0;
    begunMeasurement.reset();
}

// ---- Lifecycle -------------------------------------------------------------------------------

HaldenStatus InitCPUUtility() {
    HaldenStatus status = HALDEN_SUCCESS;
    if (useCount == 0) {
        // The handle may be left over from an earlier start or stop that failed. Registration
        // failure is not fatal: the library goes on without a handle of its own.
        if (traceHandle == nullptr) {
            DebugHandle* handle = nullptr;
            if (DebugRegisterPackage(kTracePackage, &handle) == HALDEN_SUCCESS) {
                traceHandle = handle;
                // Silent unless "debug.conf" locks the package (the setter is refused then).
                DebugSetTraceType(traceHandle, TRACE_ALL, 0);
            }
        }
        status = hardwareInitialize();
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n PlexaInitialize failed with return status : 0x%x", status);
        }
    }
    libraryVersion = plexa::form::kLibraryVersion;
    if (status == HALDEN_SUCCESS) {
        ++useCount;
    }
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x libCPUUtilsUseCount=%u", status, useCount);
    return status;
}

// Balances one successful InitCPUUtility; the call that brings the count to 0 stops the hardware
// library. The count stays at 0 even if that stop fails, so a following InitCPUUtility runs the
// hardware start again.
HaldenStatus UnInitCPUUtility() {
    DEBUG_TRACE(traceHandle, TRACE_INFO, "libCPUUtilsUseCount =%u", useCount);
    // Without a matching initialise there is nothing to balance; the count must not wrap.
    if (useCount == 0) {
        return HALDEN_FAILURE;
    }
    --useCount;
    HaldenStatus status = HALDEN_SUCCESS;
    if (useCount == 0) {
        status = hardwareTerminate();
        if (status == HALDEN_SUCCESS) {
            // Released only after a successful stop, because the failure branch still needs the
            // handle for its error line.
            DebugReleasePackage(traceHandle);
            traceHandle = nullptr;
        } else {
            DEBUG_ERROR(traceHandle, "\n PlexaTerminate failed with return status : 0x%x", status);
        }
    }
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\nstatus = %d libCPUUtilsUseCount=%u ", static_cast<int>(status),
                useCount);
    return status;
}

HaldenStatus GetUsrCPUUtilityLibVersion(LibVersion* version) {
    if (version == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::memcpy(version, &libraryVersion, sizeof(LibVersion));
    return HALDEN_SUCCESS;
}

// ---- Leaf 1 fields ---------------------------------------------------------------------------

HaldenStatus GetCPUSteppingID(std::uint32_t* pCpuStepID) {
    return leafField("Stepping_ID", pCpuStepID, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.eax, 3, 0); });
}

HaldenStatus GetCPUModel(std::uint32_t* pCpuModel) {
    return leafField("CPU_Model", pCpuModel, 0, true, [](const CPUIDRecord& r) { return bits(r.eax, 7, 4); });
}

HaldenStatus GetCPUFamily(std::uint32_t* pCpuFamily) {
    return leafField("CPU_Family", pCpuFamily, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.eax, 11, 8); });
}

HaldenStatus GetCPUType(std::uint32_t* pCpuType) {
    return leafField("CPU_Type", pCpuType, 0, true, [](const CPUIDRecord& r) { return bits(r.eax, 13, 12); });
}

HaldenStatus GetCPUExtendedModel(std::uint32_t* pCpuExtndModel) {
    return leafField("CPU_Extn_Mod", pCpuExtndModel, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.eax, 19, 16); });
}

HaldenStatus GetCPUExtendedFamily(std::uint32_t* pCpuExtndFamily) {
    return leafField("CPU_Extn_Fam", pCpuExtndFamily, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.eax, 27, 20); });
}

HaldenStatus GetCPUBrandIndex(std::uint32_t* pCpuBrandIndex) {
    return leafField("pCpuBrandIndex", pCpuBrandIndex, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.ebx, 7, 0); });
}

// Joins extended model, family and model into one number by masking out the type and extended
// family and shifting off the stepping: eax 0x906EA gives 0x906E. Unlike its neighbours it accepts
// any CPU and leaves *pcpuID untouched when the read fails.
HaldenStatus GetprocessorID(std::uint32_t* pcpuID) {
    return leafField(
        "pcpuID", pcpuID, CPU_ANY, false, [](const CPUIDRecord& r) { return (r.eax & 0xF0FFFu) >> 4; },
        ReadFailureLine::processorId);
}

// ---- Feature flags ---------------------------------------------------------------------------

HaldenStatus IsMonitorMwaitSupported(std::uint32_t* pMonitorMwaitSupport) {
    return leafField(
        "pMonitorMwaitSupport", pMonitorMwaitSupport, 0, true,
        [](const CPUIDRecord& r) { return bits(r.ecx, 3, 3); }, ReadFailureLine::monitorMwait);
}

HaldenStatus IsPaceShiftTechnologySupported(std::uint32_t* pPaceShiftTechSupport) {
    return leafField("pPaceShiftTechSupport", pPaceShiftTechSupport, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.ecx, 7, 7); });
}

// The flag in edx alone is not enough: the logical processor count in ebx bits 23 to 16 must be at
// least 2 as well. With the flag set and a count of 1 the answer is 0.
HaldenStatus IsHTSupported(std::uint32_t* pHTSupported) {
    return leafField("pHTSupported", pHTSupported, 0, true, [](const CPUIDRecord& r) {
        return (bits(r.edx, 28, 28) == 1 && bits(r.ebx, 23, 16) >= 2) ? 1u : 0u;
    });
}

HaldenStatus IsThrottleSupported(std::uint32_t* pThrottleSupported) {
    return leafField("pThrottleSupported", pThrottleSupported, 0, true,
                     [](const CPUIDRecord& r) { return bits(r.edx, 29, 29); });
}

HaldenStatus GenuineQuorl(std::uint8_t* pQuorlProc) {
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "pQuorlProc %p", static_cast<void*>(pQuorlProc));
    if (pQuorlProc == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *pQuorlProc = 0;
    CPUIDRecord record{};
    const HaldenStatus status = readCpuid(0, 0, 0, &record);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
        return status;
    }
    // CPUID leaf 0 spreads the vendor text over ebx, edx and ecx in that order, not in register
    // order. The 12 bytes have no terminator, hence memcmp with a fixed length rather than a
    // string compare.
    char vendor[12];
    std::memcpy(vendor, &record.ebx, 4);
    std::memcpy(vendor + 4, &record.edx, 4);
    std::memcpy(vendor + 8, &record.ecx, 4);
    *pQuorlProc = std::memcmp(vendor, "GenuineQuorl", 12) == 0 ? 1 : 0;
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x pQuorlProc=%u", status, *pQuorlProc);
    return HALDEN_SUCCESS;
}

// Leaves *pHybrid untouched when the read fails, so the status must be checked before the value is
// used.
HaldenStatus IsHybridCPU(std::uint8_t* pHybrid) {
    if (pHybrid == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    CPUIDRecord record{};
    const HaldenStatus status = readCpuid(0, 7, 0, &record);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    *pHybrid = static_cast<std::uint8_t>(bits(record.edx, 15, 15));
    return HALDEN_SUCCESS;
}

// Classifies the core by the type number in the top byte of leaf 0x1A's eax. For example
// 0x40000001 yields 0x40 and so CPU_CORE_BIG. A successful read with a type of 0 gives
// CPU_CORE_OTHER, while a failed read leaves 0.
HaldenStatus GetCoreType(std::uint32_t* pCoreType) {
    if (pCoreType == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *pCoreType = 0;
    CPUIDRecord record{};
    const HaldenStatus status = readCpuid(0, 0x1A, 0, &record);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    const std::uint32_t type = bits(record.eax, 30, 24);
    *pCoreType = type == 0x20 ? CPU_CORE_PEBBLET : (type == 0x40 ? CPU_CORE_BIG : CPU_CORE_OTHER);
    return HALDEN_SUCCESS;
}

// Fills an array of three flags. Entries are set to 1 but never cleared here, so the caller must
// zero the array beforehand to tell an absent feature from an old value. Both leaves are read
// before the first entry is written, so a failure leaves the array as it was.
HaldenStatus GetAVXSupport(std::uint8_t* pAvxSupport) {
    if (pAvxSupport == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    CPUIDRecord leaf7{};
    HaldenStatus status = readCpuid(0, 7, 0, &leaf7);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    CPUIDRecord leaf1{};
    status = readCpuid(0, 1, 0, &leaf1);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    if (bits(leaf1.ecx, 28, 28)) {
        pAvxSupport[0] = 1;
    }
    if (bits(leaf7.ebx, 5, 5)) {
        pAvxSupport[1] = 1;
    }
    constexpr std::uint32_t avx512Family = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
    if ((leaf7.ebx & avx512Family) != 0 && bits(leaf7.ecx, 0, 0)) {
        pAvxSupport[2] = 1;
    }
    return HALDEN_SUCCESS;
}

// ---- Registers -------------------------------------------------------------------------------

HaldenStatus IsTurboSupportEnabled(std::uint32_t Core, std::uint32_t* pTurboSupportEnabled) {
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "Core %u pTurboSupportEnabled %p", Core,
                static_cast<void*>(pTurboSupportEnabled));
    if (pTurboSupportEnabled == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *pTurboSupportEnabled = CPU_FEATURE_NOT_SUPPORTED;
    CPUIDRecord leaf6{};
    const HaldenStatus status = readCpuid(Core, 6, 0, &leaf6);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
        return status;
    }
    const std::uint32_t cpuidBit = bits(leaf6.eax, 1, 1);
    MSRRecord misc{};
    const HaldenStatus msrStatus = readSharedMsr(Core, kMsrMiscEnable, &misc);
    // A register that cannot be read tells nothing about the turbo state: report the failure
    // rather than "supported and enabled".
    if (msrStatus != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadMSR failed with return status : 0x%x", msrStatus);
        return msrStatus;
    }
    // Bit 6 of the high half is bit 38 of the whole register, and a 1 there means turbo is
    // disabled. CPUID 1 with register 0 is therefore enabled, 0 with 0 is not supported, and a
    // register bit of 1 is disabled whatever CPUID says.
    const std::uint32_t msrBit = bits(misc.hiContent, 6, 6);
    DEBUG_TRACE(traceHandle, TRACE_INFO, "MSRValue = %d CPUIDValue = %d \n", static_cast<int>(msrBit),
                static_cast<int>(cpuidBit));
    if (cpuidBit == 0 && msrBit == 0) {
        *pTurboSupportEnabled = CPU_FEATURE_NOT_SUPPORTED;
    } else if (cpuidBit == 1 && msrBit == 0) {
        *pTurboSupportEnabled = CPU_FEATURE_ENABLED;
    } else {
        *pTurboSupportEnabled = CPU_FEATURE_DISABLED;
    }
    return status;
}

// Reports two independent throttling states, so a failure on one side does not stop the other from
// being examined. Both outputs start as inactive, and a side that could not be read stays that
// way; the returned status tells the caller that this may have happened.
HaldenStatus IsThrottleEnabled(std::uint32_t Core, std::uint32_t* pOnDemandThrottling,
                               std::uint32_t* pAutoThrottling) {
    if (pOnDemandThrottling == nullptr || pAutoThrottling == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *pOnDemandThrottling = CPU_THROTTLE_INACTIVE;
    *pAutoThrottling = CPU_THROTTLE_INACTIVE;
    CPUIDRecord leaf1{};
    HaldenStatus status = readCpuid(Core, 1, 0, &leaf1);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
        return status;
    }
    // The first failed step is the answer; the later steps still fill what they can.
    HaldenStatus firstFailure = HALDEN_SUCCESS;
    // Keeps the earliest failure. If the modulation read fails and the thermal read succeeds, the
    // modulation failure is returned although *pAutoThrottling holds a real answer.
    auto note = [&firstFailure](HaldenStatus s) {
        if (s != HALDEN_SUCCESS && firstFailure == HALDEN_SUCCESS) {
            firstFailure = s;
        }
    };
    // The modulation register is read only where leaf 1 announces it; without the flag on-demand
    // throttling stays inactive and no failure is recorded.
    if (bits(leaf1.edx, 22, 22)) {
        MSRRecord modulation{};
        status = readSharedMsr(Core, kMsrClockModulation, &modulation);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n ReadMSR failed with return status : 0x%x", status);
        } else if (bits(modulation.loContent, 4, 4)) {
            *pOnDemandThrottling = CPU_THROTTLE_ACTIVE;
        }
        note(status);
    }
    std::uint32_t supported = 0;
    status = IsThrottleSupported(&supported);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n IsThrottleSupported failed with return status : 0x%x", status);
    }
    note(status);
    // Tests the status as well as the value, since supported is also 0 when the query failed. The
    // mask 0x5 below picks bits 0 and 2, and either one makes throttling active: a low half of 0x4
    // counts, 0x2 does not.
    if (status == HALDEN_SUCCESS && supported == 1) {
        MSRRecord therm{};
        status = readSharedMsr(Core, kMsrThermStatus, &therm);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n ReadMSR failed with return status : 0x%x", status);
        } else if ((therm.loContent & 0x5u) != 0) {
            *pAutoThrottling = CPU_THROTTLE_ACTIVE;
        }
        note(status);
    }
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x pOnDemandThrottling=%d pAutoThrottling=%d",
                firstFailure, static_cast<int>(*pOnDemandThrottling), static_cast<int>(*pAutoThrottling));
    return firstFailure;
}

// Needs both registers, and skips the second read once the first has failed. *pHWPSupport is
// written only after both succeed.
HaldenStatus IsHWPsupported(std::uint32_t* pHWPSupport) {
    if (pHWPSupport == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    MSRRecord misc{};
    HaldenStatus status = readSharedMsr(CPU_ANY, kMsrMiscPowerManagement, &misc);
    MSRRecord pm{};
    if (status == HALDEN_SUCCESS) {
        status = readSharedMsr(CPU_ANY, kMsrPmEnable, &pm);
    }
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n Read MSR failed  status=0x%x ", status);
        DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x", status);
        return status;
    }
    // Bit 6 of the first register decides support and takes precedence: with it at 0 the answer is
    // not supported, whatever the enable bit in the second register holds.
    const std::uint32_t a = bits(misc.loContent, 6, 6);
    const std::uint32_t b = bits(pm.loContent, 0, 0);
    *pHWPSupport = a == 0 ? CPU_FEATURE_NOT_SUPPORTED : (b ? CPU_FEATURE_ENABLED : CPU_FEATURE_DISABLED);
    return HALDEN_SUCCESS;
}

// Sets bit 16 of the register by read, change and write, which leaves the other bits as they were.
// The read bypasses the poll's sharing on purpose: writing back an older shared value could undo a
// change made to the register since.
HaldenStatus EnablePaceShiftTech() {
    MSRRecord misc{};
    const HaldenStatus status = readMsr(CPU_ANY, kMsrMiscEnable, &misc);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadMSR failed with return status : 0x%x", status);
        return status;
    }
    misc.loContent |= 1u << 16;
    // A refused write leaves frequency scaling off: that is a failure, not a success.
    const HaldenStatus written = WriteMSR(&misc);
    if (written != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n WriteMSR failed with return status : 0x%x", written);
        return written;
    }
    return status;
}

HaldenStatus GetCPUBrandString(char* CPUBrandString) {
    DEBUG_TRACE(traceHandle, TRACE_ENTRY, "CPUBrandString %p", static_cast<void*>(CPUBrandString));
    if (CPUBrandString == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // An empty string is in place before the first read, so a failure or a processor without a
    // brand string still leaves the caller with terminated text.
    CPUBrandString[0] = '\0';
    CPUIDRecord record{};
    HaldenStatus status = readCpuid(0, 0x80000000u, 0, &record);
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
    } else if (record.eax >= 0x80000004u) {
        // Start of the current register's four characters. It moves on by 4 even when a zero byte
        // cut the copy short, so each register has a fixed place: ecx of the second leaf starts at
        // 16 + 8 = 24.
        std::size_t at = 0;
        for (std::uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
            status = readCpuid(0, leaf, 0, &record);
            if (status != HALDEN_SUCCESS) {
                DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
                break;
            }
            for (std::uint32_t reg : {record.eax, record.ebx, record.ecx, record.edx}) {
                // Four characters, stopping at a zero byte, then a terminator.
                std::size_t copied = 0;
                for (; copied < 4; ++copied) {
                    // Characters are packed lowest byte first: 0x20555043 gives 43, 50, 55, 20 in
                    // hex, which is "CPU" and a space.
                    const char c = static_cast<char>((reg >> (8 * copied)) & 0xFFu);
                    if (c == '\0') {
                        break;
                    }
                    CPUBrandString[at + copied] = c;
                }
                // Terminating after each register keeps the text valid if a later leaf fails; the
                // next register overwrites this zero when all four characters were copied.
                CPUBrandString[at + copied] = '\0';
                at += 4;
            }
        }
    } else {
        osPrintf("Processor does not support brand identification\n");
    }
    // Written on every path past the null check, failures included, so the caller's buffer must
    // reach at least this far.
    CPUBrandString[47] = '\0';
    DEBUG_TRACE(traceHandle, TRACE_EXIT, "\n return status : 0x%x brand_string=%s", status, CPUBrandString);
    return status;
}

// Works in two passes over leaf 4: the first counts the cache subleaves, the second decodes them.
// Fields of pCache for which no matching cache is found keep the caller's values, so the caller
// should clear the structure first.
HaldenStatus GetCacheInfo(CacheInfo* pCache) {
    if (pCache == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    CPUIDRecord record{};
    // Subleaf 0 is taken to exist, so the search for the end starts at 1. With caches in subleaves
    // 0 to 3, subleaf 4 reports type 0 and the loop stops with count at 4, which is also the
    // number of subleaves to decode.
    std::uint32_t count = 1;
    for (;; ++count) {
        if (count > kMaxCacheLeaves) {
            DEBUG_ERROR(traceHandle, "\n no end of the cache leaves after %u", kMaxCacheLeaves);
            return HALDEN_FAILURE;
        }
        const HaldenStatus status = readCpuid(CPU_ANY, 4, count, &record);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
            return status;
        }
        if (bits(record.eax, 4, 0) == 0) {
            break;
        }
    }
    DEBUG_TRACE(traceHandle, TRACE_INFO, " no of cacheLeafs = %d", static_cast<int>(count));
    HaldenStatus status = HALDEN_SUCCESS;
    for (std::uint32_t subleaf = 0; subleaf < count; ++subleaf) {
        status = readCpuid(CPU_ANY, 4, subleaf, &record);
        if (status != HALDEN_SUCCESS) {
            DEBUG_ERROR(traceHandle, "\n ReadCPUID failed with return status : 0x%x", status);
            continue;
        }
        // Ways times partitions times line size times sets, each stored as one less than its
        // value. Fields of 7, 0 and 63 with ecx 63 give 8 * 1 * 64 * 64 = 32768 bytes.
        const std::uint32_t size = (bits(record.ebx, 31, 22) + 1) * (bits(record.ebx, 21, 12) + 1) *
                                   (bits(record.ebx, 11, 0) + 1) * (record.ecx + 1);
        const std::uint32_t level = bits(record.eax, 7, 5);
        const std::uint32_t type = bits(record.eax, 4, 0);
        // Level 1 is split by type, 1 for data and 2 for instructions; levels 2 and 3 are stored
        // whatever their type.
        if (level == 1 && type == 1) {
            pCache->l1DataSize = size;
            pCache->l1DataLineSize = bits(record.ebx, 9, 0) + 1;
            DEBUG_TRACE(traceHandle, TRACE_INFO, "L1 data cache %u line %u", size, pCache->l1DataLineSize);
        } else if (level == 1 && type == 2) {
            pCache->l1InstructionSize = size;
            DEBUG_TRACE(traceHandle, TRACE_INFO, "L1 instruction cache %u", size);
        } else if (level == 2) {
            pCache->l2Size = size;
            DEBUG_TRACE(traceHandle, TRACE_INFO, "L2 cache %u", size);
        } else if (level == 3) {
            pCache->l3Size = size;
            DEBUG_TRACE(traceHandle, TRACE_INFO, "L3 cache %u", size);
        }
    }
    return status;
}

namespace {

// One end of a bus-clock measurement: the time-stamp counter, read bound to CPU 1, and the
// millisecond clock as of that read, however long the host takes between the two accesses.
HaldenStatus readMeasurementEnd(BusClockReading* end) {
    // GetBusClockFrequency holds a scope of its own around this one. The inner scope then saves
    // the bound affinity and puts that back, so the outer binding lasts until the measurement
    // ends.
    AffinityScope bound(1);
    return osReadAtOneMoment(
        nowMs,
        [](std::uint64_t* tsc) {
            MSRRecord record{};
            const HaldenStatus status = readMsr(0, kMsrTimeStampCounter, &record);
            *tsc = (std::uint64_t{record.hiContent} << 32) | record.loContent;
            return status;
        },
        &end->tsc, &end->ms, kMeasurementEndBracket, &end->widthMs);
}

// How far apart in time two readings' counter reads may be, beyond their midpoints: half of each
// bracket, and half a tick of the clock that counts whole milliseconds.
double uncertaintyMs(const BusClockReading& r) {
    // A bracket 1 ms wide gives 1.0 ms and one 100 ms wide gives 50.5 ms.
    return (static_cast<double>(r.widthMs) + 1.0) / 2.0;
}

// The two readings (earlier, later) whose rate is known best: the least uncertainty of their
// moments for the time between them; nullopt when no time passed between any two.
std::optional<std::pair<std::size_t, std::size_t>> bestPair(const std::vector<BusClockReading>& readings,
                                                            double* share) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        for (std::size_t j = i + 1; j < readings.size(); ++j) {
            // Pairs with no time between them, or with time running backwards, are skipped, which
            // also keeps the division below from meeting a zero. *share is written only when a
            // pair is accepted, so it means nothing when nullopt is returned.
            const double between = readings[j].ms - readings[i].ms;
            if (!(between > 0.0)) continue;
            const double s = (uncertaintyMs(readings[i]) + uncertaintyMs(readings[j])) / between;
            if (!best || s < *share) {
                best = std::make_pair(i, j);
                *share = s;
            }
        }
    }
    return best;
}

}  // namespace

// Takes the first reading now so that a later GetBusClockFrequency waits for less than the full
// second, or not at all. Calling it again while a start is held succeeds and keeps the older one.
// A failed reading stores nothing, so the call can be repeated.
HaldenStatus BeginBusClockMeasurement() {
    std::lock_guard<std::mutex> lock(busClockLock);
    if (begunMeasurement) {
        return HALDEN_SUCCESS;
    }
    BusClockReading start{};
    const HaldenStatus status = readMeasurementEnd(&start);
    if (status == HALDEN_SUCCESS) {
        begunMeasurement = start;
    }
    return status;
}

// Measures the counter's rate over about a second, then divides it by the platform ratio for the
// bus clock. The lock is held throughout, waits included, so concurrent callers queue up and the
// average is updated by one at a time. *tscMHz is written before the ratio is read, so it can hold
// a valid rate even when the call fails and *baseClock is untouched.
HaldenStatus GetBusClockFrequency(double* baseClock, double* tscMHz) {
    if (baseClock == nullptr || tscMHz == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::lock_guard<std::mutex> lock(busClockLock);
    AffinityScope bound(1);
    BusClockReading start{};
    std::uint32_t wait = kMeasurementMs;
    if (begunMeasurement) {
        // A measurement begun earlier: only what is left of its second is waited for.
        start = *begunMeasurement;
        std::uint64_t now = 0;
        const HaldenStatus status = nowMs(&now);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
        // With a start at 5000.5 ms and now at 5400, 399.5 ms have passed and the wait is 600.5
        // cut to 600. A clock that reads earlier than the start counts as no time passed, which
        // caps the wait at 1000.
        const double elapsed = static_cast<double>(now) - start.ms;
        wait = elapsed >= static_cast<double>(kMeasurementMs)
                   ? 0
                   : static_cast<std::uint32_t>(static_cast<double>(kMeasurementMs) - std::max(elapsed, 0.0));
    } else {
        const HaldenStatus status = readMeasurementEnd(&start);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
    }
    if (wait > 0) {
        waitMs(wait);
    }
    // A reading whose bracket the host held open (one stall past the bracket's budget) knows its
    // moment only to half that bracket: the rate comes from the pair known best, and further
    // readings are taken while no pair is known well enough.
    std::vector<BusClockReading> readings{start};
    double share = 0.0;
    std::optional<std::pair<std::size_t, std::size_t>> pair;
    for (std::size_t further = 0;; ++further) {
        BusClockReading reading{};
        const HaldenStatus status = readMeasurementEnd(&reading);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
        readings.push_back(reading);
        pair = bestPair(readings, &share);
        // Two 1 ms brackets 1000 ms apart give (1 + 1) / 1000 = 0.002, within tolerance, and one
        // pass is enough. If the second bracket was 100 ms wide the share is 51.5 / 1000 = 0.0515,
        // and another reading follows; a narrow one at 1200 ms pairs with the start for 2 / 1200,
        // about 0.0017.
        if ((pair && share <= kMeasurementTolerance) || further == kMostFurtherReadings ||
            reading.ms - readings[1].ms >= kFurtherReadingsMs) {
            break;
        }
        waitMs(kFurtherReadingMs);
    }
    if (!pair) {
        return HALDEN_FAILURE;  // no time passed: the clock did not move
    }
    const BusClockReading& first = readings[pair->first];
    const BusClockReading& last = readings[pair->second];
    // Ticks per microsecond equal MHz: 3,000,000,000 ticks in 1000 ms is 3,000,000,000 / 1,000,000
    // = 3000. The time cannot be 0 because bestPair accepts only pairs with time between them.
    const double measured = static_cast<double>(last.tsc - first.tsc) / ((last.ms - first.ms) * 1000.0);
    *tscMHz = measured;
    MSRRecord info{};
    const HaldenStatus status = readMsr(0, kMsrPlatformInfo, &info);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    // A low half of 0x1E00 gives a ratio of 30, so 3000 MHz measured means a bus clock of 100 MHz.
    const std::uint32_t ratio = bits(info.loContent, 15, 8);
    // A ratio of 0 gives no bus clock; the previous report stays as it was.
    if (ratio == 0) {
        return HALDEN_NOT_SUPPORTED;
    }
    const double value = measured / ratio;
    // Seeding with the first value makes the average below equal to that value instead of half of
    // it.
    if (previousBusClock == 0.0) {
        previousBusClock = value;
    }
    // The new value weighs as much as the whole history: 100 followed by 98 gives 99. The
    // unrounded average is kept for the next call, and only the reported figure is rounded to
    // whole MHz.
    previousBusClock = (previousBusClock + value) / 2.0;
    *baseClock = static_cast<double>(static_cast<std::uint32_t>(previousBusClock + 0.5));
    return HALDEN_SUCCESS;
}

// Reads the counter through the platform layer, not through the hardware library, so it does not
// depend on InitCPUUtility. An exception from that layer becomes a failure status, and *tsc then
// keeps its old value.
HaldenStatus ReadTSC(std::uint64_t* tsc) {
    if (tsc == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    try {
        *tsc = vorn::win::ReadTimeStampCounter();
    } catch (const std::exception&) {
        return HALDEN_FAILURE;  // the machine's time base cannot be reached
    }
    return HALDEN_SUCCESS;
}
