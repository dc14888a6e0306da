// The power-scheme P-state helpers over the platform's power schemes, each case in its own
// platform state folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/os/OsPowerScheme.h"

namespace {

namespace win = vorn::win;
using vorn::platform::MachineProfile;

// Gives each test a fresh state folder and the same starting machine, so that schemes changed by
// one test do not reach the next. The helpers read the platform's settings directly, which checks
// the functions under test independently of their own answers.
class OsPowerScheme : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // and holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorl-power-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
        // Chosen again before each test because the profile applies to the whole process and a
        // test may have left another one in use. The empty object changes nothing in it.
        useProfile("pellor-s", nlohmann::json::object());
    }
    void TearDown() override {
        ::unsetenv("QUORL_STATE_DIR");
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(state_, ec);
    }
    static void useProfile(const char* name, const nlohmann::json& changes) {
        // The profile is loaded anew each time and then patched: named keys are replaced and the
        // others stay. Changes from earlier calls therefore do not add up.
        nlohmann::json document = MachineProfile::load(name).raw();
        document.merge_patch(changes);
        MachineProfile::useForThisProcess(MachineProfile::fromJson(document, name));
    }
    static void powerSource(const char* source) { useProfile("pellor-s", {{"power_source", source}}); }
    static win::GUID active() {
        win::GUID* g = nullptr;
        win::PowerGetActiveScheme(nullptr, &g);
        // The platform allocates the GUID it hands out, so it is copied before being freed. If
        // none came back, the answer is an all-zero GUID.
        const win::GUID copy = g != nullptr ? *g : win::GUID{};
        win::LocalFree(g);
        return copy;
    }
    // Reads from the High performance scheme whichever scheme is active, choosing the value for
    // mains or battery power.
    static win::DWORD value(bool ac, const win::GUID& setting) {
        win::DWORD v = 0;
        (ac ? win::PowerReadACValueIndex : win::PowerReadDCValueIndex)(nullptr, &highPerformance, &subgroup,
                                                                       &setting, &v);
        return v;
    }
    // Holds the processor at `percent` of its maximum through the High performance scheme.
    static void pin(std::uint32_t percent) {
        // The frequency is left at 0 because the tests look only at the percentage written. A
        // failing assertion here leaves this helper but not the test that called it.
        const PStateEntry entry{0, 1, percent};
        ASSERT_EQ(osSetPState(&entry), HALDEN_SUCCESS);
    }
    static win::GUID guid(const char* text) {
        win::GUID g{};
        // EXPECT is needed because GoogleTest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(win::guidFromText(text, g));
        return g;
    }
    static inline const win::GUID highPerformance = guid(OS_POWER_SCHEME_HIGH_PERFORMANCE);
    static inline const win::GUID subgroup = guid(OS_POWER_SUBGROUP_PROCESSOR);
    // Lower and upper bound of the processor state. osSetPState writes the same percentage to
    // both, which holds the processor at that level.
    static inline const win::GUID minState = guid(OS_POWER_SETTING_MIN_PROCESSOR_STATE);
    static inline const win::GUID maxState = guid(OS_POWER_SETTING_MAX_PROCESSOR_STATE);
    std::filesystem::path state_;
};

TEST_F(OsPowerScheme, InitialiseThenRestorePutsTheSchemeBack) {
    const win::GUID before = active();
    // If High performance were active from the start, the switch and the way back could not be
    // seen.
    ASSERT_FALSE(before == highPerformance);
    const win::DWORD acMin = value(true, minState);
    const win::DWORD acMax = value(true, maxState);
    const win::DWORD dcMin = value(false, minState);
    const win::DWORD dcMax = value(false, maxState);

    ASSERT_EQ(osInitializePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), highPerformance);
    // Changes the scheme's own values as well, so the restore has two things to undo: the active
    // scheme and the percentages inside High performance.
    pin(50);
    EXPECT_EQ(value(true, minState), 50u);
    EXPECT_EQ(value(true, maxState), 50u);

    ASSERT_EQ(osRestorePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), before);
    EXPECT_EQ(value(true, minState), acMin);
    EXPECT_EQ(value(true, maxState), acMax);
    EXPECT_EQ(value(false, minState), dcMin);
    EXPECT_EQ(value(false, maxState), dcMax);

    // Restored once: a second restore has nothing saved and changes nothing.
    pin(40);
    // The first restore used up the saved state. The 40 just written must survive, or a late
    // second call would overwrite newer settings.
    EXPECT_EQ(osRestorePowerScheme(), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(value(true, maxState), 40u);
}

