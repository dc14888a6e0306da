#include "hardware/PackageSampler.h"

#include <algorithm>
#include <cmath>

#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "platform/machine/UserMode.h"
#include "platform/win/SystemInfo.h"

namespace vorn {
namespace {

constexpr std::uint32_t kMsrFixedCounterBase = 0x309;
constexpr std::uint32_t kMsrFixedControl = 0x38D;
constexpr std::uint32_t kMsrGlobalControl = 0x38F;

constexpr double kMaxPowerW = 1000.0;
constexpr double kMaxFrequencyHz = 1e10;
constexpr double kMaxIpc = 100.0;

// A running mean: the first thread's pair value after thread t of the core adds `value`.
double meanWith(double mean, std::int32_t thread, double value) {
    return (mean * thread + value) / (thread + 1);
}

}  // namespace

SamplerClocks SamplerClocks::system() {
    return SamplerClocks{
        [] {
            win::FILETIME now{};
            win::GetSystemTimeAsFileTime(&now);
            return ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) / 10;
        },
        [] { return platform::userRdtsc(); },
    };
}

PackageSampler::PackageSampler(std::int32_t package, std::unique_ptr<CPU> cpu, PlexaAccess* access,
                               Topology* topology, SamplerClocks clocks)
    : package_(package),
      access_(access),
      cpu_(std::move(cpu)),
      topology_(topology),
      clocks_(std::move(clocks)) {}

PackageSampler::~PackageSampler() {
    // Other performance tools find the counter controls as they were before this sampler.
    if (!programCounters_ || access_ == nullptr) return;
    for (const SavedControls& s : saved_) {
        if (s.processor < 0) continue;
        if (s.globalControl) access_->writeMsr(s.processor, kMsrGlobalControl, *s.globalControl);
        if (s.fixedControl) access_->writeMsr(s.processor, kMsrFixedControl, *s.fixedControl);
    }
}

void PackageSampler::setCounterSource(std::int32_t source) {
    counterSource_ = source;
}

std::int32_t PackageSampler::init(bool programCounters) {
    programCounters_ = programCounters;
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

void PackageSampler::programLogicalProcessor(std::int32_t j, bool clearCounters) {
    const std::int32_t p = cpu_->getOsThreadForCore(j);
    if (p < 0) return;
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
            if (programCounters_)
                access_->writeMsr(p, kMsrFixedControl, (fixed & 0xFFFFFFFF00000000ull) | 0x377u);
        }
    }
    if (!clearCounters) return;
    const std::uint32_t counters = fixedCounter3 ? 4 : 3;
    for (std::uint32_t k = 0; k < counters; ++k) cpu_->writeMsr(p, kMsrFixedCounterBase + k, 0);
}

void PackageSampler::updateTrack(std::int32_t kind, CounterTrack& track, std::uint64_t raw) {
    const double oldRate = track.rate;
    track.previousTime = track.currentTime;
    track.previousRaw = track.currentRaw;
    track.currentTime = kind == kResidency ? clocks_.timeStampCounter() : clocks_.systemMicroseconds();
    track.currentRaw = raw;
    // Counters wrap at their width: 32 bits for energy, 64 for the rest.
    std::uint64_t rawDifference = track.currentRaw - track.previousRaw;
    if (kind == kEnergy) rawDifference &= 0xFFFFFFFFu;
    const std::uint64_t timeDifference = track.currentTime - track.previousTime;
    const double difference = static_cast<double>(rawDifference);
    const double elapsed = static_cast<double>(timeDifference);
    // No time passed: the rate stays, so no record ever holds a NaN or an infinity.
    if ((kind == kRate || kind == kEnergy) && timeDifference != 0) {
        track.rate = difference / (elapsed / 1000.0) * 1000.0;
        if (kind == kEnergy) {
            track.rate /= cpu_->getPkgEnergyUnits();
            if (!(track.rate >= 0 && track.rate <= kMaxPowerW)) track.rate = oldRate;
        }
    } else if (kind == kResidency && timeDifference != 0) {
        track.rate = difference / elapsed * 100.0;
    }
    track.delta = difference;
}

