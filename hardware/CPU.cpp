/*
 * Reads one processor package's sensors, counters and identification fields from model-specific
 * registers. The base constructor maps the package's core and logical indexes to operating system
 * processor numbers, decodes the CPUID signature and caches the scale units; the getters then
 * fetch a register and cut a bit field out of it. Between beginSnapshotReads and endSnapshotReads,
 * readOf and fetchTogether share one cache, so a single batch can serve many getters, and a cached
 * value is handed out once before later requests go back to the hardware. createCpuModel looks the
 * signature up in a table of generations and builds the matching subclass, whose constructor
 * applies its row's settings.
 */
#include "hardware/CPU.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>

#include "hardware/CpuGenerations.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn {
namespace {

constexpr std::uint32_t kMsrTsc = 0x10;
constexpr std::uint32_t kMsrPlatformId = 0x17;
constexpr std::uint32_t kMsrPlatformInfo = 0xCE;
constexpr std::uint32_t kMsrMicrocode = 0x8B;
constexpr std::uint32_t kMsrMperf = 0xE7;
constexpr std::uint32_t kMsrAperf = 0xE8;
constexpr std::uint32_t kMsrBusNumbersServer = 0x128;
constexpr std::uint32_t kMsrPerfStatus = 0x198;
constexpr std::uint32_t kMsrThermStatus = 0x19C;
constexpr std::uint32_t kMsrThermalMargin = 0x1A1;
constexpr std::uint32_t kMsrTemperatureTarget = 0x1A2;
constexpr std::uint32_t kMsrTurboRatioLimit = 0x1AD;
constexpr std::uint32_t kMsrPackageThermStatus = 0x1B1;
constexpr std::uint32_t kMsrBusNumbers = 0x300;
// Base of a run of consecutive registers: getFixedCounter adds its counter argument, 0 to 3, and
// so reaches 0x309 to 0x30C.
constexpr std::uint32_t kMsrFixedCounter0 = 0x309;
constexpr std::uint32_t kMsrPkgC6Residency = 0x3F9;
constexpr std::uint32_t kMsrCoreC6Residency = 0x3FD;
constexpr std::uint32_t kMsrRaplUnits = 0x606;
constexpr std::uint32_t kMsrPkgC2Residency = 0x60D;
constexpr std::uint32_t kMsrPkgEnergy = 0x611;
constexpr std::uint32_t kMsrDramPowerInfo = 0x61C;
constexpr std::uint32_t kMsrUncoreRatio = 0x621;
constexpr std::uint32_t kMsrPp0Energy = 0x639;
constexpr std::uint32_t kMsrCoreC1Residency = 0x660;

// Both ends of the field are inclusive and the result is moved down to bit 0: bits(0xABCD, 15, 8)
// gives 0xAB. Needs high >= low and both below 64.
std::uint64_t bits(std::uint64_t value, unsigned high, unsigned low) {
    const unsigned width = high - low + 1;
    // Shifting a 64-bit value by 64 is undefined, so a full-width field takes the all-ones mask
    // directly.
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    return (value >> low) & mask;
}

template <class Set>
bool isOneOf(std::uint32_t value, const Set& set) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}
// A braced list cannot be deduced as the template's Set, so calls such as isOneOf(family, {…})
// need this overload. Naming the template argument explicitly forwards to the template instead of
// recursing into this function.
bool isOneOf(std::uint32_t value, std::initializer_list<std::uint32_t> set) {
    return isOneOf<std::initializer_list<std::uint32_t>>(value, set);
}

// Processors whose bus numbers come from MSR 0x128 rather than 0x300.
bool busNumbersInServerMsr(std::uint32_t family) {
    return isOneOf(family, {0x606A0, 0x606C0, 0x806F0});
}

// Processors that list one bus number per byte.
bool busNumbersPerByte(std::uint32_t family) {
    return isOneOf(family, {0x50650, 0x606A0, 0x606C0, 0x806F0});
}

// With one number per byte, index 2 yields bits 23:16, and an index of 6 or more yields 0. For
// other processors the index is ignored and bits 15:8 answer for every entry. The family must have
// its stepping bits cleared, or the lookup will not match.
std::uint32_t busNumberOf(std::uint32_t family, std::uint64_t value, std::uint32_t index) {
    if (busNumbersPerByte(family)) {
        return index < 6 ? static_cast<std::uint32_t>(bits(value, 8 * index + 7, 8 * index)) : 0;
    }
    return static_cast<std::uint32_t>(bits(value, 15, 8));
}

}  // namespace