// Without a saved state there is nothing to go back to, so the call is refused and both the active
// scheme and its values stay.
TEST_F(OsPowerScheme, RestoreWithoutInitialiseChangesNothing) {
    const win::GUID before = active();
    const win::DWORD acMax = value(true, maxState);
    EXPECT_EQ(osRestorePowerScheme(), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(active(), before);
    EXPECT_EQ(value(true, maxState), acMax);
}

// The saved scheme and the one switched to are the same here, so neither step may move away from
// it.
TEST_F(OsPowerScheme, HighPerformanceAlreadyActiveStaysActive) {
    ASSERT_EQ(win::PowerSetActiveScheme(nullptr, &highPerformance), win::ERROR_SUCCESS);
    ASSERT_EQ(osInitializePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), highPerformance);
    ASSERT_EQ(osRestorePowerScheme(), HALDEN_SUCCESS);
    EXPECT_EQ(active(), highPerformance);
}

TEST_F(OsPowerScheme, SetWritesOnlyTheValuesOfThePowerSource) {
    const win::DWORD acBefore = value(true, maxState);
    powerSource("battery");
    // On battery only the battery values become 66, and the mains value keeps what was read
    // before.
    pin(66);
    EXPECT_EQ(value(false, minState), 66u);
    EXPECT_EQ(value(false, maxState), 66u);
    EXPECT_EQ(value(true, maxState), acBefore);
    // osSetPState makes High performance active by itself; osInitializePowerScheme was not called
    // in this test.
    EXPECT_EQ(active(), highPerformance);

    powerSource("ac");
    pin(33);
    EXPECT_EQ(value(true, minState), 33u);
    // The battery value of 66 from the earlier step must outlast the change made on mains power.
    EXPECT_EQ(value(false, maxState), 66u);

    powerSource("unknown");
    // With an unknown power source there is no telling which values to write, so the valid entry
    // is refused and 33 and 66 both stay.
    const PStateEntry entry{2000, 1, 77};
    EXPECT_EQ(osSetPState(&entry), HALDEN_FAILURE);
    EXPECT_EQ(value(true, minState), 33u);
    EXPECT_EQ(value(false, minState), 66u);
    EXPECT_EQ(osSetPState(nullptr), HALDEN_NULL_OR_EMPTY);
}

// Builds one state in the text form that osParsePerfStates reads, so tests can vary flags,
// frequency and percentage.
std::string state(int flags, unsigned mhz, unsigned percent) {
    return "instance of PerfState { Flags = " + std::to_string(flags) +
           "; Frequency = " + std::to_string(mhz) + "; PercentFrequency = " + std::to_string(percent) +
           "; Power = 1; }\n";
}

TEST_F(OsPowerScheme, DiscoversTheReportedStates) {
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(osGetPStates(table, &count), HALDEN_SUCCESS);
    ASSERT_GT(count, 2u);
    EXPECT_EQ(table[0].frequency, 3000u);
    EXPECT_EQ(table[0].percentage, 100u);
    EXPECT_EQ(table[0].valid, 1);
    // States are expected from the fastest down, which the matching in osGetCurrentPState relies
    // on when it looks between neighbours.
    EXPECT_GT(table[0].frequency, table[1].frequency);
    // The table started out zeroed, so an empty entry right after the last state shows that count
    // matches what was written.
    EXPECT_EQ(table[count].frequency, 0u);
}

