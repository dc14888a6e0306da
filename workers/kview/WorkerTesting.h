#pragma once
// What the worker tests share beside kinspect: the host CPUs a simulated processor is pinned to,
// and the lanes of a vector register as kinspect reads it.

#include <array>
#include <cstdint>
#include <string>

namespace vorn::kinspect {

// The host CPUs the platform pins a thread of simulated `group` and `bit` to, in this process
// (a CPU-restricted run narrows them), as a Cpus_allowed_list.
std::string hostCpusOf(unsigned short group, unsigned bit);

// Lane `i` (64-bit) of a register as Worker::vector returns it.
std::uint64_t lane(const std::array<std::uint8_t, 64>& v, int i);

}  // namespace vorn::kinspect
