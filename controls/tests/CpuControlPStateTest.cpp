// P-state cycling over the platform's power-scheme stand-in, on a clock the test moves: the order
// of the P-states set, the passes, abort, time mode, a new run after one has ended, a reset that
// leaves a run alone, the labels and run times of the shared cycling tables, and the power scheme
// put back after every run.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Clock.h"
#include "app/constants/ControlTables.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/cpu/CpuControlPState.h"
#include "controls/tests/ControlConfig.h"
#include "platform/win/Power.h"
#include "sdk/os/OsPowerScheme.h"
#include "telemetry/pstate/PStateLib.h"
#include "testing/FakePStateSystem.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace vorn::pstate_cycling_test {
namespace {

using nlohmann::json;

// The P-state library's system with a report of four P-states, whose power-scheme operations reach
// the platform's power schemes (and are counted).
class StandInScheme final : public pstate_test::FakePStateSystem {
  public:
    // The entries run from 3000 down to 1500 in the first field and from 100 down to 40 percent in
    // the last. The four percentages differ, so a recorded percentage identifies its P-state.
    StandInScheme() {
        for (std::uint32_t p = 0; p < 4; ++p) report.push_back(PStateEntry{3000 - 500 * p, 1, 100 - 20 * p});
    }
    // The base call records the percentage, then the platform function applies it and supplies the
    // status returned. The leading :: is needed: without it the name would resolve to this member
    // and recurse without end. The two overrides below follow the same pattern.
    HaldenStatus osSetPState(const PStateEntry* entry) override {
        FakePStateSystem::osSetPState(entry);
        return ::osSetPState(entry);
    }
    HaldenStatus osInitializePowerScheme() override {
        FakePStateSystem::osInitializePowerScheme();
        return ::osInitializePowerScheme();
    }
    HaldenStatus osRestorePowerScheme() override {
        FakePStateSystem::osRestorePowerScheme();
        return ::osRestorePowerScheme();
    }
};

class PStateCyclingTest : public ::testing::Test {
  protected:
    // The profile is chosen before the limit is read, so limitBefore belongs to the machine the
    // test runs on. The library is reset before binding, so state from an earlier test does not
    // carry over.
    void SetUp() override {
        test::useProfile("pellor-s");
        pstate::ResetPStateLibForTesting();
        pstate::BindSystem(&scheme);
        limitBefore = win::processorStateLimitPercent();
    }
    // The control goes first, because its destruction can end a run that still has to restore the
    // scheme through the bound system. Unbinding earlier would take that system away from under
    // the run.
    void TearDown() override {
        control.reset();
        pstate::BindSystem(nullptr);
        pstate::ResetPStateLibForTesting();
    }

    // The default patch allows intervals from 10 to 20000 ms in steps of 10. A new control is
    // built before the old one is destroyed, and both share the clock, so neither the clock nor
    // the hold count starts again.
    void make(const json& patch = {
                  {"PstateIntervalMin", 10}, {"PstateIntervalMax", 20000}, {"PStateIntervalStep", 10}}) {
        control = std::make_unique<CpuControlPState>(CpuControlCfgReader(test::controlConfig(patch)), clock);
    }
    // Lets `steps` holds of `ms` pass, one after the other.
    void pass(int steps, std::int64_t ms) {
        // The clock moves after the hold has begun, since time advanced earlier would not count
        // towards it. ASSERT_TRUE leaves this helper alone on failure, not the calling test.
        for (int i = 0; i < steps; ++i) {
            ASSERT_TRUE(clock->waitForBegun(++holds)) << "hold " << holds;
            clock->advance(ms);
        }
    }
    // The percentages of P-states 0..3.
    static std::vector<std::uint32_t> states(std::initializer_list<int> indexes) {
        std::vector<std::uint32_t> percentages;
        for (int p : indexes) percentages.push_back(100 - 20 * static_cast<std::uint32_t>(p));
        return percentages;
    }
    // The counts add up over the runs since they were last cleared, so a second run in the same
    // test passes 2. The last check reads the platform's real limit, not the recorded calls.
    void expectSchemeRestored(int runs) {
        EXPECT_EQ(scheme.saves, runs);
        EXPECT_EQ(scheme.restores, runs);
        EXPECT_EQ(win::processorStateLimitPercent(), limitBefore);
    }