// Works without a CPU object, which lets createCpuModel choose the class first. CPUID reports on
// the processor the calling thread is running on, so the thread is pinned to the package's first
// core for the query and its earlier affinity is put back afterwards. If the topology gives no
// such thread, the query runs unpinned.
std::uint32_t CPU::probeSignature(std::int32_t package, Topology* topology) {
    const std::int32_t first = topology != nullptr ? topology->getOsThreadForPhysicalCore(package, 0) : -1;
    SavedAffinityCell saved = saveProcessAffinity();
    if (first >= 0) pinThreadToLogicalProcessor(first);
    std::uint32_t r[4];
    cpuidLeaf1(r);
    restoreProcessAffinity(std::move(saved));
    // Extended family 27:20, extended model 19:16, family 11:8, model 7:4, stepping 3:0.
    return r[0] & 0x0FFF0FFFu;
}

// Both pointers are kept for later reads, so the objects behind them must outlive this one. Either
// may be null: the index tables then stay empty or the register reads come back empty.
CPU::CPU(std::int32_t package, PlexaAccess* access, Topology* topology)
    : access_(access), topology_(topology), package_(package) {
    if (topology_ != nullptr) {
        // The first thread of core 0 stands for the whole package in the package-wide reads below.
        firstLogical_ = topology_->getOsThreadForPhysicalCore(package_, 0);
        // A negative count is raised to 0 before the cast, since -1 as an unsigned number would
        // become a huge loop bound.
        logicalCount_ = static_cast<std::uint32_t>(std::max(topology_->getLogicalProcessorCount(), 0));
        coreCount_ = static_cast<std::uint32_t>(std::max(topology_->getCoreCount(package_), 0));
        // The package's logical processors are those the topology names for it; a per-package
        // count from the details assumes one thread count for every core, which hybrid parts break.
        for (std::uint32_t i = 0; i < logicalCount_; ++i) {
            const std::int32_t os =
                topology_->getOsThreadForLogicalCore(package_, static_cast<std::int32_t>(i));
            // Stopping at the first negative answer keeps osOfLogical_ free of invalid entries and
            // makes its size the package's logical processor count.
            if (os < 0) break;
            osOfLogical_.push_back(os);
        }
        for (std::uint32_t c = 0; c < coreCount_; ++c) {
            // Invalid cores are stored too, unlike the logical list, so that a position in
            // osOfCore_ remains the physical core number.
            osOfCore_.push_back(
                topology_->getOsThreadForPhysicalCore(package_, static_cast<std::int32_t>(c)));
        }
    }
    // The threads of a core are numbered one after the other from the core's first thread.
    threadsOfCore_.assign(osOfCore_.size(), 0);
    for (const std::int32_t os : osOfLogical_) {
        std::int32_t core = -1;
        for (std::size_t c = 0; c < osOfCore_.size(); ++c) {
            // Picks the core with the highest first thread that does not exceed this processor.
            // With cores starting at 0, 2 and 4, processor 3 matches 0 and then 2, which makes it
            // thread 1 of core 1. The test for core < 0 comes first so that osOfCore_ is not
            // indexed with -1.
            if (osOfCore_[c] >= 0 && osOfCore_[c] <= os && (core < 0 || osOfCore_[c] > osOfCore_[core])) {
                core = static_cast<std::int32_t>(c);
            }
        }
        // coreOfLogical_ and threadOfLogical_ get exactly one entry per pass, which keeps them
        // index for index in step with osOfLogical_.
        coreOfLogical_.push_back(os < 0 ? -1 : core);
        threadOfLogical_.push_back(os < 0 || core < 0 ? -1 : os - osOfCore_[core]);
        if (os >= 0 && core >= 0) ++threadsOfCore_[static_cast<std::size_t>(core)];
    }

    SavedAffinityCell saved = saveProcessAffinity();
    if (firstLogical_ >= 0) pinThreadToLogicalProcessor(firstLogical_);
    std::uint32_t r[4];
    cpuidLeaf1(r);
    signature_ = r[0] & 0x0FFF0FFFu;
    // HTT (EDX bit 28) and more logical processors than cores in this package.
    smt_ = ((r[3] >> 28) & 1u) != 0 && osOfLogical_.size() > coreCount_;
    tjMax_ = getTjMax().value_or(0);
    // One read of the bus-number register gives every entry.
    const std::uint32_t family = signature_ & ~0xFu;
    const auto busValue =
        read(firstLogical_, busNumbersInServerMsr(family) ? kMsrBusNumbersServer : kMsrBusNumbers);
    // If the read failed, all eight entries become 0.
    for (std::uint32_t i = 0; i < 8; ++i) busNumbers_[i] = busValue ? busNumberOf(family, *busValue, i) : 0;
    restoreProcessAffinity(std::move(saved));

    // The register holds exponents, and the stored units are divisors: a package energy field of
    // 14 gives 2^14 = 16384 counts per unit, so raw values are divided by it. A failed read counts
    // as 0 and leaves the divisors at 1.0.
    const std::uint64_t units = read(firstLogical_, kMsrRaplUnits).value_or(0);
    powerUnits_ = std::ldexp(1.0, static_cast<int>(bits(units, 3, 0)));
    pkgEnergyUnits_ = std::ldexp(1.0, static_cast<int>(bits(units, 12, 8)));
    timeUnits_ = std::ldexp(1.0, static_cast<int>(bits(units, 19, 16)));
    // These families use a fixed DRAM divisor in place of the one the units register gives; the
    // remaining ones share the package's divisor.
    if (isOneOf(family, {0x306F0, 0x406F0, 0x40660, 0x50650, 0x606A0, 0x606C0})) {
        dramEnergyUnits_ = 65536.0;
    } else if (family == 0x806F0) {
        dramEnergyUnits_ = 16384.0;
    } else {
        dramEnergyUnits_ = pkgEnergyUnits_;
    }
}