void PackageSampler::samplePackageEnergy(CPUExtSamples& samples) {
    if (!cpu_->hasPkgEnergy()) return;
    if (const auto v = cpu_->getPkgEnergyStatus()) {
        updateTrack(kEnergy, samples.pkgEnergyTrack, static_cast<std::uint64_t>(*v));
    }
}

void PackageSampler::samplePp0Energy(CPUExtSamples& samples) {
    if (!cpu_->hasPp0Energy()) return;
    if (const auto v = cpu_->getPp0EnergyStatus()) {
        updateTrack(kEnergy, samples.pp0EnergyTrack, static_cast<std::uint64_t>(*v));
    }
}

void PackageSampler::sampleCoreVoltages(CPUExtSamples& samples) {
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    double sum = 0;
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        if (const auto v = cpu_->getCoreVoltage(c)) r.voltage = *v;
        sum += r.voltage;
    }
    if (cores > 0) samples.avgVoltage = sum / cores;
}

std::int32_t PackageSampler::firstThreadOf(std::int32_t i) const {
    const std::int32_t thread = cpu_->getThreadOfLogical(i);
    return thread > 0 && cpu_->isSmtEnabled() ? i - thread : i;
}

bool PackageSampler::lastThreadOfCore(std::int32_t i) const {
    const std::int32_t core = cpu_->getCoreOfLogical(i);
    if (core < 0) return true;
    return cpu_->getThreadOfLogical(i) >= cpu_->getThreadsOfCore(core) - 1;
}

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
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrack(kRate, r.freqTscTrack, *tsc);
        const auto active = counter(i, activeCounter());
        if (active) updateTrack(kRate, r.freqActiveTrack, *active);
        const auto reference = counter(i, referenceCounter());
        if (reference) updateTrack(kRate, r.freqReferenceTrack, *reference);
        // The TSC frequency scaled by active over reference cycles; an implausible value keeps
        // the previous one.
        if (tsc && active && reference && r.freqReferenceTrack.delta != 0) {
            const double f = r.freqTscTrack.rate * r.freqActiveTrack.delta / r.freqReferenceTrack.delta;
            if (f >= 0 && f <= kMaxFrequencyHz) {
                r.frequency = f;
                r.frequencyMeasured = true;
            }
        }
        samples.maxFrequency = std::max(samples.maxFrequency, r.frequency);
        r.pairFrequency = r.frequency;
        const std::int32_t first = firstThreadOf(i);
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
            samples.cores.at(static_cast<std::size_t>(first)).pairFrequency =
                coreMeasured > 0 ? coreSum / coreMeasured : 0;
        }
    }
    samples.avgFrequency = measured > 0 ? sum / measured : 0;
}

void PackageSampler::sampleCoreUtilisation(CPUExtSamples& samples) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    double sum = 0;
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(i));
        const auto reference = counter(i, referenceCounter());
        if (reference) updateTrack(kRate, r.utilReferenceTrack, *reference);
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrack(kRate, r.utilTscTrack, *tsc);
        // The share of time-stamp ticks spent outside halt.
        if (reference && tsc && r.utilTscTrack.delta != 0) {
            r.utilisation = r.utilReferenceTrack.delta / r.utilTscTrack.delta * 100.0;
        }
        r.pairUtilisation = r.utilisation;
        if (const std::int32_t first = firstThreadOf(i); smt && first != i) {
            CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
            f.pairUtilisation = meanWith(f.pairUtilisation, i - first, r.utilisation);
        }
        sum += r.utilisation;
    }
    if (logical > 0) samples.avgUtilisation = sum / logical;
}

