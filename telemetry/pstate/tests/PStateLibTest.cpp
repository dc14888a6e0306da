// The P-state library over a fake system: lifecycle, the table from the report or the registers,
// current and chosen P-state, and the power scheme's save and restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/trace/Trace.h"
#include "telemetry/pstate/PStateLib.h"
#include "testing/FakePStateSystem.h"

namespace pstate_test {
namespace {

// Runs the library against a fake machine whose registers, scheme report and statuses each test
// sets, then checks both the answers and the calls that reached the fake. The library keeps its
// state in one module-wide object, so the fixture resets it around each test, and the table-driven
// tests reset it again for each case. Statuses mostly appear as numbers: 1 success, 2 invalid
// argument, 4 null or not initialised, 5 failure, 6 not supported.
constexpr std::uint32_t kMiscPowerManagement = 0x1AA;
constexpr std::uint32_t kPmEnable = 0x770;
constexpr std::uint32_t kMiscEnable = 0x1A0;
constexpr std::uint32_t kPlatformInfo = 0xCE;

// MSR_PLATFORM_INFO with the highest non-turbo ratio in 15:8 and the lowest in 47:40.
constexpr std::uint64_t PlatformInfo(std::uint64_t hfm, std::uint64_t lfm) {
    // Neither ratio is masked, so each must stay below 256 to fit its field. PlatformInfo(24, 8)
    // is 0x80000001800.
    return (lfm << 40) | (hfm << 8);
}

// The trace callback has no context argument, so it finds its destination through this global;
// null drops the lines.
std::vector<std::string>* g_lines = nullptr;
void CollectLine(std::uint32_t, char* message, std::uint32_t) {
    if (g_lines != nullptr) g_lines->push_back(message);
}

class PStateLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pstate::ResetPStateLibForTesting();
        pstate::BindSystem(&fake_);
        // The register path's defaults: P-states under OS control, HFM 24 and LFM 8.
        fake_.msrs[kMiscPowerManagement] = 0;
        fake_.msrs[kPmEnable] = 0;
        fake_.msrs[kMiscEnable] = 0;
        fake_.msrs[kPlatformInfo] = PlatformInfo(24, 8);
    }
    void TearDown() override {
        pstate::ResetPStateLibForTesting();
        // fake_ is destroyed along with the fixture after this, so the process-wide binding must
        // let go of it here.
        pstate::BindSystem(nullptr);
    }
    // A report of `n` states from 3000 MHz down in steps of 100.
    void Report(std::uint32_t n) {
        // The percentage is an integer division: row 1 is 2900 MHz and 96, row 15 is 1500 MHz and
        // 50. Keep `n` at 31 or less, because the unsigned frequency reaches 0 at i = 30 and wraps
        // after that.
        fake_.report.clear();
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t mhz = 3000 - 100 * i;
            fake_.report.push_back(PStateEntry{mhz, 1, mhz * 100 / 3000});
        }
    }

    FakePStateSystem fake_;
};

TEST_F(PStateLibTest, TheLastTerminateEndsTheHardwareAccessAndAFurtherOneAnswersFour) {
    EXPECT_EQ(PStateTerminate(), 4u);
    ASSERT_EQ(PStateInitialize(), 1u);
    ASSERT_EQ(PStateInitialize(), 1u);
    // The second initialise only raises the use count, so the hardware library is started once and
    // ended by the second terminate.
    EXPECT_EQ(fake_.plexaInitialized, 1);
    EXPECT_EQ(PStateTerminate(), 1u);
    EXPECT_EQ(fake_.plexaTerminated, 0);
    EXPECT_EQ(PStateTerminate(), 1u);
    EXPECT_EQ(fake_.plexaTerminated, 1);
    EXPECT_EQ(PStateTerminate(), 4u);
}

TEST_F(PStateLibTest, AFailedStartLeavesTheLibraryUninitialised) {
    fake_.plexaInitStatus = HALDEN_FAILURE;
    EXPECT_EQ(PStateInitialize(), 5u);
    // A failed start leaves the use count at 0, hence the 4 here, and the next initialise begins
    // from scratch.
    EXPECT_EQ(PStateTerminate(), 4u);
    fake_.plexaInitStatus = HALDEN_SUCCESS;
    EXPECT_EQ(PStateInitialize(), 1u);
    EXPECT_EQ(PStateTerminate(), 1u);
}

