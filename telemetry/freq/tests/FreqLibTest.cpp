// The frequency library over a fake system: the set-up steps, the three calculations, the
// all-CPU agreement and snapping, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "telemetry/freq/FreqInternal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/freq/tests/FakeFreqSystem.h"
#include "telemetry/pstate/PStateLib.h"
#include "testing/FakePStateSystem.h"

namespace freq_test {
namespace {

// Drives the frequency library against an in-memory system: a test stores register, PCI,
// memory-mapped and table values in the fake, starts the library, then checks statuses,
// frequencies, the library's state or the accesses the fake recorded. Values stored for kAnyCpu
// serve a CPU until it has an entry of its own. Library state outlives a single set-up, so the
// fixture resets it around a test, and loops that need a fresh start reset it per row. Turbo
// readings are increments since the CPU's previous reading or set-up, so the order of storing
// counters and calling Init matters.
constexpr std::uint32_t kPlatformInfo = 0xCE;
constexpr std::uint32_t kPerfStatus = 0x198;
// One past the largest value a 40-bit counter can hold, so the amount to add when a counter has
// wrapped.
constexpr std::uint64_t k40Bits = std::uint64_t{1} << 40;

// Builds a zeroed table and stores a field only when the whole of it fits: 76 + 4 = 80 bytes for
// the 32-bit block, 212 + 8 = 220 for the extended one. A smaller length therefore yields a table
// that lacks the field, and the argument passed for it is ignored.
std::vector<std::uint8_t> Fadt(std::size_t length, std::uint32_t pmTimerBlock, std::uint64_t extended) {
    std::vector<std::uint8_t> table(length, 0);
    if (length >= 80) std::memcpy(table.data() + 76, &pmTimerBlock, 4);
    if (length >= 220) std::memcpy(table.data() + 212, &extended, 8);
    return table;
}

// Owns both fake systems and the configuration list. The libraries are bound to the fakes by
// pointer, so the bindings must be undone before the fixture is destroyed.
class FreqLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
        freq::BindSystem(&fake_);
        pstate::BindSystem(&pstates_);
        // Maximum non-turbo ratio 24, minimum P-state ratio 8.
        fake_.msrs[{FakeFreqSystem::kAnyCpu, kPlatformInfo}] = (std::uint64_t{8} << 40) | (24u << 8);
        // An event select of 0 marks a free counter pair. The turbo control registers and counters
        // start at 0 too, so a test that stores no counters has a baseline of 0.
        for (std::uint32_t msr : {0x186u, 0x187u, 0x188u, 0x189u, 0x38Du, 0x38Fu, 0x30Au, 0x30Bu})
            fake_.msrs[{FakeFreqSystem::kAnyCpu, msr}] = 0;
        // The timer port sits in the 32-bit field and the extended field is 0; tests that measure
        // expect to see port 0x1808.
        fake_.fadt = Fadt(244, 0x1808, 0);
    }
    // The fakes are members and die with the test, so no library may keep a pointer to them.
    // Binding nullptr is also what the driver tests do to reach the real system.
    void TearDown() override {
        freq::ResetFreqLibForTesting();
        pstate::ResetPStateLibForTesting();
        freq::BindSystem(nullptr);
        pstate::BindSystem(nullptr);
    }

    // Starts the library with algorithm 1 in the given mode, optionally followed by algorithm 2.
    // The nodes are members, so the list stays valid after the call returns. It does not reset the
    // library, which lets a test observe a second initialisation on top of the first.
    HaldenStatus Init(std::int32_t mode, KeyValueNode* registers = nullptr, bool withAlgo2 = false) {
        config1_ = FreqAlgoConfig{1, mode, registers};
        config2_ = FreqAlgoConfig{2, 0, nullptr};
        node2_ = FreqAlgoNode{&config2_, nullptr};
        node1_ = FreqAlgoNode{&config1_, withAlgo2 ? &node2_ : nullptr};
        return InitFreqLib(&node1_);
    }

    // Every event select free again, as after a restart of the machine.
    void FreeEventSelects() {
        // Erasing uncovers the zeros that SetUp stored for kAnyCpu. Without this, the selects
        // programmed by an earlier Init would still look taken, and repeated set-ups in one test
        // would move from pair to pair until none was left.
        for (std::uint32_t cpu = 0; cpu < fake_.logicalCount; ++cpu)
            for (std::uint32_t msr : {0x186u, 0x187u, 0x188u, 0x189u}) fake_.msrs.erase({cpu, msr});
    }