void PackageSampler::sampleCoreIpc(CPUExtSamples& samples) {
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    const bool smt = cpu_->isSmtEnabled();
    // The core's IPC is the sum of its threads' on these generations; elsewhere the first
    // thread's own.
    const bool coreSums = isThreeGenerations() || isMarrelD();
    double sum = 0;
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(i));
        const auto instructions = counter(i, kFixed0);
        if (instructions) updateTrack(kDifference, r.instructionsTrack, *instructions);
        const auto cycles = counter(i, kFixed1);
        if (cycles) updateTrack(kDifference, r.cyclesTrack, *cycles);
        if (instructions && cycles) {
            if (r.instructionsTrack.delta == 0 || r.cyclesTrack.delta == 0) {
                // Stopped counters: enable them again on this processor. Nothing is cleared, so
                // the frequency and utilisation passes that share fixed counters 1 and 2 keep
                // their tracks.
                programLogicalProcessor(i, false);
                if (const auto v = cpu_->getFixedCounter(i, 0))
                    updateTrack(kDifference, r.instructionsTrack, *v);
                if (const auto v = cpu_->getFixedCounter(i, 1)) updateTrack(kDifference, r.cyclesTrack, *v);
                r.ipc = 0;
                r.pairIpc = 0;
                continue;
            }
            const double ipc = r.instructionsTrack.delta / r.cyclesTrack.delta;
            if (ipc >= 0 && ipc <= kMaxIpc) r.ipc = ipc;
        }
        r.pairIpc = r.ipc;
        if (!smt) {
            sum += r.ipc;
            continue;
        }
        const std::int32_t first = firstThreadOf(i);
        CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
        if (first != i && coreSums) f.pairIpc += r.ipc;
        if (lastThreadOfCore(i)) sum += f.pairIpc;
    }
    const std::int32_t divisor = smt ? cores : logical;
    if (divisor > 0) samples.avgIpc = sum / divisor;
}

void PackageSampler::sampleCStates(CPUExtSamples& samples) {
    if (const auto v = cpu_->getPkgCstateResidency(5)) updateTrack(kResidency, samples.pkgC2Track, *v);
    if (const auto v = cpu_->getPkgCstateResidency(8)) updateTrack(kResidency, samples.pkgC6Track, *v);
    samples.pkgC0 = 0;
    samples.pkgC1 = 0;
    samples.avgCoreC6 = 0;
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    const auto logical = static_cast<std::int32_t>(cpu_->getPackageLogicalProcessorCount());
    const bool smt = cpu_->isSmtEnabled();
    const bool perCore = isThreeGenerations();
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        if (perCore) {
            if (const auto v = cpu_->getCoreCstateResidency(c, 1)) updateTrack(kResidency, r.c1Track, *v);
            samples.pkgC1 += r.c1Track.rate;
        }
        if (const auto v = cpu_->getCoreCstateResidency(c, 3)) updateTrack(kResidency, r.c6Track, *v);
        samples.avgCoreC6 += r.c6Track.rate;
        if (perCore) {
            r.c0Track.rate = 100.0 - r.c6Track.rate - r.c1Track.rate;
            samples.pkgC0 += r.c0Track.rate;
        }
    }
    if (cores > 0) samples.avgCoreC6 /= cores;
    if (perCore) {
        if (cores > 0) {
            samples.pkgC0 /= cores;
            samples.pkgC1 /= cores;
        }
        return;
    }
    for (std::int32_t i = 0; i < logical; ++i) {
        CPUCoreSamples& q = samples.cores.at(static_cast<std::size_t>(i));
        const std::int32_t core = cpu_->getCoreOfLogical(i);
        const CPUCoreSamples& p = samples.cores.at(static_cast<std::size_t>(core >= 0 ? core : i));
        const auto mperf = counter(i, kMperf);
        if (mperf) updateTrack(kDifference, q.c0MperfTrack, *mperf);
        const auto tsc = counter(i, kTsc);
        if (tsc) updateTrack(kDifference, q.c0TscTrack, *tsc);
        if (mperf && tsc && q.c0TscTrack.delta != 0) {
            q.c0Track.rate = 100.0 * q.c0MperfTrack.delta / q.c0TscTrack.delta;
        }
        // C1 is what is neither C0 nor the core's C6.
        q.c1Track.rate = 100.0 - q.c0Track.rate - p.c6Track.rate;
        q.pairC0 = q.c0Track.rate;
        q.pairC1 = q.c1Track.rate;
        if (!smt) {
            samples.pkgC0 += q.c0Track.rate;
            samples.pkgC1 += q.c1Track.rate;
            continue;
        }
        const std::int32_t first = firstThreadOf(i);
        CPUCoreSamples& f = samples.cores.at(static_cast<std::size_t>(first));
        if (first != i) {
            f.pairC0 = meanWith(f.pairC0, i - first, q.c0Track.rate);
            f.pairC1 = meanWith(f.pairC1, i - first, q.c1Track.rate);
        }
        if (lastThreadOfCore(i)) {
            samples.pkgC0 += f.pairC0;
            samples.pkgC1 += f.pairC1;
        }
    }
    const std::int32_t divisor = smt ? cores : logical;
    if (divisor > 0) {
        samples.pkgC0 /= divisor;
        samples.pkgC1 /= divisor;
    }
}

