// The power-scheme P-state helpers over the platform's power schemes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win/PowerScheme.h"
#include "platform/win/SystemInfo.h"
#include "sdk/os/OsPowerScheme.h"

namespace {

namespace win = vorn::win;

class OsPowerScheme : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorl-power-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
    }
    void TearDown() override {
        win::setAcLineStatusForTesting(std::nullopt);
        win::setCurrentMhzForTesting(std::nullopt);
        win::setPerfStatesTextForTesting(std::nullopt);
        ::unsetenv("QUORL_STATE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
    }
    static win::GUID active() {
        win::GUID* g = nullptr;
        win::PowerGetActiveScheme(nullptr, &g);
        const win::GUID copy = g != nullptr ? *g : win::GUID{};
        win::LocalFree(g);
        return copy;
    }
    static win::DWORD value(bool ac, const win::GUID& setting) {
        win::DWORD v = 0;
        (ac ? win::PowerReadACValueIndex : win::PowerReadDCValueIndex)(
            nullptr, &win::GUID_MIN_POWER_SAVINGS, &win::GUID_PROCESSOR_SETTINGS_SUBGROUP, &setting, &v);
        return v;
    }
    std::filesystem::path state_;
};

TEST_F(OsPowerScheme, InitialiseThenRestorePutsTheSchemeBack) {
    ASSERT_EQ(active(), win::GUID_TYPICAL_POWER_SAVINGS);
    const win::DWORD acMin = value(true, win::GUID_PROCESSOR_THROTTLE_MINIMUM);
    const win::DWORD dcMin = value(false, win::GUID_PROCESSOR_THROTTLE_MINIMUM);

    ASSERT_EQ(osInitializePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), win::GUID_MIN_POWER_SAVINGS);
    const PStateEntry half{1500, 1, 50};
    ASSERT_EQ(osSetPState(&half), HALDEN_SUCCESS);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MINIMUM), 50u);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 50u);

    ASSERT_EQ(osRestorePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), win::GUID_TYPICAL_POWER_SAVINGS);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MINIMUM), acMin);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 100u);
    EXPECT_EQ(value(false, win::GUID_PROCESSOR_THROTTLE_MINIMUM), dcMin);
    // Restored once: a second restore has nothing saved and changes nothing.
    ASSERT_EQ(osSetPState(&half), HALDEN_SUCCESS);
    EXPECT_EQ(osRestorePowerScheme(), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 50u);
}

TEST_F(OsPowerScheme, RestoreWithoutInitialiseChangesNothing) {
    EXPECT_EQ(osRestorePowerScheme(), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(active(), win::GUID_TYPICAL_POWER_SAVINGS);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 100u);
}

TEST_F(OsPowerScheme, HighPerformanceAlreadyActiveStaysActive) {
    ASSERT_EQ(win::PowerSetActiveScheme(nullptr, &win::GUID_MIN_POWER_SAVINGS), win::ERROR_SUCCESS);
    ASSERT_EQ(osInitializePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), win::GUID_MIN_POWER_SAVINGS);
    ASSERT_EQ(osRestorePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), win::GUID_MIN_POWER_SAVINGS);
}

TEST_F(OsPowerScheme, SetWritesOnlyTheValuesOfThePowerSource) {
    const win::DWORD acBefore = value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM);
    const win::DWORD dcBefore = value(false, win::GUID_PROCESSOR_THROTTLE_MAXIMUM);
    const PStateEntry entry{2000, 1, 66};

    win::setAcLineStatusForTesting(win::AC_LINE_OFFLINE);
    ASSERT_EQ(osSetPState(&entry), HALDEN_SUCCESS);
    EXPECT_EQ(value(false, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 66u);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), acBefore);

    win::setAcLineStatusForTesting(win::AC_LINE_ONLINE);
    const PStateEntry other{1000, 1, 33};
    ASSERT_EQ(osSetPState(&other), HALDEN_SUCCESS);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MINIMUM), 33u);
    EXPECT_EQ(value(false, win::GUID_PROCESSOR_THROTTLE_MAXIMUM), 66u);

    win::setAcLineStatusForTesting(win::AC_LINE_UNKNOWN);
    EXPECT_EQ(osSetPState(&entry), HALDEN_FAILURE);
    EXPECT_EQ(value(true, win::GUID_PROCESSOR_THROTTLE_MINIMUM), 33u);
    (void)dcBefore;
    EXPECT_EQ(osSetPState(nullptr), HALDEN_NULL_OR_EMPTY);
}