    // Sets the turbo counters of `cpu` (core cycles, reference cycles).
    void TurboCounters(std::uint32_t cpu, std::uint64_t core, std::uint64_t reference) {
        // A pair stored before Init becomes the baseline; a pair stored afterwards gives the
        // increments. The reading is core increment / reference increment x 2400 MHz.
        fake_.msrs[{cpu, 0x30A}] = core;
        fake_.msrs[{cpu, 0x30B}] = reference;
    }

    FakeFreqSystem fake_;
    pstate_test::FakePStateSystem pstates_;
    FreqAlgoConfig config1_{}, config2_{};
    FreqAlgoNode node1_{}, node2_{};
};

// Separates the refusals: 5 for a library not yet initialised or an unknown algorithm, 2 for an
// algorithm that was not set up, 4 for a missing request or output pointer.
TEST_F(FreqLibTest, GetFrequencyRefusesBeforeSetUpAndForUnknownAlgorithms) {
    std::uint32_t mhz = 0;
    FrequencyRequest request{FREQ_CALC_NON_TURBO, 0, &mhz};
    EXPECT_EQ(GetFrequency(1, &request), 5u);  // before any InitFreqLib
    ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
    EXPECT_EQ(GetFrequency(3, &request), 5u);
    EXPECT_EQ(GetFrequency(2, &request), 2u);  // algorithm 2 was not set up
    EXPECT_EQ(GetFrequency(1, nullptr), 4u);
    FrequencyRequest noOutput{FREQ_CALC_NON_TURBO, 0, nullptr};
    EXPECT_EQ(GetFrequency(1, &noOutput), 4u);

    // A failed algorithm-1 set-up: later requests answer 2.
    fake_.failingMsrs = {0x38D};
    // No reset comes first, so the failure has to withdraw the readiness left by the earlier
    // success. A non-turbo request in turbo mode would otherwise answer 5; getting 2 shows that
    // readiness is checked before the mode.
    EXPECT_NE(Init(FREQ_MODE_TURBO), 1u);
    EXPECT_EQ(GetFrequency(1, &request), 2u);
}

TEST_F(FreqLibTest, TheModeDecidesWhichCalculationsAreAccepted) {
    struct Case {
        std::int32_t mode, calculation;
        HaldenStatus status;
    };
    // Status 5 means the mode excludes the calculation or the calculation is unknown, as with 3.
    // Mode 7 still initialises with 1, and the refusal comes at the request.
    for (const Case& c :
         {Case{FREQ_MODE_BOTH, FREQ_CALC_NON_TURBO, 1}, Case{FREQ_MODE_BOTH, FREQ_CALC_TURBO, 1},
          Case{FREQ_MODE_BOTH, FREQ_CALC_HYBRID, 1}, Case{FREQ_MODE_NON_TURBO, FREQ_CALC_TURBO, 5},
          Case{FREQ_MODE_NON_TURBO, FREQ_CALC_NON_TURBO, 1}, Case{FREQ_MODE_TURBO, FREQ_CALC_NON_TURBO, 5},
          Case{FREQ_MODE_TURBO, FREQ_CALC_TURBO, 1}, Case{FREQ_MODE_BOTH, 3, 5},
          // A mode that sets up nothing has no tables to measure with.
          Case{7, FREQ_CALC_NON_TURBO, 2}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " calculation " + std::to_string(c.calculation));
        freq::ResetFreqLibForTesting();
        FreeEventSelects();
        ASSERT_EQ(Init(c.mode), 1u);
        // Both sources are supplied for every row, 2400 MHz for a timed measurement and equal
        // increments of 1000 for turbo, so a refusal can come only from the mode and not from
        // missing data.
        fake_.QueueMhz(2400);
        TurboCounters(1, 1000, 1000);
        std::uint32_t mhz = 0;
        FrequencyRequest request{c.calculation, 1, &mhz};
        EXPECT_EQ(GetFrequency(1, &request), c.status);
    }
}

