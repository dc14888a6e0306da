// The C-state residency library against a register fake: both algorithms for cores and the
// package, the 2 ms rule, counters that go backwards, a time-stamp delta of 0, and CPU bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "telemetry/cstate/CState.h"
#include "telemetry/cstate/CStateInternal.h"
#include "testing/RegisterFake.h"

namespace {

using telemetry::PciBdf;
using vorn::test::RegisterFake;

// Checks C-state percentages worked out by hand against what the library computes from counters in
// a register fake. The fixture resets the library and binds the fake. A case then initialises the
// library, sets counters, makes one request to start an interval, advances the fake by 2 ms and
// makes the request that computes. Time and counters stand still unless a case moves them, so the
// expected numbers are exact.
constexpr std::uint32_t kCpus = 4;

class CStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.faultStatus = 5;  // these cases see a fault passed on as 5
        // The library keeps its intervals between calls, so without the reset a case would measure
        // from the counters of the one before it.
        cstate::ResetLibraryForTesting();
        // InitCStateLib reads PCI configuration and answers 5 when that fails, so this register
        // must be in place before a case calls it. Bit 0 is the bar's enable bit.
        fake.SetPci(PciBdf(0, 0, 0), 0x48, 0xFED10001, 8);
        telemetry::BindHardware(&fake);
    }
    // The fake dies with the fixture, so the library must not keep a pointer to it.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Counters of one CPU: the time stamp and the C1, C3, C6, C7 residencies, in ticks.
    void SetCore(std::uint32_t cpu, std::uint64_t tsc, std::uint64_t c1, std::uint64_t c3, std::uint64_t c6,
                 std::uint64_t c7) {
        // A residency is the counter's ticks over the time stamp's ticks: 100 against 1000 reads
        // as 10 %.
        fake.SetMsr(0x10, tsc, cpu);
        fake.SetMsr(0x660, c1, cpu);
        fake.SetMsr(0x3FC, c3, cpu);
        fake.SetMsr(0x3FD, c6, cpu);
        fake.SetMsr(0x3FE, c7, cpu);
    }

    // The first request after start-up only starts the clock; the next one, 2 ms on, computes.
    CoreCStateResidency Core(std::int32_t algo, std::int32_t cpu) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns
        // void.
        CoreCStateResidency r{};
        EXPECT_EQ(getCoreCStateResidencyInfo(algo, cpu, &r), 1u);
        return r;
    }

    RegisterFake fake;
};

TEST_F(CStateTest, CoreAlgorithmsFromTheCounters) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    // The first computation measures from zero. Algorithms 0 and 1 report C1 as 0 and give C0 the
    // remainder, 100 - 10 - 20 - 30 = 40. Algorithm 2 also counts C1, which leaves 25. In the last
    // row the states add up to 115 %, and C0 stops at 0 instead of going negative.
    const struct {
        std::int32_t algo;
        std::uint64_t c1, c3, c6, c7;
        double C0, C1, C3, C6, C7;
    } cases[] = {
        {1, 150, 100, 200, 300, 40, 0, 10, 20, 30},
        {0, 150, 100, 200, 300, 40, 0, 10, 20, 30},
        {2, 150, 100, 200, 300, 25, 15, 10, 20, 30},
        {2, 150, 100, 200, 700, 0, 15, 10, 20, 70},
    };
    // Each row gets a CPU of its own, so its interval starts from zero. A fifth row would wrap
    // round to CPU 0, which has already been sampled.
    std::int32_t cpu = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(cpu);
        SetCore(static_cast<std::uint32_t>(cpu), 1000, c.c1, c.c3, c.c6, c.c7);
        const CoreCStateResidency first = Core(c.algo, cpu);
        EXPECT_EQ(first.C0, 0.0);  // nothing computed yet
        fake.Advance(2);
        CoreCStateResidency r{};
        // -7 cannot be a residency, so finding it afterwards shows that the library did not write
        // these fields.
        r.C2 = r.C4 = r.C5 = -7;
        ASSERT_EQ(getCoreCStateResidencyInfo(c.algo, cpu, &r), 1u);
        EXPECT_DOUBLE_EQ(r.C0, c.C0);
        EXPECT_DOUBLE_EQ(r.C1, c.C1);
        EXPECT_DOUBLE_EQ(r.C3, c.C3);
        EXPECT_DOUBLE_EQ(r.C6, c.C6);
        EXPECT_DOUBLE_EQ(r.C7, c.C7);
        EXPECT_EQ(r.C2, -7);  // untouched
        EXPECT_EQ(r.C4, -7);
        EXPECT_EQ(r.C5, -7);
        cpu = (cpu + 1) % static_cast<std::int32_t>(kCpus);
    }
}

