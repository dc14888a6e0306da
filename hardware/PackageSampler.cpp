/*
 * Reads the hardware counters of one processor package and turns them into powers, frequencies,
 * percentages and means. Raw counts go through updateTrackAt, where a CounterTrack holds the last
 * two readings and yields their difference and rate, so a value counts as measured from the second
 * reading on. While a SnapshotScope is alive, the sampling passes share one cached reading per
 * logical processor, fetched in batches at the first request and dated by clock pairs taken around
 * each batch; outside a scope each request reads the hardware anew. Call init first so that the
 * fixed counters run; the destructor puts saved counter controls back. Entries of samples.cores
 * are indexed by core in some passes and by logical processor in others, so the vector must be
 * long enough for both.
 */
#include "hardware/PackageSampler.h"

#include <algorithm>
#include <cmath>

#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "platform/machine/UserMode.h"
#include "platform/win/SystemInfo.h"

namespace vorn {
namespace {

constexpr std::uint32_t kTscRegister = 0x10;
constexpr std::uint32_t kMperfRegister = 0xE7;
constexpr std::uint32_t kAperfRegister = 0xE8;
constexpr std::uint32_t kCoreC6Register = 0x3FD;
constexpr std::uint32_t kCoreC1Register = 0x660;
// Fixed counter k sits at this address plus k: 0x309 counts instructions, 0x30A core cycles and
// 0x30B reference cycles.
constexpr std::uint32_t kMsrFixedCounterBase = 0x309;
// The reads one driver request carries.
constexpr std::size_t kReadsPerRequest = 256;
// Tries at a moment's pair of clock readings, the closest pair kept.
constexpr std::int32_t kMomentAttempts = 3;
constexpr std::uint32_t kMsrFixedControl = 0x38D;
constexpr std::uint32_t kMsrGlobalControl = 0x38F;

// Limits of plausibility: a result outside 0 to its limit is dropped and the last accepted value
// stays, so one bad reading does not show as a spike.
constexpr double kMaxPowerW = 1000.0;
constexpr double kMaxFrequencyHz = 1e10;
constexpr double kMaxIpc = 100.0;

// A residency in percent: counters read a moment apart can put a share a little outside 0 to 100.
double residency(double percent) {
    return std::clamp(percent, 0.0, 100.0);
}

// A running mean: the first thread's pair value after thread t of the core adds `value`.
double meanWith(double mean, std::int32_t thread, double value) {
    // Threads must arrive in order, with `mean` covering threads 0 to thread - 1. With mean 40
    // from thread 0 and value 60 for thread 1, the result is (40 * 1 + 60) / 2 = 50.
    return (mean * thread + value) / (thread + 1);
}

}  // namespace

SamplerClocks SamplerClocks::system() {
    // Initialised by position: the system time in microseconds comes first, the time stamp counter
    // second. Both have the same signature shape, so swapping them would compile and spoil every
    // rate.
    return SamplerClocks{
        [] {
            win::FILETIME now{};
            win::GetSystemTimeAsFileTime(&now);
            // FILETIME counts units of 100 ns, so dividing by 10 gives microseconds. The high half
            // is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
            // undefined.
            return ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) / 10;
        },
        [] { return platform::userRdtsc(); },
    };
}

// The sampler owns the CPU, which must not be null as the body uses it at once. The access and
// topology pointers are kept as given and not deleted here; access may be null, and the control
// registers are then left alone.
PackageSampler::PackageSampler(std::int32_t package, std::unique_ptr<CPU> cpu, PlexaAccess* access,
                               Topology* topology, SamplerClocks clocks)
    : package_(package),
      access_(access),
      cpu_(std::move(cpu)),
      topology_(topology),
      clocks_(std::move(clocks)) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    // -1 marks a core for which no logical processor was found; coreResidency then reads that core
    // directly instead of from the snapshot.
    firstThreadOfCore_.assign(cpu_->getCoreCount(), -1);
    for (std::int32_t i = 0; i < logical; ++i) {
        const std::int32_t core = cpu_->getCoreOfLogical(i);
        // The lowest-numbered logical processor of a core wins. If processors 0 to 3 lie on cores
        // 0, 0, 1, 1, the table becomes {0, 2}. A core number outside the table is passed over.
        if (core >= 0 && static_cast<std::size_t>(core) < firstThreadOfCore_.size() &&
            firstThreadOfCore_[static_cast<std::size_t>(core)] < 0) {
            firstThreadOfCore_[static_cast<std::size_t>(core)] = i;
        }
    }
}

PackageSampler::~PackageSampler() {
    // Other performance tools find the counter controls as they were before this sampler.
    if (!programCounters_ || access_ == nullptr) return;
    // Each register is written back just where its original value was read, as an empty optional
    // means there is nothing known to restore.
    for (const SavedControls& s : saved_) {
        if (s.processor < 0) continue;
        if (s.globalControl) access_->writeMsr(s.processor, kMsrGlobalControl, *s.globalControl);
        if (s.fixedControl) access_->writeMsr(s.processor, kMsrFixedControl, *s.fixedControl);
    }
}

// Choose the source before sampling starts. Readings already cached in a snapshot hold the
// counters of the source in force when they were taken, and the counters of the other source are
// empty there.
void PackageSampler::setCounterSource(std::int32_t source) {
    counterSource_ = source;
}

std::int32_t PackageSampler::init(bool programCounters) {
    // Stored before any programming, because programLogicalProcessor and the destructor both
    // consult it. When false, the control registers are read and saved but not changed.
    programCounters_ = programCounters;
    // Pinning changes the affinity of the whole process, so the old one is saved first and put
    // back once the counters are programmed. The return value is 1 in all cases.
    SavedAffinityCell saved = saveProcessAffinity();
    cpu_->pinToPackage();
    programFixedCounters();
    restoreProcessAffinity(std::move(saved));
    return 1;
}