// Folds three failures into one empty result: no valid processor, no access object, or a refused
// read. Getters can therefore pass on a -1 from the index lookups without checking it. The
// snapshot cache is not consulted here.
std::optional<std::uint64_t> CPU::read(std::int32_t osProcessor, std::uint32_t msr) const {
    if (osProcessor < 0 || access_ == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    if (!access_->readMsr(osProcessor, msr, &value)) return std::nullopt;
    return value;
}

// Same contract as read, but goes through the access object's shared read call.
std::optional<std::uint64_t> CPU::readShared(std::int32_t osProcessor, std::uint32_t msr) const {
    if (osProcessor < 0 || access_ == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    if (!access_->readSharedMsr(osProcessor, msr, &value)) return std::nullopt;
    return value;
}

// Answers from the table built in the constructor. An index outside it is passed to the topology,
// and without a topology the result is -1, which the read functions turn into an empty value.
std::int32_t CPU::physicalCoreProcessor(std::int32_t physicalCore) const {
    if (physicalCore >= 0 && static_cast<std::size_t>(physicalCore) < osOfCore_.size()) {
        return osOfCore_[static_cast<std::size_t>(physicalCore)];
    }
    return topology_ != nullptr ? topology_->getOsThreadForPhysicalCore(package_, physicalCore) : -1;
}

std::int32_t CPU::getOsThreadForCore(std::int32_t logicalCore) const {
    if (logicalCore >= 0 && static_cast<std::size_t>(logicalCore) < osOfLogical_.size()) {
        return osOfLogical_[static_cast<std::size_t>(logicalCore)];
    }
    return topology_ != nullptr ? topology_->getOsThreadForLogicalCore(package_, logicalCore) : -1;
}

// Returns -1 for an index outside the package, and also for a processor that the constructor could
// not place under a core.
std::int32_t CPU::getCoreOfLogical(std::int32_t logicalCore) const {
    if (logicalCore < 0 || static_cast<std::size_t>(logicalCore) >= coreOfLogical_.size()) return -1;
    return coreOfLogical_[static_cast<std::size_t>(logicalCore)];
}

std::int32_t CPU::getThreadOfLogical(std::int32_t logicalCore) const {
    if (logicalCore < 0 || static_cast<std::size_t>(logicalCore) >= threadOfLogical_.size()) return -1;
    return threadOfLogical_[static_cast<std::size_t>(logicalCore)];
}

std::int32_t CPU::getThreadsOfCore(std::int32_t physicalCore) const {
    if (physicalCore < 0 || static_cast<std::size_t>(physicalCore) >= threadsOfCore_.size()) return 0;
    return threadsOfCore_[static_cast<std::size_t>(physicalCore)];
}

// Leaves the calling thread pinned and saves nothing, so a caller that wants its earlier affinity
// back must save it first.
bool CPU::pinToPackage() const {
    return pinThreadToLogicalProcessor(firstLogical_);
}

// Returns the raw 32-bit count, not yet divided by pkgEnergyUnits_. The counter wraps, so a
// difference between two readings must allow for passing 2^32.
std::optional<double> CPU::getPkgEnergyStatus() {
    const auto v = read(firstLogical_, kMsrPkgEnergy);
    if (!v) return std::nullopt;
    return static_cast<double>(bits(*v, 31, 0));
}

std::optional<double> CPU::getPp0EnergyStatus() {
    const auto v = read(firstLogical_, kMsrPp0Energy);
    if (!v) return std::nullopt;
    return static_cast<double>(bits(*v, 31, 0));
}

// Takes the time stamp and the energy counters in one batch, so that energy can be set against the
// time at which it was read. Each field is filled only if its own read succeeded; the others keep
// their defaults.
CPU::EnergyReading CPU::readEnergyTogether() {
    EnergyReading reading;
    if (firstLogical_ < 0 || access_ == nullptr) return reading;
    // The order matters: results are picked up by position below, and the PP0 entry comes last so
    // that a span of 2 leaves it out on generations without that counter.
    PlexaAccess::MsrRead reads[3] = {
        {firstLogical_, kMsrTsc}, {firstLogical_, kMsrPkgEnergy}, {firstLogical_, kMsrPp0Energy}};
    access_->readMsrs(std::span(reads, pp0Energy_ ? 3 : 2), false);
    if (reads[0].ok) reading.stamp = reads[0].value;
    if (reads[1].ok) reading.package = static_cast<std::uint32_t>(bits(reads[1].value, 31, 0));
    if (pp0Energy_ && reads[2].ok) reading.pp0 = static_cast<std::uint32_t>(bits(reads[2].value, 31, 0));
    return reading;
}

// The ratio in bits 15:8 is multiplied by busClock_, so a ratio of 24 gives 24 bus clocks. The
// result is cached once it is positive; after a failed read the next call tries again.
double CPU::getTimeStampHz() {
    if (timeStampHz_ > 0) return timeStampHz_;
    if (const auto v = readShared(firstLogical_, kMsrPlatformInfo)) {
        timeStampHz_ = static_cast<double>(bits(*v, 15, 8)) * busClock_;
    }
    return timeStampHz_;
}

std::optional<double> CPU::getPackageVoltage() {
    const auto v = readShared(firstLogical_, kMsrPerfStatus);
    if (!v) return std::nullopt;
    // The field counts steps of 1/8192 volt: a raw 10240 is 1.25 V.
    return static_cast<double>(bits(*v, 47, 32)) / 8192.0;
}

std::optional<double> CPU::getDramSpecPower() {
    const auto v = readShared(firstLogical_, kMsrDramPowerInfo);
    if (!v) return std::nullopt;
    // powerUnits_ is a divisor: with a units exponent of 3, a raw 400 becomes 400 / 8 = 50. The
    // minimum and maximum below are scaled the same way.
    return static_cast<double>(bits(*v, 14, 0)) / powerUnits_;
}

std::optional<double> CPU::getDramMinPower() {
    const auto v = readShared(firstLogical_, kMsrDramPowerInfo);
    if (!v) return std::nullopt;
    return static_cast<double>(bits(*v, 30, 16)) / powerUnits_;
}

std::optional<double> CPU::getDramMaxPower() {
    const auto v = readShared(firstLogical_, kMsrDramPowerInfo);
    if (!v) return std::nullopt;
    return static_cast<double>(bits(*v, 46, 32)) / powerUnits_;
}

std::optional<double> CPU::getDramMaxTimeWindow() {
    const auto v = readShared(firstLogical_, kMsrDramPowerInfo);
    if (!v) return std::nullopt;
    const auto y = static_cast<int>(bits(*v, 52, 48));
    const auto z = static_cast<double>(bits(*v, 54, 53));
    // The window is coded as a small floating-point number, (1 + z/4) * 2^y, in time units. With y
    // = 4, z = 2 and a time exponent of 10 it is 1.5 * 16 / 1024, about 0.0234.
    return (1.0 + z / 4.0) * std::ldexp(1.0, y) / timeUnits_;
}

// Also stores the readout in packageDtsReadout_, which getPackageTemperature uses right after
// calling this. A failed read leaves the stored value as it was.
std::optional<std::uint32_t> CPU::getPackageDtsReadout() {
    const auto v = readShared(firstLogical_, kMsrPackageThermStatus);
    if (!v) return std::nullopt;
    packageDtsReadout_ = static_cast<std::uint32_t>(bits(*v, 22, 16));
    return packageDtsReadout_;
}

std::optional<std::int32_t> CPU::getPackageTemperature() {
    if (!getPackageDtsReadout()) return std::nullopt;
    // The sensor counts degrees below the limit, so a limit of 100 and a readout of 35 mean 65.
    // Both sides are cast to signed first, because an unsigned subtraction would wrap when the
    // readout is the larger.
    return static_cast<std::int32_t>(tjMax_) - static_cast<std::int32_t>(packageDtsReadout_);
}

std::optional<std::uint32_t> CPU::getPackageThermStatus() {
    const auto v = readShared(firstLogical_, kMsrPackageThermStatus);
    if (!v) return std::nullopt;
    packageThermStatus_ = static_cast<std::uint32_t>(bits(*v, 31, 0));
    return packageThermStatus_;
}

// During a snapshot the first core asked for makes readOf fetch this register for all cores of the
// package, and the calls for the other cores are then served from that batch.
std::optional<double> CPU::getCoreVoltage(std::int32_t physicalCore) {
    const auto v = readOf(Scope::Core, physicalCore, kMsrPerfStatus, true);
    if (!v) return std::nullopt;
    return static_cast<double>(bits(*v, 47, 32)) / 8192.0;
}

std::optional<std::uint32_t> CPU::getCoreDtsReadout(std::int32_t physicalCore) {
    const auto v = readOf(Scope::Core, physicalCore, kMsrThermStatus, true);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 22, 16));
}

