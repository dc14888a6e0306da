// Every shipped profile's registers agree with the profile's own description: the turbo ratio
// limits with its maximum turbo and the frequency under full load with them, the residency
// counters with the load, the DRAM power limit's two copies with each other, the graphics clock
// with the graphics capability, the package sensor with its cores and its graphics engine, PL4
// with PL2, the configurable TDP levels and HWP performance levels with the base and the turbo,
// the chipset's power-management block, the DIMM thermal states with the DIMMs, and each package
// of a server with memory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineFault.h"
#include "platform/machine/MachineTestAccess.h"

using namespace vorn::platform;

namespace {

constexpr std::uint64_t kPwrmFallback = 0xFE000000;

std::vector<MachineProfile> shippedProfiles() {
    std::vector<MachineProfile> out;
    for (const auto& entry : std::filesystem::directory_iterator(MachineProfile::profilesDirectory())) {
        if (entry.path().extension() == ".json") out.push_back(MachineProfile::fromFile(entry.path()));
    }
    return out;
}

// A profile with a fixed load on a clock the test moves.
struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    Machine machine;
    Rig(const MachineProfile& profile, double load)
        : machine(MachineProfile::fromJson(
                      [&] {
                          auto doc = profile.raw();
                          doc["load"] = load;
                          return doc;
                      }(),
                      profile.name()),
                  clock) {}
    void run(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 100); ++i) {
            clock->advanceNs(10'000'000);
            machine.power();
        }
    }
    std::uint64_t mchbar() { return machine.readPciConfig(0, 0, 0, 0x48, 4) & ~std::uint64_t{0xF}; }
    std::optional<std::uint64_t> msr(unsigned cpu, std::uint32_t index) {
        try {
            return machine.readMsr(cpu, index);
        } catch (const MachineFault&) {
            return std::nullopt;
        }
    }
};

std::uint8_t byteOf(std::uint64_t word, unsigned i) {
    return static_cast<std::uint8_t>(word >> (8 * i));
}

// The ratio limit of `active` cores from a turbo ratio limit MSR and its group counts beside it.
unsigned turboLimit(std::uint64_t ratios, std::uint64_t counts, unsigned active) {
    for (unsigned i = 0; i < 8; ++i) {
        if (active <= byteOf(counts, i)) return byteOf(ratios, i);
    }
    return byteOf(ratios, 7);
}

// A small core (CPUID 0x1A core type 0x20), of a hybrid part or of a part of small cores alone,
// follows MSRs 0x650/0x651, every other core 0x1AD/0x1AE.
bool followsSmallCoreLimits(const MachineProfile& profile, unsigned cpu) {
    return profile.coreTypes()[profile.cpu(cpu).coreType].cpuidCoreType == 0x20;
}

// Watts of a power field in the package's power units (MSR 0x606 bits 3:0).
double watts(Rig& rig, std::uint64_t field) {
    return static_cast<double>(field) * std::ldexp(1.0, -static_cast<int>(*rig.msr(0, 0x606) & 0xF));
}

}  // namespace

// The groups' active-core counts (MSR 0x1AE big cores, 0x651 small cores) reach every core of
// their kind in a package, so each number of active cores has its limit.
TEST(ProfileRegisters, TurboRatioGroupsCoverEveryCore) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        unsigned big = 0, small = 0, all = 0;
        for (const auto& type : profile.coreTypes()) {
            all += type.count;
            (type.name == "big" ? big : small) += type.name == "big" || type.name == "small" ? type.count : 0;
        }
        for (const auto& [index, cores] :
             {std::pair{0x1AEu, big != 0 ? big : all}, std::pair{0x651u, small != 0 ? small : all}}) {
            const auto counts = rig.msr(0, index);
            if (!counts) continue;
            EXPECT_GE(byteOf(*counts, 7), std::min(cores, 8u)) << profile.name() << " MSR " << index;
            EXPECT_GE(byteOf(*counts, 7), cores) << profile.name() << " MSR " << index;
            for (unsigned i = 1; i < 8; ++i) {
                EXPECT_GT(byteOf(*counts, i), byteOf(*counts, i - 1)) << profile.name() << " MSR " << index;
            }
        }
    }
}

TEST(ProfileRegisters, TurboRatioLimitsAgreeWithTheMaximumTurbo) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const unsigned top = profile.pstates().maxTurboRatio;
        for (std::uint32_t index : {0x1ADu, 0x650u}) {
            const auto limits = rig.msr(0, index);
            if (!limits) continue;
            if (index == 0x1AD) {
                EXPECT_EQ(byteOf(*limits, 0), top) << profile.name();
            }
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_LE(byteOf(*limits, i), top) << profile.name() << " MSR " << index << " byte " << i;
                EXPECT_GE(byteOf(*limits, i), profile.pstates().minRatio) << profile.name();
                if (i > 0) {
                    EXPECT_LE(byteOf(*limits, i), byteOf(*limits, i - 1)) << profile.name();
                }
            }
        }
    }
}