void PackageSampler::programFixedCounters() {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    for (std::int32_t j = 0; j < logical; ++j) programLogicalProcessor(j, true);
}

// Takes the index j within the package and translates it to the operating system's processor
// number p, which the register calls need. A negative p means there is nothing to program. init
// calls this with clearing, sampleCoreIpc without it to restart stopped counters.
void PackageSampler::programLogicalProcessor(std::int32_t j, bool clearCounters) {
    const std::int32_t p = cpu_->getOsThreadForCore(j);
    if (p < 0) return;
    // The size of saved_ tells whether j was visited before, which relies on programFixedCounters
    // going upwards from 0. A later visit must not save again, or it would record this sampler's
    // own settings as the originals.
    const bool first = saved_.size() <= static_cast<std::size_t>(j);
    if (first) saved_.resize(static_cast<std::size_t>(j) + 1);
    SavedControls& found = saved_[static_cast<std::size_t>(j)];
    const bool fixedCounter3 = isThreeGenerations();
    if (access_ != nullptr) {
        // General counters 0 to 3 and fixed counters 0 to 2 (and 3 where it exists).
        std::uint64_t global = 0;
        const bool haveGlobal = access_->readMsr(p, kMsrGlobalControl, &global);
        if (first && haveGlobal) {
            found.processor = p;
            found.globalControl = global;
        }
        if (programCounters_) {
            // The low half enables general counters and the high half fixed ones: 0xF0000000F with
            // fixed counter 3, 0x70000000F without it. The 64-bit type is needed for the shift by
            // 32.
            access_->writeMsr(p, kMsrGlobalControl, (std::uint64_t{fixedCounter3 ? 0xFu : 7u} << 32) | 0xFu);
        }
        // Fixed counters 0 and 1 count for any thread of the core, 2 in user and kernel mode; the
        // high half stays as found, so nothing is written when it cannot be read.
        std::uint64_t fixed = 0;
        if (access_->readMsr(p, kMsrFixedControl, &fixed)) {
            if (first) {
                found.processor = p;
                found.fixedControl = fixed;
            }
            // The control has one hexadecimal digit per fixed counter, counting from the right: 7
            // for counter 0, 7 for counter 1 and 3 for counter 2.
            if (programCounters_)
                access_->writeMsr(p, kMsrFixedControl, (fixed & 0xFFFFFFFF00000000ull) | 0x377u);
        }
    }
    if (!clearCounters) return;
    const std::uint32_t counters = fixedCounter3 ? 4 : 3;
    for (std::uint32_t k = 0; k < counters; ++k) cpu_->writeMsr(p, kMsrFixedCounterBase + k, 0);
}

// For readings that carry no time of their own: the clock is read now. Residency counters advance
// in time stamp ticks and are compared with that counter; the other kinds use microseconds.
void PackageSampler::updateTrack(std::int32_t kind, CounterTrack& track, std::uint64_t raw) {
    updateTrackAt(kind, track, raw,
                  kind == kResidency ? clocks_.timeStampCounter() : clocks_.systemMicroseconds());
}

// The single place where a track moves forward. Calling it twice with one reading would make the
// second difference 0, which is why passes that use the same counter keep separate tracks.
void PackageSampler::updateTrackAt(std::int32_t kind, CounterTrack& track, std::uint64_t raw,
                                   std::uint64_t time) {
    // Kept so that an implausible power can be undone after the rate has been overwritten.
    const double oldRate = track.rate;
    // The first reading measures against nothing: its rate and delta are no measurement.
    const bool previous = track.hasReading;
    track.hasReading = true;
    track.previousTime = track.currentTime;
    track.previousRaw = track.currentRaw;
    track.currentTime = time;
    track.currentRaw = raw;
    // Counters wrap at their width: 32 bits for energy, 64 for the rest.
    std::uint64_t rawDifference = track.currentRaw - track.previousRaw;
    // The unsigned subtraction handles a 64-bit wrap by itself; energy needs the mask. From
    // 0xFFFFFFF0 to 0x10 the masked difference is 0x20, that is 32 counts.
    if (kind == kEnergy) rawDifference &= 0xFFFFFFFFu;
    const std::uint64_t timeDifference = track.currentTime - track.previousTime;
    const double difference = static_cast<double>(rawDifference);
    const double elapsed = static_cast<double>(timeDifference);
    // No time passed: the rate stays, so no record ever holds a NaN or an infinity.
    if ((kind == kRate || kind == kEnergy) && timeDifference != 0) {
        // Microseconds become milliseconds and then the rate becomes one per second: 3,000,000
        // counts in 500,000 microseconds give 3,000,000 / 500 * 1000 = 6,000,000 per second.
        track.rate = difference / (elapsed / 1000.0) * 1000.0;
        bool plausible = true;
        if (kind == kEnergy) {
            // The divisor is in counts per joule, so counts per second become watts: 1,638,400 per
            // second at 16,384 counts per joule is 100 W. A divisor of 0 yields infinity or NaN,
            // which fails the range test and brings the old rate back.
            track.rate /= cpu_->getPkgEnergyUnits();
            plausible = track.rate >= 0 && track.rate <= kMaxPowerW;
            if (!plausible) track.rate = oldRate;
        }
        if (plausible && previous) track.measured = true;
    } else if (kind == kResidency && timeDifference != 0) {
        // Both numbers are time stamp ticks: 600,000 ticks of residency in 1,000,000 elapsed ticks
        // are 60 percent.
        track.rate = residency(difference / elapsed * 100.0);
        if (previous) track.measured = true;
    } else if (kind == kDifference && previous) {
        track.measured = true;
    }
    // Set for every kind, even when the rate was kept because no time passed or the power was
    // implausible. Delta and rate can therefore describe different intervals.
    track.delta = difference;
}