// Uses the same register as getCoreDtsReadout. Within a snapshot, whichever of the two is called
// first for a core takes the cached value, and the other triggers a fresh read.
std::optional<std::uint32_t> CPU::getCoreThermStatus(std::int32_t physicalCore) {
    const auto v = readOf(Scope::Core, physicalCore, kMsrThermStatus, true);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 31, 0));
}

// Reads the register anew on each call and does not use the busNumbers_ entries filled by the
// constructor.
std::optional<std::uint32_t> CPU::getBusNumber(std::uint32_t index) {
    const std::uint32_t family = signature_ & ~0xFu;
    const auto v = read(firstLogical_, busNumbersInServerMsr(family) ? kMsrBusNumbersServer : kMsrBusNumbers);
    if (!v) return std::nullopt;
    return busNumberOf(family, *v, index);
}

std::optional<std::uint32_t> CPU::getUncoreRatio() {
    const auto v = readShared(firstLogical_, kMsrUncoreRatio);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 6, 0));
}

std::optional<std::uint64_t> CPU::getAperf(std::int32_t logicalCore) {
    return readOf(Scope::Logical, logicalCore, kMsrAperf, false);
}

std::optional<std::uint64_t> CPU::getMperf(std::int32_t logicalCore) {
    return readOf(Scope::Logical, logicalCore, kMsrMperf, false);
}

