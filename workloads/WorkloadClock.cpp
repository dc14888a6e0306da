/*
 * Provides two clocks behind one interface: one runs on real steady time, the other moves when it
 * is told to. In both, a pause given a stoppable token waits on a condition variable, so a stop
 * request ends it early. The manual clock keeps its time and its pause counts under one mutex and
 * notifies after each change, which wakes pauses and the bounded waits of a test alike.
 */
#include "workloads/WorkloadClock.h"

#include <chrono>
#include <thread>

namespace vorn {
namespace {

class SteadyWorkloadClock final : public WorkloadClock {
  public:
    std::int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool pause(std::int64_t ms, std::stop_token stop) override {
        if (ms <= 0) return !stop.stop_requested();
        // A token with no stop source behind it can never be stopped, so a plain sleep is enough.
        if (!stop.stop_possible()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return true;
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies this local variable: only the time-out or the stop ends the wait, and
        // the false predicate sends a spurious wake-up back to waiting.
        cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<WorkloadClock> WorkloadClock::steady() {
    static const auto clock = std::make_shared<SteadyWorkloadClock>();
    return clock;
}

std::int64_t ManualWorkloadClock::nowMs() {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualWorkloadClock::pause(std::int64_t ms, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (instant_ || ms <= 0) return !stop.stop_requested();
    if (!stop.stop_possible()) {
        now_ += ms;
        changed_.notify_all();
        return true;
    }
    // The end is fixed before waiting: at 100, a pause of 50 ends at 150, so advance(20) leaves it
    // waiting and a further advance(30) ends it.
    const std::int64_t end = now_ + ms;
    ++waiting_;
    ++begun_;
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return now_ >= end; });
    --waiting_;
    changed_.notify_all();
    return reached;
}

void ManualWorkloadClock::advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    changed_.notify_all();
}

int ManualWorkloadClock::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

int ManualWorkloadClock::begun() {
    std::lock_guard lock(mutex_);
    return begun_;
}

bool ManualWorkloadClock::waitForBegun(int count, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // begun_ never falls, so a pause that has already ended still counts here, unlike in
    // waitForWaiting.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return begun_ >= count; });
}

bool ManualWorkloadClock::waitForWaiting(int count, std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiting_ >= count; });
}

}  // namespace vorn