// Within a snapshot the first caller reads and later ones get the same result. Package and PP0
// energy then cover one interval, so that sampleSnapshot can subtract one power from the other.
CPU::EnergyReading PackageSampler::energyReading() {
    if (!inSnapshot_) return cpu_->readEnergyTogether();
    if (!snapshotEnergy_) snapshotEnergy_ = cpu_->readEnergyTogether();
    return *snapshotEnergy_;
}

// Dates the reading by the time stamp that came with it when there is one and its frequency is
// known, otherwise by the system clock at this moment. The stamp is closer to the time the counter
// was really read.
void PackageSampler::updateEnergyTrack(CounterTrack& track, std::uint32_t raw,
                                       std::optional<std::uint64_t> stamp) {
    const double hz = stamp ? cpu_->getTimeStampHz() : 0;
    const bool stamped = hz > 0;
    // Times of the two kinds do not compare: a change of kind measures from this reading on.
    if (track.hasReading && track.stamped != stamped) {
        // Forgetting the reading makes updateTrackAt treat the coming one as the first, so a
        // difference between two unlike clocks is not marked as measured.
        track.hasReading = false;
        track.measured = false;
    }
    track.stamped = stamped;
    const std::uint64_t time = stamped
                                   ? static_cast<std::uint64_t>(static_cast<long double>(*stamp) * 1e6L / hz)
                                   : clocks_.systemMicroseconds();
    updateTrackAt(kEnergy, track, raw, time);
}

void PackageSampler::samplePackageEnergy(CPUExtSamples& samples) {
    if (!cpu_->hasPkgEnergy()) return;
    const CPU::EnergyReading reading = energyReading();
    // A failed reading leaves the track as it was, so the next good one measures across the gap
    // instead of starting again.
    if (reading.package) updateEnergyTrack(samples.pkgEnergyTrack, *reading.package, reading.stamp);
}

void PackageSampler::samplePp0Energy(CPUExtSamples& samples) {
    if (!cpu_->hasPp0Energy()) return;
    const CPU::EnergyReading reading = energyReading();
    if (reading.pp0) updateEnergyTrack(samples.pp0EnergyTrack, *reading.pp0, reading.stamp);
}

void PackageSampler::sampleCoreVoltages(CPUExtSamples& samples) {
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    double sum = 0;
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        // A core whose voltage cannot be read keeps its last one, which still enters the average
        // below. With no cores the average is left unchanged.
        if (const auto v = cpu_->getCoreVoltage(c)) r.voltage = *v;
        sum += r.voltage;
    }
    if (cores > 0) samples.avgVoltage = sum / cores;
}

// Relies on the threads of a core having consecutive numbers: processor 5, being thread 1, leads
// to 4. With SMT off or an unknown thread, each processor is its own first.
std::int32_t PackageSampler::firstThreadOf(std::int32_t i) const {
    const std::int32_t thread = cpu_->getThreadOfLogical(i);
    return thread > 0 && cpu_->isSmtEnabled() ? i - thread : i;
}

// Tells the passes when a core's combined value is complete and can enter the package mean. A
// processor of unknown core counts as last, as no other thread would close its group.
bool PackageSampler::lastThreadOfCore(std::int32_t i) const {
    const std::int32_t core = cpu_->getCoreOfLogical(i);
    if (core < 0) return true;
    return cpu_->getThreadOfLogical(i) >= cpu_->getThreadsOfCore(core) - 1;
}

// Derives each processor's frequency from three counters dated by one common time, then the mean
// of each core and of the package. A counter that could not be read skips its track, and the
// processor keeps its last frequency.
void PackageSampler::sampleCoreFrequencies(CPUExtSamples& samples) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    samples.maxFrequency = 0;
    // Averages count only processors with a measurement: one asleep since the start has none, and
    // taking it as 0 would pull its core and package down as much as a start value lifts them.
    double sum = 0;
    std::int32_t measured = 0;
    double coreSum = 0;
    std::int32_t coreMeasured = 0;
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(i));
        const std::uint64_t time = systemTimeOf(i);
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrackAt(kRate, r.freqTscTrack, *tsc, time);
        const auto active = counter(i, activeCounter());
        if (active) updateTrackAt(kRate, r.freqActiveTrack, *active, time);
        const auto reference = counter(i, referenceCounter());
        if (reference) updateTrackAt(kRate, r.freqReferenceTrack, *reference, time);
        // The TSC frequency scaled by active over reference cycles; an implausible value keeps
        // the previous one.
        if (tsc && active && reference && r.freqReferenceTrack.delta != 0 && r.freqTscTrack.measured &&
            r.freqActiveTrack.measured && r.freqReferenceTrack.measured) {
            // With a time stamp rate of 2.5 GHz, 3,000,000 active and 2,500,000 reference cycles,
            // the result is 3.0 GHz. The tests above keep out a zero divisor and first readings,
            // whose deltas cover no interval.
            const double f = r.freqTscTrack.rate * r.freqActiveTrack.delta / r.freqReferenceTrack.delta;
            if (f >= 0 && f <= kMaxFrequencyHz) {
                r.frequency = f;
                r.frequencyMeasured = true;
            }
        }
        samples.maxFrequency = std::max(samples.maxFrequency, r.frequency);
        r.pairFrequency = r.frequency;
        r.pairFrequencyMeasured = r.frequencyMeasured;
        const std::int32_t first = firstThreadOf(i);
        // A new core begins here, so its sums start over. This works because the remaining threads
        // of the core follow directly.
        if (first == i) {
            coreSum = 0;
            coreMeasured = 0;
        }
        if (r.frequencyMeasured) {
            coreSum += r.frequency;
            ++coreMeasured;
            sum += r.frequency;
            ++measured;
        }
        if (smt && first != i) {
            CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
            // Recomputed at each further thread and stored in the first thread's entry: 3.0 and
            // 2.0 GHz give 2.5. If just one thread is measured, its value stands alone. The
            // package mean above counts threads, not cores.
            f.pairFrequency = coreMeasured > 0 ? coreSum / coreMeasured : 0;
            f.pairFrequencyMeasured = coreMeasured > 0;
        }
    }
    samples.avgFrequency = measured > 0 ? sum / measured : 0;
    samples.frequencyMeasured = measured > 0;
}

