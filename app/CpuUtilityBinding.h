#pragma once
// The CPU utility library's operations that the application core calls: the processor identifier
// and stepping for platform detection, and the release at the end of the run. Status 1 on
// success. The CPU utility library is not part of this build yet, so the two queries read CPUID
// leaf 1 through the hardware access library as that library does, and the release reports that
// nothing was initialised (2). When the library joins the build these forward to it.

#include <cstdint>

namespace vorn {

// (signature & 0xF0FFF) >> 4 of CPUID leaf 1, asked on whichever CPU runs the request.
std::uint32_t cpuUtilityProcessorId(std::uint32_t* processorId);
// The low four bits of the CPUID leaf 1 signature.
std::uint32_t cpuUtilitySteppingId(std::uint32_t* steppingId);
// Releases one use of the library; 2 when no use is held.
std::uint32_t cpuUtilityRelease();

}  // namespace vorn