// An idle second is counted whole by the core residency counters the profile declares; on the
// server generation, whose C0 is 100 - C1 - C6, those two alone count it, so C0 follows the load.
TEST(ProfileRegisters, ResidencyCountersCountTheIdleTime) {
    for (const auto& profile : shippedProfiles()) {
        for (double load : {0.0, 0.5}) {
            Rig rig(profile, load);
            const auto tsc0 = *rig.msr(0, 0x10);
            std::vector<std::optional<std::uint64_t>> before;
            for (std::uint32_t index : {0x660u, 0x3FCu, 0x3FDu, 0x3FEu}) before.push_back(rig.msr(0, index));
            rig.run(1.0);
            const double ticks = static_cast<double>(*rig.msr(0, 0x10) - tsc0);
            double counted = 0;
            std::vector<double> shares;
            unsigned i = 0;
            for (std::uint32_t index : {0x660u, 0x3FCu, 0x3FDu, 0x3FEu}) {
                const auto after = rig.msr(0, index);
                ASSERT_EQ(after.has_value(), before[i].has_value());
                shares.push_back(after ? 100.0 * static_cast<double>(*after - *before[i]) / ticks : 0.0);
                counted += shares.back();
                ++i;
            }
            // The threads of core 0 at the load: the core is idle while all of them are.
            const unsigned threads = profile.coreTypes()[profile.cpu(0).coreType].threads;
            const double idle = 100.0 * std::pow(1.0 - load, threads);
            EXPECT_NEAR(counted, idle, 0.5) << profile.name() << " at load " << load;
            if (profile.name().rfind("wendro", 0) == 0) {
                EXPECT_FALSE(rig.msr(0, 0x3FC)) << profile.name() << ": no C3 counter";
                EXPECT_FALSE(rig.msr(0, 0x3FE)) << profile.name() << ": no C7 counter";
                EXPECT_NEAR(100.0 - shares[0] - shares[2], 100.0 - idle, 0.5)
                    << profile.name() << ": C0 at load " << load;
            }
        }
    }
}

// MSR 0x618 and its MMIO copy in the memory controller hub hold the same DRAM power limit.
TEST(ProfileRegisters, TheDramPowerLimitsTwoCopiesAgree) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto limit = rig.msr(0, 0x618);
        ASSERT_TRUE(limit) << profile.name();
        EXPECT_EQ(*limit & 0xFFFFFFFF, rig.machine.readPhysical(rig.mchbar() + 0x58E0, 4)) << profile.name();
        EXPECT_EQ(*limit >> 32, rig.machine.readPhysical(rig.mchbar() + 0x58E4, 4)) << profile.name();
        EXPECT_NE(*limit & 0x7FFF, 0u) << profile.name() << ": a limit of 0 W";
    }
}

// The graphics clock (MCHBAR 0x5948, 9-bit fields at 11 and 20 in 100/6 MHz) runs from the
// capability's lowest ratio at idle to its highest at full graphics load (MCHBAR 0x5998, 50 MHz).
TEST(ProfileRegisters, TheGraphicsClockFollowsTheGraphicsLoadWithinItsCapability) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto mhz = [&] {
            const auto word = rig.machine.readPhysical(rig.mchbar() + 0x5948, 4);
            const auto unslice = (word >> 11) & 0x1FF, slice = (word >> 20) & 0x1FF;
            EXPECT_EQ(unslice, slice) << profile.name();
            return static_cast<double>(unslice) * 100.0 / 6.0;
        };
        const auto caps = rig.machine.readPhysical(rig.mchbar() + 0x5998, 4);
        const double highest = byteOf(caps, 0) * 50.0, lowest = byteOf(caps, 2) * 50.0;
        if (!profile.graphicsDeviceId()) {
            EXPECT_EQ(mhz(), 0.0) << profile.name();
            continue;
        }
        EXPECT_NEAR(mhz(), lowest, 100.0 / 6.0) << profile.name();
        rig.machine.testAccess().setGraphicsBusy(0.5);
        EXPECT_NEAR(mhz(), (lowest + highest) / 2, 100.0 / 6.0) << profile.name();
        rig.machine.testAccess().setGraphicsBusy(1.0);
        EXPECT_NEAR(mhz(), highest, 100.0 / 6.0) << profile.name();
    }
}

// The package sensor reads the hottest point of the package: never cooler than a core, under load
// as at idle (both as degrees below TjMax in bits 22:16 of the thermal status registers).
TEST(ProfileRegisters, ThePackageIsNeverCoolerThanItsHottestCore) {
    for (const auto& profile : shippedProfiles()) {
        for (double load : {0.0, 1.0}) {
            Rig rig(profile, load);
            rig.run(5.0);
            const auto below = [](std::uint64_t status) { return (status >> 16) & 0x7F; };
            const auto package = below(*rig.msr(0, 0x1B1));
            for (unsigned cpu = 0; cpu < rig.machine.logicalCpuCount(); cpu += 7) {
                EXPECT_LE(package, below(*rig.msr(cpu, 0x19C)))
                    << profile.name() << " CPU " << cpu << " at load " << load;
            }
            const auto margin = static_cast<std::int16_t>(*rig.msr(0, 0x1A1));
            EXPECT_LE(margin / 256, static_cast<int>(below(*rig.msr(0, 0x19C)))) << profile.name();
        }
    }
}