void PackageSampler::sampleCoreUtilisation(CPUExtSamples& samples) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    double sum = 0;
    std::int32_t measured = 0;
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(i));
        const std::uint64_t time = systemTimeOf(i);
        const auto reference = counter(i, referenceCounter());
        // These tracks are separate from those of the frequency pass. In a snapshot both passes
        // see the same raw value, and on a shared track the second update would find a difference
        // of 0.
        if (reference) updateTrackAt(kRate, r.utilReferenceTrack, *reference, time);
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrackAt(kRate, r.utilTscTrack, *tsc, time);
        // The share of time-stamp ticks spent outside halt.
        if (reference && tsc && r.utilTscTrack.delta != 0 && r.utilReferenceTrack.measured &&
            r.utilTscTrack.measured) {
            // Reference cycles stop in halt while the time stamp goes on: 400,000 of 1,000,000
            // ticks give 40 percent.
            r.utilisation = r.utilReferenceTrack.delta / r.utilTscTrack.delta * 100.0;
            r.utilisationMeasured = true;
        }
        // Starts the core's running mean with the first thread's own value; the other threads are
        // then folded into that entry by meanWith.
        r.pairUtilisation = r.utilisation;
        if (const std::int32_t first = firstThreadOf(i); smt && first != i) {
            CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
            f.pairUtilisation = meanWith(f.pairUtilisation, i - first, r.utilisation);
        }
        if (r.utilisationMeasured) {
            sum += r.utilisation;
            ++measured;
        }
    }
    samples.avgUtilisation = measured > 0 ? sum / measured : 0;
    samples.utilisationMeasured = measured > 0;
}

// Divides retired instructions by core cycles. With SMT the package mean has one value per core,
// taken when its last thread is reached; without SMT it has one per processor.
void PackageSampler::sampleCoreIpc(CPUExtSamples& samples) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    // The core's IPC is the sum of its threads' on these generations; elsewhere the first
    // thread's own.
    const bool coreSums = isThreeGenerations() || isMarrelD();
    double sum = 0;
    std::int32_t measured = 0;
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(i));
        const std::uint64_t time = systemTimeOf(i);
        const auto instructions = counter(i, kFixed0);
        if (instructions) updateTrackAt(kDifference, r.instructionsTrack, *instructions, time);
        const auto cycles = counter(i, kFixed1);
        if (cycles) updateTrackAt(kDifference, r.cyclesTrack, *cycles, time);
        if (instructions && cycles) {
            // Both tracks must span two readings. Until then a ratio may be stored, but it is not
            // marked as measured and stays out of the averages.
            const bool interval = r.instructionsTrack.measured && r.cyclesTrack.measured;
            if (r.instructionsTrack.delta == 0 || r.cyclesTrack.delta == 0) {
                // Stopped counters: enable them again on this processor. Nothing is cleared, so
                // the frequency and utilisation passes that share fixed counters 1 and 2 keep
                // their tracks.
                programLogicalProcessor(i, false);
                // Read through cpu_ because counter() would return the value cached in this
                // snapshot's readings. The new reading becomes the base for the next interval.
                if (const auto v = cpu_->getFixedCounter(i, 0))
                    updateTrack(kDifference, r.instructionsTrack, *v);
                if (const auto v = cpu_->getFixedCounter(i, 1)) updateTrack(kDifference, r.cyclesTrack, *v);
                r.ipc = 0;
                r.pairIpc = 0;
                if (interval) r.ipcMeasured = true;
                continue;
            }
            // 3,000,000 instructions in 2,000,000 cycles give 1.5. Neither delta is 0 here, since
            // that case has been handled above.
            const double ipc = r.instructionsTrack.delta / r.cyclesTrack.delta;
            if (ipc >= 0 && ipc <= kMaxIpc) {
                r.ipc = ipc;
                if (interval) r.ipcMeasured = true;
            }
        }
        r.pairIpc = r.ipc;
        if (!smt) {
            if (r.ipcMeasured) {
                sum += r.ipc;
                ++measured;
            }
            continue;
        }
        const std::int32_t first = firstThreadOf(i);
        CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
        // The first thread's entry already holds its own IPC, so two threads at 1.2 and 0.8 make a
        // core value of 2.0.
        if (first != i && coreSums) f.pairIpc += r.ipc;
        if (lastThreadOfCore(i) && f.ipcMeasured) {
            sum += f.pairIpc;
            ++measured;
        }
    }
    samples.avgIpc = measured > 0 ? sum / measured : 0;
    samples.ipcMeasured = measured > 0;
}