std::string state(int flags, unsigned mhz, unsigned percent) {
    return "instance of PerformanceState { Flags = " + std::to_string(flags) + "; Frequency = " + std::to_string(mhz) +
           "; PercentFrequency = " + std::to_string(percent) + "; Power = 1; }\n";
}

TEST_F(OsPowerScheme, DiscoversTheReportedStates) {
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(osGetPStates(table, &count), HALDEN_SUCCESS);
    ASSERT_GT(count, 2u);
    EXPECT_EQ(table[0].frequency, 3000u);
    EXPECT_EQ(table[0].percentage, 100u);
    EXPECT_EQ(table[0].valid, 1);
    EXPECT_GT(table[0].frequency, table[1].frequency);
    EXPECT_EQ(table[count].frequency, 0u);

    // A state whose flags are not 1 is skipped.
    win::setPerfStatesTextForTesting(state(1, 3000, 100) + state(2, 2500, 83) + state(1, 2000, 66));
    std::memset(table, 0, sizeof table);
    ASSERT_EQ(osGetPStates(table, &count), HALDEN_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(table[1].frequency, 2000u);
    EXPECT_EQ(table[1].percentage, 66u);

    win::setPerfStatesTextForTesting(state(0, 3000, 100));
    EXPECT_EQ(osGetPStates(table, &count), HALDEN_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);

    // More states than the caller's table holds are cut at its size.
    std::string many;
    for (unsigned i = 0; i < 150; ++i) {
        many += state(1, 5000 - i * 10, 100 - i / 2);
    }
    win::setPerfStatesTextForTesting(many);
    PStateEntry guarded[OS_PSTATE_TABLE_SIZE + 1] = {};
    guarded[OS_PSTATE_TABLE_SIZE].frequency = 0xFEED;
    ASSERT_EQ(osGetPStates(guarded, &count), HALDEN_SUCCESS);
    EXPECT_EQ(count, OS_PSTATE_TABLE_SIZE);
    EXPECT_EQ(guarded[OS_PSTATE_TABLE_SIZE].frequency, 0xFEEDu);
}

struct CurrentCase {
    const char* what;
    unsigned currentMhz;
    HaldenStatus status;
    std::uint32_t index;
};

TEST_F(OsPowerScheme, CurrentStateMatching) {
    // 3000, 2400, 1800 MHz, with the percentages of a 3000 MHz maximum.
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {{3000, 1, 100}, {2400, 1, 80}, {1800, 1, 60}};
    const CurrentCase cases[] = {
        {"exact", 2400, HALDEN_SUCCESS, 1},
        {"4 MHz below", 2396, HALDEN_SUCCESS, 1},
        {"between two states: the higher", 2700, HALDEN_SUCCESS, 0},
        {"between the lower two", 2000, HALDEN_SUCCESS, 1},
        {"below the last: between it and the end", 900, HALDEN_SUCCESS, 2},
        {"above every state", 3500, HALDEN_FAILURE, 0},
    };
    for (const CurrentCase& c : cases) {
        win::setCurrentMhzForTesting(c.currentMhz);
        std::uint32_t index = 0;
        EXPECT_EQ(osGetCurrentPState(&index, 3, table), c.status) << c.what;
        if (c.status == HALDEN_SUCCESS) {
            EXPECT_EQ(index, c.index) << c.what;
        }
    }
    std::uint32_t index = 0;
    EXPECT_EQ(osGetCurrentPState(&index, 0, table), HALDEN_NOT_SUPPORTED);
    // Without the hook the frequency follows the pinned state.
    win::setCurrentMhzForTesting(std::nullopt);
    ASSERT_EQ(osInitializePowerScheme(), HALDEN_SUCCESS);
    ASSERT_EQ(osSetPState(&table[2]), HALDEN_SUCCESS);
    ASSERT_EQ(osGetCurrentPState(&index, 3, table), HALDEN_SUCCESS);
    EXPECT_EQ(index, 2u);
    ASSERT_EQ(osRestorePowerScheme(), HALDEN_SUCCESS);
}

TEST_F(OsPowerScheme, MoreThan256ProcessorsCannotBeRead) {
    // The profile of this process is chosen before anything reads it.
    ::setenv("QUORL_MACHINE_PROFILE", "wendro-384", 1);
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {{3000, 1, 100}};
    std::uint32_t index = 0;
    EXPECT_EQ(osGetCurrentPState(&index, 1, table), HALDEN_FAILURE);
    ::unsetenv("QUORL_MACHINE_PROFILE");
}

}  // namespace