std::optional<std::uint64_t> CPU::getTsc(std::int32_t logicalCore) {
    return readOf(Scope::Logical, logicalCore, kMsrTsc, false);
}

std::optional<std::uint64_t> CPU::getFixedCounter(std::int32_t logicalCore, std::uint32_t counter) {
    // A larger number would address a register outside the run that starts at kMsrFixedCounter0.
    if (counter > 3) return std::nullopt;
    return readOf(Scope::Logical, logicalCore, kMsrFixedCounter0 + counter, false);
}

bool CPU::writeMsr(std::int32_t osProcessor, std::uint32_t msr, std::uint64_t value) {
    if (osProcessor < 0 || access_ == nullptr) return false;
    // A value fetched before the write no longer answers a read.
    for (auto& [key, values] : fetched_) {
        if (key.second != msr) continue;
        // The scope in the cache key tells which table its positions refer to, logical processors
        // or cores. One processor can match in both, since a core's first thread is also a logical
        // processor.
        const auto& processors = key.first == Scope::Logical ? osOfLogical_ : osOfCore_;
        for (std::size_t i = 0; i < processors.size() && i < values.size(); ++i) {
            // Marking the entry as taken is enough: readOf then skips it and reads the hardware.
            // This happens before the write, so it holds even if the write fails.
            if (processors[i] == osProcessor) values[i].taken = true;
        }
    }
    return access_->writeMsr(osProcessor, msr, value);
}