TEST_F(PStateLibTest, TheReportFillsTheTableAndSetsTheCount) {
    Report(16);
    PStateEntry table[PSTATE_CONTROL_TABLE_ROWS] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(GetPStateInfo(table, &count, PSTATE_CONTROL_TABLE_ROWS), 1u);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(table[0].frequency, 3000u);
    EXPECT_EQ(table[15].frequency, 1500u);
    EXPECT_EQ(table[15].percentage, 50u);
    // The count is what the current P-state is looked up in.
    std::uint32_t index = 99;
    fake_.currentIndex = 3;
    ASSERT_EQ(GetCurrentPState(&index, table), 1u);
    EXPECT_EQ(index, 3u);
    // The library passes on the row count it remembered from GetPStateInfo, as the caller gives
    // GetCurrentPState no size.
    EXPECT_EQ(fake_.lastCurrentCount, 16u);
}

TEST_F(PStateLibTest, ATableTooSmallForTheReportIsNeverWrittenPast) {
    struct Case {
        std::uint32_t reported, capacity;
        HaldenStatus status;
        std::uint32_t count;
    };
    // A refusal reports the rows needed, 16 for a capacity of 10, while an exact fit of 16 in 16
    // succeeds because a report needs no closing row. The report of 120 states is expected to be
    // cut to 100 rows and delivered, not refused.
    for (const Case& c : {Case{16, 10, HALDEN_BUFFER_TOO_SMALL, 16}, Case{16, 16, 1, 16},
                          Case{120, PSTATE_CONTROL_TABLE_ROWS, 1, PSTATE_CONTROL_TABLE_ROWS},
                          Case{60, PSTATE_FREQ_TABLE_ROWS, HALDEN_BUFFER_TOO_SMALL, 60}}) {
        SCOPED_TRACE(std::to_string(c.reported) + " states into " + std::to_string(c.capacity));
        // Without this, the row count left by the third case, which succeeds, would make the
        // fourth case's GetCurrentPState check find a delivered table.
        pstate::ResetPStateLibForTesting();
        fake_.report.assign(c.reported, PStateEntry{1000, 1, 50});
        std::vector<PStateEntry> table(c.capacity + 1, PStateEntry{7, 7, 7});
        std::uint32_t count = 0;
        EXPECT_EQ(GetPStateInfo(table.data(), &count, c.capacity), c.status);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(table[c.capacity].frequency, 7u);  // the guard row after the capacity
        if (c.status != 1u) {
            // A refusal must leave even the first row alone, not only the guard row.
            EXPECT_EQ(table[0].frequency, 7u);
            std::uint32_t index = 0;
            EXPECT_EQ(GetCurrentPState(&index, table.data()), 6u);  // no table was delivered
        }
    }
}

TEST_F(PStateLibTest, TheRegistersGiveTheTableWhenThereIsNoReport) {
    struct Case {
        const char* name;
        std::uint64_t miscEnable;
        std::uint32_t cpuid6Eax;
        std::vector<std::uint32_t> frequencies;
    };
    // From ratios 24 and 8 at 100 MHz. With turbo the step is ((24 - 8 + 1) >> 4) + 1 = 2 ratios,
    // or 200 MHz. Row 0 is the highest non-turbo frequency plus 1, which marks turbo; row 1 is
    // 2400 and the rest go down to 800, ten rows.
    const std::vector<std::uint32_t> turbo = {2401, 2400, 2200, 2000, 1800, 1600, 1400, 1200, 1000, 800};
    // Without turbo the step is (16 >> 4) + 1 = 2 as well, but there is no marker row, so nine
    // rows remain.
    const std::vector<std::uint32_t> noTurbo = {2400, 2200, 2000, 1800, 1600, 1400, 1200, 1000, 800};
    for (const Case& c : {Case{"turbo on", 0, 0x2, turbo},
                          // Bit 38 disengages turbo; bit 39 is not the turbo bit.
                          Case{"bit 38 set", std::uint64_t{1} << 38, 0x2, noTurbo},
                          Case{"bit 39 set", std::uint64_t{1} << 39, 0x2, turbo},
                          Case{"no turbo in CPUID", 0, 0x0, noTurbo}}) {
        SCOPED_TRACE(c.name);
        pstate::ResetPStateLibForTesting();
        fake_.msrs[kMiscEnable] = c.miscEnable;
        fake_.cpuid6Eax = c.cpuid6Eax;
        PStateEntry table[PSTATE_FREQ_TABLE_ROWS] = {};
        std::uint32_t count = 0;
        ASSERT_EQ(GetPStateInfo(table, &count, PSTATE_FREQ_TABLE_ROWS), 1u);
        ASSERT_EQ(count, c.frequencies.size());
        for (std::uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(table[k].frequency, c.frequencies[k]) << "row " << k;
            EXPECT_EQ(table[k].valid, 1);
            // Repeats the library's float arithmetic so that both sides truncate alike: 800 of
            // 2400 gives 33.
            EXPECT_EQ(table[k].percentage, static_cast<std::uint32_t>(static_cast<float>(c.frequencies[k]) /
                                                                      c.frequencies[0] * 100.0f));
        }
        EXPECT_EQ(table[count].frequency, 0u);  // the row of zeros after the last
        EXPECT_EQ(table[count].valid, 0);
    }
}

