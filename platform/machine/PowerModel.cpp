#include "platform/machine/PowerModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::platform {

namespace {

// A thread's instructions per cycle: a share of its full-load IPC at rest (interrupts, the
// scheduler's own work, cache misses after waking), growing to all of it with its busy share;
// busy siblings on the same core take part of its execution resources.
constexpr double kIpcAtRest = 0.4;
constexpr double kSiblingShare = 0.6;
// How far below PL1 the window's average must be for a burst: a package held at PL1 stays there.
constexpr double kAverageMargin = 0.005;
// A core's hot spot warms and cools with its busy share within milliseconds: a moment of kernel
// code on an idle core does not make it read hotter than its package.
constexpr double kHotspotTimeConstantS = 0.01;
// The traffic of the cores' own loads and stores: reads twice their writes.
constexpr double kCoreReadShare = 2.0 / 3.0;

// The turbo budget of a package: what PL2 spends above PL1 over one PL1 time window (a quarter of
// PL1 over the window when PL2 is off). Any power above PL1 draws it at that rate and power below
// PL1 refills it by the difference, so a burst lasts at most the window and then PL1 holds.
double burstCapacityJ(const PowerLimits& c, double window) {
    if (!c.pl1On || c.pl1W <= 0) return 0;
    const double above = c.pl2On && c.pl2W > 0 ? std::max(0.0, c.pl2W - c.pl1W) : 0.25 * c.pl1W;
    return above * window;
}

constexpr double kOff = std::numeric_limits<double>::infinity();

// The power PL1 holds to (infinite while it does not hold): once the burst is spent, and while the
// power averaged over the window is at PL1 (a PL1 lowered below what has been drawn takes hold at
// once).
double pl1Cap(const PowerLimits& l, const LimitBudget& b) {
    return l.pl1On && l.pl1W > 0 && (b.burstJ <= 0 || b.averageW >= l.pl1W * (1 - kAverageMargin)) ? l.pl1W
                                                                                                   : kOff;
}

double pl2Cap(const PowerLimits& l) {
    return l.pl2On && l.pl2W > 0 ? l.pl2W : kOff;
}

// One pair of limits through an advance: the package's over the package's power, or the
// platform's over the platform's (the package's and the platform's rest beside it).
class BudgetRun {
  public:
    BudgetRun(const PowerLimits& limits, LimitBudget& budget, double restW)
        : limits_(limits),
          budget_(budget),
          restW_(restW),
          window_(std::max(1e-4, limits.pl1WindowS)),
          capacityJ_(burstCapacityJ(limits, window_)) {
        // A rested package starts with its whole burst; a changed limit never leaves more than the
        // new one allows.
        budget_.burstJ = budget_.burstJ < 0 ? capacityJ_ : std::min(budget_.burstJ, capacityJ_);
    }

    // A PL1 lowered below what was drawn takes hold at once; limits raised over a draw no more
    // than the new PL1 give it the budget the window's average leaves.
    void retune(double lastPackageW) {
        const double pl1 = limits_.pl1On && limits_.pl1W > 0 ? limits_.pl1W : kOff;
        const double pl2 = pl2Cap(limits_);
        const double lastW = lastPackageW + restW_;
        if (budget_.limitPl1W >= 0) {
            if (pl1 < budget_.limitPl1W && lastW > pl1) {
                budget_.burstJ = 0;
            } else if ((pl1 > budget_.limitPl1W || pl2 > budget_.limitPl2W) && pl1 < kOff &&
                       lastW <= pl1 * (1 + kAverageMargin)) {
                budget_.burstJ =
                    std::min(capacityJ_, std::max(budget_.burstJ, (pl1 - budget_.averageW) * window_));
            }
        }
        budget_.limitPl1W = pl1;
        budget_.limitPl2W = pl2;
    }