TEST_F(CStateTest, AComputationTakesOneTimeStampForAllItsReadings) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    SetCore(1, 1000, 150, 100, 200, 300);
    Core(2, 1);
    fake.Advance(2);
    // Drops what was logged so far, so that the counts below belong to the one computation.
    fake.log.clear();
    const CoreCStateResidency r = Core(2, 1);
    EXPECT_DOUBLE_EQ(r.C0, 25.0);
    EXPECT_DOUBLE_EQ(r.C7, 30.0);
    EXPECT_EQ(fake.Count("msrr 0x10 0x1"), 1u) << "one time stamp for the four residencies";
    for (const char* counter : {"msrr 0x660 0x1", "msrr 0x3fc 0x1", "msrr 0x3fd 0x1", "msrr 0x3fe 0x1"})
        EXPECT_EQ(fake.Count(counter), 1u) << counter;
}

TEST_F(CStateTest, RequestsWithinTwoMillisecondsReadNoRegister) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    SetCore(1, 1000, 0, 100, 200, 300);
    Core(1, 1);
    fake.Advance(2);
    const CoreCStateResidency computed = Core(1, 1);
    const std::size_t reads = fake.Count("msr");
    fake.Advance(1);
    // These counters would give C0 100 % if they were read; the stored 40 % must come back
    // instead.
    SetCore(1, 5000, 0, 0, 0, 0);
    const CoreCStateResidency again = Core(1, 1);
    EXPECT_EQ(fake.Count("msr"), reads);
    EXPECT_DOUBLE_EQ(again.C0, computed.C0);
    EXPECT_DOUBLE_EQ(again.C7, 30.0);
    // Each algorithm keeps its own values and time.
    const CoreCStateResidency other = Core(2, 1);
    // This is the first request for algorithm 2 on this CPU, so it starts an interval and reports
    // 0 although algorithm 1 already has values.
    EXPECT_DOUBLE_EQ(other.C0, 0.0);
}

TEST_F(CStateTest, IntervalsBetweenReadingsAndCountersThatGoBackwards) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    SetCore(0, 1000, 0, 100, 100, 100);
    Core(1, 0);
    fake.Advance(2);
    EXPECT_DOUBLE_EQ(Core(1, 0).C0, 70.0);
    fake.Advance(2);
    SetCore(0, 2000, 0, 100, 600, 100);  // over the last 1000 ticks: C6 only, 50 %
    CoreCStateResidency r = Core(1, 0);
    EXPECT_DOUBLE_EQ(r.C6, 50.0);
    EXPECT_DOUBLE_EQ(r.C3, 0.0);
    EXPECT_DOUBLE_EQ(r.C0, 50.0);
    fake.Advance(2);
    // An impossible share also clears the starting points already stored for this CPU. C3 is read
    // before C6 and loses its starting point; C7 is read after it and keeps the new one, 100 at
    // tick 2100.
    SetCore(0, 2100, 0, 100, 900, 100);  // 300 ticks of C6 in 100: reset, reported as 0
    r = Core(1, 0);
    EXPECT_DOUBLE_EQ(r.C6, 0.0);
    fake.Advance(2);
    // C3 and C6 now count from zero, 300 / 3000 and 900 / 3000. C7 counts from its last reading,
    // (300 - 100) / (3000 - 2100).
    SetCore(0, 3000, 0, 300, 900, 300);  // measured from the counters' start again
    r = Core(1, 0);
    EXPECT_DOUBLE_EQ(r.C3, 10.0);
    EXPECT_DOUBLE_EQ(r.C6, 30.0);
    EXPECT_NEAR(r.C7, 200.0 / 900.0 * 100.0, 1e-9);  // read after the reset, so from there
}

TEST_F(CStateTest, ReadingSkewJustAboveAHundredPercentIsAHundred) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    fake.SetMsr(0x10, 10000, 0);
    // A small excess is cut to 100, unlike the 300 % above, which is dropped to 0. C1 is the
    // remainder here, so it must come out as 0 and not as -1.5.
    fake.SetMsr(0x658, 10150);  // read a moment after the time stamp: 101.5 %
    for (std::uint32_t msr : {0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632}) fake.SetMsr(msr, 0);
    PkgCStateResidency r{};
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &r), 1u);
    fake.Advance(2);
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &r), 1u);
    EXPECT_DOUBLE_EQ(r.C0, 100.0);
    EXPECT_DOUBLE_EQ(r.C1, 0.0);
}

TEST_F(CStateTest, NoTicksBetweenReadingsGivesZeroNotNaN) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    SetCore(2, 1000, 0, 100, 100, 100);
    Core(1, 2);
    fake.Advance(2);
    // Makes tick 1000 the start of the next interval, so the following computation has a
    // time-stamp delta of 0.
    Core(1, 2);
    fake.Advance(2);
    SetCore(2, 1000, 0, 150, 150, 150);  // the time stamp has not moved
    const CoreCStateResidency r = Core(1, 2);
    for (double value : {r.C0, r.C3, r.C6, r.C7}) EXPECT_FALSE(std::isnan(value));
    EXPECT_DOUBLE_EQ(r.C3, 0.0);
    // With the sleep states at 0, the remainder gives C0 everything.
    EXPECT_DOUBLE_EQ(r.C0, 100.0);
}