// Fills the residencies in two ways. With perCore set, C1 and C6 are read and C0 is the remainder;
// otherwise C0 comes from MPERF against the time stamp and C1 is the remainder.
void PackageSampler::sampleCStates(CPUExtSamples& samples) {
    if (const auto v = cpu_->getPkgCstateResidency(5)) updateTrack(kResidency, samples.pkgC2Track, *v);
    if (const auto v = cpu_->getPkgCstateResidency(8)) updateTrack(kResidency, samples.pkgC6Track, *v);
    // Averages over the cores (or processors) whose residencies cover an interval.
    struct Mean {
        double sum = 0;
        std::int32_t count = 0;
        void add(const CounterTrack& t) { add(t.rate, t.measured); }
        void add(double value, bool measured) {
            if (!measured) return;
            sum += value;
            ++count;
        }
        // With nothing measured the mean is 0, which looks like a real residency. Callers
        // therefore also pass on whether count is above 0.
        double value() const { return count > 0 ? sum / count : 0; }
    };
    Mean c0, c1, c6;
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    const bool perCore = isThreeGenerations();
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        std::uint64_t ticks = 0;
        if (perCore) {
            // The tick count returned with the value belongs to the same reading, so a residency
            // and the time it is divided by cover one interval. When the read fails, the track's
            // last rate still enters the mean.
            if (const auto v = coreResidency(c, 1, ticks)) updateTrackAt(kResidency, r.c1Track, *v, ticks);
            c1.add(r.c1Track);
        }
        if (const auto v = coreResidency(c, 3, ticks)) updateTrackAt(kResidency, r.c6Track, *v, ticks);
        c6.add(r.c6Track);
        if (perCore) {
            // With C6 at 70 and C1 at 20, C0 is 10. The clamp covers sums slightly above 100, as
            // the counters are not read at exactly the same instant.
            r.c0Track.rate = residency(100.0 - r.c6Track.rate - r.c1Track.rate);
            r.c0Track.measured = r.c1Track.measured && r.c6Track.measured;
            c0.add(r.c0Track);
        }
    }
    samples.avgCoreC6 = c6.value();
    samples.c6Measured = c6.count > 0;
    if (perCore) {
        samples.pkgC0 = c0.value();
        samples.pkgC1 = c1.value();
        samples.c0Measured = c0.count > 0;
        samples.c1Measured = c1.count > 0;
        return;
    }
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& q = samples.cores.at(static_cast<std::size_t>(i));
        const std::int32_t core = cpu_->getCoreOfLogical(i);
        // C6 was stored by core number in the loop above, which must therefore run first. A
        // processor of unknown core falls back to its own entry.
        const CPUCoreSamples& p = samples.cores.at(static_cast<std::size_t>(core >= 0 ? core : i));
        const std::uint64_t time = systemTimeOf(i);
        const auto mperf = counter(i, kMperf);
        if (mperf) updateTrackAt(kDifference, q.c0MperfTrack, *mperf, time);
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrackAt(kDifference, q.c0TscTrack, *tsc, time);
        if (mperf && tsc && q.c0TscTrack.delta != 0) {
            // MPERF runs at the time stamp's rate but stops outside C0, so 250,000 counts in
            // 1,000,000 ticks are 25 percent.
            q.c0Track.rate = residency(100.0 * q.c0MperfTrack.delta / q.c0TscTrack.delta);
            q.c0Track.measured = q.c0MperfTrack.measured && q.c0TscTrack.measured;
        }
        // C1 is what is neither C0 nor the core's C6.
        q.c1Track.rate = residency(100.0 - q.c0Track.rate - p.c6Track.rate);
        q.c1Track.measured = q.c0Track.measured && p.c6Track.measured;
        q.pairC0 = q.c0Track.rate;
        q.pairC1 = q.c1Track.rate;
        if (!smt) {
            c0.add(q.c0Track);
            c1.add(q.c1Track);
            continue;
        }
        const std::int32_t first = firstThreadOf(i);
        CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
        if (first != i) {
            f.pairC0 = meanWith(f.pairC0, i - first, q.c0Track.rate);
            f.pairC1 = meanWith(f.pairC1, i - first, q.c1Track.rate);
        }
        // The pair values are complete at the last thread and enter the means once, so each core
        // has the same weight whatever its number of threads. The first thread's tracks decide
        // whether the pair is measured.
        if (lastThreadOfCore(i)) {
            c0.add(f.pairC0, f.c0Track.measured);
            c1.add(f.pairC1, f.c1Track.measured);
        }
    }
    samples.pkgC0 = c0.value();
    samples.pkgC1 = c1.value();
    samples.c0Measured = c0.count > 0;
    samples.c1Measured = c1.count > 0;
}

void PackageSampler::sampleCoreThermal(CPUExtSamples& samples) {
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    double dtsSum = 0, temperatureSum = 0;
    std::int32_t hot = 0, prochot = 0, critical = 0;
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        // The readout is bits 22:16 of the same status register: one read serves both.
        if (const auto s = cpu_->getCoreThermStatus(c)) {
            // The readout is the distance below the maximum junction temperature. A status of
            // 0x230000 gives 0x23, that is 35, and with a maximum of 100 the temperature further
            // down becomes 65.
            r.dtsReadout = static_cast<std::int32_t>((*s >> 16) & 0x7Fu);
            auto& b = r.thermalBits;
            // Bits come in pairs: the even one is the present state, the odd one after it the log
            // that stays set after the event.
            b.thermalStatus.current = static_cast<std::int32_t>(*s & 1u);
            b.prochot.current = static_cast<std::int32_t>((*s >> 2) & 1u);
            b.criticalTemperature.current = static_cast<std::int32_t>((*s >> 4) & 1u);
            b.thermalStatusLog.current = static_cast<std::int32_t>((*s >> 1) & 1u);
            b.prochotLog.current = static_cast<std::int32_t>((*s >> 3) & 1u);
            b.criticalTemperatureLog.current = static_cast<std::int32_t>((*s >> 5) & 1u);
            r.temperature = static_cast<std::int32_t>(cpu_->getCachedTjMax()) - r.dtsReadout;
        }
        dtsSum += r.dtsReadout;
        temperatureSum += r.temperature;
        // The package flag is the OR over its cores, so one hot core is enough to raise it. A core
        // that could not be read contributes its last known state.
        hot |= r.thermalBits.thermalStatus.current;
        prochot |= r.thermalBits.prochot.current;
        critical |= r.thermalBits.criticalTemperature.current;
    }
    if (cores > 0) {
        samples.avgDtsReadout = dtsSum / cores;
        samples.avgTemperature = temperatureSum / cores;
    }
    samples.thermalBits.thermalStatus.current = hot;
    samples.thermalBits.prochot.current = prochot;
    samples.thermalBits.criticalTemperature.current = critical;
}