// The first CPU needs a window of three agreeing readings; each later CPU is accepted on one
// reading that matches the agreed value. With four CPUs that is 3 + 3 = 6 measurements, all served
// by the one queued value.
TEST_F(FreqLibTest, SteadyCpusAgreeAfterThreeReadingsForTheFirstAndOneForEachOther) {
    ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
    fake_.QueueMhz(2400);
    std::vector<std::uint32_t> mhz(fake_.logicalCount, 0);
    FrequencyRequest request{FREQ_CALC_NON_TURBO, FREQ_ALL_CPUS, mhz.data()};
    ASSERT_EQ(GetFrequency(1, &request), 1u);
    for (std::uint32_t m : mhz) EXPECT_EQ(m, 2400u);
    ASSERT_EQ(fake_.measured.size(), 3u + (fake_.logicalCount - 1));
    const std::vector<std::uint32_t> cpus = {0, 0, 0, 1, 2, 3};
    for (std::size_t k = 0; k < cpus.size(); ++k) EXPECT_EQ(fake_.measured[k].cpu, cpus[k]);
    EXPECT_EQ(fake_.measured[0].pmTimerPort, 0x1808u);
    EXPECT_EQ(fake_.measured[0].counterMsr, 0xC1u);
}

TEST_F(FreqLibTest, TheAgreedMeanSnapsToAMultipleOfFiftyWithinSevenMegahertz) {
    struct Case {
        std::uint64_t sum;
        std::uint32_t mhz;
    };
    // 2393 is 7 below 2400 and snaps, while 2392 is 8 below and stays. A mean of 7 is not pulled
    // down to 0. Rounding comes before snapping: 3 x 2392 + 2 leaves a remainder of 2, becomes
    // 2393 and so ends at 2400.
    for (const Case& c : {Case{3 * 2393, 2400}, Case{3 * 2392, 2392}, Case{0, 0}, Case{3 * 2407, 2400},
                          Case{3 * 2408, 2408}, Case{3 * 43, 50}, Case{3 * 7, 7},
                          // The mean is rounded down, except with a remainder of 2.
                          Case{3 * 2380 + 1, 2380}, Case{3 * 2380 + 2, 2381}, Case{3 * 2392 + 2, 2400}}) {
        EXPECT_EQ(freq::AgreedFrequency(c.sum), c.mhz) << "sum " << c.sum;
    }
    // Through the library: readings of 2393 and of 2392.
    ASSERT_EQ(Init(FREQ_MODE_NON_TURBO), 1u);
    for (const auto& [reading, expected] : {std::pair{2393u, 2400u}, std::pair{2392u, 2392u}}) {
        // Drops the previous reading, which would otherwise still be served ahead of the new one.
        fake_.measurements.clear();
        fake_.QueueMhz(reading);
        std::vector<std::uint32_t> mhz(fake_.logicalCount, 0);
        FrequencyRequest request{FREQ_CALC_NON_TURBO, FREQ_ALL_CPUS, mhz.data()};
        ASSERT_EQ(GetFrequency(1, &request), 1u);
        for (std::uint32_t m : mhz) EXPECT_EQ(m, expected) << "readings of " << reading;
    }
}

TEST_F(FreqLibTest, ReadingsThatNeverAgreeAreAcceptedFromTheTwentiethOn) {
    ASSERT_EQ(Init(FREQ_MODE_NON_TURBO), 1u);
    // Three consecutive readings average about 2333 or 2667, hundreds of MHz from each member, so
    // no window can agree and only the limit of twenty ends the wait. Forty queued values cover
    // the 23 that are used.
    for (int k = 0; k < 40; ++k) fake_.QueueMhz(k % 2 == 0 ? 2000 : 3000);
    std::vector<std::uint32_t> mhz(fake_.logicalCount, 0);
    FrequencyRequest request{FREQ_CALC_NON_TURBO, FREQ_ALL_CPUS, mhz.data()};
    ASSERT_EQ(GetFrequency(1, &request), 1u);
    // CPU 0 takes twenty readings, every later CPU one.
    EXPECT_EQ(fake_.measured.size(), 20u + (fake_.logicalCount - 1));
    // A measurement the driver refuses ends the call with its status.
    fake_.measurements.clear();
    EXPECT_EQ(GetFrequency(1, &request), 0u);
}