TEST_F(OsPowerScheme, ParsesOnlyUsableStates) {
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {};
    std::uint32_t count = 0;
    // A state whose flags are not 1 is skipped.
    const std::string three = state(1, 3000, 100) + state(2, 2500, 83) + state(1, 2000, 66);
    // Three states go in and the middle one, with flags 2, is dropped. The 2000 MHz state
    // therefore moves up to index 1, leaving no gap.
    ASSERT_EQ(osParsePerfStates(three.c_str(), table, &count), HALDEN_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(table[1].frequency, 2000u);
    EXPECT_EQ(table[1].percentage, 66u);

    // With no usable state the count must go back to 0 instead of keeping the 2 of the call
    // before.
    EXPECT_EQ(osParsePerfStates(state(0, 3000, 100).c_str(), table, &count), HALDEN_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);
    // An instance that breaks off before its percentage is not entered half-filled.
    EXPECT_EQ(osParsePerfStates("Flags = 1; Frequency = 12", table, &count), HALDEN_NOT_SUPPORTED);
    EXPECT_EQ(osParsePerfStates(nullptr, table, &count), HALDEN_NULL_OR_EMPTY);

    // More states than the caller's table holds are cut at its size.
    std::string many;
    // The 150 states run from 5000 MHz and 100 % down to 3510 MHz and 26 %, so all of them are
    // plausible and only the table's size can stop them.
    for (unsigned i = 0; i < 150; ++i) {
        many += state(1, 5000 - i * 10, 100 - i / 2);
    }
    PStateEntry guarded[OS_PSTATE_TABLE_SIZE + 1] = {};
    // A marker in the extra entry behind the table; a write one past the end would replace it.
    guarded[OS_PSTATE_TABLE_SIZE].frequency = 0xFEED;
    ASSERT_EQ(osParsePerfStates(many.c_str(), guarded, &count), HALDEN_SUCCESS);
    EXPECT_EQ(count, OS_PSTATE_TABLE_SIZE);
    EXPECT_EQ(guarded[OS_PSTATE_TABLE_SIZE].frequency, 0xFEEDu);
}

struct CurrentCase {
    const char* what;
    PStateEntry table[3];
    HaldenStatus status;
    // Compared only when the expected status is HALDEN_SUCCESS.
    std::uint32_t index;
};

TEST_F(OsPowerScheme, CurrentStateMatching) {
    // The processor held at 80 % of 3000 MHz runs at 2400 MHz.
    pin(80);
    // Each table is matched against 2400 MHz. A 2404 MHz entry is close enough, and 2500 MHz
    // matches through its 80 %. Between 2600 and 2000 the higher state wins, below the last state
    // the last one is taken, and a speed above the first state is a failure.
    const CurrentCase cases[] = {
        {"exact", {{3000, 1, 100}, {2400, 1, 80}, {1800, 1, 60}}, HALDEN_SUCCESS, 1},
        {"4 MHz below", {{3000, 1, 100}, {2404, 1, 81}, {1800, 1, 60}}, HALDEN_SUCCESS, 1},
        {"the entry's share of the maximum",
         {{3000, 1, 100}, {2500, 1, 80}, {1800, 1, 60}},
         HALDEN_SUCCESS,
         1},
        {"between two states: the higher", {{3000, 1, 100}, {2600, 1, 87}, {2000, 1, 67}}, HALDEN_SUCCESS, 1},
        {"below the last state", {{3000, 1, 100}, {2800, 1, 93}, {2600, 1, 87}}, HALDEN_SUCCESS, 2},
        {"above every state", {{2300, 1, 77}, {2000, 1, 67}, {1800, 1, 60}}, HALDEN_FAILURE, 0},
    };
    for (const CurrentCase& c : cases) {
        PStateEntry table[OS_PSTATE_TABLE_SIZE] = {c.table[0], c.table[1], c.table[2]};
        // Starts outside the three entries, so a success that stores no index is noticed.
        std::uint32_t index = 99;
        EXPECT_EQ(osGetCurrentPState(&index, 3, table), c.status) << c.what;
        if (c.status == HALDEN_SUCCESS) {
            EXPECT_EQ(index, c.index) << c.what;
        }
    }
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {{3000, 1, 100}};
    std::uint32_t index = 0;
    // An empty table is reported as not supported, unlike a speed that matches no entry, which is
    // a failure.
    EXPECT_EQ(osGetCurrentPState(&index, 0, table), HALDEN_NOT_SUPPORTED);
}

TEST_F(OsPowerScheme, MoreThan256ProcessorsCannotBeRead) {
    useProfile("wendro-384", nlohmann::json::object());
    PStateEntry table[OS_PSTATE_TABLE_SIZE] = {{3000, 1, 100}};
    std::uint32_t index = 0;
    // The table and its count are usable, so the failure comes from the machine profile and not
    // from the arguments.
    EXPECT_EQ(osGetCurrentPState(&index, 1, table), HALDEN_FAILURE);
}

}  // namespace