// A failed read returns the last voltage again. The minimum and maximum are passed on as stored
// and not updated here; the temperature and DTS readings below work the same way.
Triple<double> PackageSampler::samplePackageVoltage() {
    if (const auto v = cpu_->getPackageVoltage()) packageVoltageTrack_.rate = *v;
    return {packageVoltageTrack_.rate, packageVoltageTrack_.minimum, packageVoltageTrack_.maximum};
}

Triple<std::int32_t> PackageSampler::samplePackageTemperature() {
    if (const auto v = cpu_->getPackageTemperature()) packageTemperature_.current = *v;
    return packageTemperature_;
}

Triple<std::int32_t> PackageSampler::samplePackageDts() {
    if (const auto v = cpu_->getPackageDtsReadout()) packageDts_.current = static_cast<std::int32_t>(*v);
    return packageDts_;
}

std::optional<double> PackageSampler::getUncoreFrequency() {
    const auto ratio = cpu_->getUncoreRatio();
    if (!ratio) return std::nullopt;
    return *ratio * cpu_->getBusClock();
}

// Drops leftovers and switches counter(), the time functions and energyReading() to cached values.
// Scopes must not be nested, since the inner one's end would switch the cache off for the outer
// one. The sampler must outlive the scope.
PackageSampler::SnapshotScope::SnapshotScope(PackageSampler& sampler) : sampler_(sampler) {
    sampler_.inSnapshot_ = true;
    sampler_.countersFetched_ = false;
    sampler_.snapshotReadings_.clear();
    sampler_.snapshotEnergy_.reset();
    sampler_.cpu_->beginSnapshotReads();
}

// Ends the grouped reads and empties the cache on every way out, including an exception from a
// pass, so that later calls read the hardware again.
PackageSampler::SnapshotScope::~SnapshotScope() {
    sampler_.cpu_->endSnapshotReads();
    sampler_.inSnapshot_ = false;
    sampler_.countersFetched_ = false;
    sampler_.snapshotReadings_.clear();
    sampler_.snapshotEnergy_.reset();
}

PackageSampler::Moment PackageSampler::moment() const {
    // The time stamp read on both sides of the system time: the pair that lies closest together
    // dates the system time best (a thread preempted between them leaves a wide pair).
    Moment best;
    // Starts at the largest value so that the first usable pair is accepted. A spread of 0 cannot
    // be improved and ends the loop early.
    std::uint64_t spread = ~std::uint64_t{0};
    for (std::int32_t attempt = 0; attempt < kMomentAttempts && spread != 0; ++attempt) {
        const std::uint64_t early = clocks_.timeStampCounter();
        const std::uint64_t system = clocks_.systemMicroseconds();
        const std::uint64_t late = clocks_.timeStampCounter();
        // A second stamp below the first would wrap in the subtraction, so that attempt is
        // dropped, as is one no closer than the best so far.
        if (late < early || late - early >= spread) continue;
        spread = late - early;
        // The system time is matched with the midpoint of the stamps: 1000 and 1400 around it give
        // 1200.
        best = {system, early + spread / 2};
    }
    return best;
}

// Converts a time stamp to system time by interpolating between the moments before and after its
// request.
std::uint64_t PackageSampler::systemTimeAt(const StampRequest& request, std::uint64_t tsc) {
    const Moment& a = request.before;
    const Moment& b = request.after;
    // If the system clock was set back during the request, the unsigned difference would wrap; the
    // time before the request is used instead.
    const std::uint64_t middle = a.system + (b.system >= a.system ? (b.system - a.system) / 2 : 0);
    // The time stamp counts on at one rate on every processor: its value dates the reading within
    // the request, however long the request took. One outside the request (a counter written since)
    // dates nothing better than the request's middle.
    if (b.tsc <= a.tsc || b.system < a.system || tsc < a.tsc || tsc > b.tsc) return middle;
    // For stamps 1000 to 5000 and system times 100 to 140, a stamp of 2000 has a share of 0.25 and
    // is dated 110.
    const long double share = static_cast<long double>(tsc - a.tsc) / static_cast<long double>(b.tsc - a.tsc);
    return a.system +
           static_cast<std::uint64_t>(std::llround(share * static_cast<long double>(b.system - a.system)));
}