TEST_F(FreqLibTest, ReadingsWindowAgreesWhenEachLiesWithinOneOfTheMean) {
    struct Case {
        std::uint32_t a, b, c;
        bool agree;
    };
    // The comparison uses the exact mean, not a truncated one: 2399, 2401, 2401 average 2400.33,
    // which puts 2399 more than 1 away, although a mean cut to 2400 would accept it. Three zeros
    // agree, so a CPU that reads 0 does not use up the retries.
    for (const Case& c : {Case{2400, 2400, 2400, true}, Case{2400, 2401, 2400, true},
                          Case{2399, 2400, 2401, true}, Case{2399, 2401, 2401, false},
                          Case{2398, 2400, 2401, false}, Case{0, 0, 2400, false}, Case{0, 0, 0, true}}) {
        const std::uint32_t window[3] = {c.a, c.b, c.c};
        EXPECT_EQ(freq::ReadingsAgree(window), c.agree) << c.a << " " << c.b << " " << c.c;
    }
}

TEST_F(FreqLibTest, TurboReadingsSpanTheWrapOfTheFortyBitCounters) {
    // 5 - (2^40 - 10) is negative, so one full turn is added: 10 counts up to the wrap and 5 after
    // it make 15.
    EXPECT_EQ(freq::TurboCounterDelta(5, k40Bits - 10), 15u);
    EXPECT_EQ(freq::TurboCounterDelta(20, 5), 15u);
    EXPECT_EQ(freq::TurboCounterDelta(5, 5), k40Bits);  // equal readings count as one full turn

    // Both counters wrap between set-up and reading; core cycles run 1.5 x the reference.
    TurboCounters(2, k40Bits - 10, k40Bits - 1000);
    // Set-up records the counters just stored as the baseline for the first reading.
    ASSERT_EQ(Init(FREQ_MODE_TURBO), 1u);
    TurboCounters(2, 1490, 0);  // core +1500, reference +1000
    std::uint32_t mhz = 0;
    FrequencyRequest request{FREQ_CALC_TURBO, 2, &mhz};
    ASSERT_EQ(GetFrequency(1, &request), 1u);
    EXPECT_EQ(mhz, 3600u);  // 1.5 x 100 x 24, rounded once
    // A high half beyond the counter's 40 bits is masked off.
    TurboCounters(2, (std::uint64_t{0xAB} << 40) | (1490 + 2400), (std::uint64_t{0xCD} << 40) | 2400);
    // The previous reading moved the baseline to 1490 and 0. With the high bits masked off, both
    // counters have advanced by 2400, a ratio of 1.
    ASSERT_EQ(GetFrequency(1, &request), 1u);
    EXPECT_EQ(mhz, 2400u);
}

// A core that runs at a ratio of the bus clock reads that ratio's frequency: the turbo reading is
// rounded once to the nearest MHz, never pushed a MHz above its row.
TEST_F(FreqLibTest, ATurboReadingIsRoundedOnceToTheNearestMHz) {
    TurboCounters(2, 0, 0);
    ASSERT_EQ(Init(FREQ_MODE_TURBO), 1u);
    // Core cycles / 24000 x 2400 is core cycles / 10. So 47004 is 4700.4 and rounds down to 4700,
    // 47006 is 4700.6 and rounds up to 4701, and 46994 is 4699.4 and gives 4699.
    const struct {
        std::uint64_t coreCycles;  // against 24000 reference cycles: a tenth of a MHz each
        std::uint32_t mhz;
    } cases[] = {{38000, 3800}, {46000, 4600}, {47000, 4700}, {53000, 5300}, {32000, 3200},
                 {47004, 4700}, {47006, 4701}, {46996, 4700}, {46994, 4699}};
    // Running totals, because each reading measures from the one before; storing the bare case
    // values would make the counters appear to wrap.
    std::uint64_t core = 0, reference = 0;
    for (const auto& c : cases) {
        core += c.coreCycles;
        reference += 24000;
        TurboCounters(2, core, reference);
        std::uint32_t mhz = 0;
        FrequencyRequest request{FREQ_CALC_TURBO, 2, &mhz};
        ASSERT_EQ(GetFrequency(1, &request), 1u);
        EXPECT_EQ(mhz, c.mhz) << c.coreCycles << " core cycles";
    }
}