// A monitor reads a package's temperature and its cores' apart, the host taking its time between
// the reads: whichever comes first, and however the cores' loads and the package's heat move in
// between (warming under a load that changes from read to read, cooling after it), the package
// (MSR 0x1B1, MCHBAR 0x5978, the thermal margin 0x1A1) never reads below a core read up to two
// seconds before or after it.
TEST(ProfileRegisters, APackageReadApartFromItsCoresNeverReadsBelowThem) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const unsigned tj = static_cast<unsigned>((*rig.msr(0, 0x1A2) >> 16) & 0xFF);
        const bool mmio = profile.pciDevice(0, 0, 0) && m.readPciConfig(0, 0, 0, 0x48, 4) != 0;
        const auto mch = rig.mchbar();
        std::vector<unsigned> firsts;  // package 0's cores, by their first CPU
        for (unsigned cpu = 0; cpu < profile.threadsPerPackage(); ++cpu) {
            if (profile.cpu(cpu).thread == 0) firsts.push_back(cpu);
        }
        const auto hottestCore = [&] {
            unsigned hottest = 0;
            for (const unsigned cpu : firsts)
                hottest = std::max(hottest, tj - static_cast<unsigned>((*rig.msr(cpu, 0x19C) >> 16) & 0x7F));
            return hottest;
        };
        const auto packages = [&] {
            std::vector<std::pair<const char*, int>> out;
            out.emplace_back("MSR 0x1B1", static_cast<int>(tj - ((*rig.msr(0, 0x1B1) >> 16) & 0x7F)));
            out.emplace_back(
                "thermal margin",
                static_cast<int>(std::ceil(tj - static_cast<std::int16_t>(*rig.msr(0, 0x1A1)) / 256.0)));
            if (mmio) {
                try {
                    out.emplace_back("MCHBAR 0x5978",
                                     static_cast<int>(m.readPhysical(mch + 0x5978, 4) & 0xFF));
                } catch (const MachineFault&) {
                }
            }
            return out;
        };
        unsigned seed = 12345;
        const auto next = [&](unsigned below) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        int pushes = 0;
        for (const double load : {1.0, 0.03, 0.0}) {
            for (int i = 0; i < 35; ++i, ++pushes) {
                // The host's load moves from one read to the next, about the phase's own.
                std::vector<double> busy(m.logicalCpuCount());
                for (auto& b : busy)
                    b = std::clamp(load + (static_cast<double>(next(41)) - 20.0) / 100.0, 0.0, 1.0);
                m.testAccess().setBusy(busy);
                rig.clock->advanceNs(static_cast<std::int64_t>(next(400)) * 1'000'000);
                const bool coresFirst = i % 2 == 0;
                unsigned core = coresFirst ? hottestCore() : 0;
                rig.clock->advanceNs(static_cast<std::int64_t>(next(995)) * 1'000'000);
                const auto package = packages();
                rig.clock->advanceNs(static_cast<std::int64_t>(next(995)) * 1'000'000);
                if (!coresFirst) core = hottestCore();
                for (const auto& [where, degrees] : package) {
                    EXPECT_GE(degrees, static_cast<int>(core))
                        << profile.name() << " push " << pushes << " at load " << load << ": " << where
                        << (coresFirst ? " read after" : " read before") << " the cores";
                }
            }
        }
    }
}

// The chipset's power-management block answers at the fallback base whether or not the PMC
// function is visible: its minimum and maximum temperatures and the LTR-ignore control.
TEST(ProfileRegisters, ThePowerManagementBlockAnswersAtTheFallbackBase) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const auto minimum = m.readPhysical(kPwrmFallback + 0x1500, 4) & 0x1FF;
        const auto maximum = m.readPhysical(kPwrmFallback + 0x1504, 4) & 0x1FF;
        EXPECT_LT(minimum, maximum) << profile.name();
        EXPECT_GT(minimum, 0u) << profile.name();
        m.writePhysical(kPwrmFallback + 0x30C, 4, 1u << 5);
        EXPECT_EQ(m.readPhysical(kPwrmFallback + 0x30C, 4), 1u << 5) << profile.name();
    }
}