// Opens the period in which readOf may answer from fetched_. The cache is cleared at both ends, so
// no value survives from one snapshot to the next.
void CPU::beginSnapshotReads() {
    snapshotReads_ = true;
    fetched_.clear();
}

void CPU::endSnapshotReads() {
    snapshotReads_ = false;
    fetched_.clear();
}

// Preloads the cache for logical indexes from first up to but not including end. Returns false if
// no snapshot is open or there is nothing to read. True means that the batch was issued, not that
// each read worked: failed ones are stored as present but empty.
bool CPU::fetchTogether(std::span<const std::uint32_t> logicalMsrs, std::span<const std::uint32_t> coreMsrs,
                        std::int32_t first, std::int32_t end) {
    if (!snapshotReads_ || access_ == nullptr) return false;
    // Remembers where a result belongs. slots and reads grow together, so entry k of one describes
    // entry k of the other.
    struct Slot {
        Scope scope;
        std::size_t index;
    };
    std::vector<PlexaAccess::MsrRead> reads;
    std::vector<Slot> slots;
    const auto add = [&](Scope scope, std::size_t index, std::int32_t os, std::uint32_t msr) {
        reads.push_back({os, msr});
        slots.push_back({scope, index});
    };
    // A negative end is raised to 0 before the cast; as an unsigned number it would otherwise
    // select the whole package.
    const auto last = std::min<std::size_t>(static_cast<std::size_t>(std::max(end, 0)), osOfLogical_.size());
    for (auto i = static_cast<std::size_t>(std::max(first, 0)); i < last; ++i) {
        const std::int32_t os = osOfLogical_[i];
        if (os < 0) continue;
        for (const std::uint32_t msr : logicalMsrs) add(Scope::Logical, i, os, msr);
        for (std::size_t c = 0; c < osOfCore_.size(); ++c) {
            // Only a core's first thread matches, so core registers are read once per core. With
            // cores starting at 0 and 2, processors 0 to 3 add them at 0 and 2 only.
            if (osOfCore_[c] != os) continue;
            for (const std::uint32_t msr : coreMsrs) add(Scope::Core, c, os, msr);
        }
    }
    if (reads.empty()) return false;
    access_->readMsrs(reads, false);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const Slot& slot = slots[k];
        std::vector<Fetched>& values = fetched_[{slot.scope, reads[k].msr}];
        // Sized for the whole package even if only part of it was fetched. Positions outside the
        // range stay not present, and readOf reads those directly instead of starting a batch of
        // its own.
        values.resize((slot.scope == Scope::Logical ? osOfLogical_ : osOfCore_).size());
        Fetched& fetched = values[slot.index];
        fetched.value = reads[k].ok ? std::optional<std::uint64_t>(reads[k].value) : std::nullopt;
        fetched.present = true;
        // A repeated fetch makes an already consumed entry available again, now with the newer
        // value.
        fetched.taken = false;
    }
    return true;
}

// Common path of the per-core and per-logical getters. Outside a snapshot, or for an index without
// a cache position, it reads the register directly. Inside one, the first request for a register
// fetches it for all processors of that scope, and each position is then served once from the
// batch.
std::optional<std::uint64_t> CPU::readOf(Scope scope, std::int32_t index, std::uint32_t msr, bool shared) {
    const std::int32_t os =
        scope == Scope::Logical ? getOsThreadForCore(index) : physicalCoreProcessor(index);
    const auto& processors = scope == Scope::Logical ? osOfLogical_ : osOfCore_;
    const auto fresh = [&] { return shared ? readShared(os, msr) : read(os, msr); };
    if (!snapshotReads_ || access_ == nullptr || os < 0 || index < 0 ||
        static_cast<std::size_t>(index) >= processors.size()) {
        return fresh();
    }
    std::vector<Fetched>& values = fetched_[{scope, msr}];
    if (values.empty()) {
        std::vector<PlexaAccess::MsrRead> reads;
        reads.reserve(processors.size());
        for (const std::int32_t p : processors) {
            if (p >= 0) reads.push_back({p, msr});
        }
        access_->readMsrs(reads, shared);
        values.resize(processors.size());
        auto next = reads.begin();
        for (std::size_t i = 0; i < processors.size(); ++i) {
            // Invalid processors were left out of the batch, so next advances only for valid ones.
            // For processors 0, -1, 4 the second result belongs to position 2; advancing on each
            // pass would shift results to the wrong core.
            if (processors[i] < 0) continue;
            if (next->ok) values[i].value = next->value;
            values[i].present = true;
            ++next;
        }
    }
    Fetched& fetched = values[static_cast<std::size_t>(index)];
    // A second request for the same position reads the hardware again, so two calls within one
    // snapshot give two samples and not the same number twice. An entry whose batch read failed is
    // returned as empty the first time, without a retry.
    if (fetched.taken || !fetched.present) return fresh();
    fetched.taken = true;
    return fetched.value;
}

