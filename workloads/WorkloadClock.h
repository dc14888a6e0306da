#pragma once
// The one clock every pause of the workloads goes through, so that a stop can end the waits of a
// workload thread at once and tests can move time by hand.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vorn {

class WorkloadClock {
  public:
    virtual ~WorkloadClock() = default;
    // Milliseconds since some fixed point.
    virtual std::int64_t nowMs() = 0;
    // Pauses `ms` milliseconds. A pause that `stop` can cut short ends as soon as a stop is
    // requested; false then, true when the whole time passed.
    virtual bool pause(std::int64_t ms, std::stop_token stop = {}) = 0;

    // The process's clock: real time.
    static std::shared_ptr<WorkloadClock> steady();
};

// A clock for tests and benchmarks that moves only when told. A pause that nothing can cut short
// (a pause of the command thread) moves the clock on by itself and returns; a pause that a stop
// can cut short waits until advance() reaches its end or the stop comes. With `instant`, every
// pause returns at once and the clock stands still.
class ManualWorkloadClock final : public WorkloadClock {
  public:
    explicit ManualWorkloadClock(bool instant = false) : instant_(instant) {}

    std::int64_t nowMs() override;
    bool pause(std::int64_t ms, std::stop_token stop = {}) override;

    void advance(std::int64_t ms);
    // Pauses now waiting for advance(), and those begun so far.
    int waiting();
    int begun();
    // Wait (real time, bounded) until at least `count` pauses wait, or have begun; false on time-out.
    bool waitForWaiting(int count, std::int64_t timeoutMs = 10000);
    bool waitForBegun(int count, std::int64_t timeoutMs = 10000);

  private:
    const bool instant_;
    std::mutex mutex_;  // guards now_ and waiting_
    std::condition_variable_any changed_;
    std::int64_t now_ = 0;
    int waiting_ = 0;
    int begun_ = 0;
};

}  // namespace vorn