// The DIMM thermal status (MCHBAR 0x588C, two bits per DIMM, a byte per channel) follows each
// DIMM's temperature (0x58B0 + 4 x channel) against its thresholds (0x5890 + 4 x (DIMM + 2 x
// channel): warm in byte 0, hot in byte 1, half degrees): cold at idle, warm and hot above.
TEST(ProfileRegisters, DimmThermalStatesFollowTheDimmTemperatures) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const auto mch = rig.mchbar();
        EXPECT_EQ(m.readPhysical(mch + 0x588C, 4), 0u) << profile.name() << ": cold at idle";
        for (unsigned channel = 0; channel < 2; ++channel) {
            const auto temperatures = m.readPhysical(mch + 0x58B0 + 4 * channel, 4);
            for (unsigned dimm = 0; dimm < 2; ++dimm) {
                const auto threshold = mch + 0x5890 + 4 * (dimm + 2 * channel);
                const auto t = byteOf(temperatures, dimm);
                const auto saved = m.readPhysical(threshold, 4);
                const auto state = [&] {
                    return (m.readPhysical(mch + 0x588C, 4) >> (8 * channel + 2 * dimm)) & 3;
                };
                if (t == 0) continue;  // no module in that slot
                EXPECT_GT(byteOf(saved, 0), t) << profile.name() << ": idle below warm";
                EXPECT_GT(byteOf(saved, 1), byteOf(saved, 0)) << profile.name() << ": hot above warm";
                m.writePhysical(threshold, 4, (t + 4u) << 8 | t);  // warm reached, hot not
                EXPECT_EQ(state(), 1u) << profile.name() << " channel " << channel << " DIMM " << dimm;
                m.writePhysical(threshold, 4, t << 8 | (t - 4u));  // hot reached
                EXPECT_EQ(state(), 3u) << profile.name() << " channel " << channel << " DIMM " << dimm;
                m.writePhysical(threshold, 4, saved);
                EXPECT_EQ(state(), 0u) << profile.name();
            }
        }
    }
}

// Under a full load the DIMMs warm with their package, far from the thresholds of real modules
// (warm at 85 degrees, hot at 95): a DIMM that reads warm at its package's normal heat is a false
// alarm.
TEST(ProfileRegisters, ALoadedPackageWarmsItsDimmsBelowTheirThresholds) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto mch = rig.mchbar();
        const auto atRest = byteOf(rig.machine.readPhysical(mch + 0x58B0, 4), 0);
        const auto thresholds = rig.machine.readPhysical(mch + 0x5890, 4);
        EXPECT_EQ(byteOf(thresholds, 0), 85u * 2) << profile.name() << ": warm at 85 degrees";
        EXPECT_EQ(byteOf(thresholds, 1), 95u * 2) << profile.name() << ": hot at 95 degrees";
        rig.machine.testAccess().setBusy(std::vector<double>(rig.machine.logicalCpuCount(), 1.0));
        rig.clock->advanceNs(60'000'000'000);
        EXPECT_GT(byteOf(rig.machine.readPhysical(mch + 0x58B0, 4), 0), atRest) << profile.name();
        EXPECT_EQ(rig.machine.readPhysical(mch + 0x588C, 4), 0u)
            << profile.name() << ": every DIMM cold after a minute of full load";
    }
}

// Every core busy: each runs at most at the turbo ratio limit of as many active cores as its kind
// has in its package (APERF/MPERF over a second, times the base ratio), and at that limit when no
// power or thermal limit holds it back.
TEST(ProfileRegisters, AFullLoadRunsAtTheTurboLimitOfThatManyActiveCores) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 1.0);
        for (unsigned p = 0; p < profile.packages(); ++p) {
            const unsigned first = p * profile.threadsPerPackage();
            rig.machine.writeMsr(first, 0x610,
                                 *rig.msr(first, 0x610) & ~0x0000800000008000ull);  // no PL1, PL2
        }
        rig.run(0.5);
        const unsigned cpus = rig.machine.logicalCpuCount();
        const unsigned step = cpus > 64 ? 5 : 1;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> before;
        for (unsigned cpu = 0; cpu < cpus; cpu += step)
            before.emplace_back(*rig.msr(cpu, 0xE7), *rig.msr(cpu, 0xE8));
        rig.run(1.0);
        const unsigned base = profile.pstates().baseRatio;
        for (unsigned cpu = 0, k = 0; cpu < cpus; cpu += step, ++k) {
            const bool small = followsSmallCoreLimits(profile, cpu);
            unsigned active = 0;
            for (const auto& type : profile.coreTypes()) {
                if ((type.cpuidCoreType == 0x20) == small) active += type.count;
            }
            const unsigned limit = turboLimit(*rig.msr(cpu, small ? 0x650 : 0x1AD),
                                              *rig.msr(cpu, small ? 0x651 : 0x1AE), active);
            const double ratio = static_cast<double>(*rig.msr(cpu, 0xE8) - before[k].second) /
                                 static_cast<double>(*rig.msr(cpu, 0xE7) - before[k].first) * base;
            EXPECT_LE(ratio, limit + 0.01)
                << profile.name() << " CPU " << cpu << " with " << active << " active";
            if ((*rig.msr(cpu, 0x1B1) & 0x3) == 0) {
                EXPECT_NEAR(ratio, limit, 0.01) << profile.name() << " CPU " << cpu;
            }
        }
        if (profile.name() == "pellor-s") {
            // All eight cores active: 4600 MHz, not the maximum turbo of one core.
            EXPECT_EQ(turboLimit(*rig.msr(0, 0x1AD), *rig.msr(0, 0x1AE), 8), 46u);
            EXPECT_EQ((*rig.msr(15, 0x198) >> 8) & 0xFF, 46u);
        }
    }
}