TEST_F(PStateLibTest, TheRegisterPathRefusesWhatItCannotTabulate) {
    struct Case {
        const char* name;
        std::uint64_t misc, pmEnable, platformInfo;
        double bus;
        std::uint32_t capacity;
        HaldenStatus status;
    };
    // Hardware control needs both bit 6 of 0x1AA and bit 0 of 0x770, so the third case, with only
    // the first set, still yields a table. In the last case ratios 24 and 8 make nine rows, and
    // the closing row of zeros makes ten, one more than the capacity of 9.
    for (const Case& c :
         {Case{"P-states not available (0x1AA bit 0)", 1, 0, PlatformInfo(24, 8), 100, 50, 6},
          Case{"hardware-controlled P-states", 1u << 6, 1, PlatformInfo(24, 8), 100, 50, 6},
          Case{"HWP supported but not enabled", 1u << 6, 0, PlatformInfo(24, 8), 100, 50, 1},
          Case{"no ratios", 0, 0, 0, 100, 50, 5}, Case{"one row only", 0, 0, PlatformInfo(8, 8), 100, 50, 5},
          Case{"rows and their zero row overflow the table", 0, 0, PlatformInfo(24, 8), 100, 9,
               HALDEN_BUFFER_TOO_SMALL}}) {
        SCOPED_TRACE(c.name);
        pstate::ResetPStateLibForTesting();
        fake_.msrs[kMiscPowerManagement] = c.misc;
        fake_.msrs[kPmEnable] = c.pmEnable;
        fake_.msrs[kPlatformInfo] = c.platformInfo;
        // Turbo is kept off because it would add a row: ratios 8 and 8 would then give 801 and
        // 800, two rows, and the "one row only" case would be accepted.
        fake_.msrs[kMiscEnable] = std::uint64_t{1} << 38;
        std::vector<PStateEntry> table(c.capacity + 1, PStateEntry{7, 7, 7});
        // A start value other than 0 shows that the "not supported" answers really write the
        // count.
        std::uint32_t count = 77;
        EXPECT_EQ(GetPStateInfo(table.data(), &count, c.capacity), c.status);
        if (c.status == 6u) {
            EXPECT_EQ(count, 0u);
        }
        EXPECT_EQ(table[c.capacity].frequency, 7u);
    }
    // The first read of the register path failing counts as "not available".
    pstate::ResetPStateLibForTesting();
    // Only this first read turns a failure into 6 with a count of 0; failures of the later
    // register reads are returned as they are.
    fake_.failingMsrs.insert(kMiscPowerManagement);
    PStateEntry table[PSTATE_FREQ_TABLE_ROWS] = {};
    std::uint32_t count = 5;
    EXPECT_EQ(GetPStateInfo(table, &count, PSTATE_FREQ_TABLE_ROWS), 6u);
    EXPECT_EQ(count, 0u);
}

TEST_F(PStateLibTest, ABusClockWithAFractionIsRoundedUp) {
    // 99.2 becomes 100 and 24 * 100 is 2400, where truncation to 99 would give 2376. Turbo is off,
    // so row 0 carries no extra 1.
    fake_.busClock = 99.2;
    fake_.msrs[kMiscEnable] = std::uint64_t{1} << 38;
    PStateEntry table[PSTATE_FREQ_TABLE_ROWS] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(GetPStateInfo(table, &count, PSTATE_FREQ_TABLE_ROWS), 1u);
    EXPECT_EQ(table[0].frequency, 2400u);
}

