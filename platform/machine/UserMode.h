#pragma once
// What user-mode code reads of the machine without the driver: CPUID (identity and topology)
// and the time-stamp counter. Both agree with what the driver host's machine answers: CPUID
// comes from the same profile, the TSC from the same shared epoch.

#include "platform/machine/Machine.h"

namespace vorn::platform {

// CPUID as executed on the given logical CPU of this process's machine profile
// (MachineProfile::current()). std::out_of_range for a CPU that does not exist.
CpuidRegisters userCpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf);

// RDTSC: the TSC of the machine, from the epoch in the platform state folder.
std::uint64_t userRdtsc();

}  // namespace vorn::platform