void PackageSampler::sampleCoreThermal(CPUExtSamples& samples) {
    const auto cores = static_cast<std::int32_t>(cpu_->getCoreCount());
    double dtsSum = 0, temperatureSum = 0;
    std::int32_t hot = 0, prochot = 0, critical = 0;
    for (std::int32_t c = 0; c < cores; ++c) {
        CPUCoreSamples& r = samples.cores.at(static_cast<std::size_t>(c));
        // The readout is bits 22:16 of the same status register: one read serves both.
        if (const auto s = cpu_->getCoreThermStatus(c)) {
            r.dtsReadout = static_cast<std::int32_t>((*s >> 16) & 0x7Fu);
            auto& b = r.thermalBits;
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

PackageSampler::SnapshotScope::SnapshotScope(PackageSampler& sampler) : sampler_(sampler) {
    sampler_.inSnapshot_ = true;
    sampler_.snapshotCounters_.clear();
    sampler_.cpu_->beginSnapshotReads();
}

PackageSampler::SnapshotScope::~SnapshotScope() {
    sampler_.cpu_->endSnapshotReads();
    sampler_.inSnapshot_ = false;
    sampler_.snapshotCounters_.clear();
}

std::optional<std::uint64_t> PackageSampler::readCounter(std::int32_t logical, Counter which) {
    switch (which) {
        case kTsc:
            return cpu_->getTsc(logical);
        case kAperf:
            return cpu_->getAperf(logical);
        case kMperf:
            return cpu_->getMperf(logical);
        default:
            return cpu_->getFixedCounter(logical, static_cast<std::uint32_t>(which - kFixed0));
    }
}

std::optional<std::uint64_t> PackageSampler::counter(std::int32_t logical, Counter which) {
    if (!inSnapshot_ || logical < 0) return readCounter(logical, which);
    const auto index = static_cast<std::size_t>(logical);
    if (index >= snapshotCounters_.size()) snapshotCounters_.resize(index + 1);
    SnapshotCounter& slot = snapshotCounters_[index][which];
    if (!slot.read) {
        slot.value = readCounter(logical, which);
        slot.read = true;
    }
    return slot.value;
}

void sampleSnapshot(PackageSampler& sampler, CPUExtSamples& samples) {
    const PackageSampler::SnapshotScope counters(sampler);
    sampler.sampleCoreVoltages(samples);
    samples.packageVoltage = sampler.samplePackageVoltage();
    sampler.samplePackageEnergy(samples);
    sampler.samplePp0Energy(samples);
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

Signature split(std::uint32_t signature) {
    return {signature & ~0xFu, signature & 0xFu};
}

bool familyIn(std::uint32_t family, std::initializer_list<std::uint32_t> set) {
    return std::find(set.begin(), set.end(), family) != set.end();
}

}  // namespace

bool PackageSampler::isHollinServer() const {
    const auto s = split(cpu_->getSignature());
    return familyIn(s.family, {0x50650, 0x506E0, 0x50680}) && s.stepping <= 4;
}

bool PackageSampler::isUlvane() const {
    const auto s = split(cpu_->getSignature());
    return familyIn(s.family, {0x50650, 0x506E0}) && s.stepping >= 5 && s.stepping <= 9;
}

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
