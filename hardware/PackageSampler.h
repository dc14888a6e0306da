#pragma once
// PackageSampler: turns one package's raw counters into the rates the readers show: package and
// core power, per-logical-processor frequency, utilisation and instructions per cycle, core
// temperatures and thermal flags, core and package C-state residencies, package voltage,
// temperature and uncore frequency. It owns the package's CPU model and programs the fixed
// performance counters of the package's logical processors, and puts back the counter-control
// values it found when it goes.
//
// Calls for one package, and for the records they fill, must not overlap (no lock is taken).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/CPU.h"
#include "hardware/SampleRecords.h"

namespace vorn {

class PlexaAccess;
class Topology;

// The two time bases of the rates: system time in microseconds, and the time-stamp counter of the
// calling processor. Tests inject their own.
struct SamplerClocks {
    std::function<std::uint64_t()> systemMicroseconds;
    std::function<std::uint64_t()> timeStampCounter;
    static SamplerClocks system();
};

class PackageSampler {
  public:
    // Kinds of track update.
    static constexpr std::int32_t kRate = 0;        // increments per second
    static constexpr std::int32_t kEnergy = 1;      // watts from a 32-bit energy counter
    static constexpr std::int32_t kResidency = 2;   // percent of time-stamp-counter ticks
    static constexpr std::int32_t kDifference = 3;  // difference only
    // Reference counters of the frequency and utilisation passes.
    static constexpr std::int32_t kSourceAperfMperf = 1;
    static constexpr std::int32_t kSourceFixedCounters = 2;

    PackageSampler(std::int32_t package, std::unique_ptr<CPU> cpu, PlexaAccess* access, Topology* topology,
                   SamplerClocks clocks = SamplerClocks::system());
    ~PackageSampler();
    PackageSampler(const PackageSampler&) = delete;
    PackageSampler& operator=(const PackageSampler&) = delete;

    void setCounterSource(std::int32_t source);
    // Programs the fixed counters of every logical processor of the package (writing the
    // counter controls only when `programCounters` is set); returns 1.
    std::int32_t init(bool programCounters);
    CPU* getCpu() const { return cpu_.get(); }
    std::int32_t getPackageIndex() const { return package_; }

    // Each call advances the tracks it touches: rates cover the time since its previous call. A
    // register that cannot be read leaves its track and the values derived from it as they were.
    // A value is marked measured once it covers an interval between two readings; residencies
    // stay within 0 and 100 %. An energy is timed by the time stamp read in its counter's request;
    // within a snapshot both energies come from one request, so their powers show one moment.
    void samplePackageEnergy(CPUExtSamples& samples);
    void samplePp0Energy(CPUExtSamples& samples);
    void sampleCoreVoltages(CPUExtSamples& samples);
    void sampleCoreFrequencies(CPUExtSamples& samples);
    void sampleCoreUtilisation(CPUExtSamples& samples);
    void sampleCoreIpc(CPUExtSamples& samples);
    void sampleCStates(CPUExtSamples& samples);
    void sampleCoreThermal(CPUExtSamples& samples);
    Triple<double> samplePackageVoltage();
    Triple<std::int32_t> samplePackageTemperature();
    Triple<std::int32_t> samplePackageDts();
    // Hertz; empty when the uncore ratio cannot be read.
    std::optional<double> getUncoreFrequency();

    // Generation tests over the signature, and the name of the first that holds ("" for none).
    std::string getGenerationName() const;
    bool isHollinServer() const;
    bool isUlvane() const;
    bool isGarrowServer() const;
    bool isFenwyrServer() const;
    bool isDelletServer() const;
    bool isMarrelServer() const;
    bool isMarrelD() const;
    bool isVarrin() const;
    bool isSorvel() const;
    bool isTarrek() const;

    // Whether the generation counts core C1 and so gives C0 and C1 per core (in the record of the
    // core's number); elsewhere they are per logical processor, and a core's are its threads' mean
    // (pairC0 and pairC1 in the record of its first thread).
    bool residenciesPerCore() const { return isThreeGenerations(); }

    // Enables and clears the fixed counters of every logical processor of the package.
    void programFixedCounters();

    // While a scope lives, the passes of one snapshot share their counter reads: the counters of a
    // logical processor (time stamp, APERF, MPERF, fixed counters, and the residencies of the core
    // it is the first thread of) are read once and serve every pass that needs them. They come in
    // as few driver requests as hold them, each with all the counters of whole processors, so a
    // processor's counters show one moment, and each time stamp is dated within its request by the
    // clocks read on both sides of it. The two deltas of every ratio thus cover one interval. Every
    // pass still advances its own tracks once.
    class SnapshotScope {
      public:
        explicit SnapshotScope(PackageSampler& sampler);
        ~SnapshotScope();
        SnapshotScope(const SnapshotScope&) = delete;
        SnapshotScope& operator=(const SnapshotScope&) = delete;

      private:
        PackageSampler& sampler_;
    };
    void updateTrack(std::int32_t kind, CounterTrack& track, std::uint64_t raw);

