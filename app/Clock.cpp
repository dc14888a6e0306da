/*
 * Supplies time and interruptible waits behind the Clock interface, once from the real steady
 * clock and once from a time moved by hand. Relative pauses become absolute deadlines passed to
 * waitUntil, which answers false when a stop ended the wait. In the manual clock one mutex guards
 * the state, and one condition variable wakes both sleepers and threads watching the wait
 * counters.
 */
#include "app/Clock.h"

#include <thread>

namespace vorn {
namespace {

class SteadyClock final : public Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    bool waitUntil(time_point deadline, std::stop_token stop) override {
        if (!stop.stop_possible()) {
            std::this_thread::sleep_until(deadline);
            return true;
        }
        // Nothing ever notifies the variable but a stop request: the wait ends at the deadline.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::int64_t Clock::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

bool Clock::pause(std::int64_t ms, std::stop_token stop) {
    if (ms <= 0) return !stop.stop_requested();
    return waitUntil(now() + std::chrono::milliseconds(ms), std::move(stop));
}

std::shared_ptr<Clock> Clock::steady() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

Clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point ManualClock::systemNow() const {
    std::lock_guard lock(mutex_);
    // With an origin of 12:00:00 and now_ at 1500 ms, this gives 12:00:01.5.
    return wallOrigin_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
}

void ManualClock::setWallOrigin(std::chrono::system_clock::time_point origin) {
    std::lock_guard lock(mutex_);
    wallOrigin_ = origin;
}

bool ManualClock::waitUntil(time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (instant_ || now_ >= deadline) return !stop.stop_requested();
    // Without a possible stop the waiter moves time itself: from 1000 ms, pause(250) sets now_ to
    // 1250 ms and wakes sleepers whose deadlines that passes.
    if (!stop.stop_possible()) {
        now_ = deadline;
        changed_.notify_all();
        return true;
    }
    ++waiting_;
    // Unlike waiting_, this count does not fall when the wait ends, so waitForBegun also notices
    // waits already over.
    ++begun_;
    changed_.notify_all();
    // The mutex is released while blocked, so advance can run. The result is the predicate's
    // value: a reached deadline gives true even if a stop was requested too.
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --waiting_;
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(duration step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    changed_.notify_all();
}

int ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int ManualClock::begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
}

bool ManualClock::waitForBegun(int count, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return begun_ >= count; });
}

bool ManualClock::waitForWaiting(int count, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_ >= count; });
}

}  // namespace vorn