void PackageSampler::fetchSnapshotCounters() {
    // Set before the work, so that a failed fetch is not tried again for each processor.
    // snapshotReading then gets its values through readCounter.
    countersFetched_ = true;
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    stampRequests_.assign(static_cast<std::size_t>(std::max(logical, 0)), std::nullopt);
    // Each processor's time stamp and cycle counters, and the residencies of the core it is the
    // first thread of, in one request: the two counters of every ratio show one moment. The clocks
    // read on both sides of the request date each time stamp within it, so every time-stamp rate
    // covers its interval exactly, however long the request was held up.
    const bool aperfMperf = counterSource_ == kSourceAperfMperf;
    // This list and the core list below must match what snapshotReading asks for; a register
    // missing here would be read on its own, at a different moment.
    std::vector<std::uint32_t> logicalMsrs{kTscRegister};
    if (aperfMperf || !isThreeGenerations()) logicalMsrs.push_back(kMperfRegister);
    logicalMsrs.push_back(aperfMperf ? kAperfRegister : kMsrFixedCounterBase + 2);
    logicalMsrs.push_back(kMsrFixedCounterBase + 1);
    logicalMsrs.push_back(kMsrFixedCounterBase);
    std::vector<std::uint32_t> coreMsrs;
    if (isThreeGenerations()) coreMsrs.push_back(kCoreC1Register);
    coreMsrs.push_back(kCoreC6Register);
    // Assumes every processor also needs the core registers, an upper bound as they are read for
    // first threads. Four and two registers give 256 / 6 = 42 processors, so 96 are split into 42,
    // 42 and 12. The minimum of 1 keeps the loop below advancing.
    const auto perRequest = static_cast<std::int32_t>(
        std::max<std::size_t>(1, kReadsPerRequest / (logicalMsrs.size() + coreMsrs.size())));
    for (std::int32_t first = 0; first < logical; first += perRequest) {
        const std::int32_t end = std::min(logical, first + perRequest);
        const Moment before = moment();
        // A failed batch keeps its empty stamp requests, and its processors are dated by the clock
        // when they are read. The other batches are still fetched.
        if (!cpu_->fetchTogether(logicalMsrs, coreMsrs, first, end)) continue;
        const StampRequest request{before, moment()};
        for (std::int32_t i = first; i < end; ++i) stampRequests_[static_cast<std::size_t>(i)] = request;
    }
}

std::optional<std::uint64_t> PackageSampler::readCounter(std::int32_t logical, Counter which) {
    switch (which) {
        case kTsc:
            return cpu_->getTsc(logical);
        case kAperf:
            return cpu_->getAperf(logical);
        case kMperf:
            return cpu_->getMperf(logical);
        case kFixed0:
        case kFixed1:
        case kFixed2:
            // The subtraction needs the three fixed counter enumerators to be consecutive and in
            // this order.
            return cpu_->getFixedCounter(logical, static_cast<std::uint32_t>(which - kFixed0));
        case kCoreC1:
        case kCoreC6:
            // Residency belongs to the core, so the logical number is translated first. The code
            // is 1 for C1 and 3 for C6.
            return cpu_->getCoreCstateResidency(cpu_->getCoreOfLogical(logical), which == kCoreC1 ? 1 : 3);
        default:
            return std::nullopt;
    }
}

// Returns the cached reading of one processor, filling it at the first request. The reference
// points into a vector that can grow, so it must not be kept across a request for a higher
// processor number.
PackageSampler::SnapshotReading& PackageSampler::snapshotReading(std::int32_t logical) {
    const auto index = static_cast<std::size_t>(logical);
    if (index >= snapshotReadings_.size()) snapshotReadings_.resize(index + 1);
    SnapshotReading& reading = snapshotReadings_[index];
    if (reading.read) return reading;
    // Marked even if registers fail below: their values stay empty for the whole snapshot, and all
    // passes see the same set.
    reading.read = true;
    if (!countersFetched_) fetchSnapshotCounters();
    // Answered from the package's requests; where a register had to be read on its own, each
    // ratio's two counters next to each other: core residencies and the time stamp that times
    // them; time stamp and MPERF (C0) or the reference cycles (utilisation); reference and active
    // cycles (frequency); core cycles and instructions (IPC).
    auto& v = reading.values;
    const std::int32_t core = cpu_->getCoreOfLogical(logical);
    // Core residencies are stored with the core's first thread alone. coreResidency looks them up
    // there, and the other threads' entries stay empty.
    if (core >= 0 && static_cast<std::size_t>(core) < firstThreadOfCore_.size() &&
        firstThreadOfCore_[static_cast<std::size_t>(core)] == logical) {
        if (isThreeGenerations()) v[kCoreC1] = readCounter(logical, kCoreC1);
        v[kCoreC6] = readCounter(logical, kCoreC6);
    }
    v[kTsc] = readCounter(logical, kTsc);
    const auto request = index < stampRequests_.size() ? stampRequests_[index] : std::nullopt;
    // Without a stamp or a request to place it in, the present time is the best date available.
    reading.systemMicroseconds =
        request && v[kTsc] ? systemTimeAt(*request, *v[kTsc]) : clocks_.systemMicroseconds();
    const bool aperfMperf = counterSource_ == kSourceAperfMperf;
    if (aperfMperf || !isThreeGenerations()) v[kMperf] = readCounter(logical, kMperf);
    v[aperfMperf ? kAperf : kFixed2] = readCounter(logical, aperfMperf ? kAperf : kFixed2);
    v[kFixed1] = readCounter(logical, kFixed1);
    v[kFixed0] = readCounter(logical, kFixed0);
    return reading;
}

// Gives the passes one way to read, cached or direct. In a snapshot, a counter that
// snapshotReading does not collect for this generation and source comes back empty.
std::optional<std::uint64_t> PackageSampler::counter(std::int32_t logical, Counter which) {
    if (!inSnapshot_ || logical < 0) return readCounter(logical, which);
    return snapshotReading(logical).values[which];
}

// In a snapshot every pass gets the same date for a processor, so rates from different passes
// cover the same interval however late a pass runs.
std::uint64_t PackageSampler::systemTimeOf(std::int32_t logical) {
    if (!inSnapshot_ || logical < 0) return clocks_.systemMicroseconds();
    const SnapshotReading& reading = snapshotReading(logical);
    return reading.values[kTsc] ? reading.systemMicroseconds : clocks_.systemMicroseconds();
}