TEST_F(FreqLibTest, TurboSetUpProgramsTheCountersOnEveryCpu) {
    ASSERT_EQ(Init(FREQ_MODE_TURBO), 1u);
    int fixedControl = 0, globalControl = 0;
    for (const auto& w : fake_.writes) {
        // The mask looks at three four-bit fields, each of which must have the bits of 0xB set;
        // other bits in the value are left open. The global control write must have exactly 7 in
        // its upper half, one bit per fixed counter.
        if (w.msr == 0x38D && (w.value & 0xBBB) == 0xBBB) ++fixedControl;
        if (w.msr == 0x38F && (w.value >> 32) == 7) ++globalControl;
    }
    EXPECT_EQ(fixedControl, fake_.logicalCount);
    EXPECT_EQ(globalControl, fake_.logicalCount);
    EXPECT_EQ(freq::State().maxNonTurboRatio, 24u);
    EXPECT_EQ(freq::State().minPStateRatio, 8u);
    EXPECT_DOUBLE_EQ(freq::State().baseClkFrequency, 100.0);
}

TEST_F(FreqLibTest, ThePmTimerPortComesFromTheFadtOrTheChipset) {
    // Bus 0, device 31, function 2, with the device number from bit 8 and the function from bit
    // 13.
    constexpr std::uint32_t kPmc = 31u << 8 | 2u << 13;
    struct Case {
        const char* name;
        // nullopt means the system has no table at all, which is different from a table too short
        // to hold the field.
        std::optional<std::vector<std::uint8_t>> fadt;
        std::uint32_t cpuType;
        std::uint32_t deviceId;
        std::uint16_t port;
        std::uint32_t baseOffset;  // the chipset offset read, 0 for none
    };
    // The 32-bit field wins over the extended one, which is used when the first is 0. A table that
    // yields neither gives port 0; the chipset is consulted only when there is no table. Worked
    // ports: 0x180F & 0xFFF0 = 0x1800, plus 8 is 0x1808; 0x18FF & 0xFF80 = 0x1880, plus 8 is
    // 0x1888.
    const std::vector<Case> cases = {
        {"PM_TMR_BLK", Fadt(244, 0x408, 0x1808), 0, 0, 0x408, 0},
        {"PM_TMR_BLK 0 and X_PM_TMR_BLK 0x1808", Fadt(244, 0, 0x1808), 0, 0, 0x1808, 0},
        {"PM_TMR_BLK 0 in a table without the extended block", Fadt(120, 0, 0), 0, 0, 0, 0},
        {"a table too short for PM_TMR_BLK", Fadt(60, 0, 0), 0, 0, 0, 0},
        {"no FADT, CPU_TYPE 5", std::nullopt, 5, 0, 0x408, 0},
        {"no FADT, device 0x8119", std::nullopt, 0, 0x8119, 0x1808 | 8, 0x48},
        {"no FADT, another device", std::nullopt, 0, 0xA0A1, 0x1880 | 8, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freq::ResetFreqLibForTesting();
        FreeEventSelects();
        fake_.fadt = c.fadt;
        // Reads recorded for the previous row would otherwise satisfy or break the check on this
        // one.
        fake_.pciReads.clear();
        // The device ID occupies the upper 16 bits of the register at offset 0 and decides which
        // base offset is read.
        fake_.pci[{kPmc, 0}] = std::uint64_t{c.deviceId} << 16 | 0x7A11;
        fake_.pci[{kPmc, 0x48}] = 0x180F;  // masked with 0xFFF0
        fake_.pci[{kPmc, 0x40}] = 0x18FF;  // masked with 0xFF80
        KeyValueNode cpuType{"CPU_TYPE", c.cpuType, nullptr};
        ASSERT_EQ(Init(FREQ_MODE_NON_TURBO, &cpuType), 1u);
        EXPECT_EQ(freq::State().pmTimerPort, c.port);
        bool readBase = false;
        // For rows with offset 0 this also catches a read of the device ID, so they assert that
        // neither the ID nor a base was read from the device.
        for (const auto& [bdf, offset] : fake_.pciReads) readBase |= bdf == kPmc && offset == c.baseOffset;
        EXPECT_EQ(readBase, c.baseOffset != 0);
    }
}

TEST_F(FreqLibTest, APairAlreadyCountingCoreCyclesIsPassedOver) {
    // CPU 1 has its first pair taken and moves to the second; CPU 2 has two taken and moves to the
    // third. CPUs 0 and 3 keep the first, which shows that the choice is made per CPU.
    fake_.msrs[{1, 0x186}] = 0x43003C;
    fake_.msrs[{2, 0x186}] = 0x43003C;
    fake_.msrs[{2, 0x187}] = 0x43003C;
    ASSERT_EQ(Init(FREQ_MODE_NON_TURBO), 1u);
    const auto& state = freq::State();
    EXPECT_EQ(state.counterMsr, (std::vector<std::uint32_t>{0xC1, 0xC2, 0xC3, 0xC1}));
    EXPECT_EQ(state.eventSelect, (std::vector<std::uint32_t>{0x186, 0x187, 0x188, 0x186}));
    std::uint64_t programmed = 0;
    // The chosen select now holds the same value that marks a pair as taken, so a later set-up
    // would pass over it in turn.
    ASSERT_EQ(fake_.ReadMSR(1, 0x187, &programmed), 1u);
    EXPECT_EQ(programmed, 0x43003Cu);
}

TEST_F(FreqLibTest, WithFewerThanFourCountersOnlyTwoPairsAreTried) {
    // The third and fourth pairs stay free on every CPU, so set-up can fail only because the count
    // of 2 keeps it from trying them.
    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) {
        fake_.msrs[{cpu, 0x186}] = 0x43003C;
        fake_.msrs[{cpu, 0x187}] = 0x43003C;
    }
    KeyValueNode count{"NO_OF_PERF_COUNT", 2, nullptr};
    EXPECT_NE(Init(FREQ_MODE_NON_TURBO, &count), 1u);
    EXPECT_EQ(freq::State().counterMsr.back(), 0xC2u);  // the last pair tried
    EXPECT_FALSE(freq::State().ready1);
}