    // A step at the package's power `packageW`: what is above PL1 drains the budget, and the step
    // ends where it is spent, so PL1 holds from there.
    void begin(double packageW, double& h) {
        aboveW_ = limits_.pl1On && limits_.pl1W > 0 ? packageW + restW_ - limits_.pl1W : 0.0;
        // Held at PL1 (the platform's by the package beneath it, to a rounding): neither above nor below.
        if (std::fabs(aboveW_) < 1e-9) aboveW_ = 0;
        drainW_ = aboveW_ > 0 ? capacityJ_ / window_ : aboveW_;
        if (drainW_ > 0 && budget_.burstJ > 0) {
            h = std::min(h, budget_.burstJ / drainW_);
        }
    }
    // The budget neither drains nor refills.
    bool steady() const {
        return aboveW_ == 0 || (aboveW_ < 0 && budget_.burstJ >= capacityJ_) ||
               (aboveW_ > 0 && budget_.burstJ <= 0);
    }
    // The average (exact for constant power over the step) and the budget after the step.
    void end(double packageW, double h) {
        const double w = packageW + restW_;
        budget_.averageW = w + (budget_.averageW - w) * std::exp(-h / window_);
        budget_.burstJ = std::clamp(budget_.burstJ - drainW_ * h, 0.0, capacityJ_);
        if (budget_.burstJ < 1e-9 * std::max(1.0, capacityJ_)) budget_.burstJ = 0;
    }

  private:
    const PowerLimits& limits_;
    LimitBudget& budget_;
    double restW_, window_, capacityJ_;
    double aboveW_ = 0, drainW_ = 0;
};

}  // namespace

unsigned TurboLimits::ratio(unsigned activeCores) const {
    for (const auto& [cores, ratio] : groups) {
        if (activeCores <= cores) return ratio;
    }
    return groups.empty() ? 0 : groups.back().second;
}

PowerModel::PowerModel(PowerModelConfig config) : config_(std::move(config)) {
    packages_.resize(config_.packages);
    for (auto& p : packages_) {
        p.temperatureC = config_.ambientC;
        p.sensorC = config_.ambientC;
        p.graphicsC = config_.ambientC;
    }
    cpus_.resize(config_.cpuCore.size());
    cores_.resize(config_.corePackage.size());
    for (auto& c : cores_) {
        c.temperatureC = config_.ambientC;
    }
    packageCpus_.resize(packages_.size());
    packageCores_.resize(packages_.size());
    for (unsigned i = 0; i < cpus_.size(); ++i) {
        if (const unsigned p = config_.corePackage[config_.cpuCore[i]]; p < packages_.size()) {
            packageCpus_[p].push_back(i);
        }
    }
    for (unsigned c = 0; c < cores_.size(); ++c) {
        if (const unsigned p = config_.corePackage[c]; p < packages_.size()) {
            packageCores_[p].push_back(c);
        }
    }
}

