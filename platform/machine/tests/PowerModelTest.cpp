#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineTestAccess.h"

using namespace vorn::platform;

namespace {

MachineProfile fixedLoad(double load) {
    auto doc = MachineProfile::load("pellor-s").raw();
    doc["load"] = load;
    return MachineProfile::fromJson(doc, "pellor-s");
}

double energyUnit(Machine& m) {
    return std::ldexp(1.0, -static_cast<int>((m.readMsr(0, 0x606) >> 8) & 0x1F));
}

// Package power over `seconds` from the energy counter.
double measure(Machine& m, ManualClock& clock, double seconds) {
    const auto e0 = m.readMsr(0, 0x611);
    clock.advanceNs(static_cast<std::int64_t>(seconds * 1e9));
    const auto e1 = m.readMsr(0, 0x611);
    return static_cast<double>((e1 - e0) & 0xFFFFFFFFu) * energyUnit(m) / seconds;
}

// PL1 (W) with the time window given by Y (2^Y time units) and the enable bit; PL2 unchanged.
std::uint64_t powerLimit(Machine& m, double pl1W, unsigned y) {
    const auto old = m.readMsr(0, 0x610);
    const std::uint64_t units = static_cast<std::uint64_t>(pl1W * 8.0);
    return (old & ~0x00FFFFFFull) | units | (1u << 15) | (std::uint64_t{y} << 17);
}

}  // namespace

TEST(PowerModel, FixedLoadEnergyGivesTheModelPower) {
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(fixedLoad(0.25), clock);
    // Lift the limits out of the way so the demand is what runs.
    m.writeMsr(0, 0x610, 0x00FFFFFF00FFFFFFull & 0x0000FFFF0000FFFFull & ~0x0000800000008000ull);
    const auto& power = m.profile().power();
    const unsigned cores = m.profile().coresPerPackage();
    // Two threads at 0.25 keep a core busy 1 - 0.75^2 of the time: 3.5 of the 8 cores at once, so
    // they run at the turbo ratio limit of four active cores (MSR 0x1AD byte 3).
    const double ratio = static_cast<double>((m.readMsr(0, 0x1AD) >> 24) & 0xFF);
    ASSERT_EQ(ratio, m.profile().pstates().maxTurboRatio - 2);
    const double expected = power.idleW + cores * (1 - 0.75 * 0.75) * power.busyWPerCore * ratio /
                                              m.profile().pstates().maxTurboRatio;
    const double measured = measure(m, *clock, 1.0);
    EXPECT_NEAR(measured, expected, expected * 0.001);
    EXPECT_NEAR(m.power().packageW, expected, 1e-6);
}

TEST(PowerModel, Pl1BelowDemandSettlesAtPl1) {
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(fixedLoad(1.0), clock);
    clock->advanceNs(1'000'000);
    const double demand = m.power().demandW;
    ASSERT_GT(demand, 40.0);
    m.writeMsr(0, 0x610, powerLimit(m, 30.0, 4));  // 16 time units ~ 16 ms window
    clock->advanceNs(500'000'000);
    m.power();
    const double measured = measure(m, *clock, 1.0);
    EXPECT_NEAR(measured, 30.0, 30.0 * 0.02);
    EXPECT_TRUE(m.power().pl1Clipping);
    // The limit-reason register shows PL1 clipping and its log bit.
    EXPECT_NE(m.readMsr(0, 0x690) & (1u << 10), 0u);
    EXPECT_NE(m.readMsr(0, 0x690) & (1u << 26), 0u);
    // Raising PL1 above the demand lets the package run at its demand again.
    m.writeMsr(0, 0x610, powerLimit(m, 120.0, 4));
    clock->advanceNs(500'000'000);
    m.power();
    EXPECT_NEAR(measure(m, *clock, 1.0), demand, demand * 0.02);
    EXPECT_EQ(m.readMsr(0, 0x690) & (1u << 10), 0u);
    EXPECT_NE(m.readMsr(0, 0x690) & (1u << 26), 0u);  // the log stays until cleared
    m.writeMsr(0, 0x690, 0);
    EXPECT_EQ(m.readMsr(0, 0x690) & (1u << 26), 0u);
}