TEST_F(PStateLibTest, NullArgumentsAndMissingTablesAreRefused) {
    std::uint32_t count = 0, index = 0;
    PStateEntry table[4] = {};
    EXPECT_EQ(GetPStateInfo(nullptr, &count, 4), 4u);
    EXPECT_EQ(GetPStateInfo(table, nullptr, 4), 4u);
    // The missing table is checked before the arguments, so 6 takes precedence over the answers
    // for null pointers.
    EXPECT_EQ(GetCurrentPState(&index, table), 6u);  // before any table
    EXPECT_EQ(SetPState(table, 0), 6u);
    Report(3);
    ASSERT_EQ(GetPStateInfo(table, &count, 4), 1u);
    EXPECT_EQ(GetCurrentPState(nullptr, table), 4u);
    EXPECT_EQ(GetCurrentPState(&index, nullptr), 4u);
    // SetPState answers 2 for a null table, where GetCurrentPState answers 4.
    EXPECT_EQ(SetPState(nullptr, 0), 2u);
    fake_.currentStatus = HALDEN_FAILURE;
    EXPECT_EQ(GetCurrentPState(&index, table), 5u);
}

TEST_F(PStateLibTest, SetPStateWritesOnlyValidRowsWithinTheCount) {
    ASSERT_EQ(PStateInitialize(), 1u);  // registers the trace package
    Report(4);
    PStateEntry table[8] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(GetPStateInfo(table, &count, 8), 1u);
    table[2].valid = 0;

    std::vector<std::string> lines;
    g_lines = &lines;
    DebugHandle* handle = nullptr;
    // The library holds its own handle for the package of this name, and its lines are expected to
    // reach the callback set through this one.
    ASSERT_EQ(DebugRegisterPackage("PStateLib", &handle), 1u);
    ASSERT_EQ(DebugSetCallback(handle, CollectLine), 1u);
    // The index check refuses without a trace line, so the message looked for at the end comes
    // from the invalid row below.
    EXPECT_EQ(SetPState(table, 4), 2u);  // index equal to the count
    EXPECT_EQ(SetPState(table, 2), 2u);  // not valid
    EXPECT_EQ(SetPState(table, 1), 1u);
    // `lines` is local, so the global and the callback are detached before the library is called
    // again.
    g_lines = nullptr;
    DebugSetCallback(handle, nullptr);
    DebugReleasePackage(handle);

    // One entry means that neither refused call got as far as the system.
    ASSERT_EQ(fake_.setPercentages.size(), 1u);
    EXPECT_EQ(fake_.setPercentages[0], table[1].percentage);
    EXPECT_EQ(PStateTerminate(), 1u);
    bool invalid = false;
    for (const auto& line : lines)
        invalid |= line.find("PStateLib: Error not a valid PState") != std::string::npos;
    EXPECT_TRUE(invalid);
}

TEST_F(PStateLibTest, InitialiseTwiceAndRestoreOnceIsOneSaveAndOneRestore) {
    EXPECT_EQ(RestorePowerScheme(), 1u);  // nothing saved: nothing restored
    EXPECT_EQ(fake_.restores, 0);
    EXPECT_EQ(InitializePowerScheme(), 1u);
    EXPECT_EQ(InitializePowerScheme(), 1u);
    EXPECT_EQ(RestorePowerScheme(), 1u);
    // The first restore clears the saved flag, so this one succeeds without touching the system.
    EXPECT_EQ(RestorePowerScheme(), 1u);
    EXPECT_EQ(fake_.saves, 1);
    EXPECT_EQ(fake_.restores, 1);
}

TEST_F(PStateLibTest, ASchemeWhoseSaveFailedIsNotRestoredOverTheUsersSettings) {
    fake_.saveStatus = HALDEN_FAILURE;
    EXPECT_EQ(InitializePowerScheme(), 5u);
    // The failed save left the flag unset, so restore answers success and writes nothing.
    EXPECT_EQ(RestorePowerScheme(), 1u);
    EXPECT_EQ(fake_.restores, 0);
    // A later save that works is restored.
    fake_.saveStatus = HALDEN_SUCCESS;
    EXPECT_EQ(InitializePowerScheme(), 1u);
    // The fake counts attempts, so the failed save is one of the two.
    EXPECT_EQ(fake_.saves, 2);
    EXPECT_EQ(RestorePowerScheme(), 1u);
    EXPECT_EQ(fake_.restores, 1);
}

}  // namespace
}  // namespace pstate_test