TEST_F(FreqLibTest, RegisterOverridesMatchExactlyAndTheLastOneWins) {
    // Built from the tail, since each node points to the next. The library walks first, unknown,
    // lower, last: 0x777 is replaced by 0x30C, and the unknown and lower-case names neither match
    // nor make set-up fail.
    KeyValueNode last{"TURBO_VAL_1", 0x30C, nullptr};
    KeyValueNode lower{"turbo_val_1", 0x999, &last};
    KeyValueNode unknown{"MSR_PERF_RATIO_STATUS", 0x198, &lower};
    KeyValueNode first{"TURBO_VAL_1", 0x777, &unknown};
    fake_.msrs[{FakeFreqSystem::kAnyCpu, 0x30C}] = 0;
    ASSERT_EQ(Init(FREQ_MODE_TURBO, &first), 1u);
    EXPECT_EQ(freq::State().registers->TURBO_VAL_1, 0x30Cu);
    // Checking every other key against its default shows that the ignored overrides did not land
    // in some other field.
    for (const auto& key : freq::kFreqRegisterKeys) {
        if (std::string(key.name) != "TURBO_VAL_1") {
            EXPECT_EQ(freq::State().registers.get()->*key.field, key.defaultValue) << key.name;
        }
    }
}

TEST_F(FreqLibTest, CpuNumbersOutsideTheLogicalCpusAreRefusedBeforeAnyTableIsTouched) {
    ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
    fake_.QueueMhz(2400);
    // Taken after Init, so the final comparison covers the refused requests alone.
    const int before = fake_.hardwareCalls;
    // With four CPUs the valid numbers are 0 to 3, so 4 is the first one past the tables, and a
    // negative number would index in front of them.
    for (std::int32_t cpu : {4, 5, 2035, 2037, -1, -2036}) {
        std::uint32_t mhz = 77;
        for (std::int32_t calculation : {FREQ_CALC_NON_TURBO, FREQ_CALC_TURBO, FREQ_CALC_HYBRID}) {
            FrequencyRequest request{calculation, cpu, &mhz};
            EXPECT_EQ(GetFrequency(1, &request), 2u) << "cpu " << cpu;
        }
        // A refused request leaves the caller's output as it was.
        EXPECT_EQ(mhz, 77u);
    }
    EXPECT_EQ(fake_.hardwareCalls, before);
}