  private:
    // Counters of a logical processor, and the two residencies of the core it is the first thread of.
    enum Counter : std::size_t {
        kTsc,
        kAperf,
        kMperf,
        kFixed0,
        kFixed1,
        kFixed2,
        kCoreC1,
        kCoreC6,
        kCounterKinds
    };
    // A counter of logical processor `logical`: from its snapshot reading inside a SnapshotScope,
    // read at the call outside one.
    std::optional<std::uint64_t> counter(std::int32_t logical, Counter which);
    std::optional<std::uint64_t> readCounter(std::int32_t logical, Counter which);
    // The times of logical processor `logical`'s counters: system microseconds and time-stamp
    // ticks when they were read in this snapshot, now outside one.
    std::uint64_t systemTimeOf(std::int32_t logical);
    std::uint64_t stampTimeOf(std::int32_t logical);
    // A residency of physical core `core` (code 1: C1, 3: C6) and the time-stamp ticks it goes with.
    std::optional<std::uint64_t> coreResidency(std::int32_t core, std::uint32_t code, std::uint64_t& ticks);
    void updateTrackAt(std::int32_t kind, CounterTrack& track, std::uint64_t raw, std::uint64_t time);
    // The package's energy counters with their time stamp: this snapshot's, or read now outside one.
    CPU::EnergyReading energyReading();
    // An energy track's update with the counter `raw` and the time stamp read beside it; without
    // a usable stamp the system time takes its place, and a change between the two restarts the track.
    void updateEnergyTrack(CounterTrack& track, std::uint32_t raw, std::optional<std::uint64_t> stamp);
    // The counter the frequency and utilisation passes take for active and for reference cycles.
    Counter activeCounter() const { return counterSource_ == kSourceAperfMperf ? kAperf : kFixed1; }
    Counter referenceCounter() const { return counterSource_ == kSourceAperfMperf ? kMperf : kFixed2; }

    // Marrel server, Sorvel and Tarrek: fixed counter 3, per-core C1 and C0.
    bool isThreeGenerations() const { return isMarrelServer() || isSorvel() || isTarrek(); }
    // Enables the counters of one logical processor; clears them too when asked.
    void programLogicalProcessor(std::int32_t logical, bool clearCounters);
    // The record of the first thread of the core that runs logical processor i.
    std::int32_t firstThreadOf(std::int32_t logical) const;
    // Whether logical processor i is the last thread of its core.
    bool lastThreadOfCore(std::int32_t logical) const;

    struct SavedControls {
        std::int32_t processor = -1;
        std::optional<std::uint64_t> globalControl;  // 0x38F as found
        std::optional<std::uint64_t> fixedControl;   // 0x38D as found
    };

    const std::int32_t package_;
    std::int32_t counterSource_ = kSourceFixedCounters;
    PlexaAccess* const access_;
    std::unique_ptr<CPU> cpu_;
    [[maybe_unused]] Topology* const topology_;  // kept for the readers; no pass needs it
    SamplerClocks clocks_;
    CounterTrack packageVoltageTrack_;
    Triple<std::int32_t> packageTemperature_{0, 200, 0};
    Triple<std::int32_t> packageDts_{0, 200, 0};
    bool programCounters_ = false;
    std::vector<SavedControls> saved_;             // one per logical processor, from the first programming
    std::vector<std::int32_t> firstThreadOfCore_;  // by physical core: its first logical processor
    // One logical processor's counters of a snapshot, read one after the other.
    struct SnapshotReading {
        bool read = false;
        std::array<std::optional<std::uint64_t>, kCounterKinds> values;
        std::uint64_t systemMicroseconds = 0;  // when its time stamp was read
    };
    bool inSnapshot_ = false;
    std::vector<SnapshotReading> snapshotReadings_;  // by logical processor
    // One moment on both clocks: system microseconds and the time stamp.
    struct Moment {
        std::uint64_t system = 0;
        std::uint64_t tsc = 0;
    };
    Moment moment() const;
    // The moments just before and just after a request that read time stamps.
    struct StampRequest {
        Moment before, after;
    };
    // The system time at which a time stamp `tsc` read within `request` was read.
    static std::uint64_t systemTimeAt(const StampRequest& request, std::uint64_t tsc);
    // The package's counters of a snapshot, fetched at its first counter read, and the request that
    // read each logical processor's time stamp (none: read on their own).
    void fetchSnapshotCounters();
    bool countersFetched_ = false;
    std::vector<std::optional<StampRequest>> stampRequests_;
    std::optional<CPU::EnergyReading> snapshotEnergy_;
    SnapshotReading& snapshotReading(std::int32_t logical);
};

// One snapshot of a package in the CPU reader's order of passes: core voltages, package voltage,
// package and PP0 energy (and their difference as uncore power), frequencies, utilisation, IPC,
// core thermal state, package temperature and DTS readout, C-states, uncore frequency.
void sampleSnapshot(PackageSampler& sampler, CPUExtSamples& samples);

}  // namespace vorn