std::uint64_t PackageSampler::stampTimeOf(std::int32_t logical) {
    if (!inSnapshot_ || logical < 0) return clocks_.timeStampCounter();
    const auto tsc = snapshotReading(logical).values[kTsc];
    return tsc ? *tsc : clocks_.timeStampCounter();
}

// Returns a core's residency and sets ticks to the time stamp that belongs to it. Callers pass
// code 1 or 3; from the cache, anything other than 1 is answered with C6.
std::optional<std::uint64_t> PackageSampler::coreResidency(std::int32_t core, std::uint32_t code,
                                                           std::uint64_t& ticks) {
    const std::int32_t first = core >= 0 && static_cast<std::size_t>(core) < firstThreadOfCore_.size()
                                   ? firstThreadOfCore_[static_cast<std::size_t>(core)]
                                   : -1;
    if (!inSnapshot_ || first < 0) {
        const auto value = cpu_->getCoreCstateResidency(core, code);
        // Read after the value, so the stamp lies just behind the counter it times.
        ticks = clocks_.timeStampCounter();
        return value;
    }
    const auto value = counter(first, code == 1 ? kCoreC1 : kCoreC6);
    ticks = stampTimeOf(first);
    return value;
}

void sampleSnapshot(PackageSampler& sampler, CPUExtSamples& samples) {
    // Must be a named object: an unnamed one would be destroyed at the end of this statement and
    // the passes would run without the cache.
    const PackageSampler::SnapshotScope counters(sampler);
    sampler.sampleCoreVoltages(samples);
    samples.packageVoltage = sampler.samplePackageVoltage();
    sampler.samplePackageEnergy(samples);
    sampler.samplePp0Energy(samples);
    // Needs both energy passes to have run. With 120 W for the package and 80 W for PP0, 40 W
    // remain for the uncore.
    samples.uncorePowerTrack.rate = samples.pkgEnergyTrack.rate - samples.pp0EnergyTrack.rate;
    sampler.sampleCoreFrequencies(samples);
    sampler.sampleCoreUtilisation(samples);
    sampler.sampleCoreIpc(samples);
    sampler.sampleCoreThermal(samples);
    samples.packageTemperature = sampler.samplePackageTemperature();
    samples.packageDts = sampler.samplePackageDts();
    sampler.sampleCStates(samples);
    sampler.getUncoreFrequency();
}

// ---------------------------------------------------------------- generations

namespace {

struct Signature {
    std::uint32_t family;  // the signature with the stepping cleared
    std::uint32_t stepping;
};

// The lowest four bits are the stepping: 0x50657 splits into 0x50650 and 7.
Signature split(std::uint32_t signature) {
    return {signature & ~0xFu, signature & 0xFu};
}

bool familyIn(std::uint32_t family, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), family) != set.end();
}

}  // namespace

// Family 0x50650 is shared by three generations and the stepping decides: 0x50654 is Hollin,
// 0x50657 Ulvane and 0x5065B Varrin. The ranges in the three tests must stay free of overlap.
bool PackageSampler::isHollinServer() const {
    const auto s = split(cpu_->getSignature());
    return familyIn(s.family, {0x50650, 0x506E0, 0x50680}) && s.stepping <= 4;
}

bool PackageSampler::isUlvane() const {
    const auto s = split(cpu_->getSignature());
    return familyIn(s.family, {0x50650, 0x506E0}) && s.stepping >= 5 && s.stepping <= 9;
}

// The family alone decides here, whatever the stepping.
bool PackageSampler::isGarrowServer() const {
    return familyIn(split(cpu_->getSignature()).family, {0x406F0, 0x40660, 0x50660});
}

bool PackageSampler::isFenwyrServer() const {
    return familyIn(split(cpu_->getSignature()).family, {0x306F0, 0x306C0});
}

bool PackageSampler::isDelletServer() const {
    return familyIn(split(cpu_->getSignature()).family, {0x306E0, 0x206D0});
}

bool PackageSampler::isMarrelServer() const {
    return split(cpu_->getSignature()).family == 0x606A0;
}

bool PackageSampler::isMarrelD() const {
    return split(cpu_->getSignature()).family == 0x606C0;
}

bool PackageSampler::isVarrin() const {
    const auto s = split(cpu_->getSignature());
    return s.family == 0x50650 && s.stepping >= 10;
}

bool PackageSampler::isSorvel() const {
    return familyIn(split(cpu_->getSignature()).family, {0x806F0, 0x106A0});
}

bool PackageSampler::isTarrek() const {
    return split(cpu_->getSignature()).family == 0xA06D0;
}

// Runs the tests in table order and returns the first name that holds, so order would matter if
// two tests overlapped. A signature that matches none gives an empty string.
std::string PackageSampler::getGenerationName() const {
    struct Test {
        bool (PackageSampler::*holds)() const;
        const char* name;
    };
    static constexpr Test kTests[] = {
        {&PackageSampler::isHollinServer, "Hollin"}, {&PackageSampler::isUlvane, "Ulvane"},
        {&PackageSampler::isGarrowServer, "Garrow"}, {&PackageSampler::isFenwyrServer, "Fenwyr"},
        {&PackageSampler::isDelletServer, "Dellet"}, {&PackageSampler::isMarrelServer, "Marrel"},
        {&PackageSampler::isMarrelD, "Marrel D"},    {&PackageSampler::isVarrin, "Varrin"},
        {&PackageSampler::isSorvel, "Sorvel"},       {&PackageSampler::isTarrek, "Tarrek"},
    };
    for (const auto& test : kTests) {
        if ((this->*test.holds)()) return test.name;
    }
    return "";
}

}  // namespace vorn