namespace {

// A monitor's turbo table of one kind of core, entry k - 1 for k active cores of that kind, as it
// expands a turbo ratio limit MSR by the group counts beside it: group 0 its count of times, each
// later group up to its count, checked against the kind's cores between groups.
std::vector<unsigned> shownTurboTable(std::uint64_t ratios, std::uint64_t counts, unsigned cores) {
    std::vector<unsigned> table(byteOf(counts, 0), byteOf(ratios, 0));
    for (unsigned group = 1; group < 8 && table.size() < cores; ++group) {
        for (unsigned k = byteOf(counts, group - 1); k < byteOf(counts, group); ++k) {
            table.push_back(byteOf(ratios, group));
        }
    }
    return table;
}

}  // namespace

// A monitor shows a big core under the big cores' turbo table (MSRs 0x1AD/0x1AE, "k- pCore
// Active") and every other core under the small cores' (0x650/0x651, "k- eCore Active" after the
// big cores). On a hybrid part a big core is one whose CPUID hybrid leaf names it big, whatever its
// threads (a hybrid part without SMT included); on another part it is one of two threads. With k
// cores of its kind busy and no power limit, a core runs at entry k - 1 of the table shown for
// it, never above it, on every shipped profile (a part of small cores alone included).
TEST(ProfileRegisters, EachCoreRunsAtTheTurboTableAMonitorShowsForIt) {
    for (const auto& profile : shippedProfiles()) {
        // Package 0's cores by the table a monitor shows them under: their first logical CPU.
        std::map<bool, std::vector<unsigned>> coresOf;  // big -> first CPUs
        std::map<bool, unsigned> threadsOf;             // big -> threads of such a core
        for (unsigned cpu = 0; cpu < profile.threadsPerPackage(); ++cpu) {
            const auto& c = profile.cpu(cpu);
            if (c.thread != 0) continue;
            const auto& type = profile.coreTypes()[c.coreType];
            const bool big = profile.hybrid() ? type.cpuidCoreType != 0x20 : type.threads == 2;
            coresOf[big].push_back(cpu);
            threadsOf[big] = type.threads;
        }
        for (const auto& [big, firsts] : coresOf) {
            Rig rig(profile, 0.0);
            const auto ratios = rig.msr(0, big ? 0x1AD : 0x650);
            const auto counts = rig.msr(0, big ? 0x1AE : 0x651);
            ASSERT_TRUE(ratios && counts) << profile.name() << ": no turbo table for these cores";
            const auto shown = shownTurboTable(*ratios, *counts, static_cast<unsigned>(firsts.size()));
            ASSERT_GE(shown.size(), firsts.size()) << profile.name();
            for (unsigned p = 0; p < profile.packages(); ++p) {
                const unsigned first = p * profile.threadsPerPackage();
                rig.machine.writeMsr(first, 0x610, *rig.msr(first, 0x610) & ~0x0000800000008000ull);
            }
            const auto n = static_cast<unsigned>(firsts.size());
            for (const unsigned active : std::set<unsigned>{1u, (n + 1) / 2, n}) {
                std::vector<double> busy(rig.machine.logicalCpuCount(), 0.0);
                for (unsigned i = 0; i < active; ++i) {
                    for (unsigned t = 0; t < threadsOf[big]; ++t) busy[firsts[i] + t] = 1.0;
                }
                rig.machine.testAccess().setBusy(busy);
                rig.run(0.3);
                std::vector<std::pair<std::uint64_t, std::uint64_t>> before;
                for (unsigned i = 0; i < active; ++i) {
                    before.emplace_back(*rig.msr(firsts[i], 0xE7), *rig.msr(firsts[i], 0xE8));
                }
                rig.run(0.5);
                for (unsigned i = 0; i < active; ++i) {
                    const unsigned cpu = firsts[i];
                    const double ratio = static_cast<double>(*rig.msr(cpu, 0xE8) - before[i].second) /
                                         static_cast<double>(*rig.msr(cpu, 0xE7) - before[i].first) *
                                         profile.pstates().baseRatio;
                    const std::string what = profile.name() + " CPU " + std::to_string(cpu) + " with " +
                                             std::to_string(active) + (big ? " pCores" : " eCores") +
                                             " active, shown " + std::to_string(shown[active - 1] * 100) +
                                             " MHz";
                    EXPECT_LE(ratio, shown[active - 1] + 0.01) << what;
                    if ((*rig.msr(cpu, 0x1B1) & 0x3) == 0) {
                        EXPECT_NEAR(ratio, shown[active - 1], 0.01) << what;
                    }
                }
            }
        }
    }
}