PowerModel::Step PowerModel::evaluate(unsigned p, const PackageControls& c,
                                      const std::vector<double>& coreBusy,
                                      const std::vector<double>& coreRatio) const {
    const auto& pkg = packages_[p];
    Step s{};
    double coresAtMin = 0;
    for (const unsigned core : packageCores_[p]) {
        const double ratio = coreRatio[core];
        const double weight = core < config_.coreWeight.size() ? config_.coreWeight[core] : 1.0;
        const double w =
            coreBusy[core] * config_.busyWPerCore * weight * ratio / std::max(1u, config_.maxTurboRatio);
        s.coresDemandW += w;
        coresAtMin += ratio > 0 ? w * std::min(1.0, config_.minRatio / ratio) : 0;
    }
    s.graphicsW = graphicsPowerW();
    s.demandW = config_.idleW + s.coresDemandW + s.graphicsW;

    // The platform's limits hold the package to them less the platform's rest.
    const double restW = config_.platformExtraW;
    const double cap1 = std::min(pl1Cap(c, pkg), pl1Cap(c.psys, pkg.psys) - restW);
    const double cap2 = std::min(pl2Cap(c), pl2Cap(c.psys) - restW);
    double capT = kOff;
    if (pkg.temperatureC >= c.tjMaxC && config_.thermalResistanceCPerW > 0) {
        capT = std::max(0.0, (c.tjMaxC - config_.ambientC) / config_.thermalResistanceCPerW);
    }
    const double cap = std::min({cap1, cap2, capT});
    s.powerW = s.demandW;
    if (cap < s.demandW) {
        s.pl1 = cap1 == cap;
        s.pl2 = cap2 == cap && !s.pl1;
        s.thermal = capT == cap;
        if (cap >= config_.idleW + s.graphicsW + coresAtMin) {
            s.powerW = cap;
        } else {
            // The cores are at their lowest ratio: the graphics give way down to their lowest clock.
            // A limit below both floors leaves the package at them.
            const double askedGraphicsW = s.graphicsW;
            s.graphicsW = std::clamp(cap - config_.idleW - coresAtMin,
                                     std::min(graphicsFloorW(), askedGraphicsW), askedGraphicsW);
            s.graphicsShare = askedGraphicsW > 0 ? s.graphicsW / askedGraphicsW : 1.0;
            s.powerW = config_.idleW + s.graphicsW + coresAtMin;
        }
    }
    const double dynamic = s.powerW - config_.idleW - s.graphicsW;
    s.scale = s.coresDemandW > 0 ? std::clamp(dynamic / s.coresDemandW, 0.0, 1.0) : 1.0;
    return s;
}

PackageMemory PowerModel::memory(unsigned p) const {
    if (p < config_.packageMemory.size()) return config_.packageMemory[p];
    PackageMemory m;
    m.backgroundW = config_.dramW;
    m.peakMBs = config_.memoryPeakMBs;
    return m;
}

double PowerModel::dramW(unsigned p) const {
    const PackageMemory m = memory(p);
    const MemoryTraffic<double> extra =
        p < packages_.size() ? packages_[p].extraTraffic : MemoryTraffic<double>{};
    return m.backgroundW +
           kJoulesPerMB * (m.restReadMBs + m.restWriteMBs + m.restOtherMBs + extra.read + extra.write);
}

MemoryTraffic<double> PowerModel::streamTraffic(MemoryStreamKind kind) {
    // A thread walking a region a cache line at a time: as many lines in flight as its core lets it
    // have. Reads fetch each line; non-temporal stores write each line without fetching it; a copy
    // reads its source line, fetches its destination line for ownership and writes it back.
    switch (kind) {
        case MemoryStreamKind::Read:
            return {12000, 0};
        case MemoryStreamKind::Write:
            return {0, 8000};
        case MemoryStreamKind::Copy:
            return {6000, 3000};
    }
    return {};
}

void PowerModel::setMemoryStreams(const std::vector<MemoryStream>& streams) {
    streamDemand_.assign(packages_.size(), MemoryTraffic<double>{});
    // The streams on one CPU share it: each moves its part of its kind's traffic.
    std::vector<unsigned> perCpu(cpus_.size(), 0);
    for (const auto& s : streams)
        if (s.cpu < perCpu.size()) ++perCpu[s.cpu];
    for (const auto& s : streams) {
        if (s.cpu >= perCpu.size()) continue;
        const unsigned p = config_.corePackage[config_.cpuCore[s.cpu]];
        if (p >= streamDemand_.size()) continue;
        const auto t = streamTraffic(s.kind);
        streamDemand_[p].read += t.read / perCpu[s.cpu];
        streamDemand_[p].write += t.write / perCpu[s.cpu];
    }
}

