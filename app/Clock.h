#pragma once
// The one clock every wait of the program's threads goes through: the monitoring engine's
// fixed-rate workers, the workloads' pauses, the controls' P-state cycle and a script's "Delay". A
// stop ends a wait at once, and tests move time by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vorn {

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // The wall-clock time of the same instant, for the time cells and names of files.
    virtual std::chrono::system_clock::time_point systemNow() const {
        return std::chrono::system_clock::now();
    }
    // Waits until the clock reaches `deadline`. A wait that `stop` can cut short ends as soon as a
    // stop is requested; false then, true when the deadline was reached.
    virtual bool waitUntil(time_point deadline, std::stop_token stop = {}) = 0;

    // Milliseconds since the clock's fixed point.
    std::int64_t nowMs() const;
    // Waits `ms` milliseconds from now, as waitUntil does; a pause of no time answers whether a stop
    // was requested.
    bool pause(std::int64_t ms, std::stop_token stop = {});

    // The process's clock: real time.
    static std::shared_ptr<Clock> steady();
};

// A clock for tests and benchmarks that moves only when told. A wait that nothing can cut short
// (a pause of the command thread) moves the clock on to its deadline by itself and returns; a wait
// that a stop can cut short blocks until advance() reaches its deadline or the stop comes. With
// `instant`, every wait returns at once and the clock stands still. The wall clock moves with the
// manual time from a fixed instant the test may choose.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(bool instant = false) : instant_(instant) {}

    time_point now() const override;
    std::chrono::system_clock::time_point systemNow() const override;
    bool waitUntil(time_point deadline, std::stop_token stop = {}) override;

    void advance(duration step);
    void advance(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void setWallOrigin(std::chrono::system_clock::time_point origin);
    // Waits blocked now, and those that had to block so far.
    int waiting() const;
    int begun() const;
    // Wait (real time, bounded) until at least `count` waits block, or have blocked; false on time-out.
    bool waitForWaiting(int count, std::int64_t timeoutMs = 20000);
    bool waitForBegun(int count, std::int64_t timeoutMs = 20000);

  private:
    const bool instant_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable_any changed_;
    time_point now_{};
    std::chrono::system_clock::time_point wallOrigin_ = std::chrono::system_clock::from_time_t(1'800'000'000);
    int waiting_ = 0;
    int begun_ = 0;
};

}  // namespace vorn