TEST_F(CStateTest, FailedCounterCountsAsZero) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    SetCore(3, 1000, 0, 100, 200, 300);
    // The request still succeeds. C6 loses its 20 %, which moves into C0: 100 - 10 - 30 = 60.
    fake.failingMsr.insert(0x3FD);
    Core(1, 3);
    fake.Advance(2);
    const CoreCStateResidency r = Core(1, 3);
    EXPECT_DOUBLE_EQ(r.C6, 0.0);
    EXPECT_DOUBLE_EQ(r.C0, 60.0);
}

TEST_F(CStateTest, PackageAlgorithms) {
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    fake.SetMsr(0x10, 1000, 0);
    // In the order C2, C3, C6, C7, C8, C9, C10; ticks below runs parallel to it.
    const std::uint32_t deeper[] = {0x60D, 0x3F8, 0x3F9, 0x3FA, 0x630, 0x631, 0x632};
    const std::uint64_t ticks[] = {100, 0, 200, 50, 50, 50, 50};  // 50 % in all
    for (int i = 0; i < 7; ++i) fake.SetMsr(deeper[i], ticks[i]);
    fake.SetMsr(0x658, 300);
    PkgCStateResidency r{};
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &r), 1u);
    fake.Advance(2);
    r.C4 = r.C5 = -7;
    ASSERT_EQ(getPkgCStateResidencyInfo(2, &r), 1u);
    EXPECT_DOUBLE_EQ(r.C0, 30.0);
    // C0 has a counter of its own in algorithm 2, so C1 is what remains: 100 - 30 - 50.
    EXPECT_DOUBLE_EQ(r.C1, 20.0);
    EXPECT_DOUBLE_EQ(r.C2, 10.0);
    EXPECT_DOUBLE_EQ(r.C3, 0.0);
    EXPECT_DOUBLE_EQ(r.C6, 20.0);
    EXPECT_DOUBLE_EQ(r.C7, 5.0);
    EXPECT_DOUBLE_EQ(r.C10, 5.0);
    EXPECT_EQ(r.C4, -7);
    EXPECT_EQ(fake.Count("msrr 0x10 0x0"), 1u);     // one time stamp of CPU 0 for the computation ...
    EXPECT_EQ(fake.Count("msrr 0x658 0x7f4"), 1u);  // ... the counters wherever the request runs

    PkgCStateResidency one{};
    ASSERT_EQ(getPkgCStateResidencyInfo(1, &one), 1u);
    fake.Advance(2);
    fake.SetMsr(0x10, 2000, 0);
    // Time stamp and counters double together, so the deeper states still take 50 %. Algorithm 1
    // leaves C0 at 0 and gives the other half to C1.
    for (int i = 0; i < 7; ++i) fake.SetMsr(deeper[i], 2 * ticks[i]);
    ASSERT_EQ(getPkgCStateResidencyInfo(1, &one), 1u);
    EXPECT_DOUBLE_EQ(one.C0, 0.0);  // not read by the first algorithm
    EXPECT_DOUBLE_EQ(one.C1, 50.0);
}

TEST_F(CStateTest, RefusalsAndUnknownAlgorithms) {
    CoreCStateResidency core{};
    PkgCStateResidency package{};
    EXPECT_EQ(getCoreCStateResidencyInfo(1, 0, &core), 5u);  // not initialised
    EXPECT_EQ(getPkgCStateResidencyInfo(1, &package), 5u);
    ASSERT_EQ(InitCStateLib(0, kCpus), 1u);
    EXPECT_EQ(getCoreCStateResidencyInfo(3, 0, &core), 5u);
    EXPECT_EQ(getPkgCStateResidencyInfo(-1, &package), 5u);
    // CPU numbers run from 0 to kCpus - 1, so kCpus itself is the first one refused.
    EXPECT_EQ(getCoreCStateResidencyInfo(1, static_cast<std::int32_t>(kCpus), &core), 2u);
    EXPECT_EQ(getCoreCStateResidencyInfo(1, -1, &core), 2u);
    EXPECT_EQ(getCoreCStateResidencyInfo(1, 5000, &core), 2u);
    EXPECT_EQ(getCoreCStateResidencyInfo(1, 0, nullptr), 4u);
    // All the requests above were turned down before any MSR was read.
    EXPECT_EQ(fake.Count("msr"), 0u);
    fake.failPci = true;
    EXPECT_EQ(InitCStateLib(0, kCpus), 5u);
}

}  // namespace