TEST_F(FreqLibTest, TheHybridCalculationUsesTurboOnlyInTheTurboPState) {
    struct Case {
        const char* name;
        std::uint32_t turboState, onDemand, automatic, currentRatio;
        bool turbo;
    };
    // The turbo row needs all the conditions at once: turbo state 2, both throttles at 3 and a
    // current ratio above the non-turbo 24. Each later row breaks just one of them.
    for (const Case& c :
         {Case{"turbo P-state", 2, 3, 3, 30, true}, Case{"base P-state", 2, 3, 3, 24, false},
          Case{"turbo disabled", 3, 3, 3, 30, false}, Case{"on-demand throttling", 2, 2, 3, 30, false},
          Case{"automatic throttling", 2, 3, 2, 30, false}}) {
        SCOPED_TRACE(c.name);
        freq::ResetFreqLibForTesting();
        FreeEventSelects();
        fake_.turboState = c.turboState;
        fake_.onDemandThrottle = c.onDemand;
        fake_.autoThrottle = c.automatic;
        fake_.msrs[{FakeFreqSystem::kAnyCpu, kPerfStatus}] = c.currentRatio << 8;
        // Stored before Init to set the baseline to 0, replacing the 3000 and 2400 left by the
        // previous row.
        TurboCounters(1, 0, 0);
        ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
        TurboCounters(1, 3000, 2400);  // 1.25 x 2400 = 3000 MHz
        fake_.measurements.clear();
        fake_.measured.clear();
        fake_.QueueMhz(2400);
        std::uint32_t mhz = 0;
        FrequencyRequest request{FREQ_CALC_HYBRID, 1, &mhz};
        ASSERT_EQ(GetFrequency(1, &request), 1u);
        EXPECT_EQ(mhz, c.turbo ? 3000u : 2400u);
        // The two paths give different values and leave different traces: turbo takes no timed
        // measurement, the fallback takes exactly one.
        EXPECT_EQ(fake_.measured.size(), c.turbo ? 0u : 1u);
    }
}

// A core at a steady 3000 MHz (ratio 30 against the non-turbo 24) whose monitoring thread is held
// up for 10 ms now and then, here every other request: each reading takes both counters from one
// moment, so every reading is that frequency, never above it.
TEST_F(FreqLibTest, ATurboReadingTakesBothCountersFromOneMoment) {
    std::int64_t us = 0;  // the machine's time
    std::int64_t requests = 0;
    // Runs ahead of a request to the fake and moves the machine's time on by 100 us, or by 10 ms
    // on every second request. Both counters are then set from the same instant at 3000 and 2400
    // cycles per us, a ratio of 1.25.
    fake_.beforeRequest = [&] {
        us += ++requests % 2 == 0 ? 10'000 : 100;
        TurboCounters(1, 3000 * static_cast<std::uint64_t>(us), 2400 * static_cast<std::uint64_t>(us));
    };
    // Ratio 30 is above 24, so the hybrid calculation takes the turbo path. No measurement is
    // queued for a fallback.
    fake_.msrs[{FakeFreqSystem::kAnyCpu, kPerfStatus}] = 30u << 8;
    ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        // Readings lie about a second apart. If one counter were read 10 ms later than the other,
        // its interval would be about 1 % longer, an error near 30 MHz against the tolerance of 1.
        us += 1'000'000;
        std::uint32_t mhz = 0;
        FrequencyRequest request{FREQ_CALC_HYBRID, 1, &mhz};
        ASSERT_EQ(GetFrequency(1, &request), 1u);
        EXPECT_NEAR(mhz, 3000, 1) << "1.25 x 2400 MHz, to the rounding of single precision";
    }
}

TEST_F(FreqLibTest, WithoutTheMinimumRatioTheTurboStateComesFromTheCurrentPState) {
    fake_.msrs[{FakeFreqSystem::kAnyCpu, kPlatformInfo}] = 24u << 8;  // no minimum P-state ratio
    // Fills the P-state table with 2400, 2200, 2000 and 1800 MHz, at 100, 91, 83 and 75 percent
    // after integer division.
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t f = 2400 - 200 * i;
        pstates_.report.push_back(PStateEntry{f, 1, f * 100 / 2400});
    }
    ASSERT_EQ(Init(FREQ_MODE_BOTH), 1u);
    fake_.QueueMhz(2000);
    // Index 0, the top entry, counts as the turbo state and index 2 does not. The index changes
    // without a new Init, so the state has to be looked up again for each request.
    for (const auto& [index, turbo] : {std::pair{0u, 1}, std::pair{2u, 0}}) {
        pstates_.currentIndex = index;
        std::uint32_t mhz = 0;
        FrequencyRequest request{FREQ_CALC_HYBRID, 0, &mhz};
        ASSERT_EQ(GetFrequency(1, &request), 1u);
        EXPECT_EQ(freq::State().pstate, turbo) << "P-state " << index;
    }
}