void PowerModel::advance(std::int64_t nowNs, const std::vector<PackageControls>& packages,
                         const std::vector<CpuControls>& cpus, const std::vector<double>& busy) {
    if (lastNs_ < 0) {
        lastNs_ = nowNs;
    }
    if (nowNs <= lastNs_) {
        return;
    }
    const std::size_t nCpu = cpus_.size();
    const std::size_t nCore = cores_.size();

    // Inputs that stay constant over this advance.
    auto& cpuBusy = cpuBusy_;
    auto& cpuRatio = cpuRatio_;
    auto& coreIdle = coreIdle_;
    auto& coreRatio = coreRatio_;
    cpuBusy.assign(nCpu, 0.0);
    cpuRatio.assign(nCpu, 0.0);
    coreIdle.assign(nCore, 1.0);
    coreRatio.assign(nCore, 0.0);
    for (std::size_t i = 0; i < nCpu; ++i) {
        const auto& cc = i < cpus.size() ? cpus[i] : CpuControls{};
        const double b =
            std::clamp(i < busy.size() ? busy[i] : 0.0, 0.0, 1.0) * std::clamp(cc.duty, 0.0, 1.0);
        cpuBusy[i] = b;
        coreIdle[config_.cpuCore[i]] *= (1.0 - b);
    }
    auto& coreBusy = coreBusy_;
    coreBusy.assign(nCore, 0.0);
    for (std::size_t c = 0; c < nCore; ++c) {
        coreBusy[c] = 1.0 - coreIdle[c];
        cores_[c].lastBusy = coreBusy[c];
    }
    // Each thread's IPC from its own busy share and its siblings' on the same core.
    auto& threadsBusy = coreThreadsBusy_;
    threadsBusy.assign(nCore, 0.0);
    for (std::size_t i = 0; i < nCpu; ++i) {
        threadsBusy[config_.cpuCore[i]] += cpuBusy[i];
    }
    auto& cpuIpc = cpuIpc_;
    cpuIpc.assign(nCpu, 0.0);
    for (std::size_t i = 0; i < nCpu; ++i) {
        const double siblings = std::clamp(threadsBusy[config_.cpuCore[i]] - cpuBusy[i], 0.0, 1.0);
        cpuIpc[i] =
            config_.ipc * (kIpcAtRest + (1.0 - kIpcAtRest) * cpuBusy[i]) / (1.0 + kSiblingShare * siblings);
    }
    // The active cores of each package under each set of turbo limits: the cores busy at the same
    // time on average, to the nearest whole core (a half up), at least one. Rounding to the
    // nearest keeps a steady load's count where a brief spell of kernel code leaves it.
    auto& coreTop = coreTop_;
    coreTop.assign(nCore, config_.maxTurboRatio);
    const std::size_t tables = config_.turboLimits.size();
    for (unsigned p = 0; p < packages_.size() && tables != 0; ++p) {
        auto& active = activeScratch_;
        active.assign(tables, 0.0);
        for (const unsigned c : packageCores_[p]) {
            if (const int t = turboTableOf(c); t >= 0) active[static_cast<std::size_t>(t)] += coreBusy[c];
        }
        for (const unsigned c : packageCores_[p]) {
            if (const int t = turboTableOf(c); t >= 0) {
                const auto cores =
                    static_cast<unsigned>(std::floor(active[static_cast<std::size_t>(t)] + 0.5));
                coreTop[c] =
                    std::min(config_.maxTurboRatio,
                             config_.turboLimits[static_cast<std::size_t>(t)].ratio(std::max(cores, 1u)));
            }
        }
    }
    for (std::size_t i = 0; i < nCpu; ++i) {
        const unsigned core = config_.cpuCore[i];
        const auto& pc = packages.at(config_.corePackage[core]);
        const auto& cc = i < cpus.size() ? cpus[i] : CpuControls{};
        unsigned top = pc.turboOff ? config_.baseRatio : std::max(coreTop[core], config_.baseRatio);
        if (pc.osStateLimitPercent < 100) {
            // The percentages of the performance states are rounded, so the nearest ratio is meant.
            const unsigned capped = (config_.baseRatio * pc.osStateLimitPercent + 50) / 100;
            top = std::min(top, std::max(capped, 1u));
        }
        unsigned r = cc.requestedRatio == 0 ? top : std::min(cc.requestedRatio, top);
        r = std::max(r, config_.minRatio);
        cpuRatio[i] = r;
        coreRatio[core] = std::max(coreRatio[core], static_cast<double>(r));
    }

    for (unsigned p = 0; p < packages_.size(); ++p) {
        auto& pkg = packages_[p];
        const auto& pc = packages.at(p);
        const auto& ownCpus = packageCpus_[p];
        const auto& ownCores = packageCores_[p];
        double packageIdle = 1.0;
        for (const unsigned c : ownCores) {
            packageIdle *= coreIdle[c];
        }
        packageIdle *= (1.0 - std::clamp(config_.graphicsBusy, 0.0, 1.0));
        const double tauTh = std::max(1e-3, config_.thermalTimeConstantS);
        const double maxStep = std::min(0.01, tauTh / 10.0);
        BudgetRun own(pc, pkg, 0.0);
        BudgetRun platform(pc.psys, pkg.psys, config_.platformExtraW);
        own.retune(pkg.lastW);
        platform.retune(pkg.lastW);
        double busyShare = 0;
        for (const unsigned i : ownCpus) busyShare += cpuBusy[i];
        busyShare = ownCpus.empty() ? 0.0 : busyShare / static_cast<double>(ownCpus.size());
        // Memory traffic above rest: the memory workers' streams and a small share from the cores'
        // own work, within what the channels sustain beside the traffic at rest.
        {
            const PackageMemory m = memory(p);
            const double cores = kCoreTrafficShare * m.peakMBs * busyShare;
            MemoryTraffic<double> extra{cores * kCoreReadShare, cores * (1.0 - kCoreReadShare)};
            if (p < streamDemand_.size()) {
                extra.read += streamDemand_[p].read;
                extra.write += streamDemand_[p].write;
            }
            const double rest = m.restReadMBs + m.restWriteMBs + m.restOtherMBs;
            const double room = std::max(0.0, kSustainedShare * m.peakMBs - rest);
            if (extra.read + extra.write > room) {
                const double scale = room / (extra.read + extra.write);
                extra.read *= scale;
                extra.write *= scale;
            }
            pkg.extraTraffic = extra;
            const double sustained = kSustainedShare * m.peakMBs;
            pkg.uncoreActivity = std::clamp(
                std::max(busyShare, sustained > 0 ? (rest + extra.read + extra.write) / sustained : 0.0), 0.0,
                1.0);
        }
        const double dramW = this->dramW(p);
        double remaining = static_cast<double>(nowNs - lastNs_) * 1e-9;
        double previousW = -1;
        bool anyPl1 = false, anyPl2 = false, anyThermal = false, anyGraphicsPl1 = false,
             anyGraphicsPl2 = false;
        while (remaining > 0) {
            Step s = evaluate(p, pc, coreBusy, coreRatio);
            double h = std::min(remaining, maxStep);
            own.begin(s.powerW, h);
            platform.begin(s.powerW, h);
            const double steadyC = config_.ambientC + config_.thermalResistanceCPerW * s.powerW;
            // Constant power from here on (below TjMax, or held at TjMax by the thermal limit) with
            // the burst neither draining nor refilling: integrate the rest in one step, so a long
            // interval costs no more than a short one.
            const bool burstSteady = own.steady() && platform.steady();
            const bool steady = previousW >= 0 && std::fabs(previousW - s.powerW) < 1e-9 && burstSteady;
            const bool settled = steady && ((!s.thermal && steadyC < pc.tjMaxC - 0.5) ||
                                            (s.thermal && std::fabs(pkg.temperatureC - pc.tjMaxC) < 0.05));
            if (settled) {
                h = remaining;
            }
            previousW = s.powerW;
            // Energy and residency.
            const double coresW = s.coresDemandW * s.scale;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::Package)] += s.powerW * h;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::Cores)] += coresW * h;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::Graphics)] += s.graphicsW * h;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::Platform)] +=
                (s.powerW + config_.platformExtraW) * h;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::Dram)] += dramW * h;
            pkg.extraTrafficMB.read += pkg.extraTraffic.read * h;
            pkg.extraTrafficMB.write += pkg.extraTraffic.write * h;
            pkg.energyJ[static_cast<unsigned>(EnergyDomain::SystemAgent)] += 0.1 * config_.idleW * h;
            for (std::size_t k = 0; k < pkg.idleS.size(); ++k) {
                pkg.idleS[k] += packageIdle * config_.packageIdleSplit[k] * h;
            }
            if (s.pl1 || s.pl2 || s.thermal) {
                pkg.clippedS += h;
            }
            anyPl1 |= s.pl1;
            anyPl2 |= s.pl2;
            anyThermal |= s.thermal;
            anyGraphicsPl1 |= s.pl1 && s.graphicsShare < 1;
            anyGraphicsPl2 |= s.pl2 && s.graphicsShare < 1;
            for (const unsigned i : ownCpus) {
                const double ratio = std::max<double>(config_.minRatio, cpuRatio[i] * s.scale);
                const long double cycles = cpuBusy[i] * ratio * config_.busMhz * 1e6 * h;
                cpus_[i].busyS += cpuBusy[i] * h;
                cpus_[i].activeCycles += cycles;
                cpus_[i].instructions += cycles * cpuIpc[i];
                cpus_[i].lastBusy = cpuBusy[i];
                cpus_[i].effectiveRatio = ratio;
            }
            for (const unsigned c : ownCores) {
                for (std::size_t k = 0; k < 4; ++k) {
                    cores_[c].idleS[k] += coreIdle[c] * config_.coreIdleSplit[k] * h;
                }
            }
            // PL1 averages and temperature: exact exponentials for constant power over the step.
            own.end(s.powerW, h);
            platform.end(s.powerW, h);
            pkg.temperatureC = steadyC + (pkg.temperatureC - steadyC) * std::exp(-h / tauTh);
            pkg.lastW = s.powerW;
            pkg.lastDemandW = s.demandW;
            pkg.lastCoresW = coresW;
            pkg.lastGraphicsW = s.graphicsW;
            pkg.graphicsShare = s.graphicsShare;
            remaining -= h;
        }
        pkg.pl1Clipping = anyPl1;
        pkg.pl2Clipping = anyPl2;
        pkg.thermalClipping = anyThermal;
        pkg.graphicsPl1Clipping = anyGraphicsPl1;
        pkg.graphicsPl2Clipping = anyGraphicsPl2;
        pkg.pl1Seen |= anyPl1;
        pkg.pl2Seen |= anyPl2;
        pkg.thermalSeen |= anyThermal;
        pkg.sensorC = pkg.temperatureC;
        pkg.graphicsC = pkg.temperatureC + config_.coreHotspotC * std::clamp(config_.graphicsBusy, 0.0, 1.0);
        if (config_.graphicsW > 0) {
            pkg.sensorC = std::max(pkg.sensorC, pkg.graphicsC);
        }
        const double keep = std::exp(-static_cast<double>(nowNs - lastNs_) * 1e-9 / kHotspotTimeConstantS);
        for (const unsigned c : ownCores) {
            auto& core = cores_[c];
            core.hotspotBusy =
                core.hotspotBusy < 0 ? coreBusy[c] : coreBusy[c] + (core.hotspotBusy - coreBusy[c]) * keep;
            core.temperatureC = pkg.temperatureC + config_.coreHotspotC * core.hotspotBusy;
            pkg.sensorC = std::max(pkg.sensorC, core.temperatureC);
        }
    }
    lastNs_ = nowNs;
}

}  // namespace vorn::platform
