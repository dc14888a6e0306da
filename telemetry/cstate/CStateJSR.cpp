// C-state residency library: the counter readings and both algorithms.
#include <vector>

#include "telemetry/cstate/CStateInternal.h"

namespace cstate {
namespace {

using telemetry::kSuccess;

constexpr std::uint64_t kMinimumIntervalMs = 2;
constexpr double kSkewPercent = 102.0;

// The package's time stamp is taken on CPU 0.
constexpr std::uint32_t kPackageTimeStampCpu = 0;

// A computation's time stamp and counters, read in one list request: the counters show the moment
// of the ticks that time them, however long a request takes on a busy host (read apart, a request
// held up between them shifts the one interval against the other). `reads` holds the counters; the
// time stamp goes first in the list.
TimeStamp ReadWithTimeStamp(std::uint32_t stampCpu, std::vector<telemetry::MsrListRead>& reads) {
    reads.insert(reads.begin(), telemetry::MsrListRead{stampCpu, kTscMsr});
    telemetry::Hardware().ReadMSRList(reads.data(), reads.size());
    const telemetry::MsrListRead taken = reads.front();
    reads.erase(reads.begin());
    TimeStamp stamp{taken.status, 0};
    if (taken.status == kSuccess) stamp.value = std::uint64_t{taken.high} << 32 | taken.low;
    return stamp;
}

// One counter of a list: its status, and its value on success.
HaldenStatus CounterOf(const TimeStamp& stamp, const telemetry::MsrListRead& read, std::uint64_t* value) {
    if (stamp.status != kSuccess) return stamp.status;
    if (read.status == kSuccess) *value = std::uint64_t{read.high} << 32 | read.low;
    return read.status;
}

// Updates one pair with a new reading. Counts are 64 bits wide, so the unsigned deltas are taken
// modulo their width. Returns false when the ratio is meaningless (no ticks passed) or above one
// (counters that went backwards or were reset).
bool Update(CounterPair& pair, std::uint64_t tsc, std::uint64_t counter, double* percent) {
    pair.currentTsc = tsc;
    pair.currentCounter = counter;
    pair.deltaTsc = tsc - pair.previousTsc;
    pair.deltaCounter = counter - pair.previousCounter;
    if (tsc != 0) pair.previousTsc = tsc;
    if (counter != 0) pair.previousCounter = counter;
    if (pair.deltaTsc == 0) {
        // No ticks between two readings: nothing to divide by; the next reading measures from here.
        pair.ratio = 0.0;
        *percent = 0.0;
        return true;
    }
    pair.ratio = static_cast<double>(pair.deltaCounter) / static_cast<double>(pair.deltaTsc);
    *percent = pair.ratio * 100.0;
    // The two counters are read one after the other, so a state held all the time can read a
    // little above 100 %; only more than that means counters that went backwards or were reset.
    if (*percent > 100.0 && *percent <= kSkewPercent) *percent = 100.0;
    return *percent <= 100.0;
}

HaldenStatus Now(std::uint64_t* now) {
    const HaldenStatus status = telemetry::Hardware().GetCurrentTimeInMilliSec(now);
    if (status != kSuccess) CS_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeInMilliSec failed");
    return status;
}

// The 2 ms rule: a request within 2 ms of the last computation answers its values again.
template <std::size_t N>
bool Recent(Reported<N>& reported, std::uint64_t now) {
    if (reported.time == 0) reported.time = now;
    return now - reported.time < kMinimumIntervalMs;
}

}  // namespace

namespace {

// Applies one counter reading of a CPU against its time stamp.
HaldenStatus ApplyCoreReading(std::uint32_t cpu, unsigned index, const TimeStamp& stamp,
                              const telemetry::MsrListRead& read, double* percent) {
    LibraryState& state = State();
    std::uint64_t counter = 0;
    const HaldenStatus status = CounterOf(stamp, read, &counter);
    if (status != kSuccess) return status;
    if (!Update(state.cores[cpu][index], stamp.value, counter, percent)) {
        *percent = 0.0;
        for (auto& core : state.cores) core = {};
    }
    return kSuccess;
}

// Applies one package counter reading against the package's time stamp.
HaldenStatus ApplyPackageReading(unsigned index, const TimeStamp& stamp, const telemetry::MsrListRead& read,
                                 double* percent) {
    LibraryState& state = State();
    std::uint64_t counter = 0;
    const HaldenStatus status = CounterOf(stamp, read, &counter);
    if (status != kSuccess) return status;
    if (!Update(state.package[index], stamp.value, counter, percent)) {
        *percent = 0.0;
        for (CounterPair& pair : state.package) {
            const CounterPair kept{pair.previousTsc, pair.previousCounter};
            pair = kept;
        }
    }
    return kSuccess;
}

}  // namespace

HaldenStatus getCoreCStateResidencyValue_JSR(std::uint32_t cpu, unsigned index, double* percent) {
    std::vector<telemetry::MsrListRead> reads{{cpu, kCoreCounterMsr[index]}};
    const TimeStamp stamp = ReadWithTimeStamp(cpu, reads);
    return ApplyCoreReading(cpu, index, stamp, reads.front(), percent);
}

HaldenStatus getPkgCStateResidencyValue_JSR(unsigned index, double* percent) {
    std::vector<telemetry::MsrListRead> reads{{CPU_ANY, kPackageCounterMsr[index]}};
    const TimeStamp stamp = ReadWithTimeStamp(kPackageTimeStampCpu, reads);
    return ApplyPackageReading(index, stamp, reads.front(), percent);
}

HaldenStatus getCoreCStateResidencyInfoAlgo(int algo, std::uint32_t cpu, CoreCStateResidency* out) {
    std::uint64_t now = 0;
    const HaldenStatus status = Now(&now);
    if (status != kSuccess) return status;
    Reported<5>& reported = State().coreReported[algo - 1][cpu];
    if (!Recent(reported, now)) {
        // Index 1 feeds C1, 2 C3, 3 C6, 4 C7; a failed reading counts as 0 %.
        std::array<double, 5> value{};
        double sum = 0.0;
        const unsigned first = algo == 1 ? 2 : 1;
        std::vector<telemetry::MsrListRead> reads;
        for (unsigned index = first; index < kCoreIndices; ++index)
            reads.push_back({cpu, kCoreCounterMsr[index]});
        const TimeStamp stamp = ReadWithTimeStamp(cpu, reads);
        for (unsigned index = first; index < kCoreIndices; ++index) {
            double percent = 0.0;
            if (ApplyCoreReading(cpu, index, stamp, reads[index - first], &percent) == kSuccess)
                value[index] = percent;
            sum += value[index];
        }
        value[0] = sum < 100.0 ? 100.0 - sum : 0.0;
        reported.values = value;
        reported.time = now;
    }
    const auto& v = reported.values;
    out->C0 = v[0];
    out->C1 = v[1];
    out->C3 = v[2];
    out->C6 = v[3];
    out->C7 = v[4];
    return kSuccess;
}

HaldenStatus getPkgCStateResidencyInfoAlgo(int algo, PkgCStateResidency* out) {
    std::uint64_t now = 0;
    const HaldenStatus status = Now(&now);
    if (status != kSuccess) return status;
    Reported<9>& reported = State().packageReported[algo - 1];
    if (!Recent(reported, now)) {
        // Values by package index: 0 C0, 1 C1 (computed), 2 C2, 3 C3, 4 C6, 5 C7, 6 C8, 7 C9, 8 C10.
        std::array<double, 9> value{};
        double sum = 0.0;
        std::vector<unsigned> indices;
        std::vector<telemetry::MsrListRead> reads;
        for (unsigned index = algo == 1 ? 2 : 0; index < kPackageIndices; ++index) {
            if (index == 1) continue;
            indices.push_back(index);
            reads.push_back({CPU_ANY, kPackageCounterMsr[index]});
        }
        const TimeStamp stamp = ReadWithTimeStamp(kPackageTimeStampCpu, reads);
        for (std::size_t k = 0; k < indices.size(); ++k) {
            double percent = 0.0;
            if (ApplyPackageReading(indices[k], stamp, reads[k], &percent) == kSuccess)
                value[indices[k]] = percent;
            sum += value[indices[k]];
        }
        value[1] = sum < 100.0 ? 100.0 - sum : 0.0;
        reported.values = value;
        reported.time = now;
    }
    const auto& v = reported.values;
    out->C0 = v[0];
    out->C1 = v[1];
    out->C2 = v[2];
    out->C3 = v[3];
    out->C6 = v[4];
    out->C7 = v[5];
    out->C8 = v[6];
    out->C9 = v[7];
    out->C10 = v[8];
    return kSuccess;
}

}  // namespace cstate
