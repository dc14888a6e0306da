/*
 * Pins down when runFixedRate takes its turns, when it looks at its flag and stop token, and what
 * a throwing turn does to the later ones. Where the loop runs on a worker thread, waitForBegun(n)
 * is the handshake: it returns once n blocking waits have begun, so the turns before that wait are
 * over and the counters can be compared. Time moves only through advance(), so a test waits for
 * the worker to block before it moves the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/FixedRate.h"
#include "engine/tests/EngineFakes.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Due times stay on the grid of the first one. The first turn starts at 100 ms and leaves the
// clock at 450, so three turns are overdue; they count from the grid, not from the end of the slow
// turn.
TEST(FixedRateLoop, AfterAnOverrunTheLateTurnsRunAtOnceAndNoneIsSkipped) {
    ManualClock clock;
    std::atomic<int> turns{0};
    std::vector<Clock::time_point> startedAt;  // written by the worker only
    std::jthread worker([&](std::stop_token stop) {
        runFixedRate(
            clock, 100ms, TurnOrder::WaitFirst, stop, [] { return true; },
            [&] {
                startedAt.push_back(clock.now());
                // The first turn overruns by three and a half periods.
                if (++turns == 1) clock.advance(350ms);
            });
    });
    ASSERT_TRUE(clock.waitForBegun(1));
    clock.advance(100ms);
    // Turns due at 200, 300 and 400 ms run at once; the one due at 500 ms waits.
    ASSERT_TRUE(clock.waitForBegun(2));
    // Turns already due add no blocking wait, so the second one begins only after all four turns
    // are done.
    EXPECT_EQ(turns.load(), 4);
    clock.advance(50ms);  // now 500 ms
    ASSERT_TRUE(clock.waitForBegun(3));
    EXPECT_EQ(turns.load(), 5);
    worker.request_stop();
    // Joining makes the worker's writes to startedAt visible here; reading the list earlier would
    // be a data race.
    worker.join();
    ASSERT_EQ(startedAt.size(), 5u);
    EXPECT_EQ(startedAt[0] - Clock::time_point{}, 100ms);
    EXPECT_EQ(startedAt[4] - Clock::time_point{}, 500ms);
}

TEST(FixedRateLoop, WorkFirstTakesItsFirstTurnAtOnce) {
    ManualClock clock;
    std::atomic<int> turns{0};
    std::jthread worker([&](std::stop_token stop) {
        runFixedRate(
            clock, 500ms, TurnOrder::WorkFirst, stop, [] { return true; }, [&] { ++turns; });
    });
    ASSERT_TRUE(clock.waitForBegun(1));
    EXPECT_EQ(turns.load(), 1);
    // One millisecond short of the period must not trigger the second turn; the next step
    // completes the 500 ms.
    clock.advance(499ms);
    EXPECT_EQ(turns.load(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(clock.waitForBegun(2));
    EXPECT_EQ(turns.load(), 2);
}

// A worker stopped before it began: only FirstTurnAlways takes its one turn (a log's header).
TEST(FixedRateLoop, OnlyFirstTurnAlwaysTurnsOnceWhenStoppedBeforeItBegins) {
    const std::pair<TurnOrder, int> cases[] = {
        {TurnOrder::WaitFirst, 0}, {TurnOrder::WorkFirst, 0}, {TurnOrder::FirstTurnAlways, 1}};
    for (const auto& [order, expected] : cases) {
        for (const bool stopped : {false, true}) {
            ManualClock clock;
            std::stop_source stop;
            // Cleared flag, and a stop requested too or not.
            if (stopped) stop.request_stop();
            int turns = 0;
            // Runs on the test's own thread. Nobody moves the clock, so with no stop requested a
            // loop that waited for its hour would hang here instead of returning.
            runFixedRate(
                clock, 1h, order, stop.get_token(), [] { return false; }, [&] { ++turns; });
            EXPECT_EQ(std::to_string(turns), std::to_string(expected))
                << static_cast<int>(order) << (stopped ? " stopped" : " flag cleared");
        }
    }
}

// A wait cut short by a stop must not be followed by a turn, so the count stays at 0.
TEST(FixedRateLoop, AStopRequestEndsAWaitWithoutTheClockMoving) {
    ManualClock clock;
    std::atomic<int> turns{0};
    std::jthread worker([&](std::stop_token stop) {
        runFixedRate(
            clock, 1h, TurnOrder::WaitFirst, stop, [] { return true; }, [&] { ++turns; });
    });
    ASSERT_TRUE(clock.waitForBegun(1));
    worker.request_stop();
    worker.join();
    EXPECT_EQ(turns.load(), 0);
}

// The jump of one second makes a hundred turns due at once. The second turn clears the flag and
// the test before the third ends the loop, so the join needs no stop request.
TEST(FixedRateLoop, TheFlagIsTestedAtTheStartOfEveryTurn) {
    ManualClock clock;
    std::atomic<bool> running{true};
    std::atomic<int> turns{0};
    std::jthread worker([&](std::stop_token stop) {
        runFixedRate(
            clock, 10ms, TurnOrder::WaitFirst, stop, [&] { return running.load(); },
            [&] {
                if (++turns == 2) running = false;
            });
    });
    ASSERT_TRUE(clock.waitForBegun(1));
    clock.advance(1s);  // every wait returns at once from here on
    worker.join();
    EXPECT_EQ(turns.load(), 2);
}

TEST(FixedRateLoop, AFailingTurnIsReportedAndTheNextTurnsRun) {
    ManualClock clock;
    std::atomic<int> turns{0};
    std::vector<std::string> failures;
    std::jthread worker([&](std::stop_token stop) {
        runFixedRate(
            clock, 10ms, TurnOrder::WorkFirst, stop, [&] { return turns < 3; },
            [&] {
                // The counter rises before the throw, so the failed turn counts as one of the
                // three. Two more run after the jump, then the flag's test turns false.
                if (++turns == 1) throw std::runtime_error("bad value");
            },
            [&](const char* what) { failures.emplace_back(what); });
    });
    ASSERT_TRUE(clock.waitForBegun(1));
    clock.advance(1s);
    worker.join();
    EXPECT_EQ(turns.load(), 3);
    EXPECT_EQ(failures, std::vector<std::string>{"bad value"});
}

// The request may come before the wait or during it, and both must end it. The deadline is an hour
// away and the bound is a minute, which leaves a slow machine plenty of room.
TEST(FixedRateLoop, TheSteadyClockEndsAWaitOnAStopRequest) {
    auto clock = Clock::steady();
    std::stop_source source;
    std::jthread stopper([&] { source.request_stop(); });
    const auto start = std::chrono::steady_clock::now();
    clock->waitUntil(start + 1h, source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

}  // namespace
}  // namespace vorn
