/*
 * Runs periodic work against absolute deadlines, with a steady-clock wait that a stop token can
 * interrupt. The loop reads the time once, before its first turn, and afterwards only adds periods
 * to that deadline. Waits and work alternate on the calling thread, so two turns of one loop never
 * overlap.
 */
#include "engine/EngineClock.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace vorn {
namespace {

class SteadyEngineClock final : public EngineClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    void waitUntil(time_point deadline, std::stop_token stop) override {
        // Nothing ever notifies the variable but a stop request: the wait ends at the deadline.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The constantly false predicate sends a spurious wake-up back to waiting, and a token
        // already stopped returns without blocking.
        wake.wait_until(lock, stop, deadline, [] { return false; });
    }
};

void runTurn(const std::function<void()>& turn, const std::function<void(const char*)>& onFailure) {
    try {
        turn();
    } catch (const std::exception& e) {
        if (onFailure) onFailure(e.what());
    } catch (...) {
        if (onFailure) onFailure("unknown error");
    }
}

}  // namespace

std::shared_ptr<EngineClock> steadyEngineClock() {
    static const auto clock = std::make_shared<SteadyEngineClock>();
    return clock;
}

void runFixedRate(EngineClock& clock, EngineClock::duration period, TurnOrder order, std::stop_token stop,
                  const std::function<bool()>& running, const std::function<void()>& turn,
                  const std::function<void(const char*)>& onFailure) {
    auto deadline = clock.now() + period;
    while (!stop.stop_requested() && running()) {
        if (order == TurnOrder::WaitFirst) {
            clock.waitUntil(deadline, stop);
            // Added to the old deadline, not to the current time: with a period of 100 from 0, a
            // turn running from 100 to 250 finds the deadline 200 already past and the next one at
            // 300.
            deadline += period;
            // A stop during the wait ends the worker before its work.
            if (stop.stop_requested()) break;
            runTurn(turn, onFailure);
        } else {
            runTurn(turn, onFailure);
            clock.waitUntil(deadline, stop);
            deadline += period;
        }
    }
}

}  // namespace vorn