std::optional<std::uint32_t> CPU::getTjMax() {
    const std::int32_t first = topology_ != nullptr ? topology_->getOsThreadForPhysicalCore(package_, 0) : -1;
    const auto v = readShared(first, kMsrTemperatureTarget);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 23, 16));
}

std::optional<std::uint32_t> CPU::getPlatformId() {
    const std::int32_t first = topology_ != nullptr ? topology_->getOsThreadForPhysicalCore(package_, 0) : -1;
    const auto v = read(first, kMsrPlatformId);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 52, 50));
}

std::optional<std::uint32_t> CPU::getThermalMargin() {
    const auto v = readShared(firstLogical_, kMsrThermalMargin);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 15, 0));
}

std::optional<std::uint32_t> CPU::getMaxTurboRatio() {
    const auto v = readShared(firstLogical_, kMsrTurboRatioLimit);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(bits(*v, 7, 0));
}

std::optional<std::uint32_t> CPU::getMicrocodeRevision() {
    const auto v = read(firstLogical_, kMsrMicrocode);
    if (!v) return std::nullopt;
    // The revision sits in the upper half of the register.
    return static_cast<std::uint32_t>(bits(*v, 63, 32));
}

// The code is a selector and does not match the number in the constant's name: 1 picks the C1
// register and 3 the C6 register. Any other code returns empty without touching the hardware.
std::optional<std::uint64_t> CPU::getCoreCstateResidency(std::int32_t physicalCore, std::uint32_t code) {
    std::uint32_t msr = 0;
    if (code == 1) {
        msr = kMsrCoreC1Residency;
    } else if (code == 3) {
        msr = kMsrCoreC6Residency;
    } else {
        return std::nullopt;
    }
    return readOf(Scope::Core, physicalCore, msr, false);
}

// Selects as the core version does, with its own codes: 5 picks the C2 register and 8 the C6
// register. The read goes straight to the hardware, even during a snapshot.
std::optional<std::uint64_t> CPU::getPkgCstateResidency(std::uint32_t code) {
    std::uint32_t msr = 0;
    if (code == 5) {
        msr = kMsrPkgC2Residency;
    } else if (code == 8) {
        msr = kMsrPkgC6Residency;
    } else {
        return std::nullopt;
    }
    return read(firstLogical_, msr);
}

bool CPU::clearThermLog(std::int32_t osProcessor, std::uint32_t msr) {
    // Writing without a successful read would zero the reserved high half.
    const auto v = read(osProcessor, msr);
    if (!v) return false;
    // Keeps the upper 32 bits as read and writes zeros to the lower 32: 0x188430008 is written
    // back as 0x100000000. Going through the class's own writeMsr also retires cached copies of
    // the register.
    return writeMsr(osProcessor, msr, *v & 0xFFFFFFFF00000000ull);
}

bool CPU::clearCoreThermLog(std::int32_t physicalCore) {
    // The core's register is reached through its first thread. An unknown core gives -1, which
    // makes the read fail, and the result is false with nothing written.
    return clearThermLog(physicalCoreProcessor(physicalCore), kMsrThermStatus);
}

bool CPU::clearPkgThermLog() {
    return clearThermLog(firstLogical_, kMsrPackageThermStatus);
}

// ---------------------------------------------------------------- generations