TEST_F(FreqLibTest, InitialisationUndoesWhatItStartedWhenALowerLibraryFails) {
    // Fails one lower library and then another, so that the undo is checked from two depths. The
    // user counts in the fake must return to 0 each time.
    fake_.topologyStatus = HALDEN_FAILURE;
    EXPECT_EQ(Init(FREQ_MODE_BOTH), 5u);
    EXPECT_EQ(fake_.plexaUsers, 0);
    fake_.topologyStatus = HALDEN_SUCCESS;
    fake_.cpuUtilityStatus = HALDEN_FAILURE;
    EXPECT_EQ(Init(FREQ_MODE_BOTH), 5u);
    EXPECT_EQ(fake_.plexaUsers, 0);
    EXPECT_EQ(fake_.topologyUsers, 0);
    EXPECT_EQ(PStateTerminate(), 4u);  // the P-state library's use was given back too
    fake_.cpuUtilityStatus = HALDEN_SUCCESS;
    // No reset in between: the failed attempts must leave nothing behind that blocks a later
    // set-up.
    EXPECT_EQ(Init(FREQ_MODE_BOTH), 1u);
}

TEST_F(FreqLibTest, TheHostBridgeAlgorithmsReadTheirFields) {
    // Bit 0 enables the window and the remaining bits give its base, 0xFED10000, to which the
    // register offsets are added.
    fake_.pci[{0, 0x48}] = 0xFED10001;
    fake_.mmio[0xFED10000 + 0x5948] = 0x1600;
    fake_.mmio[0xFED10000 + 0x5E04] = 0x3;
    FreqAlgoConfig four{4, 0, nullptr};
    FreqAlgoNode fourNode{&four, nullptr};
    FreqAlgoConfig two{2, 0, nullptr};
    FreqAlgoNode twoNode{&two, &fourNode};
    ASSERT_EQ(InitFreqLib(&twoNode), 1u);
    // These two algorithms return their result in the calculation field, so the null output
    // pointer that algorithm 1 refuses is accepted here.
    FrequencyRequest request{0, 0, nullptr};
    ASSERT_EQ(GetFrequency(2, &request), 1u);
    // 0x1600 holds 0x16 = 22 in its second byte, and 22 x 50 = 1100.
    EXPECT_EQ(request.calculation, 0x16 * 50);
    ASSERT_EQ(GetFrequency(4, &request), 1u);
    EXPECT_EQ(request.calculation, 800);  // 3 x 266.67 + 0.5, truncated

    // A host bridge whose window is not enabled: the library starts, and the two readings, which
    // would go through the window, answer 5.
    freq::ResetFreqLibForTesting();
    fake_.pci[{0, 0x48}] = 0xFED10000;
    // 0xFED0FFFF is the base minus 1, where an unconditional subtraction of the enable bit would
    // land. Plausible values there would turn a mistaken read into a success instead of the
    // expected 5.
    fake_.mmio[0xFED0FFFF + 0x5948] = 0x1600;
    fake_.mmio[0xFED0FFFF + 0x5E04] = 0x3;
    ASSERT_EQ(InitFreqLib(&twoNode), 1u);
    // A marker that neither reading could produce, to show that a refused request leaves the field
    // alone.
    request.calculation = -1;
    EXPECT_EQ(GetFrequency(2, &request), 5u);
    EXPECT_EQ(GetFrequency(4, &request), 5u);
    EXPECT_EQ(request.calculation, -1);

    // The enable bit alone: no window at all.
    freq::ResetFreqLibForTesting();
    fake_.pci[{0, 0x48}] = 1;
    // Unlike the disabled window above, which still lets the library start, a base of 0 makes the
    // initialisation itself fail.
    EXPECT_EQ(InitFreqLib(&twoNode), 5u);
    EXPECT_EQ(GetFrequency(2, &request), 5u);  // the initialisation did not succeed
}

}  // namespace
}  // namespace freq_test