    test::StateFolder state;
    // Declared before the control, so it is destroyed after it and outlives a run that uses it.
    StandInScheme scheme;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<CpuControlPState> control;
    win::DWORD limitBefore = 0;
    // Number of holds waited for on this clock so far, over every run and control in the test. It
    // must match the clock's own count, so a hold awaited directly has to be counted as well.
    int holds = 0;
};

TEST_F(PStateCyclingTest, CountModeStepsEveryPStatePerPass) {
    const struct {
        double cycles;
        // Cycles are rounded up to whole passes over four P-states: 2 gives 8 steps and 2.5 gives
        // 3 passes, so 12. Zero cycles set no P-state, yet the scheme is still saved and restored
        // once.
        int steps;
    } cases[] = {{2, 8}, {2.5, 12}, {0, 0}};
    for (const auto& c : cases) {
        make();
        scheme.setPercentages.clear();
        scheme.saves = scheme.restores = 0;
        ASSERT_TRUE(control->setControl(10, "cpu_pstate_change_interval"));
        ASSERT_TRUE(control->setControl(c.cycles, "cpu_pstate_cycles"));
        // Level 0 starts count mode, 1 starts time mode and 2 aborts.
        ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
        pass(c.steps, 10);
        // Joining first means the run has finished writing the recorded percentages before they
        // are read.
        control->join();
        std::vector<std::uint32_t> expected;
        for (int i = 0; i < c.steps; ++i) expected.push_back(100 - 20 * static_cast<std::uint32_t>(i % 4));
        EXPECT_EQ(scheme.setPercentages, expected) << c.cycles;
        expectSchemeRestored(1);
        control.reset();
    }
}

TEST_F(PStateCyclingTest, AbortEndsTheRunAfterTheCurrentIntervalAndANewStartRuns) {
    make();
    ASSERT_TRUE(control->setControl(10, "cpu_pstate_change_interval"));
    ASSERT_TRUE(control->setControl(3, "cpu_pstate_cycles"));
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
    pass(1, 10);
    // Waiting for the second hold places the abort in the middle of P-state 1's interval. The
    // increment keeps the count right for the pass after the restart.
    ASSERT_TRUE(clock->waitForBegun(++holds));
    ASSERT_TRUE(control->setControl(2, "cpu_pstate_start_cycling"));
    EXPECT_TRUE(control->running()) << "P-state 1 is held to the end of its interval";
    // The clock has stood still since the abort, so this advance is what lets the hold finish and
    // the run notice the request.
    clock->advance(10);
    control->join();
    EXPECT_EQ(scheme.setPercentages, states({0, 1}));
    expectSchemeRestored(1);
    EXPECT_EQ(control->getLeafView("cpu_pstate_start_cycling")["currentLevel"], "Abort cycling");

    ASSERT_TRUE(control->setControl(1, "cpu_pstate_cycles"));
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
    pass(4, 10);
    control->join();
    // The record is not cleared between runs: the first two entries are the aborted run and the
    // next four are one full pass, which begins again at P-state 0.
    EXPECT_EQ(scheme.setPercentages, states({0, 1, 0, 1, 2, 3}));
    expectSchemeRestored(2);
}

TEST_F(PStateCyclingTest, TimeModeEndsAtTheLimitAndDestructionStopsARun) {
    make();
    ASSERT_TRUE(control->setControl(20000, "cpu_pstate_change_interval"));
    // Index 0 of the duration table is one minute, filled exactly by three holds of 20000 ms.
    // P-state 3 is therefore not reached.
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_run_interval"));
    ASSERT_TRUE(control->setControl(1, "cpu_pstate_start_cycling"));
    pass(3, 20000);
    control->join();
    EXPECT_EQ(scheme.setPercentages, states({0, 1, 2})) << "one minute in holds of 20 s";
    expectSchemeRestored(1);

    // A start during a run changes the mode shown and starts nothing; destruction ends the run at
    // once and the scheme is back.
    ASSERT_TRUE(control->setControl(1, "cpu_pstate_start_cycling"));
    ASSERT_TRUE(clock->waitForBegun(++holds));
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
    EXPECT_EQ(control->getLeafView("cpu_pstate_start_cycling")["currentLevel"], "Use count based cycling");
    // This resets the pointer and so destroys the control while its hold is waiting. The clock is
    // not advanced, so the destructor has to wake the hold itself.
    control.reset();
    EXPECT_EQ(scheme.setPercentages, states({0, 1, 2, 0}));
    // Two saves for three accepted starts confirm that the start made during the run did not begin
    // another.
    expectSchemeRestored(2);
}

TEST_F(PStateCyclingTest, AResetLeavesARunningCycleAlone) {
    make();
    ASSERT_TRUE(control->setControl(10, "cpu_pstate_change_interval"));
    ASSERT_TRUE(control->setControl(1, "cpu_pstate_cycles"));
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
    pass(1, 10);
    // holds is read but not incremented, because the pass(3, 10) below waits for this same hold
    // and counts it then. Incrementing here would make that call wait for a hold too many.
    ASSERT_TRUE(clock->waitForBegun(holds + 1));
    // This calls the control's own reset method, unlike control.reset(), which would destroy the
    // object.
    control->reset();
    EXPECT_TRUE(control->running());
    EXPECT_EQ(control->getLeafView("cpu_pstate_start_cycling")["currentLevel"], "Use count based cycling");
    pass(3, 10);
    control->join();
    EXPECT_EQ(scheme.setPercentages, states({0, 1, 2, 3})) << "the whole pass";
    expectSchemeRestored(1);
    EXPECT_EQ(control->getLeafView("cpu_pstate_change_interval")["currentLevel"], 10.0) << "settings kept";
}

TEST_F(PStateCyclingTest, LabelsAndRunTimesComeFromTheCyclingTables) {
    // Without lists (an invalid cycle step) any positive interval up to a day is taken, so a run
    // can hold each P-state for half of a duration of the table.
    make({{"PStateCycleStep", 0}});
    const json durations = control->getLeafView("cpu_pstate_run_interval")["DropDownValue"];
    // The sizes are compared first and stop the test on a mismatch, so the indexing below stays
    // within both lists.
    ASSERT_EQ(durations.size(), CyclingDurationNames.size());
    EXPECT_EQ(durations[7], "5 Hours");
    for (std::size_t i = 0; i < CyclingDurationNames.size(); ++i) {
        EXPECT_EQ(durations[i], std::string(CyclingDurationNames[i])) << i;
        ASSERT_TRUE(control->setControl(static_cast<double>(i), "cpu_pstate_run_interval"));
        EXPECT_EQ(control->getLeafView("cpu_pstate_run_interval")["currentLevel"],
                  std::string(CyclingDurationNames[i]));
    }
    const json modes = control->getLeafView("cpu_pstate_start_cycling")["DropDownValue"];
    ASSERT_EQ(modes.size(), CyclingModeNames.size());
    for (std::size_t i = 0; i < CyclingModeNames.size(); ++i) {
        EXPECT_EQ(modes[i], std::string(CyclingModeNames[i])) << i;
        // No interval is set yet: a start is refused, the mode is still shown.
        control->setControl(static_cast<double>(i), "cpu_pstate_start_cycling");
        EXPECT_EQ(control->getLeafView("cpu_pstate_start_cycling")["currentLevel"],
                  std::string(CyclingModeNames[i]));
    }
    EXPECT_EQ(modes[2], "Abort cycling");
    EXPECT_FALSE(control->running());

    // Takes entries from the start, middle and end of the table. The interval is half the
    // duration, so two holds fill it: index 0 gives 30000 ms and index 9 gives 43200000 ms.
    // Exactly P-states 0 and 1 should then be set.
    for (const std::size_t index : {0u, 5u, 9u}) {
        make({{"PStateCycleStep", 0}});
        // The record belongs to the fixture and survives a new control, so the previous duration's
        // entries have to be removed.
        scheme.setPercentages.clear();
        const auto half = static_cast<std::int64_t>(CyclingDurationMs[index] / 2);
        ASSERT_TRUE(control->setControl(static_cast<double>(half), "cpu_pstate_change_interval"));
        ASSERT_TRUE(control->setControl(static_cast<double>(index), "cpu_pstate_run_interval"));
        ASSERT_TRUE(control->setControl(1, "cpu_pstate_start_cycling"));
        pass(2, half);
        control->join();
        EXPECT_EQ(scheme.setPercentages, states({0, 1})) << CyclingDurationNames[index];
    }
    EXPECT_EQ(CyclingDurationMs[9], 86400000u);
}

TEST_F(PStateCyclingTest, RefusedSettingsAndViews) {
    // With an empty patch the intervals run from 100 to 1000, so 99 and 1001 lie just outside. Run
    // intervals are table indexes 0 to 9 and modes are 0 to 2, so 10 and 3 are the first values
    // refused above them.
    make(json::object());
    const struct {
        const char* id;
        double level;
    } refused[] = {
        {"cpu_pstate_change_interval", 99}, {"cpu_pstate_change_interval", 1001},
        {"cpu_pstate_change_interval", -5}, {"cpu_pstate_run_interval", 10},
        {"cpu_pstate_run_interval", -1},    {"cpu_pstate_start_cycling", 3},
        {"cpu_pstate_start_cycling", -1},   {"cpu_pstate_other", 1},
    };
    for (const auto& r : refused) EXPECT_FALSE(control->setControl(r.level, r.id)) << r.id << " " << r.level;
    EXPECT_FALSE(control->running());
    EXPECT_EQ(scheme.saves, 0);
    // No interval has been accepted yet, so the current level shown is the list's minimum. The
    // refused values have left no trace.
    EXPECT_EQ(control->getLeafView("cpu_pstate_change_interval"),
              json({{"commandInfo", "cpu_pstate_change_interval"},
                    {"Action", "Slider"},
                    {"Min", 100.0},
                    {"Max", 1000.0},
                    {"Stepsize", 1},
                    {"currentLevel", 100.0},
                    {"ButtonName", "Set"}}));
    ASSERT_TRUE(control->setControl(9, "cpu_pstate_run_interval"));
    EXPECT_EQ(control->getLeafView("cpu_pstate_run_interval")["currentLevel"], "24 Hours");
    EXPECT_EQ(control->getLeafView("cpu_pstate_run_interval")["DropDownValue"].size(), 10u);
    EXPECT_EQ(control->getLeafView("cpu_pstate_other"), nullptr);
    EXPECT_EQ(control->getView(), nullptr);

    // A zero interval step gives one interval, shown as no range.
    make({{"PStateIntervalStep", 0}});
    EXPECT_EQ(control->intervals().size(), 1u);
    // -1 stands for the missing range. The single interval of 100 can still be set, while 250 is
    // refused because it is not in the list.
    EXPECT_EQ(control->getLeafView("cpu_pstate_change_interval")["Min"], -1.0);
    EXPECT_FALSE(control->setControl(250, "cpu_pstate_change_interval"));
    EXPECT_TRUE(control->setControl(100, "cpu_pstate_change_interval"));
    // Without lists (an invalid cycle step) an interval must be positive.
    make({{"PStateCycleStep", 0}});
    // The invalid cycle step empties the interval list too, though the interval settings
    // themselves were not patched. Values are then checked by range instead of by list, so 0 is
    // refused and 250 accepted.
    EXPECT_TRUE(control->intervals().empty());
    EXPECT_FALSE(control->setControl(1, "cpu_pstate_start_cycling")) << "no interval to hold";
    EXPECT_FALSE(control->running());
    EXPECT_FALSE(control->setControl(0, "cpu_pstate_change_interval"));
    EXPECT_TRUE(control->setControl(250, "cpu_pstate_change_interval"));
}

TEST_F(PStateCyclingTest, NoPStatesLeaveTheSchemeAlone) {
    scheme.report.clear();
    scheme.msrs[0x1AA] = 1;  // the register path reports none either
    make();
    // The start is accepted even though there is nothing to cycle, and join returns without the
    // clock being moved.
    ASSERT_TRUE(control->setControl(0, "cpu_pstate_start_cycling"));
    control->join();
    EXPECT_FALSE(control->running());
    // Unlike a run of zero cycles, which saves and restores once, an empty P-state list ends the
    // run before the scheme is touched.
    EXPECT_EQ(scheme.saves, 0);
    EXPECT_TRUE(scheme.setPercentages.empty());
}

}  // namespace
}  // namespace vorn::pstate_cycling_test