// The graphics temperature (MCHBAR 0x59C0: bit 31 valid, 22:16 below TjMax) follows the graphics
// load and never reads above the package (MSR 0x1B1 and MCHBAR 0x5978); a processor without
// integrated graphics has none.
TEST(ProfileRegisters, TheGraphicsTemperatureFollowsItsLoadBelowThePackage) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto mch = rig.mchbar();
        if (!profile.graphicsDeviceId()) {
            EXPECT_THROW(rig.machine.readPhysical(mch + 0x59C0, 4), MachineFault) << profile.name();
            continue;
        }
        const int tjMax = static_cast<int>((*rig.msr(0, 0x1A2) >> 16) & 0xFF);
        const auto graphics = [&] {
            const auto word = rig.machine.readPhysical(mch + 0x59C0, 4);
            EXPECT_NE(word & (1u << 31), 0u) << profile.name();
            return tjMax - static_cast<int>((word >> 16) & 0x7F);
        };
        const auto package = [&] {
            const int status = tjMax - static_cast<int>((*rig.msr(0, 0x1B1) >> 16) & 0x7F);
            const int mmio = static_cast<int>(rig.machine.readPhysical(mch + 0x5978, 4) & 0xFF);
            return std::min(status, mmio);
        };
        rig.run(2.0);
        const int idle = graphics();
        EXPECT_LE(idle, package()) << profile.name() << " idle";
        EXPECT_GE(idle, package() - 1) << profile.name() << ": an idle engine at the package's temperature";
        rig.machine.testAccess().setGraphicsBusy(1.0);
        for (int second = 0; second < 20; ++second) {
            rig.run(1.0);
            EXPECT_LE(graphics(), package()) << profile.name() << " under graphics load, second " << second;
        }
        EXPECT_GE(graphics(), idle + 3) << profile.name() << ": the engine warms with its load";
    }
}

// PL4 (MSR 0x601 bits 12:0 in power units) is the package's peak limit: at least its PL2 and
// from its own limits; the package current limit reads the same field in 1/8 A.
TEST(ProfileRegisters, Pl4IsAtLeastPl2) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const double pl2 = watts(rig, (*rig.msr(0, 0x610) >> 32) & 0x7FFF);
        const double pl4 = watts(rig, *rig.msr(0, 0x601) & 0x1FFF);
        EXPECT_GE(pl4, pl2) << profile.name();
        EXPECT_LE(pl4, 1.2 * pl2) << profile.name() << ": a peak of its own limits";
        EXPECT_EQ(pl4, std::ceil(1.1 * pl2)) << profile.name();
    }
    Rig wendro(MachineProfile::load("wendro"), 0.0);
    EXPECT_EQ(*wendro.msr(0, 0x601) & 0x1FFF, 282u * 8) << "282 W and 282 A beside a PL2 of 256.25 W";
}

