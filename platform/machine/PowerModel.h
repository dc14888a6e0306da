#pragma once
// The first power and thermal model of the simulated machine.
//
// Per package: each core runs at most at the turbo ratio limit of the number of its package's
// cores active at once (the cores busy at the same time on average, to the nearest whole core,
// counted among the cores that share its limits). The power the load asks for (idle power, each core's busy
// share times its power at the highest ratio scaled by its ratio, graphics) is held to PL2 while the
// package's turbo budget lasts (the energy above PL1 that PL2 spends in one PL1 time window, refilled
// below PL1) and to PL1 once it is spent, and to the power that keeps the package at TjMax; the
// platform's limits hold the platform (the package and its rest beside it) alike, with a budget of
// their own. Held below what it asks, the cores give way down to their lowest ratio, then the
// graphics down to their lowest clock. The package temperature follows power through a first-order model.
// Counters (active cycles, busy time, C-state residencies, energy per domain) are integrated exactly over the
// model's steps, so every counter derived from them agrees with the others and with the clock.
//
// Not thread-safe: the Machine calls it under its lock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/machine/MemoryLoad.h"

namespace vorn::platform {

// Turbo ratio limits by the number of active cores: groups of (cumulative active-core count,
// ratio), in ascending count; with more active cores than the last group counts, its ratio holds.
struct TurboLimits {
    std::vector<std::pair<unsigned, unsigned>> groups;
    unsigned ratio(unsigned activeCores) const;
};

// The memory of a package: what its DIMMs draw at rest, its traffic at rest and the most its
// channels carry (MB/s).
struct PackageMemory {
    double backgroundW = 2;  // refresh and standby
    double restReadMBs = 0, restWriteMBs = 0, restOtherMBs = 0;
    double peakMBs = 76800;
};

// Memory traffic in MB/s, or MB when integrated over time.
template <class T>
struct MemoryTraffic {
    T read = 0, write = 0;
};

struct PowerModelConfig {
    unsigned packages = 1;
    std::vector<unsigned> cpuCore;      // global core of each logical CPU
    std::vector<unsigned> corePackage;  // package of each global core
    std::vector<double> coreWeight;     // busy power of each core relative to busyWPerCore (default 1)
    // The turbo ratio limits, and the one each global core follows (none: the maximum turbo
    // ratio whatever the number of active cores).
    std::vector<TurboLimits> turboLimits;
    std::vector<int> coreTurboLimits;
    double idleW = 4, busyWPerCore = 9, graphicsW = 0, graphicsBusy = 0, platformExtraW = 8, dramW = 2;
    double thermalResistanceCPerW = 0.35, thermalTimeConstantS = 8, ambientC = 25;
    double busMhz = 100;
    unsigned minRatio = 8, baseRatio = 30, maxTurboRatio = 40;
    double ipc = 1.5;  // instructions per cycle of a thread alone on its core, fully busy
    // The memory of each package (a server's own DIMMs and channels); empty: every package has
    // dramW at rest and memoryPeakMBs at most, with no traffic at rest.
    std::vector<PackageMemory> packageMemory;
    double memoryPeakMBs = 76800;                           // two channels of 4800 MT/s
    double graphicsMinMhz = 300, graphicsMaxMhz = 1500;     // the graphics clock, idle to fully busy
    double coreHotspotC = 3;                                // core above package at full busy
    std::array<double, 4> coreIdleSplit{0.1, 0, 0.6, 0.3};  // C1, C3, C6, C7 (shares of idle time)
    std::array<double, 7> packageIdleSplit{0.2, 0,    0.5, 0.1,
                                           0.1, 0.05, 0.05};  // PC2 PC3 PC6 PC7 PC8 PC9 PC10
};

// A PL1 held on average over its time window and a PL2 (W), each with its enable.
struct PowerLimits {
    double pl1W = 0;
    bool pl1On = false;
    double pl1WindowS = 1;
    double pl2W = 0;
    bool pl2On = false;
};

// The package's own limits, and the platform's: the platform draws the package's power and its
// rest beside it, which stays as it is, so the package gives way for both.
struct PackageControls : PowerLimits {
    PowerLimits psys;
    double tjMaxC = 100;
    bool turboOff = false;
    // The OS's processor state cap in percent of the base ratio; below 100 it also ends turbo.
    unsigned osStateLimitPercent = 100;
};

struct CpuControls {
    unsigned requestedRatio = 0;  // 0: the highest allowed
    double duty = 1.0;            // clock modulation duty (1: none)
};

enum class EnergyDomain : unsigned { Package = 0, Cores, Graphics, Platform, Dram, SystemAgent, Count };

// What a pair of limits keeps from step to step.
struct LimitBudget {
    double averageW = 0;  // running average of the power it limits over the PL1 time window
    // Energy that power may still spend above PL1 (J); negative until the first step fills it.
    double burstJ = -1;
    // The limits of the last step (W; infinite when off), so a change of them is seen once.
    double limitPl1W = -1, limitPl2W = -1;
};

// The package's own budget (of the package's power), and the platform's (of the platform's).
struct PackageState : LimitBudget {
    LimitBudget psys;
    // Memory traffic above the traffic at rest (MB/s): the streams of memory workers on its CPUs
    // and a small share from its cores' own loads and stores, within what its channels carry; and
    // its integral over time (MB).
    MemoryTraffic<double> extraTraffic;
    MemoryTraffic<long double> extraTrafficMB;
    // How busy the package's uncore is (0..1): its cores' mean busy share or its memory traffic's
    // share of what the channels sustain, the higher.
    double uncoreActivity = 0;
    double lastW = 0, lastDemandW = 0, lastCoresW = 0, lastGraphicsW = 0;
    // The share of their asked clock (and power) the limits leave the graphics (1: all of it).
    double graphicsShare = 1;
    double temperatureC = 25;
    // What the package's sensor reads: the hottest point of the package, never below a core.
    double sensorC = 25;
    // The graphics engine: above the package with the graphics load, one of the points the
    // package's sensor reads.
    double graphicsC = 25;
    std::array<long double, static_cast<unsigned>(EnergyDomain::Count)> energyJ{};
    std::array<long double, 7> idleS{};  // PC2 PC3 PC6 PC7 PC8 PC9 PC10
    long double clippedS = 0;            // time spent held below the demand
    bool pl1Clipping = false, pl2Clipping = false, thermalClipping = false;
    // The graphics held below their asked clock by PL1 or PL2 (the cores already at their lowest).
    bool graphicsPl1Clipping = false, graphicsPl2Clipping = false;
    // Sticky "seen since last clear" flags the status registers' log bits read.
    bool pl1Seen = false, pl2Seen = false, thermalSeen = false;
};

struct CpuState {
    long double busyS = 0;         // busy time (MPERF = busy time x TSC rate)
    long double activeCycles = 0;  // cycles at the effective ratio (APERF)
    long double instructions = 0;
    double lastBusy = 0;
    double effectiveRatio = 0;
};

struct CoreState {
    std::array<long double, 4> idleS{};  // C1 C3 C6 C7
    double lastBusy = 0;
    double hotspotBusy = -1;  // the busy share the core's hot spot has come to (-1: no step yet)
    double temperatureC = 25;
};

class PowerModel {
  public:
    explicit PowerModel(PowerModelConfig config);

