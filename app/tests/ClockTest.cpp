/*
 * Tests a clock interface that lets waiting code run against real time or against a time the test
 * moves by hand. The steady clock is driven by a real thread, a stop token and generous real-time
 * bounds. The manual clock moves through advance or through a wait that has no stop token. Its
 * counts of begun and pending waits let the test thread hold back until the other thread is really
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "app/Clock.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, AStopEndsAPauseAtOnceAndAPauseOfNoTimeAnswersTheStop) {
    const auto clock = Clock::steady();
    std::stop_source stop;
    // Starts as true so that the false checked below can only have come from the waiter.
    std::atomic<bool> result{true};
    const auto start = std::chrono::steady_clock::now();
    std::jthread waiter([&] { result = clock->pause(60'000, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(result.load());
    // Half of the 60 s pause, so a loaded machine still passes while a stop that was ignored
    // fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(clock->pause(0, stop.get_token()));
    EXPECT_TRUE(clock->pause(0));
    EXPECT_TRUE(clock->pause(1));
    EXPECT_TRUE(clock->waitUntil(clock->now() - 1s, std::stop_source().get_token()));
}

TEST(ManualClock, AStoppableWaitEndsWhenTheTimeReachesItsDeadlineOrOnAStop) {
    ManualClock clock;
    std::atomic<int> reached{-1};
    std::stop_source stop;
    std::jthread waiter([&] { reached = clock.pause(1000, stop.get_token()) ? 1 : 0; });
    // The waiter has to fix its deadline before the time moves. If advance(999) ran first, the
    // deadline would be 1999 and the last millisecond would not end the wait.
    ASSERT_TRUE(clock.waitForWaiting(1));
    clock.advance(999);
    EXPECT_EQ(reached.load(), -1);
    EXPECT_EQ(clock.waiting(), 1);
    clock.advance(1ms);
    waiter.join();
    EXPECT_EQ(reached.load(), 1);
    EXPECT_EQ(clock.waiting(), 0);
    EXPECT_EQ(clock.nowMs(), 1000);

    std::jthread stopped([&] { reached = clock.waitUntil(clock.now() + 1h, stop.get_token()) ? 1 : 0; });
    // Begun waits are a running total, so the second wait is number 2 although the first has
    // ended.
    ASSERT_TRUE(clock.waitForBegun(2));
    stop.request_stop();
    stopped.join();
    EXPECT_EQ(reached.load(), 0);
    EXPECT_EQ(clock.nowMs(), 1000);
}

TEST(ManualClock, AWaitNothingCanStopMovesTheClockToItsDeadline) {
    ManualClock clock;
    EXPECT_TRUE(clock.pause(250));
    EXPECT_EQ(clock.nowMs(), 250);
    // A deadline already reached neither moves the clock nor counts as a wait.
    EXPECT_TRUE(clock.waitUntil(Clock::time_point{} + 100ms));
    EXPECT_EQ(clock.nowMs(), 250);
    // A wait without a token never blocks here, so the earlier pause is not counted either.
    EXPECT_EQ(clock.begun(), 0);
}

TEST(ManualClock, AnInstantClockStandsStill) {
    ManualClock clock(true);
    std::stop_source stop;
    EXPECT_TRUE(clock.pause(5000, stop.get_token()));
    EXPECT_TRUE(clock.pause(5000));
    EXPECT_EQ(clock.nowMs(), 0);
    stop.request_stop();
    // Even where waits take no time, a stop already requested wins over the deadline.
    EXPECT_FALSE(clock.pause(5000, stop.get_token()));
}

TEST(ManualClock, TheWallClockMovesWithTheManualTime) {
    ManualClock clock;
    const auto origin = std::chrono::system_clock::from_time_t(1'700'000'000);
    clock.setWallOrigin(origin);
    clock.advance(90s);
    EXPECT_EQ(clock.systemNow() - origin, 90s);
}

}  // namespace
}  // namespace vorn