namespace {

// Generic has no row in the table below; it stands for a signature that matches none of them.
enum class Generation { Corrin, CorrinEP, FenwyrEP, GarrowU, HollinU, HollinEP, MarrelSP, SorvelSP, Generic };

// Ties a group of signatures to the two settings that the subclass constructor hands to
// setGeneration.
struct GenerationRow {
    Generation generation;
    std::vector<std::uint32_t> signatures;  // signature with the stepping cleared
    bool pp0Energy;
    std::int32_t modelIndex;
};

// Signatures must be listed with their low four bits zero, because the lookup clears them before
// comparing. No signature appears twice, so the order of rows does not matter. A new generation
// also needs an enumerator, a constructor below and a case in createCpuModel.
const GenerationRow kGenerations[] = {
    {Generation::Corrin, {0x206A0}, true, 7},
    {Generation::CorrinEP, {0x206D0, 0x306A0, 0x306E0}, true, 7},
    {Generation::FenwyrEP, {0x306C0, 0x306F0, 0x40660, 0x406F0}, false, 7},
    {Generation::GarrowU, {0x306D0}, true, 7},
    {Generation::HollinU, {0x406E0}, true, 8},
    {Generation::HollinEP, {0x50650}, false, 8},
    {Generation::MarrelSP, {0x606A0, 0x606C0}, false, 11},
    {Generation::SorvelSP, {0x806F0}, false, 11},
};
// Both lookups fall back to this row, so a caller gets a valid reference even for an unknown
// processor.
const GenerationRow kGeneric{Generation::Generic, {}, false, 1};

const GenerationRow& rowOf(Generation generation) {
    for (const auto& row : kGenerations) {
        if (row.generation == generation) return row;
    }
    return kGeneric;
}

// The stepping is dropped first: 0x306F2 becomes 0x306F0 and finds the FenwyrEP row.
const GenerationRow& rowOf(std::uint32_t signature) {
    const std::uint32_t family = signature & ~0xFu;
    for (const auto& row : kGenerations) {
        if (isOneOf(family, row.signatures)) return row;
    }
    return kGeneric;
}

}  // namespace

// The row is fixed by the class and not looked up from the signature. setGeneration runs after the
// base constructor has finished, so code in that constructor cannot rely on the generation's
// settings.
#define VORN_CPU_GENERATION_CONSTRUCTOR(Name, Row)                            \
    Name::Name(std::int32_t package, PlexaAccess* access, Topology* topology) \
        : CPU(package, access, topology) {                                    \
        const GenerationRow& row = rowOf(Generation::Row);                    \
        setGeneration(row.pp0Energy, row.modelIndex);                         \
    }

VORN_CPU_GENERATION_CONSTRUCTOR(CorrinCPU, Corrin)
VORN_CPU_GENERATION_CONSTRUCTOR(CorrinEPCPU, CorrinEP)
VORN_CPU_GENERATION_CONSTRUCTOR(FenwyrEPCPU, FenwyrEP)
VORN_CPU_GENERATION_CONSTRUCTOR(GarrowUCPU, GarrowU)
VORN_CPU_GENERATION_CONSTRUCTOR(HollinUCPU, HollinU)
VORN_CPU_GENERATION_CONSTRUCTOR(HollinEPCPU, HollinEP)
VORN_CPU_GENERATION_CONSTRUCTOR(MarrelSPCPU, MarrelSP)
VORN_CPU_GENERATION_CONSTRUCTOR(SorvelSPCPU, SorvelSP)
VORN_CPU_GENERATION_CONSTRUCTOR(GenericQuorlCPU, Generic)

#undef VORN_CPU_GENERATION_CONSTRUCTOR

std::unique_ptr<CPU> createCpuModel(std::int32_t package, PlexaAccess* access, Topology* topology) {
    // Only the signature decides the class, so the probe reads CPUID alone.
    switch (rowOf(CPU::probeSignature(package, topology)).generation) {
        // Each case must build the class whose constructor names the same row, or the object would
        // carry another generation's settings.
        case Generation::Corrin:
            return std::make_unique<CorrinCPU>(package, access, topology);
        case Generation::CorrinEP:
            return std::make_unique<CorrinEPCPU>(package, access, topology);
        case Generation::FenwyrEP:
            return std::make_unique<FenwyrEPCPU>(package, access, topology);
        case Generation::GarrowU:
            return std::make_unique<GarrowUCPU>(package, access, topology);
        case Generation::HollinU:
            return std::make_unique<HollinUCPU>(package, access, topology);
        case Generation::HollinEP:
            return std::make_unique<HollinEPCPU>(package, access, topology);
        case Generation::MarrelSP:
            return std::make_unique<MarrelSPCPU>(package, access, topology);
        case Generation::SorvelSP:
            return std::make_unique<SorvelSPCPU>(package, access, topology);
        // Listed by name instead of as a default, which lets a compiler warn when a new enumerator
        // has no case.
        case Generation::Generic:
            break;
    }
    return std::make_unique<GenericQuorlCPU>(package, access, topology);
}

}  // namespace vorn
