#pragma once
// The fixed-rate loop every periodic worker of the engine follows, on the program's clock.

#include <functional>
#include <stop_token>

#include "app/Clock.h"

namespace vorn {

// Whether a turn waits before its work (wait-first) or after it (work-first). FirstTurnAlways is
// work-first with a first turn that runs as the loop starts, whatever `running` and a stop say:
// a worker whose first turn must happen once it was started, however soon it is stopped.
enum class TurnOrder { WaitFirst, WorkFirst, FirstTurnAlways };

// The fixed-rate schedule every worker follows. The deadline advances by whole periods from the
// start, so the duration of the work never shifts the schedule: after a turn that overran, the
// next waits return at once until the schedule has caught up, and no turn is skipped. `running`
// is tested at the start of each turn; a stop request also ends the loop and cuts a wait short.
// A turn that throws is skipped (its failure goes to `onFailure`); the loop goes on.
void runFixedRate(Clock& clock, Clock::duration period, TurnOrder order, std::stop_token stop,
                  const std::function<bool()>& running, const std::function<void()>& turn,
                  const std::function<void(const char*)>& onFailure = {});

}  // namespace vorn