// The configurable TDP levels (0x648 nominal ratio, 0x649/0x64A levels, 0x64C turbo activation)
// and the HWP performance levels of every CPU (0x771) lie within the profile's own minimum, base
// and turbo ratios (MSR 0xCE and the turbo ratio limits); a server reporting no configurable TDP
// level has no level registers.
TEST(ProfileRegisters, ConfigurableTdpAndHwpLevelsLieWithinTheBaseAndTurbo) {
    for (const auto& profile : shippedProfiles()) {
        Rig rig(profile, 0.0);
        const auto info = *rig.msr(0, 0xCE);
        const unsigned base = byteOf(info, 1), minimum = byteOf(info, 5);
        const unsigned turbo = byteOf(*rig.msr(0, 0x1AD), 0);
        ASSERT_EQ(base, profile.pstates().baseRatio) << profile.name();
        ASSERT_EQ(turbo, profile.pstates().maxTurboRatio) << profile.name();
        EXPECT_EQ(byteOf(*rig.msr(0, 0x648), 0), base) << profile.name();
        EXPECT_LE(byteOf(*rig.msr(0, 0x64C), 0), base) << profile.name();
        const double tdp = watts(rig, *rig.msr(0, 0x614) & 0x7FFF);
        const auto level1 = rig.msr(0, 0x649), level2 = rig.msr(0, 0x64A);
        if (profile.name().rfind("wendro", 0) == 0) {
            EXPECT_EQ((info >> 33) & 3, 0u) << profile.name();
            EXPECT_FALSE(level1) << profile.name() << ": no configurable TDP level";
            EXPECT_FALSE(level2) << profile.name() << ": no configurable TDP level";
        } else {
            ASSERT_TRUE(level1 && level2) << profile.name();
            EXPECT_GE(byteOf(*level1, 2), minimum) << profile.name();
            EXPECT_LE(byteOf(*level1, 2), base) << profile.name();
            EXPECT_GE(byteOf(*level2, 2), base) << profile.name();
            EXPECT_LE(byteOf(*level2, 2), turbo) << profile.name();
            EXPECT_EQ(watts(rig, *level1 & 0x7FFF), tdp) << profile.name();
            EXPECT_GE(watts(rig, *level2 & 0x7FFF), tdp) << profile.name();
            EXPECT_LE(watts(rig, *level2 & 0x7FFF), 1.25 * tdp) << profile.name();
        }
        for (unsigned cpu = 0; cpu < rig.machine.logicalCpuCount(); cpu += 3) {
            const auto caps = *rig.msr(cpu, 0x771);
            const unsigned highest = byteOf(caps, 0), guaranteed = byteOf(caps, 1),
                           efficient = byteOf(caps, 2), lowest = byteOf(caps, 3);
            const bool small = followsSmallCoreLimits(profile, cpu);
            EXPECT_EQ(highest, byteOf(*rig.msr(cpu, small ? 0x650 : 0x1AD), 0))
                << profile.name() << " CPU " << cpu;
            EXPECT_LE(highest, turbo) << profile.name();
            EXPECT_EQ(guaranteed, std::min(base, highest)) << profile.name() << " CPU " << cpu;
            EXPECT_EQ(lowest, minimum) << profile.name();
            EXPECT_GE(efficient, lowest) << profile.name();
            EXPECT_LE(efficient, guaranteed) << profile.name();
            // The request the operating system leaves spans the CPU's own levels, lowest to highest.
            const auto request = *rig.msr(cpu, 0x774);
            EXPECT_EQ(byteOf(request, 0), lowest) << profile.name() << " CPU " << cpu;
            EXPECT_EQ(byteOf(request, 1), highest) << profile.name() << " CPU " << cpu;
            EXPECT_EQ(byteOf(request, 3), 0x80u) << profile.name() << ": balanced energy preference";
        }
    }
    Rig wendro(MachineProfile::load("wendro"), 0.0);
    EXPECT_EQ(*wendro.msr(0, 0x771) & 0xFFFFFFFF, 0x080A1426u) << "3.8 GHz highest, 2.0 GHz guaranteed";
    EXPECT_EQ(*wendro.msr(0, 0x774) & 0xFFFFFFFF, 0x80002608u) << "a request of 0.8 to 3.8 GHz";
    Rig quillet(MachineProfile::load("quillet-s"), 0.0);
    EXPECT_EQ(*quillet.msr(0, 0x774) & 0xFFFF, 0x3908u) << "a P-core's request reaches 5.7 GHz";
}

// Each package of a server reaches memory of its own: its own bus numbers (MSR 0x128, one per
// byte, on its first CPU), its own controller windows (bus number 0's device 0 function 1,
// offsets 0xD8 on), the DIMMs the profile gives it behind them (second BAR layout: presence
// bit 15 at 0x2080C/0x20810 and 0x2880C/0x28810 for channels 0 and 1), and the inventory and
// persistent-memory slots of the same package.
TEST(ProfileRegisters, EachPackageOfAServerHasMemoryOfItsOwn) {
    for (const auto& profile : shippedProfiles()) {
        const auto& section = profile.raw().value("server_memory", nlohmann::json());
        if (section.is_null()) continue;
        Rig rig(profile, 0.0);
        ASSERT_EQ(section.value("layout", std::string()), "bar2") << profile.name();
        std::set<unsigned> buses;
        std::set<std::uint64_t> windows;
        std::map<unsigned, unsigned> chips;  // package -> inventory entries
        for (const auto& chip : profile.raw().value("memory_chips", nlohmann::json::array())) {
            const std::string locator = chip.at("locator");
            ASSERT_EQ(locator.rfind("CPU", 0), 0u) << profile.name() << " " << locator;
            ++chips[static_cast<unsigned>(std::stoul(locator.substr(3))) - 1];
        }
        for (unsigned p = 0; p < profile.packages(); ++p) {
            const auto word = *rig.msr(p * profile.threadsPerPackage(), 0x128);
            for (unsigned i = 0; i < 6; ++i) {
                EXPECT_TRUE(buses.insert(byteOf(word, i)).second)
                    << profile.name() << " package " << p << " bus " << unsigned(byteOf(word, i)) << " taken";
            }
            const unsigned bus0 = byteOf(word, 0);
            const std::uint64_t high = rig.machine.readPciConfig(bus0, 0, 1, 0xD0, 4);
            unsigned present = 0;
            for (unsigned c = 0; c < 4; ++c) {
                const auto field = rig.machine.readPciConfig(bus0, 0, 1, 0xD8 + 4 * c, 4) & 0x7FF;
                if (field == 0) continue;
                const std::uint64_t window = (std::uint64_t{field} << 12) | (high << 23);
                EXPECT_TRUE(windows.insert(window).second) << profile.name() << " package " << p;
                for (std::uint64_t reg : {0x2080Cu, 0x20810u, 0x2880Cu, 0x28810u}) {
                    present += (rig.machine.readPhysical(window + reg, 4) >> 15) & 1;
                }
            }
            const auto& own = section.at("packages").at(p);
            EXPECT_EQ(present, own.at("dimms").size()) << profile.name() << " package " << p;
            EXPECT_EQ(chips[p], present) << profile.name() << " package " << p << ": inventory";
        }
        for (const auto& nvdimm : profile.raw().value("nvdimms", nlohmann::json::array())) {
            const auto slot = parseProfileNumber(nvdimm.at("slot_id"), "slot_id");
            const auto package = static_cast<unsigned>(slot >> 12);
            ASSERT_LT(package, profile.packages()) << profile.name();
            const std::string at = std::to_string((slot >> 8) & 0xF) + "/" +
                                   std::to_string((slot >> 4) & 0xF) + "/" + std::to_string(slot & 0xF);
            bool populated = false;
            for (const auto& dimm : section.at("packages").at(package).at("dimms")) {
                populated |=
                    (dimm.is_string() ? dimm.get<std::string>() : dimm.at("at").get<std::string>()) == at;
            }
            EXPECT_TRUE(populated) << profile.name() << " persistent memory at " << std::hex << slot;
        }
    }
}