    // Integrates from the last step to nowNs with constant inputs. busy: share per logical CPU.
    void advance(std::int64_t nowNs, const std::vector<PackageControls>& packages,
                 const std::vector<CpuControls>& cpus, const std::vector<double>& busy);

    // The model's first step starts at ns (before the first advance).
    void startAt(std::int64_t ns) { lastNs_ = ns; }
    const PowerModelConfig& config() const { return config_; }
    void setGraphicsBusy(double share) { config_.graphicsBusy = share; }
    // The graphics frequency limit software set (0: none); the clock stays within it and its lowest.
    void setGraphicsLimitMhz(double mhz) { graphicsLimitMhz_ = mhz; }
    void setPackageMemory(std::vector<PackageMemory> memory) { config_.packageMemory = std::move(memory); }
    // The memory streams running now (each on its logical CPU), from the next advance on.
    void setMemoryStreams(const std::vector<MemoryStream>& streams);
    // What one stream moves with its CPU to itself (MB/s).
    static MemoryTraffic<double> streamTraffic(MemoryStreamKind kind);
    // How much of its channels' peak a package's traffic sustains, and the share of that peak a
    // package's cores fully busy move by themselves.
    static constexpr double kSustainedShare = 0.9;
    static constexpr double kCoreTrafficShare = 0.05;
    static constexpr double kJoulesPerMB = 160e-6;  // 20 pJ a bit, the device and its interface
    // The memory of package p.
    PackageMemory memory(unsigned p) const;
    // The DRAM power package p draws now (W): its DIMMs' background and the energy of its traffic,
    // at rest and above.
    double dramW(unsigned p) const;
    double tscHz() const { return config_.baseRatio * config_.busMhz * 1e6; }
    // The graphics clock follows the graphics load from its lowest to its highest frequency.
    double graphicsMhz() const {
        const double asked = config_.graphicsMinMhz + (config_.graphicsMaxMhz - config_.graphicsMinMhz) *
                                                          std::clamp(config_.graphicsBusy, 0.0, 1.0);
        return graphicsLimitMhz_ > 0 ? std::max(config_.graphicsMinMhz, std::min(asked, graphicsLimitMhz_))
                                     : asked;
    }
    // The graphics clock as it runs: what the load asks, held lower while a power or thermal limit
    // holds the graphics (never under their lowest clock).
    double graphicsRunningMhz() const {
        return packages_.empty() ? graphicsMhz() : graphicsMhz() * packages_.front().graphicsShare;
    }
    // The graphics power at their lowest clock with their load: all a limit can take them down to.
    double graphicsFloorW() const {
        const double asked = graphicsMhz();
        return asked > config_.graphicsMinMhz ? graphicsPowerW() * config_.graphicsMinMhz / asked
                                              : graphicsPowerW();
    }
    // The graphics power: its busy share of graphics_w, less where a limit holds the clock down.
    double graphicsPowerW() const {
        const double busy = std::clamp(config_.graphicsBusy, 0.0, 1.0);
        const double asked =
            config_.graphicsMinMhz + (config_.graphicsMaxMhz - config_.graphicsMinMhz) * busy;
        return config_.graphicsW * busy * (asked > 0 ? graphicsMhz() / asked : 1.0);
    }
    std::int64_t lastNs() const { return lastNs_; }
    PackageState& package(unsigned p) { return packages_.at(p); }
    const CpuState& cpu(unsigned c) const { return cpus_.at(c); }
    const CoreState& core(unsigned c) const { return cores_.at(c); }

