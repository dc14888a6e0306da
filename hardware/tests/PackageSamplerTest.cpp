// The per-package sampler over the simulated machine in process, on a clock the test moves: track
// updates, the passes against the machine's model, failed reads and counter programming.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hardware/CpuGenerations.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineTestAccess.h"
#include "sdk/plexa/PlexaDevice.h"

namespace vorn {
namespace {

using test::SimulatedPackage;
using test::SlowDevice;

TEST(SampleRecordsTest, InitialValues) {
    const CPUCoreSamples core;
    EXPECT_EQ(core.frequency, 0) << "nothing measured yet";
    EXPECT_FALSE(core.frequencyMeasured);
    EXPECT_EQ(core.minFrequency, 1e10);
    EXPECT_EQ(core.minUtilisation, 100.0);
    EXPECT_EQ(core.minTemperature, 200);
    EXPECT_EQ(core.freqTscTrack.minimum, 1e10);
    EXPECT_EQ(core.thermalBits.thermalStatus, (Triple<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(core.thermalBits.criticalTemperature, (Triple<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(core.thermalBits.prochotLog, (Triple<std::int32_t>{0, 0, 0}));
    const CPUExtSamples package;
    EXPECT_TRUE(package.cores.empty());
    EXPECT_EQ(package.packageVoltage, (Triple<double>{0, 10.0, 0}));
    EXPECT_EQ(package.packageTemperature, (Triple<std::int32_t>{0, 200, 0}));
    EXPECT_EQ(package.packageDts, (Triple<std::int32_t>{0, 200, 0}));
}

class UpdateTrackTest : public ::testing::Test {
  protected:
    SimulatedPackage machine{"pellor-s"};
    std::unique_ptr<PackageSampler> sampler = machine.sampler(0, false);
    const double units = sampler->getCpu()->getPkgEnergyUnits();  // counts per joule
    const double tscHz = 3e9;                                     // base ratio 30 x 100 MHz
};

TEST_F(UpdateTrackTest, EachKindAgainstTheTimeThatPassed) {
    struct Case {
        const char* what;
        std::int32_t kind;
        std::uint64_t first, second;
        std::int64_t ms;  // between the two updates
        double startRate;
        double rate, delta;
    };
    const double w1000 = 1000.0 * 16384.0;
    const Case cases[] = {
        {"energy wraps at 32 bits", 1, 0xFFFFFFFFull - 255, 256, 1000, 7, 512 / 16384.0, 512},
        {"1000.0 W is kept", 1, 0, static_cast<std::uint64_t>(w1000), 1000, 7, 1000.0, w1000},
        {"1000.5 W keeps the earlier rate", 1, 0, static_cast<std::uint64_t>(w1000 + 8192), 1000, 7, 7,
         w1000 + 8192},
        {"no time: the rate stays", 1, 0, 16384, 0, 7, 7, 16384},
        {"increments per second", 0, 100, 100 + 5'000'000, 500, 0, 10'000'000, 5'000'000},
        {"64-bit counters wrap", 0, ~std::uint64_t{0} - 9, 5, 1000, 0, 15, 15},
        {"no time: the rate stays", 0, 0, 1000, 0, 3, 3, 1000},
        {"residency of TSC ticks", 2, 0, 750'000'000, 1000, 0, 25.0, 750'000'000},
        {"difference only", 3, 40, 100, 1000, 9, 9, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CounterTrack track;
        sampler->updateTrack(c.kind, track, c.first);
        track.rate = c.startRate;
        machine.advanceMs(c.ms);
        sampler->updateTrack(c.kind, track, c.second);
        EXPECT_DOUBLE_EQ(track.rate, c.rate);
        EXPECT_DOUBLE_EQ(track.delta, c.delta);
        EXPECT_TRUE(std::isfinite(track.rate));
        EXPECT_EQ(track.previousRaw, c.first);
        EXPECT_EQ(track.currentRaw, c.second);
        EXPECT_EQ(track.minimum, 1e10) << "never updated";
    }
}

// A register model whose counters the test sets, over the default machine's topology.
class ScriptedCpu final : public CPU {
  public:
    explicit ScriptedCpu(Topology* topology) : CPU(0, nullptr, topology) {}
    std::optional<std::uint64_t> getTsc(std::int32_t) override { return tsc; }
    std::optional<std::uint64_t> getFixedCounter(std::int32_t, std::uint32_t k) override {
        return k < 3 ? std::optional<std::uint64_t>(fixed[k]) : std::nullopt;
    }
    std::uint64_t tsc = 0;
    std::uint64_t fixed[3] = {0, 0, 0};
};

class ScriptedSamplerTest : public ::testing::Test {
  protected:
    ScriptedSamplerTest() {
        auto model = std::make_unique<ScriptedCpu>(&machine.topology);
        cpu = model.get();
        sampler = std::make_unique<PackageSampler>(0, std::move(model), nullptr, &machine.topology,
                                                   machine.clocks());
        records.cores.resize(16);
    }
    // Advances one second with the given TSC, active-cycle and instruction increments.
    void second(std::uint64_t tsc, std::uint64_t active, std::uint64_t reference,
                std::uint64_t instructions) {
        machine.advanceMs(1000);
        cpu->tsc += tsc;
        cpu->fixed[1] += active;
        cpu->fixed[2] += reference;
        cpu->fixed[0] += instructions;
    }
    SimulatedPackage machine{"pellor-s"};
    ScriptedCpu* cpu = nullptr;
    std::unique_ptr<PackageSampler> sampler;
    CPUExtSamples records;
};

TEST_F(ScriptedSamplerTest, ImplausibleFrequenciesAndIpcKeepTheEarlierValue) {
    struct Case {
        std::uint64_t tsc, active, reference, instructions;
        double frequency, ipc;
    };
    const Case cases[] = {
        {2'500'000'000, 2000, 1000, 3000, 5e9, 1.5},
        {5'000'000'000, 2000, 1000, 200'000, 1e10, 100.0},  // limits themselves are accepted
        {5'000'000'000, 2001, 1000, 300'000, 1e10, 100.0},  // above both: the earlier values stay
        {3'000'000'000, 3000, 0, 3000, 1e10, 1.0},          // no reference cycles: frequency stays
        {3'000'000'000, 1000, 1000, 500, 3e9, 0.5},
    };
    sampler->sampleCoreFrequencies(records);
    sampler->sampleCoreIpc(records);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        second(c.tsc, c.active, c.reference, c.instructions);
        sampler->sampleCoreFrequencies(records);
        sampler->sampleCoreIpc(records);
        EXPECT_DOUBLE_EQ(records.cores[0].frequency, c.frequency);
        EXPECT_DOUBLE_EQ(records.cores[0].ipc, c.ipc);
        EXPECT_TRUE(std::isfinite(records.avgFrequency));
        EXPECT_TRUE(std::isfinite(records.avgIpc));
    }
}

// The default machine as a PP0 part under a fixed load per logical processor.
const std::vector<double> kLoad = {1.0, 0.0, 0.5, 0.5, 0.25, 0.0, 0.75, 0.25,
                                   0.0, 0.0, 0.0, 0.0, 0.1,  0.1, 0.0,  0.6};

double coreBusy(double a, double b) {
    return 1 - (1 - a) * (1 - b);
}

// The model's IPC of a thread busy by `busy` beside a sibling busy by `sibling`.
double threadIpc(double busy, double sibling) {
    return 1.5 * (0.4 + 0.6 * busy) / (1 + 0.6 * sibling);
}

// 3.6 of the eight cores busy at once under that load: four active cores, whose turbo ratio limit
// (MSR 0x1AD byte 3, two ratios below the maximum of 50) the busy processors run at.
constexpr double kTurboRatio = 48;
constexpr double kTurboHz = kTurboRatio * 1e8;

class ClientSnapshotTest : public ::testing::Test {
  protected:
    SimulatedPackage machine{"pellor-s", {{"signature", "0x406E3"}, {"load", kLoad}}};
    std::unique_ptr<PackageSampler> sampler = machine.sampler();
    CPUExtSamples records = SimulatedPackage::records(*sampler);

    void twoSnapshots() {
        sampleSnapshot(*sampler, records);
        machine.advanceMs(1000);
        sampleSnapshot(*sampler, records);
    }
};

TEST_F(ClientSnapshotTest, ValuesOfTheMachinesModel) {
    twoSnapshots();
    double cores = 0;
    for (std::size_t c = 0; c < 8; ++c) cores += coreBusy(kLoad[2 * c], kLoad[2 * c + 1]);
    ASSERT_EQ((machine.machine().readMsr(0, 0x1AD) >> 24) & 0xFF, kTurboRatio);
    const double pp0 = cores * 8.94 * kTurboRatio / 50;
    EXPECT_NEAR(records.pkgEnergyTrack.rate, 4.0 + pp0, 0.01);
    EXPECT_NEAR(records.pp0EnergyTrack.rate, pp0, 0.01);
    EXPECT_NEAR(records.uncorePowerTrack.rate, 4.0, 0.02);
    double pkgC0 = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const CPUCoreSamples& r = records.cores[i];
        EXPECT_NEAR(r.utilisation, 100 * kLoad[i], 1e-6);
        EXPECT_NEAR(r.c0Track.rate, 100 * kLoad[i], 1e-6);
        if (kLoad[i] > 0) {
            EXPECT_NEAR(r.frequency, kTurboHz, 1.0);
            EXPECT_NEAR(r.ipc, threadIpc(kLoad[i], kLoad[i ^ 1]), 1e-6);  // whole counts
        } else {
            EXPECT_EQ(r.frequency, 0) << "an idle processor ran no cycles: nothing measured";
            EXPECT_EQ(r.ipc, 0) << "no instructions: counters re-enabled, IPC 0";
        }
        // Core C6 is 60 % of the core's idle time; C1 the rest of what is neither C0 nor C6.
        const double idle = 100 * (1 - coreBusy(kLoad[i & ~1u], kLoad[i | 1u]));
        EXPECT_NEAR(records.cores[i / 2].c6Track.rate, 0.6 * idle, 1e-6);
        EXPECT_NEAR(r.c0Track.rate + r.c1Track.rate + records.cores[i / 2].c6Track.rate, 100.0, 1e-9);
        if (i % 2 == 1) pkgC0 += (100 * kLoad[i - 1] + 100 * kLoad[i]) / 2;
    }
    EXPECT_NEAR(records.cores[6].pairUtilisation, 50.0, 1e-6) << "threads 6 and 7 averaged";
    EXPECT_NEAR(records.cores[7].pairUtilisation, 25.0, 1e-6) << "the second thread keeps its own";
    EXPECT_NEAR(records.cores[0].pairFrequency, kTurboHz, 1.0) << "the idle thread has no frequency to add";
    double load = 0;
    for (double l : kLoad) load += l;
    EXPECT_NEAR(records.avgUtilisation, 100 * load / 16, 1e-6);
    EXPECT_NEAR(records.pkgC0, pkgC0 / 8, 1e-6);
    EXPECT_GT(records.avgTemperature, 25.0);
    EXPECT_NEAR(records.avgDtsReadout + records.avgTemperature, 100.0, 1e-9);
    EXPECT_EQ(records.packageTemperature.minimum, 200) << "never updated";
}

// A processor asleep since the start has no frequency: it shows none and leaves the averages of its
// core and package to the processors that ran. Once measured, it keeps its last measurement.
TEST_F(ClientSnapshotTest, AProcessorAsleepFromTheStartShowsNoFrequencyAndLiftsNoAverage) {
    twoSnapshots();
    const auto frequency = [&](std::size_t i) { return records.cores[i].frequency; };
    const auto pair = [&](std::size_t i) { return records.cores[i].pairFrequency; };
    for (std::size_t i : {1u, 5u, 8u, 9u, 10u, 11u, 14u}) EXPECT_EQ(frequency(i), 0) << i;
    EXPECT_NEAR(pair(0), kTurboHz, 1e3) << "thread 1 slept";
    EXPECT_EQ(pair(8), 0) << "core 4: both threads slept";
    EXPECT_NEAR(pair(14), kTurboHz, 1e3) << "core 7: thread 14 slept";
    EXPECT_NEAR(records.avgFrequency, kTurboHz, 1e3);
    EXPECT_NEAR(records.maxFrequency, kTurboHz, 1e3);

    // Processor 9 runs for a second, then sleeps again.
    std::vector<double> load = kLoad;
    load[9] = 0.5;
    machine.machine().testAccess().setBusy(load);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_NEAR(frequency(9), kTurboHz, 1e3);
    EXPECT_NEAR(pair(8), kTurboHz, 1e3);
    machine.machine().testAccess().setBusy(kLoad);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_NEAR(frequency(9), kTurboHz, 1e3) << "the last measurement stays";
    EXPECT_NEAR(records.avgFrequency, kTurboHz, 1e3);
}

TEST(IdleSnapshotTest, AMachineAsleepSinceTheStartHasNoAverageFrequency) {
    SimulatedPackage machine{"pellor-s", {{"signature", "0x406E3"}, {"load", 0.0}}};
    const auto sampler = machine.sampler();
    CPUExtSamples records = SimulatedPackage::records(*sampler);
    sampleSnapshot(*sampler, records);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_EQ(records.avgFrequency, 0);
    EXPECT_EQ(records.maxFrequency, 0);
    for (const CPUCoreSamples& r : records.cores) EXPECT_EQ(r.pairFrequency, 0);
}

TEST_F(ClientSnapshotTest, AFailedReadLeavesItsTrackUntouched) {
    twoSnapshots();
    const CounterTrack energy = records.pkgEnergyTrack;
    const double voltage = records.cores[0].voltage;
    machine.machine().testAccess().failMsr(0x611, true);
    machine.machine().testAccess().failMsr(0x198, true);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_EQ(records.pkgEnergyTrack.currentRaw, energy.currentRaw);
    EXPECT_EQ(records.pkgEnergyTrack.currentTime, energy.currentTime);
    EXPECT_EQ(records.pkgEnergyTrack.rate, energy.rate);
    EXPECT_EQ(records.cores[0].voltage, voltage);
    machine.machine().testAccess().failMsr(0x611, false);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_NEAR(records.pkgEnergyTrack.rate, energy.rate, 0.01) << "measured over both seconds";
}

TEST_F(ClientSnapshotTest, ReenablingStoppedCountersClearsNoneOfThem) {
    twoSnapshots();
    // Logical processor 1 is idle: its IPC pass finds no instructions and re-enables its
    // counters, but the cycle counters of the frequency and utilisation passes run on.
    const std::uint64_t cycles = machine.machine().readMsr(0, 0x30A);
    const std::uint64_t reference = machine.machine().readMsr(0, 0x30B);
    sampler->sampleCoreIpc(records);
    EXPECT_GE(machine.machine().readMsr(0, 0x30A), cycles);
    EXPECT_GE(machine.machine().readMsr(0, 0x30B), reference);
    machine.advanceMs(1000);
    sampleSnapshot(*sampler, records);
    EXPECT_NEAR(records.cores[0].frequency, kTurboHz, 1.0);
    EXPECT_NEAR(records.cores[0].utilisation, 100.0, 1e-6);
}

TEST_F(ClientSnapshotTest, RequestsPerSnapshotStayLinearWithIdleProcessors) {
    twoSnapshots();
    machine.advanceMs(1000);
    const std::uint64_t before = machine.device.requests, registersBefore = machine.device.registers;
    sampleSnapshot(*sampler, records);
    // Per logical processor each counter once, whichever passes share it: the time stamp, fixed
    // counters 0, 1 and 2 and MPERF; per core: voltage, thermal status, C6; per package: voltage,
    // two energies and the time stamp that times them, thermal status twice, two package C-states,
    // the uncore ratio; and six to re-enable each of the seven idle processors' counters, for that
    // processor alone.
    EXPECT_EQ(machine.device.registers - registersBefore, 16u * 5 + 8u * 3 + 9 + 7u * 6);
    // Every processor's time stamp and other counters, with each core's C6, come in one request;
    // each other per-core register of every core in one more; the two energies with their time
    // stamp in one.
    EXPECT_EQ(machine.device.requests - before, 1u + 2 + 7 + 7u * 6);
}

TEST(ServerSnapshotTest, EachPackageSamplesItsOwnProcessors) {
    std::vector<double> load(64, 0.2);
    for (std::size_t i = 0; i < 32; ++i) load[i] = 0.8;
    SimulatedPackage machine("wendro", {{"load", load}});
    auto first = machine.sampler(0);
    auto second = machine.sampler(1);
    EXPECT_EQ(second->getCpu()->getOsThreadForCore(0), 32);
    CPUExtSamples r0 = SimulatedPackage::records(*first), r1 = SimulatedPackage::records(*second);
    for (int i = 0; i < 2; ++i) {
        sampleSnapshot(*first, r0);
        sampleSnapshot(*second, r1);
        machine.advanceMs(1000);
    }
    sampleSnapshot(*first, r0);
    sampleSnapshot(*second, r1);
    EXPECT_NEAR(r0.avgUtilisation, 80.0, 1e-6);
    EXPECT_NEAR(r1.avgUtilisation, 20.0, 1e-6);
    EXPECT_NEAR(r0.avgIpc, 2 * threadIpc(0.8, 0.8), 1e-9) << "the core's IPC is the sum of its two threads'";
    EXPECT_NEAR(r1.cores[0].pairIpc, 2 * threadIpc(0.2, 0.2), 1e-9);
    EXPECT_NEAR(r1.cores[1].pairIpc, threadIpc(0.2, 0.2), 1e-9);
    // Per-core residencies: this generation's cores idle in C1 (a tenth of the idle time) and C6
    // (the rest) alone, so its C0, 100 - C1 - C6, is the cores' busy time.
    const double idle0 = 100 * (1 - coreBusy(0.8, 0.8)), idle1 = 100 * (1 - coreBusy(0.2, 0.2));
    EXPECT_NEAR(r0.pkgC1, 0.1 * idle0, 1e-6);
    EXPECT_NEAR(r1.pkgC1, 0.1 * idle1, 1e-6);
    EXPECT_NEAR(r1.avgCoreC6, 0.9 * idle1, 1e-6);
    EXPECT_NEAR(r1.pkgC0 + r1.pkgC1 + r1.avgCoreC6, 100.0, 1e-9);
    EXPECT_NEAR(r0.pkgC0, 100 - idle0, 1e-6) << "C0 is the cores' utilisation";
    EXPECT_NEAR(r1.pkgC0, 100 - idle1, 1e-6) << "C0 is the cores' utilisation";
    for (std::size_t c = 0; c < 16; ++c) EXPECT_NEAR(r1.cores[c].c0Track.rate, 100 - idle1, 1e-6) << c;
    EXPECT_EQ(machine.machine().readMsr(40, 0x38F), 0xF0000000Full);
}

// The turbo ratio limit of `active` cores as the package reports it (MSR 0x1AD ratios, 0x1AE the
// active-core count of each group).
double turboLimitHz(platform::Machine& machine, unsigned cpu, unsigned active) {
    const std::uint64_t ratios = machine.readMsr(cpu, 0x1AD), counts = machine.readMsr(cpu, 0x1AE);
    for (unsigned g = 0; g < 8; ++g) {
        if (active <= ((counts >> (8 * g)) & 0xFF))
            return static_cast<double>((ratios >> (8 * g)) & 0xFF) * 1e8;
    }
    return static_cast<double>(ratios >> 56) * 1e8;
}

// Five snapshots a second apart whose requests take 0.1 ms and 2 ms in turn; `check`(n) after
// snapshot n.
template <class Check>
void unevenSnapshots(SimulatedPackage& machine, PackageSampler& sampler, CPUExtSamples& records,
                     Check check) {
    SlowDevice device(machine.clock);
    const std::int64_t latencies[] = {100'000, 2'000'000, 100'000, 2'000'000, 100'000};
    for (std::size_t n = 0; n < std::size(latencies); ++n) {
        SCOPED_TRACE(n);
        device.latencyNs = latencies[n];
        sampleSnapshot(sampler, records);
        machine.advanceMs(1000);
        check(n);
    }
}

// Requests that take 0.1 ms in one snapshot and 2 ms in the next: every ratio of two deltas still
// covers one interval, so IPC and residencies follow the machine, no residency is negative and no
// frequency goes above the highest turbo frequency; a rate shows only from the second snapshot on.
TEST(UnevenRequestsTest, RatiosCoverOneIntervalWhateverTheRequestsCost) {
    // Core 0 (processors 0 and 1) busy, every other core idle.
    std::vector<double> load(64, 0.0);
    load[0] = load[1] = 1.0;
    SimulatedPackage machine("wendro", {{"load", load}});
    const auto sampler = machine.sampler(0);
    CPUExtSamples records = SimulatedPackage::records(*sampler);
    constexpr double kMaxTurboHz = 3800e6;
    ASSERT_DOUBLE_EQ(turboLimitHz(machine.machine(), 0, 1), kMaxTurboHz);
    unevenSnapshots(machine, *sampler, records, [&](std::size_t n) {
        if (n == 0) {
            EXPECT_FALSE(records.frequencyMeasured || records.utilisationMeasured || records.ipcMeasured ||
                         records.c0Measured || records.pkgEnergyTrack.measured)
                << "nothing to measure over yet";
            EXPECT_FALSE(records.cores[0].frequencyMeasured);
            EXPECT_FALSE(records.cores[0].c0Track.measured);
            return;
        }
        const CPUCoreSamples& busy = records.cores[0];
        ASSERT_TRUE(busy.frequencyMeasured && busy.ipcMeasured && busy.c0Track.measured);
        EXPECT_LE(busy.frequency, kMaxTurboHz * (1 + 1e-9));
        EXPECT_NEAR(busy.frequency, kMaxTurboHz, 0.01 * kMaxTurboHz);
        EXPECT_NEAR(busy.pairIpc, 2 * threadIpc(1.0, 1.0), 0.01) << "the sum of both threads'";
        EXPECT_NEAR(busy.c0Track.rate, 100.0, 0.5);
        for (std::size_t c = 1; c < 16; ++c) {
            const CounterTrack& c0 = records.cores[c].c0Track;
            ASSERT_TRUE(c0.measured) << c;
            EXPECT_GE(c0.rate, 0.0) << c;
            EXPECT_LE(c0.rate, 0.5) << c;
            EXPECT_NEAR(records.cores[c].c1Track.rate, 10.0, 0.1) << c;
        }
        EXPECT_GE(records.pkgC0, 0.0);
    });
}

// Every thread of a package runs at one clock, the limit of its active cores; requests cost 0.1 ms
// in one snapshot and 2 ms in the next. The package's time stamps are timed by the request that
// read them, and each thread's active and reference cycles come from one moment, so every thread
// reads that clock within 0.2 % and none reads above it, with either pair of reference counters.
TEST(UnevenRequestsTest, ThreadsAtOneClockAgreeWithinAFifthOfAPercent) {
    struct Case {
        const char* profile;
        std::int32_t package;
        double load;      // every logical processor's busy share
        unsigned active;  // the cores that load keeps active at once
        std::int32_t source;
    };
    const Case cases[] = {
        {"wendro", 0, 1.0, 16, PackageSampler::kSourceAperfMperf},
        {"wendro", 1, 1.0, 16, PackageSampler::kSourceFixedCounters},
        {"wendro", 0, 0.1, 3, PackageSampler::kSourceAperfMperf},  // 16 x 0.19 cores: three
        {"wendro-384", 3, 1.0, 48, PackageSampler::kSourceAperfMperf},
        {"wendro-384", 2, 0.1, 9, PackageSampler::kSourceFixedCounters},  // 48 x 0.19 cores: nine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " package " + std::to_string(c.package) + " load " +
                     std::to_string(c.load));
        SimulatedPackage machine(c.profile, {{"load", c.load}});
        const auto sampler = machine.sampler(c.package);
        sampler->setCounterSource(c.source);
        CPUExtSamples records = SimulatedPackage::records(*sampler);
        const double limit =
            turboLimitHz(machine.machine(), sampler->getCpu()->getOsThreadForCore(0), c.active);
        unevenSnapshots(machine, *sampler, records, [&](std::size_t n) {
            if (n == 0) return;
            double low = 1e12, high = 0;
            for (std::size_t i = 0; i < sampler->getCpu()->getPackageLogicalProcessorCount(); ++i) {
                const CPUCoreSamples& r = records.cores[i];
                ASSERT_TRUE(r.frequencyMeasured) << i;
                low = std::min(low, r.frequency);
                high = std::max(high, r.frequency);
            }
            EXPECT_LE(high, limit * 1.0005) << "above the limit of " << c.active << " active cores";
            // A full package may be held below its limit by its power limits, at one clock still.
            EXPECT_GE(low, c.load < 1.0 ? limit * 0.998 : limit * 0.5);
            EXPECT_LE((high - low) / low, 0.002) << "lowest " << low << " highest " << high;
        });
    }
}

// A request held up before its registers are read at one snapshot and after them at the next (20 ms
// and 0.1 ms; a busy host preempts where it likes): every thread still reads the clock the machine
// runs it at within 0.5 %, on hybrid parts as on two- and four-package ones. Each time stamp dates
// itself within the request that read it, so no thread's rate covers a shifted interval.
TEST(UnevenRequestsTest, ARequestHeldUpAnywhereMovesNoFrequency) {
    struct Case {
        const char* profile;
        std::int32_t package;
        double load;  // every logical processor's busy share
        std::int32_t source;
    };
    const Case cases[] = {
        {"quillet-s", 0, 0.5, PackageSampler::kSourceFixedCounters},
        {"orvane-s", 0, 0.3, PackageSampler::kSourceAperfMperf},
        {"pellor-p", 0, 0.4, PackageSampler::kSourceFixedCounters},
        {"wendro", 1, 0.5, PackageSampler::kSourceFixedCounters},
        {"wendro-384", 2, 0.2, PackageSampler::kSourceAperfMperf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " package " + std::to_string(c.package));
        SimulatedPackage machine(c.profile, {{"load", c.load}});
        const auto sampler = machine.sampler(c.package);
        sampler->setCounterSource(c.source);
        CPUExtSamples records = SimulatedPackage::records(*sampler);
        SlowDevice device(machine.clock);
        const struct {
            std::int64_t latencyNs;
            double readAt;
        } requests[] = {{100'000, 1.0}, {20'000'000, 0.0}, {100'000, 1.0}, {20'000'000, 0.0}, {100'000, 0.0}};
        for (std::size_t n = 0; n < std::size(requests); ++n) {
            SCOPED_TRACE(n);
            device.latencyNs = requests[n].latencyNs;
            device.readAt = requests[n].readAt;
            sampleSnapshot(*sampler, records);
            machine.advanceMs(1000);
            if (n == 0) continue;
            const CPU& cpu = *sampler->getCpu();
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(cpu.getPackageLogicalProcessorCount());
                 ++i) {
                const CPUCoreSamples& r = records.cores[static_cast<std::size_t>(i)];
                const std::uint64_t status =
                    machine.machine().readMsr(static_cast<unsigned>(cpu.getOsThreadForCore(i)), 0x198);
                const double runs = static_cast<double>((status >> 8) & 0xFF) * 1e8;
                ASSERT_TRUE(r.frequencyMeasured) << i;
                EXPECT_NEAR(r.frequency, runs, 0.005 * runs) << "processor " << i;
                EXPECT_NEAR(r.utilisation, 100 * c.load, 0.5) << "processor " << i;
            }
        }
    }
}

// Snapshots 200 ms apart whose requests take 0.1 ms and 20 ms in turn, as on a busy host:
// each energy is timed by the time stamp read in its own request, and both energies come from
// one, so every sample of the package power (and the core power where the package counts it)
// is the machine's steady draw (within 0.5 %), and the uncore power their difference at one
// moment.
TEST(UnevenRequestsTest, EveryPowerSampleIsTheMachinesDraw) {
    for (const auto& [profile, package] :
         {std::pair<const char*, std::int32_t>{"wendro", 0}, {"wendro-384", 1}, {"pellor-s", 0}}) {
        SCOPED_TRACE(profile);
        SimulatedPackage machine(profile, {{"load", 0.1}});
        const auto sampler = machine.sampler(package);
        CPUExtSamples records = SimulatedPackage::records(*sampler);
        const auto cpu = static_cast<unsigned>(sampler->getCpu()->getOsThreadForCore(0));
        const double units = sampler->getCpu()->getPkgEnergyUnits();
        const auto joules = [&](std::uint32_t msr) {
            return static_cast<double>(machine.machine().readMsr(cpu, msr) & 0xFFFFFFFFu) / units;
        };
        SlowDevice device(machine.clock);
        std::vector<std::pair<double, double>> samples;  // package and core watts
        const bool cores = sampler->getCpu()->hasPp0Energy();
        const double startJ = joules(0x611), startCoresJ = cores ? joules(0x639) : 0.0;
        const std::int64_t startNs = machine.clock->nowNs();
        for (int n = 0; n < 10; ++n) {
            device.latencyNs = n % 2 == 0 ? 100'000 : 20'000'000;
            sampleSnapshot(*sampler, records);
            EXPECT_EQ(records.pkgEnergyTrack.measured, n >= 1) << n;
            if (n >= 1) {
                samples.emplace_back(records.pkgEnergyTrack.rate, records.pp0EnergyTrack.rate);
                EXPECT_DOUBLE_EQ(records.uncorePowerTrack.rate,
                                 records.pkgEnergyTrack.rate - records.pp0EnergyTrack.rate);
            }
            machine.advanceMs(200);
        }
        const double seconds = static_cast<double>(machine.clock->nowNs() - startNs) / 1e9;
        const double packageW = (joules(0x611) - startJ) / seconds;
        const double coresW = cores ? (joules(0x639) - startCoresJ) / seconds : 0.0;
        ASSERT_GT(packageW, coresW);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            EXPECT_NEAR(samples[n].first, packageW, packageW * 0.005) << "sample " << n;
            if (cores) {
                EXPECT_NEAR(samples[n].second, coresW, coresW * 0.005) << "sample " << n;
            }
        }
    }
}

TEST(SamplerControlsTest, TheControlsFoundComeBackWhenTheSamplerGoes) {
    SimulatedPackage machine("pellor-s");
    for (unsigned p = 0; p < 16; ++p) {
        machine.machine().writeMsr(p, 0x38F, 0x3);
        machine.machine().writeMsr(p, 0x38D, 0x0B0);
    }
    {
        auto s = machine.sampler();
        EXPECT_EQ(machine.machine().readMsr(5, 0x38F), 0x70000000Full);
        EXPECT_EQ(machine.machine().readMsr(5, 0x38D), 0x377u);
        EXPECT_EQ(machine.machine().readMsr(5, 0x309), 0u) << "cleared at initialisation";
    }
    EXPECT_EQ(machine.machine().readMsr(5, 0x38F), 0x3u);
    EXPECT_EQ(machine.machine().readMsr(5, 0x38D), 0x0B0u);
    {
        auto s = machine.sampler(0, false);
        EXPECT_EQ(machine.machine().readMsr(5, 0x38F), 0x3u) << "controls written only when asked";
    }
    EXPECT_EQ(machine.machine().readMsr(5, 0x38D), 0x0B0u);
}

}  // namespace
}  // namespace vorn