TEST(PowerModel, TemperatureFollowsPowerToSteadyState) {
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(fixedLoad(1.0), clock);
    m.writeMsr(0, 0x610, powerLimit(m, 40.0, 4));
    clock->advanceNs(120'000'000'000);  // 15 thermal time constants
    const auto s = m.power();
    const auto& p = m.profile().power();
    EXPECT_NEAR(s.packageC, p.ambientC + p.thermalResistanceCPerW * 40.0, 0.2);
    // The package's sensor reads its hottest point: the busiest core's, above the package's mean.
    EXPECT_NEAR(s.sensorC, s.packageC + m.profile().raw().value("core_hotspot_c", 3.0), 0.01);
    const unsigned readout = (m.readMsr(0, 0x1B1) >> 16) & 0x7F;
    EXPECT_EQ(readout, static_cast<unsigned>(p.tjMaxC - s.sensorC));
    EXPECT_EQ(m.readPhysical(0xFED10000 + 0x5978, 4), static_cast<std::uint64_t>(std::lround(s.sensorC)));
}

TEST(PowerModel, ThermalLimitHoldsTjMax) {
    auto doc = MachineProfile::load("pellor-s").raw();
    doc["load"] = 1.0;
    doc["power"]["thermal_resistance_c_per_w"] = 2.0;  // a poor cooler
    doc["power"]["time_constant_s"] = 1.0;
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(MachineProfile::fromJson(doc, "hot"), clock);
    clock->advanceNs(30'000'000'000);
    const auto s = m.power();
    EXPECT_NEAR(s.packageC, 100.0, 1.0);
    EXPECT_NE(m.readMsr(0, 0x1B1) & 0x1, 0u);
    EXPECT_NE(m.readMsr(0, 0x690) & 0x2, 0u);
}

TEST(PowerModel, InjectedLoadAndTurboOff) {
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(fixedLoad(0.0), clock);
    m.writeMsr(0, 0x610, 0x00FFFFFF00FFFFFFull & 0x0000FFFF0000FFFFull & ~0x0000800000008000ull);
    const double idle = measure(m, *clock, 0.5);
    EXPECT_NEAR(idle, m.profile().power().idleW, 0.01);
    std::vector<double> busy(m.logicalCpuCount(), 0.0);
    busy[0] = 1.0;
    m.testAccess().setBusy(busy);
    const double one = measure(m, *clock, 0.5);
    EXPECT_NEAR(one - idle, m.profile().power().busyWPerCore, 0.01);
    EXPECT_EQ((m.readMsr(0, 0x198) >> 8) & 0xFF, m.profile().pstates().maxTurboRatio);
    m.writeMsr(0, 0x1A0, m.readMsr(0, 0x1A0) | (1ull << 38));
    clock->advanceNs(1'000'000);
    EXPECT_EQ((m.readMsr(0, 0x198) >> 8) & 0xFF, m.profile().pstates().baseRatio);
    EXPECT_EQ(m.cpuid(0, 6, 0).eax & 2, 0u);
}

TEST(PowerModel, SmallCoresOfAHybridPartDrawLess) {
    auto doc = MachineProfile::load("orvane-s").raw();
    doc["load"] = 0.0;
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(MachineProfile::fromJson(doc, "orvane-s"), clock);
    m.writeMsr(0, 0x610, 0x00FFFFFF00FFFFFFull & 0x0000FFFF0000FFFFull & ~0x0000800000008000ull);
    const double idle = measure(m, *clock, 0.5);
    std::vector<double> busy(m.logicalCpuCount(), 0.0);
    busy[0] = 1.0;  // a thread of the first big core
    m.testAccess().setBusy(busy);
    const double big = measure(m, *clock, 0.5) - idle;
    busy[0] = 0.0;
    busy[m.logicalCpuCount() - 1] = 1.0;  // the last small core
    m.testAccess().setBusy(busy);
    const double small = measure(m, *clock, 0.5) - idle;
    // A fraction of a big core's power at the ratio of each: the turbo limit of one active core of
    // its kind (MSR 0x1AD for the big cores, 0x650 for the small ones).
    const double bigRatio = static_cast<double>(m.readMsr(0, 0x1AD) & 0xFF);
    const double smallRatio = static_cast<double>(m.readMsr(0, 0x650) & 0xFF);
    ASSERT_LT(smallRatio, bigRatio);
    EXPECT_NEAR(small / big, 0.35 * smallRatio / bigRatio, 0.01);
}

TEST(PowerModel, CountersStartAtTheEpochAndAgreeWithTheTsc) {
    // A machine created a day after the epoch: busy and idle time add up to the TSC.
    auto clock = std::make_shared<ManualClock>(86'400'000'000'000);
    auto doc = MachineProfile::load("pellor-s").raw();
    doc["load"] = 1.0;
    doc["power"]["thermal_resistance_c_per_w"] = 2.0;  // held at TjMax: the slowest case to settle
    Machine m(MachineProfile::fromJson(doc, "day"), clock);
    const double tsc = static_cast<double>(m.readMsr(0, 0x10));
    const double mperf = static_cast<double>(m.readMsr(0, 0xE7));
    EXPECT_NEAR(mperf / tsc, 1.0, 1e-6);
    EXPECT_NEAR(m.power().packageC, 100.0, 0.1);
    doc["load"] = 0.5;
    Machine half(MachineProfile::fromJson(doc, "half"), clock);
    const double c1 = static_cast<double>(half.readMsr(0, 0x660)),
                 c6 = static_cast<double>(half.readMsr(0, 0x3FD)),
                 c7 = static_cast<double>(half.readMsr(0, 0x3FE)),
                 c3 = static_cast<double>(half.readMsr(0, 0x3FC));
    // Core idle (1 - 0.5)^2 of the time, split over C1, C3, C6 and C7.
    EXPECT_NEAR((c1 + c3 + c6 + c7) / tsc, 0.25, 1e-6);
}

namespace {

// Instructions per core cycle of one CPU over `seconds` (fixed counters 0 and 1).
double ipcOver(Machine& m, ManualClock& clock, unsigned cpu, double seconds) {
    const auto i0 = m.readMsr(cpu, 0x309), c0 = m.readMsr(cpu, 0x30A);
    clock.advanceNs(static_cast<std::int64_t>(seconds * 1e9));
    const auto i1 = m.readMsr(cpu, 0x309), c1 = m.readMsr(cpu, 0x30A);
    return static_cast<double>(i1 - i0) / static_cast<double>(c1 - c0);
}

}  // namespace

// A thread's IPC follows what it does: low at rest, its full IPC alone on a busy core, less
// beside a busy sibling that shares the core.
TEST(PowerModel, IpcFollowsTheBusyShareAndTheSibling) {
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(fixedLoad(0.0), clock);
    std::vector<double> busy(m.logicalCpuCount(), 0.0);
    busy[0] = 0.05;
    m.testAccess().setBusy(busy);
    const double rest = ipcOver(m, *clock, 0, 1.0);
    busy[0] = 1.0;
    m.testAccess().setBusy(busy);
    const double alone = ipcOver(m, *clock, 0, 1.0);
    busy[1] = 1.0;  // the other thread of core 0
    m.testAccess().setBusy(busy);
    const double shared = ipcOver(m, *clock, 0, 1.0);
    EXPECT_NEAR(alone, 1.5, 1e-6) << "the model's IPC of a thread alone on its core";
    EXPECT_NEAR(rest, 1.5 * (0.4 + 0.6 * 0.05), 1e-6);
    EXPECT_NEAR(shared, 1.5 / 1.6, 1e-6);
    EXPECT_GT(2 * shared, alone) << "two busy threads retire more than one";
}

// Each server package's DRAM draws what its own DIMMs and their traffic draw: the package with
// eight DIMMs more than the one with six, both above the persistent-memory DIMM's own power. Its
// cores' own work moves little memory: fully busy, a twentieth of what its channels carry at their
// peak, two reads to a write, and its DRAM draws for it.
TEST(PowerModel, ServerDramPowerFollowsThePackagesDimmsAndTraffic) {
    auto doc = MachineProfile::load("wendro").raw();
    doc["load"] = 0.0;
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(MachineProfile::fromJson(doc, "wendro"), clock);
    const double unit = std::ldexp(1.0, -static_cast<int>((m.readMsr(0, 0x606) >> 8) & 0x1F));
    const unsigned second = m.profile().threadsPerPackage();
    const auto e0 = m.readMsr(0, 0x619), f0 = m.readMsr(second, 0x619);
    clock->advanceNs(1'000'000'000);
    const double first = static_cast<double>((m.readMsr(0, 0x619) - e0) & 0xFFFFFFFF) * unit;
    const double other = static_cast<double>((m.readMsr(second, 0x619) - f0) & 0xFFFFFFFF) * unit;
    // 1.5 W a DIMM and 160 uJ a MB of its channel's 2400 MB/s read and 1200 MB/s write.
    EXPECT_NEAR(first, 8 * 1.5 + 8 * 3600 * 160e-6, 0.01);
    EXPECT_NEAR(other, 6 * 1.5 + 6 * 3600 * 160e-6, 0.01);
    EXPECT_GT(other, 3.4) << "more than one persistent-memory DIMM's own power";
    std::vector<double> busy(m.logicalCpuCount(), 0.0);
    std::fill(busy.begin(), busy.begin() + second, 1.0);  // the first package fully busy
    m.testAccess().setBusy(busy);
    const auto e1 = m.readMsr(0, 0x619), f1 = m.readMsr(second, 0x619);
    clock->advanceNs(1'000'000'000);
    const double loaded = static_cast<double>((m.readMsr(0, 0x619) - e1) & 0xFFFFFFFF) * unit;
    // A twentieth of eight channels of 25.6 GB/s.
    const double cores = 0.05 * 8 * 25600;
    EXPECT_NEAR(loaded, 8 * 1.5 + (8 * 3600 + cores) * 160e-6, 0.01);
    EXPECT_NEAR(static_cast<double>((m.readMsr(second, 0x619) - f1) & 0xFFFFFFFF) * unit, other, 0.01)
        << "the idle package keeps its own";
    EXPECT_NEAR(m.testAccess().memoryTraffic(0, 0, 0)[0], 2400.0 + cores * 2 / 3 / 8, 1e-6);
    EXPECT_NEAR(m.testAccess().memoryTraffic(0, 0, 0)[1], 1200.0 + cores / 3 / 8, 1e-6);
    EXPECT_NEAR(m.testAccess().memoryTraffic(1, 0, 0)[0], 2400.0, 1e-6);
    EXPECT_NEAR(m.testAccess().dramW(0), loaded, 0.01);
}

// A client part's DRAM, with no model of its DIMMs, draws `dram_w` at rest and the energy of the
// traffic its cores move on top: with every CPU busy a twentieth of `memory_peak_mbps`.
TEST(PowerModel, ClientDramPowerFollowsThePackagesLoad) {
    auto doc = MachineProfile::load("orvane-s").raw();
    doc["load"] = 0.0;
    doc["model"]["dram_w"] = 2.5;
    auto clock = std::make_shared<ManualClock>(0);
    Machine m(MachineProfile::fromJson(doc, "orvane-s"), clock);
    const double unit = std::ldexp(1.0, -static_cast<int>((m.readMsr(0, 0x606) >> 8) & 0x1F));
    const auto joulesOverASecond = [&] {
        const auto before = m.readMsr(0, 0x619);
        clock->advanceNs(1'000'000'000);
        return static_cast<double>((m.readMsr(0, 0x619) - before) & 0xFFFFFFFF) * unit;
    };
    EXPECT_NEAR(joulesOverASecond(), 2.5, 0.01) << "at rest";
    std::vector<double> busy(m.logicalCpuCount(), 0.0);
    std::fill(busy.begin(), busy.begin() + static_cast<std::ptrdiff_t>(busy.size() / 2), 1.0);
    m.testAccess().setBusy(busy);
    const double half = 2.5 + 0.05 * 76800 * 0.5 * 160e-6;
    EXPECT_NEAR(joulesOverASecond(), half, 0.01) << "half the CPUs busy";
    EXPECT_NEAR(m.testAccess().dramW(0), half, 0.01);
    std::fill(busy.begin(), busy.end(), 1.0);
    m.testAccess().setBusy(busy);
    EXPECT_NEAR(joulesOverASecond(), 2.5 + 0.05 * 76800 * 160e-6, 0.01) << "every CPU busy";
}

namespace {

// A profile under a fixed load on every logical CPU.
MachineProfile loaded(const std::string& name, double load) {
    auto doc = MachineProfile::load(name).raw();
    doc["load"] = load;
    return MachineProfile::fromJson(doc, name);
}

// The power of the package of `cpu` over `seconds`, from its energy counter.
double measurePackage(Machine& m, ManualClock& clock, unsigned cpu, double seconds) {
    const auto e0 = m.readMsr(cpu, 0x611);
    clock.advanceNs(static_cast<std::int64_t>(seconds * 1e9));
    const auto e1 = m.readMsr(cpu, 0x611);
    return static_cast<double>((e1 - e0) & 0xFFFFFFFFu) * energyUnit(m) / seconds;
}

// PL1 and PL2 in watts (1/8 W units), their enable bits set, every other bit as it was.
std::uint64_t withLimits(std::uint64_t old, double pl1W, double pl2W) {
    const auto units = [](double w) { return static_cast<std::uint64_t>(std::lround(w * 8.0)); };
    return (old & ~0x0000FFFF0000FFFFull) | units(pl1W) | (1ull << 15) | (units(pl2W) << 32) | (1ull << 47);
}

double graphicsMhz(Machine& m) {
    return static_cast<double>((m.readPhysical(0xFED10000 + 0x5948, 4) >> 11) & 0x1FF) * 100.0 / 6.0;
}

std::uint64_t gttmBar(Machine& m) {
    return (std::uint64_t{m.readPciConfig(0, 2, 0, 0x14, 4)} << 32) |
           (m.readPciConfig(0, 2, 0, 0x10, 4) & ~0xFull);
}

}  // namespace

// Under full load with PL1 at half the TDP, a graphics load finds the cores at their lowest ratio
// on these parts: the graphics give way down to their lowest clock (550 MHz) until the package is
// at PL1, and their limit reasons (MSR 0x6B0, GTTMBAR 0x138184) say PL1 while they are held. Where
// even both floors ask more than PL1, the package stays at the floors: the cores' and the
// graphics' own.
TEST(PowerModel, AtTheCoresFloorTheGraphicsGiveWayToPl1) {
    struct Case {
        const char* profile;
        double pl1W;
        const char* packageW;  // settled, to a tenth of a watt
        const char* graphicsMhz;
    };
    for (const Case& c : {Case{"quillet-p", 14.0, "14.0", "883"}, Case{"quillet-m", 7.5, "9.4", "550"},
                          Case{"rennic-m", 8.5, "9.5", "550"}, Case{"pellor-hx", 27.5, "27.5", "1750"}}) {
        SCOPED_TRACE(c.profile);
        auto clock = std::make_shared<ManualClock>(0);
        Machine m(loaded(c.profile, 1.0), clock);
        const auto old = m.readMsr(0, 0x610);
        const double pl2W = static_cast<double>((old >> 32) & 0x7FFF) / 8.0;
        m.writeMsr(0, 0x610, withLimits(old, c.pl1W, pl2W));
        clock->advanceNs(60'000'000'000);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        char pl1[32];
        std::snprintf(pl1, sizeof pl1, "%.1f", c.pl1W);
        EXPECT_STREQ(text, pl1) << "the cores alone are held at PL1";
        // Without graphics work the graphics are not held.
        EXPECT_EQ(m.readMsr(0, 0x6B0) & 0xFFFF, 0u);
        m.testAccess().setGraphicsBusy(1.0);
        clock->advanceNs(10'000'000'000);
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, c.packageW);
        std::snprintf(text, sizeof text, "%.0f", graphicsMhz(m));
        EXPECT_STREQ(text, c.graphicsMhz);
        const bool held = std::string(c.graphicsMhz) != "1750";
        const std::uint64_t pl1Bit = held ? 1u << 10 : 0u;
        EXPECT_EQ(m.readMsr(0, 0x6B0) & 0xFFFF, pl1Bit);
        EXPECT_EQ(m.readPhysical(gttmBar(m) + 0x138184, 4) & 0xFFFF, pl1Bit);
        EXPECT_EQ(m.readMsr(0, 0x690) & 0xFFFF, 1u << 10) << "the cores are held by PL1";
        // The graphics' own work ends: they are no longer held; the log bit stays until cleared.
        m.testAccess().setGraphicsBusy(0.0);
        clock->advanceNs(1'000'000'000);
        EXPECT_EQ(m.readMsr(0, 0x6B0) & 0xFFFF, 0u);
        EXPECT_EQ(m.readMsr(0, 0x6B0) & (1u << 26), pl1Bit << 16);
    }
}

// A PL1 lowered below what the package draws takes hold at once, also while the package still
// spends its turbo budget (a load started seconds ago, the window's average far below it), and
// whichever half of the register is written first; the other package keeps its own limits.
TEST(PowerModel, ALoweredPl1TakesHoldAtOnceMidBurst) {
    struct Case {
        const char* profile;
        double pl1W, pl2W;
        bool pl2First;
        const char* before;  // package 0 in the second before the change
        const char* after;   // in the second after it
    };
    for (const Case& c : {Case{"wendro", 100.0, 120.0, false, "205.7", "100.0"},
                          Case{"wendro", 100.0, 120.0, true, "205.7", "100.0"},
                          Case{"wendro-groups-40-24", 102.5, 256.25, false, "205.7", "102.5"},
                          Case{"pellor-s", 32.5, 81.25, false, "69.8", "32.5"}}) {
        SCOPED_TRACE(std::string(c.profile) + (c.pl2First ? ", PL2 first" : ""));
        auto clock = std::make_shared<ManualClock>(0);
        Machine m(loaded(c.profile, 1.0), clock);
        clock->advanceNs(9'000'000'000);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, c.before) << "a full load spends its budget at first";
        const auto old = m.readMsr(0, 0x610);
        const auto wanted = withLimits(old, c.pl1W, c.pl2W);
        const std::uint64_t low = 0xFFFFFFFFull, high = ~low;
        if (c.pl2First) m.writeMsr(0, 0x610, (old & low) | (wanted & high));
        m.writeMsr(0, 0x610, (m.readMsr(0, 0x610) & high) | (wanted & low));
        if (!c.pl2First) m.writeMsr(0, 0x610, (m.readMsr(0, 0x610) & low) | (wanted & high));
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, c.after);
        if (m.profile().packages() > 1) {
            const unsigned other = m.logicalCpuCount() - 1;
            std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, other, 1.0));
            EXPECT_STREQ(text, c.before) << "the other package keeps its limits";
        }
    }
}

// After minutes at a low PL1, limits raised again find the window's average far below the new
// PL1: the package runs above it (at its demand, or PL2 where that asks more) for most of a window,
// then PL1 holds again.
TEST(PowerModel, RaisedLimitsAfterALowPl1GiveTimeAbovePl1) {
    struct Case {
        const char* profile;
        const char* burst;  // the package in the first second after the raise
        int atLeastS;       // seconds above PL1 at least
    };
    for (const Case& c : {Case{"pellor-s", "69.8", 20}, Case{"orvane-s", "81.2", 20}}) {
        SCOPED_TRACE(c.profile);
        auto clock = std::make_shared<ManualClock>(0);
        Machine m(loaded(c.profile, 1.0), clock);
        clock->advanceNs(60'000'000'000);
        const auto old = m.readMsr(0, 0x610);
        const double pl1W = static_cast<double>(old & 0x7FFF) / 8.0;
        m.writeMsr(0, 0x610, withLimits(old, pl1W / 2, pl1W / 2 * 1.25));
        for (int s = 0; s < 180; ++s) measurePackage(m, *clock, 0, 1.0);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, "32.5");
        m.writeMsr(0, 0x610, old);
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, c.burst);
        int above = 1;
        while (above < 120 && measurePackage(m, *clock, 0, 1.0) > pl1W + 0.05) ++above;
        EXPECT_GE(above, c.atLeastS);
        EXPECT_LE(above, 29) << "at most the window (28 s)";
        std::snprintf(text, sizeof text, "%.1f", measurePackage(m, *clock, 0, 1.0));
        EXPECT_STREQ(text, "65.0");
    }
}

// The server profiles' core limit reasons (0x64F) carry PL1 and PL2 in bits 8 and 9, which the
// monitor reads as "RAPL PL1" and "RAPL PL2" (shifted by two), never bit 10 ("Max Turbo Limit").
TEST(PowerModel, ServerCoreLimitReasonsSayPl1InBit8) {
    for (const char* name : {"wendro", "wendro-80", "wendro-groups-40-24", "wendro-384"}) {
        SCOPED_TRACE(name);
        auto clock = std::make_shared<ManualClock>(0);
        Machine m(loaded(name, 1.0), clock);
        for (int second = 0; second < 90; ++second) measurePackage(m, *clock, 0, 1.0);
        ASSERT_TRUE(m.power().pl1Clipping);
        EXPECT_EQ(m.readMsr(0, 0x64F) & 0xFFFF, 1u << 8);
    }
}

namespace {

// The platform's power over `seconds`, from its energy counter (MSR 0x64D).
double measurePlatform(Machine& m, ManualClock& clock, double seconds) {
    const auto e0 = m.readMsr(0, 0x64D);
    clock.advanceNs(static_cast<std::int64_t>(seconds * 1e9));
    const auto e1 = m.readMsr(0, 0x64D);
    return static_cast<double>((e1 - e0) & 0xFFFFFFFFu) * energyUnit(m) / seconds;
}

// MSR_SYSTEM_POWER_LIMIT: PL1 (1/8 W) with its window 2^Y x (1 + Z/4) time units, PL2, and
// their enable bits.
std::uint64_t platformLimits(double pl1W, bool pl1On, unsigned y, unsigned z, double pl2W, bool pl2On) {
    const auto units = [](double w) { return static_cast<std::uint64_t>(std::lround(w * 8.0)); };
    return units(pl1W) | std::uint64_t{pl1On} << 15 | std::uint64_t{y} << 17 | std::uint64_t{z} << 22 |
           units(pl2W) << 32 | std::uint64_t{pl2On} << 47;
}

std::string watts(double w) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", w);
    return text;
}

}  // namespace

// The platform's limits (MSR 0x65C) hold the platform, the package and the platform's rest beside
// it (8 W), by lowering the package: PL1 averaged over its own window once its budget is spent, PL2
// at once; a PL1 lowered below what the platform draws takes hold at once. The package's limit
// reasons say PL1 or PL2, the bits the platform's limits share with the package's. Cleared enable
// bits give the package back to its own limits.
TEST(PowerModel, ThePlatformLimitsHoldThePlatformThroughThePackage) {
    struct Case {
        const char* profile;
        const char* what;
        std::uint64_t limits;
        bool fromStart;         // written before the load's first step, else after a minute of it
        const char* first;      // platform and package in the second after the write
        const char* settled;    // a minute later
        std::uint32_t reasons;  // MSR 0x690 bits 15:0 then
        int aboveS;             // whole seconds of that minute with the platform above 40 W
    };
    const Case cases[] = {
        {"pellor-s", "PL1 40 W, 1 s", platformLimits(40, true, 10, 0, 0, false), false, "40.0 32.0",
         "40.0 32.0", 1u << 10, 0},
        {"orvane-s", "PL1 40 W, 1 s", platformLimits(40, true, 10, 0, 0, false), false, "40.0 32.0",
         "40.0 32.0", 1u << 10, 0},
        {"pellor-s", "PL2 50 W", platformLimits(0, false, 0, 0, 50, true), false, "50.0 42.0", "50.0 42.0",
         1u << 11, 60},
        {"pellor-s", "PL1 40 W over 28 s, PL2 60 W", platformLimits(40, true, 14, 3, 60, true), true,
         "60.0 52.0", "40.0 32.0", 1u << 10, 27},
        {"orvane-s", "PL1 40 W over 28 s, PL2 60 W", platformLimits(40, true, 14, 3, 60, true), true,
         "60.0 52.0", "40.0 32.0", 1u << 10, 27},
        {"pellor-s", "both off", platformLimits(40, false, 10, 0, 50, false), false, "73.0 65.0", "73.0 65.0",
         1u << 10, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + ", " + c.what);
        auto clock = std::make_shared<ManualClock>(0);
        Machine m(loaded(c.profile, 1.0), clock);
        if (!c.fromStart) clock->advanceNs(60'000'000'000);
        m.writeMsr(0, 0x65C, c.limits);
        const double platform = measurePlatform(m, *clock, 1.0);
        EXPECT_EQ(watts(platform) + " " + watts(m.power().packageW), c.first);
        int above = 0;
        for (int s = 0; s < 60; ++s) above += measurePlatform(m, *clock, 1.0) > 40.05 ? 1 : 0;
        EXPECT_EQ(above, c.aboveS) << "whole seconds above 40 W";
        EXPECT_EQ(watts(measurePlatform(m, *clock, 1.0)) + " " + watts(m.power().packageW), c.settled);
        EXPECT_EQ(m.readMsr(0, 0x690) & 0xFFFF, c.reasons);
        // Cleared again, the package runs to its own limits: PL1 65 W after its burst.
        m.writeMsr(0, 0x65C, 0);
        for (int s = 0; s < 60; ++s) measurePlatform(m, *clock, 1.0);
        EXPECT_EQ(watts(measurePlatform(m, *clock, 1.0)) + " " + watts(m.power().packageW), "73.0 65.0");
    }
}
