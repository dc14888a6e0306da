#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace vorn {

// The time base of every periodic worker of the engine. Production uses the steady clock; tests
// inject a clock they advance themselves, so no test sleeps.
class EngineClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~EngineClock() = default;
    virtual time_point now() const = 0;
    // The wall-clock time of the same instant, for the time cells and names of files.
    virtual std::chrono::system_clock::time_point systemNow() const {
        return std::chrono::system_clock::now();
    }
    // Returns once the clock has reached the deadline or a stop was requested, whichever comes first.
    virtual void waitUntil(time_point deadline, std::stop_token stop) = 0;
};

// The steady clock; a stop request ends a wait at once.
std::shared_ptr<EngineClock> steadyEngineClock();

// Whether a turn waits before its work (wait-first) or after it (work-first).
enum class TurnOrder { WaitFirst, WorkFirst };

// The fixed-rate schedule every worker follows. The deadline advances by whole periods from the
// start, so the duration of the work never shifts the schedule: after a turn that overran, the
// next waits return at once until the schedule has caught up, and no turn is skipped. `running`
// is tested at the start of each turn; a stop request also ends the loop and cuts a wait short.
// A turn that throws is skipped (its failure goes to `onFailure`); the loop goes on.
void runFixedRate(EngineClock& clock, EngineClock::duration period, TurnOrder order, std::stop_token stop,
                  const std::function<bool()>& running, const std::function<void()>& turn,
                  const std::function<void(const char*)>& onFailure = {});

}  // namespace vorn