  private:
    struct Step {
        double demandW, coresDemandW, graphicsW, powerW, scale;
        double graphicsShare = 1;  // of the graphics' asked power the limits leave them
        bool pl1, pl2, thermal;
    };
    Step evaluate(unsigned p, const PackageControls& c, const std::vector<double>& coreBusy,
                  const std::vector<double>& coreRatio) const;

    PowerModelConfig config_;
    double graphicsLimitMhz_ = 0;
    std::int64_t lastNs_ = -1;
    // Scratch of advance(), kept to spare allocations on every step.
    std::vector<double> cpuBusy_, cpuRatio_, coreIdle_, coreRatio_, coreBusy_, coreThreadsBusy_, cpuIpc_;
    std::vector<unsigned> coreTop_;  // each core's highest ratio for the active cores of this step
    std::vector<double> activeScratch_;
    // The memory workers' traffic asked of each package (MB/s), before its channels' limit.
    std::vector<MemoryTraffic<double>> streamDemand_;
    // The turbo limits core `core` follows, or -1 for none.
    int turboTableOf(unsigned core) const {
        return core < config_.coreTurboLimits.size() && config_.coreTurboLimits[core] >= 0 &&
                       static_cast<std::size_t>(config_.coreTurboLimits[core]) < config_.turboLimits.size()
                   ? config_.coreTurboLimits[core]
                   : -1;
    }
    // The logical CPUs and the cores of each package, in ascending order: a step of one package
    // walks its own, not every CPU of the machine.
    std::vector<std::vector<unsigned>> packageCpus_, packageCores_;
    std::vector<PackageState> packages_;
    std::vector<CpuState> cpus_;
    std::vector<CoreState> cores_;
};

}  // namespace vorn::platform