// Under full load on every CPU each package holds PL2 only for its PL1 time window and PL1 from
// then on, never more than 1 % above the limit in force over a second, and PL1 is enough for
// every core to run at least at its base frequency (what the base frequency promises).
TEST(ProfileRegisters, FullLoadHoldsPl2ForItsWindowThenPl1AtBaseFrequencyOrAbove) {
    for (const auto& profile : shippedProfiles()) {
        SCOPED_TRACE(profile.name());
        Rig rig(profile, 0.0);
        auto& m = rig.machine;
        const unsigned packages = profile.packages(), threads = profile.threadsPerPackage();
        const double unit = std::ldexp(1.0, -static_cast<int>((*rig.msr(0, 0x606) >> 8) & 0x1F));
        const double powerUnit = std::ldexp(1.0, -static_cast<int>(*rig.msr(0, 0x606) & 0xF));
        const double timeUnit = std::ldexp(1.0, -static_cast<int>((*rig.msr(0, 0x606) >> 16) & 0xF));
        const auto limits = *rig.msr(0, 0x610);
        const double pl1 = static_cast<double>(limits & 0x7FFF) * powerUnit;
        const double pl2 = static_cast<double>((limits >> 32) & 0x7FFF) * powerUnit;
        const double window = std::ldexp(1.0, static_cast<int>((limits >> 17) & 0x1F)) *
                              (1.0 + static_cast<double>((limits >> 22) & 3) / 4.0) * timeUnit;
        ASSERT_GT(pl2, pl1);
        m.testAccess().setBusy(std::vector<double>(m.logicalCpuCount(), 1.0));
        const auto energy = [&](unsigned p) { return *rig.msr(p * threads, 0x611) & 0xFFFFFFFF; };
        std::vector<std::uint64_t> last(packages);
        for (unsigned p = 0; p < packages; ++p) last[p] = energy(p);
        const double demand = m.power().demandW;  // package 0's, as its cores ask at full load
        const int seconds = static_cast<int>(std::ceil(window)) + 15;
        for (int t = 0; t < seconds; ++t) {
            rig.clock->advanceNs(1'000'000'000);
            for (unsigned p = 0; p < packages; ++p) {
                const std::uint64_t now = energy(p);
                const double watts = static_cast<double>((now - last[p]) & 0xFFFFFFFF) * unit;
                last[p] = now;
                const bool burst = t + 1 <= window;  // the whole second lies within the window
                const double inForce = t >= window ? pl1 : pl2;
                EXPECT_LE(watts, 1.01 * inForce) << "package " << p << " second " << t;
                if (burst && demand >= pl2) {
                    EXPECT_GE(watts, 0.99 * pl2) << "package " << p << " second " << t << ": PL2 holds";
                }
                if (t >= window + 1 && demand >= pl1) {
                    EXPECT_GE(watts, 0.99 * pl1) << "package " << p << " second " << t << ": PL1 holds";
                }
            }
        }
        // Every core at its base frequency or above: APERF over MPERF at the base ratio.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> before(m.logicalCpuCount());
        for (unsigned cpu = 0; cpu < m.logicalCpuCount(); ++cpu) {
            before[cpu] = {*rig.msr(cpu, 0xE8), *rig.msr(cpu, 0xE7)};
        }
        rig.clock->advanceNs(1'000'000'000);
        const double base = profile.pstates().baseRatio;
        for (unsigned cpu = 0; cpu < m.logicalCpuCount(); ++cpu) {
            const double aperf = static_cast<double>(*rig.msr(cpu, 0xE8) - before[cpu].first);
            const double mperf = static_cast<double>(*rig.msr(cpu, 0xE7) - before[cpu].second);
            ASSERT_GT(mperf, 0) << "CPU " << cpu;
            EXPECT_GE(aperf / mperf * base, base - 0.01) << "CPU " << cpu << " below its base ratio";
        }
    }
}
