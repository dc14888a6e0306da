// C-state residency library: initialisation and the algorithm switch.
#include "telemetry/cstate/CStateInternal.h"

namespace cstate {
namespace {

LibraryState g_state;  // guarded by g_stateLock
std::mutex g_stateLock;

constexpr std::uint32_t kHostBridge = telemetry::PciBdf(0, 0, 0);
constexpr std::uint32_t kMchBarOffset = 0x48;

}  // namespace

// Takes no lock itself: CS_TRACE calls it while the public functions already hold the mutex, which
// is not recursive.
LibraryState& State() {
    return g_state;
}
std::mutex& StateLock() {
    return g_stateLock;
}

// Assigns in place, so references from State() stay valid, but the tables inside are replaced. The
// trace handle and the initialised flag are cleared as well.
void ResetLibraryForTesting() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    g_state = LibraryState();
}

}  // namespace cstate

using namespace cstate;
using telemetry::kFailure;
using telemetry::kInvalidArgument;
using telemetry::kNullPointer;
using telemetry::kSuccess;

// The trace package is registered first so that the later failures can be traced. The counter
// tables, count and flag change only after both hardware steps succeed, so a failed repeat call
// leaves an earlier initialisation usable.
HaldenStatus InitCStateLib(std::uint32_t, std::uint32_t logicalProcessorCount) {
    std::lock_guard<std::mutex> guard(StateLock());
    LibraryState& state = State();
    telemetry::TraceRegisterPackage("CStateLib", &state.trace);
    HaldenStatus status = telemetry::Hardware().InitCPUUtility();
    if (status != kSuccess) {
        CS_TRACE(telemetry::kTraceError, "\n PlexaUtils Initialize failed ");
        CS_TRACE(telemetry::kTraceExit, "\n return err : 0x%x", status);
        return status;
    }
    // The host bridge must answer; its bar itself is not needed for the residencies.
    std::uint64_t mchBar = 0;
    status = telemetry::Hardware().PCIRead(kHostBridge, kMchBarOffset, &mchBar, sizeof(mchBar));
    if (status != kSuccess) {
        CS_TRACE(telemetry::kTraceError, "\n PCIRead failed 1");
        CS_TRACE(telemetry::kTraceError, "\n MCH baraddress failed");
        return status;
    }
    // A fresh counter state; the reported values and their times survive.
    const std::uint32_t count = logicalProcessorCount < kMaxCpus ? logicalProcessorCount : kMaxCpus;
    // The cap keeps each accepted CPU inside the coreReported tables, which have kMaxCpus entries:
    // a request for 4000 gives 2036.
    state.cores.assign(count, {});
    state.cpuCount = count;
    state.initialised = true;
    return kSuccess;
}

// The lock is held through the algorithm, which uses State() without locking. An Algo outside 0 to
// 2 leaves status at kFailure.
HaldenStatus getCoreCStateResidencyInfo(std::int32_t Algo, std::int32_t cpu, CoreCStateResidency* residency) {
    if (residency == nullptr) return kNullPointer;
    std::lock_guard<std::mutex> guard(StateLock());
    HaldenStatus status = kFailure;
    if (!State().initialised) {
        status = kFailure;
    } else if (cpu < 0 || static_cast<std::uint32_t>(cpu) >= State().cpuCount) {
        status = kInvalidArgument;  // outside the per-CPU tables
    } else if (Algo == 0 || Algo == 1) {
        // Algorithm 1 does not read the C1 counter, so C1 reports 0 and its time falls to C0. With
        // C1 15, C3 10, C6 20 and C7 30 percent, C0 is 40 here and 25 under algorithm 2.
        status = getCoreCStateResidencyInfoAlgo(1, static_cast<std::uint32_t>(cpu), residency);
    } else if (Algo == 2) {
        status = getCoreCStateResidencyInfoAlgo(2, static_cast<std::uint32_t>(cpu), residency);
    }
    if (status != kSuccess) CS_TRACE(telemetry::kTraceError, "\n return err : 0x%x", status);
    return status;
}

// In both algorithms C1 is what the counters leave of 100. Algorithm 1 skips the C0 counter: with
// C0 at 5 percent and C2 to C10 adding up to 80, C1 is 20 under algorithm 1 and 15 under algorithm
// 2.
HaldenStatus getPkgCStateResidencyInfo(std::int32_t Algo, PkgCStateResidency* residency) {
    if (residency == nullptr) return kNullPointer;
    std::lock_guard<std::mutex> guard(StateLock());
    HaldenStatus status = kFailure;
    if (!State().initialised) {
        status = kFailure;
    } else if (Algo == 0 || Algo == 1) {
        status = getPkgCStateResidencyInfoAlgo(1, residency);
    } else if (Algo == 2) {
        status = getPkgCStateResidencyInfoAlgo(2, residency);
    }
    if (status != kSuccess) CS_TRACE(telemetry::kTraceError, "\n return err : 0x%x", status);
    return status;
}

namespace {

// The counter index that feeds a core or a package C-state; -1 for a state without a counter.
int CoreIndexOf(unsigned state) {
    // The results index kCoreCounterMsr and must change together with it. Core C0 is computed from
    // the others, so it falls to the default.
    switch (state) {
        case 1:
            return 1;
        case 3:
            return 2;
        case 6:
            return 3;
        case 7:
            return 4;
        default:
            return -1;
    }
}

int PackageIndexOf(unsigned state) {
    switch (state) {
        case 0:
            return 0;
        case 2:
            return 2;
        case 3:
            return 3;
        default:
            // States 6 to 10 map to 4 to 8, the last entry of kPackageCounterMsr; 1, 4, 5 and
            // anything above 10 give -1.
            return state >= 6 && state <= 10 ? static_cast<int>(state) - 2 : -1;
    }
}

// Only the status matters, so a counter that reads zero still answers. Neither the library state
// nor its lock is used.
bool Answers(std::uint32_t cpu, std::uint32_t msr) {
    std::uint32_t high = 0, low = 0;
    return telemetry::Hardware().ReadMSR(cpu, msr, &high, &low) == kSuccess;
}

}  // namespace

bool IsCoreCStateCounted(unsigned state) {
    const int index = CoreIndexOf(state);
    // The sign test must come first, because -1 cast to std::size_t would index far outside the
    // table.
    return index >= 0 && Answers(0, kCoreCounterMsr[static_cast<std::size_t>(index)]);
}

bool IsPkgCStateCounted(unsigned state) {
    const int index = PackageIndexOf(state);
    // Uses CPU_ANY, as the package residency readings do, so the probe tests the same request.
    return index >= 0 && Answers(CPU_ANY, kPackageCounterMsr[static_cast<std::size_t>(index)]);
}
