/*
 * Runs a job at a fixed rate on the calling thread until the token or `running` ends it. One
 * deadline is carried from the optional unconditional first turn into the loop, so both follow the
 * same schedule.
 */
#include "engine/FixedRate.h"

#include <exception>

namespace vorn {
namespace {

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

void runFixedRate(Clock& clock, Clock::duration period, TurnOrder order, std::stop_token stop,
                  const std::function<bool()>& running, const std::function<void()>& turn,
                  const std::function<void(const char*)>& onFailure) {
    auto deadline = clock.now() + period;
    if (order == TurnOrder::FirstTurnAlways) {
        runTurn(turn, onFailure);
        // Stopped already: no wait for a turn that will not come.
        if (stop.stop_requested() || !running()) return;
        clock.waitUntil(deadline, stop);
        // With a period of 100 from 0, the first turn runs at 0 and the loop is entered at 100
        // with the deadline at 200; its work-first branch then runs a turn before waiting again.
        deadline += period;
    }
    while (!stop.stop_requested() && running()) {
        if (order == TurnOrder::WaitFirst) {
            clock.waitUntil(deadline, stop);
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
