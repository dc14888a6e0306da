/*
 * Forwards time-stamp reads to the simulated machine's user-mode counter.
 */
#include "platform/win/Intrinsics.h"

#include "platform/machine/UserMode.h"

namespace vorn::win {

std::uint64_t ReadTimeStampCounter() {
    return platform::userRdtsc();
}

}  // namespace vorn::win
