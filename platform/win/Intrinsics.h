#pragma once
// The processor intrinsics the system's user-mode code calls, on the simulated machine.

#include <cstdint>

namespace vorn::win {

// __rdtsc: the time-stamp counter of the machine, as the driver's machine counts it (one epoch
// shared by every process). Throws std::runtime_error when the machine's time base cannot be
// reached.
std::uint64_t ReadTimeStampCounter();

}  // namespace vorn::win
